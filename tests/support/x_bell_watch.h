#pragma once
// Hears the X server's bell as another client of the same desktop would,
// through the keyboard extension's bell notices; Xlib stays out of the
// tests that include this.
#include <memory>

class XBellWatch {
 public:
  XBellWatch();  // on $DISPLAY
  ~XBellWatch();
  bool ok() const;
  // Bells rung since the watch began, as far as the server has told so far.
  int rung();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  int rung_ = 0;
};
