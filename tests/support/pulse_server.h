#pragma once
// A private PulseAudio server for one test: its own runtime, state and
// configuration folders under a temporary folder, a socket only it serves
// (anonymous access, no D-Bus, no autospawn), null sinks as speakers (their
// ".monitor" sources record what played) and pipe sources as microphones
// fed by the test. The test process's environment points libpulse and the
// pactl/parec tools at it. It exits by itself when idle, and is stopped by
// pid when the object goes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

struct pulse_server {
  temp_dir dir{"qz_pulse_"};
  std::string socket, config;
  test_process *daemon = nullptr;
  std::vector<std::string> sinks, sources;
  std::vector<int> pipes;  // write ends of the pipe sources, in order

  // sinks: names of null sinks (descriptions "<name> speaker"); sources:
  // names of pipe sources (48 kHz mono s16le); silent: names of sources
  // that record silence at their own pace, for a test that only needs a
  // microphone to be there.
  pulse_server(const std::vector<std::string> &sink_names, const std::vector<std::string> &source_names,
               const std::vector<std::string> &silent = {})
      : sinks(sink_names), sources(source_names) {
    if (dir.path.empty()) return;
    socket = dir.path + "/native";
    for (const char *sub : {"/run", "/state", "/home", "/config"}) mkdir((dir.path + sub).c_str(), 0700);
    setenv("HOME", (dir.path + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir.path + "/run").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir.path + "/run").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir.path + "/state").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path + "/no-bus").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path + "/no-bus").c_str(), 1);
    unsetenv("DISPLAY");
    const std::string client = dir.path + "/client.conf";
    std::ofstream(client) << "autospawn = no\n";
    setenv("PULSE_CLIENTCONFIG", client.c_str(), 1);
    config = dir.path + "/server.pa";
    std::ofstream pa(config);
    pa << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n";
    for (const auto &s : sinks)
      pa << "load-module module-null-sink sink_name=" << s << " rate=48000 channels=1"
         << " sink_properties=device.description=" << s << "_speaker\n";
    for (const auto &s : sources) {
      const std::string fifo = dir.path + "/" + s + ".fifo";
      pa << "load-module module-pipe-source source_name=" << s << " file=" << fifo
         << " format=s16le rate=48000 channels=1 source_properties=device.description=" << s << "_mic\n";
    }
    for (const auto &s : silent)
      pa << "load-module module-null-source source_name=" << s << " format=s16le rate=48000 channels=1"
         << " description=" << s << "_mic\n";
    if (!sinks.empty()) pa << "set-default-sink " << sinks.front() << "\n";
    if (!sources.empty() || !silent.empty())
      pa << "set-default-source " << (sources.empty() ? silent : sources).front() << "\n";
    pa.close();
    start();
  }

  // Starts the daemon (again, after stop()) and waits until pactl reaches it.
  bool start() {
    delete daemon;
    for (int fd : pipes) close(fd);
    pipes.clear();
    // The pipe source makes its fifo itself and refuses one left behind.
    for (const auto &s : sources) unlink((dir.path + "/" + s + ".fifo").c_str());
    daemon = new test_process({"pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no",
                               "--exit-idle-time=120", "--disallow-module-loading=no",
                               "--log-target=stderr", "--log-level=warning", "-F", config});
    bool up = wait_until([] { return test_run({"pactl", "info"}); }, test_wait_limit,
                         std::chrono::milliseconds(50));
    // The pipe sources block the server's reader until a writer comes.
    for (const auto &s : sources)
      pipes.push_back(open((dir.path + "/" + s + ".fifo").c_str(), O_WRONLY | O_CLOEXEC));
    return up;
  }

  bool ok() const { return daemon != nullptr && daemon->pid > 0 && !socket.empty(); }

  // Ends the daemon abruptly, as a crash would.
  void kill_daemon() {
    if (daemon != nullptr && daemon->pid > 0) {
      ::kill(daemon->pid, SIGKILL);
      daemon->wait_exit();
    }
    for (int fd : pipes) close(fd);
    pipes.clear();
  }

  // pactl with arguments; its output in `out`.
  static bool pactl(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::vector<std::string> a{"pactl"};
    a.insert(a.end(), args.begin(), args.end());
    return test_run(a, out);
  }

  // The level in dB (of 16-bit samples) of 300 ms recorded from a sink's
  // monitor, after 100 ms that may hold a change still settling; -100 when
  // nothing was recorded within the wait limit.
  static double monitor_db(const std::string &sink) {
    test_process parec({"parec", "-d", sink + ".monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                        "--latency-msec=10"});
    const size_t want = 2 * 48000 * 4 / 10;
    if (!wait_until([&] {
          parec.pump(10);
          return parec.output.size() >= want;
        }, test_wait_limit, std::chrono::milliseconds(1)))
      return -100;
    std::vector<int16_t> s(want / 2);
    memcpy(s.data(), parec.output.data(), want);
    double e = 0;
    for (size_t i = 4800; i < s.size(); i++) e += static_cast<double>(s[i]) * s[i];
    return 10 * std::log10(e / static_cast<double>(s.size() - 4800) + 1e-9);
  }

  // Writes samples to the n-th pipe source.
  bool feed(size_t n, const int16_t *samples, size_t count) {
    if (n >= pipes.size() || pipes[n] < 0) return false;
    const char *p = reinterpret_cast<const char *>(samples);
    size_t left = count * 2;
    while (left > 0) {
      ssize_t w = write(pipes[n], p, left);
      if (w <= 0) return false;
      p += w;
      left -= static_cast<size_t>(w);
    }
    return true;
  }

  ~pulse_server() {
    for (int fd : pipes) close(fd);
    delete daemon;  // SIGTERM, reaped within its deadline
  }
  pulse_server(const pulse_server &) = delete;
  pulse_server &operator=(const pulse_server &) = delete;
};

// A server for a child process (the core) while this process keeps its own
// desktop session: the variables the server's set-up changed here are put
// back as they were, and those the child needs to reach the server are
// appended to `child_environment`.
inline std::unique_ptr<pulse_server> pulse_server_for_child(const std::vector<std::string> &sink_names,
                                                            const std::vector<std::string> &source_names,
                                                            std::vector<std::string> *child_environment,
                                                            const std::vector<std::string> &silent = {}) {
  const char *changed[] = {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
                           "PULSE_SERVER", "PULSE_CLIENTCONFIG", "DBUS_SYSTEM_BUS_ADDRESS",
                           "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> before;
  for (const char *name : changed) {
    const char *value = getenv(name);
    before.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  auto server = std::make_unique<pulse_server>(sink_names, source_names, silent);
  for (const char *name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"})
    if (const char *value = getenv(name)) child_environment->push_back(std::string(name) + "=" + value);
  for (const auto &[name, value] : before) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  return server;
}
