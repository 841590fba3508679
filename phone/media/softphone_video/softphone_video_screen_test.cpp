// Screen sharing through the engine under a private X server: a PC send
// stream in the configuration starts screen capture with the real X back
// end, its pictures reach the local-PC store and the PC encoder lane, and
// a configuration without the stream stops both. A PipeWire source (what
// the desktop portal picks under Wayland) is read through the connection
// handed to the engine, from a daemon of the test's own.
// The engine lives once per process; ctest runs this test in its own.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/video/generic/video_codec.h"
#include "phone/media/softphone_video/softphone_video.h"
#include "phone/media/softphone_video/softphone_video_frame.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_process.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/screen_picture.h"
#include "tests/support/video_fake_core.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb_server.h"

// Last: Xlib's macros clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

// What the user picks in the screen picker: the server's first monitor.
std::string first_monitor() {
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return "";
  int n = 0;
  XRRMonitorInfo *m = XRRGetMonitors(d, DefaultRootWindow(d), False, &n);
  char text[64] = "";
  if (n > 0) snprintf(text, sizeof text, "monitor=0x%lx", m[0].name);
  if (m != nullptr) XRRFreeMonitors(m);
  XCloseDisplay(d);
  return text;
}

std::vector<uint8_t> config_of(const std::vector<std::vector<uint8_t>> &descriptors) {
  std::vector<uint8_t> c;
  for (const auto &d : descriptors) c.insert(c.end(), d.begin(), d.end());
  c.resize(c.size() + (4 - descriptors.size()) * 48, 0);
  return c;
}

// A private 1280x800 X server, the fake core and the engine's log, made in
// the case's own process only, beside the engine they serve.
struct SoftphoneVideoScreen : testing::Test {
  std::unique_ptr<xvfb_server> x;
  std::unique_ptr<fake_core> core;
  std::unique_ptr<log_capture> logs;
  exported_image e{};
  void in_own_process(const std::function<void()> &body) {
    ::in_own_process(body, [this] {
      logs.reset();
      core.reset();
      x.reset();
    });
  }
  void SetUp() override {
    if (!own_process_copy()) return;
    x = std::make_unique<xvfb_server>("1280x800x24");
    core = std::make_unique<fake_core>();
    logs = std::make_unique<log_capture>(DEBUG_LEVEL_INFO);
    ASSERT_TRUE(x->ready()) << "Xvfb did not start";
    ASSERT_TRUE(core->listening());
    ASSERT_TRUE(softphone_video_create(2048, 2048));
  }
  // Once the engine and the core are linked: the core's four descriptors
  // with only the PC stream.
  void share(const std::vector<uint8_t> &pc) {
    ASSERT_TRUE(wait_until([&] { return core->events("connected") >= 1; }));
    core->send("3 255 564d5f5245534554");
    ASSERT_TRUE(core->wait_for(16));
    core->send("48 255 " + fake_core_hex(config_of({pc})));
  }
  bool local_pc_picture() {
    e.serial = -1;
    if (softphone_video_get_frame(VM_LAYOUT_LOCAL_PC, &e) != ERROR_SUCCESS) return false;
    softphone_video_release_frame(&e);
    return true;
  }
};

TEST_F(SoftphoneVideoScreen, PcStreamStartsAndStopsScreenCaptureUnderX) {
  in_own_process([&] {
    const std::string monitor = first_monitor();
    ASSERT_FALSE(monitor.empty());
    ASSERT_EQ(softphone_video_set_screen_capture_source(monitor.c_str()), ERROR_SUCCESS);
    const auto pc = fake_core_descriptor(1, 1, 6, 3, 1, VIDEO_CODEC_H264, false);
    share(pc);
    ASSERT_TRUE(wait_until([&] { return local_pc_picture(); })) << "no screen picture in the local-PC store";
    EXPECT_GT(e.width, 0);
    EXPECT_EQ(e.width * 800, e.height * 1280) << "the screen's shape";
    ASSERT_TRUE(core->wait_for(80, 3, 3)) << "the PC encoder lane sends the screen";
    ASSERT_TRUE(wait_until([&] { return logs->has("pc-enc{") && logs->has("pc-cap{"); }, std::chrono::seconds(20)))
        << "the overseer names the PC encoder and the screen capture";

    // Without the PC stream the share ends; the core asked for that, so it
    // hears no "PC stopped".
    core->send("48 255 " + fake_core_hex(config_of({})));
    ASSERT_TRUE(wait_until([&] {
      e.serial = -1;
      return softphone_video_get_frame(VM_LAYOUT_LOCAL_PC, &e) == ERROR_UNKNOWN;
    })) << "the local-PC store stops with the capture";
    core->send("1 255 00");
    ASSERT_TRUE(core->wait_for(2));
    EXPECT_EQ(core->count(17), 0);
    core->peer->close_input();
  });
}

// Nothing picked in the screen picker (an empty source) shares the whole
// default screen, and the back end turns the offered image pool down
// without a line.
TEST_F(SoftphoneVideoScreen, EmptySourceSharesTheDefaultScreen) {
  in_own_process([&] {
    ASSERT_EQ(softphone_video_set_screen_capture_source(""), ERROR_SUCCESS);
    share(fake_core_descriptor(1, 1, 6, 3, 1, VIDEO_CODEC_H264, false));
    ASSERT_TRUE(wait_until([&] { return local_pc_picture(); })) << "no picture of the default screen";
    EXPECT_EQ(e.width * 800, e.height * 1280) << "the screen's shape";
    EXPECT_TRUE(logs->has("Sharing monitor with ID")) << "the default screen is the primary monitor";
    EXPECT_FALSE(logs->has("has null")) << "a capture start logged an empty back-end slot";
    core->peer->close_input();
  });
}

// The portal's pick: a PipeWire node read through the handed-over
// connection; the engine's pictures have the node's size and colour.
TEST_F(SoftphoneVideoScreen, PipewireSourceSharesTheNodeThroughTheHandedConnection) {
  in_own_process([&] {
    PipewireSession pw;
    if (!pw.ready()) GTEST_SKIP() << "pipewire could not start here";
    const uint32_t node = pw.play("qz-engine-source", "BGRx", 640, 360, 0xC03020);
    ASSERT_NE(node, 0u);
    const int fd = pw.connect_remote();
    ASSERT_GE(fd, 0);
    softphone_video_set_pipewire_remote(fd);
    // Only the handed connection leads to the daemon.
    pw.hide_daemon();
    char source[64];
    snprintf(source, sizeof source, "pipewire=0x%x", node);
    ASSERT_EQ(softphone_video_set_screen_capture_source(source), ERROR_SUCCESS);
    share(fake_core_descriptor(1, 1, 6, 3, 1, VIDEO_CODEC_H264, false));
    ASSERT_TRUE(wait_until([&] {
      e.serial = -1;
      if (softphone_video_get_frame(VM_LAYOUT_LOCAL_PC, &e) != ERROR_SUCCESS) return false;
      const bool sized = e.width == 640 && e.height == 360;
      const std::vector<int> want = yuv_of(0xC03020);
      const bool coloured = sized && abs(e.plane[0][180 * e.pitch[0] + 320] - want[0]) <= 3 &&
                            abs(e.plane[1][90 * e.pitch[1] + 160] - want[1]) <= 3 &&
                            abs(e.plane[2][90 * e.pitch[2] + 160] - want[2]) <= 3;
      softphone_video_release_frame(&e);
      return coloured;
    })) << "no picture of the node's size and colour in the local-PC store";
    EXPECT_TRUE(logs->has("Sharing PipeWire node"));
    ASSERT_TRUE(core->wait_for(80, 3, 3)) << "the PC encoder lane sends the node's pictures";
    core->send("48 255 " + fake_core_hex(config_of({})));
    ASSERT_TRUE(wait_until([&] {
      e.serial = -1;
      return softphone_video_get_frame(VM_LAYOUT_LOCAL_PC, &e) == ERROR_UNKNOWN;
    })) << "the local-PC store stops with the capture";
    core->peer->close_input();
    softphone_video_set_pipewire_remote(-1);
  });
}

}  // namespace
