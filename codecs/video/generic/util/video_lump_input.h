#pragma once
// Splits raw H.264 (Annex B) and H.263 files into coded units, one lump at
// a time, through a fixed window.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/video/generic/util/lump_stream.h"

enum : size_t { VIDEO_LUMP_INPUT_WINDOW = 524288 };

struct video_lump_input_t {
  uint32_t kind;  // VIDEO_CODEC_ID: 3 and 4 H.264, 5 H.263
  int file;       // descriptor, -1 when closed
  bool refill;
  int chunk;  // largest single read; 0 or less: as much as fits
  uint8_t buffer[VIDEO_LUMP_INPUT_WINDOW];
  size_t fill;
  size_t pos;
};

error_code video_lump_input_open(video_lump_input_t *reader, uint32_t kind, const char *path,
                                 int chunk);
// lump->data must hold the window size plus 8 bytes. 9 at the end of the file.
error_code video_lump_input_read(video_lump_input_t *reader, lump_t *lump);
error_code video_lump_input_close(video_lump_input_t *reader);
