// Receiver statistics on a settable clock, and the Lync picture-loss form.
#include <gtest/gtest.h>

#include "base/rtcp/rtcp.h"
#include "tests/support/log_capture.h"
#include "tests/support/rtcp_test_util.h"
#include "tests/support/test_clock.h"

namespace {

// Feeds made-up RTP headers to the receiver statistics and checks the report blocks that come out,
// then checks the Lync picture-loss message as bytes and as a parsed record. The fixture owns one
// statistics record and a settable clock that tests move by hand, so arrival times are exact.
// Packets go in first and a report is taken afterwards; by default taking one closes the interval,
// so the next report needs new packets. The picture-loss test uses no fixture: it builds into a
// fixed buffer, parses that back and then tries malformed input.
struct receiver {
  internal_test_clock clock;
  rtcp_recv_stats_t stats{};
  int64_t rate;
  explicit receiver(int64_t clock_rate = 8000) : rate(clock_rate) { rtcp_recv_stats_reset(&stats, clock_rate); }
  error_code packet(uint16_t seq, uint32_t timestamp, uint32_t ssrc = 1, bool restart = false) {
    rtp_header_t h{};
    h.sequence_number = seq;
    h.timestamp = timestamp;
    h.ssrc = ssrc;
    return rtcp_recv_stats_update_rtp(&stats, &h, restart);
  }
  rtcp_report_block_t report(bool reset = true) {
    rtcp_report_block_t b{};
    EXPECT_EQ(rtcp_recv_stats_fill_rr(&stats, &b, reset), ERROR_SUCCESS);
    return b;
  }
};

// Loss is the expected count, highest minus first plus one, less the packets received, so repeats
// can make it negative. In the late 65535 row 65534 to 65538 gives 5 expected against 6 received,
// hence -1. In the two-wraps row the last 10 becomes 2 x 65536 + 10 = 131082. From 40000 to 7232
// is a step of 32768, which does not count as forward, so the highest stays.
TEST(RtcpRecvStats, SequenceAcrossWrapsAndReordering) {
  struct row {
    const char *name;
    std::vector<uint16_t> sequence;
    uint32_t extended_max;
    int32_t cumulative_lost;
  } rows[] = {
      {"wrap", {65534, 65535, 0, 1}, 65537, 0},
      {"late packet", {5, 10, 3}, 10, 3},  // 3 moves nothing: 6 expected from 5, 3 received
      {"late 65535 after the wrap", {65534, 65535, 0, 1, 65535, 2}, 65538, -1},
      {"two wraps", {65000, 100, 30000, 60000, 10}, 131082, 131082 - 65000 + 1 - 5},
      {"jump of exactly half", {40000, 7232}, 40000, -1},
  };
  for (const auto &r : rows) {
    receiver rx;
    for (uint16_t s : r.sequence) ASSERT_EQ(rx.packet(s, 0), ERROR_SUCCESS) << r.name;
    auto b = rx.report();
    EXPECT_EQ(b.extended_highest_sequence, r.extended_max) << r.name;
    EXPECT_EQ(b.cumulative_lost, r.cumulative_lost) << r.name;
  }
}

TEST(RtcpRecvStats, LossFractionAndIntervals) {
  receiver rx;
  rtcp_report_block_t b;
  EXPECT_EQ(rtcp_recv_stats_fill_rr(&rx.stats, &b, true), ERROR_NO_DATA);
  // The numbers 3 and 8 are left out: 2 lost of 10 expected gives 2 x 256 / 10 = 51.2, reported as
  // 51.
  for (uint16_t s : {0, 1, 2, 4, 5, 6, 7, 9}) rx.packet(s, 0);  // 10 expected, 8 received
  b = rx.report();
  EXPECT_EQ(b.fraction_lost, 51);
  EXPECT_EQ(b.cumulative_lost, 2);
  EXPECT_EQ(b.ssrc, 1u);
  EXPECT_EQ(rtcp_recv_stats_fill_rr(&rx.stats, &b, true), ERROR_NO_DATA) << "nothing since the reset";
  for (uint16_t s : {10, 11, 12, 13}) rx.packet(s, 0);
  b = rx.report();
  // The fraction covers only the interval since the last report, while the cumulative count keeps
  // the 2 losses from before.
  EXPECT_EQ(b.fraction_lost, 0);
  EXPECT_EQ(b.cumulative_lost, 2);

  EXPECT_EQ(rx.packet(14, 0, 2), ERROR_INVALID_ARGUMENT) << "another source";
  // The refused packet is not counted: 8 from the first interval and 4 from the second.
  EXPECT_EQ(rx.stats.received, 12);
  // With the restart flag the same foreign source is taken over instead of refused, even with a
  // jump in sequence number.
  EXPECT_EQ(rx.packet(500, 0, 2, true), ERROR_SUCCESS);
  EXPECT_EQ(rx.stats.ssrc, 2u);

  rtcp_recv_stats_t none{};
  rtp_header_t h{};
  EXPECT_EQ(rtcp_recv_stats_update_rtp(&none, &h, false), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rtcp_recv_stats_reset(&none, 0), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rtcp_recv_stats_reset(&none, -8000), ERROR_INVALID_ARGUMENT);
}

// Timestamp and arrival clock advance in step, so jitter must stay 0 even when one of them passes
// 2^32. From 0xFFFFFF00 the third timestamp is 320 units on and wraps to 64. In the arrival row
// the clock starts 40 ms, or 320 units, before the wrap, so the third packet arrives exactly on
// it.
TEST(RtcpRecvStats, JitterAndTheTwoWraps) {
  const qz_dur step = qz_dur_from_ms(20);  // 160 units at 8 kHz
  struct row {
    const char *name;
    uint32_t first_timestamp;
    int64_t start_us;  // internal clock at the first packet
  } rows[] = {
      {"no wrap", 1000, 10'000'000},
      {"timestamp wraps", 0xFFFFFF00u, 10'000'000},
      // 8000 x t / 10^6 crosses 2^32 during the run.
      {"arrival wraps", 1000, static_cast<int64_t>((uint64_t{1} << 32) * 125) - 40'000},
  };
  for (const auto &r : rows) {
    receiver rx;
    rx.clock.now = qz_dur_from_us(r.start_us);
    uint32_t ts = r.first_timestamp;
    for (int i = 0; i < 6; i++, ts += 160) {
      rx.packet(static_cast<uint16_t>(i), ts);
      rx.clock.advance(step);
    }
    EXPECT_EQ(rx.stats.jitter_scaled, 0) << r.name;
    // One packet 10 ms late: |D| = 80 units.
    rx.clock.advance(qz_dur_from_ms(10));
    // The loop has already moved the clock to this packet's due time, so only the extra 10 ms
    // counts. The stored value is 16 times the jitter: 80 there is reported as 80 / 16 = 5.
    rx.packet(6, ts);
    EXPECT_EQ(rx.stats.jitter_scaled, 80) << r.name;
    EXPECT_EQ(rx.report().jitter, 5u) << r.name;
  }
}

TEST(RtcpRecvStats, SenderReportDelay) {
  log_capture log(DEBUG_LEVEL_DEBUG);
  receiver rx;
  rx.packet(1, 0);
  rtcp_sr_t sr{};
  sr.ntp_seconds = 0x12345678;
  sr.ntp_fraction = 0x9ABCDEF0;
  EXPECT_EQ(rtcp_recv_stats_update_rtcp(&rx.stats, &sr), ERROR_SUCCESS);
  // The middle 32 bits of the NTP time are kept: the low half of the seconds, 5678, and the high
  // half of the fraction, 9ABC.
  EXPECT_EQ(rx.stats.last_sr, 0x56789ABCu);
  EXPECT_TRUE(log.has("sr_ntp=56789ABC ts="));
  rx.clock.advance(qz_dur_from_ms(1500));
  auto b = rx.report(true);
  EXPECT_EQ(b.last_sr, 0x56789ABCu);
  // The delay is in units of 1/65536 second: 1.5 x 65536 = 98304.
  EXPECT_EQ(b.delay_since_last_sr, 98304u);
  EXPECT_TRUE(log.has("last_sr=56789ABC sr_delay=1500000us"));
  // A report needs a packet since the last reset, so one is sent before the cleared sender-report
  // fields can be read.
  rx.packet(2, 0);
  b = rx.report();
  EXPECT_EQ(b.last_sr, 0u) << "cleared by the reset";
  EXPECT_EQ(b.delay_since_last_sr, 0u);
}

TEST(RtcpLyncPli, InitBuildParse) {
  log_capture log(DEBUG_LEVEL_WARNING);
  rtcp_lync_pli_t pli{};
  rtcp_lync_pli_init_known_base_layer(&pli, 0x1234, 1, 2, 9);
  // Priority 9 is bit 1 of byte 1, as 9 = 8 + 1, so that byte holds 1 << 1 = 2.
  EXPECT_EQ(pli.base_layer_mask[1], 2);
  for (int k : {0, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(pli.base_layer_mask[k], 0);
  rtcp_bytes wire(24);
  rtcp_builder_t b{wire.data(), wire.size(), 0};
  ASSERT_EQ(rtcp_packet_add_lync_pli(&b, &pli), ERROR_SUCCESS);
  // The length field counts 32-bit words less one: 24 / 4 - 1 = 5.
  EXPECT_EQ(wire, rtcp_cat({{0x81, 0xCE, 0, 5}, rtcp_word(1), rtcp_word(2), {0x12, 0x34, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}}));
  // The first message filled all 24 bytes, so a second finds no room.
  EXPECT_EQ(rtcp_packet_add_lync_pli(&b, &pli), ERROR_INSUFFICIENT_RESOURCES);

  rtcp_lync_pli_t back{};
  ASSERT_EQ(rtcp_lync_pli_parse(wire.data(), wire.data() + wire.size(), &back), ERROR_SUCCESS);
  EXPECT_EQ(back.extended, 1);
  EXPECT_EQ(back.first_word, 0x1234);
  EXPECT_EQ(back.base_layer_mask[1], 2);

  // Eight mask bytes hold priorities 0 to 63; 64 is the first one outside and leaves the mask
  // empty.
  rtcp_lync_pli_init_known_base_layer(&pli, 0, 1, 2, 64);
  EXPECT_TRUE(log.has("Lync base layer priority out of range (base_layer_prid=64)"));
  for (uint8_t m : pli.base_layer_mask) EXPECT_EQ(m, 0);
  rtcp_lync_pli_init_unknown_base_layer(&pli, 0, 1, 2);
  for (uint8_t m : pli.base_layer_mask) EXPECT_EQ(m, 0xFF);

  // A body of 8 bytes is the short form and one of 20 the extended form. The refused rows change
  // one thing each: the count, the packet type, the body length, and the padding bit, which turns
  // 0x81 into 0xA1.
  struct row {
    rtcp_bytes data;
    error_code result;
    uint8_t extended;
  } rows[] = {
      {rtcp_make(1, RTCP_TYPE_PSFB, rtcp_bytes(8)), ERROR_SUCCESS, 0},
      {rtcp_make(1, RTCP_TYPE_PSFB, rtcp_bytes(20)), ERROR_SUCCESS, 1},
      {rtcp_make(2, RTCP_TYPE_PSFB, rtcp_bytes(8)), ERROR_SYNTAX, 0},
      {rtcp_make(1, RTCP_TYPE_RTPFB, rtcp_bytes(8)), ERROR_SYNTAX, 0},
      {rtcp_make(1, RTCP_TYPE_PSFB, rtcp_bytes(4)), ERROR_SYNTAX, 0},
      {{0xA1, 0xCE, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, ERROR_SYNTAX, 0},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    rtcp_lync_pli_t p{};
    EXPECT_EQ(rtcp_lync_pli_parse(rows[i].data.data(), rows[i].data.data() + rows[i].data.size(), &p), rows[i].result) << i;
    EXPECT_EQ(p.extended, rows[i].extended) << i;
  }
  rtcp_bytes cut = rtcp_make(1, RTCP_TYPE_PSFB, rtcp_bytes(20));
  // The header announces 24 bytes but the end pointer allows only 23.
  EXPECT_EQ(rtcp_lync_pli_parse(cut.data(), cut.data() + 23, &back), ERROR_SYNTAX);
}

}  // namespace
