// The packetiser's byte layout: FU-A split points, STAP-A headers, the QZV
// prefix, parity placement and the limits every packet keeps to.

#include "codecs/video/h264/rtp/h264_rtp_encode.h"

#include <gtest/gtest.h>

#include "base/rtp/rtp.h"
#include "tests/support/h264/rtp_packetiser_driver.h"
#include "tests/support/log_capture.h"

namespace {

std::vector<uint8_t> nal(uint8_t header, size_t size, uint8_t fill = 0) {
  std::vector<uint8_t> u(size);
  u[0] = header;
  for (size_t i = 1; i < size; i++) u[i] = static_cast<uint8_t>(fill + i * 13);
  return u;
}

rtp_header_t header_of(const sent_packet &p, size_t *size) {
  rtp_header_t h{};
  *size = p.bytes.size();
  EXPECT_EQ(rtp_header_read(&h, p.bytes.data(), size), ERROR_SUCCESS);
  return h;
}

struct inflight_record {
  uint32_t frame;
  uint16_t first, last;
};

void record_inflight(void *user, uint32_t frame, uint16_t first, uint16_t last) {
  static_cast<std::vector<inflight_record> *>(user)->push_back({frame, first, last});
}

TEST(H264RtpEncode, LargeUnitsAreSplitIntoFuAFragments) {
  mtu_setting mtu(1308);
  struct row {
    uint32_t capacity;
    std::vector<uint32_t> sizes;
  } rows[] = {{1308, {1294, 1294, 411}}, {1500, {1294, 1294, 411}}, {1200, {1186, 1186, 627}}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.capacity);
    auto unit = nal(0x65, 3000);
    lump_source src({{unit, 0, LUMP_FLAG_FIRST | LUMP_FLAG_LAST | LUMP_FLAG_KEY}});
    h264_rtp_encoder_t enc;
    h264_rtp_encode_init(&enc, &src.stream, nullptr);
    uint16_t seq = 100;
    auto packets = packetise(&enc, src.first, src.last, r.capacity, &seq);
    ASSERT_EQ(packets.size(), r.sizes.size());
    std::vector<uint8_t> joined = {unit[0]};
    for (size_t i = 0; i < packets.size(); i++) {
      size_t hs;
      rtp_header_t h = header_of(packets[i], &hs);
      bool last = i + 1 == packets.size();
      EXPECT_EQ(h.sequence_number, 100 + i);
      EXPECT_EQ(h.marker, last);
      EXPECT_EQ(packets[i].bytes.size() - hs - 2, r.sizes[i]);
      EXPECT_EQ(packets[i].bytes[hs], 0x60 | 28);
      EXPECT_EQ(packets[i].bytes[hs + 1], (i == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | 5);
      EXPECT_EQ(packets[i].info.first_of_picture, i == 0);
      EXPECT_EQ(packets[i].info.finished, last);
      joined.insert(joined.end(), packets[i].bytes.begin() + static_cast<long>(hs) + 2, packets[i].bytes.end());
    }
    EXPECT_EQ(joined, unit);
    EXPECT_FALSE(packets.back().info.more);
  }
}

TEST(H264RtpEncode, ParameterSetsAndSliceShareOneStapAOnlyWhenAllowed) {
  mtu_setting mtu(1308);
  std::vector<test_unit> units = {{nal(0x67, 10), 7, LUMP_FLAG_FIRST | LUMP_FLAG_KEY},
                                  {nal(0x68, 5), 7, LUMP_FLAG_KEY},
                                  {nal(0x25, 400), 7, LUMP_FLAG_LAST | LUMP_FLAG_KEY}};
  for (bool stap : {true, false}) {
    SCOPED_TRACE(stap);
    lump_source src(units);
    h264_rtp_encoder_t enc;
    h264_rtp_encode_init(&enc, &src.stream, nullptr);
    enc.stap_allowed = stap;
    uint16_t seq = 1;
    auto packets = packetise(&enc, src.first, src.last, 1500, &seq);
    if (stap) {
      ASSERT_EQ(packets.size(), 1u);
      size_t hs;
      rtp_header_t h = header_of(packets[0], &hs);
      const uint8_t *p = packets[0].bytes.data() + hs;
      EXPECT_EQ(p[0], 0x60 | 24);  // NRI 3 from the parameter sets
      EXPECT_EQ(p[1] << 8 | p[2], 10);
      EXPECT_EQ(p[13] << 8 | p[14], 5);
      EXPECT_EQ(p[20] << 8 | p[21], 400);
      EXPECT_EQ(packets[0].bytes.size(), hs + 1 + 2 + 10 + 2 + 5 + 2 + 400);
      EXPECT_TRUE(h.marker);
      EXPECT_EQ(packets[0].info.finished_index, src.last);
      EXPECT_FALSE(packets[0].info.more);
      EXPECT_TRUE(packets[0].info.first_of_picture);
    } else {
      ASSERT_EQ(packets.size(), 3u);
      for (size_t i = 0; i < 3; i++) {
        size_t hs;
        rtp_header_t h = header_of(packets[i], &hs);
        EXPECT_EQ(std::vector<uint8_t>(packets[i].bytes.begin() + static_cast<long>(hs), packets[i].bytes.end()),
                  units[i].bytes);
        EXPECT_EQ(h.marker, i == 2);
        EXPECT_EQ(packets[i].info.finished_index, src.first + i);
      }
    }
  }
}

TEST(H264RtpEncode, EmptyReversedAndUnsplittableRangesAreReported) {
  mtu_setting mtu(1308);
  // The stream cannot open empty lumps while only empty ones are in it.
  lump_source src({{nal(0x06, 4), 0, 0}, {{}, 0, 0}, {{}, 0, 0}, {nal(0x41, 2000), 0, LUMP_FLAG_LAST}});
  h264_rtp_encoder_t enc;
  h264_rtp_encode_init(&enc, &src.stream, nullptr);
  uint8_t buffer[1500];
  rtp_packet_t packet{1500, buffer, 0, 0};
  rtp_lump_info_t info{};
  ASSERT_EQ(h264_rtp_encode(&enc, src.first + 1, src.first + 2, &packet, &info), ERROR_SUCCESS);
  EXPECT_TRUE(info.finished);
  EXPECT_EQ(info.finished_index, src.first + 2);
  EXPECT_FALSE(info.produced);
  EXPECT_FALSE(info.more);

  log_capture logs(DEBUG_LEVEL_WARNING);
  info = {};
  EXPECT_EQ(h264_rtp_encode(&enc, src.last, src.first, &packet, &info), ERROR_UNKNOWN);
  EXPECT_TRUE(logs.has("Error in encoding lumps"));
  enc.non_interleaved = false;
  EXPECT_EQ(h264_rtp_encode(&enc, src.last, src.last, &packet, &info), ERROR_UNKNOWN);
  EXPECT_TRUE(logs.has("Packet too big. This shouldn't happen anymore, invalid state."));
}

// Media packets 0..7, then parity 8 and 9 carrying the latest timestamp,
// then the next group from index 0; the parity rebuilds two lost members.
TEST(H264RtpEncode, QzvGroupsCarryParityAfterEightMediaPackets) {
  mtu_setting mtu(1308);
  std::vector<test_unit> units;
  for (int picture = 0; picture < 5; picture++) {
    int64_t ts = qz_dur_from_ms(33 * picture);
    units.push_back({nal(0x41, 300 + 37 * static_cast<size_t>(picture), static_cast<uint8_t>(picture)), ts, LUMP_FLAG_FIRST, 0});
    units.push_back({nal(0x41, 1000, static_cast<uint8_t>(picture + 9)), ts, LUMP_FLAG_LAST,
                     0xFF000000u + static_cast<uint32_t>(picture)});
  }
  lump_source src(units);
  h264_rtp_encoder_t enc;
  std::vector<inflight_record> inflight;
  qzv_rtp_encode_init(&enc, &src.stream, nullptr, record_inflight, &inflight, nullptr, nullptr);
  enc.fec_level = 2;
  uint16_t seq = 65530;
  auto packets = packetise(&enc, src.first, src.last, 1500, &seq);
  // 10 media packets: a group of 8 and its 2 parity packets, then 2 media
  // packets of a group that the next pictures fill.
  ASSERT_EQ(packets.size(), 12u);
  std::vector<int> indices;
  for (auto &p : packets) {
    indices.push_back(p.bytes[12]);
    EXPECT_EQ(p.bytes[13], 8);
    EXPECT_EQ(p.bytes[14], 2);
  }
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1}));
  size_t hs;
  rtp_header_t parity = header_of(packets[8], &hs);
  EXPECT_TRUE(parity.marker);
  EXPECT_EQ(parity.timestamp, video_rtp_timestamp(qz_dur_from_ms(99)));
  EXPECT_EQ(packets[8].bytes.size(), 12u + 5 + 1000);
  EXPECT_FALSE(packets[8].info.finished);
  EXPECT_TRUE(packets[9].info.finished);
  EXPECT_EQ(packets[9].info.finished_index, src.first + 7);
  EXPECT_FALSE(packets.back().info.more);

  ASSERT_EQ(inflight.size(), 5u);
  EXPECT_EQ(inflight[0].frame, 0xFF000000u);
  EXPECT_EQ(inflight[0].first, 65530);
  EXPECT_EQ(inflight[0].last, 65531);
  // The parity packets lie between pictures 3 and 4.
  EXPECT_EQ(inflight[4].first, static_cast<uint16_t>(65530 + 10));
  EXPECT_EQ(inflight[4].last, static_cast<uint16_t>(65530 + 11));

  // Members 2 and 5 lost: parity 8 and 9 give them back.
  fec_code_t code;
  fec_new(&code, 8, 10);
  std::vector<std::vector<uint8_t>> slots(10, std::vector<uint8_t>(QZV_FEC_SLOT_SIZE));
  for (int i = 0; i < 10; i++)
    std::copy(packets[static_cast<size_t>(i)].bytes.begin() + 15, packets[static_cast<size_t>(i)].bytes.end(), slots[static_cast<size_t>(i)].begin());
  std::vector<int> held = {0, 1, 8, 3, 4, 9, 6, 7};
  std::vector<uint8_t *> ptrs;
  for (int i : held) ptrs.push_back(slots[static_cast<size_t>(i)].data());
  std::vector<uint8_t> scratch(2 * QZV_FEC_SLOT_SIZE);
  ASSERT_EQ(fec_decode(&code, ptrs.data(), held.data(), QZV_FEC_SLOT_SIZE, scratch.data()), 0);
  for (int lost : {2, 5}) {
    const auto &original = packets[static_cast<size_t>(lost)].bytes;
    EXPECT_TRUE(std::equal(original.begin() + 15, original.end(), ptrs[static_cast<size_t>(lost)]));
  }
}

TEST(H264RtpEncode, QzvWithoutFecCountsPacketsPerPicture) {
  mtu_setting mtu(1308);
  std::vector<test_unit> units = {{nal(0x65, 3000), 0, LUMP_FLAG_FIRST | LUMP_FLAG_LAST | LUMP_FLAG_KEY},
                                  {nal(0x41, 200), qz_dur_from_ms(33), LUMP_FLAG_FIRST},
                                  {nal(0x41, 200), qz_dur_from_ms(33), LUMP_FLAG_LAST}};
  struct row {
    int level;
    size_t warnings;
  } rows[] = {{0, 0}, {93, 2}};
  log_capture logs(DEBUG_LEVEL_WARNING);
  for (auto &r : rows) {
    SCOPED_TRACE(r.level);
    lump_source src(units);
    h264_rtp_encoder_t enc;
    qzv_rtp_encode_init(&enc, &src.stream, nullptr, nullptr, nullptr, nullptr, nullptr);
    enc.fec_level = r.level;
    logs.take();
    uint16_t seq = 0;
    auto packets = packetise(&enc, src.first, src.last, 1500, &seq);
    std::vector<int> indices;
    for (auto &p : packets) {
      indices.push_back(p.bytes[12]);
      EXPECT_EQ(p.bytes[13], 0);
      EXPECT_EQ(p.bytes[14], 0);
      EXPECT_EQ(p.bytes[15] | p.bytes[16] << 8, static_cast<int>(p.bytes.size()) - 17);
    }
    // The IDR in three fragments, then the two slices aggregated.
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 0}));
    EXPECT_EQ(static_cast<size_t>(logs.count("Frame with 101 packets, more than FEC max (100): not using FEC.")),
              r.warnings);
  }
}

// However large rtp_mtu, a QZV packet keeps to 1472 bytes from prefix byte
// 3 on (what a group slot and the receiver take); plain H.264 uses rtp_mtu.
TEST(H264RtpEncode, PacketsKeepToTheMtuAndTheGroupSlot) {
  struct row {
    int32_t mtu;
    bool qzv;
    int level;
    size_t largest;
  } rows[] = {{1308, false, 0, 1308}, {1600, false, 0, 1600}, {1600, true, 2, 12 + 1475},
              {1600, true, 0, 12 + 1475}, {1488, true, 4, 12 + 1475}, {1200, true, 4, 1200}};
  for (auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.mtu << " qzv " << r.qzv << " level " << r.level);
    mtu_setting mtu(r.mtu);
    std::vector<test_unit> units;
    for (int i = 0; i < 6; i++)
      units.push_back({nal(0x41, 5000 + 111 * static_cast<size_t>(i)), qz_dur_from_ms(33 * i), LUMP_FLAG_FIRST | LUMP_FLAG_LAST});
    lump_source src(units);
    h264_rtp_encoder_t enc;
    if (r.qzv) {
      qzv_rtp_encode_init(&enc, &src.stream, nullptr, nullptr, nullptr, nullptr, nullptr);
      enc.fec_level = r.level;
    } else {
      h264_rtp_encode_init(&enc, &src.stream, nullptr);
    }
    uint16_t seq = 0;
    auto packets = packetise(&enc, src.first, src.last, 2000, &seq);
    size_t largest = 0;
    for (auto &p : packets) largest = std::max(largest, p.bytes.size());
    EXPECT_EQ(largest, r.largest);
  }
}

}  // namespace
