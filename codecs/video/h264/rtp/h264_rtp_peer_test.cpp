// ffmpeg's RTP sender over loopback UDP into the depacketiser: the NAL units
// that come out are the file's.

#include <gtest/gtest.h>

#include "codecs/video/h264/rtp/h264_rtp_decode.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/h264/udp_rtp_source.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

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
  receive_while_sending(sender, rx.fd, 10, [&](uint8_t *packet, int32_t n) {
    rtp_packet_t pk{n, packet, 0, 0};
    uint64_t last = 0;
    EXPECT_EQ(h264_rtp_decode(&dec, &pk, &last), ERROR_SUCCESS);
    take_lumps(&stream, &consumed, last, &units);
  });
  stream_destroy(&stream);
  return units;
}

TEST(H264RtpPeer, FfmpegSenderUnitsEqualTheFile) {
  temp_dir dir("qz_h264rtp_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"slice_max_size"}));
  std::string file = dir.path + "/slice_max_size.264";
  auto expected = h264_split_annexb(h264_read_file(file));
  for (bool mode0 : {false, true}) {
    SCOPED_TRACE(mode0 ? "h264_mode0" : "default");
    auto units = receive_units(file, mode0);
    EXPECT_EQ(units, expected);
  }
}

}  // namespace
