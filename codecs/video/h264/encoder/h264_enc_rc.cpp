#include "codecs/video/h264/encoder/h264_enc_rc.h"

#include <algorithm>

#include "base/qzc/debug/debug.h"

namespace {

constexpr int32_t kMaxFrameBits = 8000000;
constexpr int64_t kDefaultFrameUs = 33000;  // when the gap is unknown or over a second
constexpr int kSamMinQp = 18;
constexpr int kMaxQp = 51;

int32_t clamp_qp(int32_t qp, int32_t low) { return std::clamp(qp, low, kMaxQp); }

// FEC bits charged since the last frame, taken under the lock because the
// packetiser adds them from its own thread.
int32_t take_fec_bits(h264_rc_t *rc) {
  os_lock_obtain(&rc->lock);
  int32_t bits = rc->fec_bits;
  rc->fec_bits = 0;
  os_lock_release(&rc->lock);
  return bits;
}

bool default_rc_reencode_frame(h264_rc_t *rc, int32_t frame_bits) {
  int64_t reference = int64_t{rc->rate_kbps} * 1000 / 30 * (rc->low_motion ? 3 : 1);
  if (reference <= 0) return false;
  int64_t factor = frame_bits / reference;
  if (factor < 6 || *rc->qp > 39) return false;
  QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_INFO,
         "Frame too large, re-encoding (factor is %d from QP %d).  Frame encoded in: %d bits, expecting %d",
         static_cast<int>(factor), *rc->qp, frame_bits, rc->frame_bits_avail);
  return true;
}

int current_qp(h264_rc_t *rc, int) { return *rc->qp; }

// A disposable frame is coded 4 QP coarser; its end restores the QP.
void start_disposable(h264_rc_t *rc, int32_t low) {
  if (rc->nal_ref_idc != 0) return;
  rc->saved_qp = *rc->qp;
  *rc->qp = clamp_qp(*rc->qp + 4, low);
}

void end_disposable(h264_rc_t *rc) {
  if (rc->nal_ref_idc == 0) *rc->qp = rc->saved_qp;
}

void fixed_rc_start_of_frame(h264_rc_t *rc) { start_disposable(rc, 1); }
void fixed_rc_end_of_frame(h264_rc_t *rc, int32_t) { end_disposable(rc); }

void simple_frame_rc_start_of_frame(h264_rc_t *rc) {
  if (rc->is_idr) *rc->qp = 40;
  if (rc->qzv) rc->frame_bits_avail -= take_fec_bits(rc);
}

void simple_frame_rc_end_of_frame(h264_rc_t *rc, int32_t frame_bits) {
  if (rc->is_idr)
    *rc->qp = 35;
  else
    *rc->qp = clamp_qp(*rc->qp + (frame_bits > rc->frame_bits_avail ? 1 : -1), 1);
}

int sam_idr_qp(const h264_rc_t *rc) { return rc->low_motion ? 48 : 40; }

void sam_rc_pre_frame(h264_rc_t *rc, bool *skip) {
  int64_t avail = int64_t{rc->sam_bits_avail} + rc->frame_bits_avail;
  if (rc->qzv) avail -= take_fec_bits(rc);
  avail = std::min(avail, int64_t{10} * rc->frame_bits_avail);
  rc->sam_bits_avail = static_cast<int32_t>(avail);
  if (avail < std::min(int64_t{-2} * rc->frame_bits_avail, int64_t{-80000})) {
    QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_DEBUG, "Skipping frame due to not enough bits left! Avail %d (frame_bits_avail %d)",
           rc->sam_bits_avail, rc->frame_bits_avail);
    *skip = true;
    *rc->qp = clamp_qp(*rc->qp + 1, kSamMinQp);
  }
}

void sam_rc_start_of_frame(h264_rc_t *rc) {
  if (rc->is_idr) *rc->qp = sam_idr_qp(rc);
  start_disposable(rc, kSamMinQp);
}

int sam_rc_get_mb_qp(h264_rc_t *rc, int) { return rc->is_idr ? sam_idr_qp(rc) : *rc->qp; }

void sam_rc_end_of_frame(h264_rc_t *rc, int32_t frame_bits) {
  rc->sam_bits_avail -= frame_bits;
  end_disposable(rc);
  int64_t budget = rc->frame_bits_avail;
  if (budget != 0) {
    int64_t bucket = rc->sam_bits_avail;
    if (bucket >= 0 && frame_bits <= budget && bucket * 100 / budget >= 11)
      *rc->qp = clamp_qp(*rc->qp - 1, kSamMinQp);
    else if (bucket < 0 && frame_bits >= budget && -bucket * 100 / budget >= 11)
      *rc->qp = clamp_qp(*rc->qp + 1, kSamMinQp);
  }
  QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_DEBUG, "rc_frame_bits_avail %d sam_bits_avail %d frame_was %d qp %d",
         rc->frame_bits_avail, rc->sam_bits_avail, frame_bits, *rc->qp);
}

bool sam_rc_reencode_frame(h264_rc_t *rc, int32_t frame_bits) {
  int64_t result = int64_t{rc->sam_bits_avail} - frame_bits;
  int64_t threshold = std::min(int64_t{-6} * rc->frame_bits_avail, int64_t{-160000});
  if (result >= threshold) return false;
  QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_INFO,
         "Frame too large using QP %d, pushing us too far outside of our budget. Frame was %d, but we only "
         "have %d bits avail (result %d). Threshold of %d due to %d frame bits avail.",
         *rc->qp, frame_bits, rc->sam_bits_avail, static_cast<int>(result), static_cast<int>(threshold),
         rc->frame_bits_avail);
  return true;
}

}  // namespace

void h264_rc_init(h264_rc_t *rc, bool fixed, int method, bool qzv, bool low_motion, int32_t *qp) {
  *rc = h264_rc_t{};
  rc->qzv = qzv;
  rc->low_motion = low_motion;
  rc->qp = qp;
  if (fixed) {
    rc->start_of_frame = fixed_rc_start_of_frame;
    rc->end_of_frame = fixed_rc_end_of_frame;
    rc->get_mb_qp = current_qp;
    rc->reencode_frame = default_rc_reencode_frame;
  } else if (method == H264_RC_SIMPLE_FRAME) {
    rc->start_of_frame = simple_frame_rc_start_of_frame;
    rc->end_of_frame = simple_frame_rc_end_of_frame;
    rc->get_mb_qp = current_qp;
    rc->reencode_frame = default_rc_reencode_frame;
  } else {
    // sam, also for the values that name no method
    rc->pre_frame = sam_rc_pre_frame;
    rc->start_of_frame = sam_rc_start_of_frame;
    rc->end_of_frame = sam_rc_end_of_frame;
    rc->get_mb_qp = sam_rc_get_mb_qp;
    rc->reencode_frame = sam_rc_reencode_frame;
  }
  rc->lock_initialised = os_lock_init(&rc->lock) == ERROR_SUCCESS;
}

void h264_rc_pre_frame(h264_rc_t *rc, int32_t rate_kbps, qz_dur since_previous, bool *skip) {
  rc->rate_kbps = rate_kbps;
  if (rate_kbps == 0) return;
  int64_t us = qz_dur_to_us(since_previous);
  if (us <= 0 || us > 1000000) us = kDefaultFrameUs;
  rc->frame_bits_avail = static_cast<int32_t>(std::min<int64_t>(kMaxFrameBits, us * rate_kbps * 1000 / 1000000));
  if (rc->pre_frame) rc->pre_frame(rc, skip);
}

void h264_rc_start_of_frame(h264_rc_t *rc, int32_t nal_ref_idc, bool is_idr) {
  rc->nal_ref_idc = nal_ref_idc;
  rc->is_idr = is_idr;
  if (rc->start_of_frame) rc->start_of_frame(rc);
}

void h264_rc_end_of_frame(h264_rc_t *rc, int32_t frame_bits) {
  if (rc->end_of_frame) rc->end_of_frame(rc, frame_bits);
}

bool h264_rc_reencode_frame(h264_rc_t *rc, int32_t frame_bits) {
  if (rc->is_idr || rc->rate_kbps == 0 || !rc->reencode_frame || *rc->qp > 50) return false;
  if (!rc->reencode_frame(rc, frame_bits)) return false;
  *rc->qp = std::min(*rc->qp + 5, kMaxQp);
  return true;
}

void h264_rc_add_fec_overhead(h264_rc_t *rc, int32_t bits) {
  os_lock_obtain(&rc->lock);
  rc->fec_bits += bits;
  os_lock_release(&rc->lock);
}

void h264_rc_destroy(h264_rc_t *rc) {
  if (rc->lock_initialised) os_lock_deinit(&rc->lock);
  rc->lock_initialised = false;
}
