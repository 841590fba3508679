#include "codecs/video/h264/h264_standins.h"

error_code h264_svc_read_prefix_nal_unit(h264_bits_t *, h264_decode_context_t *) {
  return ERROR_SUCCESS;
}

error_code h264_svc_read_subset_sps_extension(h264_bits_t *, h264_decode_context_t *, int) {
  return ERROR_NOT_SUPPORTED;
}

error_code h264_svc_read_slice(h264_bits_t *, h264_decode_context_t *, int *, int64_t) {
  return ERROR_NOT_SUPPORTED;
}
