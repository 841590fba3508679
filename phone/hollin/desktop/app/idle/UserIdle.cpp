/*
 * Answers how long the user has been idle, asking the X server anew on each call. If that gives no
 * answer, an event filter on the application, installed at the first such call and kept from then
 * on, supplies the time since this program last saw input.
 */
#include "phone/hollin/desktop/app/idle/UserIdle.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>

namespace {

// Notes the program's own input, for displays without a server-wide count.
class InputWatch : public QObject {
 public:
  // Started at once, so elapsed() has a defined base before any input arrives.
  InputWatch() { since.start(); }
  bool eventFilter(QObject *object, QEvent *event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::MouseButtonPress:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::TouchBegin:
        since.restart();
        break;
      default:
        break;
    }
    // The base class answers false, so the watched events still reach their receivers.
    return QObject::eventFilter(object, event);
  }
  QElapsedTimer since;
};

bool fromX(double *seconds) {
  auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return false;
  xcb_connection_t *c = x11->connection();
  const xcb_setup_t *setup = xcb_get_setup(c);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (screens.rem == 0) return false;
  xcb_screensaver_query_info_cookie_t cookie = xcb_screensaver_query_info(c, screens.data->root);
  xcb_screensaver_query_info_reply_t *reply = xcb_screensaver_query_info_reply(c, cookie, nullptr);
  if (reply == nullptr) return false;
  *seconds = reply->ms_since_user_input / 1000.0;
  // xcb allocates the reply with malloc and leaves it to the caller to free.
  free(reply);
  return true;
}

}  // namespace

double secondsSinceLastInput() {
  double seconds = 0;
  if (fromX(&seconds)) return seconds;
  static InputWatch *watch = nullptr;
  if (watch == nullptr && qGuiApp) {
    watch = new InputWatch;
    qGuiApp->installEventFilter(watch);
  }
  // Without an application object there is no watch, and the user counts as active.
  return watch ? watch->since.elapsed() / 1000.0 : 0;
}
