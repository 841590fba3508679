// Registers the encoder halves of codecs 3 ("h264") and 4 ("qzv"); the
// decoder halves join the same slots from their own registration.

#include "base/qzc/os/initdata.h"
#include "codecs/video/h264/encoder/h264_encoder.h"

namespace {

void next_slot(video_codec_t *codec, int lines) { h264_encoder_next(codec, lines); }

video_codec_ops_t encoder_ops(const char *name, const char *nice_name) {
  video_codec_ops_t ops{};
  ops.name = name;
  ops.nice_name = nice_name;
  ops.encoder_create = h264_encoder_create;
  ops.encoder_set_parameter = h264_encoder_set_parameter;
  ops.encoder_get_parameter = h264_encoder_get_parameter;
  ops.encoder_set_parameter_pointer = h264_encoder_set_parameter_pointer;
  ops.encoder_set_cpus = h264_encoder_set_cpus;
  ops.encoder_set_block_tasks = h264_encoder_set_block_tasks;
  ops.encoder_configure = h264_encoder_configure;
  ops.encoder_init = h264_encoder_init;
  ops.encoder_attach_stream = h264_encoder_attach_stream;
  ops.encoder_attach_frame = h264_encoder_attach_frame;
  ops.encoder_next = next_slot;
  ops.encoder_rtcp_received = h264_encoder_rtcp_received;
  ops.encoder_destroy = h264_encoder_destroy;
  ops.encoder_resources_required = h264_encoder_resources_required;
  return ops;
}

}  // namespace

QZ_INITDATA(h264_encoder_register) {
  video_codec_ops_t h264 = encoder_ops("h264", "H.264 Encoder");
  h264.lumps_to_rtp = h264_lumps_to_rtp;
  video_codec_register(VIDEO_CODEC_H264, &h264);
  video_codec_ops_t qzv = encoder_ops("qzv", "Quorvane Video Encoder");
  qzv.lumps_to_rtp = qzv_lumps_to_rtp;
  video_codec_register(VIDEO_CODEC_QZV, &qzv);
}
