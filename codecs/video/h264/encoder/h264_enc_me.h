#pragma once
// Motion estimation of one 16x16 luma block against reference index 0:
// a whole-sample search (exhaustive window or iterative diamond) on a
// rate-weighted SAD, then an optional half- and quarter-sample refinement
// on bilinear estimates. Vectors are in quarter samples, relative to the
// macroblock.

#include <array>
#include <cstdint>

#include "base/image/image.h"

struct h264_encoder_ctx_t;
struct h264_picture_info_t;

// Rate weight by QP: ceil(2^((QP - 12) / 6)).
extern const std::array<uint16_t, 52> h264_lambda_me;
// Bits of one vector-difference component of |v| = 0..1199, 16.16 fixed
// point: 65536 (0.718 + 2 log2(v + 1) + (v > 0)).
extern const std::array<int32_t, 1200> h264_mv_bits;

struct h264_me_state_t {
  uint16_t lambda;
  uint32_t best_sad;
  uint32_t best_cost;
  int32_t best_mv_x, best_mv_y;
  int32_t pred_mv_x, pred_mv_y;
};

struct h264_me_result_t {
  int16_t mv_x, mv_y;
  int32_t sad;
  int32_t cost;
};

// A fresh state: lambda 0, best SAD and cost 2^31 - 1 at (0,0).
h264_me_state_t h264_me_state_initial(int32_t pred_mv_x, int32_t pred_mv_y);
// SAD plus the rounded-up vector cost of (mx, my).
uint32_t h264_me_cost(const h264_me_state_t *state, uint32_t sad, int32_t mx, int32_t my);

// (x, y): the block's top-left in the picture; cur and ref point at that
// sample of the input and reference luma planes. They update the state.
void h264_me_full_search(int x, int y, int width, int height, const uint8_t *cur, int cur_pitch, const uint8_t *ref,
                         int ref_pitch, int range, h264_me_state_t *state);
void h264_me_diamond_search(int x, int y, int width, int height, const uint8_t *cur, int cur_pitch,
                            const uint8_t *ref, int ref_pitch, int range, h264_me_state_t *state);
// Around the state's whole-sample best; `quarter` adds the quarter stage.
void h264_me_qpel_refine(const uint8_t *cur, int cur_pitch, const uint8_t *ref, int ref_pitch, bool quarter,
                         h264_me_state_t *state);

// The whole search of macroblock mb_addr with the encoder's parameters.
void h264_motion_search(const h264_encoder_ctx_t *ctx, const h264_picture_info_t *size, const image_t *input_pic,
                        const image_t *reference, const int16_t pred_mv[2], int mb_addr, h264_me_result_t *result);
