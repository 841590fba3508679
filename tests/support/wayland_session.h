#pragma once
// A private headless Wayland desktop for tests: sway on the headless back
// end with the pixman renderer (no GPU, no seat, no X server), PipeWire and
// WirePlumber in the same runtime folder, and on demand the desktop portal
// with or without its wlroots back end, which shares the one output without
// asking. It runs on the session bus it is given and as the user it is
// started by, which must not be root (sway refuses it): test programs run
// themselves through rerun_unprivileged() first. The variables are set in
// this process for the session's life, so a Qt application made after it
// shows its windows on this compositor.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/pipewire_session.h"
#include "tests/support/saved_environment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/unprivileged_run.h"
#include "tests/support/wait.h"

class WaylandSession {
 public:
  // The one output, as the portal's back end is told to share it.
  static constexpr const char *output = "HEADLESS-1";
  static constexpr int width = 1280, height = 720;

  // The packages whose programs are missing, space-separated; empty when
  // the session can start.
  static std::string missing() {
    static const std::pair<const char *, const char *> programs[] = {{"sway", "sway"},
                                                                     {"swaymsg", "sway"},
                                                                     {"pipewire", "pipewire"},
                                                                     {"pw-cli", "pipewire-bin"},
                                                                     {"wireplumber", "wireplumber"},
                                                                     {"dbus-send", "dbus-bin"},
                                                                     {"busctl", "systemd"},
                                                                     {kPortal, "xdg-desktop-portal"},
                                                                     {kBackend, "xdg-desktop-portal-wlr"}};
    std::string out = unprivileged_run_missing();
    for (const auto &[program, package] : programs) {
      const bool found = program[0] == '/' ? access(program, X_OK) == 0 : unprivileged_detail::on_path(program);
      if (!found && out.find(package) == std::string::npos) out += std::string(out.empty() ? "" : " ") + package;
    }
    return out;
  }

  WaylandSession() {
    namespace fs = std::filesystem;
    if (geteuid() == 0) {
      why_ = "the session cannot run as root";
      return;
    }
    if (getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      why_ = "no session bus";
      return;
    }
    const fs::path dir = folder_.path;
    runtime_ = (dir / "runtime").string();
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir / "config" / "xdg-desktop-portal-wlr");
    fs::create_directories(dir / "no-portals");
    std::ofstream(dir / "sway.conf") << "xwayland disable\noutput " << output << " mode " << width << "x" << height
                                     << "\n";
    std::ofstream(dir / "config" / "xdg-desktop-portal-wlr" / "config")
        << "[screencast]\noutput_name=" << output << "\nchooser_type=none\n";
    set("XDG_RUNTIME_DIR", runtime_);
    set("XDG_CONFIG_HOME", (dir / "config").string());
    set("XDG_CURRENT_DESKTOP", "sway");
    set("XDG_SESSION_TYPE", "wayland");
    set("WLR_BACKENDS", "headless");
    set("WLR_RENDERER", "pixman");
    set("WLR_LIBINPUT_NO_DEVICES", "1");
    set("QT_QPA_PLATFORM", "wayland");
    set("QT_STYLE_OVERRIDE", "Fusion");
    set("QT_QPA_PLATFORMTHEME", "");

    sway_ = std::make_unique<test_process>(std::vector<std::string>{"sway", "-c", (dir / "sway.conf").string()});
    std::string display, ipc;
    const bool up = wait_until(
        [&] {
          sway_->pump();
          for (const auto &e : fs::directory_iterator(runtime_)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) display = name;
            if (name.rfind("sway-ipc.", 0) == 0) ipc = e.path().string();
          }
          return (!display.empty() && !ipc.empty()) || sway_->eof;
        },
        kStartLimit, std::chrono::milliseconds(20));
    if (!up || display.empty() || ipc.empty()) {
      why_ = "sway did not start: " + sway_->output;
      return;
    }
    set("WAYLAND_DISPLAY", display);
    set("SWAYSOCK", ipc);
    std::string outputs;
    if (!wait_until(
            [&] {
              return test_run({"swaymsg", "-r", "-t", "get_outputs"}, &outputs) &&
                     outputs.find(std::string("\"") + output + "\"") != std::string::npos;
            },
            kStartLimit, std::chrono::milliseconds(50))) {
      why_ = "sway shows no output " + std::string(output) + ": " + outputs;
      return;
    }
    pipewire_ = std::make_unique<PipewireSession>(runtime_);
    if (!pipewire_->ready()) {
      why_ = "pipewire did not start";
      return;
    }
    ready_ = true;
  }
  ~WaylandSession() {
    stop_portal();
    monitor_.reset();
    pipewire_.reset();
    sway_.reset();
  }
  WaylandSession(const WaylandSession &) = delete;
  WaylandSession &operator=(const WaylandSession &) = delete;

  bool ready() const { return ready_; }
  // Why it is not ready.
  const std::string &why() const { return why_; }
  const std::string &runtime() const { return runtime_; }
  PipewireSession &pipewire() { return *pipewire_; }

  // The desktop portal, started afresh: with the wlroots back end, which
  // shares the output without a chooser, or with none, so that it offers no
  // screen cast at all. False when it did not come onto the bus.
  bool start_portal(bool with_backend) {
    stop_portal();
    if (with_backend) {
      backend_ = std::make_unique<test_process>(std::vector<std::string>{kBackend, "-l", "INFO"});
      if (!wait_for_name("org.freedesktop.impl.portal.desktop.wlr", true)) return false;
    }
    {
      // Read once at its start: the portal looks for back ends there only.
      saved_environment portals;
      portals.set("XDG_DESKTOP_PORTAL_DIR",
                  with_backend ? "/usr/share/xdg-desktop-portal/portals" : folder_.path + "/no-portals");
      portal_ = std::make_unique<test_process>(std::vector<std::string>{kPortal});
    }
    return wait_for_name("org.freedesktop.portal.Desktop", true);
  }
  void stop_portal() {
    portal_.reset();
    backend_.reset();
    wait_for_name("org.freedesktop.portal.Desktop", false);
  }
  // What the portal's back end logged so far.
  std::string backend_log() {
    if (backend_ == nullptr) return "";
    while (backend_->pump()) {
    }
    return backend_->output;
  }

  // Records, from now on, the messages on the bus that `matches` select
  // (busctl's match rules), as busctl's JSON, one line each.
  bool record_bus(const std::vector<std::string> &matches) {
    std::vector<std::string> args = {"busctl", "--user", "monitor", "--json=short"};
    for (const auto &m : matches) args.push_back("--match=" + m);
    monitor_ = std::make_unique<test_process>(args);
    return monitor_->wait_for("Monitoring bus message stream.", 300);
  }
  // The messages recorded so far, one JSON object a line.
  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    if (monitor_ == nullptr) return lines;
    while (monitor_->pump()) {
    }
    size_t start = 0, end;
    while ((end = monitor_->output.find('\n', start)) != std::string::npos) {
      const std::string line = monitor_->output.substr(start, end - start);
      if (!line.empty() && line[0] == '{') lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

 private:
  static constexpr const char *kPortal = "/usr/libexec/xdg-desktop-portal";
  static constexpr const char *kBackend = "/usr/libexec/xdg-desktop-portal-wlr";
  // A compositor's or portal's start on a loaded machine.
  static constexpr std::chrono::seconds kStartLimit{60};

  static bool wait_for_name(const std::string &name, bool owned) {
    return wait_until(
        [&] {
          std::string out;
          test_run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                   &out);
          return (out.find("boolean true") != std::string::npos) == owned;
        },
        kStartLimit, std::chrono::milliseconds(50));
  }
  void set(const std::string &name, const std::string &value) { saved_.set(name, value); }

  // First, so that it puts the variables back after everything else is gone.
  saved_environment saved_;
  temp_dir folder_{"wayland_"};
  std::string runtime_, why_;
  std::unique_ptr<test_process> sway_, backend_, portal_, monitor_;
  std::unique_ptr<PipewireSession> pipewire_;
  bool ready_ = false;
};
