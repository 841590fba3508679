#pragma once
// Jenkins' one-at-a-time hash over a NUL-terminated text, bytes unsigned
// (0 for the empty text); stored indexes are keyed by it.

#include <cstdint>

uint32_t one_at_a_time_hash(const char *text);
