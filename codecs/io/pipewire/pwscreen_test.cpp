// The PipeWire screen back end against a real daemon of the test's own:
// gstreamer's pipewiresink plays single-colour nodes, wireplumber links the
// back end's stream to the node it names, and the pictures that arrive have
// the node's size and colour, through a handed-over connection as a portal
// gives one and through the user's own daemon.
#include "codecs/io/pipewire/pwscreen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/io/io.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/screen_picture.h"

namespace {

std::string hex(uint32_t id) {
  char text[32];
  snprintf(text, sizeof text, "0x%x", id);
  return text;
}

void expect_near(const std::vector<int> &got, const std::vector<int> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], 3) << "component " << i;
}

struct pw_io {
  io_t io{};
  error_code created = io_create(&io, IO_TYPE_IMAGE_IN, "pwscreen");
  ~pw_io() {
    if (created == ERROR_SUCCESS) io_close(&io);
  }
  // The first picture within the time limit, or the last error.
  error_code first(picture *p) {
    error_code r = ERROR_TRY_AGAIN;
    wait_until([&] {
      p->im.format = IMAGE_FORMAT_BLANK;
      r = input_image(&io, &p->im, nullptr);
      return r != ERROR_TRY_AGAIN;
    });
    return r;
  }
};

TEST(PipewireScreen, PicturesHaveTheNodesSizeAndColour) {
  PipewireSession pw;
  if (!pw.ready()) GTEST_SKIP() << "pipewire could not start here";
  const struct {
    const char *format;
    int w, h;
    uint32_t rgb;
    bool handed_over;  // through a connection made for the back end, as a portal's
  } rows[] = {
      {"BGRx", 320, 240, 0xE02010, true},
      {"RGBx", 640, 360, 0x1040C0, false},
      // Larger than the engine's pictures: scaled into 1920x1080.
      {"BGRx", 2560, 1440, 0x20C040, true},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.format) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
    const uint32_t node = pw.play("qz-source-" + std::to_string(n++), r.format, r.w, r.h, r.rgb);
    ASSERT_NE(node, 0u) << "the producer's node did not appear";
    pwscreen_set_remote(r.handed_over ? pw.connect_remote() : -1);
    pw_io s;
    ASSERT_EQ(s.created, ERROR_SUCCESS);
    ASSERT_EQ(io_open(&s.io, ("pipewire=" + hex(node)).c_str()), ERROR_SUCCESS);
    picture p;
    ASSERT_EQ(s.first(&p), ERROR_SUCCESS);
    const int want_w = r.w > 1920 ? 1920 : r.w, want_h = r.w > 1920 ? 1080 : r.h;
    EXPECT_EQ(p.im.width, want_w);
    EXPECT_EQ(p.im.height, want_h);
    EXPECT_EQ(p.im.format, static_cast<uint32_t>(IMAGE_FORMAT_I420));
    expect_near(p.yuv(0, 0), yuv_of(r.rgb));
    expect_near(p.yuv(want_w - 1, want_h - 1), yuv_of(r.rgb));
    expect_near(p.yuv(want_w / 2, want_h / 2), yuv_of(r.rgb));
  }
  pwscreen_set_remote(-1);
}

// The source grammar the engine checks before a text joins a parameter
// list, and a daemon that is not there: an error from open, never a hang.
TEST(PipewireScreen, SourceTextsAndAMissingDaemon) {
  const struct {
    const char *text;
    bool valid;
  } rows[] = {{"pipewire=0x2a", true},   {"pipewire=0xDEADbeef", true}, {"pipewire=0x", false},
              {"pipewire=42", false},     {"pipewire=0x123456789", false}, {"pipewire=0x2a:io_type=x", false},
              {"window=0x2a", false},     {"", false}};
  for (const auto &r : rows) EXPECT_EQ(pwscreen_source_text_valid(r.text), r.valid) << r.text;

  PipewireSession pw;
  if (!pw.ready()) GTEST_SKIP() << "pipewire could not start here";
  pw.hide_daemon();
  pwscreen_set_remote(-1);
  pw_io s;
  ASSERT_EQ(s.created, ERROR_SUCCESS);
  EXPECT_EQ(io_set_parameter(&s.io, "pipewire", "0x"), ERROR_INVALID_ARGUMENT);
  EXPECT_NE(io_open(&s.io, "pipewire=0x2a"), ERROR_SUCCESS);
}

}  // namespace
