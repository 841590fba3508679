#pragma once
// A 32-bit character (UTF-32 in host order), independent of the platform's
// wchar_t; strings end with a 0 character.

#include <cstdint>

typedef uint32_t qz_wchar;
