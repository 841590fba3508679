/*
 * Feeds hand-built packets to the H.263 RTP depacketiser and hand-built lumps to the packetiser,
 * and checks the exact bytes, flags, indexes and counters that result. On the receiving side a
 * fixture wraps a payload in an RTP header, decodes it, and lets the test inspect the lumps in its
 * stream. On the sending side another fixture places one lump in a stream and points the encoder
 * at it; tests then call the encoder repeatedly while it reports more. Modes 2190 and 4629 differ
 * in headers, in where a lump may be cut, and in whether the two leading zero bytes travel.
 */
#include "codecs/video/h263/h263_rtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// A depacketiser over its own small stream. stream_init receives raw pointers into data and lumps,
// so neither vector may be resized while the fixture lives. The room per lump, max_lump, can be
// lowered to provoke overflow.
struct rtp_fixture {
  bytes data;
  std::vector<lump_t> lumps;
  lump_stream_t stream{};
  h263_rtp_decode_t dec{};
  explicit rtp_fixture(uint32_t mode, uint32_t data_size = 1 << 16, uint32_t max_lump = 4096)
      : data(data_size), lumps(64) {
    EXPECT_EQ(stream_init(&stream, data.data(), data_size, max_lump, lumps.data(), lumps.size()), ERROR_SUCCESS);
    h263_rtp_decode_init(&dec, &stream, mode);
  }
  ~rtp_fixture() { stream_destroy(&stream); }
  // Builds a packet around the payload and decodes it. csrcs must stay within 0 to 15, as it is
  // placed unmasked in the low four bits of the first byte.
  error_code send(uint16_t seq, const bytes &payload, bool marker, uint64_t *index = nullptr,
                  int csrcs = 0, bool extension = false) {
    // The 12-byte fixed header: version 2 with the extension bit and CSRC count, marker with
    // payload type 34, sequence number high byte first, timestamp 3000 (0x0BB8), then the SSRC.
    bytes packet = {static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | csrcs),
                    static_cast<uint8_t>((marker ? 0x80 : 0) | 34), static_cast<uint8_t>(seq >> 8),
                    static_cast<uint8_t>(seq), 0, 0, 0x0B, 0xB8, 1, 2, 3, 4};
    for (int i = 0; i < csrcs * 4; i++) packet.push_back(static_cast<uint8_t>(i));
    // An extension of one 32-bit word: a 16-bit profile value, a word count of 1, and four bytes
    // of content. The depacketiser has to step over all eight bytes to find the payload.
    if (extension) packet.insert(packet.end(), {0xBE, 0xDE, 0, 1, 9, 9, 9, 9});
    packet.insert(packet.end(), payload.begin(), payload.end());
    rtp_packet_t p{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
    // A recognisable start value, so a test can tell whether a refused packet left the index
    // untouched.
    uint64_t out = 12345;
    error_code rc = h263_rtp_decode(&dec, &p, &out);
    if (index) *index = out;
    return rc;
  }
  bytes lump_bytes(uint64_t index) {
    lump_t *l = stream_lump(&stream, index);
    return bytes(l->data, l->data + lump_byte_length(l));
  }
};

bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const bytes mode_a_intra = {0x00, 0x60, 0x00, 0x00};   // SRC 3, I 0
const bytes mode_a_inter = {0x00, 0x70, 0x00, 0x00};   // I 1
const bytes picture = {0x00, 0x00, 0x80, 0x02, 0x1C, 0x55};

TEST(H263RtpDecode, Rfc2190ModeAWholePictureIsOneCompleteLump) {
  for (bool intra : {true, false}) {
    rtp_fixture f(2190);
    uint64_t index = 0;
    ASSERT_EQ(f.send(1, cat(intra ? mode_a_intra : mode_a_inter, picture), true, &index), ERROR_SUCCESS);
    EXPECT_EQ(index, 1u);
    lump_t *l = stream_lump(&f.stream, 1);
    EXPECT_EQ(l->flags, intra ? 7u : 3u);
    EXPECT_EQ(f.lump_bytes(1), picture);
    EXPECT_EQ(l->rtp_seq_range, 1u);
    EXPECT_EQ(f.dec.good_packets, 1u);
  }
}

TEST(H263RtpDecode, Rfc2190ModeBMergesTheSharedByte) {
  rtp_fixture f(2190);
  uint64_t index = 99;
  // First packet ends 3 bits into its last byte (EBIT 5): 0b101xxxxx.
  bytes a = cat({0x00 | 5, 0x60, 0, 0}, {0x00, 0x00, 0x80, 0xA7});
  ASSERT_EQ(f.send(1, a, false, &index), ERROR_SUCCESS);
  EXPECT_EQ(index, 0u);  // nothing complete yet: the stream's start counter
  // Mode B continuation with SBIT 3: its first byte's top 3 bits are not data.
  bytes b = {0x80 | (3 << 3), 0x60, 0, 0, 0x00, 0, 0, 0, 0xFF, 0x42};
  ASSERT_EQ(f.send(2, b, true, &index), ERROR_SUCCESS);
  EXPECT_EQ(index, 1u);
  // 0xA7 is 10100111, of which EBIT 5 keeps the top 101; SBIT 3 keeps the low 11111 of 0xFF.
  // Together they form 10111111, or 0xBF, so four bytes and two bytes give a lump of five, 40 bits
  // long.
  EXPECT_EQ(f.lump_bytes(1), (bytes{0x00, 0x00, 0x80, 0xBF, 0x42}));
  EXPECT_EQ(stream_lump(&f.stream, 1)->end_bit, 40u);
  EXPECT_EQ(stream_lump(&f.stream, 1)->flags, 7u);
}

// Without a marker, a lump stays open until the next packet that begins with a start code. That
// packet closes it and opens its own lump.
TEST(H263RtpDecode, Rfc2190NewStartFinishesTheOpenLump) {
  rtp_fixture f(2190);
  uint64_t index = 0;
  ASSERT_EQ(f.send(1, cat(mode_a_inter, picture), false, &index), ERROR_SUCCESS);
  // The 17-bit start code ends in the top bit of the third byte and the next five bits are the
  // group number: 0x84 is 1 00001 00, so GN is 1.
  bytes gob = {0x00, 0x00, 0x84, 0x10, 0x33};  // GBSC, GN 1
  ASSERT_EQ(f.send(2, cat(mode_a_inter, gob), false, &index), ERROR_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(stream_lump(&f.stream, 2)->flags, 0u);  // a GOB start, not a picture start
  ASSERT_EQ(f.send(3, cat(mode_a_inter, gob), true, &index), ERROR_SUCCESS);
  // The index goes from 1 to 3 in one call: the new start finishes lump 2, and the marker finishes
  // lump 3 itself.
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(stream_lump(&f.stream, 3)->flags, LUMP_FLAG_LAST);
}

TEST(H263RtpDecode, HostilePacketsAreRefusedAndCounted) {
  // Bit counts decide two of the cases: SBIT 7 plus EBIT 1 leave nothing of a single byte, and
  // EBIT 7 leaves one bit of it, too few for a start code. Mode B without an open lump fails
  // because there is nothing to append to.
  struct {
    const char *what;
    bytes payload;
    error_code rc;
    bool dropped;
  } cases[] = {
      {"payload header cut short", {0x00, 0x60, 0x00}, ERROR_SYNTAX, true},
      {"mode A reserved bits", cat({0x00, 0x61, 0, 0}, picture), ERROR_SYNTAX, true},
      {"mode B reserved bits", cat({0x80, 0x60, 0, 1, 0, 0, 0, 0}, picture), ERROR_SYNTAX, true},
      {"mode C", cat({0xC0, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, picture), ERROR_NOT_SUPPORTED, true},
      {"mode A data too short to start", cat(mode_a_intra, {0x00, 0x00}), ERROR_SYNTAX, true},
      {"mode A no data", mode_a_intra, ERROR_SYNTAX, true},
      {"EBIT eats the data", cat({0x07, 0x60, 0, 0}, {0x00}), ERROR_SYNTAX, true},
      {"SBIT and EBIT eat the data", {0x80 | 7 << 3 | 1, 0x60, 0, 0, 0, 0, 0, 0, 0x12}, ERROR_SYNTAX, true},
      {"mode B continuation with nothing open", {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, ERROR_UNKNOWN, true},
      {"8-byte packet", {}, ERROR_UNKNOWN, false},
  };
  for (auto &c : cases) {
    rtp_fixture f(2190);
    uint64_t index = 12345;
    error_code rc;
    // An empty payload selects a bare 8-byte packet, shorter than the 12-byte RTP header that
    // send() writes, so it is built by hand.
    if (c.payload.empty()) {
      bytes packet = {0x80, 34, 0, 1, 0, 0, 0, 0};
      rtp_packet_t p{8, packet.data(), 0, 0};
      rc = h263_rtp_decode(&f.dec, &p, &index);
      EXPECT_EQ(rc, ERROR_INVALID_ARGUMENT) << c.what;
      EXPECT_EQ(f.dec.dropped_packets, 1u) << c.what;
      continue;
    }
    rc = f.send(1, c.payload, true, &index);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(index, 12345u) << c.what;
    EXPECT_EQ(f.dec.dropped_packets, c.dropped ? 1u : 0u) << c.what;
    // A refused packet must not leave a half-built lump counted in the stream.
    EXPECT_EQ(f.stream.lump_end, 0u) << c.what;
  }
}

// With room for 3000 bytes, the lump holds 1406 bytes after the first packet in mode 2190 (1404 in
// 4629) and 2806 (2804) after the second. The third would take it past 4200, so the whole lump is
// abandoned rather than cut short.
TEST(H263RtpDecode, LumpThatWouldOutgrowItsRoomIsGivenUp) {
  for (uint32_t mode : {2190u, 4629u}) {
    rtp_fixture f(mode, 1 << 16, 3000);
    uint64_t index = 0;
    bytes chunk(1400, 0x55);
    // The 4629 start leaves out the two zero bytes of the start code and sets the P bit (0x04) in
    // their place; the depacketiser puts them back, and they count towards the room.
    bytes start = mode == 2190 ? cat(mode_a_intra, cat(picture, chunk)) : cat({0x04, 0x00}, cat({0x80, 0x02}, chunk));
    bytes more = mode == 2190 ? cat({0x80, 0x60, 0, 0, 0, 0, 0, 0}, chunk) : cat({0x00, 0x00}, chunk);
    ASSERT_EQ(f.send(1, start, false, &index), ERROR_SUCCESS);
    ASSERT_EQ(f.send(2, more, false, &index), ERROR_SUCCESS);
    EXPECT_EQ(f.send(3, more, false, &index), ERROR_INSUFFICIENT_RESOURCES) << mode;
    EXPECT_EQ(f.dec.dropped_packets, 1u);
    EXPECT_FALSE(f.dec.open);
    EXPECT_EQ(f.stream.lump_end, 0u);
    // The next continuation has nothing to continue.
    EXPECT_EQ(f.send(4, more, true, &index), ERROR_UNKNOWN);
    // A start packet larger than the room is refused outright.
    bytes huge = mode == 2190 ? cat(mode_a_intra, cat(picture, bytes(3000, 1))) : cat({0x04, 0x00}, bytes(3000, 1));
    // In mode 2190 this start needs 3006 bytes, in 4629 it needs 3002 with the restored zeros;
    // both exceed 3000.
    EXPECT_EQ(f.send(5, huge, true, &index), ERROR_INSUFFICIENT_RESOURCES);
  }
}

// The first packet carries two CSRCs and the second a header extension, so payload offsets are
// tested along with reassembly. The third has P set too, yet in this mode it continues the open
// lump: its zeros are restored in the middle, and the marker ends the picture.
TEST(H263RtpDecode, Rfc4629PictureOfThreePacketsCompletesOnTheMarker) {
  rtp_fixture f(4629);
  uint64_t index = 0;
  ASSERT_EQ(f.send(1, {0x04, 0x00, 0x80, 0x02, 0x11}, false, &index, 2), ERROR_SUCCESS);
  EXPECT_EQ(index, 0u);
  ASSERT_EQ(f.send(2, {0x00, 0x00, 0x22, 0x33}, false, &index, 0, true), ERROR_SUCCESS);
  EXPECT_EQ(index, 0u);
  ASSERT_EQ(f.send(3, {0x04, 0x00, 0x81, 0x44}, true, &index), ERROR_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(f.lump_bytes(1), (bytes{0, 0, 0x80, 0x02, 0x11, 0x22, 0x33, 0, 0, 0x81, 0x44}));
  EXPECT_EQ(stream_lump(&f.stream, 1)->flags, 3u);
}

TEST(H263RtpDecode, Rfc4629RefusesBadHeaders) {
  // The 16-bit header holds five reserved bits, P, V, six bits of PLEN and three of PEBIT. 0x05F8
  // thus reads as P 1, V 0, PLEN 63, PEBIT 0, with just one byte after it.
  struct {
    const char *what;
    bytes payload;
    error_code rc;
    uint32_t dropped;
  } cases[] = {
      {"PLEN 0 with PEBIT 2", {0x04, 0x02, 0x80}, ERROR_SYNTAX, 1},
      {"reserved bits", {0x84, 0x00, 0x80}, ERROR_SYNTAX, 1},
      {"VRC", {0x06, 0x00, 0x80}, ERROR_NOT_SUPPORTED, 1},
      {"PLEN beyond the packet", {0x05, 0xF8, 0x80}, ERROR_SYNTAX, 1},
      {"follow-on without start", {0x00, 0x00, 0x80}, ERROR_UNKNOWN, 1},
      {"one byte", {0x04}, ERROR_UNKNOWN, 0},
  };
  for (auto &c : cases) {
    rtp_fixture f(4629);
    EXPECT_EQ(f.send(1, c.payload, true), c.rc) << c.what;
    EXPECT_EQ(f.dec.dropped_packets, c.dropped) << c.what;
  }
}

// A packetiser whose stream holds one ready lump. The data must fit the 8192-byte room, as the
// copy is unchecked, and next_lump must name the lump before h263_rtp_encode is called.
struct encode_fixture {
  bytes data;
  std::vector<lump_t> lumps;
  lump_stream_t stream{};
  h263_rtp_encode_t enc{};
  encode_fixture(uint32_t mode, const bytes &lump_data, uint32_t flags) : data(1 << 16), lumps(16) {
    stream_init(&stream, data.data(), data.size(), 8192, lumps.data(), lumps.size());
    h263_rtp_encode_init(&enc, &stream, mode);
    uint64_t i = lump_next(&stream);
    lump_t *l = stream_lump(&stream, i);
    memcpy(l->data, lump_data.data(), lump_data.size());
    l->end_bit = static_cast<uint32_t>(lump_data.size() * 8);
    l->flags = flags;
    enc.next_lump = i;
  }
  ~encode_fixture() { stream_destroy(&stream); }
};

TEST(H263RtpEncode, Rfc4629SplitsAtTheMtu) {
  bytes lump(3000, 0x11);
  lump[0] = lump[1] = 0;
  encode_fixture f(4629, lump, 7);
  bytes packet(1500);
  std::vector<size_t> lengths;
  std::vector<bool> markers;
  bytes joined;
  // The count of five stops the test from looping on if the encoder keeps reporting more.
  for (int i = 0; i < 5; i++) {
    rtp_packet_t p{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
    rtp_lump_info_t info{};
    ASSERT_EQ(h263_rtp_encode(&f.enc, &p, &info), ERROR_SUCCESS);
    lengths.push_back(static_cast<size_t>(p.length));
    markers.push_back(packet[1] & 0x80);
    joined.insert(joined.end(), packet.begin() + 14, packet.begin() + p.length);
    if (!info.more) break;
  }
  // The lump's two leading zeros are replaced by the P bit, leaving 2998 = 1294 + 1294 + 410
  // bytes. 14 is the 12-byte RTP header plus the 2-byte payload header, so a full packet is 1308
  // bytes although the buffer would take 1500.
  EXPECT_EQ(lengths, (std::vector<size_t>{1294 + 14, 1294 + 14, 410 + 14}));
  EXPECT_EQ(markers, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(joined, bytes(lump.begin() + 2, lump.end()));
}

TEST(H263RtpEncode, Rfc2190CutsAtGobsAndGivesUpGiantGobs) {
  bytes lump(2000, 0x11);
  lump[0] = lump[1] = 0;
  lump[2] = 0x80;
  lump[900] = lump[901] = 0;  // a GOB start code
  lump[902] = 0x84;
  encode_fixture f(2190, lump, 3);
  bytes packet(1500);
  rtp_packet_t p{1500, packet.data(), 0, 0};
  rtp_lump_info_t info{};
  ASSERT_EQ(h263_rtp_encode(&f.enc, &p, &info), ERROR_SUCCESS);
  // 16 is the RTP header plus the 4-byte mode A header. The packet stops at the start code at 900
  // though more would fit, and the remaining 1100 bytes go in the next one.
  EXPECT_EQ(p.length, 900 + 16);
  EXPECT_TRUE(info.first_of_picture);
  EXPECT_TRUE(info.more);
  // The call left the packet's size in length, so the capacity has to be restored before the next.
  p.length = 1500;
  ASSERT_EQ(h263_rtp_encode(&f.enc, &p, &info), ERROR_SUCCESS);
  EXPECT_EQ(p.length, 1100 + 16);
  EXPECT_TRUE(info.finished);
  EXPECT_TRUE(packet[1] & 0x80);
  EXPECT_EQ(packet[13], 0x70);

  // A GOB ending in a zero byte just before a start code the packet cannot
  // reach keeps that byte: the cut is at the earlier start code.
  bytes zero_end(2000, 0x11);
  zero_end[0] = zero_end[1] = 0;
  zero_end[2] = 0x80;
  zero_end[700] = zero_end[701] = 0;
  zero_end[702] = 0x84;
  // The start code occupies bytes 1293 to 1295, and the zero at 1292 still belongs to the GOB
  // before it. The cuts are therefore at 700 and 1293, giving 700, 593 and 707 bytes. Cutting at
  // the first of the three zeros would move a byte into the wrong GOB.
  zero_end[1292] = zero_end[1293] = zero_end[1294] = 0;
  zero_end[1295] = 0x88;
  encode_fixture z(2190, zero_end, 3);
  std::vector<int32_t> lengths;
  bytes joined;
  for (int i = 0; i < 4; i++) {
    p.length = 1500;
    ASSERT_EQ(h263_rtp_encode(&z.enc, &p, &info), ERROR_SUCCESS);
    lengths.push_back(p.length);
    joined.insert(joined.end(), packet.begin() + 16, packet.begin() + p.length);
    if (!info.more) break;
  }
  EXPECT_EQ(lengths, (std::vector<int32_t>{700 + 16, 593 + 16, 707 + 16}));
  EXPECT_EQ(joined, zero_end);

  // 3000 bytes without a start code offer no place to cut. The call still returns success but with
  // produced false and finished true, so a caller must test produced before sending.
  bytes giant(3000, 0x11);
  encode_fixture g(2190, giant, 3);
  p.length = 1500;
  ASSERT_EQ(h263_rtp_encode(&g.enc, &p, &info), ERROR_SUCCESS);
  EXPECT_FALSE(info.produced);
  EXPECT_TRUE(info.finished);
}

}  // namespace
