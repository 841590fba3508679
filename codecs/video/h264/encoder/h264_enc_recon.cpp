// The hand-over of a frame's reconstructed picture: deblocking may end
// before or after the epilogue decides whether the frame stays, and a
// picture of a frame coded again must never reach the callback.

#include "base/image/image_pool.h"
#include "codecs/video/h264/encoder/h264_enc_ctx.h"
#include "codecs/video/h264/encoder/h264_encoder.h"

namespace {

void hand_on(h264_encoder_ctx_t *ctx, image_t *picture, int32_t verdict) {
  if (verdict == H264_RECON_KEEP) ctx->config.reconstructed_image_callback(picture, ctx->cb_user);
  image_pool_dec_ref(picture);
}

void signal_verdict(h264_encoder_ctx_t *ctx, int32_t verdict) {
  if (!ctx->config.reconstructed_image_callback) return;
  os_lock_obtain(&ctx->recon_lock);
  image_t *picture = ctx->recon_waiting;
  ctx->recon_waiting = nullptr;
  ctx->recon_verdict = picture ? H264_RECON_NONE : verdict;
  os_lock_release(&ctx->recon_lock);
  if (picture) hand_on(ctx, picture, verdict);
}

}  // namespace

void h264_reconstructed_image_ready(h264_encoder_ctx_t *ctx, image_t *picture) {
  if (!ctx->config.reconstructed_image_callback) return;
  image_pool_inc_ref(picture);
  os_lock_obtain(&ctx->recon_lock);
  const int32_t verdict = ctx->recon_verdict;
  ctx->recon_verdict = H264_RECON_NONE;
  if (verdict == H264_RECON_NONE) ctx->recon_waiting = picture;
  os_lock_release(&ctx->recon_lock);
  if (verdict != H264_RECON_NONE) hand_on(ctx, picture, verdict);
}

void h264_signal_reconstructed_image_ok(h264_encoder_ctx_t *ctx) { signal_verdict(ctx, H264_RECON_KEEP); }

void h264_signal_reconstructed_image_re_encode(h264_encoder_ctx_t *ctx) { signal_verdict(ctx, H264_RECON_DISCARD); }
