// The RTCP the decoder sends back, byte for byte, on a settable clock:
// picture loss indications at most every two seconds, QZV ACKs and NACKs
// with the NACK hold-off, loss reports, and one lock over the whole step.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/decoder/h264_feedback.h"
#include "codecs/video/h264/rtp/h264_rtp_decode.h"
#include "codecs/video/h264/svc/h264_svc.h"
#include "tests/support/h264/h264_test_units.h"
#include "tests/support/test_clock.h"

namespace {

typedef std::vector<uint8_t> bytes;

const bytes kPli = {0x81, 206, 0, 2, 0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD};
bytes qzv(bool ack, uint16_t seq) {
  return {0x80, 60, 0, 1, static_cast<uint8_t>(ack), static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq), 0};
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One decoder's feedback state, driven record by record.
struct feedback_fixture {
  internal_test_clock clock;
  int64_t last_pli = 0;
  h264_picture_report_t report{};
  qzv_ack_state_t ack{};
  qzv_loss_stats_t loss{};
  int64_t frames = 0;
  bool idr_seen = true;
  bool intra_requested = false;

  bytes run(bool is_qzv, error_code status, error_code *result = nullptr) {
    h264_feedback_record_t r{};
    r.status = status;
    r.intra_requested = intra_requested;
    r.idr_seen = idr_seen;
    r.last_pli_us = &last_pli;
    r.sender_ssrc = 0x11223344;
    r.media_ssrc = 0xAABBCCDD;
    r.report = &report;
    r.qzv = &ack;
    r.loss_stats = &loss;
    r.frame_counter = frames;
    uint8_t buffer[H264_FEEDBACK_BUFFER_BYTES];
    rtcp_builder_t compound{buffer, sizeof buffer, 0};
    error_code rc = is_qzv ? qzv_decoder_post_frame_rtcp(&r, &compound)
                           : h264_decoder_post_frame_rtcp(&r, &compound);
    if (result) *result = rc;
    return bytes(buffer, buffer + compound.length);
  }
  // A picture ends (as the end-of-picture step marks it) and its last unit
  // parsed.
  bytes picture(uint16_t seq, bool ok) {
    report.completed = true;
    report.correct = ok;
    report.completed_rtp_sequence = seq;
    frames++;
    return run(true, ERROR_SUCCESS);
  }
};

TEST(H264Feedback, PlainErrorsEveryUnitGivePliAtZeroTwoAndFourSeconds) {
  feedback_fixture f;
  f.idr_seen = false;
  std::vector<int64_t> sent_ms;
  for (int64_t ms = 0; ms <= 5000; ms += 40) {
    error_code rc;
    bytes out = f.run(false, ERROR_INTRA_NEEDED, &rc);
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (!out.empty()) {
      EXPECT_EQ(out, kPli);
      sent_ms.push_back(ms);
    }
    f.clock.advance(qz_dur_from_ms(40));
  }
  EXPECT_EQ(sent_ms, (std::vector<int64_t>{0, 2000, 4000}));
}

TEST(H264Feedback, PlainWhenNothingIsWanted) {
  struct row {
    const char *name;
    error_code status;
    bool idr_seen, intra_requested;
    bool pli;
    error_code result;
  };
  const row rows[] = {
      {"clean unit before any IDR", ERROR_SUCCESS, false, false, false, ERROR_SUCCESS},
      {"clean unit", ERROR_SUCCESS, true, false, false, ERROR_SUCCESS},
      {"intra requested", ERROR_SUCCESS, true, true, true, ERROR_SUCCESS},
      {"other error after an IDR is returned", ERROR_SYNTAX, true, false, false, ERROR_SYNTAX},
      {"other error before an IDR", ERROR_SYNTAX, false, false, true, ERROR_SUCCESS},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    feedback_fixture f;
    f.idr_seen = r.idr_seen;
    f.intra_requested = r.intra_requested;
    error_code rc;
    EXPECT_EQ(f.run(false, r.status, &rc), r.pli ? kPli : bytes{});
    EXPECT_EQ(rc, r.result);
  }
}

TEST(H264Feedback, QzvAcksEachCleanPictureOnce) {
  feedback_fixture f;
  EXPECT_EQ(f.picture(0x1234, true), qzv(true, 0x1234));
  EXPECT_FALSE(f.report.completed);
  // The next picture's units add nothing until it ends.
  EXPECT_EQ(f.run(true, ERROR_SUCCESS), bytes{});
  EXPECT_EQ(f.picture(0x1240, true), qzv(true, 0x1240));
  EXPECT_TRUE(f.ack.ack_pending);
  EXPECT_EQ(f.ack.last_acked, 0x1240);
}

TEST(H264Feedback, QzvNacksAreHeldOffFifteenMilliseconds) {
  feedback_fixture f;
  f.picture(100, true);
  f.clock.advance(qz_dur_from_ms(30));
  // A damaged picture: its NACK and the last ACK again.
  EXPECT_EQ(f.picture(110, false), cat({qzv(false, 110), qzv(true, 100)}));
  // Within 10 ms a unit fails (the error hook's sequence): held back.
  f.clock.advance(qz_dur_from_ms(10));
  f.report.rtp_sequence = 117;
  EXPECT_EQ(f.run(true, ERROR_INTRA_NEEDED), bytes{});
  // 15 ms after the last NACK it goes out.
  f.clock.advance(qz_dur_from_ms(5));
  EXPECT_EQ(f.run(true, ERROR_INTRA_NEEDED), cat({qzv(false, 117), qzv(true, 100)}));
  // A later clean picture is still ACKed at once.
  EXPECT_EQ(f.picture(130, true), qzv(true, 130));
}

TEST(H264Feedback, QzvNoIdrYetOrIntraRequestedGivesPli) {
  feedback_fixture f;
  f.idr_seen = false;
  EXPECT_EQ(f.run(true, ERROR_INTRA_NEEDED), kPli);
  f.clock.advance(qz_dur_from_ms(500));
  EXPECT_EQ(f.run(true, ERROR_INTRA_NEEDED), bytes{});
  f.idr_seen = true;
  f.intra_requested = true;
  f.clock.advance(qz_dur_from_ms(1500));
  EXPECT_EQ(f.picture(5, true), kPli);  // no ACK while an intra picture is wanted
}

TEST(H264Feedback, QzvLossReportAfterFivePictures) {
  feedback_fixture f;
  for (int k = 0; k < 8; k++) f.loss.windows_with_losses[k] = static_cast<uint32_t>(0x100 * k + 10 + k);
  f.loss.windows = 40;
  for (uint16_t n = 1; n <= 4; n++) EXPECT_EQ(f.picture(n, true), qzv(true, n));
  const bytes rr = {0x80, 61, 0, 3, 0, 0, 0, 0, 10, 11, 12, 13, 14, 15, 16, 17};
  EXPECT_EQ(f.picture(5, true), cat({qzv(true, 5), rr}));
  EXPECT_EQ(f.loss.windows, 0u);
  for (uint32_t c : f.loss.windows_with_losses) EXPECT_EQ(c, 0u);
  // Five more pictures without a window measured: no report.
  for (uint16_t n = 6; n <= 11; n++) EXPECT_EQ(f.picture(n, true), qzv(true, n));
}

struct context_deleter {
  void operator()(h264_decode_context_t *c) const {
    h264_decode_context_deinit(c);
    delete c;
  }
};

struct sink {
  std::vector<bytes> packets;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
};

void keep(const uint8_t *p, size_t n, void *user) {
  auto *s = static_cast<sink *>(user);
  if (s->inside.fetch_add(1) != 0) s->overlaps++;
  s->packets.emplace_back(p, p + n);
  std::this_thread::yield();
  s->inside.fetch_sub(1);
}

// A plain decoder with the picture-loss capability, its feedback kept in s.
std::unique_ptr<h264_decode_context_t, context_deleter> plain_with_sink(sink *s) {
  std::unique_ptr<h264_decode_context_t, context_deleter> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), false);
  ctx->rtcp_packet_loss_indication_capability = 1;
  ctx->rtcp_callback = keep;
  ctx->user_data = s;
  return ctx;
}

// The step gathers the SSRCs and state from the context.
TEST(H264Feedback, StepTakesSsrcsFromTheContextAndDepacketiser) {
  internal_test_clock clock;
  sink s;
  std::unique_ptr<h264_decode_context_t, context_deleter> ctx = plain_with_sink(&s);
  h264_rtp_decoder_t rtp{};
  rtp.ssrc = 0xAABBCCDD;
  ctx->feedback.rtp = &rtp;
  ctx->ssrc = 0x11223344;
  ctx->ssrc_set = true;
  ctx->feedback_pending = true;
  EXPECT_EQ(h264_decoder_do_rtcp_callback(ctx.get(), ERROR_INTRA_NEEDED), ERROR_SUCCESS);
  EXPECT_FALSE(ctx->feedback_pending);
  ASSERT_EQ(s.packets.size(), 1u);
  EXPECT_EQ(s.packets[0], kPli);
  // Without a callback nothing is built and the status comes back.
  ctx->rtcp_callback = nullptr;
  clock.advance(qz_dur_from_secs(3));
  EXPECT_EQ(h264_decoder_do_rtcp_callback(ctx.get(), ERROR_INTRA_NEEDED), ERROR_INTRA_NEEDED);
}

// Units that fail to parse for five seconds, through the NAL reader.
TEST(H264Feedback, FailingUnitsThroughTheDecoderGivePliEveryTwoSeconds) {
  internal_test_clock clock;
  std::unique_ptr<h264_decode_context_t, context_deleter> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), false);
  ctx->rtcp_packet_loss_indication_capability = 1;
  ctx->ssrc = 0x11223344;
  ctx->ssrc_set = true;
  sink s;
  ctx->rtcp_callback = keep;
  ctx->user_data = &s;
  std::vector<size_t> counts;
  for (int ms = 0; ms <= 5000; ms += 100) {
    bytes unit = {0x41, 0x9A, 0x02, 0x03, 0x80};  // a slice naming a PPS never sent
    h264_bits_t reader;
    h264_bits_init(&reader, unit.data(), static_cast<uint32_t>(unit.size()));
    int new_picture = 0;
    EXPECT_EQ(h264_read_nal_unit(&reader, static_cast<uint32_t>(unit.size()), ctx.get(), &new_picture,
                                 0, 0),
              ERROR_SUCCESS);
    if (ms % 1000 == 0) counts.push_back(s.packets.size());
    clock.advance(qz_dur_from_ms(100));
  }
  EXPECT_EQ(counts, (std::vector<size_t>{1, 1, 2, 2, 3, 3}));
  for (const bytes &p : s.packets) EXPECT_EQ(bytes(p.begin(), p.begin() + 8), bytes(kPli.begin(), kPli.begin() + 8));
  EXPECT_GT(ctx->decode_errors, 40u);
}

// The error hook's thread and the parsing thread build feedback at once;
// the callback is never entered twice and no ACK state is torn.
TEST(H264Feedback, ErrorHookAndParsingShareOneLock) {
  std::unique_ptr<h264_decode_context_t, context_deleter> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), true);
  ctx->idr_received = true;
  sink s;
  ctx->rtcp_callback = keep;
  ctx->user_data = &s;
  std::thread hook([&] {
    for (int i = 0; i < 2000; i++) h264_decoder_feedback_rtp_error(ctx.get(), static_cast<uint16_t>(i));
  });
  for (int i = 0; i < 2000; i++) {
    h264_feedback_picture_ended(ctx.get(), false, false, static_cast<uint16_t>(i));
    h264_decoder_do_rtcp_callback(ctx.get(), ERROR_SUCCESS);
  }
  hook.join();
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_GT(s.packets.size(), 0u);
}

// The parser reads the marks the packet thread clears (the error mark by
// the hook's step, the IDR mark by an SSRC change) through the same lock;
// under the thread sanitizer this shows an unlocked read. An SPS parsed
// after the hook never reports an error of its own.
TEST(H264Feedback, ParserReadsTheMarksTheHookClearsUnderTheLock) {
  sink s;
  std::unique_ptr<h264_decode_context_t, context_deleter> ctx = plain_with_sink(&s);
  bytes sps = h264_make_sps({});
  std::thread hook([&] {
    for (int i = 0; i < 2000; i++) {
      h264_decoder_feedback_rtp_error(ctx.get(), static_cast<uint16_t>(i));
      if (i % 100 == 0) h264_decoder_rtp_ssrc_change_callback(ctx.get());
    }
  });
  int failed = 0;
  for (int i = 0; i < 2000; i++) {
    h264_feedback_picture_ended(ctx.get(), i % 2 == 0, false, static_cast<uint16_t>(i));
    h264_bits_t reader;
    h264_bits_init(&reader, sps.data(), static_cast<uint32_t>(sps.size()));
    int new_picture = 0;
    const error_code rc =
        h264_read_nal_unit(&reader, static_cast<uint32_t>(sps.size()), ctx.get(), &new_picture, 0, 0);
    if (rc != ERROR_SUCCESS && rc != ERROR_INTRA_NEEDED) failed++;
    if (h264_feedback_idr_received(ctx.get())) failed++;  // no IDR was ever seen
  }
  hook.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_EQ(ctx->syntax_errors, 0u);
}

// A scalable layer switch moves the IDR mark while the error hook's step
// reads it: under the thread sanitizer this shows an unlocked copy. Each
// layer keeps its own mark through every switch.
TEST(H264Feedback, LayerSwitchMovesTheIdrMarkUnderTheLock) {
  sink s;
  std::unique_ptr<h264_decode_context_t, context_deleter> ctx = plain_with_sink(&s);
  if (h264_svc_init_memory(ctx.get()) != ERROR_SUCCESS) GTEST_SKIP() << "no scalable memory here";
  ctx->svc.layers[1].saved.idr_received = true;
  std::thread hook([&] {
    for (int i = 0; i < 2000; i++) h264_decoder_feedback_rtp_error(ctx.get(), static_cast<uint16_t>(i));
  });
  int wrong = 0;
  for (int i = 0; i < 2000; i++) {
    const int layer = i % 2 == 0 ? 1 : 0;
    h264_svc_switch_parse_state(ctx.get(), layer);
    if (h264_feedback_idr_received(ctx.get()) != (layer == 1)) wrong++;
  }
  hook.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(ctx->idr_received);
  EXPECT_TRUE(ctx->svc.layers[1].saved.idr_received);
}

}  // namespace
