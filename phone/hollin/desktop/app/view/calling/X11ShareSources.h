#pragma once
// What the X server offers to share: RandR monitors and the window
// manager's client windows (EWMH), read without Qt so that Xlib's macros
// stay in one file. Handles are what the screen back end takes: a
// monitor's name atom, a client window's id (never its manager's frame).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct X11Monitor {
  uint32_t name = 0;  // the monitor's name atom; 0 when it has none
  int width = 0, height = 0;
};

struct X11Icon {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;  // non-premultiplied, rows top to bottom
};

struct X11ClientWindow {
  uint32_t id = 0;
  std::optional<std::string> ownerName;   // WM_CLASS's class part
  std::optional<std::string> windowName;  // _NET_WM_NAME, else WM_NAME
  std::optional<pid_t> pid;               // _NET_WM_PID
  bool normalType = true;                 // a normal, dialog or utility window
  bool exists = true;                     // the server still knows the window
  std::optional<X11Icon> icon;            // _NET_WM_ICON, the size nearest 32
};

class X11ShareSources {
 public:
  // Opens a connection of its own; nothing is listed without one.
  X11ShareSources();
  ~X11ShareSources();
  X11ShareSources(const X11ShareSources &) = delete;
  X11ShareSources &operator=(const X11ShareSources &) = delete;

  bool connected() const { return display_ != nullptr; }
  // RandR's monitors in the server's order.
  std::vector<X11Monitor> monitors();
  // The manager's client list in its order; empty without one.
  std::vector<X11ClientWindow> clientWindows();
  // True while the server knows the window.
  bool windowExists(uint32_t id);

 private:
  void *display_ = nullptr;
};
