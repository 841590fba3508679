#pragma once
// The stand-in service's pieces of a video call: the UPDATE items of its two
// H.264 streams with the media peer, its request for an intra picture, and
// the media peer's roles as programs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/signalling_fixture.h"

constexpr uint32_t CODEC_H264 = 3;

// A datagram to a loopback port: the media peer's control socket.
inline void send_udp(int port, const std::string &text) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  close(fd);
}

class VideoCallFixture : public SignallingFixture {
 public:
  // Also for tests of the user interface on the core that cannot derive
  // from this fixture.
  static std::vector<std::string> peer(const std::string &role, const std::vector<std::string> &args) {
    std::vector<std::string> all = {"python3", std::string(QZ_SOURCE_DIR) + "/tools/service/media_peer.py", role};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  static std::string streams_hex(int tx_peer, int tx_local, int rx_peer, int rx_local, const std::string &key) {
    return split_lines(python_output(std::string("import sys\nsys.path.insert(0, '") + QZ_SOURCE_DIR +
                                         "/tools/service')\nimport scenarios_calls as s\n"
                                         "a = [int(x) for x in sys.argv[1:6]]\n"
                                         "print(s.video_call('127.0.0.1', *a, [(s.PAYLOAD_TYPE, 96)], "
                                         "bytes.fromhex(sys.argv[6])).hex())",
                                     {std::to_string(tx_peer), std::to_string(tx_local), std::to_string(rx_peer),
                                      std::to_string(rx_local), std::to_string(CODEC_H264), key}))
        .at(0);
  }
 protected:
  // The service's request for an intra picture on the sending stream.
  static std::string fast_update_hex() {
    return split_lines(python_output(std::string("import sys\nsys.path.insert(0, '") + QZ_SOURCE_DIR +
                                     "/tools/service')\nimport scenarios_calls as s\n"
                                     "print(s.video_fast_update(1).hex())"))
        .at(0);
  }
};
