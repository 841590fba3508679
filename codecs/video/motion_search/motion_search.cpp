// Whole-pixel searches by five rules, and the half-pixel refinement of the
// descent over interpolated blocks built once per call.

#include "codecs/video/motion_search/motion_search.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/qzc/debug/debug.h"

uint32_t motion_search_sad16(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
#if defined(__SSE2__)
  __m128i sum = _mm_setzero_si128();
  for (int r = 0; r < 16; r++, a += a_pitch, b += b_pitch) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(x, y));
  }
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
#else
  uint32_t sum = 0;
  for (int r = 0; r < 16; r++, a += a_pitch, b += b_pitch)
    for (int c = 0; c < 16; c++) sum += static_cast<uint32_t>(abs(a[c] - b[c]));
  return sum;
#endif
}

int32_t motion_search_zero_cost(const motion_search_t *, const motion_search_request_t *, int32_t, int32_t) {
  return 0;
}

void motion_search_init(motion_search_t *s) {
  s->current_pitch = s->current->pitch[0];
  s->reference_pitch = s->reference->pitch[0];
  s->width = s->current->width;
  s->height = s->current->height;
  if (s->current->width != s->reference->width || s->current->height != s->reference->height)
    QZ_WARN(DEBUG_VIDEO, "Image sizes don't match (current %dx%d reference %dx%d).", s->current->width,
            s->current->height, s->reference->width, s->reference->height);
  if (!s->cost) {
    QZ_TRACE(DEBUG_VIDEO, "No vector cost function defined.");
    s->cost = motion_search_zero_cost;
  }
}

bool motion_search_valid(const motion_search_t *s, const motion_search_request_t *r, int32_t vx, int32_t vy) {
  if (vx < s->min_x || vx > s->max_x || vy < s->min_y || vy > s->max_y) return false;
  const int64_t left = int64_t{4} * r->x + vx, top = int64_t{4} * r->y + vy;
  return left >= s->margin_left && left + 64 <= int64_t{4} * s->width + s->margin_right &&
         top >= s->margin_top && top + 64 <= int64_t{4} * s->height + s->margin_bottom;
}

namespace {

// SAD of a whole-pixel candidate plus its vector cost.
int32_t whole_cost(const motion_search_t *s, const motion_search_request_t *r, int32_t vx, int32_t vy) {
  const uint8_t *ref = r->reference_block + (vy / 4) * s->reference_pitch + vx / 4;
  return static_cast<int32_t>(motion_search_sad16(r->current_block, s->current_pitch, ref, s->reference_pitch)) +
         s->cost(s, r, vx, vy);
}

void full_search(const motion_search_t *s, motion_search_request_t *r) {
  int32_t best_x = 0, best_y = 0, best = MOTION_SEARCH_WORST_COST;
  const int32_t reach = 4 * s->range;
  for (int32_t vy = -reach; vy <= reach; vy += 4)
    for (int32_t vx = -reach; vx <= reach; vx += 4) {
      if (!motion_search_valid(s, r, vx, vy)) continue;
      const int32_t c = whole_cost(s, r, vx, vy);
      if (c < best) {
        best = c;
        best_x = vx;
        best_y = vy;
      }
    }
  r->vx = best_x;
  r->vy = best_y;
  r->cost = best;
}

int32_t truncate_to_pixel(int32_t v) { return v / 4 * 4; }

// The half-pel refinement around the whole-pixel centre (cx, cy). Only
// samples of the window [x - 1, x + 16] x [y - 1, y + 16] are read, which
// the validity of (cx - 2, cy - 2) and (cx + 2, cy + 2) keeps inside the
// reference.
void refine_half(const motion_search_t *s, motion_search_request_t *r, int32_t cx, int32_t cy, int32_t whole) {
  // Row i, column j of a buffer is the sample at offset (j - 1, i - 1).
  uint8_t h[18][18], v[18][18], d[18][18];
  const int pitch = s->reference_pitch;
  const uint8_t *base = r->reference_block + (cy / 4) * pitch + cx / 4;
  auto average = [](uint8_t a, uint8_t b) { return static_cast<uint8_t>((a + b + 1) >> 1); };
#if defined(__SSE2__)
  // The rounded average of two bytes is one instruction for sixteen of them
  // (each row's seventeenth sample is done alone).
  auto average16 = [](uint8_t *out, const uint8_t *a, const uint8_t *b) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i *>(b))));
  };
  for (int i = 0; i < 18; i++) {
    const uint8_t *row = base + (i - 1) * pitch - 1;
    average16(h[i], row, row + 1);
    h[i][16] = average(row[16], row[17]);
  }
  for (int i = 0; i < 17; i++) {
    const uint8_t *row = base + (i - 1) * pitch;
    average16(&v[i][1], row, row + pitch);
  }
  for (int i = 0; i < 17; i++) {
    average16(d[i], h[i], h[i + 1]);
    d[i][16] = average(h[i][16], h[i + 1][16]);
  }
#else
  for (int i = 0; i < 18; i++) {
    const uint8_t *row = base + (i - 1) * pitch - 1;
    for (int j = 0; j < 17; j++) h[i][j] = average(row[j], row[j + 1]);
  }
  for (int i = 0; i < 17; i++) {
    const uint8_t *row = base + (i - 1) * pitch;
    for (int j = 1; j < 17; j++) v[i][j] = average(row[j - 1], row[j - 1 + pitch]);
  }
  for (int i = 0; i < 17; i++)
    for (int j = 0; j < 17; j++) d[i][j] = average(h[i][j], h[i + 1][j]);
#endif
  struct candidate {
    int32_t dx, dy;
    const uint8_t (*block)[18];
    int row, column;
  };
  // Window origins: H[i][j] lies half a sample right of sample (j - 1, i - 1).
  const candidate candidates[8] = {
      {-2, 0, h, 1, 0}, {2, 0, h, 1, 1}, {0, -2, v, 0, 1}, {0, 2, v, 1, 1},
      {-2, -2, d, 0, 0}, {2, -2, d, 0, 1}, {-2, 2, d, 1, 0}, {2, 2, d, 1, 1},
  };
  int32_t best = whole, best_x = cx, best_y = cy;
  for (const candidate &c : candidates) {
    const int32_t vx = cx + c.dx, vy = cy + c.dy;
    if (!motion_search_valid(s, r, vx, vy)) continue;
    const int32_t cost =
        static_cast<int32_t>(motion_search_sad16(r->current_block, s->current_pitch, &c.block[c.row][c.column], 18)) +
        s->cost(s, r, vx, vy);
    if (cost < best) {
      best = cost;
      best_x = vx;
      best_y = vy;
    }
  }
  if (best < whole) {
    r->vx = best_x;
    r->vy = best_y;
    r->cost = best;
  }
}

void descent(const motion_search_t *s, motion_search_request_t *r) {
  const int32_t c0 = whole_cost(s, r, 0, 0);
  int32_t cx = 0, cy = 0, best = c0;
  if (abs(r->px) > 3 || abs(r->py) > 3) {
    const int32_t qx = truncate_to_pixel(r->px), qy = truncate_to_pixel(r->py);
    if (motion_search_valid(s, r, qx, qy)) {
      const int32_t c = whole_cost(s, r, qx, qy);
      if (c < c0) {
        cx = qx;
        cy = qy;
        best = c;
      }
    }
  }
  for (int32_t i = 0; r->starts && i < r->start_count; i++) {
    const int32_t qx = truncate_to_pixel(r->starts[2 * i]), qy = truncate_to_pixel(r->starts[2 * i + 1]);
    if ((qx == cx && qy == cy) || !motion_search_valid(s, r, qx, qy)) continue;
    const int32_t c = whole_cost(s, r, qx, qy);
    if (c < best) {
      cx = qx;
      cy = qy;
      best = c;
    }
  }
  static const int32_t steps[4][2] = {{0, -4}, {0, 4}, {-4, 0}, {4, 0}};
  // The step back to the last centre costs more than that centre did, so it
  // never wins and is not costed again.
  int came_from = -1;
  for (bool lowered = true; lowered;) {
    lowered = false;
    int32_t nx = cx, ny = cy;
    int moved = -1;
    for (int i = 0; i < 4; i++) {
      if (i == came_from) continue;
      const auto &step = steps[i];
      const int32_t vx = cx + step[0], vy = cy + step[1];
      if (!motion_search_valid(s, r, vx, vy)) continue;
      const int32_t c = whole_cost(s, r, vx, vy);
      if (c < best) {
        best = c;
        nx = vx;
        ny = vy;
        lowered = true;
        moved = i;
      }
    }
    cx = nx;
    cy = ny;
    came_from = moved ^ 1;
  }
  r->vx = cx;
  r->vy = cy;
  r->cost = best;
  if (s->half_pel && motion_search_valid(s, r, cx - 2, cy - 2) && motion_search_valid(s, r, cx + 2, cy + 2))
    refine_half(s, r, cx, cy, best);
}

void random_search(const motion_search_t *s, motion_search_request_t *r) {
  const int32_t span_x = s->max_x - s->min_x + 1, span_y = s->max_y - s->min_y + 1;
  for (int i = 0; i < 64 && span_x > 0 && span_y > 0; i++) {
    const int32_t vx = s->min_x + (rand() >> 3) % span_x;
    const int32_t vy = s->min_y + (rand() >> 3) % span_y;
    if (motion_search_valid(s, r, vx, vy)) {
      r->vx = vx;
      r->vy = vy;
      return;
    }
  }
  QZ_DEBUG(DEBUG_VIDEO, "Failing random search?");
  r->vx = r->vy = 0;
}

// The cost of a vector a rule chose without costing it: its SAD at the
// whole pixel it lies on plus its vector cost.
void cost_chosen(const motion_search_t *s, motion_search_request_t *r) {
  r->cost = whole_cost(s, r, truncate_to_pixel(r->vx), truncate_to_pixel(r->vy));
}

}  // namespace

void motion_search_block(const motion_search_t *s, motion_search_request_t *r) {
  r->current_block = s->current->plane[0] + r->y * s->current_pitch + r->x;
  r->reference_block = s->reference->plane[0] + r->y * s->reference_pitch + r->x;
  int32_t type = s->type;
  if (type < 0 || type > MOTION_SEARCH_DESCENT) {
    QZ_ERROR(DEBUG_VIDEO, "No search type %d.", type);
    type = MOTION_SEARCH_NONE;
  }
  switch (type) {
    case MOTION_SEARCH_FULL:
      full_search(s, r);
      return;
    case MOTION_SEARCH_PREDICTOR:
      if (motion_search_valid(s, r, r->px, r->py)) {
        r->vx = r->px;
        r->vy = r->py;
      } else {
        r->vx = r->vy = 0;
      }
      break;
    case MOTION_SEARCH_RANDOM:
      random_search(s, r);
      break;
    case MOTION_SEARCH_DESCENT:
      descent(s, r);
      return;
    default:
      r->vx = r->vy = 0;
      break;
  }
  cost_chosen(s, r);
}
