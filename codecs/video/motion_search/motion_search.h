#pragma once
// Block motion search: for one 16x16 luma block of the current picture, the
// displacement into the reference picture with the lowest SAD plus vector
// cost. Vectors are in quarter pixels; the context is read-only while a
// picture is searched, so blocks may be searched from several threads.

#include <cstdint>

#include "base/image/image.h"

enum : int32_t {
  MOTION_SEARCH_NONE = 0,
  MOTION_SEARCH_FULL = 1,
  MOTION_SEARCH_PREDICTOR = 2,
  MOTION_SEARCH_RANDOM = 3,
  MOTION_SEARCH_DESCENT = 4,
  MOTION_SEARCH_WORST_COST = 0x7FFFFFFF,
};

struct motion_search_t;
struct motion_search_request_t;

typedef int32_t (*motion_search_cost_function)(const motion_search_t *search,
                                               const motion_search_request_t *request, int32_t vx,
                                               int32_t vy);

struct motion_search_t {
  int32_t type;
  int32_t range;  // whole pixels, full search
  const image_t *current;
  const image_t *reference;
  motion_search_cost_function cost;
  int32_t half_pel;
  int32_t min_x, max_x, min_y, max_y;  // quarter pixels
  int32_t margin_left, margin_right, margin_top, margin_bottom;
  // Set by motion_search_init.
  int32_t width, height;
  int32_t current_pitch, reference_pitch;
};

struct motion_search_request_t {
  int32_t x, y;    // whole pixels
  int32_t px, py;  // predictor, quarter pixels
  const uint8_t *current_block;
  const uint8_t *reference_block;
  int32_t vx, vy;
  int32_t cost;
  // More starting points the descent weighs beside zero and the predictor
  // (quarter pixels, x and y in turn), such as neighbours' vectors; none
  // when null.
  const int32_t *starts;
  int32_t start_count;
};

void motion_search_init(motion_search_t *search);
void motion_search_block(const motion_search_t *search, motion_search_request_t *request);

int32_t motion_search_zero_cost(const motion_search_t *search, const motion_search_request_t *request,
                                int32_t vx, int32_t vy);
bool motion_search_valid(const motion_search_t *search, const motion_search_request_t *request, int32_t vx,
                         int32_t vy);
// Sum of absolute differences of two 16x16 blocks.
uint32_t motion_search_sad16(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch);
