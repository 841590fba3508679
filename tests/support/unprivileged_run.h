#pragma once
// Runs this test program again as an unprivileged user on a private session
// bus of its own (dbus-run-session). A Wayland compositor refuses root, and
// the desktop portal serves only callers of its own user, so a program
// under test on such a session must be that user too; the bus ends with the
// run. Called first thing in main(): the first process starts the second,
// waits for it and returns its exit status; in the second it returns
// nothing and the tests run there.
//
// As root the second process is `nobody`: its folder (HOME and TMPDIR) is
// made and handed over here, and the program is linked or copied into it,
// since the build tree may lie where that user cannot reach. Screenshots it
// keeps in unprivileged_screens() are copied to build/test/screens/ after.

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char **environ;

namespace unprivileged_detail {

constexpr const char *kMarker = "QZ_UNPRIVILEGED_RUN";

inline bool on_path(const std::string &name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Variables that name the first process's own session or folders.
inline bool inherited(const char *entry) {
  static const char *const dropped[] = {"DISPLAY=",
                                        "WAYLAND_DISPLAY=",
                                        "DBUS_SESSION_BUS_ADDRESS=",
                                        "XDG_RUNTIME_DIR=",
                                        "HOME=",
                                        "TMPDIR=",
                                        "XDG_CONFIG_HOME=",
                                        "XDG_DATA_HOME=",
                                        "XDG_STATE_HOME=",
                                        "XDG_CACHE_HOME=",
                                        "SWAYSOCK=",
                                        "PIPEWIRE_REMOTE="};
  for (const char *d : dropped)
    if (strncmp(entry, d, strlen(d)) == 0) return false;
  return true;
}

inline void copy_screens(const std::filesystem::path &from) {
  std::error_code ignored;
  if (!std::filesystem::exists(from, ignored)) return;
  const std::filesystem::path to = std::filesystem::path(QZ_BIN_DIR).parent_path() / "screens";
  std::filesystem::create_directories(to, ignored);
  std::filesystem::copy(
      from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ignored);
}

}  // namespace unprivileged_detail

// What the second run needs and this machine lacks ("dbus-daemon",
// "util-linux"), empty when nothing.
inline std::string unprivileged_run_missing() {
  std::string missing;
  if (!unprivileged_detail::on_path("dbus-run-session")) missing += " dbus-daemon";
  if (geteuid() == 0 && !unprivileged_detail::on_path("setpriv")) missing += " util-linux";
  return missing.empty() ? missing : missing.substr(1);
}

// True in the second process.
inline bool unprivileged_run_inside() { return getenv(unprivileged_detail::kMarker) != nullptr; }

// Where the second process keeps screenshots of `suite`; the suite's folder
// under build/test/screens/ when the tests run in the first.
inline std::filesystem::path unprivileged_screens(const std::string &suite) {
  const char *folder = getenv(unprivileged_detail::kMarker);
  const std::filesystem::path p = folder != nullptr
                                      ? std::filesystem::path(folder) / "screens" / suite
                                      : std::filesystem::path(QZ_BIN_DIR).parent_path() / "screens" / suite;
  std::filesystem::create_directories(p);
  return p;
}

// The second run's exit status in the first process (killed at `limit`);
// nothing in the second, or when the tools for it are missing (the tests
// then run here and skip, naming them).
inline std::optional<int> rerun_unprivileged(int argc, char **argv,
                                             std::chrono::seconds limit = std::chrono::seconds(240)) {
  namespace fs = std::filesystem;
  using namespace unprivileged_detail;
  if (unprivileged_run_inside() || !unprivileged_run_missing().empty()) return std::nullopt;
  temp_dir folder("unprivileged_");
  if (folder.path.empty()) return std::nullopt;
  const bool root = geteuid() == 0;
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (root) {
    const passwd *nobody = getpwnam("nobody");
    uid = nobody ? nobody->pw_uid : 65534;
    gid = nobody ? nobody->pw_gid : 65534;
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  std::string program = self.string();
  for (const char *sub : {"home", "screens"}) fs::create_directories(fs::path(folder.path) / sub);
  if (root) {
    program = folder.path + "/" + self.filename().string();
    if (link(self.c_str(), program.c_str()) != 0 && !fs::copy_file(self, program, error)) return std::nullopt;
    chmod(program.c_str(), 0755);
    for (const char *sub : {"", "/home", "/screens"})
      if (chown((folder.path + sub).c_str(), uid, gid) != 0) return std::nullopt;
  }
  chmod(folder.path.c_str(), 0700);

  std::vector<std::string> args;
  if (root)
    args = {"setpriv",
            "--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(gid),
            "--clear-groups",
            "--pdeathsig=KILL",
            "--"};
  args.insert(args.end(), {"dbus-run-session", "--", program});
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  std::vector<std::string> env = {std::string(kMarker) + "=" + folder.path, "HOME=" + folder.path + "/home",
                                  "TMPDIR=" + folder.path};
  for (char **e = environ; *e != nullptr; e++)
    if (inherited(*e) && strncmp(*e, kMarker, strlen(kMarker)) != 0) env.emplace_back(*e);

  std::vector<char *> argp, envp;
  for (auto &a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A group of its own, so that everything it started goes with it when
  // it overruns.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t child = -1;
  const int rc = posix_spawnp(&child, argp[0], nullptr, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return 127;
  int status = 0;
  if (!wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, limit, std::chrono::milliseconds(50))) {
    fprintf(stderr, "the unprivileged run overran %lld s and was killed\n", static_cast<long long>(limit.count()));
    kill(-child, SIGKILL);
    waitpid(child, &status, 0);
  }
  // What is left of the group (a service the bus started, still closing)
  // goes before its folder does.
  kill(-child, SIGKILL);
  copy_screens(fs::path(folder.path) / "screens");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
