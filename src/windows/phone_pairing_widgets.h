#pragma once
// What the Phones tab and the guide's phone step share: the pair action, the first pair
// button's title, and the block under the buttons that shows the pairing problem, the
// "Preparing code…" row and the QR code. Both views are thin over RemoteApprovalModel and keep
// nothing of their own; this block redraws itself whenever one of the model's fields changes.
//
// Main thread.

#include <QLabel>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "remote/remote_devices.h"

class QHBoxLayout;
class QPushButton;

namespace zembrol {

class RemoteApprovalModel;
class SymbolLabel;
class ZembrolSettings;

// Asks the model for a relay phone of `platform`; once the device is stored and listed,
// switches remote approval on (written and announced even when already on). True when the
// pairing goes on (or is done).
bool pairPhone(RemoteApprovalModel& remote, ZembrolSettings& settings, RemotePlatform platform);

// "Pair another iPhone…" once an iPhone is paired, else "Pair iPhone…".
std::string pairIPhoneTitle(const std::vector<RemoteDevice>& devices);

// "1 phone paired", "3 phones paired".
std::string pairedPhonesText(std::size_t count);

// The two pair buttons, added to `row`: "Pair iPhone…" (the Phones tab retitles it with
// pairIPhoneTitle) and "Pair Android…"; each hands its kind of phone to `pair`.
struct PairButtons {
  QPushButton* iPhone;
  QPushButton* android;
};
PairButtons addPairButtons(QHBoxLayout& row, QWidget* parent,
                           const std::function<void(RemotePlatform)>& pair,
                           Qt::Alignment alignment = {});

// Problem text (red), preparing row, then the code: the QR image scaled without smoothing into
// a square frame, its caption and, on the Phones tab, "Hide code".
class PairingCodeBlock final : public QWidget {
 public:
  struct Style {
    int codeSide;         // the QR frame's side, in points
    int captionMaxWidth;  // 0: as wide as the block
    bool hideButton;      // "Hide code" under the caption
  };

  PairingCodeBlock(RemoteApprovalModel& remote, Style style, QWidget* parent = nullptr);

  // Reads the model again.
  void refresh();

  QLabel* problem() const { return m_problem; }
  QWidget* preparing() const { return m_preparing; }
  // "Waiting for the keyring: answer its prompt first", shown while a pairing waits on it.
  QLabel* keyringWait() const { return m_keyringWait; }
  QWidget* code() const { return m_code; }
  QLabel* codeImage() const { return m_image; }
  QLabel* caption() const { return m_caption; }
  // None when the block has no such button.
  QPushButton* hideButton() const { return m_hide; }

 private:
  RemoteApprovalModel& m_remote;
  Style m_style;
  QLabel* m_problem;
  QWidget* m_preparing;
  QLabel* m_keyringWait;
  QWidget* m_code;
  QLabel* m_image;
  QLabel* m_caption;
  QPushButton* m_hide = nullptr;
};

}  // namespace zembrol
