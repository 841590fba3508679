#pragma once
// Runs a test inside a private network and mount namespace: the test starts
// itself again under unshare(1) with only itself selected. Inside, only
// loopback exists (brought up here), and files may be bind-mounted over
// system ones without touching the machine. A link with a default route can
// be added so that route lookups succeed; nothing behind it answers, and
// nothing leaves the namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace private_netns {

enum class where { inside, outside_done, unavailable };

inline int spawn_wait(const std::vector<std::string> &args, const char *extra_env = nullptr, bool quiet = false) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> env;
  for (char **e = environ; *e; e++) env.push_back(*e);
  if (extra_env) env.push_back(const_cast<char *>(extra_env));
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline bool bring_up_loopback() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// Inside: returns where::inside with loopback up. Outside: runs the current
// test in a namespace and reports its result, or says namespaces are not
// allowed here.
inline where enter() {
  if (getenv("QZ_PRIVATE_NETNS")) {
    EXPECT_TRUE(bring_up_loopback());
    return where::inside;
  }
  if (spawn_wait({"unshare", "--net", "--mount", "true"}, nullptr, true) != 0) return where::unavailable;
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return where::unavailable;
  self[n] = 0;
  int rc = spawn_wait({"unshare", "--net", "--mount", "--propagation", "private", "--", self, filter},
                      "QZ_PRIVATE_NETNS=1");
  EXPECT_EQ(rc, 0) << "the test failed inside its private network namespace";
  return where::outside_done;
}

// The same for a whole program (a benchmark): outside, it runs again in a
// private network namespace with the same arguments, and *exit_code is its
// result; inside, loopback is up.
inline where enter_program(int argc, char **argv, int *exit_code) {
  if (getenv("QZ_PRIVATE_NETNS")) {
    bring_up_loopback();
    return where::inside;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || spawn_wait({"unshare", "--net", "true"}, nullptr, true) != 0) return where::unavailable;
  self[n] = 0;
  std::vector<std::string> args = {"unshare", "--net", "--", self};
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  *exit_code = spawn_wait(args, "QZ_PRIVATE_NETNS=1");
  return where::outside_done;
}

// Replaces a system file for this namespace only.
inline bool bind_file(const std::string &from, const char *over) {
  return mount(from.c_str(), over, nullptr, MS_BIND, nullptr) == 0;
}

// A link with nothing behind it (dummy, or ifb where the kernel has no
// dummy driver), carrying cidr, with the default route through gateway.
// IPv6 when the addresses are.
inline bool add_default_route(const std::string &link, const std::string &cidr, const std::string &gateway) {
  bool six = cidr.find(':') != std::string::npos;
  bool made = spawn_wait({"ip", "link", "show", link}, nullptr, true) == 0 ||
              spawn_wait({"ip", "link", "add", link, "type", "dummy"}, nullptr, true) == 0 ||
              spawn_wait({"ip", "link", "add", link, "type", "ifb"}, nullptr, true) == 0;
  std::vector<std::string> address = {"ip", "addr", "add", cidr, "dev", link};
  if (six) address.push_back("nodad");
  return made && spawn_wait(address) == 0 && spawn_wait({"ip", "link", "set", link, "up"}) == 0 &&
         spawn_wait({"ip", six ? "-6" : "-4", "route", "replace", "default", "via", gateway, "dev", link}) == 0;
}

inline bool remove_default_route(bool six = false) {
  return spawn_wait({"ip", six ? "-6" : "-4", "route", "del", "default"}) == 0;
}

inline bool delete_link(const std::string &link) { return spawn_wait({"ip", "link", "del", link}) == 0; }

// X servers started after this one keep their socket files in a folder of
// this namespace's own: the abstract socket of a display is per network
// namespace, so a program in a namespace nested in this one reaches the
// display only by its file, which no display of another namespace with the
// same number may hold.
inline bool private_x_sockets() {
  mkdir("/tmp/.X11-unix", 01777);
  return mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777") == 0;
}

// /sys as this namespace sees it: its own network interfaces.
inline bool remount_sysfs() { return mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0; }

}  // namespace private_netns

#define QZ_IN_PRIVATE_NETNS_OR_RETURN()                                                                \
  do {                                                                                                 \
    auto where_ = private_netns::enter();                                                              \
    if (where_ == private_netns::where::unavailable)                                                   \
      GTEST_SKIP() << "private network namespaces are not allowed here (unshare --net --mount failed)"; \
    if (where_ == private_netns::where::outside_done) return;                                          \
  } while (0)
