#include "phone/common/logging/logging.h"

void input_to_str(uint32_t code, qz_wchar *text, size_t size) {
  if (size == 0) return;
  qz_wchar c = 0;
  if (code >= 0x20 && code <= 0xFEFF)
    c = code;
  else if (code >= 0xFF00 && code <= 0xFF09)
    c = '0' + (code - 0xFF00);
  else if (code == 0xFF0A)
    c = '*';
  else if (code == 0xFF0B)
    c = '#';
  text[0] = size > 1 ? c : 0;
  if (size > 1) text[1] = 0;
}
