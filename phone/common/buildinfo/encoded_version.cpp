#include <cstdio>

#include "phone/common/buildinfo/build_info.h"

// A release (kind 7) with the major, minor and patch numbers of the version.
unsigned quorvane_encoded_version() {
  unsigned major = 0, minor = 0, patch = 0;
  if (std::sscanf(QZ_BUILD_VERSION, "%u.%u.%u", &major, &minor, &patch) != 3) return 0;
  return 7u << 29 | (major & 0x1F) << 23 | (minor & 0x7F) << 16 | (patch & 0xFF) << 8;
}
