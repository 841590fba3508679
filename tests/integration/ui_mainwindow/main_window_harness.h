#pragma once
// The main window as the application makes it, for this folder's tests:
// its content controller in a window of its own, the actions the window
// sent as the recording fake of the local API saw them, the badge signals
// on the bus as dbus-monitor prints them, and screenshots.

#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/test_process.h"
#include "tests/support/ui_session.h"
#include "tests/support/ui_window_picture.h"
#include "tests/support/widget_named.h"

struct MainWindowHarness {
  MainWindowHarness() {
    view = new ViewController;
    window.setObjectName("MainWindow");
    window.setWindowTitle("Quorvane");
    window.setCentralWidget(view);
    window.resize(900, 600);
  }
  void screenshot(const std::string &suite, const std::string &name) {
    ui_save_window_picture(window, UiSession::screens(suite) / (name + ".png"));
  }
  // The main window's widget of that name.
  template <class T>
  T *named(const char *name) const {
    return widgetNamed<T>(*view, name);
  }
  QMainWindow window;
  ViewController *view;
};

// The bodies (as JSON text) of the POSTs of one action the fake recorded.
inline std::vector<std::string> sentActions(const FakeLocalApi &api, const std::string &action) {
  std::vector<std::string> out;
  for (const std::string &line : api.recorded("r['json'] if isinstance(r['json'], dict) and r['json'].get('action') == '" +
                                              action + "' else None"))
    if (line != "null") out.push_back(line);
  return out;
}
// A number from a recorded body's key, or -1.
inline long long sentNumber(const std::string &body, const std::string &key) {
  size_t at = body.find("\"" + key + "\": ");
  return at == std::string::npos ? -1 : std::stoll(body.substr(at + key.size() + 4));
}

// dbus-monitor on the session bus, printing the launcher's badge signals.
struct BadgeMonitor {
  BadgeMonitor()
      : process({"dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"}) {}
  // Whether the output grew to hold the text within the test's wait.
  bool saw(const std::string &text) { return saw_after("", text); }
  // The bus takes the monitor's name from it once it is one: a signal sent
  // after that is seen.
  bool listening() { return saw("member=NameLost"); }
  // Whether `then` came after the last `first` within the test's wait: a
  // message's fields arrive in more than one read.
  bool saw_after(const std::string &first, const std::string &then) {
    for (int i = 0; i < 200; i++) {
      process.pump(25);
      const size_t at = first.empty() ? 0 : process.output.rfind(first);
      if (at != std::string::npos && process.output.find(then, at) != std::string::npos) return true;
    }
    return false;
  }
  test_process process;
};
