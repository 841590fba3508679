#include "codecs/video/h264/rtp/h264_rtp_decode.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/qzc/time/qz_time.h"
#include "codecs/video/h264/decoder/h264_decoder.h"
#include "tests/support/h264/h264_test_units.h"
#include "tests/support/log_capture.h"

namespace {

struct rtp_fixture {
  std::vector<uint8_t> data;
  std::vector<lump_t> lumps;
  lump_stream_t stream{};
  h264_rtp_decoder_t dec{};
  int ssrc_changes = 0, errors = 0;
  uint32_t ssrc = 0x11223344;
  explicit rtp_fixture(uint32_t data_size = 1 << 16, uint32_t max_lump = 4096, uint64_t count = 64)
      : data(data_size), lumps(count) {
    EXPECT_EQ(stream_init(&stream, data.data(), data_size, max_lump, lumps.data(), count), ERROR_SUCCESS);
    h264_rtp_decode_init(
        &dec, &stream, nullptr, [](void *u) { static_cast<rtp_fixture *>(u)->ssrc_changes++; }, this,
        [](void *u, const rtp_header_t *) { static_cast<rtp_fixture *>(u)->errors++; }, this);
  }
  ~rtp_fixture() { stream_destroy(&stream); }
  error_code send(uint16_t seq, std::vector<uint8_t> payload, bool marker = false, uint64_t *index = nullptr) {
    std::vector<uint8_t> packet = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
                                   static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                   0, 0, 0x0B, 0xB8,  // timestamp 3000
                                   static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                   static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    packet.insert(packet.end(), payload.begin(), payload.end());
    rtp_packet_t p{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
    uint64_t out = 0;
    error_code rc = h264_rtp_decode(&dec, &p, &out);
    if (index) *index = out;
    return rc;
  }
  std::vector<uint8_t> unit(uint64_t index) {
    lump_t *l = stream_lump(&stream, index);
    return std::vector<uint8_t>(l->data, l->data + l->end_bit / 8);
  }
};

TEST(H264RtpDecode, SequenceGapsAndLossMarks) {
  rtp_fixture f;
  struct {
    uint16_t seq;
    int32_t gap;
    bool loss;
  } steps[] = {{65534, 0, false}, {65535, 0, false}, {0, 0, false}, {1, 0, false}, {3, 1, true}, {4, 0, false}};
  for (auto &s : steps) {
    uint64_t index;
    ASSERT_EQ(f.send(s.seq, {0x41, 0x9A}, false, &index), ERROR_SUCCESS);
    EXPECT_EQ(f.dec.seq_gap, s.gap) << s.seq;
    EXPECT_EQ((f.stream.lumps[index % 64].flags & H264_RTP_LUMP_LOSS_BEFORE) != 0, s.loss) << s.seq;
  }
}

TEST(H264RtpDecode, StapAMakesOneLumpPerUnit) {
  rtp_fixture f;
  uint64_t index;
  ASSERT_EQ(f.send(7, {0x18, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE, 0, 3, 0x65, 0x88, 0x84}, true, &index),
            ERROR_SUCCESS);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(f.unit(1), (std::vector<uint8_t>{0x67, 0x42}));
  EXPECT_EQ(f.unit(2), (std::vector<uint8_t>{0x68, 0xCE}));
  EXPECT_EQ(f.unit(3), (std::vector<uint8_t>{0x65, 0x88, 0x84}));
  EXPECT_EQ(f.stream.lumps[1].flags & H264_RTP_LUMP_MARKER, 0u);
  EXPECT_EQ(f.stream.lumps[3].flags & H264_RTP_LUMP_MARKER, H264_RTP_LUMP_MARKER);
  // Type 30 units make no lump and no error; a size past the end stops.
  log_capture log(DEBUG_LEVEL_WARNING);
  ASSERT_EQ(f.send(8, {0x18, 0, 1, 0x1E}, false, &index), ERROR_SUCCESS);
  EXPECT_EQ(f.stream.lump_end, 3u);
  ASSERT_EQ(f.send(9, {0x18, 0, 9, 0x67}, false, &index), ERROR_SUCCESS);
  EXPECT_EQ(f.stream.lump_end, 3u);
  EXPECT_TRUE(log.has("STAP-A packet has invalid size: 9 (goes past end of packet)"));
}

TEST(H264RtpDecode, FuAReassemblyAndLoss) {
  rtp_fixture f;
  uint64_t index;
  ASSERT_EQ(f.send(100, {0x7C, 0x85, 1, 2}), ERROR_SUCCESS);
  ASSERT_EQ(f.send(101, {0x7C, 0x05, 3}), ERROR_SUCCESS);
  ASSERT_EQ(f.send(102, {0x7C, 0x45, 4}, true, &index), ERROR_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(f.unit(1), (std::vector<uint8_t>{0x65, 1, 2, 3, 4}));
  EXPECT_EQ(f.stream.lumps[1].rtp_seq_range, (uint64_t{100} << 16) | 102);
  EXPECT_EQ(f.stream.lumps[1].flags, H264_RTP_LUMP_MARKER);
  // Middle fragment lost: the partial unit goes and its index is reused.
  ASSERT_EQ(f.send(103, {0x7C, 0x85, 1}), ERROR_SUCCESS);
  EXPECT_EQ(f.send(105, {0x7C, 0x45, 4}), ERROR_UNKNOWN);
  EXPECT_EQ(f.stream.lump_end, 1u);
  ASSERT_EQ(f.send(106, {0x41, 0x9A}, false, &index), ERROR_SUCCESS);
  EXPECT_EQ(index, 2u);
  // A fragment without a start while idle is an error.
  EXPECT_EQ(f.send(107, {0x7C, 0x05, 3}), ERROR_UNKNOWN);
}

TEST(H264RtpDecode, SsrcChangeCallsBackOnce) {
  log_capture log(DEBUG_LEVEL_WARNING);
  rtp_fixture f;
  ASSERT_EQ(f.send(1, {0x41, 0x9A}), ERROR_SUCCESS);
  f.ssrc = 0x55667788;
  ASSERT_EQ(f.send(2, {0x41, 0x9A}), ERROR_SUCCESS);
  ASSERT_EQ(f.send(3, {0x41, 0x9A}), ERROR_SUCCESS);
  EXPECT_EQ(f.ssrc_changes, 1);
  EXPECT_TRUE(log.has("Unexpected sender SSRC change: 0x11223344 to 0x55667788. Discarding state."));
}

// A peer cannot make the depacketiser overrun the lump stream: without room
// the packet is dropped, and a unit longer than a lump is refused.
TEST(H264RtpDecode, FullStreamAndLongUnitsAreDropped) {
  rtp_fixture f(8192, 1024, 64);
  std::vector<uint8_t> big(1500, 0x11);
  big[0] = 0x41;
  EXPECT_EQ(f.send(1, big), ERROR_UNKNOWN);
  EXPECT_EQ(f.stream.lump_end, 0u);
  EXPECT_EQ(f.dec.dropped, 1u);
  // A fragmented unit that grows past a lump is abandoned whole.
  std::vector<uint8_t> frag(700, 0x22);
  frag[0] = 0x7C;
  frag[1] = 0x85;
  ASSERT_EQ(f.send(2, frag), ERROR_SUCCESS);
  frag[1] = 0x05;
  EXPECT_EQ(f.send(3, frag), ERROR_UNKNOWN);
  EXPECT_EQ(f.stream.lump_end, 0u);
  // Fill the stream without consuming: later packets are dropped, never a crash.
  int dropped_before = static_cast<int>(f.dec.dropped);
  std::vector<uint8_t> unit(900, 0x33);
  unit[0] = 0x41;
  for (uint16_t seq = 4; seq < 40; seq++) f.send(seq, unit);
  EXPECT_GT(static_cast<int>(f.dec.dropped), dropped_before);
  EXPECT_LT(f.stream.lump_end, 36u);
}

qz_time fake_now;
qz_time fake_clock() { return fake_now; }

// Errors on every packet for a second reach the decoder about every 200 ms.
TEST(H264RtpDecode, PersistentErrorsReportedEvery200Ms) {
  fake_now = qz_dur_from_secs(100);
  time_init_with_time_clock(fake_clock);
  rtp_fixture f;
  ASSERT_EQ(f.send(1, {0x41, 0x9A}), ERROR_SUCCESS);
  for (uint16_t seq = 2; seq < 102; seq++) {
    fake_now += qz_dur_from_ms(10);
    EXPECT_EQ(f.send(seq, {0x7C, 0x05, 3}), ERROR_UNKNOWN);  // a fragment without its start
  }
  time_init_with_time_clock(nullptr);
  EXPECT_GE(f.errors, 4);
  EXPECT_LE(f.errors, 5);
}

// A changed SSRC drops every parameter set of the decoder. The packet
// thread only marks the change; the parser drops the sets before its next
// unit, so a new sender's SPS sent first survives.
TEST(H264RtpDecode, SsrcChangeInvalidatesParameterSets) {
  rtp_fixture f;
  std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), false);
  ctx->sps[3].valid = 1;
  ctx->pps[200].valid = 1;
  ctx->idr_received = true;
  f.dec.ssrc_change_callback = h264_decoder_rtp_ssrc_change_callback;
  f.dec.ssrc_change_user = ctx.get();
  auto parse = [&](std::vector<uint8_t> unit) {
    h264_bits_t reader;
    h264_bits_init(&reader, unit.data(), static_cast<uint32_t>(unit.size()));
    int new_picture = 0;
    return h264_read_nal_unit(&reader, static_cast<uint32_t>(unit.size()), ctx.get(), &new_picture, 0, 0);
  };
  ASSERT_EQ(f.send(1, {0x41, 0x9A}), ERROR_SUCCESS);
  EXPECT_EQ(parse({0x09, 0xF0}), ERROR_SUCCESS);  // an access unit delimiter
  EXPECT_EQ(ctx->sps[3].valid, 1);
  f.ssrc = 0x99;
  ASSERT_EQ(f.send(2, {0x41, 0x9A}), ERROR_SUCCESS);
  EXPECT_FALSE(ctx->idr_received);
  EXPECT_EQ(ctx->sps[3].valid, 1);  // the parser's own state, untouched by the packet thread
  h264_test_sps sps;
  sps.id = 5;
  EXPECT_EQ(parse(h264_make_sps(sps)), ERROR_SUCCESS);
  EXPECT_EQ(ctx->sps[3].valid, 0);
  EXPECT_EQ(ctx->pps[200].valid, 0);
  EXPECT_EQ(ctx->sps[5].valid, 1);
  EXPECT_FALSE(ctx->sender_changed.load());
}

// The hook runs on the packet thread while the parser reads on; under the
// thread sanitizer this shows any parser state the hook would write. Every
// SPS parsed is valid afterwards: a change is applied before a unit, never
// in the middle of one.
TEST(H264RtpDecode, SsrcChangesWhileParsingLeaveEachNewSetValid) {
  std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), false);
  std::vector<uint8_t> sps = h264_make_sps({});
  std::thread packets([&] {
    for (int i = 0; i < 2000; i++) h264_decoder_rtp_ssrc_change_callback(ctx.get());
  });
  int invalid = 0;
  for (int i = 0; i < 2000; i++) {
    h264_bits_t reader;
    h264_bits_init(&reader, sps.data(), static_cast<uint32_t>(sps.size()));
    int new_picture = 0;
    const error_code rc =
        h264_read_nal_unit(&reader, static_cast<uint32_t>(sps.size()), ctx.get(), &new_picture, 0, 0);
    if (rc != ERROR_SUCCESS || ctx->sps[0].valid != 1) invalid++;
  }
  packets.join();
  EXPECT_EQ(invalid, 0);
  h264_decode_context_deinit(ctx.get());
}

}  // namespace
