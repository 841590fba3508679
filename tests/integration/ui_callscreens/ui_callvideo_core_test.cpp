// The media peer's video in the call window, through the whole road: the
// real core signed in to the stand-in service, the user interface's own
// video engine (made by its call model, as the program makes it) on the
// core's video link, a dialled call that the service answers, and the
// media peer playing x264-coded colour bars into the core. The window's
// remote view shows the peer's pictures: each bar's colour as libyuv reads
// ffmpeg's decoding of the same stream.
// The engine lives once per process and outlives the test.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <QImage>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/VideoLayer.h"
#include "phone/media/softphone_video/softphone_video.h"
#include "phone/media/softphone_video/vm_engine.h"
#include "tests/integration/callvideo/video_call_fixture.h"
#include "tests/integration/ui_callscreens/call_screens_on_core.h"
#include "tests/support/ffmpeg_rtp_receiver.h"
#include "tests/support/test_process.h"
#include "tests/support/widget_named.h"

// Unloading Qt's GL integration at exit takes the driver's bookkeeping
// with it, which the leak checker then reports as lost; address errors
// are still caught.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

constexpr int CLIP_W = 176, CLIP_H = 144, CLIP_PICTURES = 150, BARS = 7;

class CallVideoOnTheCore : public CallScreensOnTheCore {
 protected:
  CallVideoOnTheCore() {
    // The service signals the call's two video streams once an engine
    // attaches to the core; the peer plays into the receiving one.
    tx_local = free_rtp_port(), tx_peer = free_rtp_port(), rx_local = free_rtp_port(), rx_peer = free_rtp_port();
    scenarios.insert(scenarios.end(),
                     {"--on-action", "ATTACH_DEVICE:" + VideoCallFixture::streams_hex(tx_peer, tx_local, rx_peer,
                                                                                       rx_local, "")});
  }
  // The engine the call model makes finds the core's sockets in the
  // core's run-time folder and logs beside the core.
  void beforeSignIn() override {
    ASSERT_TRUE(tx_local && tx_peer && rx_local && rx_peer);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  void TearDown() override {
    // Left idle for whatever runs after it in this process.
    softphone_video_set_link_allowed(false);
    wait_until([] { return vm_lane_idle(&vm_video_decoder); }, std::chrono::seconds(30));
    CallScreensOnTheCore::TearDown();
  }
  // The video lines of the core's and the engine's logs, for a failure.
  std::string videoLines() const { return logLinesWith({"VIDEO", "VM", "DEVICE"}, 12000); }
  int tx_local = 0, tx_peer = 0, rx_local = 0, rx_peer = 0;
};

// The colour at the middle of each of the top bars of a picture drawn into
// an area of `area` (fitted, centred, as the remote view draws).
std::vector<QRgb> barColours(const QImage &image, QSize area) {
  QSizeF shown(CLIP_W, CLIP_H);
  shown.scale(QSizeF(area), Qt::KeepAspectRatio);
  const double left = (area.width() - shown.width()) / 2, top = (area.height() - shown.height()) / 2,
               scale = shown.width() / CLIP_W;
  std::vector<QRgb> colours;
  for (int bar = 0; bar < BARS; bar++)
    colours.push_back(image.pixel(int(left + (bar + 0.5) * CLIP_W / BARS * scale), int(top + 0.3 * CLIP_H * scale)));
  return colours;
}

TEST_F(CallVideoOnTheCore, ThePeersPicturesShowInTheCallWindow) {
  // Bars that stand still: any picture the window shows compares with the
  // first one ffmpeg decodes.
  const std::string clip = (root / "bars.264").string(), reference = (root / "bars.yuv").string();
  std::string said;
  ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "smptebars=size=176x144:rate=15", "-frames:v", std::to_string(CLIP_PICTURES), "-c:v", "libx264",
                        "-preset", "ultrafast", "-tune", "zerolatency", "-g", "10", "-pix_fmt", "yuv420p", "-y", clip},
                       &said))
      << said;
  ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", clip, "-frames:v", "1", "-f",
                        "rawvideo", "-pix_fmt", "yuv420p", "-y", reference},
                       &said))
      << said;
  std::ifstream in(reference, std::ios::binary);
  const std::vector<uint8_t> yuv{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(yuv.size(), size_t(CLIP_W * CLIP_H * 3 / 2));
  QImage expected(CLIP_W, CLIP_H, QImage::Format_RGB32);
  const uint8_t *u = yuv.data() + CLIP_W * CLIP_H, *v = u + CLIP_W * CLIP_H / 4;
  libyuv::I420ToARGB(yuv.data(), CLIP_W, u, CLIP_W / 2, v, CLIP_W / 2, expected.bits(), int(expected.bytesPerLine()),
                     CLIP_W, CLIP_H);

  ASSERT_TRUE(recorded("ATTACH_DEVICE", 60)) << "the engine never attached to the core\n" << videoLines();
  CallHelper::shared().initiateCallToDialString("2002", false);
  ASSERT_TRUE(turn([&] {
    return controller().viewModel && controller().viewModel->callInfo->state == 4 && controller().window()->isVisible();
  }, 90)) << log.text().substr(0, 8000);
  VideoLayer &remote = *widgetNamed<VideoLayer>(*controller().content()->mainContentController(), "remoteVideo");
  ASSERT_TRUE(turn([&] { return remote.isVisible(); }, 10)) << "a call with video shows the remote view";

  test_process player(VideoCallFixture::peer("play", {"--port", std::to_string(rx_local), "--source-port",
                                                      std::to_string(rx_peer), "--annexb", clip, "--fps", "15",
                                                      "--gap-ms", "2"}));
  player.close_input();
  ASSERT_TRUE(turn([&] {
    player.pump(0);
    return remote.picturesShown() >= 10;
  }, 60)) << player.output << "\n" << videoLines();
  EXPECT_EQ(remote.pictureSize(), QSize(CLIP_W, CLIP_H));

  const QImage drawn = remote.grabPicture().convertToFormat(QImage::Format_RGB32);
  const std::filesystem::path screens = UiSession::screens("call_window");
  drawn.save(QString::fromStdString((screens / "remote_video.png").string()));
  callWindowPicture(screens / "call_with_video.png");
  const std::vector<QRgb> want = barColours(expected, expected.size()), got = barColours(drawn, remote.size());
  for (int bar = 0; bar < BARS; bar++) {
    // x264's coding, the engine's decoding and the scaling to the view
    // leave a flat bar's middle a few steps from ffmpeg's.
    EXPECT_NEAR(qRed(got[bar]), qRed(want[bar]), 6) << "bar " << bar;
    EXPECT_NEAR(qGreen(got[bar]), qGreen(want[bar]), 6) << "bar " << bar;
    EXPECT_NEAR(qBlue(got[bar]), qBlue(want[bar]), 6) << "bar " << bar;
  }
  printf("%d pictures of the peer shown in the call window; %s drawing\n", remote.picturesShown(),
         remote.usesGl() ? "GL" : "painter");

  controller().window()->close();
  EXPECT_TRUE(recorded("778 ENDCALL")) << log.text().substr(0, 8000);
}

}  // namespace
