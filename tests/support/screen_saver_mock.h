#pragma once
// python-dbusmock playing org.freedesktop.ScreenSaver on the desktop
// session's private bus (tests/support/ui_session.h): Inhibit hands out
// cookies from 1 on, UnInhibit is recorded, and the test makes it announce
// the screen saver (ActiveChanged) as a locking desktop does.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <string>

#include "tests/support/python_oracle.h"
#include "tests/support/ui_session.h"
#include "tests/support/wait.h"

struct ScreenSaverMock {
  static constexpr const char *name = "org.freedesktop.ScreenSaver";
  // False when the mock never took its name on the bus.
  static bool start(UiSession &session) {
    session.start_mock({name, "/org/freedesktop/ScreenSaver", name});
    bool up = wait_until(
        [] {
          QCoreApplication::processEvents();
          return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
        },
        test_wait_limit, std::chrono::milliseconds(10));
    if (!up) return false;
    mock("m.AddMethod('org.freedesktop.ScreenSaver', 'Inhibit', 'ss', 'u', "
         "'self.cookie = getattr(self, \"cookie\", 0) + 1; ret = self.cookie', dbus_interface='org.freedesktop.DBus.Mock')");
    mock("m.AddMethod('org.freedesktop.ScreenSaver', 'UnInhibit', 'u', '', '', "
         "dbus_interface='org.freedesktop.DBus.Mock')");
    return true;
  }
  // "Inhibit reason" and "UnInhibit cookie" lines, in the order of the calls.
  static std::string calls() {
    return mock("print('\\n'.join(c[1] + ' ' + ' '.join(str(a) for a in c[2]) for c in "
                "m.GetCalls(dbus_interface='org.freedesktop.DBus.Mock')))");
  }
  static void setActive(bool active) {
    mock(std::string("m.EmitSignal('org.freedesktop.ScreenSaver', 'ActiveChanged', 'b', [") +
         (active ? "True" : "False") + "], dbus_interface='org.freedesktop.DBus.Mock')");
  }
  static std::string mock(const std::string &statement) {
    return python_output("import dbus; m = dbus.SessionBus().get_object('org.freedesktop.ScreenSaver', "
                         "'/org/freedesktop/ScreenSaver'); " + statement,
                         {}, "/usr/bin/python3");
  }
};
