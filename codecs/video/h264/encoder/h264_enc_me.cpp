// Motion search: candidates are ranked by SAD plus the estimated bits of
// their vector difference, weighted by the macroblock's lambda.
#include "codecs/video/h264/encoder/h264_enc_me.h"

#include <cmath>
#include <cstring>

#include "codecs/video/h264/encoder/h264_enc_ctx.h"
#include "codecs/video/h264/encoder/h264_enc_sad.h"

namespace {

constexpr uint32_t kWorst = 0x7FFFFFFF;

std::array<int32_t, 1200> make_mv_bits() {
  std::array<int32_t, 1200> bits{};
  for (size_t v = 0; v < bits.size(); v++)
    bits[v] = static_cast<int32_t>(
        std::floor(65536.0 * (0.718 + 2.0 * std::log2(static_cast<double>(v) + 1.0) + (v > 0 ? 1.0 : 0.0))));
  return bits;
}

uint32_t mv_bits_of(int32_t difference) {
  uint32_t d = static_cast<uint32_t>(difference < 0 ? -difference : difference);
  return static_cast<uint32_t>(h264_mv_bits[d < 1199 ? d : 1199]);
}

// Evaluates one candidate; a strictly lower cost becomes the best. The
// vector's bits only add to its SAD: one already at the best cost loses
// without them.
bool consider(h264_me_state_t *state, uint32_t sad, int32_t mx, int32_t my) {
  if (sad >= state->best_cost) return false;
  const uint32_t cost = h264_me_cost(state, sad, mx, my);
  if (cost >= state->best_cost) return false;
  state->best_cost = cost;
  state->best_sad = sad;
  state->best_mv_x = mx;
  state->best_mv_y = my;
  return true;
}

int clamp(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

enum direction { kUp, kDown, kLeft, kRight };

struct offset {
  int dx, dy;
  direction dir;
};

// Positions around the diamond's centre already evaluated: rows dy -2..+2
// in bytes 0..4, bit 3 - dx of each for dx -4..+3.
struct visited_window {
  uint64_t rows = 0;
  static constexpr uint64_t kBytes = 0x0101010101ull;  // bit 0 of each row
  bool test_and_set(int dx, int dy) {
    const uint64_t bit = uint64_t{1} << (8 * (dy + 2) + 3 - dx);
    if (rows & bit) return true;
    rows |= bit;
    return false;
  }
  // The centre moves by (mx, my), each in -2..+2: a row's bits shift by mx
  // within their byte, and the rows by my.
  void move(int mx, int my) {
    const uint64_t shifted = mx >= 0 ? rows << mx & kBytes * (0xFFu << mx & 0xFFu) : rows >> -mx & kBytes * (0xFFu >> -mx);
    rows = (my >= 0 ? shifted >> (8 * my) : shifted << (-8 * my)) & (kBytes * 0xFF);
  }
};

// The 16x16 block at an offset of whole (sx, sy) and half (hx, hy) samples
// from the displaced block, among the reference and the three half planes.
struct subsample_planes {
  static constexpr int kPitch = 24;
  // H: columns i = 0..18 at i - 1/2, rows j = -1..17; V: columns -1..16,
  // rows j = 0..17 at j - 1/2; C: columns 0..17, rows 0..17 at (i - 1/2, j - 1/2).
  uint8_t h[19 * kPitch], v[18 * kPitch], c[18 * kPitch];
  const uint8_t *ref;
  int ref_pitch;

  subsample_planes(const uint8_t *displaced, int pitch) : ref(displaced), ref_pitch(pitch) {
    // Rows of 19 or 18 as two overlapping runs of 16, which compilers turn
    // into packed averages.
    for (int j = -1; j <= 17; j++) {
      const uint8_t *row = ref + static_cast<ptrdiff_t>(j) * ref_pitch;
      avg_row(row - 1, row, h + (j + 1) * kPitch, 19);
    }
    for (int j = 0; j <= 17; j++) {
      const uint8_t *row = ref + static_cast<ptrdiff_t>(j) * ref_pitch - 1;
      avg_row(row - ref_pitch, row, v + j * kPitch, 18);
    }
    for (int j = 0; j <= 17; j++) avg_row(h + j * kPitch, h + (j + 1) * kPitch, c + j * kPitch, 18);
  }
  static void avg16(const uint8_t *__restrict a, const uint8_t *__restrict b, uint8_t *__restrict out) {
    for (int i = 0; i < 16; i++) out[i] = static_cast<uint8_t>((a[i] + b[i] + 1) >> 1);
  }
  static void avg_row(const uint8_t *a, const uint8_t *b, uint8_t *out, int n) {
    avg16(a, b, out);
    avg16(a + n - 16, b + n - 16, out + n - 16);
  }

  // The block at a quarter-sample offset (ox, oy) from the displaced block,
  // each component a multiple of 2 in -4..+4.
  const uint8_t *block(int ox, int oy, int *pitch) const {
    const bool half_x = ox % 4 != 0, half_y = oy % 4 != 0;
    if (!half_x && !half_y) {
      *pitch = ref_pitch;
      return ref + static_cast<ptrdiff_t>(oy / 4) * ref_pitch + ox / 4;
    }
    *pitch = kPitch;
    const int i = ox == 2 ? 1 : 0, j = oy == 2 ? 1 : 0;  // at -2 the plane's own column or row
    if (half_x && half_y) return c + j * kPitch + i;
    if (half_x) return h + (oy / 4 + 1) * kPitch + i;
    return v + j * kPitch + ox / 4 + 1;
  }
};

}  // namespace

const std::array<uint16_t, 52> h264_lambda_me = {
    1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,  5,
    6,  6,  7,  8,  8,  9,  11, 12, 13, 15, 16, 18, 21, 23, 26, 29, 32, 36, 41, 46, 51, 58, 64, 72, 81, 91};

const std::array<int32_t, 1200> h264_mv_bits = make_mv_bits();

h264_me_state_t h264_me_state_initial(int32_t pred_mv_x, int32_t pred_mv_y) {
  h264_me_state_t s{};
  s.best_sad = kWorst;
  s.best_cost = kWorst;
  s.pred_mv_x = pred_mv_x;
  s.pred_mv_y = pred_mv_y;
  return s;
}

uint32_t h264_me_cost(const h264_me_state_t *state, uint32_t sad, int32_t mx, int32_t my) {
  const uint32_t bits = mv_bits_of(mx - state->pred_mv_x) + mv_bits_of(my - state->pred_mv_y);
  return sad + ((bits * state->lambda + 65535u) >> 16);
}

void h264_me_full_search(int x, int y, int width, int height, const uint8_t *cur, int cur_pitch, const uint8_t *ref,
                         int ref_pitch, int range, h264_me_state_t *state) {
  if (range < 0) return;
  for (int dy = -range; dy <= range; dy++) {
    if (y + dy < -15 || y + dy >= height) continue;
    for (int dx = -range; dx <= range; dx++) {
      if (x + dx < -15 || x + dx >= width) continue;
      const uint32_t sad = h264_sad_16x16(cur, cur_pitch, ref + static_cast<ptrdiff_t>(dy) * ref_pitch + dx, ref_pitch);
      consider(state, sad, 4 * dx, 4 * dy);
    }
  }
}

void h264_me_diamond_search(int x, int y, int width, int height, const uint8_t *cur, int cur_pitch,
                            const uint8_t *ref, int ref_pitch, int range, h264_me_state_t *state) {
  auto block = [&](int dx, int dy) { return ref + static_cast<ptrdiff_t>(dy) * ref_pitch + dx; };
  const int32_t px = state->pred_mv_x, py = state->pred_mv_y;
  // The predictor's whole-sample position, held like every other candidate
  // within -16..width and -16..height: a far neighbour's vector would read
  // beyond the reference's replicated border.
  const int pdx = clamp(x + (px >> 2), -16, width) - x, pdy = clamp(y + (py >> 2), -16, height) - y;
  const bool predictor = !(px >= 0 && px <= 3 && py >= 0 && py <= 3);
  if (predictor) {
    const uint32_t sad = h264_sad_16x16(cur, cur_pitch, block(pdx, pdy), ref_pitch);
    state->best_sad = sad;
    state->best_mv_x = 4 * pdx;
    state->best_mv_y = 4 * pdy;
    state->best_cost = h264_me_cost(state, sad, 4 * pdx, 4 * pdy);
  }
  const bool zero_won = consider(state, h264_sad_16x16(cur, cur_pitch, ref, ref_pitch), 0, 0);
  int cx = zero_won ? 0 : pdx, cy = zero_won ? 0 : pdy;
  visited_window visited;
  visited.test_and_set(0, 0);
  direction last = kUp;
  if (range <= 0) return;
  static const offset kNear[4] = {{0, -1, kUp}, {0, 1, kDown}, {-1, 0, kLeft}, {1, 0, kRight}};
  static const offset kLong[4] = {{0, -2, kUp}, {0, 2, kDown}, {-2, 0, kLeft}, {2, 0, kRight}};
  static const int kDiagonal[4][2][2] = {
      {{-1, -1}, {1, -1}}, {{1, 1}, {-1, 1}}, {{-1, 1}, {-1, -1}}, {{1, -1}, {1, 1}}};
  int move_x = 0, move_y = 0;
  for (int step = 0; step < range; step++) {
    cx += move_x;
    cy += move_y;
    if (x + cx < -14 || x + cx + 2 > width || y + cy < -14 || y + cy + 2 > height) return;
    offset list[4];
    int n = 0;
    auto add = [&](const offset &o) {
      if (n < 4 && !visited.test_and_set(o.dx, o.dy)) list[n++] = o;
    };
    for (const offset &o : kNear) add(o);
    add(kLong[last]);
    for (const auto &d : kDiagonal[last]) add({d[0], d[1], last});
    if (n == 0) return;
    for (int k = n; k < 4; k++) list[k] = list[0];
    const uint8_t *candidates[4];
    for (int k = 0; k < 4; k++) candidates[k] = block(cx + list[k].dx, cy + list[k].dy);
    uint32_t sad[4];
    h264_sad_16x16_x4(cur, cur_pitch, candidates, ref_pitch, sad);
    int winner = -1;
    for (int k = 0; k < 4; k++)
      if (consider(state, sad[k], 4 * (cx + list[k].dx), 4 * (cy + list[k].dy))) winner = k;
    if (winner < 0) return;
    move_x = list[winner].dx;
    move_y = list[winner].dy;
    last = list[winner].dir;
    visited.move(move_x, move_y);
  }
}

void h264_me_qpel_refine(const uint8_t *cur, int cur_pitch, const uint8_t *ref, int ref_pitch, bool quarter,
                         h264_me_state_t *state) {
  const int ix = state->best_mv_x >> 2, iy = state->best_mv_y >> 2;
  const subsample_planes planes(ref + static_cast<ptrdiff_t>(iy) * ref_pitch + ix, ref_pitch);
  static const int kHalf[8][2] = {{-2, 0}, {2, 0}, {0, -2}, {0, 2}, {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
  // Every half-sample block lies in a plane of the same pitch: four at a
  // time share the loads of the current block.
  const uint8_t *half_blocks[8];
  for (int k = 0; k < 8; k++) {
    int pitch;
    half_blocks[k] = planes.block(kHalf[k][0], kHalf[k][1], &pitch);
  }
  uint32_t half_sads[8];
  h264_sad_16x16_x4(cur, cur_pitch, half_blocks, subsample_planes::kPitch, half_sads);
  h264_sad_16x16_x4(cur, cur_pitch, half_blocks + 4, subsample_planes::kPitch, half_sads + 4);
  int hx = 0, hy = 0;
  for (int k = 0; k < 8; k++)
    if (consider(state, half_sads[k], 4 * ix + kHalf[k][0], 4 * iy + kHalf[k][1])) {
      hx = kHalf[k][0];
      hy = kHalf[k][1];
    }
  if (!quarter) return;
  const int bx = 4 * ix + hx, by = 4 * iy + hy;
  // Each quarter-sample candidate is measured as averages of the whole and
  // half-sample blocks around it, four at a time, then offered in order.
  struct at_pitch {
    const uint8_t *block;
    int pitch;
  };
  auto s = [&](int dx, int dy) {
    at_pitch p;
    p.block = planes.block(hx + dx, hy + dy, &p.pitch);
    return p;
  };
  auto average = [](at_pitch a, at_pitch b, at_pitch c, at_pitch d) {
    return h264_averaged_block_t{a.block, b.block, c.block, d.block, a.pitch, b.pitch, c.pitch, d.pitch};
  };
  auto offer_four = [&](const h264_averaged_block_t candidates[4], const int (*mv)[2]) {
    uint32_t sads[4];
    h264_sad_averaged_16x16_x4(cur, cur_pitch, candidates, sads);
    for (int k = 0; k < 4; k++) consider(state, sads[k], mv[k][0], mv[k][1]);
  };
  const at_pitch centre = s(0, 0), right = s(2, 0), left = s(-2, 0);
  const h264_averaged_block_t straight[4] = {average(centre, right, centre, right), average(centre, left, centre, left),
                                             average(centre, s(0, 2), centre, s(0, 2)),
                                             average(centre, s(0, -2), centre, s(0, -2))};
  const int straight_mv[4][2] = {{bx + 1, by}, {bx - 1, by}, {bx, by + 1}, {bx, by - 1}};
  offer_four(straight, straight_mv);
  // Diagonals: the horizontal quarter block with the half-way row beside it.
  struct diagonal {
    bool right;
    int sx, sy, mx, my;
  } const diagonals[4] = {{false, -2, -2, -1, -1}, {false, -2, 2, -1, 1}, {true, 2, -2, 1, -1}, {true, 2, 2, 1, 1}};
  h264_averaged_block_t diagonal_blocks[4];
  int diagonal_mv[4][2];
  for (int k = 0; k < 4; k++) {
    const diagonal &d = diagonals[k];
    diagonal_blocks[k] = average(centre, d.right ? right : left, s(d.sx, d.sy), s(0, d.sy));
    diagonal_mv[k][0] = bx + d.mx;
    diagonal_mv[k][1] = by + d.my;
  }
  offer_four(diagonal_blocks, diagonal_mv);
}

void h264_motion_search(const h264_encoder_ctx_t *ctx, const h264_picture_info_t *size, const image_t *input_pic,
                        const image_t *reference, const int16_t pred_mv[2], int mb_addr, h264_me_result_t *result) {
  const int mb_y = static_cast<int>((static_cast<int64_t>(mb_addr) * size->width_in_mbs_reciprocal) >> 23);
  const int mb_x = mb_addr - mb_y * size->width_in_mbs;
  const int x = 16 * mb_x, y = 16 * mb_y;
  const int cur_pitch = input_pic->pitch[0], ref_pitch = reference->pitch[0];
  const uint8_t *cur = input_pic->plane[0] + static_cast<ptrdiff_t>(y) * cur_pitch + x;
  const uint8_t *ref = reference->plane[0] + static_cast<ptrdiff_t>(y) * ref_pitch + x;
  const h264_encoder_config_t &config = ctx->config;
  h264_me_state_t state = h264_me_state_initial(pred_mv[0], pred_mv[1]);
  if (config.lagrange_me) state.lambda = h264_lambda_me[static_cast<size_t>(ctx->pic.macroblocks[mb_addr].qp_y)];
  if (config.motion_search == 4)
    h264_me_diamond_search(x, y, size->width, size->height, cur, cur_pitch, ref, ref_pitch,
                           config.motion_search_range, &state);
  else if (config.motion_search == 1)
    h264_me_full_search(x, y, size->width, size->height, cur, cur_pitch, ref, ref_pitch,
                        config.motion_search_range, &state);
  if (config.me_qpel_refine > 0 && state.best_sad > 0) {
    h264_me_state_t refined = state;
    h264_me_qpel_refine(cur, cur_pitch, ref, ref_pitch, config.me_qpel_refine > 1, &refined);
    // Sub-sample estimates are not what the real interpolation gives: only
    // a clear gain in SAD is trusted.
    if (static_cast<uint64_t>(refined.best_sad) + 16 <= state.best_sad) state = refined;
  }
  result->mv_x = static_cast<int16_t>(state.best_mv_x);
  result->mv_y = static_cast<int16_t>(state.best_mv_y);
  result->sad = static_cast<int32_t>(state.best_sad);
  result->cost = static_cast<int32_t>(state.best_cost);
}
