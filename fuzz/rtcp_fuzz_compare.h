#pragma once
// Field-by-field equality of parsed RTCP records for the fuzz programs.

#include <cstring>

#include "base/rtcp/rtcp.h"

inline bool fuzz_same_block(const rtcp_report_block_t &a, const rtcp_report_block_t &b) {
  return a.ssrc == b.ssrc && a.fraction_lost == b.fraction_lost && a.cumulative_lost == b.cumulative_lost &&
         a.extended_highest_sequence == b.extended_highest_sequence && a.jitter == b.jitter &&
         a.last_sr == b.last_sr && a.delay_since_last_sr == b.delay_since_last_sr;
}

inline bool fuzz_same_blocks(int count, const rtcp_report_block_t *a, const rtcp_report_block_t *b) {
  for (int i = 0; i < count; i++)
    if (!fuzz_same_block(a[i], b[i])) return false;
  return true;
}

// PRIV items go out from `text` as it stands while the parsed text is
// prefix NUL value, so only their type and length are compared.
inline bool fuzz_same_sdes(const rtcp_sdes_t &a, const rtcp_sdes_t &b) {
  if (a.chunk_count != b.chunk_count) return false;
  for (int c = 0; c < a.chunk_count; c++) {
    const rtcp_sdes_chunk_t &x = a.chunks[c], &y = b.chunks[c];
    if (x.ssrc != y.ssrc || x.item_count != y.item_count) return false;
    for (int i = 0; i < x.item_count; i++) {
      const rtcp_sdes_item_t &p = x.items[i], &q = y.items[i];
      if (p.type != q.type || p.length != q.length) return false;
      if (p.type != RTCP_SDES_PRIV && std::memcmp(p.text, q.text, p.length + 1u) != 0) return false;
    }
  }
  return true;
}

inline bool fuzz_same_body(int type, const rtcp_body_t &a, const rtcp_body_t &b) {
  switch (type) {
    case RTCP_TYPE_SR:
      return a.sr.ssrc == b.sr.ssrc && a.sr.ntp_seconds == b.sr.ntp_seconds && a.sr.ntp_fraction == b.sr.ntp_fraction &&
             a.sr.rtp_timestamp == b.sr.rtp_timestamp && a.sr.packet_count == b.sr.packet_count &&
             a.sr.octet_count == b.sr.octet_count && a.sr.report_count == b.sr.report_count &&
             fuzz_same_blocks(a.sr.report_count, a.sr.report_blocks, b.sr.report_blocks) &&
             a.sr.extension_length == b.sr.extension_length &&
             std::memcmp(a.sr.extension, b.sr.extension, a.sr.extension_length) == 0;
    case RTCP_TYPE_RR:
      return a.rr.ssrc == b.rr.ssrc && a.rr.report_count == b.rr.report_count &&
             fuzz_same_blocks(a.rr.report_count, a.rr.report_blocks, b.rr.report_blocks) &&
             a.rr.extension_length == b.rr.extension_length &&
             std::memcmp(a.rr.extension, b.rr.extension, a.rr.extension_length) == 0;
    case RTCP_TYPE_SDES:
      return fuzz_same_sdes(a.sdes, b.sdes);
    case RTCP_TYPE_BYE:
      return a.bye.ssrc_count == b.bye.ssrc_count &&
             std::memcmp(a.bye.ssrcs, b.bye.ssrcs, sizeof(uint32_t) * (size_t)a.bye.ssrc_count) == 0;
    case RTCP_TYPE_RTPFB:
      if (a.rtpfb.sender_ssrc != b.rtpfb.sender_ssrc || a.rtpfb.media_ssrc != b.rtpfb.media_ssrc ||
          a.rtpfb.nack_count != b.rtpfb.nack_count)
        return false;
      for (int i = 0; i < a.rtpfb.nack_count; i++)
        if (a.rtpfb.nacks[i].pid != b.rtpfb.nacks[i].pid || a.rtpfb.nacks[i].blp != b.rtpfb.nacks[i].blp) return false;
      return true;
    case RTCP_TYPE_PSFB:
      return a.psfb.sender_ssrc == b.psfb.sender_ssrc && a.psfb.media_ssrc == b.psfb.media_ssrc &&
             a.psfb.format == b.psfb.format && a.psfb.fci_length == b.psfb.fci_length &&
             std::memcmp(a.psfb.fci, b.psfb.fci, a.psfb.fci_length) == 0;
    case RTCP_TYPE_QUORVANE:
      return a.quorvane.ack == b.quorvane.ack && a.quorvane.sequence == b.quorvane.sequence;
    case RTCP_TYPE_QUORVANE_RR:
      return a.quorvane_rr.has_loss == b.quorvane_rr.has_loss &&
             std::memcmp(a.quorvane_rr.loss, b.quorvane_rr.loss, sizeof a.quorvane_rr.loss) == 0;
    default:
      return true;
  }
}
