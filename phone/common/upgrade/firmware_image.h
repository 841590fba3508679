#pragma once
// Whether a downloaded image may be unpacked and run.

#include <cstddef>
#include <cstdint>

struct firmware_image_expect {
  uint32_t chunk_type;
  uint32_t version;   // the build the server asked for
  uint32_t revision;
  const char *public_key_file;
};

// Header, type, version, CRC-32 and signature; each refusal is logged.
bool firmware_image_check(const uint8_t *image, size_t size, const firmware_image_expect *expect);
