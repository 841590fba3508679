#include "tests/support/x_key_watch.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

struct XKeyWatch::Connection {
  // RECORD wants one connection to set the context up and another that
  // only carries the recorded data.
  Display *control = nullptr;
  Display *data = nullptr;
  XRecordContext context = 0;
  bool enabled = false;
  int keys = 0;
};

namespace {

void heard(XPointer closure, XRecordInterceptData *data) {
  auto *connection = reinterpret_cast<int *>(closure);
  if (data->category == XRecordFromServer && data->data_len > 0) {
    const int type = reinterpret_cast<const xEvent *>(data->data)->u.u.type & 0x7F;
    if (type == KeyPress || type == KeyRelease) (*connection)++;
  }
  XRecordFreeData(data);
}

}  // namespace

XKeyWatch::XKeyWatch() : connection_(std::make_unique<Connection>()) {
  Connection &c = *connection_;
  c.control = XOpenDisplay(nullptr);
  c.data = XOpenDisplay(nullptr);
  if (c.control == nullptr || c.data == nullptr) return;
  int major = 0, minor = 0;
  if (!XRecordQueryVersion(c.control, &major, &minor)) return;
  XRecordRange *range = XRecordAllocRange();
  if (range == nullptr) return;
  range->device_events.first = KeyPress;
  range->device_events.last = KeyRelease;
  XRecordClientSpec clients = XRecordAllClients;
  c.context = XRecordCreateContext(c.control, 0, &clients, 1, &range, 1);
  XFree(range);
  if (c.context == 0) return;
  XSync(c.control, False);
  c.enabled = XRecordEnableContextAsync(c.data, c.context, heard, reinterpret_cast<XPointer>(&c.keys)) != 0;
  // The context is live once the server has answered the data connection.
  if (c.enabled) XRecordProcessReplies(c.data);
}

XKeyWatch::~XKeyWatch() {
  Connection &c = *connection_;
  if (c.enabled) {
    XRecordDisableContext(c.control, c.context);
    XSync(c.control, False);
    XRecordProcessReplies(c.data);
  }
  if (c.context) XRecordFreeContext(c.control, c.context);
  if (c.data) XCloseDisplay(c.data);
  if (c.control) XCloseDisplay(c.control);
}

bool XKeyWatch::ok() const { return connection_->enabled; }

int XKeyWatch::keys() {
  Connection &c = *connection_;
  if (!c.enabled) return c.keys;
  // A round trip on the control connection puts every event the server
  // delivered before it into the data connection's stream.
  XSync(c.control, False);
  XRecordProcessReplies(c.data);
  return c.keys;
}
