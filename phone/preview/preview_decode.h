#pragma once
// Shared by the preview and avatar makers: a photo decoded with a crop and
// reduction, made packed full-range YUV and turned upright.

#include "phone/preview/jpeg_decode.h"

error_code preview_decode_upright(const char *path, uint32_t mode, uint32_t size, const jpeg_crop &crop, image_t *out,
                                  jpeg_info *info);
