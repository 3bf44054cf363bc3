#pragma once
// The application's GestureTap: libinput's path backend on the touchpads' evdev nodes only (udev
// ID_INPUT_TOUCHPAD), listen-only (the devices are not grabbed; the desktop keeps getting every
// event), its file descriptor watched by a QSocketNotifier on the main thread. Reading needs
// the nodes to be readable: root, or the group "input". No touchpad: no tap.

#include <memory>
#include <string>

#include "hud/gesture_detectors.h"

namespace zembrol {

class LibinputGestureTap final : public GestureTap {
 public:
  explicit LibinputGestureTap(std::string inputDirectory = "/dev/input");
  ~LibinputGestureTap() override;

  bool permissionGranted() override;
  bool create(EventHandler handler) override;
  bool createSource() override;
  bool addSource() override;
  bool enable() override;
  void disable() override;
  void removeSource() override;
  void destroy() override;

 private:
  struct State;
  std::unique_ptr<State> d;
};

}  // namespace zembrol
