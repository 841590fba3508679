#pragma once
// Rate control: the QP of each frame and macroblock, frame skips when the
// bit budget is spent, and re-encodes of frames far over it.

#include <cstdint>

#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"

enum {
  H264_RC_SIMPLE_FRAME = 0,
  H264_RC_SAM = 2,
};

struct h264_rc_t;
typedef void (*h264_rc_pre_frame_fn)(h264_rc_t *rc, bool *skip);
typedef void (*h264_rc_frame_fn)(h264_rc_t *rc);
typedef void (*h264_rc_end_of_frame_fn)(h264_rc_t *rc, int32_t frame_bits);
typedef int (*h264_rc_get_mb_qp_fn)(h264_rc_t *rc, int mb_addr);
typedef bool (*h264_rc_reencode_fn)(h264_rc_t *rc, int32_t frame_bits);

struct h264_rc_t {
  h264_rc_pre_frame_fn pre_frame;
  h264_rc_frame_fn start_of_frame;
  h264_rc_end_of_frame_fn end_of_frame;
  h264_rc_get_mb_qp_fn get_mb_qp;
  h264_rc_reencode_fn reencode_frame;
  os_lock lock;
  bool lock_initialised;
  int32_t frame_bits_avail;
  int32_t fec_bits;
  int32_t rate_kbps;
  bool is_idr;
  int32_t nal_ref_idc;
  int32_t *qp;
  bool qzv;
  bool low_motion;
  int32_t saved_qp;
  int32_t sam_bits_avail;
};

// `fixed` picks the fixed-QP method; otherwise `method` is 0 (simple_frame)
// or anything else (sam, the default).
void h264_rc_init(h264_rc_t *rc, bool fixed, int method, bool qzv, bool low_motion, int32_t *qp);
void h264_rc_pre_frame(h264_rc_t *rc, int32_t rate_kbps, qz_dur since_previous, bool *skip);
void h264_rc_start_of_frame(h264_rc_t *rc, int32_t nal_ref_idc, bool is_idr);
void h264_rc_end_of_frame(h264_rc_t *rc, int32_t frame_bits);
// True when the frame is to be coded again; QP has then grown by 5.
bool h264_rc_reencode_frame(h264_rc_t *rc, int32_t frame_bits);
// Called by the packetiser's thread for every parity packet.
void h264_rc_add_fec_overhead(h264_rc_t *rc, int32_t bits);
void h264_rc_destroy(h264_rc_t *rc);
