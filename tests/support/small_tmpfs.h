#pragma once
// For a forked test child: a private mount namespace with a small tmpfs over
// a folder, to fill a file system or make it read-only without touching the
// machine. A user namespace is tried where a plain mount namespace is refused.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

// False where namespaces or mounts are refused (the test then skips).
inline bool mount_small_tmpfs(const std::string &folder, const std::string &size) {
  if (unshare(CLONE_NEWNS) != 0) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string options = "size=" + size + ",mode=0700";
  return mount("qz", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

inline bool remount_read_only(const std::string &folder) {
  return mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// The exit code a child gives when it could not set up its file system.
constexpr int SMALL_TMPFS_SKIP = 77;
