// RTP header reading and writing.
#include "base/rtp/rtp.h"

#include "base/rtp/rtp_bytes.h"

// Turns RTP header bytes into a record and back, and orders packets by their sequence numbers.
// Reader and writer agree on one size: 12 bytes, 4 for each CSRC and, with an extension, 4 plus 4
// for each extension word. The reader learns that size in stages, raising the reported length
// before each check, so a caller with too few bytes sees how many the part parsed so far calls
// for. The ordering works on raw packet bytes and needs no parsed header.
error_code rtp_header_read(rtp_header_t *header, const uint8_t *data, size_t *length) {
  size_t available = *length;
  size_t needed = RTP_FIXED_HEADER_SIZE;
  *length = needed;
  if (available < needed || (data[0] & 0xC0) != 0x80) return ERROR_INVALID_ARGUMENT;
  header->padding = (data[0] >> 5) & 1;
  header->extension = (data[0] >> 4) & 1;
  header->csrc_count = data[0] & 0x0F;
  header->marker = data[1] >> 7;
  header->payload_type = data[1] & 0x7F;
  header->sequence_number = rtp_get16(data + 2);
  header->timestamp = rtp_get32(data + 4);
  header->ssrc = rtp_get32(data + 8);
  needed += 4u * header->csrc_count;
  *length = needed;
  if (available < needed) return ERROR_INVALID_ARGUMENT;
  // The count comes from 4 bits, so it is at most 15 and fits the array.
  for (int i = 0; i < header->csrc_count; i++) header->csrc[i] = rtp_get32(data + 12 + 4 * i);
  header->extension_profile = 0;
  header->extension_length = 0;
  if (!header->extension) return ERROR_SUCCESS;
  const uint8_t *ext = data + needed;
  needed += 4;
  *length = needed;
  if (available < needed) return ERROR_INVALID_ARGUMENT;
  header->extension_profile = rtp_get16(ext);
  header->extension_length = rtp_get16(ext + 2);
  // The extension words are counted but not copied. Two CSRCs and three words give 12 + 8 + 4 + 12
  // = 36.
  needed += 4u * header->extension_length;
  *length = needed;
  return available < needed ? ERROR_INVALID_ARGUMENT : ERROR_SUCCESS;
}

size_t rtp_header_get_size(const rtp_header_t *header) {
  size_t size = RTP_FIXED_HEADER_SIZE + 4u * header->csrc_count;
  if (header->extension) size += 4 + 4u * header->extension_length;
  return size;
}

error_code rtp_header_write(const rtp_header_t *header, uint8_t *data, size_t *length) {
  // A larger count would spill into the extension bit of the first byte, as 16 is 0x10.
  if (header->csrc_count > RTP_MAX_CSRC) return ERROR_INVALID_ARGUMENT;
  size_t needed = rtp_header_get_size(header);
  size_t capacity = *length;
  *length = needed;
  if (capacity < needed) return ERROR_INVALID_ARGUMENT;
  data[0] = static_cast<uint8_t>(0x80 | (header->padding ? 0x20 : 0) | (header->extension ? 0x10 : 0) |
                                 header->csrc_count);
  data[1] = static_cast<uint8_t>((header->marker ? 0x80 : 0) | (header->payload_type & 0x7F));
  rtp_put16(data + 2, header->sequence_number);
  rtp_put32(data + 4, header->timestamp);
  rtp_put32(data + 8, header->ssrc);
  uint8_t *p = data + 12;
  for (int i = 0; i < header->csrc_count; i++, p += 4) rtp_put32(p, header->csrc[i]);
  if (header->extension) {
    rtp_put16(p, header->extension_profile);
    rtp_put16(p + 2, header->extension_length);
  }
  return ERROR_SUCCESS;
}

// The smaller number comes first unless the gap is 32768 or more, which is read as a wrap: 65535
// comes before 2. At exactly half the range the larger comes first, so 32768 precedes 0. Sorting
// is consistent only while all numbers lie within half the range: 0, 20000 and 40000 form a
// circle. Both packets must hold at least 4 bytes.
bool rtp_packet_less_than(const rtp_packet_t *a, const rtp_packet_t *b) {
  uint16_t s1 = rtp_get16(a->data + 2);
  uint16_t s2 = rtp_get16(b->data + 2);
  if (s1 < s2) return s2 - s1 < 32768;
  if (s1 > s2) return s1 - s2 >= 32768;
  return false;
}
