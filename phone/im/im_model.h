#pragma once
// What the local API starts of messaging: the IM model with its queue, the
// search cache and the cloud storage client.

bool im_model_create();
bool im_search_cache_create();
bool im_cloud_storage_init();
