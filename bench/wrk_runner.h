#pragma once
// Programs the HTTP benchmarks start (servers, curl, wrk), each with its
// output in a file, and the figures of one wrk run.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

extern char **environ;

namespace wrk_runner {

namespace fs = std::filesystem;

inline pid_t spawn(const std::vector<std::string> &args, const std::string &output) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A program by name from PATH, or from the system folders a user's PATH
// often lacks (nginx lies in /usr/sbin); empty when it is not installed.
inline std::string program_path(const std::string &name) {
  std::string folders = getenv("PATH") ? getenv("PATH") : "";
  folders += ":/usr/local/sbin:/usr/sbin:/sbin";
  for (size_t at = 0; at <= folders.size();) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string path = folders.substr(at, end - at) + "/" + name;
    if (end > at && access(path.c_str(), X_OK) == 0) return path;
    at = end + 1;
  }
  return "";
}

// The head of a configuration for an nginx of our own in dir, up to the
// open http block: everything it writes (its log, pid and request bodies)
// stays in dir, as its built-in paths are root's.
inline std::string nginx_conf_head(const fs::path &dir) {
  const std::string d = dir.string();
  return (getuid() == 0 ? "user root;\n" : "") + std::string("worker_processes 1;\nerror_log ") + d +
         "/nginx.err;\npid " + d + "/nginx.pid;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + d +
         ";\n proxy_temp_path " + d + ";\n fastcgi_temp_path " + d + ";\n uwsgi_temp_path " + d +
         ";\n scgi_temp_path " + d + ";\n";
}

// nginx in the foreground on dir/nginx.conf, its output in dir/nginx.txt;
// -1 when nginx is not installed or did not start.
inline pid_t spawn_nginx(const fs::path &dir) {
  const std::string nginx = program_path("nginx");
  if (nginx.empty()) return -1;
  return spawn({nginx, "-p", dir.string(), "-e", (dir / "nginx.err").string(), "-c", (dir / "nginx.conf").string(),
                "-g", "daemon off;"},
               (dir / "nginx.txt").string());
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

inline std::string slurp(const fs::path &p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// curl's output for the URL (extra arguments first), within 2 s.
inline std::string fetch(const std::string &url, const fs::path &dir, const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = {"curl", "-s", "-m", "2", "--noproxy", "*"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  fs::path out = dir / "fetched";
  pid_t pid = spawn(args, out.string());
  if (pid > 0) waitpid(pid, nullptr, 0);
  return slurp(out);
}

inline bool answers(const std::string &url, const fs::path &dir) {
  pid_t pid = spawn({"curl", "-s", "-m", "2", "--noproxy", "*", "-o", "/dev/null", "-f", url}, (dir / "probe").string());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Asks until yes() holds or `seconds` have passed, a tenth of a second
// apart. A bound in time, not in tries: on a busy machine each try can
// take the full time of its curl.
inline bool poll_within(int seconds, const std::function<bool()> &yes) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!yes()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

inline double to_ms(const std::string &value) {
  double v = std::atof(value.c_str());
  if (value.find("us") != std::string::npos) return v / 1000;
  if (value.find("ms") != std::string::npos) return v;
  if (value.find('s') != std::string::npos) return v * 1000;
  return v;
}

struct figures {
  double requests_per_s = 0;
  double p99_ms = 0;
  std::string failure;  // wrk's output when it gave no figures or saw errors
};

// One wrk run of seconds against the URL; extra arguments (a script) last
// before it.
inline figures wrk(const fs::path &dir, const std::string &url, const char *seconds, const char *threads = "-t2",
                   const char *connections = "-c16", const std::vector<std::string> &extra = {}) {
  fs::path out = dir / "wrk.txt";
  std::vector<std::string> args = {"wrk", threads, connections, std::string("-d") + seconds, "--latency"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  pid_t pid = spawn(args, out.string());
  int status = 0;
  waitpid(pid, &status, 0);
  std::string text = slurp(out);
  figures f;
  size_t rps = text.find("Requests/sec:");
  size_t p99 = text.find("99%");
  if (rps == std::string::npos || p99 == std::string::npos || text.find("Non-2xx") != std::string::npos) {
    f.failure = text.empty() ? "no output" : text;
    return f;
  }
  f.requests_per_s = std::atof(text.c_str() + rps + 13);
  f.p99_ms = to_ms(text.substr(p99 + 3, text.find('\n', p99) - p99 - 3));
  return f;
}

// This program's build tree's bin folder (the program lies in <tree>/bench).
inline fs::path bin_folder() {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return fs::path(std::string(self, n > 0 ? static_cast<size_t>(n) : 0)).parent_path().parent_path() / "bin";
}

// The stand-in service and a core talking to it, from a folder of their own;
// both stopped and the folder removed at the end.
struct served_core {
  served_core() = default;
  served_core(const served_core &) = delete;
  served_core &operator=(const served_core &) = delete;
  ~served_core() {
    stop(core_pid);
    stop(service_pid);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // A fresh folder under /tmp that is also the programs' home.
  void make_folder(const std::string &name) {
    std::string tmpl = "/tmp/" + name + ".XXXXXX";
    dir = mkdtemp(tmpl.data());
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
  }

  // The stand-in service on an address of this process's own in
  // 127.<second_octet>/16, so the core's fixed signalling port is free;
  // true once it is ready, within 60 s.
  bool start_service(int second_octet, const std::vector<std::string> &roles) {
    pid_t pid = getpid();
    address = "127." + std::to_string(second_octet) + "." + std::to_string((pid >> 8) & 0xff) + "." +
              std::to_string(1 + (pid & 0x7f));
    fs::path source = QZ_SOURCE_DIR;
    std::vector<std::string> args = {"python3", (source / "tools/service/service.py").string(), "--address",
                                     address, "--folder", (dir / "service").string(), "--ready-file",
                                     (dir / "ready.json").string()};
    args.insert(args.end(), roles.begin(), roles.end());
    service_pid = spawn(args, (dir / "service.txt").string());
    for (int i = 0; i < 600 && !fs::exists(dir / "ready.json"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fs::exists(dir / "ready.json");
  }

  // The core against the service, with every other service address on
  // loopback and its local API on a free port; extra arguments last.
  void start_core(const std::vector<std::string> &extra = {}) {
    port = free_tcp_port();
    fs::path service = dir / "service";
    std::vector<std::string> args = {
        (bin_folder() / "quorvane-c").string(), "--pbx-ip", address, "--http-ip", "127.0.0.1", "--bind-ip",
        "127.0.0.1", "--portal-url", "127.0.0.1", "--stbc-ip", "127.0.0.1", "--fw-ip", "127.0.0.1",
        "--default-config-server", "127.0.0.1", "--service-ca-file", (service / "ca.pem").string(),
        "--client-cert-file", (service / "client.pem").string(), "--client-key-file",
        (service / "client.key").string(), "--control-bind-address", "127.0.0.1", "--control-ports",
        std::to_string(port) + "," + std::to_string(free_tcp_port())};
    args.insert(args.end(), extra.begin(), extra.end());
    core_pid = spawn(args, (dir / "core.txt").string());
  }

  // A wrk script that POSTs the JSON body.
  void write_post_script(const std::string &name, const std::string &body) const {
    std::ofstream(dir / name) << "wrk.method = \"POST\"\nwrk.body = '" << body
                              << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
  }

  fs::path dir;
  std::string address;
  int port = 0;
  bool ready = false;
  pid_t core_pid = -1, service_pid = -1;
};

}  // namespace wrk_runner
