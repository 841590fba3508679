// The screen back end "xscreen": one screenshot per input_image of a RandR
// monitor or of one window (redirected, so covered parts keep its own
// pixels), the pointer blended in, held to 1920x1088, converted to I420 and
// placed on the caller's picture (for a window on a canvas of fixed size).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/image/image_convert.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/desktop/xscreen.h"
#include "codecs/io/io_backend.h"

namespace {

constexpr int kMaxWidth = 1920, kMaxHeight = 1088;
const int allowed_dimensions[4][2] = {{512, 288}, {1024, 576}, {1280, 720}, {1920, 1088}};

struct xscreen_t {
  uint32_t monitor;
  uint32_t window;
  Display *dpy;
  // The server went away: Xlib's calls on dpy return at once from now on.
  bool gone;
  Window redirected;
  bool cursor_stale;
  // The grab's shared segment, remade when the size or visual changes.
  XShmSegmentInfo shm;
  XImage *shot;
  Visual *shot_visual;
  // I420 at the grabbed size, made only when scaling is needed.
  uint8_t *full;
  size_t full_size;
  // I420 of at most 1920x1088, made at create.
  uint8_t *out;
  // The pointer as premultiplied ARGB.
  uint32_t *cursor;
  size_t cursor_capacity;
  int cursor_w, cursor_h, cursor_xhot, cursor_yhot;
};

xscreen_t *state(io_t *io) { return io_priv<xscreen_t>(io); }

// Xlib's own handler ends the process; errors land in the calling
// thread's slot instead.
thread_local int *x_error_slot;

int on_x_error(Display *, XErrorEvent *e) {
  if (x_error_slot != nullptr) *x_error_slot = e->error_code;
  else QZ_WARN(DEBUG_IO, "X error %d outside a screenshot", static_cast<int>(e->error_code));
  return 0;
}

// Only logs: what happens next is up to each connection's exit handler,
// which still ends the process for connections that set none.
int on_x_io_error(Display *) {
  QZ_ERROR(DEBUG_IO, "X connection broken");
  return 0;
}

void install_x_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_x_io_error);
  });
}

struct x_error_trap {
  Display *dpy;
  int error = 0;
  bool synced = false;
  explicit x_error_trap(Display *d) : dpy(d) {
    install_x_handlers();
    x_error_slot = &error;
  }
  // Waits for the server's answers; true when none was an error.
  bool sync() {
    XSync(dpy, False);
    synced = true;
    return error == 0;
  }
  // After a request that waits for its reply: errors are in already.
  bool answered() {
    synced = true;
    return error == 0;
  }
  // Every round trip costs a reply buffer: none is added when the last
  // request was already answered.
  ~x_error_trap() {
    if (!synced) XSync(dpy, False);
    x_error_slot = nullptr;
  }
  x_error_trap(const x_error_trap &) = delete;
  x_error_trap &operator=(const x_error_trap &) = delete;
};

// Xlib ends the process when the connection breaks unless told otherwise.
void on_connection_lost(Display *, void *user) { static_cast<xscreen_t *>(user)->gone = true; }

bool ensure_display(xscreen_t *s) {
  if (s->gone) return false;
  if (s->dpy != nullptr) return true;
  install_x_handlers();
  s->dpy = XOpenDisplay(nullptr);
  if (s->dpy == nullptr) {
    QZ_ERROR(DEBUG_IO, "Cannot open the X display");
    return false;
  }
  XSetIOErrorExitHandler(s->dpy, on_connection_lost, s);
  int event_base, error_base;
  if (XFixesQueryExtension(s->dpy, &event_base, &error_base))
    XFixesSelectCursorInput(s->dpy, DefaultRootWindow(s->dpy), XFixesDisplayCursorNotifyMask);
  s->cursor_stale = true;
  return true;
}

void drop_shot(xscreen_t *s) {
  if (s->shot == nullptr) return;
  XShmDetach(s->dpy, &s->shm);
  XDestroyImage(s->shot);
  shmdt(s->shm.shmaddr);
  s->shot = nullptr;
}

// A shared image of w x h for the visual; false when it cannot be made or
// its pixels are not BGRX.
bool ensure_shot(xscreen_t *s, Visual *visual, int depth, int w, int h) {
  if (s->shot != nullptr && s->shot->width == w && s->shot->height == h && s->shot_visual == visual)
    return true;
  drop_shot(s);
  XImage *im = XShmCreateImage(s->dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                               &s->shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (im == nullptr) return false;
  if (im->bits_per_pixel != 32 || im->red_mask != 0xFF0000 || im->green_mask != 0xFF00 ||
      im->blue_mask != 0xFF || im->byte_order != LSBFirst) {
    XDestroyImage(im);
    return false;
  }
  s->shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(im->bytes_per_line) * h, IPC_CREAT | 0600);
  if (s->shm.shmid < 0) {
    XDestroyImage(im);
    return false;
  }
  s->shm.shmaddr = im->data = static_cast<char *>(shmat(s->shm.shmid, nullptr, 0));
  s->shm.readOnly = False;
  x_error_trap trap(s->dpy);
  const bool attached = s->shm.shmaddr != reinterpret_cast<char *>(-1) && XShmAttach(s->dpy, &s->shm) &&
                        trap.sync();
  // Gone as soon as both sides let go.
  shmctl(s->shm.shmid, IPC_RMID, nullptr);
  if (!attached) {
    if (s->shm.shmaddr != reinterpret_cast<char *>(-1)) shmdt(s->shm.shmaddr);
    im->data = nullptr;
    XDestroyImage(im);
    return false;
  }
  s->shot = im;
  s->shot_visual = visual;
  return true;
}

void refresh_cursor(xscreen_t *s) {
  while (XPending(s->dpy) > 0) {
    XEvent e;
    XNextEvent(s->dpy, &e);
    s->cursor_stale = true;  // the only events this connection asks for
  }
  if (!s->cursor_stale) return;
  XFixesCursorImage *c = XFixesGetCursorImage(s->dpy);
  if (c == nullptr) return;
  const size_t n = static_cast<size_t>(c->width) * c->height;
  if (n > s->cursor_capacity) {
    void *p = realloc(s->cursor, n * sizeof(uint32_t));
    if (p == nullptr) {
      XFree(c);
      return;
    }
    s->cursor = static_cast<uint32_t *>(p);
    s->cursor_capacity = n;
  }
  // 32 bits of ARGB in each unsigned long.
  for (size_t i = 0; i < n; i++) s->cursor[i] = static_cast<uint32_t>(c->pixels[i]);
  s->cursor_w = c->width;
  s->cursor_h = c->height;
  s->cursor_xhot = c->xhot;
  s->cursor_yhot = c->yhot;
  s->cursor_stale = false;
  XFree(c);
}

// Blends the premultiplied pointer into BGRX pixels with its hot spot at (x, y).
void draw_cursor(const xscreen_t *s, uint8_t *pixels, int pitch, int w, int h, int x, int y) {
  const int left = x - s->cursor_xhot, top = y - s->cursor_yhot;
  for (int cy = 0; cy < s->cursor_h; cy++) {
    const int py = top + cy;
    if (py < 0 || py >= h) continue;
    for (int cx = 0; cx < s->cursor_w; cx++) {
      const int px = left + cx;
      if (px < 0 || px >= w) continue;
      const uint32_t argb = s->cursor[cy * s->cursor_w + cx];
      const uint32_t a = argb >> 24;
      if (a == 0) continue;
      uint8_t *d = pixels + static_cast<ptrdiff_t>(py) * pitch + 4 * px;
      const uint32_t keep = 255 - a;
      for (int k = 0; k < 3; k++) {
        const uint32_t v = ((argb >> (8 * k)) & 0xFF) + (d[k] * keep + 127) / 255;
        d[k] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
    }
  }
}

error_code went_away() {
  QZ_ERROR(DEBUG_IO, "Window went away");
  return ERROR_END_OF_FILE;
}

error_code failed_shot() {
  QZ_ERROR(DEBUG_IO, "Failed to take screenshot!");
  return ERROR_END_OF_FILE;
}

void make_i420(image_t *im, uint8_t *memory, int w, int h) {
  const int pitches[3] = {w, w / 2, w / 2};
  image_make_helper(im, IMAGE_FORMAT_I420, w, h, memory, w * h * 3 / 2, 3, pitches);
}

// Grabs the source into the shared image and returns the pointer's place
// relative to it.
error_code grab(xscreen_t *s, int *w, int *h, int *px, int *py) {
  Display *d = s->dpy;
  const Window root = DefaultRootWindow(d);
  Window drawable;
  int x = 0, y = 0;
  Visual *visual;
  int depth;
  Window r, child;
  int rx, ry;
  unsigned mask;
  if (s->monitor != 0) {
    QZ_TRACE(DEBUG_IO, "Taking screenshot of monitor %d", static_cast<int>(s->monitor));
    int n = 0;
    XRRMonitorInfo *m = XRRGetMonitors(d, root, False, &n);
    int found = -1;
    for (int i = 0; i < n && found < 0; i++)
      if (static_cast<uint32_t>(m[i].name) == s->monitor) found = i;
    if (found < 0) {
      if (m != nullptr) XRRFreeMonitors(m);
      QZ_ERROR(DEBUG_IO, "Screen no longer available");
      return ERROR_END_OF_FILE;
    }
    x = m[found].x;
    y = m[found].y;
    *w = m[found].width;
    *h = m[found].height;
    XRRFreeMonitors(m);
    drawable = root;
    visual = DefaultVisual(d, DefaultScreen(d));
    depth = DefaultDepth(d, DefaultScreen(d));
    XQueryPointer(d, root, &r, &child, &rx, &ry, px, py, &mask);
    *px -= x;
    *py -= y;
  } else {
    if (s->window == 0) {
      QZ_ERROR(DEBUG_IO, "Must set a window or monitor using io_set_parameter");
      return ERROR_NOT_SUPPORTED;
    }
    QZ_TRACE(DEBUG_IO, "Taking screenshot of window %d", static_cast<int>(s->window));
    drawable = s->window;
    XWindowAttributes a;
    x_error_trap trap(d);
    if (!XGetWindowAttributes(d, drawable, &a) || !trap.answered()) return went_away();
    if (a.map_state != IsViewable) return failed_shot();
    if (s->redirected != drawable) {
      XCompositeRedirectWindow(d, drawable, CompositeRedirectAutomatic);
      if (!trap.sync()) return went_away();
      s->redirected = drawable;
    }
    *w = a.width;
    *h = a.height;
    visual = a.visual;
    depth = a.depth;
    if (!XQueryPointer(d, drawable, &r, &child, &rx, &ry, px, py, &mask) && !trap.answered())
      return went_away();
  }
  if (*w < 2 || *h < 2) return failed_shot();
  if (*w > IMAGE_MAX_WIDTH || *h > IMAGE_MAX_HEIGHT) {
    QZ_ERROR(DEBUG_IO, "Screenshot does not fit within a huge page! (%d by %d RGBA image, %d > %d).",
             *w, *h, *w * *h * 4, IMAGE_MAX_WIDTH * IMAGE_MAX_HEIGHT * 4);
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  if (!ensure_shot(s, visual, depth, *w, *h)) return failed_shot();
  x_error_trap trap(d);
  if (!XShmGetImage(d, drawable, s->shot, x, y, AllPlanes) || !trap.answered())
    return s->monitor != 0 ? failed_shot() : went_away();
  return ERROR_SUCCESS;
}

error_code xscreen_input_image(io_t *io, image_t *picture, qz_time *capture_time) {
  xscreen_t *s = state(io);
  const qz_time now = time_internal_clock();
  if (capture_time != nullptr) *capture_time = now;
  if (s->monitor == 0 && s->window == 0) {
    QZ_ERROR(DEBUG_IO, "Must set a window or monitor using io_set_parameter");
    return ERROR_NOT_SUPPORTED;
  }
  if (!ensure_display(s)) return failed_shot();
  int w = 0, h = 0, px = 0, py = 0;
  error_code r = grab(s, &w, &h, &px, &py);
  if (s->gone) return failed_shot();
  if (r != ERROR_SUCCESS) return r;
  QZ_TRACE(DEBUG_IO, "screenshot_width %d screenshot_height %d", w, h);
  refresh_cursor(s);
  uint8_t *pixels = reinterpret_cast<uint8_t *>(s->shot->data);
  const int pitch = s->shot->bytes_per_line;
  draw_cursor(s, pixels, pitch, w, h, px, py);

  const int ew = w & ~1, eh = h & ~1;
  image_t src{}, shot{};
  image_make_helper(&src, IMAGE_FORMAT_BGRA, ew, eh, pixels, pitch * h, 1, &pitch);
  if (w > kMaxWidth || h > kMaxHeight) {
    const float scale =
        1.0f / std::max(static_cast<float>(h) * (1.0f / kMaxHeight), static_cast<float>(w) * (1.0f / kMaxWidth));
    const int sw = static_cast<int>(static_cast<float>(w) * scale) & ~1;
    const int sh = static_cast<int>(static_cast<float>(h) * scale) & ~1;
    const size_t need = static_cast<size_t>(ew) * eh * 3 / 2;
    if (need > s->full_size) {
      void *p = realloc(s->full, need);
      if (p == nullptr) return ERROR_OUT_OF_MEMORY;
      s->full = static_cast<uint8_t *>(p);
      s->full_size = need;
    }
    image_t full{};
    make_i420(&full, s->full, ew, eh);
    make_i420(&shot, s->out, sw, sh);
    if (image_bgr_to_i420(&full, &src) != ERROR_SUCCESS || image_scale(&shot, &full) != ERROR_SUCCESS)
      return failed_shot();
  } else {
    make_i420(&shot, s->out, ew, eh);
    if (image_bgr_to_i420(&shot, &src) != ERROR_SUCCESS) return failed_shot();
  }

  int ow = shot.width, oh = shot.height;
  if (s->monitor == 0)
    for (const auto &d : allowed_dimensions)
      if (d[0] >= shot.width && d[1] >= shot.height) {
        ow = d[0];
        oh = d[1];
        break;
      }
  if (picture->format == IMAGE_FORMAT_BLANK) picture->format = IMAGE_FORMAT_I420;
  if (picture->format != IMAGE_FORMAT_I420) {
    QZ_ERROR(DEBUG_IO, "Unsupported image type %d!", static_cast<int>(picture->format));
    return ERROR_NOT_SUPPORT;
  }
  if (picture->plane[0] == nullptr || picture->plane[1] == nullptr || picture->plane[2] == nullptr ||
      picture->pitch[0] < ow || picture->pitch[1] < ow / 2 || picture->pitch[2] < ow / 2)
    return ERROR_INVALID_ARGUMENT;
  picture->width = ow;
  picture->height = oh;
  image_fill(picture, 0, 128, 128);
  picture->width = shot.width;
  picture->height = shot.height;
  r = image_copy(picture, &shot);
  if (r != ERROR_SUCCESS) return r;
  picture->width = ow;
  picture->height = oh;
  return ERROR_SUCCESS;
}

error_code xscreen_create(io_t *io) {
  error_code r = io_priv_create<xscreen_t>(io);
  if (r != ERROR_SUCCESS) return r;
  xscreen_t *s = state(io);
  s->out = static_cast<uint8_t *>(malloc(size_t{kMaxWidth} * kMaxHeight * 3 / 2));
  if (s->out == nullptr) {
    io_priv_free(io);
    return ERROR_OUT_OF_MEMORY;
  }
  return ERROR_SUCCESS;
}

error_code xscreen_set_parameter(io_t *io, const char *name, const char *value) {
  xscreen_t *s = state(io);
  const bool window = strcmp(name, "window") == 0;
  if (!window && strcmp(name, "monitor") != 0) return ERROR_NOT_SUPPORT;
  uint32_t id = 0;
  if (!xscreen_parse_id(value, &id)) return ERROR_INVALID_ARGUMENT;
  (window ? s->window : s->monitor) = id;
  return ERROR_SUCCESS;
}

error_code xscreen_get_parameter(io_t *, const char *, void *, size_t) { return ERROR_NOT_SUPPORT; }

// Capture offers every back end its image pool; this one draws into its
// own pages, so the offer is turned down without a line, like any other
// parameter it does not know.
error_code xscreen_set_parameter_pointer(io_t *, const char *, void *) { return ERROR_NOT_SUPPORT; }

// Brings the window's program forward, as far as a window manager lets it.
void raise_window(xscreen_t *s) {
  Display *d = s->dpy;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  x_error_trap trap(d);
  const int got = XGetWindowProperty(d, s->window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                                     &count, &after, &data);
  if (!trap.sync() || got != Success) {
    QZ_ERROR(DEBUG_IO, "CGWindowID not valid");
    if (data != nullptr) XFree(data);
    return;
  }
  const bool have_pid = type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr;
  const long pid = have_pid ? *reinterpret_cast<long *>(data) : 0;
  if (data != nullptr) XFree(data);
  if (!have_pid) {
    QZ_ERROR(DEBUG_IO, "failed to get convert the CFNumber");
    return;
  }
  QZ_DEBUG(DEBUG_IO, "Window %d belongs to process %ld", static_cast<int>(s->window), pid);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = s->window;
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager: the user asked for it
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

error_code xscreen_open(io_t *io) {
  xscreen_t *s = state(io);
  if (s->window == 0 && s->monitor == 0) {
    QZ_ERROR(DEBUG_IO, "Tried to start screen-share without setting a window or monitor");
    return ERROR_NOT_SUPPORT;
  }
  if (s->window != 0) {
    QZ_INFO(DEBUG_IO, "Sharing window with ID %d", static_cast<int>(s->window));
    if (ensure_display(s)) raise_window(s);
  }
  if (s->monitor != 0) QZ_INFO(DEBUG_IO, "Sharing monitor with ID %d", static_cast<int>(s->monitor));
  return ERROR_SUCCESS;
}

error_code xscreen_close(io_t *io) {
  state(io)->monitor = 0;
  return ERROR_SUCCESS;
}

error_code xscreen_destroy(io_t *io) {
  xscreen_t *s = state(io);
  if (s->dpy != nullptr) {
    drop_shot(s);
    XCloseDisplay(s->dpy);
  }
  free(s->full);
  free(s->out);
  free(s->cursor);
  return io_priv_free(io);
}

}  // namespace

QZ_INITDATA(io_xscreen_register) {
  const io_ops_t ops = {
      .nice_name = "X11 screen",
      .name = "xscreen",
      .io_create = xscreen_create,
      .io_open = xscreen_open,
      .io_close = xscreen_close,
      .io_destroy = xscreen_destroy,
      .io_set_parameter = xscreen_set_parameter,
      .io_get_parameter = xscreen_get_parameter,
      .input_image = xscreen_input_image,
      .io_set_parameter_pointer = xscreen_set_parameter_pointer,
  };
  io_register(&ops);
}

bool xscreen_default_source(char *out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  install_x_handlers();
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    QZ_ERROR(DEBUG_IO, "Cannot open the X display");
    return false;
  }
  // A server that goes away mid-question only fails the question.
  XSetIOErrorExitHandler(d, [](Display *, void *) {}, nullptr);
  int n = 0;
  XRRMonitorInfo *m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  int pick = n > 0 ? 0 : -1;
  for (int i = 0; i < n; i++)
    if (m[i].primary) {
      pick = i;
      break;
    }
  const int written = pick >= 0 ? snprintf(out, size, "monitor=0x%lx", static_cast<unsigned long>(m[pick].name)) : -1;
  if (m != nullptr) XRRFreeMonitors(m);
  XCloseDisplay(d);
  if (written <= 0 || static_cast<size_t>(written) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}
