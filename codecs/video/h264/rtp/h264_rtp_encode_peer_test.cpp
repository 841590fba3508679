// The packetiser's packets over loopback UDP into GStreamer's RTP H.264
// depayloader: the NAL units that come out are the source's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/rtp/rtp.h"
#include "codecs/video/h264/rtp/h264_rtp_encode.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/h264/rtp_packetiser_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/free_port.h"
#include "tests/support/test_process.h"
#include "tests/support/udp_queue.h"
#include "tests/support/wait.h"

namespace {

std::vector<std::vector<uint8_t>> through_gstreamer(const std::vector<sent_packet> &packets,
                                                    const std::string &dir) {
  int port = free_udp_port();
  EXPECT_GT(port, 0);
  std::string out = dir + "/out.264";
  test_process gst({"gst-launch-1.0", "-e", "-q", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port),
                    "buffer-size=8388608",
                    "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96", "!",
                    "rtph264depay", "!", "video/x-h264,stream-format=byte-stream", "!", "h264parse", "!",
                    "video/x-h264,stream-format=byte-stream,alignment=nal", "!", "filesink",
                    "location=" + out});
  gst.close_input();
  EXPECT_TRUE(wait_until([&] { return udp_port_bound(port); })) << gst.output;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto &p : packets) {
    EXPECT_EQ(sendto(fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(p.bytes.size()));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(fd);
  // The end of the stream goes in once the peer has read every datagram.
  EXPECT_TRUE(wait_until([&] { return udp_port_queued(port) == 0; })) << gst.output;
  kill(gst.pid, SIGINT);
  auto deadline = std::chrono::steady_clock::now() + test_wait_limit;
  while (!gst.eof && std::chrono::steady_clock::now() < deadline) gst.pump(100);
  int status = gst.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << gst.output;
  // h264parse puts an access unit delimiter before every picture; the
  // source has none.
  std::vector<std::vector<uint8_t>> units;
  for (auto &u : h264_split_annexb(h264_read_file(out)))
    if ((u[0] & 0x1F) != 9) units.push_back(u);
  return units;
}

TEST(H264RtpEncodePeer, GstreamerDepayloaderGivesBackTheUnits) {
  temp_dir dir("qz_h264pack_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"slices4"}));
  auto nals = h264_split_annexb(h264_read_file(dir.path + "/slices4.264"));
  ASSERT_GT(nals.size(), 20u);
  for (auto &n : nals) ASSERT_NE(n[0] & 0x1F, 9);
  auto units = units_as_pictures(nals);
  struct row {
    int32_t mtu;
    bool stap;
  } rows[] = {{1308, false}, {1200, false}, {1308, true}, {1200, true}};
  int32_t saved_mtu = opt_rtp_mtu;
  for (auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "mtu " << r.mtu << " stap " << r.stap);
    opt_rtp_mtu = r.mtu;
    lump_source src(units);
    h264_rtp_encoder_t enc;
    h264_rtp_encode_init(&enc, &src.stream, nullptr);
    enc.stap_allowed = r.stap;
    uint16_t seq = 40000;
    auto packets = packetise(&enc, src.first, src.last, 1500, &seq);
    int fragments = 0, aggregates = 0, markers = 0;
    uint32_t picture_timestamp = 0;
    for (auto &p : packets) {
      rtp_header_t h{};
      size_t hs = p.bytes.size();
      ASSERT_EQ(rtp_header_read(&h, p.bytes.data(), &hs), ERROR_SUCCESS);
      EXPECT_LE(p.bytes.size(), static_cast<size_t>(r.mtu));
      int type = p.bytes[hs] & 0x1F;
      fragments += type == 28 && (p.bytes[hs + 1] & 0x80);
      aggregates += type == 24;
      // 90 kHz: pictures 33 ms apart are 2970 units apart.
      if (p.info.first_of_picture) {
        EXPECT_EQ(h.timestamp, video_rtp_timestamp(qz_dur_from_ms(33 * markers)));
        picture_timestamp = h.timestamp;
      }
      EXPECT_EQ(h.timestamp, picture_timestamp);
      markers += h.marker;
    }
    EXPECT_EQ(markers, 12);  // one a picture, on its last packet
    EXPECT_GT(fragments, 0);
    EXPECT_EQ(aggregates > 0, r.stap);
    auto received = through_gstreamer(packets, dir.path);
    EXPECT_EQ(received.size(), nals.size());
    EXPECT_TRUE(received == nals);
  }
  opt_rtp_mtu = saved_mtu;
}

}  // namespace
