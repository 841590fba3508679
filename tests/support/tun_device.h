#pragma once
// A TUN device (IPv4 packets, no packet-information header) inside the
// test's private network namespace, so that the kernel's own stack can be
// the peer of a user-space one. Use after QZ_IN_PRIVATE_NETNS_OR_RETURN.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/private_netns.h"

namespace tun_device {

// The descriptor (non-blocking, close-on-exec), or -1 with a reason.
inline int open(const std::string &name, std::string *why) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot open /dev/net/tun: ") + strerror(errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *why = std::string("TUNSETIFF refused: ") + strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool write_file(const std::string &path, const char *text) {
  FILE *f = fopen(path.c_str(), "we");
  if (!f) return false;
  bool ok = fputs(text, f) >= 0;
  return fclose(f) == 0 && ok;
}

// Kernel side of the link: local address, peer address, the peer's /30,
// IPv6 off, the MTU, and extra addresses on lo for kernel servers.
inline bool configure(const std::string &name, const std::string &local, const std::string &peer,
                      const std::string &peer_net, int mtu, const std::string &server_on_lo) {
  using private_netns::spawn_wait;
  write_file("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6", "1");
  bool ok = spawn_wait({"ip", "link", "set", name, "mtu", std::to_string(mtu)}) == 0 &&
            spawn_wait({"ip", "addr", "add", local, "peer", peer, "dev", name}) == 0 &&
            spawn_wait({"ip", "link", "set", name, "up"}) == 0 &&
            spawn_wait({"ip", "route", "replace", peer_net, "dev", name}) == 0;
  if (ok && !server_on_lo.empty()) ok = spawn_wait({"ip", "addr", "add", server_on_lo, "dev", "lo"}) == 0;
  return ok;
}

}  // namespace tun_device
