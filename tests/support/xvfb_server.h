#pragma once
// A private X server per test: Xvfb picks a free display and names it on
// the descriptor given by -displayfd; DISPLAY points at it for the life of
// the object. The root is black so that drawn pointers stand out.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/test_process.h"

// Xlib's two calls, declared here so that its macros stay out of files
// that include this one before gtest.
struct _XDisplay;
extern "C" _XDisplay *XOpenDisplay(const char *name);
extern "C" int XCloseDisplay(_XDisplay *display);
extern "C" unsigned long XInternAtom(_XDisplay *display, const char *name, int only_if_exists);
extern "C" unsigned long XDefaultRootWindow(_XDisplay *display);
extern "C" int XGetWindowProperty(_XDisplay *display, unsigned long window, unsigned long property, long offset,
                                  long length, int remove, unsigned long type, unsigned long *actual_type,
                                  int *actual_format, unsigned long *items, unsigned long *bytes_after,
                                  unsigned char **value);
extern "C" int XFree(void *data);

struct xvfb_server {
  test_process proc;
  std::string display;
  std::string old_display;
  bool usable = false;

  explicit xvfb_server(const std::string &screen = "1280x800x24")
      : proc({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-br",
              "-noreset", "+extension", "Composite", "+extension", "MIT-SHM", "+extension", "RANDR"}) {
    if (const char *d = getenv("DISPLAY")) old_display = d;
    // Xvfb writes a line or two for every display it finds taken before
    // its own: on a machine full of test servers that is hundreds of writes.
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    proc.pump_until([&] { return !(display = number_line(proc.output)).empty(); }, start_limit);
    if (display.empty()) {
      fprintf(stderr, "Xvfb named no display within %lld s; it wrote:\n%s\n",
              static_cast<long long>(start_limit.count()), proc.output.c_str());
      return;
    }
    setenv("DISPLAY", display.c_str(), 1);
    // The number comes a moment before the server takes clients.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    usable = wait_until(
        [&] {
          _XDisplay *d = XOpenDisplay(display.c_str());
          if (d != nullptr) XCloseDisplay(d);
          return d != nullptr;
        },
        left, std::chrono::milliseconds(50));
    if (!usable)
      fprintf(stderr, "Xvfb on %s took no client within %lld s of its start\n", display.c_str(),
              static_cast<long long>(start_limit.count()));
  }
  ~xvfb_server() {
    if (old_display.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", old_display.c_str(), 1);
  }
  xvfb_server(const xvfb_server &) = delete;
  xvfb_server &operator=(const xvfb_server &) = delete;
  bool ready() const { return usable; }
  // Long enough for a loaded two-core machine.
  static constexpr std::chrono::seconds start_limit{60};
  // The display number is the first line made of digits only.
  static std::string number_line(const std::string &output) {
    size_t start = 0;
    while (start < output.size()) {
      const size_t end = output.find('\n', start);
      if (end == std::string::npos) break;
      const std::string line = output.substr(start, end - start);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
      start = end + 1;
    }
    return "";
  }
  // Whether a window manager has taken the screen: its check window and its
  // list of supported hints are on the root, as toolkits read them at start.
  bool has_window_manager() const {
    _XDisplay *d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    bool found = true;
    for (const char *name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED"}) {
      unsigned long type = 0, items = 0, after = 0;
      int format = 0;
      unsigned char *value = nullptr;
      const unsigned long atom = XInternAtom(d, name, 0);
      if (XGetWindowProperty(d, XDefaultRootWindow(d), atom, 0, 1, 0, 0 /* any type */, &type, &format, &items,
                             &after, &value) != 0 || items == 0)
        found = false;
      if (value != nullptr) XFree(value);
    }
    XCloseDisplay(d);
    return found;
  }
};
