#pragma once
// Ports free right now (not held once returned): TCP on an IPv4 address,
// UDP on loopback.
//
// They are drawn below the kernel's ephemeral range (32768 and up here and
// on Debian's defaults). A port the kernel handed out would be handed out
// again to the next outgoing connection, and the many short loopback
// connections of a test run then take it before the program it was meant
// for binds it.
//
// Tests run side by side, and a program under test may take seconds to bind
// the port it was given. Each port handed out is therefore also held by a
// lock on a file named after it until this process ends, and no other test
// process is handed it meanwhile.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

namespace free_port_detail {

constexpr int FIRST = 20000, LAST = 32767;
// The local API's default ports, which tests that start the programs with
// their defaults bind.
constexpr int DEFAULT_CONTROL_FIRST = 23456, DEFAULT_CONTROL_LAST = 23457;

inline bool binds(int type, const sockaddr_in &where) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = bind(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0;
  close(fd);
  return ok;
}

// The lock's descriptor stays open on purpose: it ends with the process.
inline bool reserve(int port) {
  const std::string path = "/tmp/qz-test-port-" + std::to_string(port) + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no lock to be had: the bind check alone decides
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  close(fd);
  return false;
}

inline int pick(int type, const char *address) {
  static std::mt19937 draw{std::random_device{}()};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return 0;
  std::uniform_int_distribution<int> port(FIRST, LAST);
  for (int tries = 0; tries < 500; tries++) {
    const int p = port(draw);
    if (p >= DEFAULT_CONTROL_FIRST && p <= DEFAULT_CONTROL_LAST) continue;
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (binds(type, a) && reserve(p)) return p;
  }
  return 0;
}

}  // namespace free_port_detail

inline int free_tcp_port(const char *address = "127.0.0.1") {
  return free_port_detail::pick(SOCK_STREAM, address);
}

// A loopback UDP port that was free a moment ago.
inline int free_udp_port() { return free_port_detail::pick(SOCK_DGRAM, "127.0.0.1"); }
