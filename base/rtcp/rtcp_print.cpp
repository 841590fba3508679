// RTCP packets printed to the log under tag RTCP.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/rtcp/rtcp.h"

namespace {
// Formats RTCP records as log lines. rtcp_packet_print walks a packet's items and hands each to
// the printer for its type; sender and receiver reports share the block printer. The printers can
// also be called on their own, so each one checks the level itself and prints nothing outside the
// ERROR to TRACE range. Loops stop at the record's count or the array's size, whichever comes
// first, so an oversized count cannot lead past the array.
bool printable(int level) { return level >= DEBUG_LEVEL_ERROR && level <= DEBUG_LEVEL_TRACE; }
}  // namespace

#define RTCP_PRINT(level, ...) QZ_LOG(DEBUG_RTCP, level, __VA_ARGS__)

void rtcp_packet_print_rr_block(int level, const rtcp_report_block_t *b) {
  if (!printable(level)) return;
  // The fraction is in 256ths; adding 128 rounds to the nearest percent, so 2 gives 328 / 256 = 1
  // and 64 gives 25.
  unsigned percent = (b->fraction_lost * 100u + 128) / 256;
  // The delay is in units of 1/65536 s, so 65536 prints as 1000 ms. The product needs 64 bits: in
  // 32 it would overflow from about 65 seconds on.
  unsigned long long delay_ms = (static_cast<unsigned long long>(b->delay_since_last_sr) * 1000 + 32768) / 65536;
  RTCP_PRINT(level, "-> RR block (SSRC:0x%8.8X, Loss:%u/%u%%, MaxSeqNo:%u, Jitter:%u, PrevSR:0x%8.8X, Delay=%llu)",
             b->ssrc, static_cast<unsigned>(b->cumulative_lost), percent, b->extended_highest_sequence, b->jitter,
             b->last_sr, delay_ms);
}

void rtcp_packet_print_sr(int level, const rtcp_sr_t *sr) {
  if (!printable(level)) return;
  // Joins both halves into one 64-bit value for the hex field. In the decimal field the part after
  // the dot is the raw fraction in units of 2^-32 s: half a second prints as 2147483648, not as 5.
  unsigned long long ntp = static_cast<unsigned long long>(sr->ntp_seconds) << 32 | sr->ntp_fraction;
  RTCP_PRINT(level, "RTCP SR (SSRC:0x%8.8X, NTP_TS:%u.%u (0x%16.16llX), RTP_TS:%u, PCount:%u, BCount:%u)", sr->ssrc,
             sr->ntp_seconds, sr->ntp_fraction, ntp, sr->rtp_timestamp, sr->packet_count, sr->octet_count);
  for (int i = 0; i < sr->report_count && i < RTCP_MAX_REPORT_BLOCKS; i++)
    rtcp_packet_print_rr_block(level, &sr->report_blocks[i]);
}

void rtcp_packet_print_rr(int level, const rtcp_rr_t *rr) {
  if (!printable(level)) return;
  RTCP_PRINT(level, "RTCP RR (SSRC:0x%08X, blocks:%d)", rr->ssrc, rr->report_count);
  for (int i = 0; i < rr->report_count && i < RTCP_MAX_REPORT_BLOCKS; i++)
    rtcp_packet_print_rr_block(level, &rr->report_blocks[i]);
}

void rtcp_packet_print_sdes(int level, const rtcp_sdes_t *sdes) {
  if (!printable(level)) return;
  if (sdes->chunk_count <= 0) {
    RTCP_PRINT(level, "RTCP SDES was empty");
    return;
  }
  for (int c = 0; c < sdes->chunk_count && c < RTCP_MAX_SDES_CHUNKS; c++) {
    const rtcp_sdes_chunk_t *chunk = &sdes->chunks[c];
    // No return or continue is needed, since the item loop does not run for a count of zero or
    // less.
    if (chunk->item_count <= 0) RTCP_PRINT(level, "RTCP SDES chunk (SSRC:%u, empty)", chunk->ssrc);
    for (int i = 0; i < chunk->item_count && i < RTCP_MAX_SDES_ITEMS; i++) {
      const rtcp_sdes_item_t *item = &chunk->items[i];
      // A record filled by hand need not hold its terminating NUL.
      int shown = static_cast<int>(strnlen(item->text, sizeof item->text));
      // len is the length stored in the item, while the text printed ends at the first NUL or at
      // the end of the array, so the two can differ.
      RTCP_PRINT(level, "RTCP SDES chunk item (SSRC:0x%8.8X, type:%u, len:%u, val:%.*s)", chunk->ssrc, item->type,
                 item->length, shown, item->text);
    }
  }
}

void rtcp_packet_print_bye(int level, const rtcp_bye_t *bye) {
  if (!printable(level)) return;
  // As with an empty SDES chunk, the loop below then does nothing.
  if (bye->ssrc_count <= 0) RTCP_PRINT(level, "RTCP bye was empty");
  for (int i = 0; i < bye->ssrc_count && i < RTCP_MAX_BYE_SSRCS; i++)
    RTCP_PRINT(level, "RTCP bye (SSRC:0x%8.8X)", bye->ssrcs[i]);
}

void rtcp_packet_print_psfb(int level, const rtcp_psfb_t *psfb) {
  if (!printable(level)) return;
  RTCP_PRINT(level, "RTCP PSFB (sender:0x%8.8X source:0x%8.8X type=%d)", psfb->sender_ssrc, psfb->media_ssrc,
             psfb->format);
}

void rtcp_packet_print_qz(int level, const rtcp_quorvane_t *q) {
  if (!printable(level)) return;
  RTCP_PRINT(level, "RTCP QZ (ack:%d seq:%hu)", q->ack, q->sequence);
}

void rtcp_packet_print_qz_rr(int level, const rtcp_quorvane_rr_t *q) {
  if (!printable(level)) return;
  // Without has_loss the loss values carry no information, so NA is logged rather than numbers
  // that could pass for measurements.
  if (!q->has_loss) {
    RTCP_PRINT(level, "RTCP QZ RR (stats:NA)");
    return;
  }
  RTCP_PRINT(level, "RTCP QZ RR (loss: %d %d %d %d %d %d %d %d)", q->loss[0], q->loss[1], q->loss[2], q->loss[3],
             q->loss[4], q->loss[5], q->loss[6], q->loss[7]);
}

// Splits the first byte into two version bits, one padding bit and five count bits: 0x81 prints as
// V:2, P:0, IC:1. For feedback packets those five bits hold the format instead of a count.
void rtcp_packet_print_header(int level, const rtcp_parse_state_t *state) {
  if (!printable(level)) return;
  RTCP_PRINT(level, "RTCP header (V:%u, P:%u, IC:%u, PT:%u, Len:%u)", state->first_byte >> 6u,
             (state->first_byte >> 5u) & 1u, state->first_byte & 0x1Fu, static_cast<unsigned>(state->type),
             static_cast<unsigned>(state->length));
}

void rtcp_packet_print(int level, const rtcp_packet_t *packet) {
  if (!printable(level)) return;
  RTCP_PRINT(level, "RTCP packet (%d items):", packet->count);
  for (int i = 0; i < packet->count && i < RTCP_MAX_ITEMS; i++) {
    const rtcp_item_t *item = &packet->items[i];
    // The type decides which member of body is read, so a new case must pair the two correctly.
    // Types without a case are logged by name only.
    switch (item->type) {
      case RTCP_TYPE_QUORVANE: rtcp_packet_print_qz(level, &item->body.quorvane); break;
      case RTCP_TYPE_QUORVANE_RR: rtcp_packet_print_qz_rr(level, &item->body.quorvane_rr); break;
      case RTCP_TYPE_SR: rtcp_packet_print_sr(level, &item->body.sr); break;
      case RTCP_TYPE_RR: rtcp_packet_print_rr(level, &item->body.rr); break;
      case RTCP_TYPE_SDES: rtcp_packet_print_sdes(level, &item->body.sdes); break;
      case RTCP_TYPE_BYE: rtcp_packet_print_bye(level, &item->body.bye); break;
      case RTCP_TYPE_PSFB: rtcp_packet_print_psfb(level, &item->body.psfb); break;
      default: RTCP_PRINT(level, "RTCP %s", rtcp_packet_type_string(item->type)); break;
    }
  }
}
