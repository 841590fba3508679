#include "phone/common/model/model_device_list.h"

// Stand-in until the device lists are kept: nothing was listed yet.

namespace {

device_list_t lists[3];

}  // namespace

device_list_t *model_get_device_list(uint32_t kind) { return kind < 3 ? &lists[kind] : nullptr; }
