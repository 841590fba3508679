// Windows BMP files, one per frame, named from a numbered pattern. Rows are
// stored bottom row first as B, G, R (, A).

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/image/image_convert.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io_backend.h"
#include "codecs/io/io_file_name.h"

namespace {

// The 14-byte file header and the 40-byte info header, equal to the sum of kFieldWidths.
constexpr int kHeaderSize = 54;
// Byte widths of the 15 header fields, in file order.
constexpr int kFieldWidths[15] = {2, 4, 4, 4, 4, 4, 4, 2, 2, 4, 4, 4, 4, 4, 4};

// Holds decoded values, not the file's layout: the 2-byte fields are widened to 32 bits too, so
// the struct must go through read_header and encode_header.
struct bmp_header_t {
  uint32_t fields[15];
};
// Indexes into fields, in the same order as kFieldWidths. F_BITS is entry 8, and the eight widths
// before it add up to byte offset 28.
enum : int {
  F_MAGIC, F_FILE_SIZE, F_RESERVED, F_DATA_OFFSET, F_INFO_SIZE, F_WIDTH, F_HEIGHT, F_PLANES,
  F_BITS, F_COMPRESSION, F_IMAGE_SIZE, F_XPPM, F_YPPM, F_COLOURS, F_IMPORTANT
};

// One counter serves both reading and writing. The cache picture points into cache_buffer, which
// this state owns.
struct bitmap_io_t {
  char pattern[IO_FILE_NAME_SIZE];
  int counter;
  int64_t frame_period_ms;
  image_t cache;
  uint8_t *cache_buffer;
};

bitmap_io_t *state_of(io_t *io) { return io_priv<bitmap_io_t>(io); }

// Zeroed state leaves the pattern empty, so open fails until a filename is set. The default period
// of 33 ms gives about 30 pictures a second.
error_code bmp_create(io_t *io) {
  error_code r = io_priv_create<bitmap_io_t>(io);
  if (r == ERROR_SUCCESS) state_of(io)->frame_period_ms = 33;
  return r;
}

error_code bmp_set_parameter(io_t *io, const char *name, const char *value) {
  bitmap_io_t *s = state_of(io);
  if (strcmp(name, "filename") == 0) {
    // Checked before it is stored, so a refused pattern leaves the earlier one in place.
    if (value == nullptr || io_file_pattern_check(value) != ERROR_SUCCESS)
      return ERROR_INVALID_ARGUMENT;
    return io_file_name_set(s->pattern, value);
  }
  if (strcmp(name, "frame_period") == 0) {
    // strtoll would turn empty text into 0 with end on the terminator, which the test below would
    // accept.
    if (value == nullptr || *value == '\0') return ERROR_INVALID_ARGUMENT;
    char *end = nullptr;
    const long long v = strtoll(value, &end, 10);
    // Text after the digits is refused: "33ms" leaves end at the "m".
    if (*end != '\0') return ERROR_INVALID_ARGUMENT;
    s->frame_period_ms = v;
    return ERROR_SUCCESS;
  }
  // The value is ignored. The next picture uses file number 1, and its capture time returns to 0.
  if (strcmp(name, "counter_reset") == 0) {
    s->counter = 1;
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

// Touches no file; each picture opens its own. Opening again restarts the numbering at 1.
error_code bmp_open(io_t *io) {
  bitmap_io_t *s = state_of(io);
  if (s->pattern[0] == '\0') return ERROR_INVALID_ARGUMENT;
  s->counter = 1;
  return ERROR_SUCCESS;
}

// Also called from destroy, so the pointer is cleared to keep a second call from freeing the
// buffer twice. The pattern and period survive for a later open.
error_code bmp_close(io_t *io) {
  bitmap_io_t *s = state_of(io);
  small_free(s->cache_buffer);
  s->cache_buffer = nullptr;
  memset(&s->cache, 0, sizeof s->cache);
  return ERROR_SUCCESS;
}

error_code bmp_destroy(io_t *io) {
  // The cache buffer goes first, since its only pointer lies in the state freed next.
  bmp_close(io);
  return io_priv_free(io);
}

// Number of whole fields read.
int read_header(FILE *f, bmp_header_t *h) {
  uint8_t bytes[kHeaderSize];
  const size_t got = fread(bytes, 1, sizeof bytes, f);
  int at = 0, n = 0;
  for (int i = 0; i < 15; i++) {
    // Stops at a field cut off by the end of the file. With 20 bytes, five fields take 18 and the
    // sixth would end at 22, so the result is 5.
    if (static_cast<size_t>(at + kFieldWidths[i]) > got) break;
    uint32_t v = 0;
    // Fields are little-endian, so the highest byte is taken first: 18 00 in hex gives 24.
    for (int b = kFieldWidths[i] - 1; b >= 0; b--) v = (v << 8) | bytes[at + b];
    h->fields[i] = v;
    at += kFieldWidths[i];
    n++;
  }
  return n;
}

// The inverse of read_header, low byte first: 0x4D42 comes out as 42 4D, the letters "BM".
void encode_header(const bmp_header_t &h, uint8_t out[kHeaderSize]) {
  int at = 0;
  for (int i = 0; i < 15; i++)
    for (int b = 0; b < kFieldWidths[i]; b++) out[at++] = static_cast<uint8_t>(h.fields[i] >> (8 * b));
}

// 24-bit rows are padded to a multiple of four bytes: width 5 needs 15 bytes and takes 16. 32-bit
// rows need no padding.
int64_t row_length(int64_t width, int bits) {
  return bits == 32 ? 4 * width : (3 * width + 3) & ~int64_t{3};
}

// Swapping twice restores the row, so reading and writing share it. A fourth byte and any row
// padding stay as they are.
void swap_red_blue(uint8_t *row, int64_t pixels, int step) {
  for (int64_t x = 0; x < pixels; x++) {
    uint8_t *p = row + x * step;
    const uint8_t t = p[0];
    p[0] = p[2];
    p[2] = t;
  }
}

// Reads into the caller's raw buffer. The geometry is set only on success, and a blank format is
// put back on failure, though a short read may already have overwritten some pixels.
error_code read_bitmap(FILE *f, image_t *im) {
  bmp_header_t h{};
  const int fields = read_header(f, &h);
  if (fields < 15) {
    QZ_WARN(DEBUG_IO, "Failed to read bitmap header (%d of 15 read).", fields);
    return ERROR_END_OF_FILE;
  }
  const int bits = static_cast<int>(h.fields[F_BITS]);
  if (bits != 24 && bits != 32) {
    QZ_WARN(DEBUG_IO, "Inappropriate bits per pixel: %d.", bits);
    return ERROR_INVALID_ARGUMENT;
  }
  const uint32_t format = im->format;
  const bool want32 = format == IMAGE_FORMAT_RGBA || format == IMAGE_FORMAT_BGRA;
  switch (format) {
    case IMAGE_FORMAT_BLANK:
      // Set this early because the swap in the row loop depends on it; this is why the later
      // failure paths restore the format.
      im->format = bits == 24 ? IMAGE_FORMAT_RGB : IMAGE_FORMAT_RGBA;
      break;
    case IMAGE_FORMAT_RGB: case IMAGE_FORMAT_BGR: case IMAGE_FORMAT_RGBA: case IMAGE_FORMAT_BGRA:
      // Channel order can be adapted, but pixel size cannot: a 24-bit file does not fill a 32-bit
      // picture, nor the reverse.
      if ((bits == 32) != want32) {
        const uint32_t file_format = bits == 24 ? IMAGE_FORMAT_RGB : IMAGE_FORMAT_RGBA;
        QZ_WARN(DEBUG_IO, "Image format mismatch: image %d (%s) bitmap %d (%s).",
                static_cast<int>(format), image_format_to_string(format),
                static_cast<int>(file_format), image_format_to_string(file_format));
        return ERROR_INVALID_ARGUMENT;
      }
      break;
    default:
      QZ_WARN(DEBUG_IO, "Invalid image format for bitmap input: %d (%s).", static_cast<int>(format),
              image_format_to_string(format));
      return ERROR_INVALID_ARGUMENT;
  }
  // Signed 32-bit fields: a top-down file has a negative height.
  const int64_t width = static_cast<int32_t>(h.fields[F_WIDTH]);
  const int64_t height = static_cast<int32_t>(h.fields[F_HEIGHT]);
  const int64_t offset = h.fields[F_DATA_OFFSET];
  struct stat st;
  // A failed fstat counts as an empty file, which the offset test below then refuses.
  const int64_t file_bytes = fstat(fileno(f), &st) == 0 ? st.st_size : 0;
  if (width <= 0 || height <= 0 || offset < kHeaderSize || offset > file_bytes) {
    QZ_WARN(DEBUG_IO, "Bad bitmap geometry: width %lld height %lld data offset %lld.",
            static_cast<long long>(width), static_cast<long long>(height),
            static_cast<long long>(offset));
    im->format = format;
    return ERROR_INVALID_ARGUMENT;
  }
  // Width and height are each below 2^31, so the product can pass 2^63:
  // held at the largest value, which no file or picture reaches.
  const int64_t pitch = row_length(width, bits);
  const int64_t needed = height > INT64_MAX / pitch ? INT64_MAX : height * pitch;
  // Negative when the offset lies beyond the declared size, which fails the next test as well. A
  // 5x2 file at 24 bits needs 2 * 16 = 32 bytes: size 86 less offset 54.
  const int64_t data = static_cast<int64_t>(h.fields[F_FILE_SIZE]) - offset;
  if (data < needed) {
    QZ_WARN(DEBUG_IO, "Short file: height %lld width %lld pitch %lld size %lld.",
            static_cast<long long>(height), static_cast<long long>(width),
            static_cast<long long>(pitch), static_cast<long long>(data));
    im->format = format;
    return ERROR_END_OF_FILE;
  }
  if (data > needed)
    QZ_WARN(DEBUG_IO, "Long file: %lld trailing bytes ignored.", static_cast<long long>(data - needed));
  // Passing this also keeps needed within raw_size, so the narrowing casts at the end lose
  // nothing.
  if (im->raw == nullptr || im->raw_size < needed) {
    QZ_WARN(DEBUG_IO, "Image is too small for bitmap input: image size %d input size %lld (%lldx%lld).",
            im->raw_size, static_cast<long long>(needed), static_cast<long long>(width),
            static_cast<long long>(height));
    im->format = format;
    return ERROR_INVALID_ARGUMENT;
  }
  if (fseek(f, static_cast<long>(offset), SEEK_SET) != 0) {
    im->format = format;
    return ERROR_END_OF_FILE;
  }
  uint8_t *base = im->raw;
  // The file's first row is the picture's bottom one, so filling starts at height - 1.
  for (int64_t y = height - 1; y >= 0; y--) {
    const size_t got = fread(base + y * pitch, 1, static_cast<size_t>(pitch), f);
    if (got != static_cast<size_t>(pitch)) {
      QZ_WARN(DEBUG_IO, "Short read: line %lld pitch %lld read %d.", static_cast<long long>(y),
              static_cast<long long>(pitch), static_cast<int>(got));
      im->format = format;
      return ERROR_END_OF_FILE;
    }
    // BGR and BGRA already match the file's byte order and are left alone.
    if (im->format == IMAGE_FORMAT_RGB || im->format == IMAGE_FORMAT_RGBA)
      swap_red_blue(base + y * pitch, width, bits / 8);
  }
  im->plane[0] = base;
  im->width = static_cast<int>(width);
  im->height = static_cast<int>(height);
  im->pitch[0] = static_cast<int>(pitch);
  im->size_bytes = static_cast<int>(needed);
  return ERROR_SUCCESS;
}

error_code bmp_input_image(io_t *io, image_t *im, qz_time *capture_time) {
  bitmap_io_t *s = state_of(io);
  char path[IO_FILE_PATH_SIZE];
  const error_code made = io_file_pattern_path(path, s->pattern, s->counter);
  // Derived from the file number, not a clock: at 33 ms, file 1 gives 0 and file 4 gives 99. It
  // must come before the increment.
  if (capture_time != nullptr) *capture_time = qz_dur_from_ms((s->counter - 1) * s->frame_period_ms);
  // Advances before the file is opened, so a missing or bad file is passed over by the next call.
  s->counter++;
  if (made != ERROR_SUCCESS) return made;
  FILE *f = io_file_open(path, "rb");
  if (f == nullptr) {
    QZ_ERROR(DEBUG_IO, "File '%s' unopenable.", path);
    return ERROR_NOT_FOUND;
  }
  const error_code r = read_bitmap(f, im);
  fclose(f);
  return r;
}

// The cached RGB picture of the given size, made again when it changes.
image_t *cache_for(bitmap_io_t *s, int width, int height) {
  // The buffer is tested first because a failed allocation leaves the old size in cache with no
  // pixels behind it.
  if (s->cache_buffer != nullptr && s->cache.width == width && s->cache.height == height)
    return &s->cache;
  small_free(s->cache_buffer);
  s->cache_buffer = nullptr;
  // At least as long as the file's row but not always equal: width 5 gives 18 against 16. The
  // writer therefore steps through the source by its own pitch.
  const int pitch = 3 * width + 3;
  const size_t bytes = static_cast<size_t>(pitch) * static_cast<size_t>(height);
  s->cache_buffer = static_cast<uint8_t *>(small_alloc(bytes));
  if (s->cache_buffer == nullptr) return nullptr;
  memset(s->cache_buffer, 0xFF, bytes);
  image_make_helper(&s->cache, IMAGE_FORMAT_RGB, width, height, s->cache_buffer,
                    static_cast<int>(bytes), 1, &pitch);
  return &s->cache;
}

// Writes RGB, RGBA and planar RGB directly; the YUV formats pass through the cached RGB picture
// first.
error_code bmp_output_image(io_t *io, image_t *in) {
  bitmap_io_t *s = state_of(io);
  const image_t *im = in;
  switch (in->format) {
    case IMAGE_FORMAT_RGB: case IMAGE_FORMAT_RGBA: case IMAGE_FORMAT_RGB_PLANAR:
      break;
    case IMAGE_FORMAT_I420: case IMAGE_FORMAT_YUV_PACKED: case IMAGE_FORMAT_YUV_PACKED_FULL_RANGE: {
      // Limits the size before cache_for multiplies it into an allocation.
      if (in->width <= 0 || in->height <= 0 || in->width > IMAGE_MAX_WIDTH ||
          in->height > IMAGE_MAX_HEIGHT)
        return ERROR_INVALID_ARGUMENT;
      image_t *c = cache_for(s, in->width, in->height);
      if (c == nullptr) return ERROR_OUT_OF_MEMORY;
      error_code r = in->format == IMAGE_FORMAT_I420 ? image_i420_to_rgb(c, in)
                     : in->format == IMAGE_FORMAT_YUV_PACKED ? image_yuv_packed_to_rgb(c, in)
                                                             : image_yuv_packed_full_range_to_rgb(c, in);
      if (r != ERROR_SUCCESS) return ERROR_INVALID_ARGUMENT;
      im = c;
      break;
    }
    default:
      return ERROR_INVALID_ARGUMENT;
  }
  char path[IO_FILE_PATH_SIZE];
  const error_code made = io_file_pattern_path(path, s->pattern, s->counter);
  s->counter++;
  if (made != ERROR_SUCCESS) return made;
  // RGB inputs skipped the earlier size test, and the row buffer below relies on this limit.
  if (im->width <= 0 || im->height <= 0 || im->width > IMAGE_MAX_WIDTH ||
      im->height > IMAGE_MAX_HEIGHT)
    return ERROR_INVALID_ARGUMENT;
  const int bits = im->format == IMAGE_FORMAT_RGBA ? 32 : 24;
  const int64_t pitch = row_length(im->width, bits);
  const uint32_t image_size = static_cast<uint32_t>(pitch * im->height);
  FILE *f = io_file_open(path, "wb");
  if (f == nullptr) {
    QZ_ERROR(DEBUG_IO, "File '%s' unopenable.", path);
    return ERROR_NOT_FOUND;
  }
  // The file size is header plus pixels: 54 + 32 = 86 for a 5x2 RGB picture. The positive height
  // marks the rows as bottom-up.
  bmp_header_t h{{0x4D42, kHeaderSize + image_size, 0, kHeaderSize, 40,
                  static_cast<uint32_t>(im->width), static_cast<uint32_t>(im->height), 1,
                  static_cast<uint32_t>(bits), 0, image_size, 1000, 1000, 0, 0}};
  uint8_t header[kHeaderSize];
  encode_header(h, header);
  const size_t put = fwrite(header, 1, sizeof header, f);
  if (put != sizeof header) {
    // Turns the byte count into whole fields, for the warning only.
    int fields = 0;
    for (int at = 0; fields < 15 && static_cast<size_t>(at + kFieldWidths[fields]) <= put; fields++)
      at += kFieldWidths[fields];
    QZ_WARN(DEBUG_IO, "Failed to write bitmap header (%d of 15 written).", fields);
    fclose(f);
    return ERROR_END_OF_FILE;
  }
  // Wide enough for padded 24-bit rows too: width 1 pads to 4 bytes, exactly 4 * 1.
  uint8_t row[4 * IMAGE_MAX_WIDTH];
  for (int y = im->height - 1; y >= 0; y--) {
    // Keeps the padding bytes at zero instead of leftover stack contents.
    memset(row, 0, static_cast<size_t>(pitch));
    if (im->format == IMAGE_FORMAT_RGB_PLANAR) {
      // File byte 0 is blue, so c = 0 takes plane 2 and c = 2 takes plane 0.
      for (int x = 0; x < im->width; x++)
        for (int c = 0; c < 3; c++)
          row[3 * x + c] = im->plane[2 - c][static_cast<ptrdiff_t>(y) * im->pitch[2 - c] + x];
    } else {
      const int step = bits / 8;
      // The swap works on this copy, leaving the source picture unchanged.
      memcpy(row, im->plane[0] + static_cast<ptrdiff_t>(y) * im->pitch[0],
             static_cast<size_t>(step) * im->width);
      swap_red_blue(row, im->width, step);
    }
    const size_t wrote = fwrite(row, 1, static_cast<size_t>(pitch), f);
    if (wrote != static_cast<size_t>(pitch)) {
      QZ_WARN(DEBUG_IO, "Short write on bitmap (%d of %d).", static_cast<int>(wrote),
              static_cast<int>(pitch));
      fclose(f);
      return ERROR_END_OF_FILE;
    }
  }
  // Buffered bytes may reach the disk only here, so a failing close counts as a failed write.
  return fclose(f) == 0 ? ERROR_SUCCESS : ERROR_END_OF_FILE;
}

}  // namespace

QZ_INITDATA(io_bitmap_register) {
  const io_ops_t ops = {
      .nice_name = "Bitmap file",
      .name = "bitmap",
      .io_create = bmp_create,
      .io_open = bmp_open,
      .io_close = bmp_close,
      .io_destroy = bmp_destroy,
      .io_set_parameter = bmp_set_parameter,
      .io_get_parameter = io_get_nothing,
      .input_image = bmp_input_image,
      .output_image = bmp_output_image,
  };
  io_register(&ops);
}
