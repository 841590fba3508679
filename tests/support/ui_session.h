#pragma once
// A desktop session for the user interface's tests: a private X server
// (Xvfb), openbox with an empty configuration as window manager, a private
// D-Bus session bus on which tests start python-dbusmock mocks (the
// notification daemon, org.freedesktop.ScreenSaver, ...), and the Qt
// settings every test shares: xcb, the Fusion style with its light palette,
// DejaVu fonts and the colour emoji font. The variables are set in this
// process for the session's life and listed by environment() for programs
// started with a clean environment. Screenshots go to
// build/test/screens/<suite>/.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/saved_environment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/xvfb_server.h"

class UiSession {
 public:
  UiSession() {
    std::filesystem::path dir = folder_.path;
    // One text family, so that text measures the same on every machine, and
    // the colour emoji font a user's machine has for what DejaVu lacks.
    std::ofstream(dir / "fonts.conf") << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                                         "<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir>"
                                         "<dir>/usr/share/fonts/truetype/noto</dir>"
                                         "<cachedir>" + (dir / "fontcache").string() + "</cachedir></fontconfig>\n";
    std::ofstream(dir / "rc.xml") << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\"/>\n";
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    set("QT_QPA_PLATFORM", "xcb");
    set("QT_STYLE_OVERRIDE", "Fusion");
    set("QT_QPA_PLATFORMTHEME", "");
    set("FONTCONFIG_FILE", (dir / "fonts.conf").string());
    set("XDG_RUNTIME_DIR", (dir / "runtime").string());
    x_ = std::make_unique<xvfb_server>();
    if (!x_->ready()) {
      failure_ = "Xvfb did not start (its output is above)";
      return;
    }
    set("DISPLAY", x_->display);
    wm_ = std::make_unique<test_process>(
        std::vector<std::string>{"openbox", "--config-file", (dir / "rc.xml").string(), "--sm-disable"});
    // A toolkit started before the manager has announced its hints takes the
    // screen for unmanaged: no system moves, no activation.
    bool managed = false;
    wait_until(
        [&] {
          wm_->pump(0);
          return (managed = x_->has_window_manager()) || wm_->eof;
        },
        xvfb_server::start_limit, std::chrono::milliseconds(20));
    if (!managed) {
      failure_ = "openbox " +
                 (wm_->eof ? std::string("ended before it took the screen ")
                           : "did not take the screen within " + std::to_string(xvfb_server::start_limit.count()) +
                                 " s on ") +
                 x_->display + "; it wrote: " + wm_->output;
      return;
    }
    const std::string bus = start_session_bus(bus_);
    if (bus.empty()) {
      failure_ = "dbus-daemon named no session bus address; it wrote: " + bus_->output;
      return;
    }
    set("DBUS_SESSION_BUS_ADDRESS", bus);
    ready_ = true;
  }
  ~UiSession() {
    mocks_.clear();
    bus_.reset();
    wm_.reset();
    x_.reset();
  }
  UiSession(const UiSession &) = delete;
  UiSession &operator=(const UiSession &) = delete;

  bool ready() const { return ready_; }
  // Why the session is not ready.
  const std::string &failure() const { return failure_; }
  // The first of the session's programs that is not installed, or "".
  static std::string absent_program() {
    const char *path = getenv("PATH");
    for (const char *program : {"Xvfb", "openbox", "dbus-daemon"}) {
      bool found = false;
      std::string dirs = path ? path : "";
      for (size_t start = 0; !found && start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        found = access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0;
        start = end + 1;
      }
      if (!found) return program;
    }
    return "";
  }
  // "NAME=value" of every variable the session sets.
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (const auto &[name, value] : set_) out.push_back(name + "=" + value);
    return out;
  }
  // Starts python-dbusmock on the session bus, e.g. {"--template",
  // "notification_daemon"} or {"org.freedesktop.ScreenSaver",
  // "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"}; it runs
  // until the session ends. Debian's interpreter, where the module lives.
  test_process &start_mock(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"/usr/bin/python3", "-m", "dbusmock", "--session"};
    all.insert(all.end(), args.begin(), args.end());
    mocks_.push_back(std::make_unique<test_process>(all));
    return *mocks_.back();
  }
  // build/test/screens/<suite>/, made on first use.
  static std::filesystem::path screens(const std::string &suite) {
    std::filesystem::path p = std::filesystem::path(QZ_BIN_DIR).parent_path() / "screens" / suite;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  void set(const std::string &name, const std::string &value) {
    saved_.set(name, value);
    set_[name] = value;
  }
  // First, so that it puts the variables back after everything else is gone.
  saved_environment saved_;
  temp_dir folder_{"uisession_"};
  std::unique_ptr<xvfb_server> x_;
  std::unique_ptr<test_process> wm_, bus_;
  std::vector<std::unique_ptr<test_process>> mocks_;
  std::map<std::string, std::string> set_;
  bool ready_ = false;
  std::string failure_;
};
