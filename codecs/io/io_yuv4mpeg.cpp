// YUV4MPEG2 streams: a header line, then per frame a line beginning
// "FRAME" and the planes. Only 4:2:0 progressive streams.

#include <cstdlib>
#include <cstring>

#include "base/image/image_convert.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io_backend.h"
#include "codecs/io/io_file_name.h"
#include "codecs/io/io_yuv4mpeg.h"

namespace {

// Reads and writes video files one frame per call, with y4m_open choosing the direction from
// io->type. When reading, y4m_parse_header supplies the size at open, and y4m_input_image checks
// the caller's planes against it before filling them. When writing, the header waits for the first
// picture, whose size then binds the later ones. The file, the size, the clock and the conversion
// buffer are kept in y4m_io_t, and y4m_close may be called repeatedly.
constexpr size_t kLineSize = 512;
// Size of the conversion buffer and so the limit for planar RGB input: 1920x1080 needs 3110400
// bytes and fits, 2560x1440 needs 5529600 and is refused.
constexpr int kConvertBytes = 4177920;

struct y4m_io_t {
  char name[IO_FILE_NAME_SIZE];
  FILE *file;
  // When writing, 0 x 0 means that the header has not been written yet.
  int width, height;
  y4m_header_t header;
  int64_t time_us;
  image_t convert;
  uint8_t *convert_buffer;
};

y4m_io_t *state_of(io_t *io) { return io_priv<y4m_io_t>(io); }

error_code y4m_set_parameter(io_t *io, const char *name, const char *value) {
  if (strcmp(name, "filename") != 0) return ERROR_INVALID_ARGUMENT;
  return io_file_name_set(state_of(io)->name, value);
}

// One line of at most 511 characters; the rest of a longer line is
// skipped. False at the end of the file.
bool read_line(FILE *f, char line[kLineSize]) {
  if (fgets(line, kLineSize, f) == nullptr) return false;
  // No newline means that the line was cut at 511 characters or that the file ends without one. In
  // both cases the loop stops at the next newline or the end, so the next read starts on a fresh
  // line.
  if (strchr(line, '\n') == nullptr) {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

error_code y4m_close(io_t *io) {
  y4m_io_t *s = state_of(io);
  small_free(s->convert_buffer);
  // Both pointers are cleared because y4m_open and y4m_destroy also call this, perhaps after an
  // earlier close.
  s->convert_buffer = nullptr;
  if (s->file != nullptr) fclose(s->file);
  s->file = nullptr;
  return ERROR_SUCCESS;
}

error_code y4m_destroy(io_t *io) {
  y4m_close(io);
  return io_priv_free(io);
}

error_code y4m_open(io_t *io) {
  y4m_io_t *s = state_of(io);
  // Opening again starts over: the old file and buffer go first, and the frame clock returns to
  // zero.
  y4m_close(io);
  s->time_us = 0;
  if (io->type == IO_TYPE_IMAGE_IN) {
    s->file = io_file_open(s->name, "rb");
    if (s->file == nullptr) return ERROR_INVALID_ARGUMENT;
    char line[kLineSize];
    if (!read_line(s->file, line)) return ERROR_END_OF_FILE;
    const error_code r = y4m_parse_header(line, &s->header);
    if (r != ERROR_SUCCESS) return r;
    s->width = s->header.width;
    s->height = s->header.height;
    return ERROR_SUCCESS;
  }
  s->file = io_file_open(s->name, "wb");
  if (s->file == nullptr) return ERROR_NOT_FOUND;
  // Clears the size of an earlier stream, so that the first picture writes a header again.
  s->width = s->height = 0;
  s->convert_buffer = static_cast<uint8_t *>(small_alloc(kConvertBytes));
  if (s->convert_buffer == nullptr) return ERROR_OUT_OF_MEMORY;
  memset(&s->convert, 0, sizeof s->convert);
  s->convert.raw = s->convert_buffer;
  s->convert.raw_size = kConvertBytes;
  return ERROR_SUCCESS;
}

bool read_rows(FILE *f, uint8_t *plane, int pitch, int bytes, int rows) {
  // Rows are read one at a time because the pitch may be wider than the row; the padding is left
  // alone. A short row means that the file ended inside a frame.
  for (int y = 0; y < rows; y++)
    if (fread(plane + static_cast<ptrdiff_t>(y) * pitch, 1, static_cast<size_t>(bytes), f) !=
        static_cast<size_t>(bytes))
      return false;
  return true;
}

error_code y4m_input_image(io_t *io, image_t *im, qz_time *capture_time) {
  y4m_io_t *s = state_of(io);
  if (s->file == nullptr || io->type != IO_TYPE_IMAGE_IN) return ERROR_NOT_OPEN;
  // A blank picture states its capacity in width and height. It may be larger than the frame and
  // is cut down to it, but only after its planes have been checked against its buffer.
  if (im->format == IMAGE_FORMAT_BLANK && im->width >= s->width && im->height >= s->height) {
    if (y4m_check_planes(im, s->width, s->height, true) != ERROR_SUCCESS)
      return ERROR_INVALID_ARGUMENT;
    im->format = IMAGE_FORMAT_I420;
    im->width = s->width;
    im->height = s->height;
  } else if (im->format != IMAGE_FORMAT_I420) {
    return ERROR_INVALID_ARGUMENT;
  }
  char line[kLineSize];
  if (!read_line(s->file, line)) return ERROR_END_OF_FILE;
  if (im->width != s->width || im->height != s->height) return ERROR_INVALID_ARGUMENT;
  if (y4m_check_planes(im, s->width, s->height, false) != ERROR_SUCCESS)
    return ERROR_INVALID_ARGUMENT;
  const int w = s->width, h = s->height;
  if (!read_rows(s->file, im->plane[0], im->pitch[0], w, h)) return ERROR_END_OF_FILE;
  // A frame one row high has no chroma rows, and y4m_check_planes has then not looked at the
  // chroma planes either.
  if (h >= 2 && (!read_rows(s->file, im->plane[1], im->pitch[1], w / 2, h / 2) ||
                 !read_rows(s->file, im->plane[2], im->pitch[2], w / 2, h / 2)))
    return ERROR_END_OF_FILE;
  const y4m_header_t &hd = s->header;
  // The clock advances before it is reported, so the first frame is stamped one interval after
  // zero. A rate of 30000:1001 adds 1001 * 1000000 / 30000 = 33366 microseconds; without a rate,
  // 33333 is used.
  s->time_us += hd.rate_num != 0 ? static_cast<int64_t>(hd.rate_den) * 1000000 / hd.rate_num : 33333;
  if (capture_time != nullptr) *capture_time = qz_dur_from_us(s->time_us);
  return ERROR_SUCCESS;
}

error_code y4m_output_image(io_t *io, image_t *in) {
  y4m_io_t *s = state_of(io);
  if (s == nullptr) return ERROR_INVALID_ARGUMENT;
  // The buffer is allocated only when opening for writing, so this also turns away a handle opened
  // for reading.
  if (s->file == nullptr || s->convert_buffer == nullptr) return ERROR_NOT_OPEN;
  const image_t *im = in;
  if (in->format == IMAGE_FORMAT_RGB_PLANAR) {
    const int w = in->width, h = in->height;
    // The size is worked out in 64 bits before anything is written to the buffer. Chroma sides
    // round down, as in the pitches below.
    if (w <= 0 || h <= 0 ||
        static_cast<int64_t>(w) * h + 2 * static_cast<int64_t>(w / 2) * (h / 2) > kConvertBytes)
      return ERROR_INVALID_ARGUMENT;
    const int pitches[3] = {w, w / 2, w / 2};
    image_make_helper(&s->convert, IMAGE_FORMAT_I420, w, h, s->convert_buffer, kConvertBytes, 3,
                      pitches);
    if (image_rgb_planar_to_i420(&s->convert, in) != ERROR_SUCCESS) return ERROR_INVALID_ARGUMENT;
    im = &s->convert;
  } else if (in->format != IMAGE_FORMAT_I420 && in->format != IMAGE_FORMAT_NV12) {
    return ERROR_INVALID_ARGUMENT;
  }
  // The size is stored only once the header has been written. It names no frame rate, so this
  // reader falls back to 33333 microseconds per frame on such a file.
  if (s->width == 0 && s->height == 0) {
    if (im->width <= 0 || im->height <= 0) return ERROR_INVALID_ARGUMENT;
    if (fprintf(s->file, "YUV4MPEG2 W%d H%d C420jpeg Ip\n", im->width, im->height) < 0)
      return ERROR_IO;
    s->width = im->width;
    s->height = im->height;
  } else if (im->width != s->width || im->height != s->height) {
    return ERROR_INVALID_ARGUMENT;
  }
  // Flushing after the frame brings a write error out in the call that caused it.
  if (fputs("FRAME\n", s->file) < 0 || !io_write_i420(s->file, im) || fflush(s->file) != 0)
    return ERROR_IO;
  return ERROR_SUCCESS;
}

// A decimal number, held to the int range (atoi has no bound).
int read_int(const char *text) {
  // Reading stops at the first character that is not a digit, so "30000:1001" gives 30000; text
  // without a number gives 0.
  const long long v = strtoll(text, nullptr, 10);
  return v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFF ? -0x7FFFFFFF : static_cast<int>(v);
}

}  // namespace

error_code y4m_parse_header(const char *line, y4m_header_t *h) {
  *h = y4m_header_t{};
  h->colour = Y4M_C420JPEG;
  h->interlace = 'p';
  // Tokens are kept to 254 characters, as the reader always has.
  char token[255];
  const char *p = line;
  bool first = true;
  for (;;) {
    while (*p == ' ') p++;
    if (*p == '\0' || *p == '\n') break;
    const size_t length = strcspn(p, " \n");
    const size_t kept = length < sizeof token - 1 ? length : sizeof token - 1;
    memcpy(token, p, kept);
    token[kept] = '\0';
    // Moves past the whole token, including any part too long to keep.
    p += length;
    if (first) {
      if (strcmp(token, "YUV4MPEG2") != 0) return ERROR_SYNTAX;
      first = false;
      continue;
    }
    // A token has at least one character here, so v points at worst to the closing zero.
    const char *v = token + 1;
    switch (token[0]) {
      case 'W': h->width = read_int(v); break;
      case 'H': h->height = read_int(v); break;
      case 'C': {
        // The index becomes the colour value, so this order must match the Y4M_ enum: "422" is
        // found at 4, which is Y4M_C422.
        static const char *const kSpaces[] = {"420jpeg", "420mpeg2", "420paldv", "411",
                                              "422",     "444",      "444alpha", "mono"};
        h->colour = Y4M_C420JPEG;
        for (int i = 0; i < 8; i++)
          if (strcmp(v, kSpaces[i]) == 0) h->colour = i;
        break;
      }
      case 'I': h->interlace = *v == 'p' || *v == 't' || *v == 'b' || *v == 'm' ? *v : '?'; break;
      case 'F':
      case 'A': {
        const char *colon = strchr(v, ':');
        if (colon == nullptr) break;
        const int num = read_int(v), den = read_int(colon + 1);
        if (token[0] == 'F') {
          h->rate_num = num;
          h->rate_den = den;
        } else {
          h->aspect_num = num;
          h->aspect_den = den;
        }
        break;
      }
      default: break;
    }
  }
  if (first) return ERROR_SYNTAX;
  // Checked after the loop because tokens may come in any order, and a repeated one replaces the
  // earlier value.
  if (h->interlace != 'p' || h->colour != Y4M_C420JPEG) return ERROR_NOT_SUPPORTED;
  if (h->width <= 0 || h->height <= 0 || h->width > IMAGE_MAX_WIDTH || h->height > IMAGE_MAX_HEIGHT)
    return ERROR_INVALID_ARGUMENT;
  return ERROR_SUCCESS;
}

error_code y4m_check_planes(const image_t *im, int width, int height, bool need_buffer) {
  const int rows[3] = {height, height / 2, height / 2};
  const int bytes[3] = {width, width / 2, width / 2};
  const int planes = height >= 2 ? 3 : 1;
  for (int i = 0; i < planes; i++) {
    if (im->plane[i] == nullptr || im->pitch[i] < bytes[i]) return ERROR_INVALID_ARGUMENT;
    if (rows[i] == 0) continue;
    if (im->raw == nullptr || im->raw_size <= 0) {
      if (need_buffer) return ERROR_INVALID_ARGUMENT;
      continue;
    }
    const int64_t start = im->plane[i] - im->raw;
    // The last row counts only its own bytes, not its full pitch. For a packed 640x480 frame the
    // second plane starts at 307200 and ends at 307200 + 239 * 320 + 320 = 384000.
    const int64_t end = start + static_cast<int64_t>(rows[i] - 1) * im->pitch[i] + bytes[i];
    if (start < 0 || end > im->raw_size) return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

QZ_INITDATA(io_yuv4mpeg_register) {
  const io_ops_t ops = {
      .nice_name = "YUV4MPEG",
      .name = "yuv4mpeg",
      .io_create = io_priv_create<y4m_io_t>,
      .io_open = y4m_open,
      .io_close = y4m_close,
      .io_destroy = y4m_destroy,
      .io_set_parameter = y4m_set_parameter,
      .io_get_parameter = io_get_nothing,
      .input_image = y4m_input_image,
      .output_image = y4m_output_image,
  };
  io_register(&ops);
}
