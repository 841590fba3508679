#pragma once
// The encoder context: its parameters, the syntax copies the bitstream writer
// emits, and the frame state shared by the encoder's parts.

#include <cstdint>

#include "codecs/video/h264/h264_decoder.h"
#include "codecs/video/h264/h264_enc_params.h"
#include "codecs/video/h264/h264_enc_rc.h"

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
  // Macroblock coding.
  h264_decode_info_t *mb_decode_info;  // one per macroblock
  image_t *input_pic;                  // the picture in coding
  image_t *tnr_history[3];             // the last input pictures, input_pic first
  int32_t tnr_history_count;
};
