#pragma once
// UTF-8 as the core's local API takes and gives it.

#include <string_view>

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);
