/*
 * Shows the phone settings and paired phones, and passes the user's changes on to the settings and
 * the model. Widgets write to those two, whose signals then bring the tab up to date through
 * refresh(), rebuildRows(), showListState() and showStoredRelay(). A change of the device list
 * replaces all rows, while a change of the shown code just relabels their buttons. The relay field
 * is the exception to this round trip: it can hold an address that was refused and so differs from
 * the stored one. Pairing therefore checks the field before it starts.
 */
#include "windows/phones_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "shell/zembrol_settings.h"
#include "platform/qt_values.h"
#include "remote/remote_approval_model.h"
#include "windows/phone_pairing_widgets.h"
#include "windows/settings_tabs.h"
#include "windows/setup_widgets.h"
#include "windows/setup_wording.h"

namespace zembrol {

namespace {

using setupwording::text;

// Matched by index with PhonesTab::kEscalationChoices: index 2 is "30 seconds" here and 30 there.
// build() loops over the choices, so a choice added without a title would read past the end of
// this array.
constexpr const char* kEscalationTitles[] = {"Immediately", "15 seconds", "30 seconds", "1 minute",
                                             "2 minutes"};

// The relay setting as the user wrote it; empty while it is the built-in stand-in.
std::string shownRelay(const ZembrolSettings& settings) {
  // Used both to fill the field and to tell whether the user changed it, so the built-in address
  // counts as empty in both places.
  const std::string& stored = settings.relayURLString();
  return stored == ZembrolSettings::kDefaultRelayURL ? std::string() : stored;
}

}  // namespace

// Keeps its own copy of the device, so it does not depend on the model's list staying in place.
// Only the code button is updated afterwards; a new name or new keys appear when the tab builds a
// new row.
PairedPhoneRow::PairedPhoneRow(RemoteApprovalModel& remote, ZembrolSettings& settings,
                               RemoteDevice device, QWidget* parent)
    : QWidget(parent), m_remote(remote), m_settings(settings), m_device(std::move(device)) {
  const bool iPhone = m_device.platform == RemotePlatform::ios;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 2, 0, 2);
  m_symbol = new SymbolLabel(22, this);
  m_symbol->setSymbol(iPhone ? InspectorSymbol::iphone : InspectorSymbol::smartphone,
                      palette().color(QPalette::WindowText));
  row->addWidget(m_symbol, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  m_name = new QLabel(qs(m_device.name), this);
  // The name is not ours to control: by default QLabel would render one like "<b>x</b>" as markup.
  m_name->setTextFormat(Qt::PlainText);
  texts->addWidget(m_name);
  // The platform's own name, never translated.
  m_platform = footnote(iPhone ? QStringLiteral("iPhone") : QStringLiteral("Android"), this,
                        setupcolors::secondary(*this));
  texts->addWidget(m_platform);
  // Decided once, here. With keys present the label is not made and keyWarning() stays null.
  if (!m_device.keys) {
    m_keyWarning = footnote(
        qtext("Not protected by keys yet. Open Zembrol on the phone, or connect it again."), this,
        setupcolors::orange());
    texts->addWidget(m_keyWarning);
  }
  row->addLayout(texts, 1);

  m_codeButton = new QPushButton(this);
  m_codeButton->setAutoDefault(false);
  connect(m_codeButton, &QPushButton::clicked, this, [this] {
    // Asks the model at the moment of the click instead of going by the button's label. Showing
    // this phone's code while another's is on screen takes the second branch.
    if (m_remote.shownDeviceID() == m_device.pairing.id) {
      m_remote.stopShowingCode();
    } else {
      m_remote.showCode(m_device);
    }
  });
  row->addWidget(m_codeButton, 0, Qt::AlignVCenter);

  m_forget = new QPushButton(qtext("Forget"), this);
  m_forget->setAutoDefault(false);
  QPalette destructive = m_forget->palette();
  destructive.setColor(QPalette::ButtonText, setupcolors::red());
  m_forget->setPalette(destructive);
  connect(m_forget, &QPushButton::clicked, this, [this] {
    // The tab drops this row once the list changes; keep what is needed beyond that.
    RemoteApprovalModel& remote = m_remote;
    ZembrolSettings& settings = m_settings;
    // Handed a copy, so that the call does not work on a member of the row it may cause to be
    // dropped.
    remote.forget(RemoteDevice(m_device), true);
    // Read after forget(), so the phone just removed no longer counts. With two phones the first
    // "Forget" leaves the setting alone and the second switches it off.
    if (remote.devices().empty()) settings.setRemoteApprovalEnabled(false);
  });
  row->addWidget(m_forget, 0, Qt::AlignVCenter);
  refresh();
}

void PairedPhoneRow::refresh() {
  const bool shown = m_remote.shownDeviceID() == m_device.pairing.id;
  m_codeButton->setText(shown ? qtext("Hide code") : qtext("Show code"));
}

// build() has to come first, since the handlers and the three calls at the end use the widgets it
// makes. Those calls give the first display, as the signals report later changes alone.
PhonesTab::PhonesTab(RemoteApprovalModel& remote, ZembrolSettings& settings, QWidget* parent)
    : QWidget(parent), m_remote(remote), m_settings(settings) {
  setObjectName(QStringLiteral("phonesTab"));
  build();
  // refresh() is needed besides the rows: the switch is enabled by whether the list is empty, and
  // the iPhone button's title depends on what is in it.
  connect(&m_remote, &RemoteApprovalModel::devicesChanged, this, [this] {
    rebuildRows();
    refresh();
  });
  for (const auto signal :
       {&RemoteApprovalModel::listUnreadChanged, &RemoteApprovalModel::keyringProblemChanged}) {
    connect(&m_remote, signal, this, [this] { showListState(); });
  }
  // Every row is asked, because moving the code from one phone to another changes two buttons.
  connect(&m_remote, &RemoteApprovalModel::shownDeviceIDChanged, this, [this] {
    for (PairedPhoneRow* row : m_rows) row->refresh();
  });
  connect(&m_settings, &ZembrolSettings::changed, this, [this](ZembrolSettings::Setting which) {
    // Kept apart from refresh(), so that flipping the switch or picking a delay does not touch the
    // relay field.
    if (which == ZembrolSettings::Setting::relayURLString) showStoredRelay();
    if (which == ZembrolSettings::Setting::remoteApprovalEnabled ||
        which == ZembrolSettings::Setting::remoteEscalationSeconds) {
      refresh();
    }
  });
  rebuildRows();
  refresh();
  showStoredRelay();
}

void PhonesTab::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  const ScrollingColumn scrolling = makeScrollingColumn(this, {20, 16, 20, 20});
  outer->addWidget(scrolling.scroll);
  QWidget* page = scrolling.page;
  QVBoxLayout* layout = scrolling.column;

  auto* general = new QGroupBox(page);
  auto* form = new QFormLayout(general);
  m_enabled = new QCheckBox(general);
  m_enabled->setAccessibleName(qtext("Answer requests from phones"));
  // `clicked` comes from the user alone. refresh() calls setChecked(), which does not emit it, so
  // showing a setting does not write it back.
  connect(m_enabled, &QCheckBox::clicked, this,
          [this](bool on) { m_settings.setRemoteApprovalEnabled(on); });
  form->addRow(qtext("Answer requests from phones"), m_enabled);
  m_escalation = new QComboBox(general);
  m_escalation->setAccessibleName(qtext("Ask the phone after"));
  for (std::size_t i = 0; i < std::size(kEscalationChoices); ++i) {
    // The seconds travel as item data, so the handler below needs no table to turn an index into a
    // value.
    m_escalation->addItem(qtext(kEscalationTitles[i]), kEscalationChoices[i]);
  }
  connect(m_escalation, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Index -1 means nothing is selected. Its missing data would convert to 0, which is the value
    // of "Immediately".
    if (index < 0) return;
    m_settings.setRemoteEscalationSeconds(m_escalation->itemData(index).toInt());
  });
  form->addRow(qtext("Ask the phone after"), m_escalation);
  // Where relay phones pair and are reached; the built-in stand-in shows as no address.
  m_relay = new QLineEdit(general);
  m_relay->setAccessibleName(qtext("Relay server"));
  m_relay->setPlaceholderText(QStringLiteral("https://relay.example.com"));
  m_relay->setMaxLength(2048);
  // Only an address that can be used is stored; a refused one stays in the field, told why.
  connect(m_relay, &QLineEdit::editingFinished, this, [this] {
    // Spaces around a pasted address are dropped before it is checked and stored.
    const std::string typed = m_relay->text().trimmed().toStdString();
    if (ZembrolSettings::relayAddressProblem(typed)) return;
    // Leaving the field without a change writes nothing. With the built-in relay stored, an
    // untouched field gives "" on both sides of the comparison.
    if (typed != shownRelay(m_settings)) m_settings.setRelayURLString(typed);
  });
  // A pairing problem under the buttons spoke of the address before this one.
  connect(m_relay, &QLineEdit::textEdited, this,
          [this] { m_remote.setPairingProblem(std::nullopt); });
  form->addRow(qtext("Relay server"), m_relay);
  // Why the address cannot be used, as it is typed: stored as it stands, it would reach no relay.
  m_relayProblem = footnote(QString(), general, setupcolors::orange());
  m_relayProblem->hide();
  // `textChanged` also fires when showStoredRelay() fills the field, unlike `textEdited` above,
  // which must clear the pairing problem for the user's typing alone.
  connect(m_relay, &QLineEdit::textChanged, this,
          [this](const QString& typed) { showRelayProblem(typed); });
  form->addRow(QString(), m_relayProblem);
  layout->addWidget(general);

  auto* paired = new QGroupBox(qtext("Paired phones"), page);
  // Rows are appended to this layout by rebuildRows(), so they come below the two labels added
  // here.
  m_list = new QVBoxLayout(paired);
  m_empty = new QLabel(qtext("No phones paired yet."), paired);
  setSecondaryText(m_empty, *this);
  m_list->addWidget(m_empty);
  m_keyringProblem = footnote(QString(), paired, setupcolors::orange());
  m_keyringProblem->setObjectName(QStringLiteral("phonesKeyringProblem"));
  m_list->addWidget(m_keyringProblem);
  layout->addWidget(paired);

  auto* pairing = new QGroupBox(page);
  auto* rows = new QVBoxLayout(pairing);
  rows->setSpacing(10);
  // A 200 point code, a caption as wide as the block, and the "Hide code" button.
  m_codeBlock = new PairingCodeBlock(m_remote, {200, 0, true}, pairing);
  rows->addWidget(m_codeBlock);
  auto* buttons = new QHBoxLayout;
  // Calls the tab's own pairPhone(), which checks the address field before the shared function of
  // that name runs.
  const PairButtons pair =
      addPairButtons(*buttons, pairing, [this](RemotePlatform platform) { pairPhone(platform); });
  m_pairIPhone = pair.iPhone;
  m_pairAndroid = pair.android;
  buttons->addStretch(1);
  rows->addLayout(buttons);
  m_note = footnote(qtext("Requests are end-to-end encrypted with a key that stays in your "
                          "Keychain and on your phone. Risky (red) requests need Face ID or a "
                          "fingerprint on the phone and never offer Allow Session."),
                    pairing, setupcolors::secondary(*this));
  rows->addWidget(m_note);
  layout->addWidget(pairing);
  layout->addStretch(1);
}

void PhonesTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A list the keyring would not give, or a change it did not take: asked again on opening.
  m_remote.retryKeyring();
}

void PhonesTab::showListState() {
  const bool unread = m_remote.isListUnread();
  m_empty->setText(unread ? qtext(RemoteApprovalModel::kListUnreadText)
                          : qtext("No phones paired yet."));
  // An unread list shows its text whatever devices() holds, so the tab does not claim there are no
  // phones when it could not find out.
  m_empty->setVisible(unread || m_remote.devices().empty());
  const auto& problem = m_remote.keyringProblem();
  m_keyringProblem->setText(problem ? qs(*problem) : QString());
  m_keyringProblem->setVisible(problem.has_value());
}

void PhonesTab::pairPhone(RemotePlatform platform) {
  // The stored address is an older one: pairing through it would surprise whoever typed this.
  if (const auto refused = ZembrolSettings::relayAddressProblem(m_relay->text().toStdString())) {
    // Goes through the model so that the code block under the buttons shows it. Editing the
    // address clears it again.
    m_remote.setPairingProblem(RemoteApprovalModel::kRefusedRelayProblem + *refused);
    return;
  }
  // Qualified because the plain name finds this member, which hides the shared function.
  zembrol::pairPhone(m_remote, m_settings, platform);
}

void PhonesTab::refresh() {
  const bool on = m_settings.remoteApprovalEnabled();
  m_enabled->setChecked(on);
  // With no phone paired there is nobody to answer, so the switch is greyed out; its tick still
  // shows the stored value.
  m_enabled->setEnabled(!m_remote.devices().empty());
  showValue(m_escalation, m_settings.remoteEscalationSeconds());
  m_escalation->setEnabled(on);
  m_pairIPhone->setText(qs(pairIPhoneTitle(m_remote.devices())));
}

void PhonesTab::showStoredRelay() {
  // What the user is typing is not overwritten.
  if (!m_relay->hasFocus()) m_relay->setText(qs(shownRelay(m_settings)));
  // Called even when the field was left alone: setText() with the same text emits no textChanged,
  // and neither does a skipped one.
  showRelayProblem(m_relay->text());
}

void PhonesTab::showRelayProblem(const QString& address) {
  const auto problem = ZembrolSettings::relayAddressProblem(address.toStdString());
  m_relayProblem->setText(problem ? qs(*problem) : QString());
  m_relayProblem->setVisible(problem.has_value());
}

void PhonesTab::rebuildRows() {
  // A row may be the one whose "Forget" is running: it goes once control is back in the loop.
  for (PairedPhoneRow* row : m_rows) {
    // deleteLater() leaves the row alive until the event loop runs, so it is hidden now to keep
    // old and new rows from showing together.
    row->hide();
    // Takes the row out of the layout alone; the group box still owns it until it is deleted.
    m_list->removeWidget(row);
    row->deleteLater();
  }
  // From here on a change of the shown code no longer reaches the rows on their way out.
  m_rows.clear();
  showListState();
  for (const RemoteDevice& device : m_remote.devices()) {
    // The parent is the "Paired phones" box, reached through a label that lives in it.
    auto* row = new PairedPhoneRow(m_remote, m_settings, device, m_empty->parentWidget());
    m_list->addWidget(row);
    m_rows.push_back(row);
  }
}

// Made without a parent, so the returned pointer owns the tab. The model and the settings are held
// by reference and must outlive it.
std::unique_ptr<QWidget> makePhonesTab(RemoteApprovalModel& remote, ZembrolSettings& settings) {
  return std::make_unique<PhonesTab>(remote, settings);
}

}  // namespace zembrol
