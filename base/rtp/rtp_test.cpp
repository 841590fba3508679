// RTP header reading, writing and ordering.
#include "base/rtp/rtp.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/cmdline/cmdline.h"

namespace {

// Fills a zeroed scratch buffer and cuts it to total, which may be at most 128. The extension
// fields are written whether or not first has the X bit; the cut or the reader's flags decide if
// they count.
std::vector<uint8_t> header_bytes(uint8_t first, int csrcs, int ext_words, size_t total) {
  std::vector<uint8_t> b(128, 0);
  b[0] = first;
  b[1] = 0x80 | 96;
  b[2] = 0x12;
  b[3] = 0x34;
  b[4] = 0xDE, b[5] = 0xAD, b[6] = 0xBE, b[7] = 0xEF;
  b[8] = 1, b[9] = 2, b[10] = 3, b[11] = 4;
  // CSRC i starts at 12 + 4 * i, and its lowest byte lies three further on, so its value reads as
  // i + 1.
  for (int i = 0; i < csrcs; i++) b[15 + 4 * i] = static_cast<uint8_t>(i + 1);
  size_t ext = 12 + 4 * static_cast<size_t>(csrcs);
  b[ext] = 0xBE, b[ext + 1] = 0xDE;
  b[ext + 3] = static_cast<uint8_t>(ext_words);
  return std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(total));  // exact size: overreads trap
}

TEST(RtpHeader, ReadLengthsTable) {
  // length is what the reader reports back, also on failure: the size needed as far as it could
  // tell. With 0x91 and 27 bytes that is 12 + 4 + 4 + 8 = 28; with 19 the word count cannot be
  // read, so it stops at 20. First bytes 0x40 and 0xC0 carry versions 1 and 3 and fail despite
  // enough room.
  struct row {
    uint8_t first;
    int csrcs, ext_words;
    size_t available;
    error_code result;
    size_t length;
  } rows[] = {
      {0x80, 0, 0, 12, ERROR_SUCCESS, 12},
      {0x80, 0, 0, 11, ERROR_INVALID_ARGUMENT, 12},
      {0x80, 0, 0, 0, ERROR_INVALID_ARGUMENT, 12},
      {0x40, 0, 0, 12, ERROR_INVALID_ARGUMENT, 12},
      {0xC0, 0, 0, 12, ERROR_INVALID_ARGUMENT, 12},
      {0x83, 3, 0, 20, ERROR_INVALID_ARGUMENT, 24},
      {0x83, 3, 0, 24, ERROR_SUCCESS, 24},
      {0x91, 1, 2, 28, ERROR_SUCCESS, 28},
      {0x91, 1, 2, 27, ERROR_INVALID_ARGUMENT, 28},
      {0x91, 1, 2, 19, ERROR_INVALID_ARGUMENT, 20},  // extension header itself cut
      {0x9F, 15, 0, 76, ERROR_SUCCESS, 76},
      {0xB0, 0, 0, 16, ERROR_SUCCESS, 16},  // P and X, empty extension
  };
  for (const auto &r : rows) {
    auto b = header_bytes(r.first, r.csrcs, r.ext_words, r.available);
    rtp_header_t h{};
    // Goes in as the bytes available and comes out as the header size. In the row with 0 bytes
    // b.data() may be null, so the reader must check this before reading.
    size_t length = r.available;
    EXPECT_EQ(rtp_header_read(&h, b.data(), &length), r.result) << int(r.first) << " " << r.available;
    EXPECT_EQ(length, r.length) << int(r.first) << " " << r.available;
    if (r.result == ERROR_SUCCESS) {
      EXPECT_EQ(h.sequence_number, 0x1234);
      EXPECT_EQ(h.timestamp, 0xDEADBEEFu);
      EXPECT_EQ(h.ssrc, 0x01020304u);
      EXPECT_EQ(h.marker, 1);
      EXPECT_EQ(h.payload_type, 96);
      EXPECT_EQ(h.csrc_count, r.csrcs);
      for (int i = 0; i < r.csrcs; i++) EXPECT_EQ(h.csrc[i], static_cast<uint32_t>(i + 1));
      EXPECT_EQ(h.extension_length, r.ext_words);
      EXPECT_EQ(h.extension_profile, h.extension ? 0xBEDE : 0);
      EXPECT_EQ(rtp_header_get_size(&h), r.length);
    }
  }
}

TEST(RtpHeader, WriteReadsBackAndRefusesShortRoom) {
  rtp_header_t h{};
  h.padding = 1;
  h.extension = 1;
  h.csrc_count = 2;
  h.csrc[0] = 0xAABBCCDD;
  h.csrc[1] = 7;
  h.marker = 5;          // any non-zero value is the M bit
  h.payload_type = 200;  // low 7 bits: 72
  h.sequence_number = 65535;
  h.timestamp = 0x80000001;
  h.ssrc = 0xFEEDFACE;
  h.extension_profile = 0x1000;
  h.extension_length = 3;
  // The three extension words count towards the size, 36, although the writer leaves their 12
  // bytes alone.
  EXPECT_EQ(rtp_header_get_size(&h), 12u + 8 + 4 + 12);

  uint8_t buf[64];
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  size_t length = 23;  // one short of the 24 bytes written (the data words are the caller's)
  EXPECT_EQ(rtp_header_write(&h, buf, &length), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(length, 36u);
  // A refused write reports the size needed but leaves the buffer untouched.
  for (uint8_t b : buf) ASSERT_EQ(b, 0xEE);
  // Enough for the 24 bytes written, yet refused: the room must also hold the caller's extension
  // words.
  length = 35;
  EXPECT_EQ(rtp_header_write(&h, buf, &length), ERROR_INVALID_ARGUMENT);
  length = sizeof buf;
  ASSERT_EQ(rtp_header_write(&h, buf, &length), ERROR_SUCCESS);
  EXPECT_EQ(length, 36u);
  // 0xB2 is version 2 (0x80), P (0x20), X (0x10) and two CSRCs.
  const uint8_t expected[] = {0xB2, 0x80 | 72, 0xFF, 0xFF, 0x80, 0, 0, 1, 0xFE, 0xED, 0xFA, 0xCE,
                              0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 7, 0x10, 0x00, 0, 3};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof expected), std::vector<uint8_t>(expected, expected + sizeof expected));
  EXPECT_EQ(buf[24], 0xEE);  // extension words untouched

  rtp_header_t back{};
  size_t available = 36;
  ASSERT_EQ(rtp_header_read(&back, buf, &available), ERROR_SUCCESS);
  EXPECT_EQ(available, 36u);
  EXPECT_EQ(back.marker, 1);
  EXPECT_EQ(back.payload_type, 72);
  EXPECT_EQ(back.padding, 1);
  EXPECT_EQ(back.csrc[0], 0xAABBCCDDu);
  EXPECT_EQ(back.extension_profile, 0x1000);

  // The CSRC count has four bits, so 16 cannot be written. Unlike a short buffer, this leaves
  // length as it was.
  h.csrc_count = 16;
  length = 12345;
  EXPECT_EQ(rtp_header_write(&h, buf, &length), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(length, 12345u);
}

TEST(RtpHeader, OrderingAcrossTheWrap) {
  // a is less when b lies 1 to 32767 steps ahead modulo 65536: from 65000 to 10 is 546 steps. At
  // exactly 32768 both directions are equally far, and the larger number counts as less, so 32868
  // precedes 100 and not the reverse.
  struct row {
    uint16_t a, b;
    bool less;
  } rows[] = {
      {65535, 0, true}, {0, 65535, false}, {1, 2, true},         {2, 1, false},       {7, 7, false},
      {100, 32868, false}, {32868, 100, true}, {100, 32867, true}, {32867, 100, false}, {65000, 10, true},
  };
  for (const auto &r : rows) {
    uint8_t da[12] = {0x80, 0, static_cast<uint8_t>(r.a >> 8), static_cast<uint8_t>(r.a)};
    uint8_t db[12] = {0x80, 0, static_cast<uint8_t>(r.b >> 8), static_cast<uint8_t>(r.b)};
    rtp_packet_t a{12, da, 0, 0}, b{12, db, 0, 0};
    EXPECT_EQ(rtp_packet_less_than(&a, &b), r.less) << r.a << " " << r.b;
  }
}

TEST(RtpHeader, MtuOptionIsRegistered) {
  EXPECT_EQ(opt_rtp_mtu, 1308);
  char prog[] = "x", opt[] = "--rtp_mtu", value[] = "1200";
  char *argv[] = {prog, opt, value, nullptr};
  EXPECT_EQ(cmdline_parse(3, argv), ERROR_SUCCESS);
  EXPECT_EQ(opt_rtp_mtu, 1200);
  // 10 is below the option's minimum of 64; the parse must fail and keep the 1200 set before.
  char small[] = "10";
  char *bad[] = {prog, opt, small, nullptr};
  EXPECT_NE(cmdline_parse(3, bad), ERROR_SUCCESS);
  EXPECT_EQ(opt_rtp_mtu, 1200);
  // The option is a process-wide global, so the default is put back for other tests and for a
  // repeat of this one.
  opt_rtp_mtu = 1308;
}

}  // namespace
