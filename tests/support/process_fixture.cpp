#include "tests/support/process_fixture.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/free_port.h"
#include "tests/support/python_oracle.h"

namespace fs = std::filesystem;

namespace {

constexpr auto patience = std::chrono::seconds(60);

// Service-address options of the core, with the loopback value each gets.
struct service_option {
  const char *name;
  const char *value;  // null: free loopback ports
};
constexpr service_option service_table[] = {
    {"pbx-ip", "127.0.0.1"},         {"http-ip", "127.0.0.1"},   {"bind-ip", "127.0.0.1"},
    {"portal-url", "127.0.0.1"},     {"stbc-ip", "127.0.0.1"},   {"fw-ip", "127.0.0.1"},
    {"device-ip", "127.0.0.1"},      {"default-config-server", "127.0.0.1"},
    {"control-bind-address", "127.0.0.1"}, {"control-ports", nullptr},
    // Nothing listens on the discard port: reports and logs go nowhere.
    {"ocr-server", "127.0.0.1:9"},   {"log-server-url", "https://127.0.0.1:9/log"},
};

bool is_core(const std::string &program) { return program.rfind("quorvane-c", 0) == 0; }

// Two loopback ports free right now, "a,b", drawn and held as free_port.h
// says: a port the kernel hands out for the asking is handed out again to
// the next outgoing connection, and side-by-side tests' loopback
// connections took it before the core bound it.
std::string free_ports() {
  std::string ports;
  for (int i = 0; i < 2; i++) {
    const int port = free_tcp_port();
    if (port == 0) ADD_FAILURE() << "no free loopback port";
    ports += (i ? "," : "") + std::to_string(port);
  }
  return ports;
}

// Python's json reads every record of the stand-in service's signalling
// role and prints what it recorded as the client's violations; a line cut
// short by the service's end is passed over.
const char *VIOLATIONS = R"(
import json, sys
for path in sys.argv[1:]:
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict) and record.get("event") == "violation":
                print("%s: %s: %s" % (path, record.get("name"), record.get("detail")))
print("read")
)";

// Every record a stand-in service wrote below the folder.
std::vector<std::string> service_records(const fs::path &folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    if (it->path().filename() == "record.jsonl" && it->is_regular_file(ec)) found.push_back(it->path().string());
  return found;
}

}  // namespace

void ProcessFixture::SetUp() {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/qzproc.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root = pattern;
  bin = root / "bin";
  data = root / "data/Quorvane/Quorvane";
  for (const char *dir : {"bin", "home", "run", "tmp", "data"}) fs::create_directory(root / dir);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  stray_fd = open((root / "stray").c_str(), O_WRONLY | O_CREAT, 0600);
  suites_children = children_of(getpid());
}

void ProcessFixture::TearDown() {
  // Kill what is left, and whatever those leave behind, until nothing is;
  // what the suite started before the test (its desktop session) stays.
  for (;;) {
    std::vector<pid_t> left;
    for (pid_t pid : children_of(getpid()))
      if (std::find(suites_children.begin(), suites_children.end(), pid) == suites_children.end()) left.push_back(pid);
    if (left.empty()) break;
    for (pid_t pid : left) kill(pid, SIGKILL);
    for (pid_t pid : left) waitpid(pid, nullptr, 0);
  }
  expect_no_client_violations();
  if (stray_fd >= 0) close(stray_fd);
  fs::remove_all(root);
}

void ProcessFixture::expect_no_client_violations() {
  std::vector<std::string> records = service_records(root);
  if (records.empty()) return;
  std::string found = python_output(VIOLATIONS, records);
  EXPECT_EQ(found, "read\n") << "the stand-in service recorded what the client got wrong";
}

void ProcessFixture::install(const char *program) {
  if (is_core(program)) real_core_installed = true;
  fs::copy_file(fs::path(QZ_BIN_DIR) / program, bin / program, fs::copy_options::overwrite_existing);
  fs::permissions(bin / program, fs::perms(0755));
  // quorvane-u becomes the interface beside it.
  if (std::string(program) == "quorvane-u") install("quorvane-u-app");
}

void ProcessFixture::write_file(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void ProcessFixture::script(const fs::path &path, const std::string &body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms(0755));
}

pid_t ProcessFixture::start(const char *program, const std::vector<std::string> &args) {
  std::vector<std::string> all;
  // The supervisor and the launcher pass their arguments on to the core.
  bool fronts_core = (std::string(program) == "quorvane" || std::string(program) == "quorvane-launch") &&
                     real_core_installed;
  if (loopback_services && (is_core(program) || fronts_core)) {
    // An option the test gives itself is left out here: the supervisor
    // passes on a bounded number of arguments.
    std::vector<std::string> loopback = service_options(is_core(program) ? program : "quorvane-c");
    for (size_t i = 0; i + 1 < loopback.size(); i += 2)
      if (std::find(args.begin(), args.end(), loopback[i]) == args.end())
        all.insert(all.end(), {loopback[i], loopback[i + 1]});
  }
  all.insert(all.end(), args.begin(), args.end());
  return spawn((bin / program).string(), all, root / "out.txt");
}

std::vector<std::string> ProcessFixture::service_options(const char *core) {
  // One --help run per core build and test program.
  static std::map<std::string, std::vector<std::string>> listed;
  auto known = listed.find(core);
  if (known == listed.end()) {
    fs::path help = root / "tmp" / (std::string(core) + ".help");
    EXPECT_EQ(wait_exit(spawn((bin / core).string(), {"--help"}, help)), 0) << core << " --help";
    std::string text = read_file(help);
    fs::remove(help);
    std::vector<std::string> names;
    for (const service_option &o : service_table)
      if (text.find(std::string(" --") + o.name + " ") != std::string::npos ||
          text.find(std::string(" --") + o.name + "\n") != std::string::npos)
        names.push_back(o.name);
    known = listed.emplace(core, names).first;
  }
  std::vector<std::string> options;
  for (const std::string &name : known->second)
    for (const service_option &o : service_table)
      if (name == o.name) {
        options.push_back("--" + name);
        options.push_back(o.value ? o.value : free_ports());
      }
  return options;
}

std::vector<std::string> ProcessFixture::service_options_without_pbx(int *api_port) {
  std::vector<std::string> all = service_options(), kept;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i] == "--pbx-ip") {
      i++;
      continue;
    }
    if (all[i] == "--control-ports" && i + 1 < all.size())
      *api_port = std::stoi(all[i + 1].substr(0, all[i + 1].find(',')));
    kept.push_back(all[i]);
  }
  return kept;
}

pid_t ProcessFixture::spawn(const std::string &path, const std::vector<std::string> &args,
                            const fs::path &output) {
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),   "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(), "TMPDIR=" + (root / "tmp").string(),
      "PATH=/usr/local/bin:/usr/bin:/bin", "STANDIN=" + root.string(),
  };
  // The system bus only when a test put its own in place.
  for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "DBUS_SYSTEM_BUS_ADDRESS",
                           "QTWEBENGINE_DISABLE_SANDBOX", "QTWEBENGINE_CHROMIUM_FLAGS"})
    if (const char *value = getenv(pass)) env.push_back(std::string(pass) + "=" + value);
  env.insert(env.end(), extra_environment.begin(), extra_environment.end());
  std::string program = path;
  std::vector<char *> argv{program.data()}, envp;
  std::vector<std::string> copy = args;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int err = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(err, 0) << path;
  return pid;
}

int ProcessFixture::wait_exit(pid_t pid, pid_t *reaped) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r > 0) {
      if (reaped) *reaped = r;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0) {
      ADD_FAILURE() << "no child " << pid << " to wait for";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "process " << pid << " did not end";
  return -1;
}

bool ProcessFixture::wait_file(const fs::path &path) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << path << " never appeared";
  return false;
}

bool ProcessFixture::alive(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

std::vector<pid_t> ProcessFixture::children_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent *entry = readdir(proc)) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    // Plain reads: a process may vanish while its file is read.
    char text[1024] = {};
    int fd = open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    const char *close_paren = n > 0 ? strrchr(text, ')') : nullptr;
    char state = 0;
    int ppid = 0;
    if (close_paren == nullptr || sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Plain reads rather than a stream: a /proc file whose process ends while it
// is read fails the read with ESRCH, which the stream would throw.
std::string ProcessFixture::read_file(const fs::path &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::vector<std::string> ProcessFixture::read_lines(const fs::path &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

pid_t ProcessFixture::start_with_file_limit(const char *program, const std::vector<std::string> &args, long bytes) {
  // The child inherits the limit; this process has it only while spawning.
  rlimit old;
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = {static_cast<rlim_t>(bytes), old.rlim_max};
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  pid_t pid = start(program, args);
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  return pid;
}

bool ProcessFixture::wait_file_size(const fs::path &path, uintmax_t size) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::file_size(path, ec) >= size && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << path << " never reached " << size << " bytes";
  return false;
}
