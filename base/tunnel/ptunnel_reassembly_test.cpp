// Records recovered from a TCP byte stream cut anywhere, out of order,
// repeated and mixed with garbage; records come from the stand-in's codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/tunnel/ptunnel_reassembly.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_clock.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes unhex(const std::string &hex) {
  std::string raw = from_hex(hex);
  return bytes(raw.begin(), raw.end());
}

// Records of the codec: whole inner packets and fragments, random sizes.
std::vector<bytes> make_codec_records(int count, int seed) {
  std::string out = python_output(R"PY(
import random, sys
sys.path.insert(0, sys.argv[1])
import tunnel_codec as tc
rng = random.Random(int(sys.argv[3]))
for i in range(int(sys.argv[2])):
    size = rng.choice((20, 28, 40, 100, 576, 1000, 1497))
    inner = tc.ip_header(size, i, 17, bytes((10, 0, 0, 1)), bytes((10, 0, 0, 2))) + bytes(rng.randrange(256) for _ in range(size - 20))
    if size > 20 and rng.random() < 0.3:
        cut = rng.randrange(20, size)
        print(tc.item(1, inner[:cut], 2, i & 255, 0).hex())
        print(tc.item(1, inner[cut:] or b"x", 2, i & 255, 1).hex())
    else:
        print(tc.item(1, inner).hex())
)PY",
                                  {QZ_SOURCE_DIR "/tools/service", std::to_string(count), std::to_string(seed)});
  std::vector<bytes> records;
  for (const auto &line : split_lines(out)) records.push_back(unhex(line));
  return records;
}

// One run of the codec for every test; the system's Python starts fastest.
std::vector<bytes> codec_records(size_t count, size_t first) {
  static const std::vector<bytes> all = [] {
    const char *path = getenv("PATH");
    setenv("PATH", (std::string("/usr/bin:") + (path ? path : "")).c_str(), 1);
    return make_codec_records(600, 1);
  }();
  if (all.size() < first + count) return {};
  return std::vector<bytes>(all.begin() + (long)first, all.begin() + (long)(first + count));
}

struct stream_reader {
  ptunnel_reassembly *ctx = ptunnel_reassembly_create();
  std::vector<std::pair<uint32_t, bytes>> out;
  stream_reader() { ptunnel_reassembly_reset(ctx, nullptr); }
  ~stream_reader() { ptunnel_reassembly_destroy(ctx); }

  // What the endpoint does with one segment: whole records at the offset are
  // taken as they stand, the rest goes to the context; then the complete ones.
  void feed(bytes segment, uint32_t seq, ptunnel_reassembly *context) {
    ptunnel_packet p{segment.data(), (int32_t)segment.size(), {segment.data(), (uint32_t)segment.size()}, nullptr,
                     nullptr};
    int32_t offset = 0;
    for (int guard = 0; offset < p.size; guard++) {
      ASSERT_LT(guard, 10000) << "no progress";
      int32_t before = offset, length = 0;
      if (ptunnel_reassembly_handle_byte_stream(context, &p, &offset, seq + (uint32_t)offset, &length)) {
        ASSERT_EQ(offset, before);
        out.emplace_back(seq + (uint32_t)offset, bytes(segment.begin() + offset, segment.begin() + offset + length));
        offset += length;
      }
      ASSERT_LE(ptunnel_reassembly_buffers_in_use(ctx), PTUNNEL_REASSEMBLY_BUFFERS);
    }
    int32_t size;
    while (ptunnel_reassembly_have_packet(context, &size)) {
      bytes record(size);
      ptunnel_packet h{record.data(), size, {record.data(), (uint32_t)size}, nullptr, nullptr};
      uint32_t at;
      ptunnel_reassembly_fetch_packet(context, &h, &at);
      out.emplace_back(at, record);
    }
  }
  void feed(const bytes &segment, uint32_t seq) { feed(segment, seq, ctx); }
};

bytes join(const std::vector<bytes> &parts) {
  bytes all;
  for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

bytes slice(const bytes &b, size_t from, size_t to) { return bytes(b.begin() + from, b.begin() + to); }

class Reassembly : public ::testing::Test {
 protected:
  internal_test_clock clock;
  stream_reader reader;
  std::vector<bytes> records = codec_records(6, 0);
  void SetUp() override { ASSERT_GE(records.size(), 6u); }
};

TEST_F(Reassembly, BackToBackRecordsAnswerWithoutBuffers) {
  reader.feed(join({records[0], records[1]}), 1000);
  ASSERT_EQ(reader.out.size(), 2u);
  EXPECT_EQ(reader.out[0], std::make_pair(1000u, records[0]));
  EXPECT_EQ(reader.out[1], std::make_pair(1000u + (uint32_t)records[0].size(), records[1]));
  EXPECT_EQ(ptunnel_reassembly_buffers_in_use(reader.ctx), 0);
}

TEST_F(Reassembly, SplitRecordInOrderAndReversed) {
  const bytes &r = records[2];
  for (size_t cut : {(size_t)1, (size_t)5, (size_t)9, (size_t)27, r.size() / 2, r.size() - 1}) {
    for (bool reverse : {false, true}) {
      SCOPED_TRACE("cut " + std::to_string(cut) + (reverse ? " reversed" : ""));
      stream_reader s;
      bytes a = slice(r, 0, cut), b = slice(r, cut, r.size());
      if (reverse) {
        s.feed(b, 7000 + (uint32_t)cut);
        EXPECT_TRUE(s.out.empty());
        s.feed(a, 7000);
      } else {
        s.feed(a, 7000);
        EXPECT_TRUE(s.out.empty());
        s.feed(b, 7000 + (uint32_t)cut);
      }
      ASSERT_EQ(s.out.size(), 1u);
      EXPECT_EQ(s.out[0], std::make_pair(7000u, r));
      EXPECT_EQ(ptunnel_reassembly_buffers_in_use(s.ctx), 0);
    }
  }
}

TEST_F(Reassembly, RecordsArrivingAByteAtATime) {
  bytes stream = join({records[2], records[3]});
  for (size_t i = 0; i < stream.size(); i++) reader.feed(slice(stream, i, i + 1), 500 + (uint32_t)i);
  ASSERT_EQ(reader.out.size(), 2u);
  EXPECT_EQ(reader.out[0], std::make_pair(500u, records[2]));
  EXPECT_EQ(reader.out[1].second, records[3]);
  EXPECT_EQ(ptunnel_reassembly_buffers_in_use(reader.ctx), 0);
}

TEST_F(Reassembly, GarbageIsCutAndTheRecordStillFound) {
  log_capture logs(DEBUG_LEVEL_WARNING);
  bytes garbage(2000);
  std::mt19937 rng(3);
  for (auto &g : garbage) g = (uint8_t)(rng() % 0x16);  // never a record's first byte
  reader.feed(join({garbage, records[0]}), 50);
  ASSERT_EQ(reader.out.size(), 1u);
  EXPECT_EQ(reader.out[0], std::make_pair(2050u, records[0]));
  EXPECT_TRUE(logs.has("Corrupt byte stream, dropping 472 bytes (pos=2000)"));
  // The kept tail is the last 1528 bytes before the record, waiting its 2 s.
  EXPECT_EQ(ptunnel_reassembly_buffers_in_use(reader.ctx), 1);
  clock.advance(qz_dur_from_ms(2000));
  reader.feed(slice(records[1], 0, 3), 99999);
  EXPECT_EQ(ptunnel_reassembly_buffers_in_use(reader.ctx), 1) << "the old tail expired, the new bytes wait";
}

TEST_F(Reassembly, HeadersThatAreNotStarts) {
  auto whole = std::find_if(records.begin(), records.end(), [](const bytes &r) { return r[5] == 0; });
  ASSERT_NE(whole, records.end());
  bytes base = *whole;  // a whole inner packet: fragments 0
  ASSERT_GT(ptunnel_reassembly_record_size(base.data(), base.size()), 0);
  auto with = [&](size_t at, uint8_t value) {
    bytes b = base;
    b[at] = value;
    return b;
  };
  bytes long_record = base;
  long_record[3] = 0x05, long_record[4] = 0xDD;  // 1501
  bytes inner_46 = with(8, 0x46);
  inner_46[11] ^= 1;
  std::vector<bytes> cases = {long_record, with(5, 4), with(7, 1), inner_46, with(8, 0x44), with(0, 0x16)};
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(ptunnel_reassembly_record_size(cases[i].data(), cases[i].size()), -1) << "case " << i;
  EXPECT_EQ(ptunnel_reassembly_record_size(base.data(), 27), -1) << "28 bytes are needed to judge";
}

// A record header whose length is below its fragmentation header's 3 bytes
// is still a start: the test reads bytes 5 to 7 from what follows it. The
// record comes out at its header's length, whole or from buffers, and cannot
// be judged again on its own bytes. The second stream is a fuzzer's input.
TEST_F(Reassembly, ShortRecordIsJudgedOnTheBytesAfterIt) {
  const bytes short_record = unhex("1703010000"), after = unhex("03f501");
  EXPECT_EQ(ptunnel_reassembly_record_size(join({short_record, after}).data(), 8), 5);
  EXPECT_EQ(ptunnel_reassembly_record_size(short_record.data(), short_record.size()), -1);

  reader.feed(join({short_record, after}), 10);
  ASSERT_FALSE(reader.out.empty());
  EXPECT_EQ(reader.out[0], std::make_pair(10u, short_record));

  stream_reader s;
  s.feed(unhex("1703010067000000450000640001ffffffffffffffff89898989898989898989898989890a00000200"), 1000);
  s.feed(unhex("671b00000000450000"), 1041);
  s.feed(unhex("0000170301000003f50100671b0000000045000000020000000000004900000000000000000000000000000000000000000000"
               "000000000000000000000000010000000000000e600005000000c0600005f900001703010067030100671b0000040000000000"
               "0000000045000045f90000170301006703f50100671b00000000450000"),
         938);
  ASSERT_FALSE(s.out.empty());
  EXPECT_EQ(s.out[0], std::make_pair(940u, short_record));
  for (auto &[at, r] : s.out) EXPECT_EQ((r[3] << 8 | r[4]) + 5, (int)r.size()) << "record at " << at;
}

TEST_F(Reassembly, WithoutContextAPartialRecordIsDropped) {
  log_capture logs(DEBUG_LEVEL_WARNING);
  bytes half = slice(records[3], 0, records[3].size() / 2);
  reader.feed(half, 1, nullptr);
  EXPECT_TRUE(reader.out.empty());
  EXPECT_TRUE(logs.has("Start of packet is not a tunnelled packet and reassembly is disabled"));
  reader.feed(records[3], 1, nullptr);
  EXPECT_EQ(reader.out.size(), 1u) << "a whole record needs no context";
}

TEST_F(Reassembly, RecordInsideAJoinedTailGetsItsOwnBuffer) {
  // Garbage, then a record, arriving as three tails in reverse order: the
  // joins find the record at a position above 0 of the joined tail.
  bytes garbage(40, 0x11);
  bytes stream = join({garbage, records[1], garbage});
  size_t third = stream.size() / 3;
  std::vector<bytes> parts = {slice(stream, 0, 5), slice(stream, 5, third), slice(stream, third, stream.size())};
  // Only the first five bytes lack a record start; the rest are joined in.
  reader.feed(parts[2], 100 + (uint32_t)third);
  reader.feed(parts[1], 105);
  reader.feed(parts[0], 100);
  std::map<uint32_t, bytes> found(reader.out.begin(), reader.out.end());
  ASSERT_EQ(found.count(140), 1u);
  EXPECT_EQ(found[140], records[1]);
}

TEST_F(Reassembly, PoolOfSixtyFourReusesTheOldest) {
  bytes garbage(30, 0x11);
  for (uint32_t i = 0; i < 100; i++) reader.feed(garbage, i * 1000);
  EXPECT_EQ(ptunnel_reassembly_buffers_in_use(reader.ctx), PTUNNEL_REASSEMBLY_BUFFERS);
  // The newest tails survive: the record's first half joins the last one.
  bytes r = records[2];
  size_t half = r.size() / 2;
  reader.feed(join({bytes(r.begin(), r.begin() + (long)half)}), 99 * 1000 + 30);
  reader.feed(bytes(r.begin() + (long)half, r.end()), 99 * 1000 + 30 + (uint32_t)half);
  ASSERT_EQ(reader.out.size(), 1u);
  EXPECT_EQ(reader.out[0].second, r);
}

// Records cut at random points, segments reordered and repeated within 2 s.
TEST_F(Reassembly, RandomCutsReorderedAndRepeatedComeOutIntact) {
  for (int seed = 1; seed <= 120; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<bytes> recs = codec_records(12, (size_t)seed * 3);
    bytes stream = join(recs);
    uint32_t base = rng();
    std::map<uint32_t, bytes> expected;
    uint32_t pos = base;
    for (auto &r : recs) expected[pos] = r, pos += (uint32_t)r.size();

    std::vector<std::pair<uint32_t, bytes>> segments;
    for (size_t at = 0; at < stream.size();) {
      size_t n = std::min(stream.size() - at, (size_t)(1 + rng() % 1400));
      segments.emplace_back(base + (uint32_t)at, slice(stream, at, at + n));
      at += n;
    }
    // Each segment moves at most a few places and some come twice.
    std::vector<std::pair<uint32_t, bytes>> arrival;
    for (auto &s : segments) {
      arrival.push_back(s);
      if (rng() % 5 == 0) arrival.push_back(s);
    }
    for (size_t i = 0; i + 1 < arrival.size(); i++)
      if (rng() % 2) std::swap(arrival[i], arrival[std::min(arrival.size() - 1, i + 1 + rng() % 3)]);

    stream_reader s;
    for (auto &a : arrival) {
      s.feed(a.second, a.first);
      clock.advance(qz_dur_from_ms(10));
    }
    std::map<uint32_t, bytes> got;
    for (auto &[at, r] : s.out) {
      auto e = expected.find(at);
      ASSERT_NE(e, expected.end()) << "a record where none starts: " << at - base;
      ASSERT_EQ(r, e->second) << "record at " << at - base << " not intact";
      got[at] = r;
    }
    EXPECT_EQ(got.size(), expected.size());
    if (got.size() != expected.size()) {  // what was lost, and the arrivals
      for (auto &[at, r] : expected)
        fprintf(stderr, "record %u..%u %s\n", at - base, at - base + (unsigned)r.size(), got.count(at) ? "" : "LOST");
      for (auto &a : arrival)
        fprintf(stderr, "seg %u..%u\n", a.first - base, a.first - base + (unsigned)a.second.size());
    }
  }
}

}  // namespace
