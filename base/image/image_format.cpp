// Format names and the per-format plane and pitch counts.

#include <strings.h>

#include <cstddef>

#include "base/image/image.h"

namespace {

// Planes can outnumber pitches, because planes of equal width share one: I420 has three planes but
// two pitches, one for luma and one for both chroma planes.
struct format_info {
  const char *enum_name;
  const char *display_name;
  int planes;
  int pitches;
};

// The format value itself is the index, so the rows must stay in the order of the IMAGE_FORMAT
// constants. A row put in the wrong place would shift the names and counts of those after it.
const format_info kFormats[] = {
    {"IMAGE_FORMAT_BLANK", "Blank", 0, 0},
    {"IMAGE_FORMAT_YUYV", "YUYV", 1, 1},
    {"IMAGE_FORMAT_UYVY", "UYVY", 1, 1},
    {"IMAGE_FORMAT_I420", "I420", 3, 2},
    {"IMAGE_FORMAT_NV12", "NV12", 2, 2},
    {"IMAGE_FORMAT_YUV422", "YUV422", 3, 2},
    {"IMAGE_FORMAT_YUV444", "YUV444", 3, 1},
    {"IMAGE_FORMAT_YUV422I", "YUV422I", 2, 2},
    {"IMAGE_FORMAT_RGB", "RGB", 1, 1},
    {"IMAGE_FORMAT_RGBA", "RGBA", 1, 1},
    {"IMAGE_FORMAT_RGB_565", "RGB565", 1, 1},
    {"IMAGE_FORMAT_RGB_PLANAR", "RGBP", 3, 1},
    {"IMAGE_FORMAT_RGBA_PLANAR", "RGBAP", 4, 1},
    {"IMAGE_FORMAT_ALPHA", "Alpha", 1, 1},
    {"IMAGE_FORMAT_JPEG", "JPEG", 1, 1},
    {"IMAGE_FORMAT_PNG", "PNG", 1, 1},
    {"IMAGE_FORMAT_I420A", "I420A", 4, 2},
    {"IMAGE_FORMAT_BGR", "BGR", 1, 1},
    {"IMAGE_FORMAT_BGRA", "Invalid", 1, 1},
    {"IMAGE_FORMAT_YUV_PACKED", "YUV packed", 1, 1},
    {"IMAGE_FORMAT_YUV_PACKED_FULL_RANGE", "YUV packed (full range)", 1, 1},
    {"IMAGE_FORMAT_RGB_555", "RGB555", 1, 1},
    {"IMAGE_FORMAT_YV12", "YV12", 3, 2},
};
// Taken from the table, so the bounds checks below follow when a row is added.
constexpr uint32_t kNamedFormats = sizeof(kFormats) / sizeof(kFormats[0]);

// Parsing order: display names with their aliases.
const struct {
  // Compared without regard to case. Several names may lead to one format, as NV12, YUV420I and
  // YUV420SP do.
  const char *name;
  uint32_t format;
} kParseNames[] = {
    {"Blank", IMAGE_FORMAT_BLANK},
    {"YUYV", IMAGE_FORMAT_YUYV},
    {"UYVY", IMAGE_FORMAT_UYVY},
    {"YUV packed", IMAGE_FORMAT_YUV_PACKED},
    {"YUV packed (full range)", IMAGE_FORMAT_YUV_PACKED_FULL_RANGE},
    {"I420", IMAGE_FORMAT_I420},
    {"YUV420", IMAGE_FORMAT_I420},
    {"YV12", IMAGE_FORMAT_YV12},
    {"YUV422", IMAGE_FORMAT_YUV422},
    {"YUV444", IMAGE_FORMAT_YUV444},
    {"I420A", IMAGE_FORMAT_I420A},
    {"YUV420A", IMAGE_FORMAT_I420A},
    {"NV12", IMAGE_FORMAT_NV12},
    {"YUV420I", IMAGE_FORMAT_NV12},
    {"YUV420SP", IMAGE_FORMAT_NV12},
    {"YUV422I", IMAGE_FORMAT_YUV422I},
    {"RGB", IMAGE_FORMAT_RGB},
    {"RGBA", IMAGE_FORMAT_RGBA},
    {"RGB555", IMAGE_FORMAT_RGB_555},
    {"RGB565", IMAGE_FORMAT_RGB_565},
    {"BGR", IMAGE_FORMAT_BGR},
    {"RGBP", IMAGE_FORMAT_RGB_PLANAR},
    {"RGB planar", IMAGE_FORMAT_RGB_PLANAR},
    {"RGBAP", IMAGE_FORMAT_RGBA_PLANAR},
    {"RGBA planar", IMAGE_FORMAT_RGBA_PLANAR},
    {"Alpha", IMAGE_FORMAT_ALPHA},
    {"JPEG", IMAGE_FORMAT_JPEG},
    {"PNG", IMAGE_FORMAT_PNG},
};

}  // namespace

// IMAGE_FORMAT_PIXMAP is not in the table and is answered separately. Any other value past its end
// counts as having no planes, so a loop over the planes does nothing.
int image_format_num_planes(uint32_t format) {
  if (format < kNamedFormats) return kFormats[format].planes;
  return format == IMAGE_FORMAT_PIXMAP ? 1 : 0;
}

int image_format_num_pitches(uint32_t format) {
  if (format < kNamedFormats) return kFormats[format].pitches;
  return format == IMAGE_FORMAT_PIXMAP ? 1 : 0;
}

int image_num_planes(const image_t *image) { return image_format_num_planes(image->format); }

// Returns a string literal, which the caller must not free. A value past the table gives a name
// and never null.
const char *image_format_to_string(uint32_t format) {
  return format < kNamedFormats ? kFormats[format].display_name : "Invalid";
}

const char *image_format_to_enum_name(uint32_t format) {
  return format < kNamedFormats ? kFormats[format].enum_name : "IMAGE_FORMAT_UNKNOWN";
}

// Null and unlisted names both give IMAGE_FORMAT_UNKNOWN.
uint32_t image_format_from_string(const char *name) {
  if (name == nullptr) return IMAGE_FORMAT_UNKNOWN;
  // The whole name must match, so "yuv420sp" finds NV12 and is not caught by the earlier entry
  // YUV420.
  for (const auto &entry : kParseNames)
    if (strcasecmp(entry.name, name) == 0) return entry.format;
  return IMAGE_FORMAT_UNKNOWN;
}
