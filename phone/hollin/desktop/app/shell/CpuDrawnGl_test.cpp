#include "phone/hollin/desktop/app/shell/CpuDrawnGl.h"

#include <gtest/gtest.h>

#include <QQuickWindow>

#include <cstdlib>
#include <string>

#include "tests/support/saved_environment.h"
#include "tests/support/xvfb_server.h"

namespace {

std::string integration() {
  const char *value = getenv("QT_XCB_GL_INTEGRATION");
  return value ? value : "(unset)";
}

}  // namespace

// Xvfb offers neither DRI3 nor DRI2: its GL is Mesa's software rasteriser.
TEST(CpuDrawnGl, ChosenByTheXDisplayAndTheNamedPlatform) {
  xvfb_server x;
  ASSERT_TRUE(x.ready());
  const struct {
    const char *platform, *wayland, *display, *software;
    bool cpu;
  } rows[] = {
      {"", "", x.display.c_str(), "", true},
      {"xcb", "wayland-0", x.display.c_str(), "", true},
      {"", "", x.display.c_str(), "0", true},
      {"wayland", "", x.display.c_str(), "", false},
      {"", "wayland-0", x.display.c_str(), "", false},
      {"", "", "", "", false},
      // No server answers there: only Mesa's own switch tells.
      {"", "", ":9999", "", false},
      {"", "", ":9999", "1", true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string("platform '") + r.platform + "' wayland '" + r.wayland + "' display '" + r.display +
                 "' software '" + r.software + "'");
    saved_environment env;
    env.set("QT_QPA_PLATFORM", r.platform);
    env.set("WAYLAND_DISPLAY", r.wayland);
    env.set("DISPLAY", r.display);
    env.set("LIBGL_ALWAYS_SOFTWARE", r.software);
    EXPECT_EQ(glWouldBeDrawnByTheCpu(), r.cpu);
  }
}

TEST(CpuDrawnGl, LeftOutOnlyForItsLifeAndNeverOverAUsersChoice) {
  xvfb_server x;
  ASSERT_TRUE(x.ready());
  saved_environment env;
  env.set("QT_QPA_PLATFORM", "xcb");
  env.set("LIBGL_ALWAYS_SOFTWARE", "");
  unsetenv("QT_XCB_GL_INTEGRATION");
  {
    CpuDrawnGlLeftOut gl;
    EXPECT_TRUE(gl.leftOut());
    EXPECT_EQ(integration(), "none");
    EXPECT_EQ(QQuickWindow::sceneGraphBackend(), "software");
  }
  EXPECT_EQ(integration(), "(unset)");
  env.set("QT_XCB_GL_INTEGRATION", "xcb_glx");
  {
    CpuDrawnGlLeftOut gl;
    EXPECT_FALSE(gl.leftOut());
    EXPECT_EQ(integration(), "xcb_glx");
  }
  EXPECT_EQ(integration(), "xcb_glx");
}
