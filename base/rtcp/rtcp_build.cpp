// Building RTCP packets into a compound buffer, writing parsed compounds
// back, and rewriting a received packet in place.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/rtcp/rtcp.h"
#include "base/rtcp/rtcp_wire.h"

// Reserves `size` bytes at the end of the compound, writes the four-byte header and returns the
// packet's start, or null when it does not fit. The length advances before the body is filled, so
// callers check their record first. `size` must be a multiple of 4 and at least 4.
uint8_t *rtcp_builder_begin(rtcp_builder_t *b, size_t size, uint8_t count, uint8_t type) {
  // The order matters: the sign is checked before the cast, and length against capacity before the
  // subtraction, which would wrap around if length were larger.
  if (b->length < 0 || static_cast<size_t>(b->length) > b->capacity || b->capacity - b->length < size) return nullptr;
  uint8_t *p = b->buffer + b->length;
  // 0x80 is version 2 without padding; the low five bits carry the count, or the format in
  // feedback packets.
  p[0] = static_cast<uint8_t>(0x80 | (count & 0x1F));
  p[1] = type;
  // The wire length is in 32-bit words minus one, so 28 bytes are written as 6.
  rtp_put16(p + 2, static_cast<uint32_t>(size / 4 - 1));
  b->length += static_cast<int32_t>(size);
  return p;
}

namespace {

void write_block(uint8_t *p, const rtcp_report_block_t *b) {
  rtp_put32(p, b->ssrc);
  // The loss count is cut to its low 24 bits, below the fraction byte: fraction 7 with -2 lost
  // gives 07 FF FF FE.
  rtp_put32(p + 4, static_cast<uint32_t>(b->fraction_lost) << 24 | (static_cast<uint32_t>(b->cumulative_lost) & 0xFFFFFF));
  rtp_put32(p + 8, b->extended_highest_sequence);
  rtp_put32(p + 12, b->jitter);
  rtp_put32(p + 16, b->last_sr);
  rtp_put32(p + 20, b->delay_since_last_sr);
}

// The block limit of 31 is also the most the five-bit header count can hold. Extensions must be
// whole words because the header length counts words.
bool report_fits(int32_t count, size_t extension_length) {
  return count >= 0 && count <= RTCP_MAX_REPORT_BLOCKS && extension_length <= RTCP_MAX_EXTENSION &&
         extension_length % 4 == 0;
}

// Sizes in bytes of what each record is written as; 0 for a record that
// cannot be written (counts beyond its arrays, lengths not whole words).
size_t sr_size(const rtcp_sr_t *sr) {
  return report_fits(sr->report_count, sr->extension_length) ? 28 + 24u * sr->report_count + sr->extension_length : 0;
}
size_t rr_size(const rtcp_rr_t *rr) {
  return report_fits(rr->report_count, rr->extension_length) ? 8 + 24u * rr->report_count + rr->extension_length : 0;
}
// Four bytes of SSRC, then two bytes plus the text for each item. The rounding goes to the next
// word even from an exact one, which leaves room for END: a six-byte text gives 12 and becomes 16,
// a five-byte text gives 11 and becomes 12. sdes_size checks item_count before calling this.
size_t chunk_size(const rtcp_sdes_chunk_t *chunk) {
  size_t size = 4;
  for (int i = 0; i < chunk->item_count; i++) size += 2u + chunk->items[i].length;
  return (size / 4 + 1) * 4;  // at least the END byte, up to the next word
}
// No chunks is still a valid packet of 4 bytes, so 0 stays free to mean a refused record.
size_t sdes_size(const rtcp_sdes_t *sdes) {
  if (sdes->chunk_count < 0 || sdes->chunk_count > RTCP_MAX_SDES_CHUNKS) return 0;
  size_t size = 4;
  for (int c = 0; c < sdes->chunk_count; c++) {
    if (sdes->chunks[c].item_count < 0 || sdes->chunks[c].item_count > RTCP_MAX_SDES_ITEMS) return 0;
    size += chunk_size(&sdes->chunks[c]);
  }
  return size;
}
size_t bye_size(const rtcp_bye_t *bye) {
  return bye->ssrc_count >= 0 && bye->ssrc_count <= RTCP_MAX_BYE_SSRCS ? 4 + 4u * bye->ssrc_count : 0;
}
// Format 15 alone carries the FCI bytes; other formats are the 12 bytes of header and two SSRCs,
// whatever fci_length says. Formats above 31 would not fit the five-bit field.
size_t psfb_size(const rtcp_psfb_t *fb) {
  if (fb->format < 0 || fb->format > 31) return 0;
  if (fb->format != RTCP_PSFB_AFB) return 12;
  return fb->fci_length <= RTCP_MAX_FCI && fb->fci_length % 4 == 0 ? 12 + fb->fci_length : 0;
}


// The modify functions: the record replaces the parsed packet when it is
// written with the same size.
template <typename T>
error_code modify(uint8_t *data, size_t capacity, const T *record, const rtcp_parse_state_t *state, size_t size,
                  error_code (*add)(rtcp_builder_t *, const T *)) {
  // A refused record arrives with size 0. That can equal an empty range in a zeroed state, but
  // `add` then refuses the record itself and the result is still ERROR_UNKNOWN.
  if (state->start < 0 || state->next < state->start || size != static_cast<size_t>(state->next - state->start) ||
      static_cast<size_t>(state->next) > capacity)
    return ERROR_UNKNOWN;
  // The builder covers just the parsed packet's bytes, so the append starts at its header and has
  // no room to run into the packet behind it.
  rtcp_builder_t b{data + state->start, size, 0};
  return add(&b, record) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_UNKNOWN;
}

}  // namespace

// Like the other appends, settles the size and reserves the space before writing the body, so a
// refusal leaves both buffer and length as they were. The size comes to 28 bytes of fixed fields,
// 24 for each block, then the extension.
error_code rtcp_packet_add_sr(rtcp_builder_t *builder, const rtcp_sr_t *sr) {
  size_t size = sr_size(sr);
  if (!size) return ERROR_INVALID_ARGUMENT;
  uint8_t *p = rtcp_builder_begin(builder, size, static_cast<uint8_t>(sr->report_count), RTCP_TYPE_SR);
  if (!p) return ERROR_INSUFFICIENT_RESOURCES;
  rtp_put32(p + 4, sr->ssrc);
  rtp_put32(p + 8, sr->ntp_seconds);
  rtp_put32(p + 12, sr->ntp_fraction);
  rtp_put32(p + 16, sr->rtp_timestamp);
  rtp_put32(p + 20, sr->packet_count);
  rtp_put32(p + 24, sr->octet_count);
  p += 28;
  for (int i = 0; i < sr->report_count; i++, p += 24) write_block(p, &sr->report_blocks[i]);
  std::memcpy(p, sr->extension, sr->extension_length);
  return ERROR_SUCCESS;
}

error_code rtcp_packet_add_rr(rtcp_builder_t *builder, const rtcp_rr_t *rr) {
  size_t size = rr_size(rr);
  if (!size) return ERROR_INVALID_ARGUMENT;
  uint8_t *p = rtcp_builder_begin(builder, size, static_cast<uint8_t>(rr->report_count), RTCP_TYPE_RR);
  if (!p) return ERROR_INSUFFICIENT_RESOURCES;
  rtp_put32(p + 4, rr->ssrc);
  p += 8;
  for (int i = 0; i < rr->report_count; i++, p += 24) write_block(p, &rr->report_blocks[i]);
  std::memcpy(p, rr->extension, rr->extension_length);
  return ERROR_SUCCESS;
}

error_code rtcp_packet_add_sdes(rtcp_builder_t *builder, const rtcp_sdes_t *sdes) {
  size_t size = sdes_size(sdes);
  if (!size) return ERROR_INVALID_ARGUMENT;
  uint8_t *p = rtcp_builder_begin(builder, size, static_cast<uint8_t>(sdes->chunk_count), RTCP_TYPE_SDES);
  if (!p) return ERROR_INSUFFICIENT_RESOURCES;
  p += 4;
  for (int c = 0; c < sdes->chunk_count; c++) {
    const rtcp_sdes_chunk_t *chunk = &sdes->chunks[c];
    size_t csize = chunk_size(chunk);
    // The caller's buffer may hold old bytes, so the chunk is cleared first; the items then
    // overwrite all but the tail.
    std::memset(p, 0, csize);
    rtp_put32(p, chunk->ssrc);
    uint8_t *q = p + 4;
    for (int i = 0; i < chunk->item_count; i++) {
      const rtcp_sdes_item_t *item = &chunk->items[i];
      q[0] = item->type;
      q[1] = item->length;
      // The bytes come from `text`, not from `value` or `prefix`, so `text` must hold the wire
      // form. A one-byte length cannot exceed its 256 bytes.
      std::memcpy(q + 2, item->text, item->length);
      q += 2u + item->length;
    }
    p += csize;  // END and padding are the zeros behind the items
  }
  return ERROR_SUCCESS;
}

error_code rtcp_packet_add_bye(rtcp_builder_t *builder, const rtcp_bye_t *bye) {
  size_t size = bye_size(bye);
  if (!size) return ERROR_INVALID_ARGUMENT;
  uint8_t *p = rtcp_builder_begin(builder, size, static_cast<uint8_t>(bye->ssrc_count), RTCP_TYPE_BYE);
  if (!p) return ERROR_INSUFFICIENT_RESOURCES;
  for (int i = 0; i < bye->ssrc_count; i++) rtp_put32(p + 4 + 4 * i, bye->ssrcs[i]);
  return ERROR_SUCCESS;
}

error_code rtcp_packet_add_payload_feedback(rtcp_builder_t *builder, const rtcp_psfb_t *psfb) {
  size_t size = psfb_size(psfb);
  if (!size) return ERROR_INVALID_ARGUMENT;
  uint8_t *p = rtcp_builder_begin(builder, size, static_cast<uint8_t>(psfb->format), RTCP_TYPE_PSFB);
  if (!p) return ERROR_INSUFFICIENT_RESOURCES;
  rtp_put32(p + 4, psfb->sender_ssrc);
  rtp_put32(p + 8, psfb->media_ssrc);
  // This copies nothing unless the format is 15, because size is 12 for the others.
  std::memcpy(p + 12, psfb->fci, size - 12);
  return ERROR_SUCCESS;
}

error_code rtcp_packet_add_transport_feedback(rtcp_builder_t *builder, const rtcp_rtpfb_t *rtpfb) {
  if (rtpfb->nack_count < 0 || rtpfb->nack_count > RTCP_MAX_NACKS) return ERROR_INVALID_ARGUMENT;
  // The header's count field holds the feedback format here, not the number of NACKs; a reader
  // gets that from the length. Three NACKs make 24 bytes and a length field of 5.
  uint8_t *p = rtcp_builder_begin(builder, 12 + 4u * rtpfb->nack_count, RTCP_RTPFB_GENERIC_NACK, RTCP_TYPE_RTPFB);
  if (!p) return ERROR_INSUFFICIENT_RESOURCES;
  rtp_put32(p + 4, rtpfb->sender_ssrc);
  rtp_put32(p + 8, rtpfb->media_ssrc);
  for (int i = 0; i < rtpfb->nack_count; i++) {
    rtp_put16(p + 12 + 4 * i, rtpfb->nacks[i].pid);
    rtp_put16(p + 14 + 4 * i, rtpfb->nacks[i].blp);
  }
  return ERROR_SUCCESS;
}

error_code rtcp_packet_add_fir(rtcp_builder_t *builder) {
  return rtcp_builder_begin(builder, 4, 0, RTCP_TYPE_FIR) ? ERROR_SUCCESS : ERROR_INSUFFICIENT_RESOURCES;
}

error_code rtcp_packet_add_quorvane(rtcp_builder_t *builder, const rtcp_quorvane_t *q) {
  uint8_t *p = rtcp_builder_begin(builder, 8, 0, RTCP_TYPE_QUORVANE);
  if (!p) return ERROR_INSUFFICIENT_RESOURCES;
  p[4] = q->ack;
  rtp_put16(p + 5, q->sequence);
  // Written explicitly because rtcp_builder_begin fills the header only and this byte would keep
  // its old contents.
  p[7] = 0;
  return ERROR_SUCCESS;
}

error_code rtcp_packet_add_quorvane_rr(rtcp_builder_t *builder, const rtcp_quorvane_rr_t *q) {
  uint8_t *p = rtcp_builder_begin(builder, q->has_loss ? 16 : 8, 0, RTCP_TYPE_QUORVANE_RR);
  if (!p) return ERROR_INSUFFICIENT_RESOURCES;
  rtp_put32(p + 4, 0);
  // Each loss value goes out as its low byte, so 0x1FF is written as FF. Without losses the packet
  // ends after the zero word, at 8 bytes instead of 16.
  if (q->has_loss)
    for (int i = 0; i < 8; i++) p[8 + i] = static_cast<uint8_t>(q->loss[i]);
  return ERROR_SUCCESS;
}

// Appends the items in order and stops at the first failure. `*length` is set on success alone;
// after a failure it still holds the capacity, while the buffer may already contain the earlier
// packets.
error_code rtcp_packet_write(const rtcp_packet_t *packet, uint8_t *buffer, size_t *length) {
  rtcp_builder_t b{buffer, *length, 0};
  for (int i = 0; i < packet->count && i < RTCP_MAX_ITEMS; i++) {
    const rtcp_item_t *item = &packet->items[i];
    const rtcp_body_t *body = &item->body;
    error_code r;
    switch (item->type) {
      case RTCP_TYPE_QUORVANE: r = rtcp_packet_add_quorvane(&b, &body->quorvane); break;
      case RTCP_TYPE_QUORVANE_RR: r = rtcp_packet_add_quorvane_rr(&b, &body->quorvane_rr); break;
      case RTCP_TYPE_FIR: r = rtcp_packet_add_fir(&b); break;
      case RTCP_TYPE_SR: r = rtcp_packet_add_sr(&b, &body->sr); break;
      case RTCP_TYPE_RR: r = rtcp_packet_add_rr(&b, &body->rr); break;
      case RTCP_TYPE_SDES: r = rtcp_packet_add_sdes(&b, &body->sdes); break;
      case RTCP_TYPE_BYE: r = rtcp_packet_add_bye(&b, &body->bye); break;
      case RTCP_TYPE_RTPFB: r = rtcp_packet_add_transport_feedback(&b, &body->rtpfb); break;
      case RTCP_TYPE_PSFB: r = rtcp_packet_add_payload_feedback(&b, &body->psfb); break;
      default:
        QZ_WARN(DEBUG_RTCP, "invalid item type=%d", item->type);
        return ERROR_INVALID_ARGUMENT;
    }
    if (r != ERROR_SUCCESS) return r;
  }
  *length = static_cast<size_t>(b.length);
  return ERROR_SUCCESS;
}

// Copies the items in use, not the whole record. The type goes along with each body because the
// union does not record which member is live, and SDES items hold pointers that need care when
// moved.
void rtcp_packet_copy(rtcp_packet_t *destination, const rtcp_packet_t *source) {
  destination->count = source->count;
  for (int i = 0; i < source->count && i < RTCP_MAX_ITEMS; i++) {
    destination->items[i].type = source->items[i].type;
    rtcp_body_copy(&destination->items[i].body, &source->items[i].body, source->items[i].type);
  }
}

// Like its siblings below, relies on the start and next that the last rtcp_parse left in `state`,
// so it must run before the next parse moves them on.
error_code rtcp_packet_inplace_modify_sr(uint8_t *data, size_t capacity, const rtcp_sr_t *sr,
                                         const rtcp_parse_state_t *state) {
  return modify(data, capacity, sr, state, sr_size(sr), rtcp_packet_add_sr);
}
error_code rtcp_packet_inplace_modify_rr(uint8_t *data, size_t capacity, const rtcp_rr_t *rr,
                                         const rtcp_parse_state_t *state) {
  return modify(data, capacity, rr, state, rr_size(rr), rtcp_packet_add_rr);
}
error_code rtcp_packet_inplace_modify_sdes(uint8_t *data, size_t capacity, const rtcp_sdes_t *sdes,
                                           const rtcp_parse_state_t *state) {
  return modify(data, capacity, sdes, state, sdes_size(sdes), rtcp_packet_add_sdes);
}
error_code rtcp_packet_inplace_modify_bye(uint8_t *data, size_t capacity, const rtcp_bye_t *bye,
                                          const rtcp_parse_state_t *state) {
  return modify(data, capacity, bye, state, bye_size(bye), rtcp_packet_add_bye);
}
error_code rtcp_packet_inplace_modify_pfp(uint8_t *data, size_t capacity, const rtcp_psfb_t *psfb,
                                          const rtcp_parse_state_t *state) {
  // The size check alone would not stop other formats: format 2 also comes to 12 bytes, the same
  // as a PLI.
  if (psfb->format != RTCP_PSFB_PLI && psfb->format != RTCP_PSFB_AFB) return ERROR_UNKNOWN;
  return modify(data, capacity, psfb, state, psfb_size(psfb), rtcp_packet_add_payload_feedback);
}
