// The user interface's video engine, as this program runs it without Qt, on
// the video link of the real core, which the supervisor starts against the
// stand-in service's video call: the fake camera's clip leaves the core as
// H.264 RTP that the media peer receives and ffmpeg decodes at the camera's
// size to the filmed pictures, a picture loss the peer reports brings a key
// picture, and the x264 clip the peer plays into the core reaches the
// engine's remote-video store picture for picture.
// The engine lives once per process and outlives the test.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "phone/media/softphone_video/softphone_video.h"
#include "phone/media/softphone_video/softphone_video_frame.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "phone/media/softphone_video/vm_engine.h"
#include "tests/integration/callvideo/video_call_fixture.h"
#include "tests/support/ffmpeg_frames.h"
#include "tests/support/ffmpeg_rtp_receiver.h"
#include "tests/support/free_port.h"
#include "tests/support/test_process.h"
#include "tests/support/v4l2_fake.h"
#include "tests/support/video_engine_camera.h"

namespace {

constexpr int CAMERA_W = 352, CAMERA_H = 288, CLIP_W = 176, CLIP_H = 144, CLIP_PICTURES = 30;

constexpr size_t CAMERA_PICTURE = CAMERA_W * CAMERA_H * 3 / 2;

// PSNR of the luma of a picture against a tightly packed one of a clip.
double psnr_y(const uint8_t *plane, int pitch, const uint8_t *clip, int w = CLIP_W, int h = CLIP_H) {
  double sum = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const double d = double(plane[y * pitch + x]) - double(clip[y * w + x]);
      sum += d * d;
    }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * w * h / sum);
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CallVideoEngine : public VideoCallFixture {
 protected:
  void SetUp() override {
    VideoCallFixture::SetUp();
    install("quorvane");
    // This program is the user interface; the supervisor's own is one that waits.
    script(bin / "quorvane-u", "trap 'kill $!; wait; exit 0' TERM\nsleep 280 &\nwait");
  }
  // The video lines of the core's and the engine's logs, for a failure.
  std::string video_lines() const {
    std::string found;
    for (const char *log : {"Logs/phone_log.txt", "Logs/vm.txt"})
      for (const std::string &line : split_lines(read_file(data / log)))
        if (line.find("VIDEO") != std::string::npos || line.find("VM") != std::string::npos ||
            line.find("omms") != std::string::npos || line.find("DEVICE") != std::string::npos)
          found += line + "\n";
    const std::string supervisor = read_file(data / "Logs/bm_log.txt");
    found += "supervisor: " + supervisor.substr(supervisor.size() > 3000 ? supervisor.size() - 3000 : 0);
    return found.size() > 20000 ? found.substr(found.size() - 20000) : found;
  }
};

TEST_F(CallVideoEngine, CameraPicturesLeaveTheCoreAndThePeersClipReachesTheRemoteStore) {
  // The capture thread outlives the test body, like the engine: so does the driver it reads.
  static v4l2_fake &camera = *new v4l2_fake;
  const std::string source = (root / "source.264").string(), arrived = (root / "arrived.264").string(),
                    clip_yuv = (root / "source.yuv").string(), camera_yuv = (root / "camera.yuv").string(),
                    arrived_yuv = (root / "arrived.yuv").string();
  std::string said;
  // The camera films a clip of its own size, picture after picture, as the
  // YUYV a webcam gives.
  ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=352x288:rate=15", "-frames:v", std::to_string(CLIP_PICTURES), "-f", "rawvideo",
                        "-pix_fmt", "yuv420p", "-y", camera_yuv},
                       &said))
      << said;
  static std::vector<uint8_t> &filmed = *new std::vector<uint8_t>(read_bytes(camera_yuv));
  ASSERT_EQ(filmed.size(), CAMERA_PICTURE * CLIP_PICTURES);
  camera.add("USB Camera", {{V4L2_PIX_FMT_YUYV, CAMERA_W, CAMERA_H, 30}}).fill = [](uint8_t *p, size_t bytes,
                                                                                      uint32_t bpl, int n) {
    const uint8_t *y = &filmed[static_cast<size_t>(n % CLIP_PICTURES) * CAMERA_PICTURE],
                  *u = y + CAMERA_W * CAMERA_H, *v = u + CAMERA_W * CAMERA_H / 4;
    for (size_t row = 0; row < CAMERA_H && (row + 1) * bpl <= bytes; row++)
      for (size_t x = 0; x < CAMERA_W; x += 2) {
        uint8_t *at = p + row * bpl + 2 * x;
        const size_t c = row / 2 * (CAMERA_W / 2) + x / 2;
        at[0] = y[row * CAMERA_W + x];
        at[1] = u[c];
        at[2] = y[row * CAMERA_W + x + 1];
        at[3] = v[c];
      }
  };
  ASSERT_TRUE(ffmpeg_x264_clip(source, CLIP_PICTURES, &said)) << said;
  ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", source, "-f", "rawvideo",
                        "-pix_fmt", "yuv420p", "-y", clip_yuv},
                       &said))
      << said;
  const std::vector<uint8_t> clip = read_bytes(clip_yuv);
  const size_t picture = CLIP_W * CLIP_H * 3 / 2;
  ASSERT_EQ(clip.size(), picture * CLIP_PICTURES);

  const int tx_local = free_rtp_port(), tx_peer = free_rtp_port(), rx_local = free_rtp_port(),
            rx_peer = free_rtp_port(), control = free_udp_port();
  std::vector<int> pairs = {tx_local, tx_peer, rx_local, rx_peer};
  std::sort(pairs.begin(), pairs.end());
  ASSERT_TRUE(pairs[0] > 0 && control > 0 && std::adjacent_find(pairs.begin(), pairs.end()) == pairs.end());
  Service service =
      start_service({"--on-action", "ATTACH_DEVICE:" + streams_hex(tx_peer, tx_local, rx_peer, rx_local, "")});
  test_process receiver(peer("receive", {"--port", std::to_string(tx_peer), "--output", arrived, "--duration", "150",
                                         "--control-port", std::to_string(control)}));
  ASSERT_TRUE(receiver.wait_for("listening")) << receiver.output;
  // The supervisor passes on at most 30 arguments: the core's service
  // options with the service's address in place of the plain loopback one,
  // and the service's certificates.
  std::vector<std::string> args = service_options();
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "--pbx-ip") args[i + 1] = service.address;
  const std::pair<const char *, const char *> files[] = {
      {"--service-ca-file", "ca.pem"}, {"--client-cert-file", "client.pem"}, {"--client-key-file", "client.key"}};
  for (const auto &[option, file] : files) args.insert(args.end(), {option, service.file(file).string()});
  ASSERT_LE(args.size(), 30u);
  loopback_services = false;
  start("quorvane", args);

  // The engine finds the core's sockets in the run-time folder the core
  // was given, and logs into a data folder of the test's own.
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ASSERT_TRUE(video_engine_start_with_first_camera());
  softphone_video_local_preview_start();
  ASSERT_TRUE(wait_for([] { return !vm_lane_idle(&vm_camera_encoder) && !vm_lane_idle(&vm_video_decoder); }, 30,
                       "both lanes running on the service's streams"))
      << video_lines();

  // The camera's stream crosses the core to the peer.
  auto received = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = receiver.output.find("\"received\"", at)) != std::string::npos; at++) n++;
    return n;
  };
  ASSERT_TRUE(wait_for([&] {
    receiver.pump(0);
    return received() >= 300;
  }, 60, "the engine's pictures at the peer")) << receiver.output << video_lines();

  // A picture loss the peer reports about the engine's stream crosses the
  // core to the engine's encoder, and a key picture follows at the peer.
  auto key_packets = [&] {
    size_t n = 0;
    for (const std::string &line : split_lines(receiver.output)) {
      if (line.find("\"received\"") == std::string::npos) continue;
      for (size_t at = 0; (at = line.find("\"type\": 5", at)) != std::string::npos; at++)
        if (at + 10 >= line.size() || !isdigit(static_cast<unsigned char>(line[at + 10]))) n++;
    }
    return n;
  };
  test_process feedback(peer("feedback", {"--port", std::to_string(tx_local + 1), "--source-port",
                                          std::to_string(tx_peer + 1)}));
  ASSERT_TRUE(feedback.wait_for("feedback_ready")) << feedback.output;
  receiver.pump(0);
  const size_t keys_before = key_packets(), before = received();
  feedback.send("{\"compound\": [{\"kind\": \"pli\"}]}\n");
  ASSERT_TRUE(feedback.wait_for("rtcp_sent")) << feedback.output;
  ASSERT_TRUE(wait_for([&] {
    return read_file(data / "Logs/vm.txt").find("Sending IFrame because: RTCP picture loss indication") !=
           std::string::npos;
  }, 30, "the picture loss at the engine's encoder")) << video_lines();
  ASSERT_TRUE(wait_for([&] {
    receiver.pump(0);
    return key_packets() > keys_before;
  }, 30, "a key picture at the peer after the picture loss")) << receiver.output.substr(0, 4000);
  EXPECT_GT(received(), before);

  // The peer's clip crosses the core to the engine's remote-video store.
  test_process player(peer("play", {"--port", std::to_string(rx_local), "--source-port", std::to_string(rx_peer),
                                    "--annexb", source, "--fps", "15", "--gap-ms", "2"}));
  player.close_input();
  exported_image e{};
  e.serial = -1;
  int pictures = 0, wrong_size = 0;
  double worst = 99;
  ASSERT_TRUE(wait_for([&] {
    player.pump(0);
    receiver.pump(0);
    if (softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e) == ERROR_SUCCESS) {
      if (e.width == CLIP_W && e.height == CLIP_H) {
        double best = 0;
        for (int n = 0; n < CLIP_PICTURES; n++) best = std::max(best, psnr_y(e.plane[0], e.pitch[0], &clip[n * picture]));
        worst = std::min(worst, best);
        pictures++;
      } else {
        wrong_size++;
      }
      softphone_video_release_frame(&e);
    }
    return player.output.find("\"done\"") != std::string::npos && pictures >= 5;
  }, 60, "the peer's clip in the remote-video store")) << player.output;
  EXPECT_EQ(wrong_size, 0);
  // The engine decodes what x264 coded as ffmpeg does.
  EXPECT_GE(worst, 40.0) << pictures << " pictures";
  printf("%d pictures of the peer's clip in the remote-video store, the worst %.2f dB PSNR-Y\n", pictures, worst);

  // What reached the peer is a stream ffmpeg decodes at the camera's size.
  send_udp(control, "{\"stop\": true}");
  ASSERT_TRUE(wait_for([&] {
    receiver.pump(0);
    return receiver.output.find("\"done\"") != std::string::npos;
  }, 60, "the receiver's end")) << receiver.output;
  std::string size;
  ASSERT_TRUE(test_run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                        "-of", "csv=p=0", arrived},
                       &size));
  EXPECT_EQ(size.substr(0, size.find_last_not_of("\r\n") + 1), "352,288");
  const size_t decoded = ffmpeg_picture_hashes(arrived).size();
  EXPECT_GE(decoded, 10u);
  printf("%zu packets of the engine's stream at the peer; ffmpeg decoded %zu pictures of %s\n", received(), decoded,
         size.c_str());
  // Each picture ffmpeg decoded is one the camera filmed, as our encoder
  // coded it.
  ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", arrived, "-f", "rawvideo",
                        "-pix_fmt", "yuv420p", "-y", arrived_yuv},
                       &said))
      << said;
  const std::vector<uint8_t> came = read_bytes(arrived_yuv);
  ASSERT_EQ(came.size() % CAMERA_PICTURE, 0u);
  double sent_worst = 99, sent_sum = 0;
  const size_t came_pictures = came.size() / CAMERA_PICTURE;
  for (size_t i = 0; i < came_pictures; i++) {
    double best = 0;
    for (size_t n = 0; n < CLIP_PICTURES; n++)
      best = std::max(best, psnr_y(&came[i * CAMERA_PICTURE], CAMERA_W, &filmed[n * CAMERA_PICTURE], CAMERA_W, CAMERA_H));
    sent_worst = std::min(sent_worst, best);
    sent_sum += best;
  }
  ASSERT_GT(came_pictures, 0u);
  // The first run's worst picture less half a decibel: ffmpeg decodes what
  // our encoder reconstructed itself.
  EXPECT_GE(sent_worst, 32.5);
  printf("the camera's pictures at the peer: mean %.2f dB, worst %.2f dB PSNR-Y over %zu pictures\n",
         sent_sum / double(came_pictures), sent_worst, came_pictures);

  // The engine outlives the test: leave it idle.
  softphone_video_local_preview_stop();
  softphone_video_set_link_allowed(false);
  EXPECT_TRUE(wait_for([] { return vm_lane_idle(&vm_video_decoder) && vm_lane_idle(&vm_camera_encoder); }, 30,
                       "the lanes' stop"));
}

}  // namespace
