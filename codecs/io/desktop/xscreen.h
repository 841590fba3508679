#pragma once
// The screen back end "xscreen" takes its source as "monitor" (a RandR
// monitor's name atom) or "window" (a window id), each "0x" and 1 to 8
// hexadecimal digits.

#include <cstddef>
#include <cstdint>

// The check a caller runs on a source text before appending it to a
// parameter list: exactly "monitor=0x<hex>" or "window=0x<hex>".
bool xscreen_source_text_valid(const char *text);
// "0x" and 1 to 8 hexadecimal digits, nothing else.
bool xscreen_parse_id(const char *value, uint32_t *out);
// The source that stands for "the whole default screen": the X server's
// primary monitor (else its first) as "monitor=0x<hex>". False, with an
// empty text, when there is no display or no monitor.
bool xscreen_default_source(char *out, size_t size);
