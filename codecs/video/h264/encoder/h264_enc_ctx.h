#pragma once
// The encoder context: its parameters, the syntax copies the bitstream writer
// emits, and the frame state shared by the encoder's parts.

#include <cstdint>

#include "base/image/image_pool.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/time/rates.h"
#include "codecs/generic/bitstream/bitstream.h"
#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/encoder/h264_enc_params.h"
#include "codecs/video/h264/encoder/h264_enc_rc.h"
#include "codecs/video/h264/encoder/h264_enc_rtcp.h"
#include "codecs/video/h264/rtp/h264_rtp_encode.h"
#include "codecs/video/qzv/qzv_state.h"

// ref_pic_list_modification of a P frame: at most one command.
struct h264_ref_list_modification_t {
  int32_t on;
  int32_t modification_of_pic_nums_idc;
  int32_t value;
};

// What the macroblock decision leaves for the writer of one macroblock, and
// what the writer records of it.
struct h264_enc_mb_t {
  uint8_t cbp_luma;      // bit per 8x8 block keeping levels
  uint8_t cbp_chroma;    // 0, 1 (DC) or 2 (AC)
  int16_t mvp[2];        // predicted motion vector, for mvd_l0
  int16_t pskip_mv[2];   // the vector a P_Skip macroblock would get
  int8_t qp;             // the QP it was coded at
  uint32_t bits;         // total, and of the header and the residual
  uint32_t header_bits;
  uint32_t residual_bits;
  // Mode decision and intra analysis.
  int32_t sad;          // zero-vector SAD (luma and chroma) against reference 0; 65535 without one
  int32_t src_pitch;    // the macroblock's luma in input_pic
  const uint8_t *src;
  int32_t rec_pitch;    // the macroblock's luma in the reconstruction
  uint8_t *rec;
  uint8_t intra_avail;  // H264_INTRA_LEFT, _TOP, _TOP_RIGHT, _TOP_LEFT
};

// Spare per-macroblock records past the largest picture's last macroblock.
// The records are sized with them and zeroed with them, so a record reached
// past a picture's end reads as cleared rather than stale.
constexpr int H264_ENC_SPARE_MB_RECORDS = 32;

struct h264_encoder_threads_t;

struct h264_encoder_ctx_t {
  h264_encoder_config_t config;
  h264_picture_ctx_t pic;  // SPS, PPS and geometry copies the writer emits
  int32_t qp;              // current QP, written by rate control
  int32_t last_qp;         // QP last written to the bitstream
  int32_t nal_unit_type;   // 5 or 1
  int32_t nal_ref_idc;     // 3, or 0 for a disposable frame
  int32_t idr_pic_id;
  bool is_idr;
  int32_t frame_num;
  int32_t max_frame_num;
  h264_ref_marking_t marking;
  h264_ref_list_modification_t ref_list_modification;
  h264_rc_t rc;
  h264_enc_mb_t *enc_mbs;  // one per macroblock of the picture

  // Output side.
  lump_stream_t *output_stream;
  video_lump_ready_callback lumps_ready_cb;
  void *cb_user;
  uint64_t last_lump;
  uint64_t frame_start_lump;
  bool first_lump_written;
  uint16_t don_counter;
  int64_t timestamp;  // capture time of the frame in coding, clock ticks
  int64_t last_frame_timestamp;
  bool timestamp_seen;

  // Frame state.
  bool request_intra_frame;
  bool frame_dropped;
  bool frame_numbered;  // reference numbering done for the frame in coding
  bool ps_sent;
  bool idr_sent;
  bool idr_limit_logged;
  bool pli_received;
  int64_t last_idr_time;
  int64_t previous_idr_time;  // restored when an IDR is discarded
  bool previous_idr_sent;
  int32_t last_ref_frame_num;
  bool frame_attached;
  int64_t last_idr_frame_count;
  int64_t frame_count;
  int64_t idr_frame_count;
  int64_t drop_count;
  int32_t slices_written;
  int64_t frame_bits;
  bool lump_overflow;  // a slice did not fit its lump: the frame is coded again

  // Size state.
  int32_t preferred_width, preferred_height, preferred_fps;
  int32_t max_width, max_height;
  int32_t last_input_width, last_input_height;
  int32_t coding_width, coding_height;  // 0 before the first frame
  bool config_changed;
  int64_t frame_interval, frame_tokens;
  struct {
    int32_t width, height;
  } pic_info_sizes[H264_MAX_SPS];
  int32_t pic_info_count;
  h264_encoder_config_t active_config;
  int32_t usable_rate_kbps;
  os_lock config_lock;

  struct {
    uint32_t i_frames, p_frames, drops, rc_drops;
    qzv_stats_t qzv;
    qz_time start;
  } stats;
  framerate frame_rate_meter;
  debug_ratelimit log_limit;
  h264_enc_feedback_t feedback;  // received RTCP and what it told

  h264_rtp_encoder_t rtp;
  h264_rtp_encoder_t qzv_rtp;
  qzv_state_t qzv;
  qzv_control_t qzv_control;
  bool keep_qzv_control;
  bool qzv_ready;

  // Frame check: records of completed pictures waiting for their SEI.
  os_lock frame_check_lock;
  frame_check_record_t frame_check_ring[4];
  bool frame_check_present[4];
  int32_t frame_check_index;
  int32_t frame_check_skip_frame_num;

  // The reconstructed picture meets the epilogue's verdict on it; whichever
  // comes second hands it on or drops it.
  os_lock recon_lock;
  int32_t recon_verdict;  // H264_RECON_NONE, _KEEP or _DISCARD
  image_t *recon_waiting;  // deblocked, referenced, before the verdict

  // Slices of the frame in coding.
  int32_t max_slices;
  int32_t slice_count;
  uint8_t *slice_buffer;  // one slice group's raw output
  uint32_t slice_buffer_size;
  uint8_t *nal_buffer;  // per-frame NAL units before emulation prevention

  // Pictures.
  // The reconstruction of the frame in coding; the picture context takes
  // it when the coding starts, since until then the frame before may still
  // be deblocked there.
  image_t *coding_image;
  // The slices of the last frame still hold their reference pictures: the
  // deblocking that may run beside the epilogue reads their lists.
  bool slices_held;
  image_t *input_pic;    // the picture in coding
  image_t *source_pic;   // the attached picture, referenced until coded
  image_t *convert_src;  // an RGB source waiting for conversion
  image_t *scale_src;    // waiting to be scaled into scale_dst
  image_t scale_dst;     // a view of input_pic (letterboxed or whole)
  image_t *scale_pic;    // the pool picture scaled into
  image_t source_view;   // the attached picture cropped to whole macroblocks
  image_t temp_view;     // input_pic_temp at the size in coding
  image_t *input_pic_temp;
  image_pool_t image_pool;
  uint8_t *picture_memory;
  size_t picture_memory_size;
  h264_ref_pics_t ref_pics;
  dlist kill_list;
  alignas(8) uint8_t ref_memory[H264_MAX_REF_ENTRIES * sizeof(h264_ref_pic_t)];
  h264_decode_info_t *mb_decode_info;  // one per macroblock
  int32_t mb_decode_info_count;        // entries allocated
  int32_t mb_decode_info_zeroed;       // leading entries zeroed so far
  image_t *tnr_history[3];  // the last input pictures, input_pic first
  int32_t tnr_history_count;

  // Worker threads or block tasks; null on the unthreaded path.
  struct {
    h264_encoder_threads_t *state;
  } threads;
};
