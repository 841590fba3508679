// RTCP building, writing parsed compounds back, in-place rewriting and
// printing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/rtcp/rtcp.h"
#include "tests/support/log_capture.h"
#include "tests/support/rtcp_test_util.h"

namespace {

// Runs one append on a fresh zeroed buffer and returns just the bytes it wrote, so a test can
// compare a whole packet.
rtcp_bytes build(const std::function<error_code(rtcp_builder_t *)> &add, size_t capacity = 2000) {
  rtcp_bytes buffer(capacity);
  rtcp_builder_t b{buffer.data(), buffer.size(), 0};
  EXPECT_EQ(add(&b), ERROR_SUCCESS);
  buffer.resize(static_cast<size_t>(b.length));
  return buffer;
}

// Takes the text in wire form, at most 255 bytes so that the one-byte length holds it. The
// terminating NUL comes from the zeroed record, not from the copy.
rtcp_sdes_item_t item(uint8_t type, const std::string &text) {
  rtcp_sdes_item_t i{};
  i.type = type;
  i.length = static_cast<uint8_t>(text.size());
  std::memcpy(i.text, text.data(), text.size());
  i.value = i.text;
  return i;
}

TEST(RtcpBuild, PacketBytes) {
  auto rr = rtcp_zeroed<rtcp_rr_t>();
  rr->ssrc = 0x01020304;
  // Header and SSRC alone are 8 bytes, so the length field is 8 / 4 - 1 = 1.
  EXPECT_EQ(build([&](rtcp_builder_t *b) { return rtcp_packet_add_rr(b, rr.get()); }),
            (rtcp_bytes{0x80, 0xC9, 0, 1, 1, 2, 3, 4}));

  auto sr = rtcp_zeroed<rtcp_sr_t>();
  sr->report_count = 2;
  sr->report_blocks[1].cumulative_lost = -2;
  sr->report_blocks[1].fraction_lost = 7;
  auto srb = build([&](rtcp_builder_t *b) { return rtcp_packet_add_sr(b, sr.get()); });
  // 28 fixed bytes and two blocks of 24 make 76, and 76 / 4 - 1 gives the 18 checked next.
  ASSERT_EQ(srb.size(), 76u);
  EXPECT_EQ(srb[3], 18);
  EXPECT_EQ(srb[0], 0x82);
  // The second block starts at 28 + 24 = 52 and its loss word at 56: the fraction, then -2 in 24
  // bits.
  EXPECT_EQ(rtcp_bytes(srb.begin() + 56, srb.begin() + 60), (rtcp_bytes{7, 0xFF, 0xFF, 0xFE}));

  auto sdes = rtcp_zeroed<rtcp_sdes_t>();
  sdes->chunk_count = 1;
  sdes->chunks[0].ssrc = 9;
  sdes->chunks[0].item_count = 1;
  sdes->chunks[0].items[0] = item(RTCP_SDES_CNAME, "abcdef");
  auto s6 = build([&](rtcp_builder_t *b) { return rtcp_packet_add_sdes(b, sdes.get()); });
  // SSRC and item fill 12 bytes exactly, yet a full word of zeros follows because END always needs
  // a byte. The chunk is 16 bytes, the packet 20.
  EXPECT_EQ(s6, rtcp_cat({{0x81, 0xCA, 0, 4}, rtcp_word(9), {1, 6, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 0, 0}}));
  sdes->chunks[0].items[0] = item(RTCP_SDES_CNAME, "abcde");
  auto s5 = build([&](rtcp_builder_t *b) { return rtcp_packet_add_sdes(b, sdes.get()); });
  // One character less leaves a single byte in the third word, which END fills: a chunk of 12 and
  // a packet of 16.
  EXPECT_EQ(s5.size(), 16u);
  EXPECT_EQ(s5[3], 3);

  rtcp_bye_t bye{};
  EXPECT_EQ(build([&](rtcp_builder_t *b) { return rtcp_packet_add_bye(b, &bye); }), (rtcp_bytes{0x80, 0xCB, 0, 0}));

  auto psfb = rtcp_zeroed<rtcp_psfb_t>();
  psfb->format = RTCP_PSFB_PLI;
  psfb->fci_length = 8;  // not written for a PLI
  auto pli = build([&](rtcp_builder_t *b) { return rtcp_packet_add_payload_feedback(b, psfb.get()); });
  EXPECT_EQ(pli.size(), 12u);
  EXPECT_EQ(pli[3], 2);
  psfb->format = RTCP_PSFB_AFB;
  auto afb = build([&](rtcp_builder_t *b) { return rtcp_packet_add_payload_feedback(b, psfb.get()); });
  // The same record now writes its eight FCI bytes, 12 + 8, since format 15 honours fci_length.
  EXPECT_EQ(afb.size(), 20u);
  EXPECT_EQ(afb[3], 4);

  rtcp_rtpfb_t nack{};
  nack.nack_count = 3;
  nack.nacks[2] = {0x0102, 0x0304};
  auto n = build([&](rtcp_builder_t *b) { return rtcp_packet_add_transport_feedback(b, &nack); });
  EXPECT_EQ(n.size(), 24u);
  EXPECT_EQ(n[0], 0x81);
  // 12 + 3 x 4 = 24 bytes are six words, written as 5. The 0x81 above carries format 1, not the
  // NACK count.
  EXPECT_EQ(n[3], 5);
  EXPECT_EQ(rtcp_bytes(n.end() - 4, n.end()), (rtcp_bytes{1, 2, 3, 4}));

  rtcp_quorvane_t q{1, 0x0102};
  EXPECT_EQ(build([&](rtcp_builder_t *b) { return rtcp_packet_add_quorvane(b, &q); }),
            (rtcp_bytes{0x80, 0x3C, 0, 1, 1, 1, 2, 0}));
  rtcp_quorvane_rr_t qr{};
  EXPECT_EQ(build([&](rtcp_builder_t *b) { return rtcp_packet_add_quorvane_rr(b, &qr); }),
            (rtcp_bytes{0x80, 0x3D, 0, 1, 0, 0, 0, 0}));
  qr.has_loss = 1;
  // A value wider than a byte shows that only the low eight bits reach the wire.
  qr.loss[0] = 0x1FF;
  EXPECT_EQ(build([&](rtcp_builder_t *b) { return rtcp_packet_add_quorvane_rr(b, &qr); }),
            (rtcp_bytes{0x80, 0x3D, 0, 3, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(build([](rtcp_builder_t *b) { return rtcp_packet_add_fir(b); }), (rtcp_bytes{0x80, 0xC0, 0, 0}));
}

TEST(RtcpBuild, AppendsCheckCapacityAndRecords) {
  // A parsed SDES of ten chunks of ten 255-byte items, written back into a
  // 1500-byte buffer: refused, nothing written (the buffer is exactly 1500
  // bytes on the heap, so a write past it would trap).
  rtcp_bytes body;
  for (int c = 0; c < 10; c++) {
    body = rtcp_cat({body, rtcp_word(c)});
    for (int i = 0; i < 10; i++) {
      body.push_back(RTCP_SDES_NOTE);
      body.push_back(255);
      body.insert(body.end(), 255, 'n');
    }
    body.push_back(0);
    while (body.size() % 4) body.push_back(0);
  }
  // Each chunk takes 4 + 10 x 257 + 1 = 2575 bytes, padded to 2576. Ten of them and the header
  // make 25764, far beyond the small buffer.
  rtcp_bytes wire = rtcp_make(10, RTCP_TYPE_SDES, body);
  auto packet = rtcp_zeroed<rtcp_packet_t>();
  ASSERT_EQ(rtcp_packet_read(packet.get(), wire.data(), wire.size(), false), ERROR_SUCCESS);
  // The fill pattern makes a stray write visible, which a zeroed buffer could hide.
  rtcp_bytes small(1500, 0xAB);
  size_t length = small.size();
  EXPECT_EQ(rtcp_packet_write(packet.get(), small.data(), &length), ERROR_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(small, rtcp_bytes(1500, 0xAB));
  rtcp_builder_t b{small.data(), small.size(), 0};
  EXPECT_EQ(rtcp_packet_add_sdes(&b, &packet->items[0].body.sdes), ERROR_INSUFFICIENT_RESOURCES);
  // A refused append must leave the length alone, or the next packet would start behind a gap.
  EXPECT_EQ(b.length, 0);
  rtcp_bytes big(wire.size());
  length = big.size();
  ASSERT_EQ(rtcp_packet_write(packet.get(), big.data(), &length), ERROR_SUCCESS);
  EXPECT_EQ(big, wire);

  // Two items where only the first fits.
  rtcp_quorvane_t q{1, 2};
  packet->count = 2;
  packet->items[0].type = packet->items[1].type = RTCP_TYPE_QUORVANE;
  packet->items[0].body.quorvane = packet->items[1].body.quorvane = q;
  // Each packet takes 8 bytes, so the second finds only 4 left.
  rtcp_bytes twelve(12);
  length = twelve.size();
  EXPECT_EQ(rtcp_packet_write(packet.get(), twelve.data(), &length), ERROR_INSUFFICIENT_RESOURCES);
  // The length still holds the capacity passed in, although the first packet was already written.
  EXPECT_EQ(length, 12u);

  // Records beyond their arrays, or not in whole words.
  auto rr = rtcp_zeroed<rtcp_rr_t>();
  // 32 blocks would need 8 + 32 x 24 = 776 bytes, well within this room, so the refusals below
  // come from the record checks and not from the capacity.
  rtcp_bytes room(4000);
  rtcp_builder_t r{room.data(), room.size(), 0};
  rr->report_count = 32;
  EXPECT_EQ(rtcp_packet_add_rr(&r, rr.get()), ERROR_INVALID_ARGUMENT);
  rr->report_count = 0;
  // Six bytes are within the extension's capacity but are not whole words.
  rr->extension_length = 6;
  EXPECT_EQ(rtcp_packet_add_rr(&r, rr.get()), ERROR_INVALID_ARGUMENT);
  rtcp_bye_t bye{};
  bye.ssrc_count = 11;
  EXPECT_EQ(rtcp_packet_add_bye(&r, &bye), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(r.length, 0);

  log_capture log(DEBUG_LEVEL_WARNING);
  packet->count = 1;
  // APP has a member in the body union but no case in the writer, so it reaches the default
  // branch.
  packet->items[0].type = RTCP_TYPE_APP;
  length = room.size();
  EXPECT_EQ(rtcp_packet_write(packet.get(), room.data(), &length), ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("invalid item type=204"));
}

// Takes nine packets through append, strict read, copy and write, and expects the first bytes
// back. A field lost or misplaced at any of these steps shows up in the final comparison.
TEST(RtcpBuild, ReadWriteGivesTheSameBytes) {
  auto sr = rtcp_zeroed<rtcp_sr_t>();
  sr->ssrc = 1;
  sr->report_count = 1;
  // A negative loss count checks that the sign survives its 24-bit wire form.
  sr->report_blocks[0] = {2, 3, -4, 5, 6, 7, 8};
  sr->extension_length = 4;
  auto sdes = rtcp_zeroed<rtcp_sdes_t>();
  sdes->chunk_count = 2;
  sdes->chunks[0].ssrc = 1;
  sdes->chunks[0].item_count = 2;
  sdes->chunks[0].items[0] = item(RTCP_SDES_CNAME, "user@host");
  // Wire form of a PRIV item: the prefix length 2, the prefix "px", then the value. The hex escape
  // ends at p, which is not a hex digit.
  sdes->chunks[0].items[1] = item(RTCP_SDES_PRIV, "\x02pxvalue");
  // This chunk has no items and is written as its SSRC and a word of zeros, 8 bytes.
  sdes->chunks[1].ssrc = 2;
  rtcp_bytes wire(1500);
  rtcp_builder_t b{wire.data(), wire.size(), 0};
  rtcp_rr_t rr{};
  rtcp_bye_t bye{1, {1}};
  rtcp_rtpfb_t nack{1, 2, 1, {{3, 4}}};
  rtcp_quorvane_t q{1, 0xFFFF};
  rtcp_quorvane_rr_t qr{1, {1, 2, 3, 4, 5, 6, 7, 8}};
  auto psfb = rtcp_zeroed<rtcp_psfb_t>();
  psfb->format = RTCP_PSFB_PLI;
  // The sender report goes first because RFC 3550 wants a compound to start with a report, and the
  // read below is strict.
  ASSERT_EQ(rtcp_packet_add_sr(&b, sr.get()), ERROR_SUCCESS);
  ASSERT_EQ(rtcp_packet_add_rr(&b, &rr), ERROR_SUCCESS);
  ASSERT_EQ(rtcp_packet_add_sdes(&b, sdes.get()), ERROR_SUCCESS);
  ASSERT_EQ(rtcp_packet_add_bye(&b, &bye), ERROR_SUCCESS);
  ASSERT_EQ(rtcp_packet_add_transport_feedback(&b, &nack), ERROR_SUCCESS);
  ASSERT_EQ(rtcp_packet_add_payload_feedback(&b, psfb.get()), ERROR_SUCCESS);
  ASSERT_EQ(rtcp_packet_add_fir(&b), ERROR_SUCCESS);
  ASSERT_EQ(rtcp_packet_add_quorvane(&b, &q), ERROR_SUCCESS);
  ASSERT_EQ(rtcp_packet_add_quorvane_rr(&b, &qr), ERROR_SUCCESS);
  // Cut to the bytes written; otherwise the reader would run on into the unused zeros and the last
  // comparison would fail.
  wire.resize(static_cast<size_t>(b.length));

  auto packet = rtcp_zeroed<rtcp_packet_t>();
  ASSERT_EQ(rtcp_packet_read(packet.get(), wire.data(), wire.size(), true), ERROR_SUCCESS);
  ASSERT_EQ(packet->count, 9);
  EXPECT_STREQ(packet->items[2].body.sdes.chunks[0].items[1].prefix, "px");
  EXPECT_STREQ(packet->items[2].body.sdes.chunks[0].items[1].value, "value");
  auto copy = rtcp_zeroed<rtcp_packet_t>();
  rtcp_packet_copy(copy.get(), packet.get());
  packet.reset();  // the copy's SDES pointers must not lead into the original
  EXPECT_STREQ(copy->items[2].body.sdes.chunks[0].items[0].value, "user@host");
  // Item 7 is the eighth append, in the order of the calls above.
  EXPECT_EQ(copy->items[7].body.quorvane.sequence, 0xFFFF);

  // A PRIV item goes out from `text` as it stands, so the parsed form
  // (prefix NUL value) is put back in wire form first.
  auto &priv = copy->items[2].body.sdes.chunks[0].items[1];
  priv = item(RTCP_SDES_PRIV, "\x02pxvalue");
  rtcp_bytes again(1500);
  size_t length = again.size();
  ASSERT_EQ(rtcp_packet_write(copy.get(), again.data(), &length), ERROR_SUCCESS);
  again.resize(length);
  EXPECT_EQ(again, wire);
}

TEST(RtcpBuild, InPlaceRewrite) {
  // The three packets take 28, 32 and 12 bytes, so they start at 0, 28 and 60 and the compound
  // ends at 72.
  rtcp_bytes wire = rtcp_cat({rtcp_make(0, RTCP_TYPE_SR, rtcp_bytes(24)), rtcp_make(1, RTCP_TYPE_RR, rtcp_bytes(28)),
                              rtcp_make(1, RTCP_TYPE_PSFB, rtcp_bytes(8))});
  auto state = rtcp_zeroed<rtcp_parse_state_t>();
  ASSERT_EQ(rtcp_parse(wire.data(), wire.size(), false, state.get()), ERROR_SUCCESS);
  auto sr = rtcp_zeroed<rtcp_sr_t>();
  sr->ssrc = 0xAABBCCDD;
  // The state covers bytes 0 to 28 here, the same size as a report without blocks, so the rewrite
  // is accepted.
  EXPECT_EQ(rtcp_packet_inplace_modify_sr(wire.data(), wire.size(), sr.get(), state.get()), ERROR_SUCCESS);
  EXPECT_EQ(rtcp_bytes(wire.begin() + 4, wire.begin() + 8), rtcp_word(0xAABBCCDD));

  // The same state moves on to the RR; rewriting it before this call would still aim at the SR.
  ASSERT_EQ(rtcp_parse(wire.data(), wire.size(), false, state.get()), ERROR_SUCCESS);
  rtcp_rr_t rr = state->body.rr;
  // Two blocks need 8 + 48 = 56 bytes where the parsed packet has 32, so the rewrite is refused
  // and the bytes stay as they were.
  rr.report_count = 2;
  const rtcp_bytes before = wire;
  EXPECT_EQ(rtcp_packet_inplace_modify_rr(wire.data(), wire.size(), &rr, state.get()), ERROR_UNKNOWN);
  EXPECT_EQ(wire, before);
  rr.report_count = 1;
  rr.report_blocks[0].jitter = 77;
  EXPECT_EQ(rtcp_packet_inplace_modify_rr(wire.data(), wire.size(), &rr, state.get()), ERROR_SUCCESS);
  // The RR starts at 28, its block 8 bytes further on, and the jitter word fills block bytes 12 to
  // 15, with the low byte last.
  EXPECT_EQ(wire[28 + 8 + 15], 77);

  ASSERT_EQ(rtcp_parse(wire.data(), wire.size(), false, state.get()), ERROR_SUCCESS);
  rtcp_psfb_t fb = state->body.psfb;
  // Format 2 would match the packet's 12 bytes, so this reaches the format check and not the size
  // check.
  fb.format = 2;
  EXPECT_EQ(rtcp_packet_inplace_modify_pfp(wire.data(), wire.size(), &fb, state.get()), ERROR_UNKNOWN);
  fb.format = 1;
  fb.media_ssrc = 5;
  EXPECT_EQ(rtcp_packet_inplace_modify_pfp(wire.data(), wire.size(), &fb, state.get()), ERROR_SUCCESS);
  // The media SSRC is the last word of a PLI, and this packet ends the compound.
  EXPECT_EQ(wire.back(), 5);
  // The packet ends at 72 and the capacity is now 71, so it is refused although its size matches.
  EXPECT_EQ(rtcp_packet_inplace_modify_pfp(wire.data(), wire.size() - 1, &fb, state.get()), ERROR_UNKNOWN);
}

TEST(RtcpPrint, Lines) {
  log_capture log(DEBUG_LEVEL_TRACE);
  // The fraction is in 256ths, so 64 prints as 25%, and a delay of 65536 units is one second,
  // printed as 1000.
  rtcp_report_block_t block{0xABCDEF01, 64, 3, 70000, 12, 0x11223344, 65536};
  rtcp_packet_print_rr_block(3, &block);
  EXPECT_TRUE(log.has("-> RR block (SSRC:0xABCDEF01, Loss:3/25%, MaxSeqNo:70000, Jitter:12, PrevSR:0x11223344, Delay=1000)"));
  auto sr = rtcp_zeroed<rtcp_sr_t>();
  sr->ssrc = 0x1234;
  sr->ntp_seconds = 3;
  sr->ntp_fraction = 5;
  sr->rtp_timestamp = 6;
  sr->packet_count = 7;
  sr->octet_count = 8;
  rtcp_packet_print_sr(3, sr.get());
  EXPECT_TRUE(log.has("RTCP SR (SSRC:0x00001234, NTP_TS:3.5 (0x0000000300000005), RTP_TS:6, PCount:7, BCount:8)"));
  auto packet = rtcp_zeroed<rtcp_packet_t>();
  packet->count = 6;
  packet->items[0].type = RTCP_TYPE_QUORVANE;
  packet->items[0].body.quorvane = {1, 65535};
  packet->items[1].type = RTCP_TYPE_QUORVANE_RR;
  packet->items[1].body.quorvane_rr = {0, {}};
  packet->items[2].type = RTCP_TYPE_FIR;
  packet->items[3].type = RTCP_TYPE_SDES;
  packet->items[3].body.sdes.chunk_count = 0;
  packet->items[4].type = RTCP_TYPE_BYE;
  packet->items[4].body.bye.ssrc_count = 0;
  packet->items[5].type = RTCP_TYPE_RR;
  packet->items[5].body.rr.ssrc = 0xFF;
  packet->items[5].body.rr.report_count = 0;
  rtcp_packet_print(4, packet.get());
  for (const char *line : {"RTCP packet (6 items):", "RTCP QZ (ack:1 seq:65535)", "RTCP QZ RR (stats:NA)", "RTCP FIR",
                           "RTCP SDES was empty", "RTCP bye was empty", "RTCP RR (SSRC:0x000000FF, blocks:0)"})
    EXPECT_TRUE(log.has(line)) << line;
  // Empties the capture, so that the check below sees only what the two calls with levels outside
  // 1 to 5 print.
  log.take();
  rtcp_packet_print(6, packet.get());
  rtcp_packet_print(0, packet.get());
  EXPECT_TRUE(log.take().empty());
  auto state = rtcp_zeroed<rtcp_parse_state_t>();
  // 0x81 splits into version 2, a clear padding bit and a count of 1.
  state->first_byte = 0x81;
  state->type = 206;
  state->length = 12;
  rtcp_packet_print_header(2, state.get());
  EXPECT_TRUE(log.has("RTCP header (V:2, P:0, IC:1, PT:206, Len:12)"));
  rtcp_psfb_t fb{};
  fb.sender_ssrc = 1;
  fb.media_ssrc = 2;
  fb.format = 15;
  rtcp_packet_print_psfb(2, &fb);
  EXPECT_TRUE(log.has("RTCP PSFB (sender:0x00000001 source:0x00000002 type=15)"));
  rtcp_sdes_t sdes{};
  sdes.chunk_count = 1;
  // The zeroed item_count selects the "empty" line, which prints the SSRC in decimal; the item
  // line further down prints it in hex.
  sdes.chunks[0].ssrc = 7;
  rtcp_packet_print_sdes(2, &sdes);
  EXPECT_TRUE(log.has("RTCP SDES chunk (SSRC:7, empty)"));
  sdes.chunks[0].item_count = 1;
  sdes.chunks[0].items[0] = item(RTCP_SDES_CNAME, "me");
  rtcp_packet_print_sdes(2, &sdes);
  EXPECT_TRUE(log.has("RTCP SDES chunk item (SSRC:0x00000007, type:1, len:2, val:me)"));
}

}  // namespace
