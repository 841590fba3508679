// Receiver statistics of one source (RFC 3550 A.1, A.3, A.8) and the Lync
// form of the picture-loss indication.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "base/rtcp/rtcp.h"
#include "base/rtcp/rtcp_wire.h"

namespace {

// Turns the RTP headers and sender reports of one source into the fields of a report block, and
// sets up, reads and writes a picture-loss packet with an optional base-layer mask. The statistics
// live in the caller's record: reset gives it a clock rate, the two update functions feed it, and
// fill_rr reads it. Filling a block also moves the interval marks, so the loss fraction covers the
// time since the previous fill, while the cumulative loss covers the whole run.
int64_t now_us() { return qz_dur_to_us(time_internal_clock()); }

}  // namespace

error_code rtcp_recv_stats_reset(rtcp_recv_stats_t *stats, int64_t clock_rate) {
  // A rejected rate leaves the record untouched. update_rtp refuses a record whose rate is not
  // positive, so a successful reset has to come first.
  if (clock_rate <= 0) return ERROR_INVALID_ARGUMENT;
  *stats = rtcp_recv_stats_t{};
  stats->clock_rate = clock_rate;
  return ERROR_SUCCESS;
}

error_code rtcp_recv_stats_update_rtp(rtcp_recv_stats_t *stats, const rtp_header_t *header, bool restart) {
  if (stats->clock_rate <= 0) return ERROR_INVALID_ARGUMENT;
  bool first = stats->received == 0;
  // restart accepts a new SSRC, but the counts and sequence state carry on from before.
  if (restart || first) {
    stats->ssrc = header->ssrc;
  } else if (header->ssrc != stats->ssrc) {
    return ERROR_INVALID_ARGUMENT;
  }
  // Duplicates and late packets count as received too, which is why the loss computed later can be
  // negative.
  stats->received++;
  uint16_t seq = header->sequence_number;
  if (first) {
    stats->base_sequence = seq;
    stats->max_sequence = seq;
    stats->cycles = 0;
  } else {
    // Serial-number order: ahead by less than half the space is newer; a
    // newer number below the old maximum has wrapped.
    uint16_t ahead = static_cast<uint16_t>(seq - stats->max_sequence);
    if (ahead != 0 && ahead < 32768) {
      // cycles grows by 65536 per wrap: going from 65535 to 2 is 3 ahead yet smaller, so it counts
      // as one.
      if (seq < stats->max_sequence) stats->cycles += 65536;
      stats->max_sequence = seq;
    }
  }
  // Arrival in RTP units, 32-bit wrapping like the timestamps, so neither
  // wrap shows up in the difference.
  unsigned __int128 ticks = static_cast<unsigned __int128>(stats->clock_rate) * static_cast<uint64_t>(now_us());
  uint32_t arrival = static_cast<uint32_t>(static_cast<uint64_t>(ticks / 1000000));
  uint32_t transit = arrival - header->timestamp;
  if (stats->received >= 3) {
    // The signed view of the wrapped difference gives the change in transit time in either
    // direction.
    int32_t d = static_cast<int32_t>(transit - static_cast<uint32_t>(stats->last_transit));
    int64_t magnitude = d < 0 ? -static_cast<int64_t>(d) : d;
    // The jitter is kept times 16 to save its fraction. From 0, a change of 160 gives 160,
    // reported as 10; a following change of 0 gives 160 - 10 = 150, reported as 9.
    stats->jitter_scaled += magnitude - (stats->jitter_scaled + 8) / 16;
  }
  stats->last_transit = transit;
  stats->has_data = 1;
  return ERROR_SUCCESS;
}

error_code rtcp_recv_stats_update_rtcp(rtcp_recv_stats_t *stats, const rtcp_sr_t *sr) {
  // Keeps the middle 32 bits of the NTP time: 0xE1234567 and 0x80000000 give 0x45678000.
  stats->last_sr = (sr->ntp_seconds & 0xFFFF) << 16 | sr->ntp_fraction >> 16;
  stats->last_sr_time = time_internal_clock();
  QZ_DEBUG(DEBUG_RTCP, "sr_ntp=%08X ts=%lld", stats->last_sr, static_cast<long long>(stats->last_sr_time));
  return ERROR_SUCCESS;
}

error_code rtcp_recv_stats_fill_rr(rtcp_recv_stats_t *stats, rtcp_report_block_t *block, bool reset) {
  // After a fill with reset, this holds until another RTP packet arrives.
  if (!stats->has_data) return ERROR_NO_DATA;
  uint32_t extended_max = stats->max_sequence + stats->cycles;
  // With base 65500, maximum 10 and one wrap, 65546 - 65500 + 1 = 47 packets were expected.
  uint32_t expected = extended_max - stats->base_sequence + 1;
  int64_t lost = static_cast<int32_t>(expected - static_cast<uint32_t>(stats->received));
  // Clamped to the signed 24 bits the field has on the wire.
  if (lost > 8388607) lost = 8388607;
  if (lost < -8388608) lost = -8388608;
  int32_t expected_interval = static_cast<int32_t>(expected - static_cast<uint32_t>(stats->expected_prior));
  int32_t received_interval = static_cast<int32_t>(stats->received - stats->received_prior);
  stats->expected_prior = static_cast<int32_t>(expected);
  stats->received_prior = static_cast<int32_t>(stats->received);
  int32_t lost_interval = expected_interval - received_interval;
  // In 256ths: 25 lost of 100 expected gives 64. Duplicates can make the interval's loss negative,
  // which is reported as 0.
  block->fraction_lost = expected_interval == 0 || lost_interval <= 0
                             ? 0
                             : static_cast<uint8_t>((static_cast<int64_t>(lost_interval) << 8) / expected_interval);
  block->ssrc = stats->ssrc;
  block->cumulative_lost = static_cast<int32_t>(lost);
  block->extended_highest_sequence = extended_max;
  block->jitter = static_cast<uint32_t>(stats->jitter_scaled / 16);
  // A zero time means that no sender report is on record, and both fields are then sent as 0.
  if (stats->last_sr_time) {
    int64_t since = qz_dur_to_us(time_internal_clock() - stats->last_sr_time);
    block->last_sr = stats->last_sr;
    // Microseconds to units of 1/65536 s: 500000 becomes 32768.
    block->delay_since_last_sr = static_cast<uint32_t>(since * 65536 / 1000000);
    QZ_DEBUG(DEBUG_RTCP, "last_sr=%08X sr_delay=%uus", block->last_sr, static_cast<unsigned>(since));
  } else {
    block->last_sr = 0;
    block->delay_since_last_sr = 0;
  }
  if (reset) {
    stats->has_data = 0;
    stats->last_sr = 0;
    stats->last_sr_time = 0;
  }
  return ERROR_SUCCESS;
}

void rtcp_lync_pli_init_known_base_layer(rtcp_lync_pli_t *pli, uint16_t first_word, uint32_t sender_ssrc,
                                         uint32_t media_ssrc, uint8_t base_layer_prid) {
  pli->extended = 1;
  pli->first_word = first_word;
  pli->sender_ssrc = sender_ssrc;
  pli->media_ssrc = media_ssrc;
  std::memset(pli->base_layer_mask, 0, sizeof pli->base_layer_mask);
  // The mask has 64 bits. A larger priority leaves it all zero, with the other fields already set.
  if (base_layer_prid >= 64) {
    QZ_WARN(DEBUG_RTCP, "Lync base layer priority out of range (base_layer_prid=%i)", base_layer_prid);
    return;
  }
  pli->base_layer_mask[base_layer_prid / 8] = static_cast<uint8_t>(1u << (base_layer_prid % 8));
}

void rtcp_lync_pli_init_unknown_base_layer(rtcp_lync_pli_t *pli, uint16_t first_word, uint32_t sender_ssrc,
                                           uint32_t media_ssrc) {
  rtcp_lync_pli_init_known_base_layer(pli, first_word, sender_ssrc, media_ssrc, 0);
  // Overwrites the single bit set for priority 0, so every layer is marked.
  std::memset(pli->base_layer_mask, 0xFF, sizeof pli->base_layer_mask);
}

error_code rtcp_lync_pli_parse(const uint8_t *data, const uint8_t *end, rtcp_lync_pli_t *pli) {
  if (!data || !end || end < data) return ERROR_SYNTAX;
  rtcp_common_header h;
  // The length test guards the reads at offsets 4 and 8. Any failure here leaves pli unchanged.
  if (!rtcp_read_common_header(data, static_cast<size_t>(end - data), &h) || h.length < 12 ||
      h.type != RTCP_TYPE_PSFB || (h.first_byte & 0x1F) != RTCP_PSFB_PLI)
    return ERROR_SYNTAX;
  pli->sender_ssrc = rtp_get32(data + 4);
  pli->media_ssrc = rtp_get32(data + 8);
  // From 12 to 23 bytes the packet counts as the plain form, and first_word and the mask keep
  // their old contents.
  pli->extended = h.length >= 24;
  if (pli->extended) {
    pli->first_word = rtp_get16(data + 12);
    std::memcpy(pli->base_layer_mask, data + 16, 8);
  }
  return ERROR_SUCCESS;
}

error_code rtcp_packet_add_lync_pli(rtcp_builder_t *builder, const rtcp_lync_pli_t *pli) {
  uint8_t *p = rtcp_builder_begin(builder, pli->extended ? 24 : 12, RTCP_PSFB_PLI, RTCP_TYPE_PSFB);
  if (!p) return ERROR_INSUFFICIENT_RESOURCES;
  rtp_put32(p + 4, pli->sender_ssrc);
  rtp_put32(p + 8, pli->media_ssrc);
  if (pli->extended) {
    rtp_put16(p + 12, pli->first_word);
    // The parser skips these two bytes; the mask starts at offset 16.
    rtp_put16(p + 14, 0);
    std::memcpy(p + 16, pli->base_layer_mask, 8);
  }
  return ERROR_SUCCESS;
}
