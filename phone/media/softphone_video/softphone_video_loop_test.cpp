// The engine end to end, as the user interface runs it but without Qt: a
// moving pattern from the fake camera driver is encoded on the camera lane,
// the fake core loops the RTP back as the receive stream and forwards a
// plain copy over loopback UDP to ffmpeg, and the pictures the screens would
// take from the remote-video store are held against what was captured.
// The engine lives once per process; ctest runs each case in its own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h263/h263_rtp.h"
#include "phone/media/softphone_video/softphone_video.h"
#include "phone/media/softphone_video/softphone_video_frame.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "phone/media/softphone_video/vm_engine.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/v4l2_fake.h"
#include "tests/support/video_engine_camera.h"
#include "tests/support/own_process.h"
#include "tests/support/video_fake_core.h"
#include "tests/support/wait.h"

namespace {

constexpr int W = 352, H = 288;

// Smooth luma that drifts right and down by a pixel every driver frame, so
// neighbouring frames differ and a picture names the frame it came from.
uint8_t pattern_y(int x, int y, int n) {
  const double u = (x + n) * 2 * M_PI / 64, v = (y + n / 2.0) * 2 * M_PI / 48;
  return static_cast<uint8_t>(128 + 60 * std::sin(u) * std::cos(v) + 20 * std::sin((x + y) * M_PI / 176));
}

void fill_yuyv(uint8_t *p, size_t bytes, uint32_t bpl, int n) {
  for (size_t row = 0; row * bpl < bytes; row++)
    for (uint32_t x = 0; x + 1 < bpl && row * bpl + x + 1 < bytes; x += 2) {
      p[row * bpl + x] = pattern_y(static_cast<int>(x / 2), static_cast<int>(row), n);
      p[row * bpl + x + 1] = 128;
    }
}

double psnr(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  double sum = 0;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      const double d = double(a[y * a_pitch + x]) - double(b[y * b_pitch + x]);
      sum += d * d;
    }
  const double mse = sum / (W * H);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The best PSNR-Y of a picture against the source frames shortly before
// `newest`; the pattern's factors are tabled once per frame, or the search
// would take longer than the pictures it measures.
double best_psnr(const uint8_t *plane, int pitch, int newest, int *frame = nullptr) {
  std::vector<uint8_t> source(W * H);
  std::vector<double> su(W), cv(H), diagonal(W + H);
  for (int k = 0; k < W + H; k++) diagonal[k] = 20 * std::sin(k * M_PI / 176);
  double best = 0;
  for (int n = std::max(0, newest - 200); n <= newest; n++) {
    for (int x = 0; x < W; x++) su[x] = 60 * std::sin((x + n) * 2 * M_PI / 64);
    for (int y = 0; y < H; y++) cv[y] = std::cos((y + n / 2.0) * 2 * M_PI / 48);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) source[y * W + x] = static_cast<uint8_t>(128 + su[x] * cv[y] + diagonal[x + y]);
    const double p = psnr(plane, pitch, source.data(), W);
    if (p > best) {
      best = p;
      if (frame) *frame = n;
    }
  }
  return best;
}

// ffmpeg takes the next port for RTCP: keep to even ones.
int free_even_udp_port() {
  const int port = free_udp_port();
  return port % 2 == 0 && port < 65534 ? port : 0;
}

bool udp_port_bound(int port) {
  std::ifstream in("/proc/net/udp");
  char text[16];
  snprintf(text, sizeof text, ":%04X ", port);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos && line.find(text) < 30) return true;
  return false;
}

// The overseer's line for a running encoder, decoder and capture, printed
// again in its format from the values read out of it: equal only when the
// line had that format.
std::string summary_again(const std::string &line) {
  int ew, eh, dw, dh, jb, drops, cw, ch;
  double erate, drate, crate, ctotal;
  long long frames, d1, d2, cframes;
  char wait[64];
  if (sscanf(line.c_str(), "enc{%dx%d@%lf,%lld f,%lld+%lld drp} dec{%dx%d@%lf,jb=%d,%63[^,],%d drp} cap{%dx%d@%lf,%lld f,%lf tf} ",
             &ew, &eh, &erate, &frames, &d1, &d2, &dw, &dh, &drate, &jb, wait, &drops, &cw, &ch, &crate, &cframes,
             &ctotal) != 17)
    return "(unreadable)";
  char again[512];
  snprintf(again, sizeof again,
           "enc{%dx%d@%6.3f,%lli f,%lli+%lli drp} dec{%dx%d@%6.3f,jb=%d,%s,%d drp} cap{%dx%d@%6.3f,%lli f,%6.3f tf} ", ew,
           eh, erate, frames, d1, d2, dw, dh, drate, jb, wait, drops, cw, ch, crate, cframes, ctotal);
  return again;
}

// What the peer saw and the engine's last log lines, for a wait that failed.
std::string explain(fake_core &core, log_capture &logs) {
  std::string out = core.recorded_tail() + "\nthe engine's log, the last lines:\n";
  std::lock_guard<std::mutex> g(logs.lock);
  for (size_t i = logs.lines.size() > 30 ? logs.lines.size() - 30 : 0; i < logs.lines.size(); i++)
    out += "  " + logs.lines[i] + "\n";
  return out;
}

struct lane_case {
  const char *name;
  uint32_t codec;
  uint32_t packetisation;  // H.263 only
  uint32_t payload_type;
  bool encrypted;
  const char *rtpmap;
};

class SoftphoneVideoLoop : public ::testing::TestWithParam<lane_case> {};

TEST_P(SoftphoneVideoLoop, CapturedPatternComesBackFromTheLoopAndFfmpegDecodesTheCopy) {
  in_own_process([&] {
    const lane_case &c = GetParam();
    // The capture thread outlives the test body, like the engine: so does
    // the driver it reads.
    static v4l2_fake &camera = *new v4l2_fake;
    camera.add("USB Camera", {{V4L2_PIX_FMT_YUYV, W, H, 30}}).fill = fill_yuyv;
    int port = 0;
    ASSERT_TRUE(wait_until([&] { return (port = free_even_udp_port()) != 0; }));
    std::vector<std::string> extra{"--udp-forward", std::to_string(port)};
    std::string key;
    for (int i = 0; i < 16; i++) key += fake_core_hex({static_cast<uint8_t>(0x30 + i)});
    if (c.encrypted) extra.insert(extra.end(), {"--udp-key", key});
    fake_core core(extra);
    log_capture logs(DEBUG_LEVEL_INFO);
    ASSERT_TRUE(core.listening()) << explain(core, logs);

    // ffmpeg listens before the first packet, so it sees the stream from its
    // first intra picture on.
    const std::string sdp = core.tmp.path + "/stream.sdp", decoded = core.tmp.path + "/decoded.yuv";
    {
      std::ofstream s(sdp);
      s << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=loop\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " << port
        << " RTP/AVP " << c.payload_type << "\r\na=rtpmap:" << c.payload_type << " " << c.rtpmap << "\r\n";
      if (c.codec == VIDEO_CODEC_H264) s << "a=fmtp:" << c.payload_type << " packetization-mode=1\r\n";
    }
    test_process ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                         "file,udp,rtp", "-i", sdp, "-fps_mode", "passthrough", "-enc_time_base", "1:90000", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", decoded});
    ASSERT_GT(ffmpeg.pid, 0);
    ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); })) << (ffmpeg.pump(100), ffmpeg.output);

    ASSERT_TRUE(video_engine_start_with_first_camera());
    ASSERT_TRUE(wait_until([&] { return core.events("connected") >= 1; })) << explain(core, logs);
    core.send("3 255 564d5f5245534554");
    ASSERT_TRUE(core.wait_for(16)) << explain(core, logs);

    std::vector<codec_param_t> params{fake_core_param(CODEC_P_PAYLOAD_TYPE, c.payload_type),
                                      fake_core_param(CODEC_P_VIDEO_MAX_BITRATE, 1000000)};
    if (c.packetisation != 0) {
      // H.263 sends only sizes the far end announced.
      params.push_back(fake_core_param(CODEC_P_H263_PACKETISATION, c.packetisation));
      codec_param_t cif{CODEC_P_VIDEO_IMAGE_SIZE, CODEC_PARAM_IMAGE_SIZE, sizeof(codec_image_size_t), {}};
      cif.value.image_size = {uint32_t{W} << 16 | H, 30, 0};
      params.push_back(cif);
    }
    std::vector<uint8_t> config = fake_core_descriptor(1, 1, 2, 1, 1, c.codec, c.encrypted, UINT32_MAX, params);
    auto rx = fake_core_descriptor(1, 2, 2, 2, 1, c.codec, c.encrypted, UINT32_MAX, params);
    config.insert(config.end(), rx.begin(), rx.end());
    config.resize(config.size() + 2 * 48, 0);
    core.send("48 255 " + fake_core_hex(config));
    core.send("32 255 0000000100000002");

    // Pictures of the remote-video store against the captured frames, once
    // the rate control has settled.
    exported_image e{};
    e.serial = -1;
    auto newest_frame = [&] {
      std::lock_guard<std::mutex> g(camera.lock);
      return camera.last_frame;
    };
    ASSERT_TRUE(wait_until([&] {
      const bool got = softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e) == ERROR_SUCCESS;
      if (got) softphone_video_release_frame(&e);
      return got;
    })) << "no picture came back through the loop\n" << explain(core, logs);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<double> scores;
    int matched_first = -1, matched_last = -1;
    for (int round = 0; round < 8; round++) {
      ASSERT_TRUE(wait_until([&] { return softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e) == ERROR_SUCCESS; }));
      EXPECT_EQ(e.width, W);
      EXPECT_EQ(e.height, H);
      int frame = -1;
      if (e.width == W && e.height == H) scores.push_back(best_psnr(e.plane[0], e.pitch[0], newest_frame(), &frame));
      softphone_video_release_frame(&e);
      if (matched_first < 0) matched_first = frame;
      matched_last = frame;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::ostringstream seen;
    for (double s : scores) seen << s << " ";
    // A sequence's PSNR is its mean; one picture may dip where a busy machine
    // made the encoder skip frames, but none may fall apart.
    double mean = 0;
    for (double s : scores) mean += s / static_cast<double>(scores.size());
    EXPECT_GE(mean, 30.0) << "PSNR-Y of the samples: " << seen.str();
    for (double s : scores) EXPECT_GE(s, 25.0) << "PSNR-Y of the samples: " << seen.str();
    // The pattern repeats, so the frames matched need not grow: they differ.
    EXPECT_NE(matched_last, matched_first) << "the pattern moved through the loop";

    // The overseer's summary, in its format, about every five seconds.
    if (c.codec == VIDEO_CODEC_H264 && !c.encrypted) {
      auto summaries = [&] { return logs.count("enc{352x288@"); };
      const int before = summaries();
      ASSERT_TRUE(wait_until([&] { return summaries() > before; }, std::chrono::seconds(10)));
      const auto first = std::chrono::steady_clock::now();
      ASSERT_TRUE(wait_until([&] { return summaries() > before + 1; }, std::chrono::seconds(10)));
      const double apart = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
      EXPECT_GE(apart, 4.9);
      EXPECT_LE(apart, 7.0);
      int matching = 0;
      for (const auto &line : logs.take()) {
        if (line.find("enc{") == std::string::npos) continue;
        EXPECT_EQ(line, summary_again(line));
        matching++;
      }
      EXPECT_GE(matching, 2);
    }

    // ffmpeg decoded the copy without a word, and its pictures are the
    // pattern too.
    kill(ffmpeg.pid, SIGINT);
    EXPECT_TRUE(ffmpeg.pump_until([&] { return ffmpeg.eof; }, std::chrono::seconds(30)))
        << "ffmpeg's output did not end within 30 s of its SIGINT";
    ffmpeg.wait_exit();
    EXPECT_EQ(ffmpeg.output, "") << "ffmpeg complained";
    std::ifstream in(decoded, std::ios::binary | std::ios::ate);
    // Planar pictures as ffmpeg decoded them: a gray conversion would stretch
    // the luma's range.
    const size_t picture = W * H * 3 / 2, count = in ? static_cast<size_t>(in.tellg()) / picture : 0;
    EXPECT_GE(count, 10u) << "ffmpeg decoded too few pictures";
    if (count > 0) {
      std::vector<uint8_t> last(W * H);
      in.seekg(static_cast<std::streamoff>((count - 1) * picture));
      in.read(reinterpret_cast<char *>(last.data()), W * H);
      const double by_ffmpeg = best_psnr(last.data(), W, newest_frame());
      EXPECT_GE(by_ffmpeg, 30.0) << "ffmpeg's last picture against the source";
      printf("PSNR-Y of the looped pictures: %s; ffmpeg: %zu pictures, the last %.2f dB\n", seen.str().c_str(), count,
             by_ffmpeg);
    }
    // The engine outlives the test: leave it idle, so the process ends
    // without a lane or the camera running under its feet.
    core.send("32 255 0000000000000000");
    softphone_video_set_link_allowed(false);
    EXPECT_TRUE(wait_until([] { return vm_lane_idle(&vm_video_decoder) && vm_lane_idle(&vm_camera_encoder); }));
    core.peer->close_input();
  });
}

// Raw pictures fill the link's send pool in a fraction of a second when the
// core reads slower than the camera delivers; dropping the link must still
// stop every lane, though the encoder may be waiting for a frame to send in.
TEST(SoftphoneVideoLoopRaw, TrivialLaneAtCifComesBackAndEveryLaneStopsWithTheLink) {
  in_own_process([&] {
    static v4l2_fake &camera = *new v4l2_fake;
    camera.add("USB Camera", {{V4L2_PIX_FMT_YUYV, W, H, 30}}).fill = fill_yuyv;
    fake_core core;
    log_capture logs(DEBUG_LEVEL_INFO);
    ASSERT_TRUE(core.listening()) << explain(core, logs);
    ASSERT_TRUE(video_engine_start_with_first_camera());
    ASSERT_TRUE(wait_until([&] { return core.events("connected") >= 1; })) << explain(core, logs);
    core.send("3 255 564d5f5245534554");
    ASSERT_TRUE(core.wait_for(16)) << explain(core, logs);
    std::vector<uint8_t> config = fake_core_descriptor(1, 1, 2, 1, 1, VIDEO_CODEC_TRIVIAL, false);
    auto rx = fake_core_descriptor(1, 2, 2, 2, 1, VIDEO_CODEC_TRIVIAL, false);
    config.insert(config.end(), rx.begin(), rx.end());
    config.resize(config.size() + 2 * 48, 0);
    core.send("48 255 " + fake_core_hex(config));
    core.send("32 255 0000000100000002");

    exported_image e{};
    e.serial = -1;
    ASSERT_TRUE(wait_until([&] {
      const bool got = softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e) == ERROR_SUCCESS;
      if (got) softphone_video_release_frame(&e);
      return got;
    })) << "no picture came back through the loop\n" << explain(core, logs);
    EXPECT_EQ(e.width, W);
    EXPECT_EQ(e.height, H);
    // Raw pictures keep the link busy for a while before it drops.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    core.send("32 255 0000000000000000");
    softphone_video_set_link_allowed(false);
    EXPECT_TRUE(wait_until([] {
      return vm_lane_idle(&vm_video_decoder) && vm_lane_idle(&vm_camera_encoder);
    })) << "the lanes did not stop with the link";
    core.peer->close_input();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, SoftphoneVideoLoop,
    ::testing::Values(lane_case{"H264", VIDEO_CODEC_H264, 0, 96, false, "H264/90000"},
                      lane_case{"H264Encrypted", VIDEO_CODEC_H264, 0, 96, true, "H264/90000"},
                      lane_case{"H263Rfc2190", VIDEO_CODEC_H263, H263_PACKETISATION_RFC2190, 34, false, "H263/90000"},
                      lane_case{"H263Rfc2190Encrypted", VIDEO_CODEC_H263, H263_PACKETISATION_RFC2190, 34, true,
                                "H263/90000"},
                      lane_case{"H263Rfc4629", VIDEO_CODEC_H263, H263_PACKETISATION_RFC4629, 96, false,
                                "H263-1998/90000"},
                      lane_case{"H263Rfc4629Encrypted", VIDEO_CODEC_H263, H263_PACKETISATION_RFC4629, 96, true,
                                "H263-1998/90000"}),
    [](const ::testing::TestParamInfo<lane_case> &info) { return std::string(info.param.name); });

}  // namespace
