// Synthetic pictures: colour bars, noise, a copy of a given picture or a
// flat colour.

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_rand.h"
#include "codecs/io/io_backend.h"

namespace {

// Fills pictures for an io handle that has no device behind it. card_set_parameter picks the kind
// of picture and the flat colour, card_set_pointer hands over the picture to repeat, and
// card_input_image reads these settings afresh for the picture it is asked to fill. The settings
// live in the handle's private testcard_t, so a change shows from the next picture on.
enum : int { CARD_COLOURS = 0, CARD_RANDOM = 1, CARD_IMAGE = 2, CARD_STATIC = 3 };

struct testcard_t {
  int type;
  uint32_t colour;
  image_t *image;
};

testcard_t *card_of(io_t *io) { return io_priv<testcard_t>(io); }

error_code card_set_parameter(io_t *io, const char *name, const char *value) {
  testcard_t *c = card_of(io);
  if (strcmp(name, "type") == 0) {
    static const char *const kTypes[] = {"colours", "random", "image", "static"};
    // The index found is stored as the type, so kTypes must stay in the order of the CARD_ values:
    // "random" is found at 1, which is CARD_RANDOM. A null value matches nothing and is refused.
    for (int i = 0; i < 4; i++)
      if (value != nullptr && strcmp(value, kTypes[i]) == 0) {
        c->type = i;
        return ERROR_SUCCESS;
      }
    return ERROR_INVALID_ARGUMENT;
  }
  if (strcmp(name, "colour") == 0) {
    if (value == nullptr) return ERROR_SUCCESS;
    char *end = nullptr;
    const unsigned long v = strtoul(value, &end, 16);
    // The text is hexadecimal 0xRRGGBB, so "ff8000" gives red 255, green 128, blue 0. Text without
    // a leading hex number leaves end at value, and the old colour stays.
    if (end != value) c->colour = static_cast<uint32_t>(v);
    return ERROR_SUCCESS;
  }
  // "image" is a pointer: it only comes through the typed setter.
  return ERROR_INVALID_ARGUMENT;
}

error_code card_set_pointer(io_t *io, const char *name, void *pointer) {
  if (strcmp(name, "image") != 0) return ERROR_INVALID_ARGUMENT;
  // The pointer itself is kept, not the pixels, so the picture must outlive its use by
  // card_input_image.
  card_of(io)->image = static_cast<image_t *>(pointer);
  return ERROR_SUCCESS;
}

error_code colours(image_t *im) {
  const bool rgb = im->format == IMAGE_FORMAT_RGB, planar = im->format == IMAGE_FORMAT_RGB_PLANAR;
  if (!rgb && !planar) {
    QZ_WARN(DEBUG_IO, "Invalid format %d for colours test card.", static_cast<int>(im->format));
    return im->format == IMAGE_FORMAT_I420 ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
  }
  const int q = im->height / 4, half = im->width / 2;
  for (int y = 0; y < im->height; y++) {
    // Red and blue change by quarter height, green by half width, which gives eight fields. At
    // height 480, q is 120: rows 0 to 120 have neither, 121 to 240 red, 241 to 360 blue, and the
    // rest both.
    const uint8_t r = ((y > q && y <= 2 * q) || y > 3 * q) ? 255 : 0;
    const uint8_t b = y > 2 * q ? 255 : 0;
    const size_t row = static_cast<size_t>(y) * im->pitch[0];
    for (int x = 0; x < im->width; x++) {
      const uint8_t g = x > half ? 255 : 0;
      if (rgb) {
        uint8_t *p = im->plane[0] + row + 3 * static_cast<size_t>(x);
        p[0] = r;
        p[1] = g;
        p[2] = b;
      } else {
        im->plane[0][row + x] = r;
        im->plane[1][row + x] = g;
        im->plane[2][row + x] = b;
      }
    }
  }
  return ERROR_SUCCESS;
}

void noise_plane(fast_rand32_state *g, uint8_t *plane, int pitch, int bytes, int rows) {
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < bytes; x++)
      plane[static_cast<size_t>(y) * pitch + x] = static_cast<uint8_t>(fast_rand32_next(g));
}

// A private generator, seeded from the clock, so that other users of the
// C library's generator are not disturbed and two cards of one tick agree.
void noise(image_t *im, qz_time now) {
  fast_rand32_state g;
  fast_rand32_init(&g, static_cast<uint32_t>(now));
  const int w = im->width, h = im->height;
  noise_plane(&g, im->plane[0], im->pitch[0], w, h);
  // The chroma size follows the format: for 640x480, I420 gets 320x240 and YUV422 gets 320x480.
  int cw = 0, ch = 0;
  switch (im->format) {
    case IMAGE_FORMAT_I420: cw = w / 2; ch = h / 2; break;
    case IMAGE_FORMAT_YUV422: cw = w / 2; ch = h; break;
    case IMAGE_FORMAT_YUV444:
    case IMAGE_FORMAT_RGB_PLANAR: cw = w; ch = h; break;
    default: return;
  }
  noise_plane(&g, im->plane[1], im->pitch[1], cw, ch);
  noise_plane(&g, im->plane[2], im->pitch[2], cw, ch);
}

error_code card_input_image(io_t *io, image_t *im, qz_time *capture_time) {
  testcard_t *c = card_of(io);
  // One clock reading serves as both the capture time and the noise seed.
  const qz_time now = time_internal_clock();
  if (capture_time != nullptr) *capture_time = now;
  switch (c->type) {
    case CARD_COLOURS: return colours(im);
    case CARD_RANDOM: noise(im, now); return ERROR_SUCCESS;
    case CARD_IMAGE:
      // Until a picture has been set, the target keeps its content and the call still succeeds.
      if (c->image != nullptr) image_copy(im, c->image);
      return ERROR_SUCCESS;
    case CARD_STATIC:
      image_fill(im, static_cast<int>((c->colour >> 16) & 0xFF),
                 static_cast<int>((c->colour >> 8) & 0xFF), static_cast<int>(c->colour & 0xFF));
      return ERROR_SUCCESS;
    default:
      QZ_WARN(DEBUG_IO, "Invalid test card type %d.", c->type);
      return ERROR_NOT_SUPPORTED;
  }
}

}  // namespace

QZ_INITDATA(io_testcard_register) {
  const io_ops_t ops = {
      .nice_name = "Test Card",
      .name = "testcard",
      .io_create = io_priv_create<testcard_t>,
      .io_open = io_nothing,
      .io_close = io_nothing,
      .io_destroy = io_priv_free,
      .io_set_parameter = card_set_parameter,
      .io_get_parameter = io_get_refused,
      .input_image = card_input_image,
      .io_set_parameter_pointer = card_set_pointer,
  };
  io_register(&ops);
}
