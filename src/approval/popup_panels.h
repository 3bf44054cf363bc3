#pragma once
// The small pieces the approval popups are built from: the card panel factory, the corner
// areas and their slots, the view host inside a card panel, and the fitting of a card panel
// to its content. Main thread only.

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hud/panel_window.h"
#include "model/agent_models.h"
#include "model/geometry.h"
#include "platform/screens.h"

namespace zembrol {

class AgentApprovalCard;
class CornerPill;
class UserDefaults;

// A card panel: takes the keyboard and the mouse, 360 × 120 at the origin, floating, at the
// pop-up-menu level (the status-bar level under the statusLevel profile); hidden, no content.
std::unique_ptr<PanelWindow> makeHudPanel(const UserDefaults& defaults);

// One place for a corner card and a pill: a screen without a notch, by its usable area.
struct CornerArea {
  std::string id;
  Rect frame;
  friend bool operator==(const CornerArea&, const CornerArea&) = default;
};

// Every screen's usable area by its identifier, but for screens a notch frame lies on (they
// show the notch card instead); with no screen, one 1440 × 900 area named "fallback".
std::vector<CornerArea> screenCornerAreas(const std::vector<ScreenInfo>& screens,
                                          const std::vector<Rect>& notchFrames);
// The room for a card under a notch frame: (maximum width, maximum height), from the screen the
// frame lies on, or 1376 wide and down to 120 above the frame's bottom when it lies on none.
std::pair<double, double> notchCardLimits(const Rect& notchFrame,
                                          const std::vector<ScreenInfo>& screens);

// What a corner pill shows; kept by its slot for the slot's whole life. Each setter writes
// only a change and then emits `changed`, so the pill redraws only when it has to.
class PillModel final : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  const std::vector<AgentProvider>& providers() const { return m_providers; }
  bool attention() const { return m_attention; }
  // How many requests wait, while asking for attention.
  int waitingCount() const { return m_waitingCount; }
  bool showClose() const { return m_showClose; }
  double sizeScale() const { return m_sizeScale; }
  void setProviders(const std::vector<AgentProvider>& providers);
  void setAttention(bool attention);
  void setWaitingCount(int count);
  void setShowClose(bool showClose);
  void setSizeScale(double sizeScale);

 signals:
  void changed();

 private:
  std::vector<AgentProvider> m_providers;
  bool m_attention = false;
  int m_waitingCount = 0;
  bool m_showClose = false;
  double m_sizeScale = 1.0;
};

// The view host inside a card panel: one root view (a card, or nothing), replaced in place.
class CardHost final : public QWidget {
  Q_OBJECT
 public:
  explicit CardHost(QWidget* parent = nullptr);
  // Takes `root` (null: the empty view); the earlier root goes.
  void setRoot(QWidget* root);
  QWidget* root() const { return m_root; }
  AgentApprovalCard* card() const;
  // Lays the root out and answers its size; zero for the empty view.
  Size fittingSize();

 private:
  QWidget* m_root = nullptr;
};

// One corner area's panels, request and pill.
struct CornerSlot {
  std::unique_ptr<PanelWindow> panel;
  CardHost* hosting = nullptr;  // owned by `panel`
  std::optional<std::string> requestID;
  std::optional<std::string> signature;
  std::unique_ptr<PanelWindow> pill;
  CornerPill* pillHosting = nullptr;  // owned by `pill`
  PillModel pillModel;
};

// Where a card of `size` stands: under the notch frame, centred, its top on the frame's top;
// or 12 points in from the right and the top of a corner area, never lower than 12 above its
// bottom.
Rect notchCardFrame(const Rect& notchFrame, Size size);
Rect cornerCardFrame(const Rect& areaFrame, Size size);

// A pill panel of `size` at pill scale `scale`: the pill draws its capsule inside a margin of
// 14 × scale, and the capsule ends 12 points left of the area's right edge and 8 points below
// its top edge.
Rect pillPanelFrame(const Rect& areaFrame, Size size, double scale);
// The stored pill scale as the pill uses it: 0.75 … 1.5, and 0.75 for what is not a number.
double clampedPillScale(double scale);
// A pill panel: takes the mouse and the keyboard, 130 × 28 at the origin, floating, at the
// status-bar level; hidden, no content.
std::unique_ptr<PanelWindow> makePillPanel(const UserDefaults& defaults);

// Resize a visible card panel to its content, top edge kept: right edge 12 points inside the
// area, or centred on the notch frame. Changes of 0.5 point or less, a hidden panel and a
// content of no size are left alone.
void fitCornerCard(PanelWindow* panel, CardHost* hosting, const Rect& areaFrame, bool reduceMotion);
void fitNotchCard(PanelWindow* panel, CardHost* hosting, const Rect& notchFrame, bool reduceMotion);

// Empties a host (its root becomes the empty view).
void clearHosting(CardHost& hosting);

}  // namespace zembrol
