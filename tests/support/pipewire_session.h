#pragma once
// A private PipeWire daemon for tests: its own runtime folder, a session
// bus, pipewire and wireplumber (which links a consumer's stream to the
// node it names), and video nodes played by gstreamer's pipewiresink from
// videotestsrc. The variables are set in this process for the session's
// life, so PipeWire clients of the test connect to this daemon only.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/saved_environment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

class PipewireSession {
 public:
  PipewireSession() {
    namespace fs = std::filesystem;
    runtime_ = folder_.path + "/runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    set("XDG_RUNTIME_DIR", runtime_);
    set("XDG_CONFIG_HOME", folder_.path + "/config");
    set("XDG_STATE_HOME", folder_.path + "/state");
    const std::string bus = start_session_bus(bus_);
    if (bus.empty()) return;
    set("DBUS_SESSION_BUS_ADDRESS", bus);
    start();
  }
  // The daemon of a session that has its runtime folder and bus already
  // (a desktop session's, whose portal hands out connections to it).
  explicit PipewireSession(const std::string &runtime) : runtime_(runtime) { start(); }
  ~PipewireSession() {
    producers_.clear();
    manager_.reset();
    daemon_.reset();
    bus_.reset();
  }
  PipewireSession(const PipewireSession &) = delete;
  PipewireSession &operator=(const PipewireSession &) = delete;

  bool ready() const { return ready_; }
  const std::string &runtime() const { return runtime_; }

 private:
  void start() {
    namespace fs = std::filesystem;
    set("PIPEWIRE_RUNTIME_DIR", runtime_);
    set("PIPEWIRE_REMOTE", "pipewire-0");
    daemon_ = std::make_unique<test_process>(std::vector<std::string>{"pipewire"});
    if (!wait_until([&] { return fs::exists(runtime_ + "/pipewire-0"); }, test_wait_limit,
                    std::chrono::milliseconds(20)))
      return;
    manager_ = std::make_unique<test_process>(std::vector<std::string>{"wireplumber"});
    ready_ = true;
  }

 public:
  // A live video node named `name` of w x h in a gstreamer format (BGRx,
  // RGBx, ...) filled with one colour (0xRRGGBB); its node id, 0 when it
  // did not appear in time.
  uint32_t play(const std::string &name, const std::string &format, int w, int h, uint32_t rgb, int rate = 30) {
    char colour[16];
    snprintf(colour, sizeof colour, "0xff%06x", rgb & 0xFFFFFF);
    producers_.push_back(std::make_unique<test_process>(std::vector<std::string>{
        "gst-launch-1.0", "-q", "videotestsrc", "pattern=solid-color", std::string("foreground-color=") + colour,
        "is-live=true", "!",
        "video/x-raw,format=" + format + ",width=" + std::to_string(w) + ",height=" + std::to_string(h) +
            ",framerate=" + std::to_string(rate) + "/1",
        "!", "pipewiresink", "mode=provide",
        "stream-properties=props,media.class=Video/Source,node.name=" + name}));
    uint32_t id = 0;
    wait_until([&] { return (id = node_id(name)) != 0; }, test_wait_limit, std::chrono::milliseconds(100));
    return id;
  }
  // The id of the node of that name, 0 when there is none.
  uint32_t node_id(const std::string &name) const {
    std::string out;
    if (!test_run({"timeout", "5", "pw-cli", "ls", "Node"}, &out)) return 0;
    std::istringstream lines(out);
    std::string line;
    uint32_t id = 0;
    while (std::getline(lines, line)) {
      unsigned v;
      if (sscanf(line.c_str(), " id %u,", &v) == 1) id = v;
      if (line.find("node.name = \"" + name + "\"") != std::string::npos) return id;
    }
    return 0;
  }
  // A socket connected to the daemon, as a portal's OpenPipeWireRemote
  // hands one over; -1 when it cannot connect.
  int connect_remote() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = runtime_ + "/pipewire-0";
    if (path.size() >= sizeof a.sun_path) {
      close(fd);
      return -1;
    }
    memcpy(a.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Points this process's PipeWire clients at a daemon that does not exist.
  void hide_daemon() { set("PIPEWIRE_REMOTE", "no-such-daemon"); }

 private:
  void set(const std::string &name, const std::string &value) { saved_.set(name, value); }

  // First, so that it puts the variables back after everything else is gone.
  saved_environment saved_;
  temp_dir folder_{"pwsession_"};
  std::string runtime_;
  std::unique_ptr<test_process> bus_, daemon_, manager_;
  std::vector<std::unique_ptr<test_process>> producers_;
  bool ready_ = false;
};
