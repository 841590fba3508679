#pragma once
// A private bus standing in for the system bus (DBUS_SYSTEM_BUS_ADDRESS is
// set to it for this process and its children), with logind mocked on it by
// python3-dbusmock, which can send PrepareForSleep. The system python is
// used: the packaged modules live there.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

struct mock_logind {
  temp_dir dir{"qzbus"};
  std::unique_ptr<test_process> bus, logind;
  bool ok = false;

  mock_logind() {
    std::string address = "unix:path=" + dir.path + "/bus";
    bus = std::make_unique<test_process>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + address});
    if (!bus->wait_for("unix:path=")) return;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    logind = std::make_unique<test_process>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
    const char *owned =
        "import dbus, sys; sys.exit(0 if dbus.SystemBus().name_has_owner('org.freedesktop.login1') else 1)";
    ok = wait_until([&] { return test_run({"/usr/bin/python3", "-c", owned}); }, std::chrono::seconds(20));
  }

  bool prepare_for_sleep(bool sleeping) {
    return test_run({"/usr/bin/python3", "-c",
                     std::string("import dbus; b = dbus.SystemBus(); m = b.get_object('org.freedesktop.login1', "
                                 "'/org/freedesktop/login1'); m.EmitSignal('org.freedesktop.login1.Manager', "
                                 "'PrepareForSleep', 'b', [dbus.Boolean(") +
                         (sleeping ? "True" : "False") + ")], dbus_interface='org.freedesktop.DBus.Mock')"});
  }
};
