// "wav": reads a WAV file as a microphone or writes one as a speaker. The
// mode is fixed by the first read or write; the header of a written file
// is completed on close.
//
// The file name is refused when it does not fit (a cut name would open
// another file), and a header rate of 0 or above 384 kHz is refused (the
// frame clock divides by it).

#include "codecs/io/audio/io_wav.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/io/io_audio.h"
#include "codecs/io/io_backend.h"

namespace {

// Moves 16-bit samples between audio frames and a WAV file with a plain 44-byte header. The file
// is opened lazily: reading goes through start_reading and read_header, while the first non-empty
// wav_output creates the file and leaves room for the header, and from then on the mode bars the
// other direction. data_bytes counts what was written, so that finish_file, run by close and
// destroy, can fill in the sizes. wav_load_from_memory stands apart: it checks a mono file already
// in memory and shares only the byte helpers.
enum : int { MODE_UNUSED = 0, MODE_READ = 1, MODE_WRITE = 2, FILENAME_MAX_CHARS = 255 };
constexpr uint32_t kMaxRate = 384000;

struct wav_ctx {
  char filename[FILENAME_MAX_CHARS + 1];
  FILE *file;
  int mode;
  // Remembers a failed open or a bad header, so that later reads fail at once without trying the
  // file again.
  bool open_failed;
  uint32_t data_bytes;
  uint32_t sample_rate;
  int32_t channels;
  int32_t max_input_ms;
  uint32_t riff_data_length;
  qz_dur next_ts;
  // Offset of the first sample, taken right after the header was read; reset_input seeks back to
  // it.
  long data_position;
};

wav_ctx *ctx_of(io_t *io) { return io_priv<wav_ctx>(io); }

// Reads four bytes, lowest first, whatever the byte order of the machine: 80 BB 00 00 in hex gives
// 48000. The casts come before the shifts so that a high top byte does not run into the sign bit
// of an int.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Accepts one layout only: a 16-byte PCM format chunk followed directly by the data chunk. A file
// with another chunk in between is refused, since all fields are read at fixed offsets.
error_code read_header(wav_ctx *c) {
  uint8_t h[44];
  if (fread(h, 1, sizeof(h), c->file) != sizeof(h)) return ERROR_UNKNOWN;
  // Counts everything after the first 8 bytes of the file, that is 36 more header bytes plus the
  // samples. Requiring more than 35 keeps riff - 36 below from wrapping.
  const uint32_t riff = le32(h + 4);
  if (memcmp(h, "RIFF", 4) != 0 || riff <= 35 || memcmp(h + 8, "WAVEfmt ", 8) != 0 || le32(h + 16) != 16 ||
      le16(h + 20) != 1)
    return ERROR_UNKNOWN;
  // The channel count is a setting, not something learned from the file, so "channels" must be set
  // before the first read unless the file is mono.
  if (le16(h + 22) != c->channels) {
    QZ_ERROR(DEBUG_TEST, "Expecting %d channels, found %d!", c->channels, le16(h + 22));
    return ERROR_UNKNOWN;
  }
  const uint32_t rate = le32(h + 24);
  if (rate == 0 || rate > kMaxRate) {
    QZ_ERROR(DEBUG_IO, "WAV sample rate %u out of range", rate);
    return ERROR_UNKNOWN;
  }
  // Bytes per sample group must match the channels, for instance 4 for stereo, and the data length
  // must be exactly what the RIFF length leaves.
  if (le16(h + 32) != 2 * c->channels || le16(h + 34) != 16 || memcmp(h + 36, "data", 4) != 0 ||
      le32(h + 40) != riff - 36)
    return ERROR_UNKNOWN;
  c->sample_rate = rate;
  c->riff_data_length = riff - 36;
  c->data_position = ftell(c->file);
  return ERROR_SUCCESS;
}

// Opens the file for reading on first use; 2 when writing or unopenable,
// 1 for a bad header.
error_code start_reading(wav_ctx *c) {
  if (c->mode == MODE_WRITE) return ERROR_INVALID_ARGUMENT;
  if (c->mode == MODE_READ) return c->open_failed ? ERROR_INVALID_ARGUMENT : ERROR_SUCCESS;
  // Set before the open is tried, so a failure also fixes the mode and the next call takes the
  // early return above.
  c->mode = MODE_READ;
  c->next_ts = 0;
  c->file = fopen(c->filename, "rbe");
  if (c->file == nullptr) {
    c->open_failed = true;
    return ERROR_INVALID_ARGUMENT;
  }
  error_code err = read_header(c);
  if (err != ERROR_SUCCESS) {
    fclose(c->file);
    c->file = nullptr;
    c->open_failed = true;
  }
  return err;
}

error_code wav_create(io_t *io) {
  error_code err = io_priv_create<wav_ctx>(io);
  if (err != ERROR_SUCCESS) return err;
  ctx_of(io)->channels = 1;
  // Minus one means no limit, because wav_input applies the cap only when it is above 0.
  ctx_of(io)->max_input_ms = -1;
  return ERROR_SUCCESS;
}

error_code wav_set_parameter(io_t *io, const char *name, const char *value) {
  wav_ctx *c = ctx_of(io);
  if (value == nullptr) return ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "filename") == 0) {
    // The array has one place more than this limit, so the strcpy below also has room for the
    // closing zero.
    if (strlen(value) > FILENAME_MAX_CHARS) {
      QZ_ERROR(DEBUG_IO, "WAV file name longer than %d characters", FILENAME_MAX_CHARS);
      return ERROR_INVALID_ARGUMENT;
    }
    strcpy(c->filename, value);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "channels") == 0) return sscanf(value, "%d", &c->channels) == 1 ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "max_input_ms") == 0)
    return sscanf(value, "%d", &c->max_input_ms) == 1 ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
  // Rewinds the samples only: next_ts is left alone, so timestamps keep rising across the jump.
  if (strcmp(name, "reset_input") == 0 && strcmp(value, "1") == 0 && c->mode == MODE_READ && c->file != nullptr)
    return fseek(c->file, c->data_position, SEEK_SET) == 0 ? ERROR_SUCCESS : ERROR_UNKNOWN;
  return ERROR_INVALID_ARGUMENT;
}

error_code wav_get_parameter(io_t *io, const char *name, void *buffer, size_t size) {
  wav_ctx *c = ctx_of(io);
  if (strcmp(name, "next_ts") == 0) {
    if (size != 8) return ERROR_INVALID_ARGUMENT;
    const int64_t v = c->next_ts;
    memcpy(buffer, &v, 8);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "sample_rate") == 0) {
    if (size != 4) return ERROR_INVALID_ARGUMENT;
    if (c->mode == MODE_WRITE) return ERROR_INVALID_ARGUMENT;
    // Reads the header if that has not happened yet, so the rate can be asked for before the first
    // wav_input. This also fixes the mode to reading.
    start_reading(c);
    memcpy(buffer, &c->sample_rate, 4);
    return ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;
}

error_code wav_input(io_t *io, io_audio_frame_t *frame) {
  wav_ctx *c = ctx_of(io);
  error_code err = start_reading(c);
  if (err != ERROR_SUCCESS) return err;
  // number_of_samples carries the room in the frame on the way in and the count read on the way
  // out.
  uint64_t capacity = frame->number_of_samples;
  if (c->max_input_ms > 0) {
    // A limit of 20 ms on a mono file at 48000 gives 20 * 1 * 48000 / 1000 = 960 samples. The
    // casts make the product 64 bits wide, as it can outgrow 32.
    const uint64_t limit = static_cast<uint64_t>(c->max_input_ms) * static_cast<uint64_t>(c->channels) *
                           c->sample_rate / 1000;
    if (limit < capacity) capacity = limit;
  }
  frame->sample_rate = c->sample_rate;
  const size_t got = fread(frame->samples, 2, capacity, c->file);
  frame->number_of_samples = got;
  // The frame gets the time of its first sample; only then does next_ts move on, by 10 ms for 480
  // samples at 48000.
  frame->timestamp = c->next_ts;
  c->next_ts += qz_dur_from_ms(static_cast<int64_t>(got * 1000 / c->sample_rate));
  // A short read at the end of the file still succeeds with the samples it got; ERROR_NO_DATA
  // comes with the next, empty one.
  if (got == 0) {
    if (ferror(c->file)) return ERROR_UNKNOWN;
    if (feof(c->file)) return ERROR_NO_DATA;
  }
  return ERROR_SUCCESS;
}

error_code wav_output(io_t *io, io_audio_frame_t *frame) {
  wav_ctx *c = ctx_of(io);
  // Comes before the mode is looked at, so an empty frame neither creates the file nor fixes the
  // mode.
  if (frame->number_of_samples == 0) return ERROR_SUCCESS;
  if (c->mode == MODE_READ) return ERROR_INVALID_ARGUMENT;
  if (c->mode == MODE_UNUSED) {
    c->mode = MODE_WRITE;
    c->file = fopen(c->filename, "wbe");
    if (c->file == nullptr) {
      c->open_failed = true;
      return ERROR_INVALID_ARGUMENT;
    }
    // The first frame sets the rate of the whole file; a later frame with another rate is refused
    // below, as the header holds just one.
    c->sample_rate = static_cast<uint32_t>(frame->sample_rate);
    // Leaves the first 44 bytes for the header, which finish_file writes once the data length is
    // known.
    if (fseek(c->file, 44, SEEK_SET) != 0) return ERROR_UNKNOWN;
  }
  // Catches writes after a failed open or after a close, where the mode is already set but there
  // is no file.
  if (c->file == nullptr) return ERROR_INVALID_ARGUMENT;
  if (frame->sample_rate != c->sample_rate) return ERROR_INVALID_ARGUMENT;
  if (fwrite(frame->samples, 2, frame->number_of_samples, c->file) != frame->number_of_samples)
    return ERROR_UNKNOWN;
  c->data_bytes += static_cast<uint32_t>(2 * frame->number_of_samples);
  return ERROR_SUCCESS;
}

// Ends with a null file, so a second call does nothing and destroy may follow close.
void finish_file(wav_ctx *c) {
  if (c->file == nullptr) return;
  if (c->mode == MODE_WRITE) {
    uint8_t h[44];
    memcpy(h, "RIFF", 4);
    // The RIFF length leaves out its own first 8 bytes: 960 data bytes give 996, in a file of
    // 1004.
    put32(h + 4, c->data_bytes + 36);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, static_cast<uint16_t>(c->channels));
    put32(h + 24, c->sample_rate);
    // Bytes per second: mono at 48000 gives 1 * 2 * 48000 = 96000.
    put32(h + 28, static_cast<uint32_t>(c->channels) * 2 * c->sample_rate);
    put16(h + 32, static_cast<uint16_t>(c->channels * 2));
    put16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put32(h + 40, c->data_bytes);
    if (fseek(c->file, 0, SEEK_SET) != 0 || fwrite(h, 1, sizeof(h), c->file) != sizeof(h))
      QZ_ERROR(DEBUG_IO, "Failed to write the WAV header of %s", c->filename);
  }
  fclose(c->file);
  c->file = nullptr;
}

error_code wav_close(io_t *io) {
  finish_file(ctx_of(io));
  return ERROR_SUCCESS;
}

error_code wav_destroy(io_t *io) {
  // Completes the header of a written file even when the io was never closed.
  finish_file(ctx_of(io));
  return io_priv_free(io);
}

}  // namespace

error_code wav_load_from_memory(const void *data, size_t size, audio_frame_t *frame, int16_t *buffer,
                                size_t buffer_size) {
  const auto *p = static_cast<const uint8_t *>(data);
  // The fixed offsets read below end at byte 44, so this test must come before any of them.
  if (size < 44) {
    QZ_DEBUG(DEBUG_IO, "invalid input size %zd", size);
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  if (memcmp(p, "RIFF", 4) != 0) {
    QZ_DEBUG(DEBUG_IO, "invalid RIFF chunk id %08X", le32(p));
    return ERROR_UNKNOWN;
  }
  const uint32_t riff = le32(p + 4);
  if (riff <= 35) {
    QZ_DEBUG(DEBUG_IO, "invalid RIFF chunk length %u", riff);
    return ERROR_UNKNOWN;
  }
  if (size < riff) {
    QZ_DEBUG(DEBUG_IO, "invalid input size %zd, RIFF chunk length %u", size, riff);
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  // All values are fetched when the table is built; the loop then reports the first bad entry in
  // table order and stops.
  struct check {
    bool bad;
    const char *format;
    uint32_t value;
  } checks[] = {
      {memcmp(p + 8, "WAVE", 4) != 0, "invalid RIFF chunk format %08X", le32(p + 8)},
      {memcmp(p + 12, "fmt ", 4) != 0, "invalid FMT chunk id %08X", le32(p + 12)},
      {le32(p + 16) != 16, "invalid FMT chunk length %u", le32(p + 16)},
      {le16(p + 20) != 1, "invalid FMT chunk format %04X", le16(p + 20)},
      {le16(p + 22) != 1, "invalid FMT chunk number of channels %04X", le16(p + 22)},
      {le16(p + 34) != 16, "invalid FMT chunk bits-per-sample %u", le16(p + 34)},
      {memcmp(p + 36, "data", 4) != 0, "invalid DATA chunk id %08X", le32(p + 36)},
  };
  for (const check &c : checks)
    if (c.bad) {
      QZ_DEBUG(DEBUG_IO, c.format, c.value);
      return ERROR_UNKNOWN;
    }
  const uint32_t d = le32(p + 40);
  // The sum is taken in 64 bits because a huge data length would wrap in 32: 4294967295 plus 36
  // would come out as 35.
  if (static_cast<uint64_t>(d) + 36 != riff) {
    QZ_DEBUG(DEBUG_IO, "invalid DATA chunk length %u expected %u", d, riff - 36);
    return ERROR_UNKNOWN;
  }
  // The copy is 8 bytes shorter than the data chunk; a chunk shorter than
  // that holds nothing.
  const uint32_t copy = d >= 8 ? d - 8 : 0;
  // buffer_size counts samples, hence the factor 2: a copy of 960 bytes needs a buffer_size of at
  // least 480.
  if (buffer_size * 2 < copy) {
    QZ_DEBUG(DEBUG_IO, "not enough memory to copy entire data, available %zd, required %u", buffer_size * 2, copy);
    return ERROR_OUT_OF_MEMORY;
  }
  frame->sample_rate = le32(p + 24);
  frame->number_of_samples = copy / 2;
  // The frame points into the caller's buffer, which must outlive it.
  frame->samples = buffer;
  frame->timestamp = 0;
  // Stays inside the input: with d = 968 the RIFF length is 1004, which size was checked to reach,
  // and the copy of 960 bytes from offset 44 ends exactly at 1004.
  if (copy > 0) memcpy(buffer, p + 44, copy);
  QZ_DEBUG(DEBUG_IO, "load frame, sample-rate %lu, samples %lu, size %zd",
           static_cast<unsigned long>(frame->sample_rate), static_cast<unsigned long>(frame->number_of_samples), size);
  return ERROR_SUCCESS;
}

QZ_INITDATA(io_wav_register) {
  io_ops_t ops{};
  ops.nice_name = "WAV file";
  ops.name = "wav";
  ops.io_create = wav_create;
  // Opening does nothing because the direction is not known until the first read or write.
  ops.io_open = io_nothing;
  ops.io_close = wav_close;
  ops.io_destroy = wav_destroy;
  ops.io_set_parameter = wav_set_parameter;
  ops.io_get_parameter = wav_get_parameter;
  ops.input_audio = wav_input;
  ops.output_audio = wav_output;
  io_register(&ops);
}
