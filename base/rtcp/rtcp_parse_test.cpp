// RTCP parsing: the compound walk, every packet type's edges and the
// compound rules.
#include <gtest/gtest.h>

#include <string>

#include "base/rtcp/rtcp.h"
#include "tests/support/log_capture.h"
#include "tests/support/rtcp_test_util.h"

namespace {

// Builds a sender report with the given number of report blocks and extension bytes of 0xEE. The
// word 0x40FFFFFE packs a loss fraction of 0x40 and a cumulative loss of FFFFFE, which must decode
// as -2. The body comes to 24 + 24 * blocks + extension bytes.
rtcp_bytes sr_packet(int blocks, size_t extension) {
  rtcp_bytes body = rtcp_cat({rtcp_word(0x11111111), rtcp_word(3), rtcp_word(4), rtcp_word(5), rtcp_word(6), rtcp_word(7)});
  for (int i = 0; i < blocks; i++)
    body = rtcp_cat({body, rtcp_word(0xB0B0B000u + i), rtcp_word(0x40FFFFFE), rtcp_word(70000), rtcp_word(9),
                     rtcp_word(10), rtcp_word(65536)});
  body.resize(body.size() + extension, 0xEE);
  return rtcp_make(static_cast<uint8_t>(blocks), RTCP_TYPE_SR, body);
}

// Builds an SDES packet with one chunk holding a single CNAME item and its END byte. The names
// used in these tests, "alice" and single letters, make END the last byte of a 32-bit word: 4 + 2
// + 5 + 1 = 12 and 4 + 2 + 1 + 1 = 8. The length goes into one byte, so a name may have at most
// 255 characters.
rtcp_bytes sdes_cname(uint32_t ssrc, const std::string &cname) {
  rtcp_bytes body = rtcp_word(ssrc);
  body.push_back(RTCP_SDES_CNAME);
  body.push_back(static_cast<uint8_t>(cname.size()));
  body.insert(body.end(), cname.begin(), cname.end());
  body.push_back(0);
  return rtcp_make(1, RTCP_TYPE_SDES, body);
}

// Keeps a zeroed parse state together with the bytes it walks. Owning the data matters because the
// state holds offsets into it, and an APP body points straight at it. Each next() call parses one
// more packet and overwrites the same body.
struct parser {
  std::unique_ptr<rtcp_parse_state_t> state = rtcp_zeroed<rtcp_parse_state_t>();
  rtcp_bytes data;
  explicit parser(rtcp_bytes d) : data(std::move(d)) {}
  error_code next(bool strict = false) { return rtcp_parse(data.data(), data.size(), strict, state.get()); }
};

// Walks a valid SR, SDES and BYE compound in strict mode. The packets take 4 + 24 + 24 + 8 = 60,
// 16 and 8 bytes. The body is shared between calls, so what is expected of one packet has to be
// checked before the next call.
TEST(RtcpParse, CompoundWalk) {
  parser p(rtcp_cat({sr_packet(1, 8), sdes_cname(0x11111111, "alice"), rtcp_make(1, RTCP_TYPE_BYE, rtcp_word(0x11111111))}));
  ASSERT_EQ(p.next(true), ERROR_SUCCESS);
  EXPECT_TRUE(p.state->more);
  EXPECT_EQ(p.state->type, RTCP_TYPE_SR);
  const rtcp_sr_t &sr = p.state->body.sr;
  EXPECT_EQ(sr.ssrc, 0x11111111u);
  EXPECT_EQ(sr.octet_count, 7u);
  ASSERT_EQ(sr.report_count, 1);
  EXPECT_EQ(sr.report_blocks[0].fraction_lost, 0x40);
  EXPECT_EQ(sr.report_blocks[0].cumulative_lost, -2);
  EXPECT_EQ(sr.report_blocks[0].extended_highest_sequence, 70000u);
  EXPECT_EQ(sr.report_blocks[0].delay_since_last_sr, 65536u);
  EXPECT_EQ(sr.extension_length, 8u);
  EXPECT_EQ(sr.extension[7], 0xEE);
  ASSERT_EQ(p.next(true), ERROR_SUCCESS);
  EXPECT_TRUE(p.state->more);
  const rtcp_sdes_t &sdes = p.state->body.sdes;
  ASSERT_EQ(sdes.chunk_count, 1);
  ASSERT_EQ(sdes.chunks[0].item_count, 1);
  EXPECT_STREQ(sdes.chunks[0].items[0].value, "alice");
  EXPECT_EQ(p.state->length, 16);  // 4 + SSRC 4 + item 7 + END 1: no padding
  ASSERT_EQ(p.next(true), ERROR_SUCCESS);
  EXPECT_FALSE(p.state->more);
  EXPECT_EQ(p.state->body.bye.ssrc_count, 1);
  const uint8_t *raw;
  size_t raw_length;
  rtcp_get_raw_packet(p.data.data(), &raw, &raw_length, p.state.get());
  // After the third call start is 76 and next is 84, the end of the data, so the raw span is the
  // 8-byte BYE.
  EXPECT_EQ(raw, p.data.data() + p.data.size() - 8);
  EXPECT_EQ(raw_length, 8u);
  // next already equals the data size, so this fourth call parses nothing and does not raise the
  // counters. The compound rules therefore still hold.
  EXPECT_EQ(p.next(true), ERROR_SUCCESS) << "at the end only the rules run";
}

// One packet per row, each at or just past a limit of the parser. The sizes in the expected log
// lines are body sizes, without the 4-byte header: a 28-byte sender report is logged as 24. Rows
// that succeed with a log text cover input that is tolerated with a message, such as non-zero SDES
// padding or an over-long PLI.
TEST(RtcpParse, PacketEdges) {
  struct row {
    const char *name;
    rtcp_bytes data;
    error_code result;
    // Null means that the row makes no claim about logging.
    const char *log;
  } rows[] = {
      {"padding bit", {0xA0, 201, 0, 1, 0, 0, 0, 1}, ERROR_SYNTAX, nullptr},
      {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 1}, ERROR_SYNTAX, nullptr},
      {"PT 199", rtcp_make(0, 199, rtcp_word(1)), ERROR_SYNTAX, nullptr},
      {"XR accepted", rtcp_make(0, RTCP_TYPE_XR, rtcp_word(1)), ERROR_SUCCESS, nullptr},
      {"three bytes", {0x80, 201, 0}, ERROR_SYNTAX, nullptr},
      {"length past the end", {0x80, 201, 0, 2, 0, 0, 0, 1}, ERROR_SYNTAX, nullptr},
      {"SR L 28, one block", [] { auto p = sr_packet(0, 0); p[0] |= 1; return p; }(), ERROR_SYNTAX,
       "Sender report too short (size=24)"},
      {"SR L 24", rtcp_make(0, RTCP_TYPE_SR, rtcp_bytes(20)), ERROR_SYNTAX, "Sender report too short (size=20)"},
      {"RR L 4", rtcp_make(0, RTCP_TYPE_RR, {}), ERROR_SYNTAX, "Receiver report too short (size=0)"},
      {"RR block cut", rtcp_make(1, RTCP_TYPE_RR, rtcp_bytes(24)), ERROR_SYNTAX, "Receiver report too short (size=24)"},
      {"SDES no END", rtcp_make(1, RTCP_TYPE_SDES, {0, 0, 0, 1, 1, 2, 'a', 'b'}), ERROR_SYNTAX,
       "SDES chunk item overflow (chunk=1, item=1)"},
      {"SDES count 11", rtcp_make(11, RTCP_TYPE_SDES, rtcp_bytes(88)), ERROR_SYNTAX, nullptr},
      {"SDES chunk short", rtcp_make(2, RTCP_TYPE_SDES, {0, 0, 0, 1, 0, 0, 0, 0}), ERROR_SYNTAX,
       "SDES chunk too short (chunk=2, size=8)"},
      {"SDES value short", rtcp_make(1, RTCP_TYPE_SDES, {0, 0, 0, 1, 1, 9, 'a', 'b'}), ERROR_SYNTAX,
       "SDES chunk item value too short (chunk=1, item 1, size=8)"},
      {"SDES bad padding", rtcp_make(1, RTCP_TYPE_SDES, {0, 0, 0, 1, 0, 7, 0, 0}), ERROR_SUCCESS,
       "SDES chunk has invalid padding (chunk=1, item=1, pad=07)"},
      {"SDES unknown item", rtcp_make(1, RTCP_TYPE_SDES, {0, 0, 0, 1, 42, 1, 'x', 0}), ERROR_SUCCESS,
       "Skipping unknown SDES chunk item (chunk=1, item=1, type=42)"},
      {"BYE count 11", rtcp_make(11, RTCP_TYPE_BYE, rtcp_bytes(44)), ERROR_SYNTAX,
       "BYE contains more SSRCSs than assumed maximum"},
      {"BYE short", rtcp_make(2, RTCP_TYPE_BYE, rtcp_bytes(4)), ERROR_SYNTAX, "BYE too short (size=4)"},
      {"BYE with reason", rtcp_make(1, RTCP_TYPE_BYE, {0, 0, 0, 1, 3, 'b', 'y', 'e'}), ERROR_SUCCESS, nullptr},
      {"APP short", rtcp_make(0, RTCP_TYPE_APP, rtcp_word(1)), ERROR_SYNTAX, nullptr},
      {"RTPFB format 3", rtcp_make(3, RTCP_TYPE_RTPFB, rtcp_bytes(8)), ERROR_SYNTAX, nullptr},
      {"RTPFB short", rtcp_make(1, RTCP_TYPE_RTPFB, rtcp_bytes(4)), ERROR_SYNTAX, nullptr},
      {"PSFB short", rtcp_make(1, RTCP_TYPE_PSFB, rtcp_bytes(4)), ERROR_SYNTAX, nullptr},
      {"PLI long", rtcp_make(1, RTCP_TYPE_PSFB, rtcp_bytes(12)), ERROR_SUCCESS,
       "RTCP PS PLI too long (size=12). Accepting anyway."},
      {"AFB FCI long", rtcp_make(15, RTCP_TYPE_PSFB, rtcp_bytes(1512)), ERROR_SUCCESS,
       "RTCP PS FCI field too long (size=1504). Ignoring"},
      {"SR extension long", sr_packet(0, 1504), ERROR_SUCCESS,
       "RTCP RR profile specific extension too long (length=1504). Ignoring."},
      {"61 header only", {0x80, 61, 0, 0}, ERROR_SYNTAX, nullptr},
      {"60 header only", {0x80, 60, 0, 0}, ERROR_SYNTAX, nullptr},
  };
  // Debug level is needed because the message about the long PLI is logged at that level.
  log_capture log(DEBUG_LEVEL_DEBUG);  // outputs are a scarce table: one per test
  for (const auto &r : rows) {
    log.take();
    parser p(r.data);
    // Not strict, so an SDES or BYE packet standing alone is judged by its own bytes and not by
    // the missing report before it.
    EXPECT_EQ(p.next(false), r.result) << r.name;
    if (r.log) {
      EXPECT_TRUE(log.has(r.log)) << r.name << ": " << (log.lines.empty() ? "" : log.lines.back());
    }
  }
}

// Six packets in one buffer, parsed in turn, check the field offsets of the types with short
// bodies. The order of the calls must follow the order of the packets in the list.
TEST(RtcpParse, BodiesOfTheSmallTypes) {
  parser p(rtcp_cat({rtcp_make(0, 60, {0x01, 0x12, 0x34, 0x00}), rtcp_make(0, 61, rtcp_bytes(4)),
                     rtcp_make(0, 61, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 255}),
                     rtcp_make(1, RTCP_TYPE_RTPFB, rtcp_cat({rtcp_word(1), rtcp_word(2), rtcp_word(0x00640003), rtcp_word(0x00C80000)})),
                     rtcp_make(15, RTCP_TYPE_PSFB, rtcp_cat({rtcp_word(1), rtcp_word(2), rtcp_word(0x52454D42)})),
                     rtcp_make(0, RTCP_TYPE_APP, rtcp_cat({rtcp_word(5), {'n', 'a', 'm', 'e'}, rtcp_word(0xAABBCCDD)}))}));
  ASSERT_EQ(p.next(), ERROR_SUCCESS);
  EXPECT_EQ(p.state->body.quorvane.ack, 1);
  EXPECT_EQ(p.state->body.quorvane.sequence, 0x1234);
  ASSERT_EQ(p.next(), ERROR_SUCCESS);
  // With 4 body bytes the packet is 8 bytes long, below the 16 that the loss values need, yet it
  // is valid.
  EXPECT_EQ(p.state->body.quorvane_rr.has_loss, 0);
  ASSERT_EQ(p.next(), ERROR_SUCCESS);
  EXPECT_EQ(p.state->body.quorvane_rr.has_loss, 1);
  // The packet is now exactly 16 bytes. Loss values start behind the first four body bytes, so the
  // eighth is the final byte, 255.
  EXPECT_EQ(p.state->body.quorvane_rr.loss[7], 255);
  ASSERT_EQ(p.next(), ERROR_SUCCESS);
  ASSERT_EQ(p.state->body.rtpfb.nack_count, 2);
  // The word 0x00640003 splits into pid 0x0064 = 100 and blp 3; the next one, 0x00C80000, into 200
  // and 0.
  EXPECT_EQ(p.state->body.rtpfb.nacks[0].pid, 100);
  EXPECT_EQ(p.state->body.rtpfb.nacks[0].blp, 3);
  EXPECT_EQ(p.state->body.rtpfb.nacks[1].pid, 200);
  ASSERT_EQ(p.next(), ERROR_SUCCESS);
  EXPECT_EQ(p.state->body.psfb.format, 15);
  // The FCI length leaves out the two SSRCs: 12 body bytes - 8 = 4.
  EXPECT_EQ(p.state->body.psfb.fci_length, 4u);
  ASSERT_EQ(p.next(), ERROR_SUCCESS);
  // The 16-byte packet less 12 bytes for header, SSRC and name leaves 4 bytes of data.
  EXPECT_EQ(p.state->body.app.app_data_length, 4);
  EXPECT_EQ(p.state->body.app.app_data[0], 0xAA);
  EXPECT_FALSE(p.state->more);
}

// Covers how PRIV items are split, what an empty or inconsistent one turns into, and the limit on
// items per chunk. The capture is at info level because the message about an invalid PRIV prefix
// is logged there.
TEST(RtcpParse, SdesItems) {
  log_capture log(DEBUG_LEVEL_INFO);
  // PRIV "ab" prefix with value "xyz", then a PRIV whose prefix length equals its length.
  rtcp_bytes body = rtcp_cat({rtcp_word(7), {8, 6, 2, 'a', 'b', 'x', 'y', 'z', 8, 3, 3, 'q', 'q', 2, 1, 'N', 0}});
  parser p(rtcp_make(1, RTCP_TYPE_SDES, body));
  ASSERT_EQ(p.next(), ERROR_SUCCESS);
  const rtcp_sdes_chunk_t &c = p.state->body.sdes.chunks[0];
  ASSERT_EQ(c.item_count, 3);
  // The item has length 6: one prefix-length byte, two of prefix and three of value.
  EXPECT_STREQ(c.items[0].prefix, "ab");
  EXPECT_STREQ(c.items[0].value, "xyz");
  // A prefix length of 3 in an item of length 3 leaves no room for the prefix-length byte itself.
  // Both strings come out empty, the packet stays valid, and the NAME item behind it is still
  // found.
  EXPECT_STREQ(c.items[1].prefix, "");
  EXPECT_STREQ(c.items[1].value, "");
  EXPECT_TRUE(log.has("Invalid SDES PRIV chunk item, prefix_length=3 in an item of length=3."));
  EXPECT_STREQ(c.items[2].value, "N");

  // An empty PRIV item as the very last bytes of the datagram: stored empty
  // without reading a prefix length behind it (the buffer ends right there).
  rtcp_bytes tail = rtcp_cat({rtcp_word(9), {1, 0, 8, 0}});
  rtcp_bytes packet = rtcp_make(1, RTCP_TYPE_SDES, tail);
  parser q(packet);
  // The 8-byte body is the SSRC, an empty CNAME at offset 4 and an empty PRIV at offset 6.
  // Stepping over the PRIV puts the offset at 8, the body size, so the walk fails there.
  EXPECT_EQ(q.next(), ERROR_SYNTAX);  // no END behind it
  EXPECT_TRUE(log.has("Invalid SDES PRIV chunk item, prefix_length=0 in an item of length=0."));
  // Items are stored before the check for a following END, so both remain readable after the
  // error.
  EXPECT_EQ(q.state->body.sdes.chunks[0].item_count, 2);
  EXPECT_STREQ(q.state->body.sdes.chunks[0].items[1].value, "");

  // Eleven items.
  rtcp_bytes many = rtcp_word(1);
  // Each item is a one-letter NAME that is valid by itself, so the failure can come only from
  // their number.
  for (int i = 0; i < 11; i++) many.insert(many.end(), {2, 1, 'n'});
  many.push_back(0);
  parser m(rtcp_make(1, RTCP_TYPE_SDES, many));
  EXPECT_EQ(m.next(), ERROR_SYNTAX);
  EXPECT_TRUE(log.has("Number of SDES chunk items is greater than assumed maximum"));
}

// Each row runs twice, strict and not strict. In strict mode the rules are checked after each
// packet, so a violation shows up at the call that causes it and not at the end. The first row
// shows that repeated receiver reports are fine, the last one that feedback may come before the
// report.
TEST(RtcpParse, CompoundRules) {
  rtcp_bytes rr = rtcp_make(0, RTCP_TYPE_RR, rtcp_word(1));
  rtcp_bytes bye = rtcp_make(1, RTCP_TYPE_BYE, rtcp_word(1));
  struct row {
    rtcp_bytes data;
    // Counts calls from 0, so a leading SDES fails at 0 and the second of two sender reports at 1.
    int failing_call;  // -1: all pass
    const char *log;
  } rows[] = {
      {rtcp_cat({rr, rr, sdes_cname(1, "a"), bye}), -1, nullptr},
      {rtcp_cat({sdes_cname(1, "a"), rr}), 0, "SR/RR expected before SDES (1 failures)"},
      {rtcp_cat({sr_packet(0, 0), sr_packet(0, 0)}), 1, "Multiple SRs in compound packet (2)"},
      {rtcp_cat({rr, sdes_cname(1, "a"), sdes_cname(1, "b")}), 2, "Multiple SDES in compound packet (2)"},
      {rtcp_cat({rr, bye}), 1, "SR/RR and SDES expected before BYE (1 failures)"},
      {rtcp_cat({rr, sdes_cname(1, "a"), bye, bye}), 3, "Multiple Byes in compound packet (2)"},
      {rtcp_cat({rtcp_make(1, RTCP_TYPE_PSFB, rtcp_bytes(8)), rr}), -1, nullptr},
  };
  log_capture log(DEBUG_LEVEL_WARNING);
  for (size_t i = 0; i < std::size(rows); i++) {
    log.take();
    parser p(rows[i].data);
    int call = 0;
    error_code r;
    // call goes up only after a success with more data behind it, so on leaving the loop after an
    // error it is the index of the packet that broke the rule.
    do {
      r = p.next(true);
    } while (r == ERROR_SUCCESS && p.state->more && ++call);
    EXPECT_EQ(r == ERROR_SUCCESS ? -1 : call, rows[i].failing_call) << i;
    if (rows[i].log) {
      EXPECT_TRUE(log.has(rows[i].log)) << i;
    }
    // Not strict: every one of them parses.
    parser loose(rows[i].data);
    // Shows that the strict failures above come from the compound rules alone: the same bytes pass
    // packet by packet.
    do r = loose.next(false);
    while (r == ERROR_SUCCESS && loose.state->more);
    EXPECT_EQ(r, ERROR_SUCCESS) << i;
  }
}

// Covers rtcp_packet_read: how many items fit, which types are kept or skipped, and what is left
// in the packet after an error. The same packet object is reused throughout, which also relies on
// each read resetting count.
TEST(RtcpParse, ReadWholeCompound) {
  log_capture log(DEBUG_LEVEL_INFO);
  rtcp_bytes pli = rtcp_make(1, RTCP_TYPE_PSFB, rtcp_bytes(8));
  rtcp_bytes ten;
  for (int i = 0; i < 10; i++) ten = rtcp_cat({ten, pli});
  auto packet = rtcp_zeroed<rtcp_packet_t>();
  EXPECT_EQ(rtcp_packet_read(packet.get(), ten.data(), ten.size(), false), ERROR_SUCCESS);
  EXPECT_EQ(packet->count, 10);
  rtcp_bytes eleven = rtcp_cat({ten, pli});
  // The eleventh packet parses correctly but finds the list full. The ten items before it stay, so
  // count is still 10.
  EXPECT_EQ(rtcp_packet_read(packet.get(), eleven.data(), eleven.size(), false), ERROR_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(packet->count, 10);

  // Five packets in order: RR is stored, APP and XR are skipped with a log line, FIR is stored
  // without a body, and type 199 is refused and ends the read.
  rtcp_bytes mixed = rtcp_cat({rtcp_make(0, RTCP_TYPE_RR, rtcp_word(1)), rtcp_make(0, RTCP_TYPE_APP, rtcp_bytes(8)),
                               rtcp_make(0, RTCP_TYPE_XR, {}), rtcp_make(0, RTCP_TYPE_FIR, {}), rtcp_make(0, 199, {})});
  EXPECT_EQ(rtcp_packet_read(packet.get(), mixed.data(), mixed.size(), false), ERROR_SYNTAX);
  // Skipped packets leave no gap, so FIR directly follows RR, and both survive the error.
  ASSERT_EQ(packet->count, 2);
  EXPECT_EQ(packet->items[0].type, RTCP_TYPE_RR);
  EXPECT_EQ(packet->items[1].type, RTCP_TYPE_FIR);
  EXPECT_TRUE(log.has("ignoring unhandled RTCP APP packet"));
  EXPECT_TRUE(log.has("ignoring unhandled RTCP XR packet"));
  EXPECT_TRUE(log.has("rtcp_parse, Syntax error"));
  // A length of 0 returns before the data pointer is used, so null is accepted, even in strict
  // mode. count drops from 2 to 0.
  EXPECT_EQ(rtcp_packet_read(packet.get(), nullptr, 0, true), ERROR_SUCCESS);
  EXPECT_EQ(packet->count, 0);
}

// Pins names to wire numbers, including 195 and 209, the upper ends of the two known type ranges,
// and 199 between them. For SDES items it tests both ends of the name table and the first value
// past it.
TEST(RtcpParse, Names) {
  EXPECT_STREQ(rtcp_packet_type_string(60), "QUORVANE");
  EXPECT_STREQ(rtcp_packet_type_string(61), "QUORVANE_RR");
  EXPECT_STREQ(rtcp_packet_type_string(195), "EXT_IAJR");
  EXPECT_STREQ(rtcp_packet_type_string(209), "RSI");
  EXPECT_STREQ(rtcp_packet_type_string(199), "UNKNOWN");
  EXPECT_STREQ(rtcp_sdes_item_type_string(8), "PRIV");
  EXPECT_STREQ(rtcp_sdes_item_type_string(9), "UNKNOWN");
  EXPECT_STREQ(rtcp_sdes_item_type_string(0), "END");
}

}  // namespace
