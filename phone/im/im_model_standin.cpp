#include "phone/im/im_model.h"

// Stand-in until messaging is built: nothing to start.

bool im_model_create() { return true; }

bool im_search_cache_create() { return true; }

bool im_cloud_storage_init() { return true; }
