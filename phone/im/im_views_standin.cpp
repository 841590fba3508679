#include "phone/im/im_views.h"

// Stand-in until messaging keeps its avatars: none.

im_avatar_model *im_avatar_model_get() { return nullptr; }

uint32_t im_avatar_model_change_sequence(im_avatar_model *) { return 0; }
