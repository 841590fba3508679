// Known USB cameras and their modes, for cameras whose modes cannot be
// asked for, and reading USB ids out of a camera's identifier.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/io/device/camera.h"

namespace {

constexpr uint32_t J = IMAGE_FORMAT_JPEG, Y = IMAGE_FORMAT_YUYV, U = IMAGE_FORMAT_UYVY;

// Fills a whole camera_mode_t from size, rate and format and leaves its two trailing pointers
// null, so a table mode carries no format name of its own.
#define M(w, h, f, fmt) {w, h, f, fmt, nullptr, nullptr}

// A size can appear once per format with different rates: 1024x576 runs at 30 as JPEG but at 15 as
// YUYV. As the selector puts rates above 24 first, the JPEG entry wins there unless JPEG is
// disallowed.
const camera_mode_t kLogitech082d[] = {
    M(160, 90, 30, J),   M(160, 120, 30, J),  M(176, 144, 30, J),  M(320, 180, 30, J),
    M(320, 240, 30, J),  M(352, 288, 30, J),  M(432, 240, 30, J),  M(640, 480, 30, J),
    M(800, 448, 30, J),  M(864, 480, 30, J),  M(800, 600, 30, J),  M(1024, 576, 30, J),
    M(960, 720, 30, J),  M(1280, 720, 30, J), M(1600, 896, 30, J), M(1920, 1080, 30, J),
    M(160, 90, 30, Y),   M(160, 120, 30, Y),  M(176, 144, 30, Y),  M(320, 180, 30, Y),
    M(320, 240, 30, Y),  M(352, 288, 30, Y),  M(432, 240, 30, Y),  M(640, 480, 30, Y),
    M(800, 448, 30, Y),  M(864, 480, 24, Y),  M(800, 600, 24, Y),  M(1024, 576, 15, Y),
    M(960, 720, 15, Y),
};

const camera_mode_t kLogitech0821[] = {
    M(160, 90, 30, J),   M(160, 120, 30, J),  M(176, 144, 30, J),   M(320, 180, 30, J),
    M(320, 240, 30, J),  M(352, 288, 30, J),  M(432, 240, 30, J),   M(640, 360, 30, J),
    M(640, 480, 30, J),  M(800, 448, 30, J),  M(800, 600, 30, J),   M(864, 480, 30, J),
    M(960, 720, 30, J),  M(1024, 576, 30, J), M(1280, 720, 30, J),  M(1600, 896, 30, J),
    M(1280, 960, 15, J), M(1600, 1200, 10, J), M(1920, 1080, 15, J), M(2304, 1296, 5, J),
    M(2304, 1536, 5, J), M(1280, 800, 15, J),
    M(160, 90, 30, Y),   M(160, 120, 30, Y),  M(176, 144, 30, Y),   M(320, 180, 30, Y),
    M(320, 240, 30, Y),  M(352, 288, 30, Y),  M(432, 240, 30, Y),   M(640, 360, 30, Y),
    M(640, 480, 30, Y),  M(800, 448, 30, Y),  M(800, 600, 24, Y),   M(864, 480, 24, Y),
    M(960, 720, 15, Y),  M(1024, 576, 15, Y), M(1280, 720, 10, Y),  M(1600, 896, 5, Y),
    M(1280, 960, 5, Y),  M(1600, 1200, 5, Y), M(1920, 1080, 5, Y),  M(2304, 1296, 2, Y),
    M(2304, 1536, 2, Y),
};

const camera_mode_t kLifeCam[] = {
    M(160, 120, 30, J),  M(176, 144, 30, J),  M(320, 240, 30, J),  M(352, 288, 30, J),
    M(424, 240, 30, J),  M(640, 360, 30, J),  M(640, 480, 30, J),  M(800, 448, 30, J),
    M(800, 600, 30, J),  M(960, 544, 30, J),  M(1280, 720, 30, J),
    M(160, 120, 30, Y),  M(176, 144, 30, Y),  M(320, 240, 30, Y),  M(352, 288, 30, Y),
    M(424, 240, 30, Y),  M(640, 360, 30, Y),  M(640, 480, 30, Y),  M(800, 448, 15, Y),
    M(800, 600, 15, Y),  M(960, 544, 10, Y),  M(1280, 720, 10, Y),
};

// Built-in cameras: each offers a run of this list.
const camera_mode_t kBuiltIn[] = {
    M(160, 120, 30, U),  M(176, 144, 30, U),  M(320, 240, 30, U),  M(352, 288, 30, U),
    M(480, 360, 30, U),  M(640, 360, 30, U),  M(640, 480, 30, U),  M(960, 540, 30, U),
    M(960, 544, 30, U),  M(1024, 576, 30, U), M(960, 720, 30, U),  M(1280, 720, 30, U),
    M(1280, 800, 30, U),
};

// Not a run of kBuiltIn, as 640x360, 960x540 and 1280x800 are left out, so it needs a list of its
// own.
const camera_mode_t kFaceTime8511[] = {
    M(160, 120, 30, U), M(176, 144, 30, U), M(320, 240, 30, U),  M(352, 288, 30, U),
    M(480, 360, 30, U), M(640, 480, 30, U), M(960, 544, 30, U),  M(1024, 576, 30, U),
    M(960, 720, 30, U), M(1280, 720, 30, U),
};

// The largest size is also the slow one. At 2000 kbps the selector keeps 640x480 at 33, since
// 800x600 at 20 falls into the class of 24 fps and below.
const camera_mode_t kFff9[] = {
    M(640, 480, 33, U), M(160, 120, 33, U), M(320, 240, 33, U), M(800, 600, 20, U),
};

#undef M

constexpr int kBuiltInCount = static_cast<int>(sizeof kBuiltIn / sizeof kBuiltIn[0]);
// Expands to two initialisers, the count and the array, in the order in which camera_table_entry_t
// takes them.
#define ALL(a) static_cast<int>(sizeof a / sizeof a[0]), a
// Names the last n modes of kBuiltIn: with 13 in the list, LAST(8) starts at index 5, which is
// 640x360. Modes added to or removed from that list shift these runs, and the ones written as
// kBuiltIn + 2 too.
#define LAST(n) n, kBuiltIn + kBuiltInCount - (n)

// Each row holds vendor id, product id, mode count and first mode. The modes are pointed to, not
// copied, so several rows can share one array.
const camera_table_entry_t camera_table_entries[] = {
    {0x046d, 0x082d, ALL(kLogitech082d)}, {0x046d, 0x0821, ALL(kLogitech0821)},
    {0x045e, 0x075d, ALL(kLifeCam)},      {0x045e, 0x0772, ALL(kLifeCam)},
    {0x05ac, 0x8501, 2, kBuiltIn + 2},    {0x05ac, 0x8502, LAST(13)},
    {0x05ac, 0x8505, 5, kBuiltIn + 2},    {0x05ac, 0x8507, 5, kBuiltIn + 2},
    {0x05ac, 0x8508, LAST(13)},           {0x05ac, 0x8509, LAST(8)},
    {0x05ac, 0x850a, 5, kBuiltIn + 2},    {0x05ac, 0x850b, LAST(8)},
    {0x05ac, 0x8510, LAST(9)},            {0x05ac, 0x8511, ALL(kFaceTime8511)},
    {0x05ac, 0x1112, LAST(8)},            {0x203a, 0xfff9, ALL(kFff9)},
};

#undef ALL
#undef LAST

// Up to nine decimal digits, so the value cannot overflow.
const char *read_decimal(const char *p, uint32_t *out) {
  uint32_t v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9' && digits < 9) {
    v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    digits++;
  }
  // Fails when there was no digit, and also when a tenth one follows, so a long number is refused
  // instead of being cut short. The output is written on success alone, and the result points just
  // past the last digit.
  if (digits == 0 || (*p >= '0' && *p <= '9')) return nullptr;
  *out = v;
  return p;
}

// Upper-case digits give -1 on purpose of the format read below, which is lower case throughout;
// "0x14200000046D082D" is therefore not recognised.
int lower_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Reads either the decimal text "UVC Camera VendorID_1133 ProductID_2093" or an 18-character hex
// identifier. It returns 0 on success and 1 otherwise, and both ids are zeroed first, so a failure
// leaves no half-read pair behind.
int camera_guess_usb_vid_pid_from_string(const char *text, uint32_t *vid, uint32_t *pid) {
  *vid = 0;
  *pid = 0;
  if (text == nullptr) return 1;
  static const char kVendor[] = "UVC Camera VendorID_", kProduct[] = " ProductID_";
  if (strncmp(text, kVendor, sizeof kVendor - 1) == 0) {
    uint32_t v = 0, p = 0;
    const char *at = read_decimal(text + sizeof kVendor - 1, &v);
    // Text after the product number is accepted, because the end pointer of the second number is
    // tested for null and not looked at further.
    if (at != nullptr && strncmp(at, kProduct, sizeof kProduct - 1) == 0 &&
        read_decimal(at + sizeof kProduct - 1, &p) != nullptr) {
      *vid = v;
      *pid = p;
      return 0;
    }
    return 1;
  }
  // The fixed length makes the positions below meaningful: two characters of "0x", eight digits
  // that are checked but not used, four of vendor and four of product. "0x14200000046d082d" gives
  // 0x046d and 0x082d.
  if (strlen(text) != 18 || text[0] != '0' || text[1] != 'x') return 1;
  uint32_t v = 0, p = 0;
  for (int i = 2; i < 18; i++) {
    const int d = lower_hex(text[i]);
    if (d < 0) return 1;
    if (i >= 10 && i < 14) v = v * 16 + static_cast<uint32_t>(d);
    if (i >= 14) p = p * 16 + static_cast<uint32_t>(d);
  }
  *vid = v;
  *pid = p;
  return 0;
}

// When no row matches, *out is left as it was, so a caller must set it beforehand to be able to
// tell, as camera_mode_guess does with nullptr.
void camera_table_get_entry_with_vid_pid(uint32_t vid, uint32_t pid,
                                         const camera_table_entry_t **out) {
  for (const camera_table_entry_t &e : camera_table_entries)
    if (e.vid == vid && e.pid == pid) {
      *out = &e;
      return;
    }
}

// A camera found in the table gets the selector's choice among its listed modes. For others the
// bit rate alone picks a size from the same steps as the selector's budget.
void camera_mode_guess(const char *name, const char *identifier, int kbps, camera_mode_t *out) {
  uint32_t vid = 0, pid = 0;
  const camera_table_entry_t *entry = nullptr;
  if (camera_guess_usb_vid_pid_from_string(identifier, &vid, &pid) == 0)
    camera_table_get_entry_with_vid_pid(vid, pid, &entry);
  if (entry != nullptr && entry->mode_count > 0) {
    QZ_INFO(DEBUG_IO, "Camera table entry exists for vid=%d pid=%d", static_cast<int>(vid),
            static_cast<int>(pid));
    camera_mode_selector_t s;
    // The back end name given here does not start with the one the mode blacklist looks for, so
    // that blacklist stays off for table modes.
    camera_mode_selector_init(&s, kbps, true, "camera_mode_guess", name, identifier);
    for (int i = 0; i < entry->mode_count; i++) camera_mode_selector_update(&s, i, &entry->modes[i]);
    camera_mode_selector_done(&s);
    *out = s.best;
    return;
  }
  uint32_t w = 512, h = 288, fps = 30;
  // Zero counts as no limit here and gives 1280x720, whereas the selector's budget for 0 kbps is
  // 512x288. Rates from 192 to 319 keep the defaults set above, and lower positive ones keep the
  // size but drop to 15 fps.
  if (kbps <= 0 || kbps >= 1088) {
    w = 1280;
    h = 720;
  } else if (kbps >= 704) {
    w = 1024;
    h = 576;
  } else if (kbps >= 448) {
    w = 768;
    h = 432;
  } else if (kbps >= 320) {
    w = 624;
    h = 352;
  } else if (kbps < 192) {
    fps = 15;
  }
  // Just size and rate are written on this path; the format fields keep what the caller put there.
  out->width = w;
  out->height = h;
  out->fps = fps;
  QZ_INFO(DEBUG_IO, "Unknown camera, based on bitrate %d kbps choosing %d x %d @ %d", kbps,
          static_cast<int>(w), static_cast<int>(h), static_cast<int>(fps));
}
