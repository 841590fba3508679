#include "base/qzc/os/initdata.h"
#include "codecs/video/h264/decoder/h264_layer_ops.h"
#include "codecs/video/h264/svc/h264_svc.h"
#include "codecs/video/h264/svc/h264_svc_units.h"

namespace {
constexpr h264_layer_ops_t svc_layer_ops = {
    h264_svc_free_memory,
    h264_svc_sps_changed,
    h264_svc_read_prefix_nal_unit,
    h264_read_subset_seq_parameter_set_rbsp,
    h264_svc_read_slice,
    h264_read_macroblock_layer_svc,
    h264_svc_keep_levels,
    h264_svc_reset_skipped_macroblocks,
    h264_svc_is_layer_picture,
    h264_svc_end_of_picture,
    h264_svc_base_picture_ended,
};
}  // namespace

// Ahead of the codec registrations, so no decoder exists without the layers.
QZ_INITDATA_PRIO(registration_h264_svc_layers, QZ_INITDATA_PRIORITY_DEFAULT - 1) {
  h264_install_layer_ops(&svc_layer_ops);
}
