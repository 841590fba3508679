// ffmpeg's RTP sender over loopback UDP into the depacketiser: the NAL units
// that come out are the file's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codecs/video/h264/h264_rtp_decode.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

// Owns a UDP socket on loopback for its lifetime. The port stays 0 when bind fails, which is what
// the caller checks.
struct udp_receiver {
  int fd = -1;
  int port = 0;
  udp_receiver() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 1 << 22;
    // Asks for 4 MiB (1 << 22 bytes) of receive buffer, so that a burst from the sender can wait
    // in the kernel instead of being dropped. The system may grant less.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The address was zeroed and no port was set, so the kernel picks a free one. getsockname then
    // reads it back for the sender's URL.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~udp_receiver() {
    if (fd >= 0) close(fd);
  }
};

// The receiver is bound before ffmpeg starts, so the first packets already have a socket to arrive
// at. Lumps completed by the depacketiser are copied out as byte vectors, in order.
std::vector<std::vector<uint8_t>> receive_units(const std::string &file, bool mode0) {
  udp_receiver rx;
  EXPECT_GT(rx.port, 0);
  std::vector<uint8_t> data(1 << 20);
  std::vector<lump_t> lumps(1024);
  lump_stream_t stream{};
  stream_init(&stream, data.data(), static_cast<uint32_t>(data.size()), 65536, lumps.data(), lumps.size());
  h264_rtp_decoder_t dec;
  h264_rtp_decode_init(&dec, &stream, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file,
                                   "-c", "copy"};
  if (mode0) args.insert(args.end(), {"-rtpflags", "h264_mode0"});
  args.insert(args.end(), {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(rx.port)});
  test_process sender(args);
  sender.close_input();
  std::vector<std::vector<uint8_t>> units;
  uint64_t consumed = 0;
  auto deadline = std::chrono::steady_clock::now() + test_wait_limit;
  int quiet = 0;
  // UDP carries no end mark, so the loop ends after ten empty 100 ms polls once the sender has
  // reached eof, about one second in total. The deadline bounds a sender that never finishes.
  while (std::chrono::steady_clock::now() < deadline && quiet < 10) {
    sender.pump(0);
    pollfd p{rx.fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (sender.eof) quiet++;
      continue;
    }
    uint8_t packet[65536];
    ssize_t n = recv(rx.fd, packet, sizeof packet, 0);
    if (n <= 0) continue;
    rtp_packet_t pk{static_cast<int32_t>(n), packet, 0, 0};
    uint64_t last = 0;
    EXPECT_EQ(h264_rtp_decode(&dec, &pk, &last), ERROR_SUCCESS);
    // Lump numbers start at 1, while consumed counts the lumps already taken. With consumed at 4
    // and last at 6, lumps 5 and 6 are copied.
    for (; consumed < last; consumed++) {
      lump_t *l = stream_lump(&stream, consumed + 1);
      // end_bit is a length in bits, hence the division by 8. The copy must come before the
      // release below, which gives the lumps back to the stream.
      units.emplace_back(l->data, l->data + l->end_bit / 8);
    }
    stream_release_lumps(&stream, consumed);
  }
  stream_destroy(&stream);
  return units;
}

TEST(H264RtpPeer, FfmpegSenderUnitsEqualTheFile) {
  temp_dir dir("qz_h264rtp_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"slice_max_size"}));
  std::string file = dir.path + "/slice_max_size.264";
  auto expected = h264_split_annexb(h264_read_file(file));
  // The same file is sent with ffmpeg's default packetisation and with h264_mode0, and both runs
  // must give back identical units.
  for (bool mode0 : {false, true}) {
    SCOPED_TRACE(mode0 ? "h264_mode0" : "default");
    auto units = receive_units(file, mode0);
    EXPECT_EQ(units, expected);
  }
}

}  // namespace
