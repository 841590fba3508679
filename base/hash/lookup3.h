#pragma once
// Bob Jenkins' lookup3 "hashlittle" with initial value 0, for hash tables.

#include <cstddef>
#include <cstdint>

uint32_t jenkins_lookup3_hash(const void *data, size_t length);
