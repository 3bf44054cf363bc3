/*
 * Keeps the settings in memory as typed variants backed by the user defaults. The descriptor table
 * gives each setting its key, type and fallback; the constructor reads them all through it, and
 * the setters go through assign, which checks the type, signals real changes and calls store.
 * store writes the defaults and then runs the change handler. Agent colours take a separate path:
 * they live in the colour store, and changedColors signals and runs the same handler.
 */
#include "shell/zembrol_settings.h"

#include <QString>

#include <algorithm>

#include "model/user_defaults.h"

namespace zembrol {

namespace {

using Setting = ZembrolSettings::Setting;

// The alternative held by `fallback` also fixes the setting's type: readStored picks its getter by
// it, and assign refuses a value of any other type.
struct Descriptor {
  Setting setting;
  std::string_view key;
  ZembrolSettings::Value fallback;  // the value while the key is absent
};

// One row per setting, in declaration order.
const std::array<Descriptor, ZembrolSettings::kSettingCount>& descriptors() {
  // key() picks a row by position while the constructor goes by row.setting, so a new setting must
  // take the same place here as in the enum, and kSettingCount must grow with it. A changed key
  // string would leave a user's stored value unread.
  static const std::array<Descriptor, ZembrolSettings::kSettingCount> table{{
      {Setting::pairIPhoneViaICloud, "remote.iPhoneViaICloud", false},
      {Setting::showExternalDisplayPill, "behavior.externalDisplayPill", true},
      {Setting::externalDisplayPillScale, "appearance.externalDisplayPillScale", 1.0},
      {Setting::glowIntensity, "appearance.glowIntensity", 0.72},
      {Setting::glowThickness, "appearance.glowThickness", 1.0},
      {Setting::setupCompleted, "setup.completed", false},
      {Setting::observeCodexSessions, "integrations.observeCodex", true},
      {Setting::glowForPlainChats, "integrations.glowForPlainChats", false},
      {Setting::glowEnabled, "appearance.glowEnabled", true},
      {Setting::animationIntensity, "appearance.animationIntensity", 0.75},
      {Setting::compactMode, "appearance.compactMode", false},
      {Setting::statusAnimations, "notifications.statusAnimations", true},
      {Setting::completionNotifications, "notifications.completion", true},
      {Setting::completionMinimumSeconds, "notifications.completionMinimumSeconds", 30.0},
      {Setting::remoteApprovalEnabled, "remote.enabled", false},
      {Setting::remoteEscalationSeconds, "remote.escalationSeconds", 30.0},
      {Setting::relayURLString, "remote.relayURL", std::string(ZembrolSettings::kDefaultRelayURL)},
      {Setting::completionSound, "notifications.completionSound", true},
      {Setting::errorNotifications, "notifications.error", true},
      {Setting::soundsEnabled, "notifications.sounds", true},
      {Setting::requestSound, "notifications.sound.request", AgentSound::morse},
      {Setting::criticalSound, "notifications.sound.critical", AgentSound::basso},
      {Setting::finishedSound, "notifications.sound.finished", AgentSound::blow},
      {Setting::approvalPopupMode, "notifications.approvalPopupMode",
       ApprovalPopupMode::automaticallyShow},
      {Setting::queueLayoutMode, "appearance.queueLayoutMode", QueueLayoutMode::columns},
      {Setting::builtInDisplayOnly, "behavior.builtInDisplayOnly", true},
      {Setting::compactSessionIndicators, "behavior.compactIndicators", true},
      {Setting::showRequestPreview, "behavior.requestPreview", true},
      {Setting::contourInsetCalibration, "appearance.contourInsetCalibration", 0.0},
      {Setting::cornerRadiusCalibration, "appearance.cornerRadiusCalibration", 0.0},
  }};
  return table;
}

// The stored value read in the fallback's type; the fallback when absent or unknown.
ZembrolSettings::Value readStored(const UserDefaults& defaults, const Descriptor& row) {
  const std::string key(row.key);
  // An absent key is settled here, before the typed getters below are asked.
  if (std::holds_alternative<std::monostate>(defaults.value(key))) return row.fallback;
  return std::visit(
      [&](const auto& fallback) -> ZembrolSettings::Value {
        using T = std::decay_t<decltype(fallback)>;
        if constexpr (std::is_same_v<T, bool>) {
          return defaults.boolForKey(key);
        } else if constexpr (std::is_same_v<T, double>) {
          return defaults.doubleForKey(key);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return defaults.stringForKey(key).value_or(fallback);
        } else {
          // The enumerations: a text naming a case exactly, else the fallback.
          const auto text = defaults.stringForKey(key);
          // With an unknown text under notifications.sound.request, `parsed` is empty and the
          // result is Morse.
          const auto parsed = text ? fromRawValue<T>(*text) : std::nullopt;
          return parsed.value_or(fallback);
        }
      },
      row.fallback);
}

bool sameValue(const ZembrolSettings::Value& a, const ZembrolSettings::Value& b) {
  // Variant equality compares doubles numerically and texts by their characters.
  return a == b;
}

}  // namespace

ZembrolSettings::ZembrolSettings(UserDefaults& defaults, AgentColorStore& colors,
                                 std::function<void()> changeHandler, QObject* parent)
    : QObject(parent),
      m_defaults(defaults),
      m_colors(colors),
      m_changeHandler(std::move(changeHandler)) {
  for (const Descriptor& row : descriptors()) {
    m_values[index(row.setting)] = readStored(defaults, row);
  }
  // Limited at start only: a written value stays as written until the next start.
  double& scale = std::get<double>(m_values[index(Setting::externalDisplayPillScale)]);
  // A stored 2.0 is used as 1.5, while the defaults keep 2.0 until the setting is next assigned.
  scale = std::clamp(scale, 0.75, 1.5);
}

std::string_view ZembrolSettings::key(Setting setting) { return descriptors()[index(setting)].key; }

// The order matters: aboutToChange is sent while the old value is still readable, and the handler
// runs inside store, so it sees the new value before the observers of `changed` hear of it. An
// unchanged value skips both signals but is still written, which puts a key that was absent into
// the defaults.
void ZembrolSettings::assign(Setting setting, Value value) {
  Value& current = m_values[index(setting)];
  if (value.index() != current.index()) {
    // A programming error: each setting has one type.
    qWarning("zembrol.settings refused a value of the wrong type for %s",
             std::string(key(setting)).c_str());
    return;
  }
  if (sameValue(current, value)) {
    store(setting);
    return;
  }
  emit aboutToChange(setting);
  current = std::move(value);
  store(setting);
  emit changed(setting);
}

// Writes what m_values holds, so assign must take the new value first. The value's type selects
// the setter, mirroring readStored; enumerations go in as their raw text, which fromRawValue reads
// back at the next start.
void ZembrolSettings::store(Setting setting) {
  const std::string storedKey(key(setting));
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) {
          m_defaults.setBool(storedKey, value);
        } else if constexpr (std::is_same_v<T, double>) {
          m_defaults.setDouble(storedKey, value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          m_defaults.setString(storedKey, value);
        } else {
          m_defaults.setString(storedKey, std::string(rawValue(value)));
        }
      },
      m_values[index(setting)]);
  if (m_changeHandler) m_changeHandler();
}

std::optional<QUrl> ZembrolSettings::relayURL() const {
  if (relayAddressProblem(relayURLString())) return std::nullopt;
  const QUrl url(QString::fromStdString(relayURLString()).trimmed(), QUrl::StrictMode);
  // Needed although the check above passed: relayAddressProblem has no complaint about empty text,
  // which must still yield no URL.
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url;
}

// Returns the first complaint found, so the order of the tests picks the sentence: http comes
// first to get its own explanation instead of the general one about https.
std::optional<std::string> ZembrolSettings::relayAddressProblem(const std::string& text) {
  const QString trimmed = QString::fromStdString(text).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  // Strict parsing reports a malformed address as invalid instead of repairing it. relayURL parses
  // the same way, so the two agree.
  const QUrl url(trimmed, QUrl::StrictMode);
  // QUrl reads the scheme in any case and lower-cases it.
  const QString scheme = url.isValid() ? url.scheme() : QString();
  if (scheme == QStringLiteral("http")) {
    return "A relay is reached only over https: with http the phone\u2019s channel token "
           "would cross the network unencrypted. Use an address beginning with https://.";
  }
  if (!url.isValid() || scheme.isEmpty() || !trimmed.contains(QStringLiteral("://"))) {
    return "This is not a full address. Enter it with https:// in front, such as "
           "https://relay.example.com.";
  }
  if (scheme != QStringLiteral("https")) {
    return "A relay is reached only over https. Use an address beginning with https://.";
  }
  if (url.host().isEmpty()) return "The address names no server after https://.";
  return std::nullopt;
}

AgentSound ZembrolSettings::sound(AgentSoundEvent event) const {
  switch (event) {
    case AgentSoundEvent::request:
      return requestSound();
    case AgentSoundEvent::critical:
      return criticalSound();
    case AgentSoundEvent::finished:
      return finishedSound();
  }
  return requestSound();
}

ColorPalette ZembrolSettings::palette(AgentProvider provider) const {
  return m_colors.choice(provider).resolvedPalette(provider);
}

RGBColor ZembrolSettings::primaryColor(AgentProvider provider) const {
  return palette(provider)[0];
}

AgentColorChoice ZembrolSettings::colorChoice(AgentProvider provider) const {
  return m_colors.choice(provider);
}

void ZembrolSettings::setColorChoice(AgentColorChoice choice, AgentProvider provider) {
  m_colors.set(choice, provider);
  changedColors();
}

void ZembrolSettings::resetColorsToIcons() {
  for (AgentProvider provider : {AgentProvider::claudeCode, AgentProvider::codex,
                                 AgentProvider::openCode, AgentProvider::chatGPT}) {
    // changedColors runs once after the loop, so the revision rises by 1 and the handler is called
    // once, not once per agent.
    m_colors.set(AgentColorChoice(AgentColorChoice::Kind::icon), provider);
  }
  changedColors();
}

// The revision rises between the signals: a slot on the first still reads the old number, one on
// the second the new. The handler runs last, whereas in assign it runs before the second signal.
void ZembrolSettings::changedColors() {
  emit agentColorsAboutToChange();
  ++m_agentColorRevision;
  emit agentColorsChanged();
  if (m_changeHandler) m_changeHandler();
}

}  // namespace zembrol
