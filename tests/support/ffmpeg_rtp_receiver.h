#pragma once
// ffmpeg as an RTP receiver by SDP description on loopback, and the UDP
// ports it takes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

// Loopback UDP for the RTP peers.
inline int udp_socket(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

// An even port whose odd neighbour is free too, as an RTP receiver takes both.
// Drawn outside the kernel's ephemeral range, where the port-0 sockets of
// the programs under test cannot be given it first.
inline int free_rtp_port() {
  for (int i = 0; i < 50; i++) {
    int port = free_udp_port() & ~1;
    int a = udp_socket(port), b = udp_socket(port + 1);
    bool ok = a >= 0 && b >= 0;
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (ok) return port;
  }
  return 0;
}

// ffmpeg reading RTP by an SDP description, holding its port. Another test
// can take the port, or its odd neighbour, between the choice and ffmpeg's
// bind; ffmpeg then gives up, and a fresh port is tried.
struct ffmpeg_rtp_receiver {
  std::unique_ptr<test_process> process;
  int port = 0;
  std::string failures;  // what ffmpeg said on the ports it gave up

  ffmpeg_rtp_receiver(const std::string &sdp_path, int payload_type, const char *encoding,
                      const std::vector<std::string> &output_args, const char *media = "video") {
    for (int attempt = 0; attempt < 5; attempt++) {
      port = free_rtp_port();
      if (port == 0) continue;
      std::ofstream(sdp_path) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=h263\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              << "m=" << media << " " << port << " RTP/AVP " << payload_type << "\r\n"
                              << "a=rtpmap:" << payload_type << " " << encoding << "\r\n";
      std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist",
                                       "file,udp,rtp", "-i", sdp_path};
      args.insert(args.end(), output_args.begin(), output_args.end());
      process = std::make_unique<test_process>(args);
      process->close_input();
      bool exited = false;
      const bool bound = wait_until([&] {
        int status = 0;
        if (process->pid > 0 && waitpid(process->pid, &status, WNOHANG) == process->pid) {
          process->pid = -1;
          exited = true;
          return true;
        }
        int probe = udp_socket(port);
        if (probe >= 0) close(probe);
        return probe < 0;
      });
      if (bound && !exited) return;
      process->pump(100);
      failures += "port " + std::to_string(port) + ": " + process->output + "\n";
    }
    port = 0;
  }
  explicit operator bool() const { return port != 0; }
};
