#pragma once
// ZembrolSettings: every preference of the shell, the HUD, the approval interface, the
// notifications and the phone escalation, each kept in the user defaults under a fixed key.
//
// Main-thread object, made once at start-up. Every assignment writes its key (also an
// unchanged value) and then calls the change handler it was made with, so the application
// applies settings at once; observers (views bound to a setting) hear only of real changes,
// before and after. The per-agent colours live in the colour store; this object only fronts them.

#include <QObject>
#include <QUrl>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/agent_sound.h"
#include "model/agent_colors.h"
#include "model/display_modes.h"
#include "model/raw_enum.h"
#include "model/default_relay.h"

namespace zembrol {

class UserDefaults;

class ZembrolSettings : public QObject {
  Q_OBJECT

 public:
  // The stored settings, in declaration order.
  enum class Setting {
    pairIPhoneViaICloud,
    showExternalDisplayPill,
    externalDisplayPillScale,
    glowIntensity,
    glowThickness,
    setupCompleted,
    observeCodexSessions,
    glowForPlainChats,
    glowEnabled,
    animationIntensity,
    compactMode,
    statusAnimations,
    completionNotifications,
    completionMinimumSeconds,
    remoteApprovalEnabled,
    remoteEscalationSeconds,
    relayURLString,
    completionSound,
    errorNotifications,
    soundsEnabled,
    requestSound,
    criticalSound,
    finishedSound,
    approvalPopupMode,
    queueLayoutMode,
    builtInDisplayOnly,
    compactSessionIndicators,
    showRequestPreview,
    contourInsetCalibration,
    cornerRadiusCalibration,
  };
  static constexpr std::size_t kSettingCount = 30;

  // The relay the phone transport uses unless the user sets another.
  static constexpr std::string_view kDefaultRelayURL = ::zembrol::kDefaultRelayURL;

  using Value =
      std::variant<bool, double, std::string, AgentSound, ApprovalPopupMode, QueueLayoutMode>;

  // Reads every key once and writes nothing. `changeHandler` is called after every write and
  // every colour change, on the main thread; none: nobody is told.
  ZembrolSettings(UserDefaults& defaults, AgentColorStore& colors,
                  std::function<void()> changeHandler = {}, QObject* parent = nullptr);

  // The defaults key of a setting ("appearance.glowIntensity").
  static std::string_view key(Setting setting);

  bool pairIPhoneViaICloud() const { return get<bool>(Setting::pairIPhoneViaICloud); }
  bool showExternalDisplayPill() const { return get<bool>(Setting::showExternalDisplayPill); }
  double externalDisplayPillScale() const { return get<double>(Setting::externalDisplayPillScale); }
  double glowIntensity() const { return get<double>(Setting::glowIntensity); }
  double glowThickness() const { return get<double>(Setting::glowThickness); }
  bool setupCompleted() const { return get<bool>(Setting::setupCompleted); }
  bool observeCodexSessions() const { return get<bool>(Setting::observeCodexSessions); }
  bool glowForPlainChats() const { return get<bool>(Setting::glowForPlainChats); }
  bool glowEnabled() const { return get<bool>(Setting::glowEnabled); }
  double animationIntensity() const { return get<double>(Setting::animationIntensity); }
  bool compactMode() const { return get<bool>(Setting::compactMode); }
  bool statusAnimations() const { return get<bool>(Setting::statusAnimations); }
  bool completionNotifications() const { return get<bool>(Setting::completionNotifications); }
  double completionMinimumSeconds() const { return get<double>(Setting::completionMinimumSeconds); }
  bool remoteApprovalEnabled() const { return get<bool>(Setting::remoteApprovalEnabled); }
  double remoteEscalationSeconds() const { return get<double>(Setting::remoteEscalationSeconds); }
  const std::string& relayURLString() const { return get<std::string>(Setting::relayURLString); }
  bool completionSound() const { return get<bool>(Setting::completionSound); }
  bool errorNotifications() const { return get<bool>(Setting::errorNotifications); }
  bool soundsEnabled() const { return get<bool>(Setting::soundsEnabled); }
  AgentSound requestSound() const { return get<AgentSound>(Setting::requestSound); }
  AgentSound criticalSound() const { return get<AgentSound>(Setting::criticalSound); }
  AgentSound finishedSound() const { return get<AgentSound>(Setting::finishedSound); }
  ApprovalPopupMode approvalPopupMode() const {
    return get<ApprovalPopupMode>(Setting::approvalPopupMode);
  }
  QueueLayoutMode queueLayoutMode() const { return get<QueueLayoutMode>(Setting::queueLayoutMode); }
  bool builtInDisplayOnly() const { return get<bool>(Setting::builtInDisplayOnly); }
  bool compactSessionIndicators() const { return get<bool>(Setting::compactSessionIndicators); }
  bool showRequestPreview() const { return get<bool>(Setting::showRequestPreview); }
  double contourInsetCalibration() const { return get<double>(Setting::contourInsetCalibration); }
  double cornerRadiusCalibration() const { return get<double>(Setting::cornerRadiusCalibration); }

  void setExternalDisplayPillScale(double v) { assign(Setting::externalDisplayPillScale, v); }
  void setGlowIntensity(double v) { assign(Setting::glowIntensity, v); }
  void setGlowThickness(double v) { assign(Setting::glowThickness, v); }
  void setSetupCompleted(bool v) { assign(Setting::setupCompleted, v); }
  void setObserveCodexSessions(bool v) { assign(Setting::observeCodexSessions, v); }
  void setGlowForPlainChats(bool v) { assign(Setting::glowForPlainChats, v); }
  void setGlowEnabled(bool v) { assign(Setting::glowEnabled, v); }
  void setAnimationIntensity(double v) { assign(Setting::animationIntensity, v); }
  void setCompactMode(bool v) { assign(Setting::compactMode, v); }
  void setStatusAnimations(bool v) { assign(Setting::statusAnimations, v); }
  void setCompletionNotifications(bool v) { assign(Setting::completionNotifications, v); }
  void setCompletionMinimumSeconds(double v) { assign(Setting::completionMinimumSeconds, v); }
  void setRemoteApprovalEnabled(bool v) { assign(Setting::remoteApprovalEnabled, v); }
  void setRemoteEscalationSeconds(double v) { assign(Setting::remoteEscalationSeconds, v); }
  void setRelayURLString(std::string v) { assign(Setting::relayURLString, std::move(v)); }
  void setCompletionSound(bool v) { assign(Setting::completionSound, v); }
  void setSoundsEnabled(bool v) { assign(Setting::soundsEnabled, v); }
  void setCriticalSound(AgentSound v) { assign(Setting::criticalSound, v); }
  void setApprovalPopupMode(ApprovalPopupMode v) { assign(Setting::approvalPopupMode, v); }
  void setQueueLayoutMode(QueueLayoutMode v) { assign(Setting::queueLayoutMode, v); }
  void setBuiltInDisplayOnly(bool v) { assign(Setting::builtInDisplayOnly, v); }
  void setContourInsetCalibration(double v) { assign(Setting::contourInsetCalibration, v); }
  void setCornerRadiusCalibration(double v) { assign(Setting::cornerRadiusCalibration, v); }

  // Any setting by name, for generic views; the value must be of the setting's own type.
  const Value& value(Setting setting) const { return m_values[index(setting)]; }
  void setValue(Setting setting, Value value) { assign(setting, std::move(value)); }

  // The relay address when it is an https URL with a host (surrounding white space ignored,
  // the scheme in any case), else none. The stored text is never changed.
  std::optional<QUrl> relayURL() const;
  // Why `text` cannot be the relay's address, in a sentence for the user; none for an https
  // address with a host, and for no address at all.
  static std::optional<std::string> relayAddressProblem(const std::string& text);

  // The sound chosen for an occasion.
  AgentSound sound(AgentSoundEvent event) const;

  // --- Agent colours, kept by the colour store ---
  ColorPalette palette(AgentProvider provider) const;
  RGBColor primaryColor(AgentProvider provider) const;
  AgentColorChoice colorChoice(AgentProvider provider) const;
  void setColorChoice(AgentColorChoice choice, AgentProvider provider);
  void resetColorsToIcons();
  // Rises by one per colour change made here; never stored.
  std::int64_t agentColorRevision() const { return m_agentColorRevision; }

 signals:
  // Only for real changes: before the new value is taken, then after it is stored.
  void aboutToChange(zembrol::ZembrolSettings::Setting setting);
  void changed(zembrol::ZembrolSettings::Setting setting);
  void agentColorsAboutToChange();
  void agentColorsChanged();

 private:
  static constexpr std::size_t index(Setting setting) { return static_cast<std::size_t>(setting); }
  template <class T>
  const T& get(Setting setting) const {
    return std::get<T>(m_values[index(setting)]);
  }
  void assign(Setting setting, Value value);
  void store(Setting setting);
  void changedColors();

  UserDefaults& m_defaults;
  AgentColorStore& m_colors;
  std::function<void()> m_changeHandler;
  std::array<Value, kSettingCount> m_values;
  std::int64_t m_agentColorRevision = 0;
};

}  // namespace zembrol
