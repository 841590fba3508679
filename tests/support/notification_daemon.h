#pragma once
// python-dbusmock's notification daemon on the desktop session's private
// bus (tests/support/ui_session.h): started with the capabilities given,
// its record of the Notify calls made to it, and the signals it emits as a
// desktop's notification service would.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <string>

#include "tests/support/python_oracle.h"
#include "tests/support/ui_session.h"
#include "tests/support/wait.h"

struct NotificationDaemon {
  // False when the daemon never took its name on the bus.
  static bool start(UiSession &session, const std::string &capabilities) {
    session.start_mock({"--template", "notification_daemon", "--parameters",
                        R"({"capabilities": ")" + capabilities + R"("})"});
    return wait_until(
        [] {
          QCoreApplication::processEvents();
          return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications").value();
        },
        test_wait_limit, std::chrono::milliseconds(10));
  }
  // The arguments of each Notify call, as Python prints their list.
  static std::string calls() {
    return python_output(
        "import dbus; m = dbus.SessionBus().get_object('org.freedesktop.Notifications', "
        "'/org/freedesktop/Notifications'); print([[str(a) for a in c[2]] for c in "
        "m.GetCalls(dbus_interface='org.freedesktop.DBus.Mock') if c[1] == 'Notify'])",
        {}, "/usr/bin/python3");
  }
  // args: the Python list of the signal's arguments.
  static void send(const std::string &signal, const std::string &signature, const std::string &args) {
    python_output("import dbus; m = dbus.SessionBus().get_object('org.freedesktop.Notifications', "
                  "'/org/freedesktop/Notifications'); m.EmitSignal('org.freedesktop.Notifications', '" +
                      signal + "', '" + signature + "', " + args + ", dbus_interface='org.freedesktop.DBus.Mock')",
                  {}, "/usr/bin/python3");
  }
};
