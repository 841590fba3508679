/*
 * Runs the "xscreen" input back end against virtual X servers and checks the pictures, error codes
 * and log lines it gives. A typical test starts a server, draws windows or defines monitors over
 * its own X connection, hands their ids to the io as hexadecimal text, then captures and compares
 * size or pixels. The server object comes first because the client and the io connect to it; being
 * declared later, they are also torn down before it. The remaining checks cover the text validator
 * and the default source, including what they do without a server.
 */
#include "codecs/io/desktop/xscreen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/image/image_convert.h"
#include "codecs/io/io.h"
#include "tests/support/log_capture.h"
#include "tests/support/screen_picture.h"
#include "tests/support/xvfb_server.h"

// Last: Xlib's macros (None, Bool, Status) would clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace {

// The test's own connection to its server.
struct x_client {
  // A null name makes Xlib read DISPLAY, so the server has to be up before this object is built.
  // Tests check dpy themselves where they need a clear failure.
  Display *dpy = XOpenDisplay(nullptr);
  x_client() {
    // A test that ends the server outlives its own connection too.
    if (dpy != nullptr) XSetIOErrorExitHandler(dpy, [](Display *, void *) {}, nullptr);
  }
  ~x_client() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
  Window window(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.background_pixel = rgb;
    // Override-redirect keeps any window manager from moving or resizing the window, so the
    // requested geometry is what gets captured.
    a.override_redirect = True;
    Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(dpy, win);
    paint(win, w, h, rgb);
    return win;
  }
  void paint(Window win, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy, gc);
    // Waits until the server has handled the drawing. The io captures over another connection,
    // which has no ordering with requests still queued on this one.
    XSync(dpy, False);
  }
  void pointer(int x, int y) {
    // Screen -1 means the screen the pointer is already on.
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XSync(dpy, False);
  }
  // A RandR monitor of the test's own; its name atom.
  Atom monitor(const char *name, int x, int y, int w, int h) {
    // Zeroing leaves the monitor non-primary and without outputs; only its name and geometry
    // matter here.
    XRRMonitorInfo m{};
    m.name = XInternAtom(dpy, name, False);
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    // Physical size in millimetres at four pixels each, so 800 pixels become 200 mm.
    m.mwidth = w / 4;
    m.mheight = h / 4;
    XRRSetMonitor(dpy, DefaultRootWindow(dpy), &m);
    XSync(dpy, False);
    return m.name;
  }
  Atom first_monitor() {
    int n = 0;
    XRRMonitorInfo *m = XRRGetMonitors(dpy, DefaultRootWindow(dpy), False, &n);
    // The atom is copied out before the array is freed; an empty list gives None.
    const Atom a = n > 0 ? m[0].name : None;
    if (m != nullptr) XRRFreeMonitors(m);
    return a;
  }
};

// Produces the "0x" form the parser demands, for both window ids and atoms.
std::string hex(unsigned long id) {
  char text[32];
  snprintf(text, sizeof text, "0x%lx", id);
  return text;
}

struct screen_io {
  io_t io{};
  screen_io() { EXPECT_EQ(io_create(&io, IO_TYPE_IMAGE_IN, "xscreen"), ERROR_SUCCESS); }
  ~screen_io() { io_close(&io); }
  error_code shot(picture *p) {
    // Reset before each shot, since the previous one left its own format there. A blank picture
    // comes back as I420, while one preset to RGB is refused, as ParametersAndRefusals shows.
    p->im.format = IMAGE_FORMAT_BLANK;
    return input_image(&io, &p->im, nullptr);
  }
};

TEST(XScreen, WindowsSitTopLeftOnAFixedCanvas) {
  // The 801x601 window loses its odd last column and row and sits on 1280x720; 500x280 is already
  // even and sits on 512x288. Both canvases are 16:9, and the window is not scaled up to fill
  // them.
  const struct {
    int w, h, canvas_w, canvas_h, shown_w, shown_h;
  } rows[] = {{801, 601, 1280, 720, 800, 600}, {500, 280, 512, 288, 500, 280}};
  // Black has luma 0, not 16, so the padding is expected in full-range values.
  const std::vector<int> orange = yuv_of(0xFF8000), black = {0, 128, 128};
  for (const auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
    xvfb_server x;
    ASSERT_TRUE(x.ready());
    x_client c;
    ASSERT_NE(c.dpy, nullptr);
    // Captures include the pointer, which would spoil the pixel comparison if it lay over the
    // window.
    c.pointer(1279, 799);  // away from the window
    const Window win = c.window(30, 20, r.w, r.h, 0xFF8000);
    screen_io s;
    ASSERT_EQ(io_set_parameter(&s.io, "window", hex(win).c_str()), ERROR_SUCCESS);
    ASSERT_EQ(io_new_open(&s.io), ERROR_SUCCESS);
    picture p;
    ASSERT_EQ(s.shot(&p), ERROR_SUCCESS);
    EXPECT_EQ(p.im.format, static_cast<uint32_t>(IMAGE_FORMAT_I420));
    ASSERT_EQ(p.im.width, r.canvas_w);
    ASSERT_EQ(p.im.height, r.canvas_h);
    // Mismatches are counted so that a bad picture gives one failure instead of up to 921600.
    int wrong = 0;
    for (int row = 0; row < r.canvas_h; row++)
      for (int col = 0; col < r.canvas_w; col++) {
        const bool in = col < r.shown_w && row < r.shown_h;
        const std::vector<int> &want = in ? orange : black;
        wrong += p.y(col, row) != want[0] || p.u(col, row) != want[1] || p.v(col, row) != want[2];
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(XScreen, CoveredWindowKeepsItsPixelsAndAGoneOneEnds) {
  xvfb_server x;
  ASSERT_TRUE(x.ready());
  x_client c;
  c.pointer(1279, 799);
  const Window under = c.window(0, 0, 400, 300, 0xFF8000);
  screen_io s;
  ASSERT_EQ(io_set_parameter(&s.io, "window", hex(under).c_str()), ERROR_SUCCESS);
  ASSERT_EQ(io_new_open(&s.io), ERROR_SUCCESS);
  picture p;
  ASSERT_EQ(s.shot(&p), ERROR_SUCCESS);
  // Covers columns 100 to 299 and rows 100 to 249, so of the three points checked below only (150,
  // 150) lies beneath it. A picture copied from the visible screen would show blue there.
  c.window(100, 100, 200, 150, 0x0000FF);  // covers a part of it
  c.paint(under, 400, 300, 0xFF8000);
  ASSERT_EQ(s.shot(&p), ERROR_SUCCESS);
  const int y = yuv_of(0xFF8000)[0];
  EXPECT_EQ(p.y(150, 150), y);
  EXPECT_EQ(p.y(399, 299), y);
  EXPECT_EQ(p.y(0, 0), y);

  XDestroyWindow(c.dpy, under);
  // The window must be gone on the server before the io's next request arrives over its own
  // connection.
  XSync(c.dpy, False);
  log_capture log(DEBUG_LEVEL_ERROR);
  EXPECT_EQ(s.shot(&p), ERROR_END_OF_FILE);
  EXPECT_TRUE(log.has("Window went away"));
}

TEST(XScreen, MonitorWinsUntilClose) {
  xvfb_server x;
  ASSERT_TRUE(x.ready());
  x_client c;
  c.pointer(1279, 799);
  const Window win = c.window(0, 0, 500, 280, 0xFF8000);
  const Atom monitor = c.first_monitor();
  ASSERT_NE(monitor, None);
  screen_io s;
  // Both sources are set, window first, and the monitor is the one captured.
  ASSERT_EQ(io_set_parameter(&s.io, "window", hex(win).c_str()), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&s.io, "monitor", hex(monitor).c_str()), ERROR_SUCCESS);
  ASSERT_EQ(io_new_open(&s.io), ERROR_SUCCESS);
  picture p;
  ASSERT_EQ(s.shot(&p), ERROR_SUCCESS);
  EXPECT_EQ(p.im.width, 1280);
  EXPECT_EQ(p.im.height, 800);
  ASSERT_EQ(io_new_close(&s.io), ERROR_SUCCESS);
  // No source is set again and nothing reopens the io explicitly: the shot does that itself. The
  // 512x288 canvas shows that closing dropped the monitor but kept the window.
  ASSERT_EQ(s.shot(&p), ERROR_SUCCESS);
  EXPECT_EQ(p.im.width, 512);
  EXPECT_EQ(p.im.height, 288);
}

TEST(XScreen, LargeMonitorsAreScaledDown) {
  // The first row keeps its 16:10 shape: 2880 * 1088 / 1800 = 1740.8, cut to the even 1740. The
  // second is a monitor just one column wider than 1920, placed off the screen's origin, and both
  // its sides must come out smaller and even.
  const struct {
    const char *screen;
    int mx, my, mw, mh;  // mw 0: the screen's own monitor
    int w, h;
  } rows[] = {{"2880x1800x24", 0, 0, 0, 0, 1740, 1088},
              {"2000x1200x24", 40, 60, 1921, 1080, 1918, 1078}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.screen);
    xvfb_server x(r.screen);
    ASSERT_TRUE(x.ready());
    x_client c;
    const Atom m = r.mw == 0 ? c.first_monitor() : c.monitor("QZ-WIDE", r.mx, r.my, r.mw, r.mh);
    screen_io s;
    ASSERT_EQ(io_set_parameter(&s.io, "monitor", hex(m).c_str()), ERROR_SUCCESS);
    picture p;
    ASSERT_EQ(s.shot(&p), ERROR_SUCCESS);
    EXPECT_EQ(p.im.width, r.w);
    EXPECT_EQ(p.im.height, r.h);
  }
}

struct box {
  // Starts inside out, so the first point added sets all four edges, and right stays -1 while the
  // box is empty.
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  void add(int x, int y) {
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x);
    bottom = std::max(bottom, y);
  }
};

TEST(XScreen, PointerIsDrawnWhereItIsOnEitherMonitor) {
  xvfb_server x("1600x600x24");
  ASSERT_TRUE(x.ready());
  x_client c;
  const Atom left = c.monitor("QZ-LEFT", 0, 0, 800, 600);
  const Atom right = c.monitor("QZ-RIGHT", 800, 0, 800, 600);
  // The pointer position is in screen coordinates but the picture starts at the monitor's origin:
  // x 1000 on the right monitor must show up at 1000 - 800 = 200.
  const struct {
    Atom monitor;
    int px, py, origin_x;
  } rows[] = {{left, 300, 200, 0}, {right, 1000, 350, 800}};
  for (const auto &r : rows) {
    c.pointer(r.px, r.py);
    XFixesCursorImage *cur = XFixesGetCursorImage(c.dpy);
    ASSERT_NE(cur, nullptr);
    box want;
    // The image's top left corner lies at the pointer position minus the hotspot, so the hotspot
    // is subtracted from each pixel's place.
    for (int cy = 0; cy < cur->height; cy++)
      for (int cx = 0; cx < cur->width; cx++) {
        const unsigned long argb = cur->pixels[cy * cur->width + cx];
        // Colours are premultiplied by alpha, so fully transparent pixels read as black and stay
        // out of the box.
        if (((argb >> 16) & 0xFF) >= 128 || ((argb >> 8) & 0xFF) >= 128 || (argb & 0xFF) >= 128)
          want.add(r.px - r.origin_x - cur->xhot + cx, r.py - cur->yhot + cy);
      }
    XFree(cur);
    // An empty box would make the edge comparisons below meaningless.
    ASSERT_GE(want.right, 0);
    screen_io s;
    ASSERT_EQ(io_set_parameter(&s.io, "monitor", hex(r.monitor).c_str()), ERROR_SUCCESS);
    picture p;
    ASSERT_EQ(s.shot(&p), ERROR_SUCCESS);
    ASSERT_EQ(p.im.width, 800);
    box got;
    for (int row = 0; row < 600; row++)
      for (int col = 0; col < 800; col++)
        if (p.y(col, row) >= 64) got.add(col, row);
    // One pixel of slack, because the boxes use different tests: a channel of at least 128 here, a
    // luma of at least 64 in the picture. A pixel with only blue at 128 passes the first and not
    // the second.
    EXPECT_NEAR(got.left, want.left, 1);
    EXPECT_NEAR(got.top, want.top, 1);
    EXPECT_NEAR(got.right, want.right, 1);
    EXPECT_NEAR(got.bottom, want.bottom, 1);
  }
}

TEST(XScreen, ParametersAndRefusals) {
  screen_io s;
  log_capture log(DEBUG_LEVEL_INFO);
  picture p;
  // No server has been started and no source set. Opening and capturing report this with two
  // different error codes.
  EXPECT_EQ(io_new_open(&s.io), ERROR_NOT_SUPPORT);
  EXPECT_TRUE(log.has("Tried to start screen-share without setting a window or monitor"));
  EXPECT_EQ(s.shot(&p), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(log.has("Must set a window or monitor using io_set_parameter"));
  // Order matters: "0x2f" is the one accepted value, and it stays set for the open further down,
  // which logs it as decimal 47.
  const struct {
    const char *name, *value;
    error_code result;
  } rows[] = {
      {"monitor", "1b", ERROR_INVALID_ARGUMENT},
      {"monitor", "0x", ERROR_INVALID_ARGUMENT},
      {"monitor", "0x123456789", ERROR_INVALID_ARGUMENT},
      {"monitor", "0x1b:image_pool=0x1", ERROR_INVALID_ARGUMENT},
      {"monitor", "0x1g", ERROR_INVALID_ARGUMENT},
      {"window", "-0x2f", ERROR_INVALID_ARGUMENT},
      {"window", nullptr, ERROR_INVALID_ARGUMENT},
      {"window", "0x2f", ERROR_SUCCESS},
      {"image_pool", "0x1234", ERROR_NOT_SUPPORT},
      {"framerate", "5", ERROR_NOT_SUPPORT},
  };
  for (const auto &r : rows)
    EXPECT_EQ(io_set_parameter(&s.io, r.name, r.value), r.result)
        << r.name << "=" << (r.value ? r.value : "(none)");
  char buffer[8];
  EXPECT_EQ(io_get_parameter(&s.io, "window", buffer, sizeof buffer), ERROR_NOT_SUPPORT);
  // Capture offers every back end its image pool: turned down, no line.
  EXPECT_EQ(io_set_parameter_pointer(&s.io, "image_callback_cc_image_pool", buffer), ERROR_NOT_SUPPORT);
  EXPECT_EQ(io_set_parameter_pointer(&s.io, "image_pool", buffer), ERROR_NOT_SUPPORT);
  EXPECT_FALSE(log.has("has null"));
  xvfb_server x;
  ASSERT_TRUE(x.ready());
  EXPECT_EQ(io_new_open(&s.io), ERROR_SUCCESS);
  EXPECT_TRUE(log.has("Sharing window with ID 47"));
  x_client c;
  const Window win = c.window(0, 0, 64, 64, 0xFFFFFF);
  // Replaces the source while the io is open, this time with a real window.
  ASSERT_EQ(io_set_parameter(&s.io, "window", hex(win).c_str()), ERROR_SUCCESS);
  p.im.format = IMAGE_FORMAT_RGB;
  EXPECT_EQ(input_image(&s.io, &p.im, nullptr), ERROR_NOT_SUPPORT);
  EXPECT_TRUE(log.has("Unsupported image type 8!"));
  // The server ends while the io still holds its connection.
  x.proc.~test_process();
  // The process object was destroyed by hand, so another is built in its place for x's destructor
  // to destroy. "true" simply exits.
  new (&x.proc) test_process({"true"});
  // Blank again, so the refused RGB format cannot be what ends this capture.
  p.im.format = IMAGE_FORMAT_BLANK;
  EXPECT_EQ(input_image(&s.io, &p.im, nullptr), ERROR_END_OF_FILE);
  EXPECT_TRUE(log.has("Failed to take screenshot!"));
}

TEST(XScreen, SourceTextCheck) {
  // Names are case-sensitive while hexadecimal digits are not, and anything after the digits, even
  // a newline, is refused.
  const struct {
    const char *text;
    bool valid;
  } rows[] = {
      {"monitor=0x1b", true},
      {"window=0x2f", true},
      {"window=0xDEADBEEF", true},
      {"window=0x1", true},
      {"monitor=0x123456789", false},
      {"monitor=0x", false},
      {"monitor=1b", false},
      {"window=0x2f:image_pool=0x1234", false},
      {"window=0x2f:", false},
      {"image_pool=0x1234", false},
      {"device_id=0x1", false},
      {"window=0x2f\n", false},
      {"Window=0x2f", false},
      {"window =0x2f", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto &r : rows)
    EXPECT_EQ(xscreen_source_text_valid(r.text), r.valid) << (r.text ? r.text : "(none)");
}

// "The whole default screen": the primary monitor, else the first; no
// text without a server.
TEST(XScreen, DefaultSourceIsThePrimaryMonitor) {
  char text[64] = "stale";
  {
    // The inner block ends this server before the part that needs none.
    xvfb_server x("1600x600x24");
    ASSERT_TRUE(x.ready());
    x_client c;
    ASSERT_TRUE(xscreen_default_source(text, sizeof text));
    EXPECT_EQ(text, "monitor=" + hex(c.first_monitor()));
    EXPECT_TRUE(xscreen_source_text_valid(text));
    c.monitor("QZ-LEFT", 0, 0, 800, 600);
    XRRMonitorInfo right{};
    right.name = XInternAtom(c.dpy, "QZ-RIGHT", False);
    right.primary = True;
    right.x = 800;
    right.width = right.height = 600;
    right.mwidth = right.mheight = 150;
    XRRSetMonitor(c.dpy, DefaultRootWindow(c.dpy), &right);
    XSync(c.dpy, False);
    // QZ-LEFT was added first and is not primary, so the answer must follow the primary flag.
    ASSERT_TRUE(xscreen_default_source(text, sizeof text));
    EXPECT_EQ(text, "monitor=" + hex(right.name));
    // "monitor=" alone takes all eight bytes, leaving no room for the terminator. The result must
    // be empty, not cut short.
    char small[8];
    EXPECT_FALSE(xscreen_default_source(small, sizeof small));
    EXPECT_STREQ(small, "");
  }
  const char *display = getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = display ? display : "";
  setenv("DISPLAY", ":9731", 1);
  // text still holds the QZ-RIGHT source, so the empty string below proves that a failed call
  // clears it.
  EXPECT_FALSE(xscreen_default_source(text, sizeof text));
  EXPECT_STREQ(text, "");
  if (saved.empty()) unsetenv("DISPLAY");
  else setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
