#pragma once
// The YUV4MPEG2 header line and the checks the reader makes before it
// writes into a caller's picture.

#include "base/image/image.h"
#include "base/qzc/debug/error.h"

enum : int {
  Y4M_C420JPEG = 0, Y4M_C420MPEG2, Y4M_C420PALDV, Y4M_C411, Y4M_C422, Y4M_C444, Y4M_C444ALPHA,
  Y4M_CMONO
};

struct y4m_header_t {
  int width, height;
  int colour;     // Y4M_C*
  char interlace; // 'p', 't', 'b', 'm', or '?' for unknown
  int rate_num, rate_den;
  int aspect_num, aspect_den;
};

// 13 when the first token is not YUV4MPEG2, 3 for anything but 4:2:0
// progressive, 2 for a size outside 1..4096 x 1..2160.
error_code y4m_parse_header(const char *line, y4m_header_t *header);

// 0 when the picture has the planes of a width x height I420 frame, each
// pitch at least its row and every row inside the picture's buffer. A
// picture without a known buffer passes only when need_buffer is false
// (I420 pictures laid out by their owner over memory of its own).
error_code y4m_check_planes(const image_t *image, int width, int height, bool need_buffer);
