#pragma once
// The chat wallpaper: the core's setting (key 1), 0 none and 1 grey.

#include <cstdint>

namespace ChatWallpaper {
// The stored choice; 0 when none is stored or it is not a number (logged).
uint32_t readSetting();
}  // namespace ChatWallpaper
