// The audio jitter buffer on G.711 packets driven by hand: buffering,
// ordering, duplicates, loss, eviction across the sequence wrap, the
// concealment of a codec without its own, the drop switch, a dropped G.722
// packet that keeps the decoder in step, the window, and the guards against
// hostile decoder parameters and peer values.

#include "codecs/audio/generic/jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/audio/g711/g711.h"
#include "codecs/audio/g722/g722_coder.h"
#include "codecs/audio/generic/audio_codec_param.h"
#include "codecs/audio/generic/rfc4733.h"
#include "tests/support/jitter_harness.h"
#include "tests/support/log_capture.h"

namespace {

constexpr uint8_t EVENT_PT = 101;

// 20 ms of mu-law whose decoded samples tell the packet and the position.
std::vector<uint8_t> ramp_payload(uint16_t seq, size_t samples = 160) {
  std::vector<uint8_t> p(samples);
  for (size_t i = 0; i < samples; i++) p[i] = static_cast<uint8_t>((seq * 7 + i) & 0x7f);
  return p;
}

std::vector<int16_t> decoded(const std::vector<uint8_t> &payload) {
  std::vector<int16_t> s(payload.size());
  ulaw_decode(payload.data(), s.data(), payload.size());
  return s;
}

bool find_if_seq_held(const jitter_harness &h, uint16_t seq) {
  for (uint32_t i = 0; i < h.jb->slot_limit; i++)
    if (h.jb->slots[i].in_use && h.jb->slots[i].header.sequence_number == seq) return true;
  return false;
}

bool silent(const std::vector<int16_t> &v) {
  return std::all_of(v.begin(), v.end(), [](int16_t x) { return x == 0; });
}

TEST(AudioJitterBuffer, BuffersToTheMinimumThenPlaysTheFirstPacketFromItsStart) {
  jitter_harness h(AUDIO_CODEC_G711U, 20, 4);  // 40 ms minimum target
  std::vector<int16_t> out;
  int32_t first = -1;
  int fetches = 0;
  for (uint16_t seq = 100; first < 0 && fetches < 20; seq++) {
    ASSERT_EQ(h.add(seq, seq * 160u, ramp_payload(seq)), 1);
    for (int k = 0; k < 2 && first < 0; k++, fetches++) {
      first = h.fetch(&out);
      if (first < 0) {
        EXPECT_TRUE(silent(out)) << "fetch " << fetches;
      }
    }
  }
  EXPECT_EQ(first, 100);
  EXPECT_GT(fetches, 1) << "the first fetch must still be buffering";
  std::vector<int16_t> want = decoded(ramp_payload(100));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin()));
  // The second half of packet 100, then packet 101 from its start.
  EXPECT_EQ(h.fetch(&out), 100);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin() + 80));
  EXPECT_EQ(h.fetch(&out), 101);
}

TEST(AudioJitterBuffer, DuplicatesAndOldPacketsAreHandedBack) {
  jitter_harness h(AUDIO_CODEC_G711U, 20);
  ASSERT_EQ(h.add(10, 1600, ramp_payload(10)), 1);
  ASSERT_EQ(h.add(11, 1760, ramp_payload(11)), 1);
  EXPECT_EQ(h.add(11, 1760, ramp_payload(11)), 0);
  EXPECT_EQ(h.stats().pkts, 3u);
  EXPECT_EQ(h.stats().late, 0u) << "a duplicate is only counted as offered";
  EXPECT_EQ(h.fetch(), 10);
  EXPECT_EQ(h.fetch(), 10);
  // One behind the expected number and never declared lost: assumed a
  // duplicate, counted late, and it marks the stream for a resync.
  EXPECT_EQ(h.add(10, 1600, ramp_payload(10)), 0);
  EXPECT_EQ(h.stats().late, 1u);
  EXPECT_TRUE(h.jb->started);
}

TEST(AudioJitterBuffer, AMissingPacketCostsOneConcealedFrameThenIsDeclaredLost) {
  jitter_harness h(AUDIO_CODEC_G711U, 10, 2);
  // 10 ms packets; 3 is missing.
  for (uint16_t s : {1, 2}) ASSERT_EQ(h.add(s, s * 80u, ramp_payload(s, 80)), 1);
  EXPECT_EQ(h.fetch(), 1);
  EXPECT_EQ(h.add(4, 320, ramp_payload(4, 80)), 1);
  EXPECT_EQ(h.fetch(), 2);
  std::vector<int16_t> out;
  // Period for 3: first time missing, concealed as packet 2 played backwards
  // (the frame still counts as 2's position until 3 is given up).
  EXPECT_EQ(h.fetch(&out), 2);
  std::vector<int16_t> last = decoded(ramp_payload(2, 80));
  std::reverse(last.begin(), last.end());
  EXPECT_EQ(out, last);
  // Next period: 3 is given up, 4 plays.
  EXPECT_EQ(h.fetch(), 4);
  EXPECT_EQ(h.stats().ll, 1u);
  EXPECT_EQ(h.jb->lost_list[0], 3);
  // 3 arrives now: handed back as late, taken off the lost list.
  EXPECT_EQ(h.add(3, 240, ramp_payload(3, 80)), 0);
  EXPECT_EQ(h.stats().late, 1u);
  EXPECT_EQ(h.jb->lost_list[0], -1);
}

TEST(AudioJitterBuffer, ConcealmentWithoutACodecOfItsOwnIsTheLastFrameReversedThenSilence) {
  jitter_harness h(AUDIO_CODEC_G711U, 10, 1);
  ASSERT_EQ(h.add(1, 80, ramp_payload(1, 80)), 1);
  std::vector<int16_t> out;
  EXPECT_EQ(h.fetch(&out), 1);
  std::vector<int16_t> rev = decoded(ramp_payload(1, 80));
  std::reverse(rev.begin(), rev.end());
  h.fetch(&out);
  EXPECT_EQ(out, rev);
  for (int i = 0; i < 3; i++) {
    h.fetch(&out);
    EXPECT_TRUE(silent(out)) << "conceal " << i + 2;
  }
}

TEST(AudioJitterBuffer, FullSlotsEvictTheOldestAcrossTheSequenceWrap) {
  jitter_harness h(AUDIO_CODEC_G711U, 20);
  ASSERT_EQ(h.jb->slot_limit, 25u);
  // 25 packets 65530..65535,0..18; none fetched.
  for (int i = 0; i < 25; i++) {
    uint16_t seq = static_cast<uint16_t>(65530 + i);
    ASSERT_EQ(h.add(seq, static_cast<uint32_t>(i) * 160, ramp_payload(seq)), 1) << i;
  }
  const int64_t back = h.handed_back;
  EXPECT_EQ(h.add(19, 25 * 160, ramp_payload(19)), 1);
  EXPECT_EQ(h.handed_back, back + 1);
  EXPECT_EQ(find_if_seq_held(h, 65530), false);
  EXPECT_EQ(h.jb->expected_seq, 65531);
  EXPECT_EQ(h.jb->held, 25u);
  EXPECT_EQ(h.stats().ll, 1u);
}

TEST(AudioJitterBuffer, APacketAboveFreedAndRefilledSlotsIsStillFound) {
  jitter_harness h(AUDIO_CODEC_G711U, 10, 1);
  for (uint16_t s = 1; s <= 6; s++) ASSERT_EQ(h.add(s, s * 80u, ramp_payload(s, 80)), 1);
  for (int32_t s = 1; s <= 4; s++) ASSERT_EQ(h.fetch(), s);
  // 8 takes the lowest free slot, below 5 and 6; 7 never comes.
  ASSERT_EQ(h.add(8, 640, ramp_payload(8, 80)), 1);
  EXPECT_EQ(h.add(6, 480, ramp_payload(6, 80)), 0) << "a duplicate held above the refilled slot";
  EXPECT_EQ(h.fetch(), 5);
  EXPECT_EQ(h.fetch(), 6);
  EXPECT_EQ(h.fetch(), 6) << "7 missing: one frame concealed";
  EXPECT_EQ(h.fetch(), 8);
  EXPECT_EQ(h.jb->held, 0u);
}

// An event packet's sequence number, as the records see it.
void add_event(jb_dtmf_records_t *r, uint16_t seq) {
  rfc4733_payload_t ev;
  rfc4733_payload_make(&ev, 5, false, 10, 160);
  uint8_t packet[RTP_FIXED_HEADER_SIZE + 4];
  rtp_header_t h{};
  h.payload_type = EVENT_PT;
  h.sequence_number = seq;
  h.timestamp = seq * 160u;
  size_t hl = RTP_FIXED_HEADER_SIZE, n = 4;
  ASSERT_EQ(rtp_header_write(&h, packet, &hl), ERROR_SUCCESS);
  ASSERT_EQ(rfc4733_payload_write(&ev, packet + hl, &n), ERROR_SUCCESS);
  ASSERT_EQ(jb_dtmf_add_packet(r, packet, hl + n, &h, hl), ERROR_SUCCESS);
}

TEST(AudioJitterBufferDtmf, EventNumbersStayUntilOverwrittenOrOutOfTheHistory) {
  jb_dtmf_records_t r;
  jb_dtmf_init(&r);
  ASSERT_EQ(jb_dtmf_enable_dtmf(&r, EVENT_PT, 8000, 8000), ERROR_SUCCESS);
  EXPECT_FALSE(jb_dtmf_has_sequence_number(&r, 0));
  // 60 numbers into 50 places: the first ten are overwritten.
  for (uint16_t s = 100; s < 160; s++) add_event(&r, s);
  rtp_header_t audio{};
  struct step {
    uint16_t audio_seq;  // 0: no audio packet before the checks
    uint16_t gone_below, kept_from, kept_to;
  };
  for (const step &st : {step{0, 110, 110, 159}, step{1115, 115, 115, 159}, step{1159, 159, 159, 159}}) {
    if (st.audio_seq != 0) {
      audio.sequence_number = st.audio_seq;
      jb_dtmf_record_non_dtmf_packet(&r, &audio);
    }
    for (uint16_t s = 100; s < st.gone_below; s++) EXPECT_FALSE(jb_dtmf_has_sequence_number(&r, s)) << s;
    for (uint16_t s = st.kept_from; s <= st.kept_to; s++) EXPECT_TRUE(jb_dtmf_has_sequence_number(&r, s)) << s;
  }
  audio.sequence_number = 1160;
  jb_dtmf_record_non_dtmf_packet(&r, &audio);
  EXPECT_FALSE(jb_dtmf_has_sequence_number(&r, 159)) << "all forgotten";
  add_event(&r, 1161);
  EXPECT_TRUE(jb_dtmf_has_sequence_number(&r, 1161)) << "remembered again after the history emptied";
  jb_dtmf_reset(&r);
  EXPECT_FALSE(jb_dtmf_has_sequence_number(&r, 1161));
  add_event(&r, 1162);
  EXPECT_TRUE(jb_dtmf_has_sequence_number(&r, 1162)) << "remembered again after a reset";
}

TEST(AudioJitterBuffer, DropRateMinusOneStopsDropsAndInsertions) {
  for (int32_t rate : {-1, 0}) {
    jitter_harness h(AUDIO_CODEC_G711U, 20);
    audio_jitter_buffer_set_drop_rate(h.jb, rate);
    // 300 ms of backlog, then a steady stream: the delay stays high.
    uint16_t seq = 0;
    for (; seq < 15; seq++) h.add(seq, seq * 160u, ramp_payload(seq));
    for (int t = 0; t < 400; t++) {
      if (t % 2 == 0) {
        h.add(seq, seq * 160u, ramp_payload(seq));
        seq++;
      }
      h.fetch();
    }
    if (rate == -1)
      EXPECT_EQ(h.stats().tdrop, 0u);
    else
      EXPECT_GT(h.stats().tdrop, 0u);
    EXPECT_EQ(h.stats().tadd, 0u);
  }
}

// G.722 predicts each code from what it decoded before: a packet dropped to
// shorten the delay must still pass through the decoder, or every packet
// after it plays from a state the encoder never had.
TEST(AudioJitterBuffer, PacketsAfterADroppedG722PacketDecodeAsInTheWholeStream) {
  constexpr size_t PACKETS = 215, SAMPLES = 320;  // 20 ms packets at 16 kHz
  std::vector<int16_t> tone(PACKETS * SAMPLES);
  for (size_t i = 0; i < tone.size(); i++) tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * i / 16000.0));
  g722_coder_t encoder, reference;
  ASSERT_TRUE(g722_encoder_init(&encoder, 64000));
  ASSERT_TRUE(g722_decoder_init(&reference, 64000));
  std::vector<std::vector<uint8_t>> payloads(PACKETS, std::vector<uint8_t>(SAMPLES / 2));
  std::vector<std::vector<int16_t>> whole(PACKETS, std::vector<int16_t>(SAMPLES));
  for (size_t p = 0; p < PACKETS; p++) {
    ASSERT_EQ(g722_encoder_code(&encoder, &tone[p * SAMPLES], SAMPLES, payloads[p].data()), SAMPLES / 2);
    ASSERT_EQ(g722_decoder_code(&reference, payloads[p].data(), SAMPLES / 2, whole[p].data()), SAMPLES);
  }

  jitter_harness h(AUDIO_CODEC_G722, 20);
  // 300 ms of backlog, then a steady stream: the delay stays high and
  // packets are dropped.
  uint16_t seq = 0;
  for (; seq < 15; seq++) h.add(seq, seq * 160u, payloads[seq]);
  std::vector<int> halves(PACKETS);
  int compared = 0, differing = 0;
  for (int t = 0; t < 400; t++) {
    if (t % 2 == 0 && seq < PACKETS) {
      h.add(seq, seq * 160u, payloads[seq]);
      seq++;
    }
    std::vector<int16_t> out;
    const int32_t played = h.fetch(&out);
    if (played < 0 || halves[played] > 1) continue;
    const auto from = whole[played].begin() + 160 * halves[played]++;
    compared++;
    if (!std::equal(out.begin(), out.end(), from)) differing++;
  }
  EXPECT_GT(h.stats().tdrop, 2u) << "the case was not reached";
  EXPECT_GT(compared, 300);
  EXPECT_EQ(differing, 0) << "of " << compared << " frames played";
}

TEST(AudioJitterBuffer, AFarAheadPacketIsRejectedUntilTheBufferRunsEmpty) {
  jitter_harness h(AUDIO_CODEC_G711U, 20);
  ASSERT_EQ(h.add(1, 160, ramp_payload(1)), 1);
  h.fetch();
  // Window: 25 slots + 250 packets of 20 ms.
  EXPECT_EQ(h.add(1001, 1001 * 160, ramp_payload(1001)), 0);
  EXPECT_EQ(h.add(277, 277 * 160, ramp_payload(277)), 0);
  EXPECT_EQ(h.add(276, 276 * 160, ramp_payload(276)), 1);
  for (int i = 0; i < 4; i++) h.fetch();
  EXPECT_EQ(h.add(1001, 1001 * 160, ramp_payload(1001)), 0) << "packets still held";
  // 276 waits for 2..275, given up one per period, before the buffer empties.
  for (int i = 0; i < 800 && !audio_jitter_buffer_empty(h.jb); i++) h.fetch();
  ASSERT_TRUE(audio_jitter_buffer_empty(h.jb));
  EXPECT_EQ(h.add(1001, 1001 * 160, ramp_payload(1001)), 1);
  EXPECT_EQ(h.jb->expected_seq, 1001);
}

// ---- guards

// A decoder whose parameters a test sets at will, in a slot of the
// registry no plug-in of this build takes.
struct hostile_params {
  std::string samples_per_frame = "160";
  std::string frames_per_packet;  // empty: unreadable
  std::string sample_rate = "8000";
  std::string rtp_clock_rate = "8000";
} g_hostile;

error_code hostile_create(audio_codec_t *, uint32_t) { return ERROR_SUCCESS; }
error_code hostile_set(audio_codec_t *, const char *, const char *) { return ERROR_SUCCESS; }
error_code hostile_get(audio_codec_t *, const char *name, char *buffer, size_t size) {
  const std::string *v = nullptr;
  if (strcmp(name, "samples_per_frame") == 0) v = &g_hostile.samples_per_frame;
  if (strcmp(name, "frames_per_packet") == 0) v = &g_hostile.frames_per_packet;
  if (strcmp(name, "sample_rate") == 0) v = &g_hostile.sample_rate;
  if (strcmp(name, "rtp_clock_rate") == 0) v = &g_hostile.rtp_clock_rate;
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_print(buffer, size, "0");
  if (v == nullptr || v->empty()) return ERROR_INVALID_ARGUMENT;
  return audio_codec_param_print(buffer, size, "%s", v->c_str());
}
error_code hostile_init(audio_codec_t *) { return ERROR_SUCCESS; }
error_code hostile_decode(audio_codec_t *, const uint8_t *, size_t *length, audio_frame_t *frame) {
  const uint64_t n = std::min<uint64_t>(frame->number_of_samples, 160);
  std::fill(frame->samples, frame->samples + n, 1000);
  frame->number_of_samples = n;
  *length = 0;
  return ERROR_SUCCESS;
}
error_code hostile_destroy(audio_codec_t *) { return ERROR_SUCCESS; }

constexpr uint32_t HOSTILE_ID = AUDIO_CODEC_G728;

// Put in the slot for one test and taken out again, so that the registry's
// own tests still find the slot empty.
struct hostile_registration {
  audio_codec_ops_t saved = audio_decoder_list[HOSTILE_ID];
  hostile_registration() {
    audio_codec_ops_t ops{};
    ops.nice_name = "hostile test codec";
    ops.name = "jb_hostile_test";
    ops.create = hostile_create;
    ops.set_parameter = hostile_set;
    ops.get_parameter = hostile_get;
    ops.init = hostile_init;
    ops.decode = hostile_decode;
    ops.destroy = hostile_destroy;
    audio_decoder_register(HOSTILE_ID, &ops);
  }
  ~hostile_registration() { audio_decoder_register(HOSTILE_ID, &saved); }
};

void count_free(void *owner, uint8_t *packet) {
  ++*static_cast<int *>(owner);
  delete[] packet;
}

TEST(AudioJitterBufferGuards, HostileDecoderParametersAreRefusedOrClampedWithoutAFault) {
  ASSERT_EQ(audio_decoder_list[HOSTILE_ID].create, nullptr) << "slot taken by a real codec";
  hostile_registration registered;
  // One capture for all rows: the log has a fixed number of outputs.
  log_capture log(DEBUG_LEVEL_ERROR);
  struct row {
    const char *spf, *fpp, *rate;
    bool initialised;
    uint32_t ms_per_packet, slots;
  } rows[] = {
      {"0", "", "8000", false, 0, 0},              // frame_size 0
      {"4800", "", "8000", true, 500, 1},          // frame_size 600 ms: clamped, one slot
      {"4294967296", "", "8000", false, 0, 0},     // frame_size 2^29 ms of 8 kHz samples
      {"160", "64", "8000", true, 500, 1},         // 64 frames per packet
      {"160", "0", "8000", false, 0, 0},           // zero frames per packet
      {"160", "", "", false, 0, 0},                // unreadable sample rate
      {"1", "", "48000", true, 1, 100},            // sub-millisecond frames
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.spf) + "/" + r.fpp + "/" + r.rate);
    g_hostile.samples_per_frame = r.spf;
    g_hostile.frames_per_packet = r.fpp;
    g_hostile.sample_rate = r.rate;
    audio_codec_t dec{};
    ASSERT_EQ(audio_decoder_create(&dec, HOSTILE_ID), ERROR_SUCCESS);
    int freed = 0;
    audio_jitter_buffer_t *jb = audio_jitter_buffer_new(2, 100);
    log.take();
    const error_code rc = audio_jitter_buffer_init(jb, &dec, nullptr, count_free);
    EXPECT_EQ(rc == ERROR_SUCCESS, r.initialised);
    EXPECT_EQ(jitter_buffer_ready(jb), r.initialised);
    if (!r.initialised) {
      EXPECT_TRUE(log.has("decoder parameters unusable"));
    }
    if (r.initialised) {
      EXPECT_EQ(jb->ms_per_packet, r.ms_per_packet);
      EXPECT_EQ(jb->slot_limit, r.slots);
    }
    // Packets and fetches either way: nothing asserts, every packet comes back.
    int16_t samples[480];
    for (uint16_t seq = 0; seq < 6; seq++) {
      auto *p = new uint8_t[12 + 20]();
      p[0] = 0x80;
      p[3] = static_cast<uint8_t>(seq);
      p[7] = static_cast<uint8_t>(seq * 16);
      audio_jitter_buffer_add_packet(jb, p, 32, &freed);
      const uint64_t rate = *r.rate ? std::stoull(r.rate) : 8000;
      audio_frame_t f{};
      audio_make(&f, rate, rate / 100, samples);
      audio_jitter_buffer_fetch_audio(jb, &f, nullptr, nullptr);
    }
    audio_jitter_buffer_free(jb);
    EXPECT_EQ(freed, 6);
    audio_decoder_destroy(&dec);
  }
  g_hostile = hostile_params{};
}

TEST(AudioJitterBufferGuards, ASmoothingWeightAboveUnityIsClampedSoTheTargetStaysInRange) {
  for (uint32_t a : {25u, 40000u, 65536u}) {
    SCOPED_TRACE(a);
    jitter_harness h(AUDIO_CODEC_G711U, 20);
    audio_jitter_buffer_set_a(h.jb, a);  // a × 20 / 10 up to twice unity
    uint16_t seq = 0;
    std::vector<uint32_t> targets;
    // Alternating 0 and 60 ms of extra delay, then calm.
    for (int t = 0; t < 600; t++) {
      if (t % 2 == 0) {
        const int64_t extra = (t < 300 && (t / 2) % 10 == 0) ? 60 : 0;
        h.clock.advance(qz_dur_from_ms(extra));
        h.add(seq, seq * 160u, ramp_payload(seq));
        h.clock.advance(qz_dur_from_ms(-extra));
        seq++;
      }
      h.fetch();
      targets.push_back(audio_jitter_buffer_get_current_target_ms(h.jb));
    }
    for (uint32_t v : targets) ASSERT_LE(v, 240u);
    EXPECT_GE(targets.back(), 20u);
    EXPECT_LE(targets.back(), 20u + 80u + 72u);
  }
}

TEST(AudioJitterBufferGuards, ADropWhileProcessingDtmfSkipsThePacketInsteadOfAborting) {
  jitter_harness h(AUDIO_CODEC_G711U, 20);
  ASSERT_EQ(audio_jitter_buffer_enable_dtmf(h.jb, EVENT_PT, 8000), ERROR_SUCCESS);
  log_capture log(DEBUG_LEVEL_DEBUG);
  rfc4733_payload_t ev;
  rfc4733_payload_make(&ev, 5, false, 10, 160);
  std::vector<uint8_t> event(4);
  size_t n = 4;
  rfc4733_payload_write(&ev, event.data(), &n);
  uint16_t seq = 0;
  uint32_t audio_ts = 0;
  auto send = [&] {
    // Every fifth number is an event packet sent beside the audio, so the
    // audio still arrives at its own pace.
    if (seq % 5 == 4) {
      h.add(seq, audio_ts, event, EVENT_PT, h.ssrc);
      seq++;
    }
    h.add(seq, audio_ts, ramp_payload(seq));
    seq++;
    audio_ts += 160;
  };
  for (int i = 0; i < 15; i++) send();  // 300 ms of backlog keeps the delay high
  for (int t = 0; t < 1500; t++) {
    if (t % 2 == 0) send();
    h.fetch();
  }
  EXPECT_TRUE(log.has("drop while processing DTMF")) << "the case was not reached";
  EXPECT_TRUE(log.has("PCAP: ")) << "the packet log is dumped at debug level";
  EXPECT_GT(h.stats().tdrop, 0u);
}

TEST(AudioJitterBufferGuards, SequenceWrapsAndTimestampJumpsNeverGiveHugeOrNegativeLatency) {
  struct row {
    const char *name;
    uint16_t seq0;
    uint32_t ts0;
    int jump_at;
    uint32_t jump;
  } rows[] = {
      {"sequence wrap", 65000, 1000, -1, 0},
      {"timestamp wrap", 10, 0xFFFF0000u, -1, 0},
      {"10 s timestamp jump", 10, 5000, 150, 80000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    jitter_harness h(AUDIO_CODEC_G711U, 20);
    uint16_t seq = r.seq0;
    uint32_t ts = r.ts0;
    int32_t worst = 0, least = INT32_MAX;
    for (int t = 0; t < 800; t++) {
      if (t % 2 == 0) {
        if (t / 2 == r.jump_at) ts += r.jump;
        EXPECT_EQ(h.add(seq, ts, ramp_payload(seq)), 1) << "packet " << t / 2;
        seq++;
        ts += 160;
      }
      h.fetch();
      const int32_t lat = audio_jitter_buffer_get_current_latency_ms(h.jb);
      worst = std::max(worst, lat);
      if (t > 100) least = std::min(least, lat);
      ASSERT_LE(audio_jitter_buffer_get_current_target_ms(h.jb), 240u);
    }
    EXPECT_LE(worst, 100);
    EXPECT_GE(least, 0);
    EXPECT_EQ(h.stats().late, 0u);
    EXPECT_EQ(h.stats().ll, 0u);
  }
}

}  // namespace

namespace {

// An AAC-LD decoder stand-in that keeps its StreamMuxConfig as text, put in
// the AAC slot for the one test and taken out again.
std::string g_smc;

error_code smc_get(audio_codec_t *, const char *name, char *buffer, size_t size) {
  if (strcmp(name, "stream_mux_config") == 0) return audio_codec_param_print(buffer, size, "%s", g_smc.c_str());
  if (strcmp(name, "samples_per_frame") == 0) return audio_codec_param_print(buffer, size, "480");
  if (strcmp(name, "frames_per_packet") == 0) return audio_codec_param_print(buffer, size, "1");
  if (strcmp(name, "sample_rate") == 0 || strcmp(name, "rtp_clock_rate") == 0)
    return audio_codec_param_print(buffer, size, "48000");
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_print(buffer, size, "96");
  return ERROR_INVALID_ARGUMENT;
}

error_code smc_set(audio_codec_t *, const char *name, const char *value) {
  if (strcmp(name, "stream_mux_config") != 0) return ERROR_INVALID_ARGUMENT;
  g_smc = value;
  return ERROR_SUCCESS;
}

TEST(AudioJitterBufferFramesPerPacket, TwoAacFramesAPacketSwitchThePacketLengthAndRewriteTheStreamMuxConfig) {
  const audio_codec_ops_t saved = audio_decoder_list[AUDIO_CODEC_AAC];
  audio_codec_ops_t ops{};
  ops.name = "aac";
  ops.nice_name = "AAC-LD stand-in";
  ops.create = hostile_create;
  ops.set_parameter = smc_set;
  ops.get_parameter = smc_get;
  ops.init = hostile_init;
  ops.decode = hostile_decode;
  ops.destroy = hostile_destroy;
  audio_decoder_register(AUDIO_CODEC_AAC, &ops);
  g_smc = "4001731a000000";  // one frame a packet, 48 kHz, 480 samples
  audio_codec_t dec{};
  ASSERT_EQ(audio_decoder_create(&dec, AUDIO_CODEC_AAC), ERROR_SUCCESS);
  int freed = 0;
  audio_jitter_buffer_t *jb = audio_jitter_buffer_new(4, 100);
  ASSERT_EQ(audio_jitter_buffer_init(jb, &dec, nullptr, count_free), ERROR_SUCCESS);
  EXPECT_EQ(jb->ms_per_packet, 10u);
  for (uint16_t seq = 0; seq < 3; seq++) {
    auto *p = new uint8_t[12 + 8]();
    p[0] = 0x80;
    p[1] = 96;
    p[3] = static_cast<uint8_t>(seq);
    const uint32_t ts = 960u * seq;  // two 480-sample frames each
    p[6] = static_cast<uint8_t>(ts >> 8);
    p[7] = static_cast<uint8_t>(ts);
    EXPECT_EQ(audio_jitter_buffer_add_packet(jb, p, 20, &freed), 1);
  }
  EXPECT_EQ(jb->frames_per_packet, 2);
  EXPECT_EQ(jb->ms_per_packet, 20u);
  std::string smc = g_smc;
  for (char &ch : smc) ch = static_cast<char>(tolower(ch));
  EXPECT_EQ(smc, "4101731a000000");
  audio_jitter_buffer_free(jb);
  EXPECT_EQ(freed, 3);
  audio_decoder_destroy(&dec);
  audio_decoder_register(AUDIO_CODEC_AAC, &saved);
}

}  // namespace
