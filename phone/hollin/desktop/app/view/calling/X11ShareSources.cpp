/*
 * Reads monitors and client windows over an Xlib connection that X11ShareSources opens for itself;
 * without one the lists are empty and windowExists is false. clientWindows first copies the ids
 * from the root window's list, then asks each window for its properties. Windows may vanish in
 * between, so property reads and the existence check run under a Trap, which turns an X error into
 * a value to test. Property owns the memory Xlib hands back, and the helpers copy what they need
 * before it is freed.
 */
#include "phone/hollin/desktop/app/view/calling/X11ShareSources.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstring>

namespace {

Display *dpy(void *d) { return static_cast<Display *>(d); }

// Errors for windows that went away between the list and the question
// land here rather than in Xlib's handler, which ends the process.
thread_local int *error_slot;
int on_error(Display *, XErrorEvent *e) {
  if (error_slot != nullptr) *error_slot = e->error_code;
  return 0;
}

// Traps must not nest: the destructor sets the slot to null instead of putting back an outer
// trap's, so the outer one would miss later errors.
struct Trap {
  Display *d;
  int error = 0;
  XErrorHandler old;
  explicit Trap(Display *display) : d(display), old(XSetErrorHandler(on_error)) { error_slot = &error; }
  ~Trap() {
    // Waits until the server has dealt with everything sent, so a late error still meets on_error
    // and not the handler put back below.
    XSync(d, False);
    error_slot = nullptr;
    XSetErrorHandler(old);
  }
  Trap(const Trap &) = delete;
  Trap &operator=(const Trap &) = delete;
};

// A property's items; format 8, 16 or 32 as Xlib gives them (32 in longs).
struct Property {
  unsigned char *data = nullptr;
  unsigned long count = 0;
  Atom type = 0;
  int format = 0;
  // The length counts units of 32 bits: at most 65536 are read, and a longer property is cut off
  // there.
  Property(Display *d, Window w, Atom name, Atom want, long length = 1 << 16) {
    unsigned long after = 0;
    Trap trap(d);
    if (XGetWindowProperty(d, w, name, 0, length, False, want, &type, &format, &count, &after, &data) != Success) {
      data = nullptr;
      count = 0;
    }
    XSync(d, False);
    if (trap.error != 0 && data != nullptr) {
      XFree(data);
      data = nullptr;
      count = 0;
    }
  }
  ~Property() {
    if (data != nullptr) XFree(data);
  }
  Property(const Property &) = delete;
  Property &operator=(const Property &) = delete;
  const long *longs() const { return format == 32 ? reinterpret_cast<const long *>(data) : nullptr; }
};

// A missing property, or one not made of bytes, gives nullopt. One that exists without items gives
// an empty string, after which clientWindows does not try WM_NAME.
std::optional<std::string> text(Display *d, Window w, const char *name, Atom type) {
  Property p(d, w, XInternAtom(d, name, False), type);
  if (p.data == nullptr || p.format != 8) return std::nullopt;
  return std::string(reinterpret_cast<const char *>(p.data), p.count);
}

// _NET_WM_ICON holds width, height and pixels, repeated; the one nearest
// 32 pixels wide is taken. Sizes are checked against what is there.
std::optional<X11Icon> icon(Display *d, Window w) {
  Property p(d, w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL);
  const long *v = p.longs();
  if (v == nullptr) return std::nullopt;
  // p.count stands for "none found yet", since a real offset is below it.
  unsigned long best = p.count, at = 0;
  long bestDistance = 0;
  while (at + 2 <= p.count) {
    const long iw = v[at], ih = v[at + 1];
    if (iw <= 0 || ih <= 0 || iw > 1024 || ih > 1024) break;
    const unsigned long n = static_cast<unsigned long>(iw) * static_cast<unsigned long>(ih);
    // An image cut short ends the walk: 256 by 256 needs 65538 items with its header, more than
    // Property reads.
    if (n > p.count - at - 2) break;
    const long distance = labs(iw - 32);
    // On a tie the earlier image stays: widths 16 and 48 are both 16 away from 32.
    if (best == p.count || distance < bestDistance) {
      best = at;
      bestDistance = distance;
    }
    at += 2 + n;
  }
  if (best == p.count) return std::nullopt;
  X11Icon out;
  out.width = static_cast<int>(v[best]);
  out.height = static_cast<int>(v[best + 1]);
  const size_t n = static_cast<size_t>(out.width) * static_cast<size_t>(out.height);
  out.argb.resize(n);
  for (size_t i = 0; i < n; i++) out.argb[i] = static_cast<uint32_t>(v[best + 2 + i]);
  return out;
}

bool normalType(Display *d, Window w) {
  Property p(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM);
  const long *v = p.longs();
  if (v == nullptr || p.count == 0) return true;  // no type: a normal window
  // Only the first type decides; later entries are not looked at.
  const Atom first = static_cast<Atom>(v[0]);
  for (const char *ok : {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_UTILITY"})
    if (first == XInternAtom(d, ok, False)) return true;
  return false;
}

}  // namespace

X11ShareSources::X11ShareSources() {
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  // A server that goes away mid-listing only ends the listing.
  XSetIOErrorExitHandler(d, [](Display *, void *) {}, nullptr);
  display_ = d;
}

X11ShareSources::~X11ShareSources() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

std::vector<X11Monitor> X11ShareSources::monitors() {
  std::vector<X11Monitor> out;
  if (display_ == nullptr) return out;
  Display *d = dpy(display_);
  int n = 0;
  XRRMonitorInfo *m = XRRGetMonitors(d, DefaultRootWindow(d), False, &n);
  for (int i = 0; i < n; i++) out.push_back({static_cast<uint32_t>(m[i].name), m[i].width, m[i].height});
  if (m != nullptr) XRRFreeMonitors(m);
  return out;
}

std::vector<X11ClientWindow> X11ShareSources::clientWindows() {
  std::vector<X11ClientWindow> out;
  if (display_ == nullptr) return out;
  Display *d = dpy(display_);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::vector<Window> clients;
  {
    Property list(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW);
    if (const long *v = list.longs())
      for (unsigned long i = 0; i < list.count; i++) clients.push_back(static_cast<Window>(v[i]));
  }
  for (Window w : clients) {
    X11ClientWindow c;
    c.id = static_cast<uint32_t>(w);
    c.exists = windowExists(c.id);
    // A window gone since the list was read stays in the result with just its id, so callers must
    // check exists.
    if (!c.exists) {
      out.push_back(c);
      continue;
    }
    {
      Property cls(d, w, XA_WM_CLASS, XA_STRING);
      if (cls.data != nullptr && cls.format == 8) {
        // "instance\0class\0": the class names the program.
        const char *p = reinterpret_cast<const char *>(cls.data);
        const size_t first = strnlen(p, cls.count);
        // With "app" and "App", each ended by a zero, count is 8 and first is 3: the class starts
        // at offset 4 with at most 4 bytes left to search.
        if (first + 1 < cls.count) c.ownerName = std::string(p + first + 1, strnlen(p + first + 1, cls.count - first - 1));
      }
    }
    c.windowName = text(d, w, "_NET_WM_NAME", utf8);
    // WM_NAME may come in several encodings, hence any type; its bytes are passed on unconverted.
    if (!c.windowName) c.windowName = text(d, w, "WM_NAME", AnyPropertyType);
    {
      Property pid(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL);
      if (const long *v = pid.longs(); v != nullptr && pid.count == 1) c.pid = static_cast<pid_t>(v[0]);
    }
    c.normalType = normalType(d, w);
    c.icon = icon(d, w);
    out.push_back(std::move(c));
  }
  return out;
}

bool X11ShareSources::windowExists(uint32_t id) {
  if (display_ == nullptr) return false;
  Display *d = dpy(display_);
  XWindowAttributes a;
  Trap trap(d);
  const Status got = XGetWindowAttributes(d, static_cast<Window>(id), &a);
  // The answer holds only for this moment; the window may go right after.
  XSync(d, False);
  return got != 0 && trap.error == 0;
}
