#pragma once
// Records every key press and release the X server delivers on the
// desktop, from any client and any device, through the RECORD extension:
// what a program injected into the server (XTEST, XSendEvent) is seen here,
// not only what reached one application. Xlib stays out of the tests that
// include this.
#include <memory>

class XKeyWatch {
 public:
  XKeyWatch();  // on $DISPLAY
  ~XKeyWatch();
  bool ok() const;
  // Key events the server has reported since the watch began.
  int keys();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};
