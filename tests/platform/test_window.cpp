// A tiny X11 client for the workspace tests: one plain coloured window in a process of its
// own, as a terminal or editor would show. Writes the window's id to the id file once it is
// mapped ("0" with --no-window), then serves until it is killed.
//   test_window --id-file PATH [--at X,Y] [--color RRGGBB] [--no-pid] [--fork] [--no-window]
// --no-pid leaves out _NET_WM_PID; --fork keeps a child running the same program (as an
// editor's helper processes do); --no-window only waits.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <xcb/xcb.h>

namespace {

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return result;
}

// Written whole under another name and renamed, so a reader never sees half of it.
void writeIdFile(const std::string& path, uint32_t id) {
  if (path.empty()) return;
  const std::string temporary = path + ".tmp";
  if (FILE* file = std::fopen(temporary.c_str(), "w")) {
    std::fprintf(file, "0x%x\n", id);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
  }
}

std::string programName() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "test_window";
  const std::string_view full(path, static_cast<std::size_t>(length));
  return std::string(full.substr(full.rfind('/') + 1));
}

}  // namespace

int main(int argc, char** argv) {
  int x = 100, y = 100;
  uint32_t color = 0x3366cc;
  bool withPid = true, fork = false, window = true;
  std::string idFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--at" && i + 1 < argc)
      std::sscanf(argv[++i], "%d,%d", &x, &y);
    else if (arg == "--color" && i + 1 < argc)
      color = std::strtoul(argv[++i], nullptr, 16);
    else if (arg == "--id-file" && i + 1 < argc)
      idFile = argv[++i];
    else if (arg == "--no-pid")
      withPid = false;
    else if (arg == "--fork")
      fork = true;
    else if (arg == "--no-window")
      window = false;
  }
  if (fork && ::fork() == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  if (!window) {
    writeIdFile(idFile, 0);
    for (;;) ::pause();
  }

  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "test_window: cannot open the display\n");
    return 1;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  xcb_screen_t* screen = screens.data;

  const xcb_window_t id = xcb_generate_id(c);
  const uint32_t values[] = {color, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), 320, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const std::string name = programName();
  // WM_CLASS: instance and class, each ending in NUL.
  const std::string wmClass = name + '\0' + "ZembrolTestWindow" + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(wmClass.size()), wmClass.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(name.size()), name.data());
  // Where the window manager places it: where it was asked to.
  const uint32_t hints[18] = {1 | 2 | 4 | 8, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                              320, 200};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  if (withPid) {
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                        1, &pid);
  }
  xcb_map_window(c, id);
  xcb_flush(c);
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
    std::free(event);
    if (mapped) writeIdFile(idFile, id);
  }
  xcb_disconnect(c);
  return 0;
}
