#pragma once
// Where the decoder's memory goes for a maximum size and outstanding count.

#include <cstdint>

struct h263_decode_plan_t {
  int32_t mb_count;
  int32_t pictures;
  int32_t picture_bytes;
  uintptr_t mbs_offset;
  uintptr_t entries_offset;
  uintptr_t first_picture_offset;
  uintptr_t decode_bytes;
  int32_t pages;
};

// False when the size or count is out of range or the pictures need more
// than the decoder's eight pages.
bool h263_decode_plan(int32_t max_width, int32_t max_height, int32_t outstanding, h263_decode_plan_t *plan);
