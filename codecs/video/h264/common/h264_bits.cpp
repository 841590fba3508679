#include "codecs/video/h264/common/h264_bits.h"

bool h264_more_rbsp_data(const h264_bits_t *r) {
  if (r->pos >= h264_bits_total(r)) return false;
  uint64_t current = r->pos >> 3;
  uint64_t last = r->size;
  while (last > current && r->data[last - 1] == 0) last--;
  if (last == current) return false;
  uint64_t at = last - 1;
  if (at > current) return true;
  uint32_t byte = r->data[at];
  uint32_t stop = static_cast<uint32_t>(__builtin_ctz(byte)) + 1;  // 1 for bit 0
  uint32_t unread = 8 - static_cast<uint32_t>(r->pos & 7);
  return stop < unread;
}

void h264_decode_emulation_prevention(h264_bits_t *r) {
  uint64_t first = r->pos >> 3;
  uint8_t *begin = r->data + (first < r->size ? first : r->size);
  uint8_t *end = r->data + r->size;
  uint8_t *in = begin;
  uint8_t *out = begin;
  // A zero byte can start 00 00 03 only when two bytes follow it.
  while (end - in >= 3) {
    auto *zero = static_cast<uint8_t *>(memchr(in, 0, static_cast<size_t>(end - in - 2)));
    if (!zero) break;
    size_t run = static_cast<size_t>(zero - in) + 1;
    if (out != in) memmove(out, in, run);
    out += run;
    in = zero + 1;
    if (in[0] == 0 && in[1] == 3) {
      out[0] = 0;
      out++;
      in += 2;  // the 0x03 is dropped; the byte after it is plain data
    }
  }
  size_t tail = static_cast<size_t>(end - in);
  if (out != in) memmove(out, in, tail);
  out += tail;
  r->size = static_cast<uint32_t>(out - r->data);
}
