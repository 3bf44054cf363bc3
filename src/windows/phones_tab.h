#pragma once
// The settings window's Phones tab: whether phones answer requests and after how long, the
// paired phones with their code and "Forget" buttons, the pairing code, the pair buttons and a
// note on the keys. Everything shown is read from RemoteApprovalModel and the settings and
// redrawn when they change.
//
// Main thread.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <string>
#include <vector>

#include "remote/remote_devices.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QVBoxLayout;

namespace zembrol {

class PairingCodeBlock;
class RemoteApprovalModel;
class SymbolLabel;
class ZembrolSettings;

// One paired phone: its symbol, name, platform, key warning, and its two buttons.
class PairedPhoneRow final : public QWidget {
 public:
  PairedPhoneRow(RemoteApprovalModel& remote, ZembrolSettings& settings, RemoteDevice device,
                 QWidget* parent = nullptr);

  const RemoteDevice& device() const { return m_device; }
  SymbolLabel* symbol() const { return m_symbol; }
  QLabel* name() const { return m_name; }
  QLabel* platform() const { return m_platform; }
  // None when the phone's keys are stored.
  QLabel* keyWarning() const { return m_keyWarning; }
  // "Show code" or "Hide code".
  QPushButton* codeButton() const { return m_codeButton; }
  QPushButton* forgetButton() const { return m_forget; }

  // Reads which code is on screen again.
  void refresh();

 private:
  RemoteApprovalModel& m_remote;
  ZembrolSettings& m_settings;
  RemoteDevice m_device;
  SymbolLabel* m_symbol;
  QLabel* m_name;
  QLabel* m_platform;
  QLabel* m_keyWarning = nullptr;
  QPushButton* m_codeButton;
  QPushButton* m_forget;
};

class PhonesTab final : public QWidget {
 public:
  // The options of "Ask the phone after", in seconds.
  static constexpr int kEscalationChoices[] = {0, 15, 30, 60, 120};

  PhonesTab(RemoteApprovalModel& remote, ZembrolSettings& settings, QWidget* parent = nullptr);

  // Pairs a relay phone; remote approval goes on once one was made. An address in the field
  // that cannot be used is told under the buttons, and nothing is paired.
  void pairPhone(RemotePlatform platform);

  QCheckBox* enabledSwitch() const { return m_enabled; }
  QComboBox* escalationPicker() const { return m_escalation; }
  // "Relay server": the address relay phones pair through.
  QLineEdit* relayField() const { return m_relay; }
  // Why the address in the field cannot be used; hidden while it can (or is empty).
  QLabel* relayProblem() const { return m_relayProblem; }
  // "No phones paired yet.", or why the list cannot be shown.
  QLabel* emptyText() const { return m_empty; }
  // A change of the list the keyring did not take; hidden when none.
  QLabel* keyringProblem() const { return m_keyringProblem; }
  const std::vector<PairedPhoneRow*>& rows() const { return m_rows; }
  PairingCodeBlock* codeBlock() const { return m_codeBlock; }
  QPushButton* pairIPhoneButton() const { return m_pairIPhone; }
  QPushButton* pairAndroidButton() const { return m_pairAndroid; }
  QLabel* note() const { return m_note; }

 private:
  void build();
  // The switch, the picker and the button titles, from the settings and the model.
  void refresh();
  // The rows, one per device in list order.
  void rebuildRows();
  // The stored relay address in the field, unless the field is being typed in.
  void showStoredRelay();
  // Shows why `address` cannot be the relay's, or hides the reason.
  void showRelayProblem(const QString& address);
  // Whether the list could be read and its changes stored.
  void showListState();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  RemoteApprovalModel& m_remote;
  ZembrolSettings& m_settings;
  QCheckBox* m_enabled = nullptr;
  QComboBox* m_escalation = nullptr;
  QLineEdit* m_relay = nullptr;
  QLabel* m_relayProblem = nullptr;
  QVBoxLayout* m_list = nullptr;
  QLabel* m_empty = nullptr;
  QLabel* m_keyringProblem = nullptr;
  std::vector<PairedPhoneRow*> m_rows;
  PairingCodeBlock* m_codeBlock = nullptr;
  QPushButton* m_pairIPhone = nullptr;
  QPushButton* m_pairAndroid = nullptr;
  QLabel* m_note = nullptr;
};

}  // namespace zembrol
