// The QZV receive path: in-order delivery, rebuilding from parity, partial
// delivery of a group that cannot be rebuilt, refused prefixes, and the
// whole road from the packetiser through lossy delivery back to NAL units.

#include "codecs/video/h264/rtp/qzv_rtp_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/support/h264/h264_trace.h"
#include "tests/support/h264/rtp_packetiser_driver.h"
#include "tests/support/h264/udp_rtp_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

namespace {

using bytes = std::vector<uint8_t>;

// A decoder over its own lump stream; `units` collects every lump made.
struct receiver {
  bytes data = bytes(1 << 22);
  std::vector<lump_t> lumps = std::vector<lump_t>(4096);
  lump_stream_t stream{};
  std::unique_ptr<qzv_rtp_decoder_t> dec = std::make_unique<qzv_rtp_decoder_t>();
  std::vector<bytes> units;
  uint64_t consumed = 0;
  explicit receiver(qzv_extension_callback_t extension = nullptr) {
    stream_init(&stream, data.data(), static_cast<uint32_t>(data.size()), 65536, lumps.data(), lumps.size());
    // Init leaves the packet buffers as they are: here junk, as a decoder
    // started again holds the packets of its last stream.
    memset(static_cast<void *>(dec.get()), 0xA5, sizeof *dec);
    qzv_rtp_decode_init(dec.get(), &stream, nullptr, nullptr, nullptr, nullptr, nullptr, extension);
  }
  ~receiver() { stream_destroy(&stream); }
  error_code feed(const bytes &packet) {
    bytes copy = packet;  // the decoder may not read past the packet
    rtp_packet_t p{static_cast<int32_t>(copy.size()), copy.data(), 0, 0};
    uint64_t out = 0;
    error_code rc = qzv_rtp_decode(dec.get(), &p, &out);
    // Lumps up to the last one completed (a fragmented unit may be open).
    take_lumps(&stream, &consumed, out, &units);
    return rc;
  }
};

bytes unit_of(size_t size, uint8_t seed) {
  bytes u(size);
  u[0] = 0x41;
  for (size_t i = 1; i < size; i++) u[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return u;
}

// One picture per unit, `count` units of a few hundred bytes.
std::vector<test_unit> small_pictures(int count) {
  std::vector<test_unit> units;
  for (int i = 0; i < count; i++)
    units.push_back({unit_of(200 + 13 * static_cast<size_t>(i), static_cast<uint8_t>(i)), qz_dur_from_ms(33 * i),
                     LUMP_FLAG_FIRST | LUMP_FLAG_LAST});
  return units;
}

std::vector<sent_packet> qzv_packets(const std::vector<test_unit> &units, int level, uint16_t first_seq = 60000) {
  lump_source src(units);
  auto enc = std::make_unique<h264_rtp_encoder_t>();
  qzv_rtp_encode_init(enc.get(), &src.stream, nullptr, nullptr, nullptr, nullptr, nullptr);
  enc->fec_level = level;
  uint16_t seq = first_seq;
  return packetise(enc.get(), src.first, src.last, 1500, &seq);
}

std::vector<bytes> unit_bytes_of(const std::vector<test_unit> &units, std::vector<int> which) {
  std::vector<bytes> out;
  for (int i : which) out.push_back(units[static_cast<size_t>(i)].bytes);
  return out;
}

// The loss cases the decoder must handle, as sequences of packet positions (in the sent order of
// 16 one-packet pictures at level 2: media 0-7 are positions 0-7, parity
// 8-9, the next group's media from position 10).
TEST(QzvRtpDecode, GroupsAreDeliveredInOrderRebuiltOrPartly) {
  mtu_setting mtu(1308);
  auto units = small_pictures(16);
  auto packets = qzv_packets(units, 2);
  ASSERT_EQ(packets.size(), 20u);
  struct row {
    const char *what;
    std::vector<int> order;
    std::vector<int> expected;
    const char *log;
  } rows[] = {
      {"no loss", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
      {"media 3 lost, rebuilt when parity 8 arrives, late copy ignored",
       {0, 1, 2, 4, 5, 6, 7, 8, 3, 9, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, "Recovered with FEC(8,2)."},
      {"media 6 and 7 lost", {0, 1, 2, 3, 4, 5, 8, 9, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, "Recovered with FEC(8,2)."},
      {"media 3 and 4 and parity 9 lost", {0, 1, 2, 5, 6, 7, 8, 10}, {0, 1, 2, 5, 6, 7, 8},
       "FEC: not enough packets: seq 60010 not in window 60000-60009. 7 packets received (needed 8)."},
      {"media 0 lost", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, "Recovered with FEC(8,2)."},
      {"duplicates", {0, 0, 1, 2, 2, 3, 4, 5, 6, 7, 7, 8, 9, 9, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, nullptr},
      {"a straggler of the group before", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 5, 12},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, nullptr},
  };
  log_capture logs(DEBUG_LEVEL_DEBUG);
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    logs.take();
    receiver rx;
    for (int p : r.order) rx.feed(packets[static_cast<size_t>(p)].bytes);
    EXPECT_TRUE(rx.units == unit_bytes_of(units, r.expected)) << rx.units.size();
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log));
    }
  }
}

struct prefix_fields {
  int index, k, m, length;
  size_t payload;
};

bytes qzv_packet(uint16_t seq, prefix_fields f, const bytes &extension = {}, uint16_t profile = 0);

// The packet with its length field and payload replaced by `tail`.
bytes with_tail(bytes packet, const bytes &tail) {
  packet.resize(packet.size() - 2);
  packet.insert(packet.end(), tail.begin(), tail.end());
  return packet;
}

bytes qzv_packet(uint16_t seq, prefix_fields f, const bytes &extension, uint16_t profile) {
  rtp_header_t h{};
  h.payload_type = 96;
  h.sequence_number = seq;
  h.ssrc = 7;
  h.extension = !extension.empty() || profile;
  h.extension_profile = profile;
  h.extension_length = static_cast<uint16_t>(extension.size() / 4);
  bytes p(2000);
  size_t size = p.size();
  EXPECT_EQ(rtp_header_write(&h, p.data(), &size), ERROR_SUCCESS);
  p.resize(size - extension.size());  // the writer leaves the extension's words to us
  p.insert(p.end(), extension.begin(), extension.end());
  p.push_back(static_cast<uint8_t>(f.index));
  p.push_back(static_cast<uint8_t>(f.k));
  p.push_back(static_cast<uint8_t>(f.m));
  p.push_back(static_cast<uint8_t>(f.length));
  p.push_back(static_cast<uint8_t>(f.length >> 8));
  if (f.payload) {
    bytes unit = unit_of(f.payload, 3);
    p.insert(p.end(), unit.begin(), unit.end());
  }
  return p;
}

TEST(QzvRtpDecode, HostilePrefixesAreRefused) {
  struct row {
    const char *what;
    prefix_fields fields;
    error_code result;
    const char *log;
    size_t unit;  // bytes of the lump made, 0 for none
  } rows[] = {
      {"k + m above 100", {0, 90, 15, 10, 10}, ERROR_UNKNOWN, "num_packets 90 + num_fec 15 = 105", 0},
      {"k + m of 101", {0, 90, 11, 10, 10}, ERROR_UNKNOWN, "num_packets 90 + num_fec 11 = 101", 0},
      {"index k + m", {10, 8, 2, 10, 10}, ERROR_UNKNOWN, "Invalid input QZV packet: index 10", 0},
      {"index k + m of 100", {100, 85, 15, 10, 10}, ERROR_UNKNOWN, "Invalid input QZV packet: index 100", 0},
      {"last index of 100", {99, 85, 15, 10, 10}, ERROR_SUCCESS, nullptr, 0},
      {"length past the packet", {0, 8, 2, 11, 10}, ERROR_UNKNOWN, "size = 11", 0},
      {"unprotected length past the packet", {0, 0, 0, 11, 10}, ERROR_UNKNOWN, "size = 11", 0},
      {"too large for a group slot", {0, 8, 2, 1471, 1471}, ERROR_UNKNOWN,
       "Packet size too large for FEC: got data_size=1473 vs 1472", 0},
      {"largest a slot takes", {0, 8, 2, 1470, 1470}, ERROR_SUCCESS, nullptr, 1470},
      {"unprotected, 100 of 120 bytes", {0, 0, 0, 100, 120}, ERROR_SUCCESS, nullptr, 100},
  };
  log_capture logs(DEBUG_LEVEL_WARNING);
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    logs.take();
    receiver rx;
    EXPECT_EQ(rx.feed(qzv_packet(500, r.fields)), r.result);
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log));
    }
    ASSERT_EQ(rx.units.size(), r.unit ? 1u : 0u);
    if (r.unit) {
      bytes sent = unit_of(r.fields.payload, 3);
      EXPECT_EQ(rx.units[0], bytes(sent.begin(), sent.begin() + static_cast<long>(r.unit)));
    }
  }
}

// A peer's parity can make a rebuilt length field claim more than its slot
// holds after the field: 1471 and 1472 are refused, 1470 is delivered.
TEST(QzvRtpDecode, RebuiltLengthsPastTheSlotAreRefused) {
  log_capture logs(DEBUG_LEVEL_WARNING);
  for (int claimed : {1470, 1471, 1472}) {
    SCOPED_TRACE(claimed);
    std::vector<bytes> slots(8, bytes(QZV_FEC_SLOT_SIZE, 0));
    std::vector<bytes> packets;
    for (int i = 0; i < 8; i++) {
      bytes unit = unit_of(i == 3 ? 1470 : 100, static_cast<uint8_t>(i));
      int length = i == 3 ? claimed : 100;
      auto &slot = slots[static_cast<size_t>(i)];
      slot[0] = static_cast<uint8_t>(length);
      slot[1] = static_cast<uint8_t>(length >> 8);
      std::copy(unit.begin(), unit.end(), slot.begin() + 2);
      // Packets other than the lost one carry what their slot holds.
      packets.push_back(with_tail(qzv_packet(static_cast<uint16_t>(900 + i), {i, 8, 1, 0, 0}),
                                  bytes(slot.begin(), slot.begin() + 2 + static_cast<long>(unit.size()))));
    }
    fec_code_t code;
    fec_new(&code, 8, 9);
    std::vector<const uint8_t *> sources;
    for (auto &s : slots) sources.push_back(s.data());
    bytes parity(QZV_FEC_SLOT_SIZE);
    fec_encode(&code, sources.data(), parity.data(), 8, parity.size());
    bytes parity_packet = with_tail(qzv_packet(908, {8, 8, 1, 0, 0}), parity);

    logs.take();
    receiver rx;
    for (int i = 0; i < 8; i++)
      if (i != 3) rx.feed(packets[static_cast<size_t>(i)]);
    rx.feed(parity_packet);
    bool refused = claimed > 1470;
    EXPECT_EQ(logs.has("Invalid input QZV packet after FEC recovery: size " + std::to_string(claimed)), refused);
    ASSERT_EQ(rx.units.size(), refused ? 7u : 8u);
    if (!refused) {
      EXPECT_EQ(rx.units[3], unit_of(1470, 3));
    }
  }
}

struct extension_seen {
  int calls = 0;
  uint32_t value32 = 0;
  uint16_t a = 0, b = 0;
  uint32_t values[8] = {};
};
extension_seen seen_extension;

TEST(QzvRtpDecode, HeaderExtensionReachesTheCallbackOrIsReportedShort) {
  auto callback = [](uint32_t v32, uint16_t a, uint16_t b, const uint32_t values[8], lump_stream_t *) {
    seen_extension.calls++;
    seen_extension.value32 = v32;
    seen_extension.a = a;
    seen_extension.b = b;
    std::copy(values, values + 8, seen_extension.values);
  };
  bytes full = {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 0, 2, 0, 10, 0, 11, 0, 12, 0, 13, 0, 20, 0, 21, 0, 22, 0, 23};
  struct row {
    uint16_t profile;
    size_t words;
    int calls;
    std::vector<uint32_t> values;
  } rows[] = {
      {0xC000, 6, 1, {12, 13, 10, 11, 22, 23, 20, 21}},
      {0x8000, 4, 1, {12, 13, 10, 11, 0, 0, 0, 0}},
      {0x0000, 2, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x8000, 2, 0, {}},  // bit 15 but only 8 bytes
      {0xC000, 4, 0, {}},
  };
  log_capture logs(DEBUG_LEVEL_WARNING);
  for (auto &r : rows) {
    SCOPED_TRACE(r.profile);
    seen_extension = {};
    logs.take();
    receiver rx(callback);
    bytes ext(full.begin(), full.begin() + static_cast<long>(4 * r.words));
    EXPECT_EQ(rx.feed(qzv_packet(1, {0, 0, 0, 50, 50}, ext, r.profile)), ERROR_SUCCESS);
    EXPECT_EQ(rx.units.size(), 1u);
    EXPECT_EQ(seen_extension.calls, r.calls);
    EXPECT_EQ(logs.has("RTP extension too short"), r.calls == 0);
    if (r.calls) {
      EXPECT_EQ(seen_extension.value32, 0xDEADBEEFu);
      EXPECT_EQ(seen_extension.a, 1);
      EXPECT_EQ(seen_extension.b, 2);
      EXPECT_EQ(std::vector<uint32_t>(seen_extension.values, seen_extension.values + 8), r.values);
    }
  }
}

// Which positions of the sent packets to drop: only packets of groups that
// are complete (media and parity sent), at most `per_group` of each.
std::vector<bool> loss_pattern(const std::vector<sent_packet> &packets, int m, int per_group, const std::string &kind,
                               std::mt19937 &rng) {
  std::vector<bool> drop(packets.size());
  size_t group = static_cast<size_t>(8 + m);
  for (size_t start = 0; start + group <= packets.size(); start += group) {
    std::vector<size_t> chosen;
    if (kind == "first") {
      for (int i = 0; i < per_group; i++) chosen.push_back(start + static_cast<size_t>(i));
    } else if (kind == "burst") {
      size_t at = start + rng() % (group - static_cast<size_t>(per_group) + 1);
      for (int i = 0; i < per_group; i++) chosen.push_back(at + static_cast<size_t>(i));
    } else {
      for (size_t i = 0; i < group && static_cast<int>(chosen.size()) < per_group; i++)
        if (rng() % 100 < 25) chosen.push_back(start + i);
    }
    for (size_t c : chosen) drop[c] = true;
  }
  return drop;
}

TEST(QzvRtpDecode, RoundTripThroughLossGivesBackTheUnits) {
  temp_dir dir("qz_qzvround_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"slices4"}));
  auto nals = h264_split_annexb(h264_read_file(dir.path + "/slices4.264"));
  auto units = units_as_pictures(nals);
  for (int32_t mtu_value : {1308, 1600}) {
    mtu_setting mtu(mtu_value);
    for (int m = 1; m <= 4; m++) {
      for (const char *kind : {"first", "burst", "bernoulli"}) {
        SCOPED_TRACE(testing::Message() << "mtu " << mtu_value << " m " << m << " " << kind);
        std::mt19937 rng(static_cast<unsigned>(m * 100 + mtu_value));
        auto packets = qzv_packets(units, m);
        // The last group may be short of parity: the stream ends with a
        // unit that closes it.
        auto drop = loss_pattern(packets, m, m, kind, rng);
        receiver rx;
        for (size_t i = 0; i < packets.size(); i++)
          if (!drop[i]) rx.feed(packets[i].bytes);
        EXPECT_EQ(rx.units.size(), nals.size());
        EXPECT_TRUE(rx.units == nals);
      }
    }
  }
}

// More than m lost in a group: what arrives is delivered in order, whole
// units only, never a unit twice.
TEST(QzvRtpDecode, HeavierLossDeliversWhatItCan) {
  temp_dir dir("qz_qzvheavy_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"slices4"}));
  auto nals = h264_split_annexb(h264_read_file(dir.path + "/slices4.264"));
  auto units = units_as_pictures(nals);
  mtu_setting mtu(1308);
  for (int m = 1; m <= 4; m++) {
    for (const char *kind : {"first", "burst"}) {
      SCOPED_TRACE(testing::Message() << "m " << m << " " << kind);
      std::mt19937 rng(static_cast<unsigned>(m));
      auto packets = qzv_packets(units, m);
      auto drop = loss_pattern(packets, m, m + 1 + static_cast<int>(rng() % 3), kind, rng);
      receiver rx;
      for (size_t i = 0; i < packets.size(); i++)
        if (!drop[i]) rx.feed(packets[i].bytes);
      size_t at = 0;
      for (auto &u : rx.units) {
        while (at < nals.size() && nals[at] != u) at++;
        ASSERT_LT(at, nals.size()) << "a unit that was not sent, or out of order";
        at++;
      }
      EXPECT_LT(rx.units.size(), nals.size());
    }
  }
}

}  // namespace

namespace {

// Sequence gaps counted per window of 99 ms: counter k holds the windows
// with k lost packets, more than 7 only count as windows.
TEST(QzvRtpDecode, LossesAreCountedPerWindow) {
  internal_test_clock clock;
  receiver rx;
  const prefix_fields plain{0, 0, 0, 4, 4};
  // (milliseconds to wait before, sequence number)
  const std::pair<int, uint16_t> arrivals[] = {
      {0, 1}, {0, 2}, {0, 4},     // window 1: one lost
      {100, 5}, {0, 9},           // window 2: three lost
      {99, 10}, {10, 30},         // window 3: nineteen lost
      {100, 31}, {1, 30},         // window 4: none (a late packet is no loss)
      {100, 32},
  };
  for (const auto &[wait_ms, seq] : arrivals) {
    clock.advance(qz_dur_from_ms(wait_ms));
    rx.feed(qzv_packet(seq, plain));
  }
  const qzv_loss_stats_t &s = rx.dec->loss_stats;
  EXPECT_EQ(s.windows, 4u);
  const uint32_t expected[8] = {1, 1, 0, 1, 0, 0, 0, 0};
  for (int k = 0; k < 8; k++) EXPECT_EQ(s.windows_with_losses[k], expected[k]) << k;
}

}  // namespace
