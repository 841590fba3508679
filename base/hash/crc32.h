#pragma once
// CRC-32 as zlib computes it (reflected 0xEDB88320, pre- and post-inverted).

#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"

// 0 for a length of 0 or less.
uint32_t crc32_calculate(const void *data, int64_t length);
// crc32_iter(crc32_iter(0, a), b) is the CRC of a followed by b.
uint32_t crc32_iter(uint32_t previous, const void *data, int64_t length);
// Over the 4 bytes of each character, least significant first, without the terminator.
uint32_t crc32_wstr(const qz_wchar *text);
