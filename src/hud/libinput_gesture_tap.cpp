/*
 * Turns libinput's touchpad gestures into TapEvents for one handler. State holds the udev and
 * libinput contexts, the socket notifier, the translator and the handler. Control goes create,
 * createSource, addSource, enable, and each of the last three returns false when what it needs is
 * not there. Once enabled, a readable descriptor fires the notifier, dispatch() drains libinput's
 * queue, and handle() translates the gestures and passes them on.
 */
#include "hud/libinput_gesture_tap.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <libinput.h>
#include <libudev.h>

#include "hud/input_monitoring_access.h"
#include "hud/touchpad_swipe_translator.h"
#include "model/log.h"

namespace zembrol {

namespace {

// libinput expects a descriptor or a negative errno here, so the -1 of open() is replaced.
// O_CLOEXEC keeps the device out of programs this process starts.
int openRestricted(const char* path, int flags, void*) {
  const int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK);
  return fd < 0 ? -errno : fd;
}

void closeRestricted(int fd, void*) { ::close(fd); }

const libinput_interface kInterface{openRestricted, closeRestricted};

}  // namespace

struct LibinputGestureTap::State {
  std::string inputDirectory;
  EventHandler handler;
  udev* udevContext = nullptr;
  libinput* input = nullptr;
  std::unique_ptr<QSocketNotifier> notifier;
  TouchpadSwipeTranslator translator;

  void dispatch();
  void handle(libinput_event* event);
};

LibinputGestureTap::LibinputGestureTap(std::string inputDirectory) : d(std::make_unique<State>()) {
  d->inputDirectory = std::move(inputDirectory);
}

LibinputGestureTap::~LibinputGestureTap() {
  removeSource();
  destroy();
}

// The directory given to the constructor matters only here: create() finds its nodes through udev.
bool LibinputGestureTap::permissionGranted() { return evdevNodesReadable(d->inputDirectory); }

// Starts from nothing by dropping an earlier context first, so it may be called again. Touchpads
// are looked up once, here; one plugged in later is found by the next create().
bool LibinputGestureTap::create(EventHandler handler) {
  destroy();
  d->handler = std::move(handler);
  d->udevContext = udev_new();
  if (!d->udevContext) return false;
  d->input = libinput_path_create_context(&kInterface, nullptr);
  if (!d->input) {
    destroy();
    return false;
  }
  // Only touchpads: a keyboard's or mouse's events never reach this process.
  udev_enumerate* enumerate = udev_enumerate_new(d->udevContext);
  udev_enumerate_add_match_subsystem(enumerate, "input");
  udev_enumerate_add_match_property(enumerate, "ID_INPUT_TOUCHPAD", "1");
  udev_enumerate_scan_devices(enumerate);
  int added = 0;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    // The node path belongs to this device object, so the object is released only after the path
    // has been added and logged.
    udev_device* device =
        udev_device_new_from_syspath(d->udevContext, udev_list_entry_get_name(entry));
    if (!device) continue;
    const char* node = udev_device_get_devnode(device);
    // The prefix is 16 characters long: "/dev/input/event5" passes, "/dev/input/mouse0" does not.
    if (node && std::strncmp(node, "/dev/input/event", 16) == 0 &&
        libinput_path_add_device(d->input, node)) {
      ++added;
      logInfo("gestures", std::string("zembrol.gestures touchpad node=") + node);
    }
    udev_device_unref(device);
  }
  udev_enumerate_unref(enumerate);
  if (added == 0) {
    // Without the context, createSource() and enable() fail too, instead of watching no device.
    destroy();
    return false;
  }
  return true;
}

bool LibinputGestureTap::createSource() {
  if (!d->input) return false;
  const int fd = libinput_get_fd(d->input);
  if (fd < 0) return false;
  d->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  // A QSocketNotifier starts enabled; it has to stay quiet until enable().
  d->notifier->setEnabled(false);
  return true;
}

bool LibinputGestureTap::addSource() {
  if (!d->notifier) return false;
  // The notifier is also the connection's context, so the raw State pointer is not used once the
  // notifier is gone.
  QObject::connect(d->notifier.get(), &QSocketNotifier::activated, d->notifier.get(),
                   [state = d.get()] { state->dispatch(); });
  return true;
}

bool LibinputGestureTap::enable() {
  if (!d->notifier || !d->input) return false;
  if (libinput_resume(d->input) != 0) return false;
  d->notifier->setEnabled(true);
  d->dispatch();  // events that queued while it was off
  // A failed dispatch() switches the notifier off, so its state tells whether the tap really runs.
  return d->notifier->isEnabled();
}

// Suspending closes the devices but keeps the contexts and the notifier, so enable() can resume
// them.
void LibinputGestureTap::disable() {
  if (d->notifier) d->notifier->setEnabled(false);
  if (d->input) libinput_suspend(d->input);
}

void LibinputGestureTap::removeSource() { d->notifier.reset(); }

void LibinputGestureTap::destroy() {
  // The descriptor belongs to libinput, so its watcher goes before the context is released.
  d->notifier.reset();
  if (d->input) libinput_unref(d->input);
  if (d->udevContext) udev_unref(d->udevContext);
  d->input = nullptr;
  d->udevContext = nullptr;
}

void LibinputGestureTap::State::dispatch() {
  if (!input) return;
  if (libinput_dispatch(input) != 0) {
    // The devices stopped answering: told as a disabled tap, which the detector re-enables.
    if (notifier) notifier->setEnabled(false);
    // Told after the notifier is off: a handler that calls enable() at once does not have its work
    // undone here.
    if (handler) handler(TapEvent{kTapDisabledByTimeout});
    return;
  }
  // Drained to the end, since events left in libinput's own queue do not make the descriptor
  // readable again.
  while (libinput_event* event = libinput_get_event(input)) {
    handle(event);
    libinput_event_destroy(event);
  }
}

// Pinch and hold share the "other" kinds, and sourceType keeps the exact libinput type. A hold has
// no update event.
void LibinputGestureTap::State::handle(libinput_event* event) {
  using Kind = TouchpadGestureEvent::Kind;
  const libinput_event_type type = libinput_event_get_type(event);
  std::optional<Kind> kind;
  switch (type) {
    case LIBINPUT_EVENT_GESTURE_SWIPE_BEGIN:
      kind = Kind::swipeBegin;
      break;
    case LIBINPUT_EVENT_GESTURE_SWIPE_UPDATE:
      kind = Kind::swipeUpdate;
      break;
    case LIBINPUT_EVENT_GESTURE_SWIPE_END:
      kind = Kind::swipeEnd;
      break;
    case LIBINPUT_EVENT_GESTURE_PINCH_BEGIN:
    case LIBINPUT_EVENT_GESTURE_HOLD_BEGIN:
      kind = Kind::otherBegin;
      break;
    case LIBINPUT_EVENT_GESTURE_PINCH_UPDATE:
      kind = Kind::otherUpdate;
      break;
    case LIBINPUT_EVENT_GESTURE_PINCH_END:
    case LIBINPUT_EVENT_GESTURE_HOLD_END:
      kind = Kind::otherEnd;
      break;
    default:
      return;  // pointer motion, taps and the rest are not gestures
  }
  libinput_event_gesture* gesture = libinput_event_get_gesture_event(event);
  TouchpadGestureEvent translated;
  translated.kind = *kind;
  translated.fingers = libinput_event_gesture_get_finger_count(gesture);
  translated.sourceType = type;
  // libinput defines the deltas for updates only, and the cancelled flag below for ends only; the
  // other kinds keep the defaults.
  if (*kind == Kind::swipeUpdate || *kind == Kind::otherUpdate) {
    translated.dx = libinput_event_gesture_get_dx_unaccelerated(gesture);
    translated.dy = libinput_event_gesture_get_dy_unaccelerated(gesture);
  }
  if (*kind == Kind::swipeEnd || *kind == Kind::otherEnd) {
    translated.cancelled = libinput_event_gesture_get_cancelled(gesture) != 0;
  }
  if (handler) handler(translator.translate(translated));
}

}  // namespace zembrol
