// Ordering modes and cameras, and choosing a camera's mode under a pixel
// budget derived from the call's bit rate.

#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/io/device/camera.h"

namespace {

// Gives the last tie-break in camera_mode_less_than_comparator, where the higher rank wins: at
// equal size and rate, I420 (7) beats YUYV (3), which beats JPEG (2). A format not listed gets -1
// and so loses to the listed ones.
int format_rank(uint32_t format) {
  switch (format) {
    case IMAGE_FORMAT_I420: return 7;
    case IMAGE_FORMAT_YV12: return 6;
    case IMAGE_FORMAT_NV12: return 5;
    case IMAGE_FORMAT_UYVY: return 4;
    case IMAGE_FORMAT_YUYV: return 3;
    case IMAGE_FORMAT_JPEG: return 2;
    case IMAGE_FORMAT_RGBA: return 1;
    case IMAGE_FORMAT_RGB: return 0;
    default: return -1;
  }
}

struct budget_row {
  int kbps;
  int pixels;
};

// Rows run from the highest bit rate down and the first one reached is taken, so the order must be
// kept. A call at 1024 kbps misses 1088 and stops at 704, which gives 1024 * 576 = 589824 pixels.
// The last row catches what is left down to 0.
const budget_row kBudget[] = {
    {1088, 1280 * 720}, {704, 1024 * 576}, {448, 768 * 432},
    {320, 624 * 352},   {192, 512 * 288},  {0, 512 * 288},
};

// The one device whose driver misreports two modes in one back end.
const char kBlacklistBackend[] = "webrtc_video";
const char kBlacklistDevice[] = "\\\\?\\pci#ven_8086&dev_08d0&subsys_00000000";
static_assert(sizeof kBlacklistDevice - 1 == 41);

struct blacklisted_mode {
  uint32_t width, height, fps;
};
// The unfilled entries are zero, and the first entry that is zero throughout ends the list. In an
// entry that is partly filled, a zero field matches any value.
const blacklisted_mode camera_mode_blacklist[16] = {{448, 252, 29}, {640, 360, 29}};

bool mode_blacklisted(const camera_mode_t &m) {
  for (const blacklisted_mode &b : camera_mode_blacklist) {
    if (b.width == 0 && b.height == 0 && b.fps == 0) break;
    if ((b.width == 0 || b.width == m.width) && (b.height == 0 || b.height == m.height) &&
        (b.fps == 0 || b.fps == m.fps))
      return true;
  }
  return false;
}

uint64_t pixels(const camera_mode_t &m) { return static_cast<uint64_t>(m.width) * m.height; }

bool is_16_9(const camera_mode_t &m) {
  if (m.height == 0) return false;
  const float h = static_cast<float>(m.height), w = static_cast<float>(m.width);
  const float ratio = 1.7777778f;
  return (w - 15.0f) / h <= ratio && ratio <= (w + 15.0f) / h;
}

// These limits drop a mode outright. The pixel budget and the frame rate are left to
// camera_mode_selector_update, which may still keep a mode that breaks them when nothing better
// turns up.
bool rejected(const camera_mode_selector_t &s, const camera_mode_t &m) {
  return m.width > s.max_width || m.height > s.max_height ||
         (m.format == IMAGE_FORMAT_JPEG && !s.jpeg_allowed) || m.width == 0 || m.height == 0 ||
         (s.only_allow_format != 0 && m.format != s.only_allow_format) ||
         m.format == IMAGE_FORMAT_BLANK || m.format == IMAGE_FORMAT_UNKNOWN ||
         (s.mode_blacklist_active && mode_blacklisted(m));
}

}  // namespace

// Rates above 24 fps form a class that beats any size, so 1280x720 at 30 outranks 1920x1080 at 15.
// Within a class height counts first, then width, rate and format. Equal modes compare false both
// ways, so an equal later mode does not displace the selector's current best.
bool camera_mode_less_than_comparator(const camera_mode_t *a, const camera_mode_t *b) {
  const bool fast_a = a->fps > 24, fast_b = b->fps > 24;
  if (fast_a != fast_b) return fast_b;
  if (a->height != b->height) return a->height < b->height;
  if (a->width != b->width) return a->width < b->width;
  if (a->fps != b->fps) return a->fps < b->fps;
  return format_rank(a->format) < format_rank(b->format);
}

bool camera_capability_less_than_comparator(const camera_capability_t *a,
                                            const camera_capability_t *b) {
  if (a->preferred != b->preferred) return b->preferred;
  // The sense is reversed from the line above: being integrated makes a camera the lesser one,
  // whatever the modes are.
  if (a->integrated != b->integrated) return a->integrated;
  return camera_mode_less_than_comparator(&a->mode, &b->mode);
}

void camera_mode_selector_init(camera_mode_selector_t *s, int kbps, bool verbose,
                               const char *backend, const char *camera_name,
                               const char *camera_id) {
  // Clearing also empties the log line, lifts the format restriction and switches the mode
  // blacklist off, so this must run before the setters and the first update.
  memset(s, 0, sizeof *s);
  s->kbps = kbps;
  s->verbose = verbose;
  s->max_image_size_pixels = 1280 * 720;
  s->max_fps = 35;
  s->max_width = 1280;
  s->max_height = 720;
  s->widescreen_index = -1;
  s->jpeg_allowed = true;
  s->best_index = -1;
  if (kbps >= 0)
    for (const budget_row &r : kBudget)
      if (kbps >= r.kbps) {
        s->max_image_size_pixels = r.pixels;
        break;
      }
  // Both comparisons leave out the terminator and so match prefixes; a device identifier with more
  // text after the subsystem part still counts.
  if (backend != nullptr && camera_id != nullptr &&
      strncmp(backend, kBlacklistBackend, sizeof kBlacklistBackend - 1) == 0 &&
      strncmp(camera_id, kBlacklistDevice, sizeof kBlacklistDevice - 1) == 0) {
    QZ_INFO(DEBUG_IO, "Camera '%s'/'%s' in mode blacklist: some modes blacklisted",
            camera_name != nullptr ? camera_name : "", camera_id);
    s->mode_blacklist_active = true;
  }
  QZ_INFO(DEBUG_IO, "Using max_image_size_pixels of %d due to bitrate %d kbps",
          s->max_image_size_pixels, kbps);
}

void camera_mode_selector_set_jpeg_allowed(camera_mode_selector_t *s, bool allowed) {
  s->jpeg_allowed = allowed;
}

void camera_mode_selector_set_only_allow_format(camera_mode_selector_t *s, uint32_t format) {
  s->only_allow_format = format;
}

void camera_mode_selector_update(camera_mode_selector_t *s, int index, const camera_mode_t *m) {
  const char *format_name = image_format_to_string(m->format);
  const bool other_name =
      m->format_name != nullptr && strcmp(m->format_name, format_name) != 0;
  const size_t used = strlen(s->line);
  snprintf(s->line + used, sizeof s->line - used, "%2d{%4ux%-4u@%-2u (%4s%s%s)} ", index,
           m->width, m->height, m->fps, format_name, other_name ? "/" : "",
           other_name ? m->format_name : "");
  if (s->verbose && strlen(s->line) > 100) {
    QZ_INFO(DEBUG_IO, "%s", s->line);
    s->line[0] = '\0';
  }
  // The mode has been added to the log line by now, so rejected modes are listed as well.
  if (rejected(*s, *m)) return;
  const bool wide = is_16_9(*m);
  if (wide && s->widescreen_index < 0) {
    s->widescreen = *m;
    s->widescreen_index = index;
  }
  // The first accepted mode becomes the best even when it is over budget or too fast, so that
  // later modes have something to be measured against.
  if (s->best_index < 0) {
    s->best = *m;
    s->best_index = index;
    return;
  }
  const uint64_t budget = static_cast<uint64_t>(s->max_image_size_pixels);
  const bool fits = pixels(*m) <= budget && m->fps <= s->max_fps;
  const bool best_within = pixels(s->best) <= budget;
  if (wide && fits &&
      (camera_mode_less_than_comparator(&s->widescreen, m) || pixels(s->widescreen) > budget)) {
    s->widescreen = *m;
    s->widescreen_index = index;
  }
  // A fitting mode replaces one over the pixel budget, and the better of two fitting modes wins.
  // While nothing fits, the lesser mode is taken: at 100 kbps 640x480 replaces 1280x720. The
  // current best is judged by its pixels alone, not by its rate.
  if ((fits && !best_within) ||
      (fits && best_within && camera_mode_less_than_comparator(&s->best, m)) ||
      (!fits && !best_within && camera_mode_less_than_comparator(m, &s->best))) {
    s->best = *m;
    s->best_index = index;
  }
}

void camera_mode_selector_done(camera_mode_selector_t *s) {
  if (s->verbose && s->line[0] != '\0') QZ_INFO(DEBUG_IO, "%s", s->line);
  s->line[0] = '\0';
  const camera_mode_t &w = s->widescreen, &b = s->best;
  // The 16:9 candidate may win with fewer pixels if it is at least as wide: 640x360 at 30 replaces
  // 640x480 at 30, but at 20 fps it does not.
  if (s->widescreen_index >= 0 && s->widescreen_index != s->best_index &&
      pixels(w) <= static_cast<uint64_t>(s->max_image_size_pixels) &&
      (pixels(w) > pixels(b) || w.width >= b.width) && (w.fps > 24 || w.fps >= b.fps)) {
    s->best = w;
    s->best_index = s->widescreen_index;
  }
  if (s->verbose)
    QZ_INFO(DEBUG_IO, "Selecting capture capability %2d{%4ux%-4u@%-2u (%4s)}", s->best_index,
            s->best.width, s->best.height, s->best.fps, image_format_to_string(s->best.format));
}
