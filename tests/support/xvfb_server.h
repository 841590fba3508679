#pragma once
// A private X server per test: Xvfb picks a free display and names it on
// the descriptor given by -displayfd; DISPLAY points at it for the life of
// the object. The root is black so that drawn pointers stand out.

#include <cstdlib>
#include <string>

#include "tests/support/test_process.h"

// Xlib's two calls, declared here so that its macros stay out of files
// that include this one before gtest.
struct _XDisplay;
extern "C" _XDisplay *XOpenDisplay(const char *name);
extern "C" int XCloseDisplay(_XDisplay *display);

struct xvfb_server {
  test_process proc;
  std::string display;
  std::string old_display;
  bool usable = false;

  explicit xvfb_server(const std::string &screen = "1280x800x24")
      : proc({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-br",
              "-noreset", "+extension", "Composite", "+extension", "MIT-SHM", "+extension", "RANDR"}) {
    if (const char *d = getenv("DISPLAY")) old_display = d;
    // The display number is the first line made of digits only.
    for (int i = 0; i < 100 && display.empty() && !proc.eof; i++) {
      proc.pump(100);
      size_t start = 0;
      while (start < proc.output.size()) {
        const size_t end = proc.output.find('\n', start);
        if (end == std::string::npos) break;
        const std::string line = proc.output.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
          display = ":" + line;
          break;
        }
        start = end + 1;
      }
    }
    if (display.empty()) return;
    setenv("DISPLAY", display.c_str(), 1);
    // The number comes a moment before the server takes clients.
    for (int i = 0; i < 100; i++) {
      if (_XDisplay *d = XOpenDisplay(display.c_str())) {
        XCloseDisplay(d);
        usable = true;
        break;
      }
      usleep(50000);
    }
  }
  ~xvfb_server() {
    if (old_display.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", old_display.c_str(), 1);
  }
  xvfb_server(const xvfb_server &) = delete;
  xvfb_server &operator=(const xvfb_server &) = delete;
  bool ready() const { return usable; }
};
