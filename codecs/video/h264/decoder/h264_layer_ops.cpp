#include "codecs/video/h264/decoder/h264_layer_ops.h"

namespace {
// Constant-initialised: the layer decoder installs itself from a start-up
// entry, which may run before ordinary initialisers.
const h264_layer_ops_t *installed_ops = nullptr;
}  // namespace

const h264_layer_ops_t *h264_layer_ops() { return installed_ops; }

void h264_install_layer_ops(const h264_layer_ops_t *ops) { installed_ops = ops; }
