#pragma once
// Runs a test inside a private network and mount namespace: the test starts
// itself again under unshare(1) with only itself selected. Inside, only
// loopback exists (brought up here), and files may be bind-mounted over
// system ones without touching the machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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

// Replaces a system file for this namespace only.
inline bool bind_file(const std::string &from, const char *over) {
  return mount(from.c_str(), over, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace private_netns

#define QZ_IN_PRIVATE_NETNS_OR_RETURN()                                                                \
  do {                                                                                                 \
    auto where_ = private_netns::enter();                                                              \
    if (where_ == private_netns::where::unavailable)                                                   \
      GTEST_SKIP() << "private network namespaces are not allowed here (unshare --net --mount failed)"; \
    if (where_ == private_netns::where::outside_done) return;                                          \
  } while (0)
