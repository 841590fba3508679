// RFC 4733 payloads, the event encoder and decoder, and the jitter
// buffer's DTMF records.

#include "codecs/audio/generic/rfc4733.h"

#include <gtest/gtest.h>

#include <vector>

#include "codecs/audio/generic/jitter_buffer_dtmf.h"
#include "codecs/generic/codec_config.h"

namespace {

rtp_header_t event_header(uint32_t ts, uint16_t seq = 1, uint8_t pt = 96, bool marker = false) {
  rtp_header_t h{};
  h.payload_type = pt;
  h.timestamp = ts;
  h.sequence_number = seq;
  h.marker = marker;
  return h;
}

std::vector<uint8_t> wire(uint32_t event, bool end, uint32_t volume, uint32_t duration) {
  rfc4733_payload_t p;
  rfc4733_payload_make(&p, event, end, volume, duration);
  std::vector<uint8_t> out(4);
  size_t n = out.size();
  EXPECT_EQ(rfc4733_payload_write(&p, out.data(), &n), ERROR_SUCCESS);
  return out;
}

TEST(Rfc4733Payload, WireFormRoundTripsAndShortBuffersAreRefused) {
  std::vector<uint8_t> w = wire(11, true, 10, 0x1234);
  EXPECT_EQ(w, (std::vector<uint8_t>{11, 0x8a, 0x12, 0x34}));
  rfc4733_payload_t back = 0;
  ASSERT_EQ(rfc4733_payload_read(&back, w.data(), w.size()), ERROR_SUCCESS);
  EXPECT_EQ(rfc4733_payload_event(back), 11u);
  EXPECT_TRUE(rfc4733_payload_end(back));
  EXPECT_EQ(rfc4733_payload_volume(back), 10u);
  EXPECT_EQ(rfc4733_payload_duration(back), 0x1234u);
  EXPECT_EQ(rfc4733_payload_read(&back, w.data(), 3), ERROR_INVALID_ARGUMENT);
  uint8_t small[3] = {7, 7, 7};
  size_t n = sizeof small;
  EXPECT_EQ(rfc4733_payload_write(&back, small, &n), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(small[0], 7);
  EXPECT_EQ(n, 3u);
  char text[64];
  EXPECT_STREQ(rfc4733_payload_string(&back, text, sizeof text), "rfc4733_pl(-10dbm0 4660ts E)");
  rfc4733_payload_make(&back, 1, false, 0x7f, 0);  // volume masked to 6 bits
  EXPECT_EQ(rfc4733_payload_print(text, sizeof text, &back), 23);
  EXPECT_STREQ(text, "rfc4733_pl(-63dbm0 0ts)");
}

TEST(Rfc4733Decoder, RepeatedPacketsGiveOnlyWhatIsNew) {
  rfc4733_decoder_t *d = rfc4733_decoder_new();
  dtmf_event_t e;
  rtp_header_t h = event_header(1000);
  struct step {
    uint32_t duration;
    bool end;
    uint32_t want_event, want_ms;
    uint8_t want_start, want_end;
  } steps[] = {
      {400, false, 5, 50, 1, 0},
      {800, true, 5, 50, 0, 1},
      {800, true, DTMF_EVENT_NONE, 0, 0, 0},  // the repeated end packet
  };
  for (const step &s : steps) {
    std::vector<uint8_t> p = wire(5, s.end, 12, s.duration);
    ASSERT_EQ(rfc4733_decoder_next(d, &h, p.data(), p.size(), &e), ERROR_SUCCESS);
    EXPECT_EQ(e.event, s.want_event);
    EXPECT_EQ(e.duration, s.want_ms);
    EXPECT_EQ(e.start, s.want_start);
    EXPECT_EQ(e.end, s.want_end);
  }
  // A foreign payload type and a short payload are refused.
  rtp_header_t other = event_header(2000, 2, 97);
  std::vector<uint8_t> p = wire(1, false, 0, 80);
  EXPECT_EQ(rfc4733_decoder_next(d, &other, p.data(), p.size(), &e), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rfc4733_decoder_next(d, &h, p.data(), 3, &e), ERROR_INVALID_ARGUMENT);
  rfc4733_decoder_destroy(d);
}

TEST(Rfc4733Decoder, ZeroDurationIsTenMillisecondsAndASixthEventRecyclesTheOldest) {
  rfc4733_decoder_t *d = rfc4733_decoder_new();
  ASSERT_EQ(rfc4733_decoder_configure_direct(d, 101, 16000), ERROR_SUCCESS);
  dtmf_event_t e;
  for (uint32_t i = 0; i < 6; i++) {
    rtp_header_t h = event_header(1000 * (i + 1), static_cast<uint16_t>(i), 101);
    std::vector<uint8_t> p = wire(i, false, 3, 0);
    ASSERT_EQ(rfc4733_decoder_next(d, &h, p.data(), p.size(), &e), ERROR_SUCCESS);
    EXPECT_EQ(e.event, i);
    EXPECT_EQ(e.duration, 10u);
    EXPECT_EQ(e.start, 1);
  }
  int entries = 0;
  bool has_first = false;
  for (rfc4733_decoder_entry_t *x = d->newest; x; x = x->next, entries++) has_first |= x->event == 0;
  EXPECT_EQ(entries, 5);
  EXPECT_FALSE(has_first) << "the oldest entry is the one recycled";
  rfc4733_decoder_destroy(d);
}

TEST(Rfc4733Encoder, OneEventKeepsItsStartTimestampAndCountsDurationFromIt) {
  rfc4733_encoder_t *enc = rfc4733_encoder_new();
  struct step {
    uint32_t t;
    uint8_t start, end;
    uint8_t want_marker;
    uint32_t want_duration;
  } steps[] = {{1000, 1, 0, 1, 160}, {1160, 0, 0, 0, 320}, {1320, 0, 0, 0, 480}, {1480, 0, 1, 0, 640}};
  for (const step &s : steps) {
    dtmf_event_t seg{3, 20, 10, s.start, s.end};
    uint8_t marker = 9;
    uint32_t ts = s.t;
    rfc4733_payload_t p = 0;
    ASSERT_EQ(rfc4733_encoder_encode(enc, &seg, &marker, &ts, &p), ERROR_SUCCESS);
    EXPECT_EQ(marker, s.want_marker);
    EXPECT_EQ(ts, 1000u);
    EXPECT_EQ(rfc4733_payload_duration(p), s.want_duration);
    EXPECT_EQ(rfc4733_payload_end(p), s.end != 0);
    EXPECT_EQ(rfc4733_payload_event(p), 3u);
  }
  rfc4733_encoder_destroy(enc);
}

TEST(Rfc4733Configure, OnlyPayloadTypeAndRateInRangeAreAccepted) {
  auto blob = [](std::vector<codec_param_t> params) {
    codec_config_t set{};
    for (size_t i = 0; i < params.size(); i++) set.params[i] = params[i];
    set.count = params.size();
    std::vector<uint8_t> out(1024);
    size_t n = out.size();
    EXPECT_EQ(codec_config_blob(&set, out.data(), &n), ERROR_SUCCESS);
    out.resize(n);
    return out;
  };
  auto u32 = [](uint32_t id, uint32_t v) {
    codec_param_t p{};
    p.id = id;
    p.type = CODEC_PARAM_UINT32;
    p.length = 4;
    p.value.u32 = v;
    return p;
  };
  struct row {
    std::vector<codec_param_t> params;
    bool ok;
  } rows[] = {
      {{u32(CODEC_P_PAYLOAD_TYPE, 101), u32(CODEC_P_AUDIO_SAMPLE_RATE, 16000)}, true},
      {{u32(CODEC_P_PAYLOAD_TYPE, 95), u32(CODEC_P_AUDIO_SAMPLE_RATE, 8000)}, false},
      {{u32(CODEC_P_PAYLOAD_TYPE, 128), u32(CODEC_P_AUDIO_SAMPLE_RATE, 8000)}, false},
      {{u32(CODEC_P_PAYLOAD_TYPE, 101), u32(CODEC_P_AUDIO_SAMPLE_RATE, 0)}, false},
      {{u32(CODEC_P_PAYLOAD_TYPE, 101)}, false},
      {{u32(CODEC_P_PAYLOAD_TYPE, 101), u32(CODEC_P_AUDIO_SAMPLE_RATE, 8000), u32(CODEC_P_AUDIO_BITRATE, 1)}, false},
      {{}, false},
  };
  for (const row &r : rows) {
    rfc4733_encoder_t *e = rfc4733_encoder_new();
    rfc4733_decoder_t *d = rfc4733_decoder_new();
    std::vector<uint8_t> b = blob(r.params);
    EXPECT_EQ(rfc4733_encoder_configure(e, b.data(), b.size()) == ERROR_SUCCESS, r.ok);
    EXPECT_EQ(rfc4733_decoder_configure(d, b.data(), b.size()) == ERROR_SUCCESS, r.ok);
    EXPECT_EQ(rfc4733_encoder_get_rtp_pt(e), r.ok ? 101 : 96);
    EXPECT_EQ(rfc4733_decoder_get_rtp_clock_rate(d), r.ok ? 16000u : 8000u);
    rfc4733_encoder_destroy(e);
    rfc4733_decoder_destroy(d);
  }
}

// ---- the jitter buffer's records

struct records {
  jb_dtmf_records_t r;
  records() {
    jb_dtmf_init(&r);
    EXPECT_EQ(jb_dtmf_enable_dtmf(&r, 101, 8000, 8000), ERROR_SUCCESS);
  }
  error_code event(uint16_t seq, uint32_t ts, uint32_t code, uint32_t duration, bool end) {
    rtp_header_t h = event_header(ts, seq, 101);
    std::vector<uint8_t> packet(12);
    std::vector<uint8_t> p = wire(code, end, 20, duration);
    packet.insert(packet.end(), p.begin(), p.end());
    return jb_dtmf_add_packet(&r, packet.data(), packet.size(), &h, 12);
  }
  dtmf_event_t output(uint32_t ts) {
    int16_t samples[80] = {};
    audio_frame_t f{};
    audio_make(&f, 8000, 80, samples);
    dtmf_event_t e;
    e = DTMF_NO_EVENT;
    jb_dtmf_process_output(&r, ts, &f, &e);
    return e;
  }
};

TEST(JitterBufferDtmf, RecordsCoverTheFramesOfTheirEventsAtVolumeTen) {
  records x;
  EXPECT_EQ(jb_dtmf_enable_dtmf(&x.r, 95, 8000, 8000), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(x.event(7, 8000, 9, 400, false), ERROR_SUCCESS);
  dtmf_event_t e = x.output(8000);
  EXPECT_EQ(e.event, 9u);
  EXPECT_EQ(e.duration, 10u);
  EXPECT_EQ(e.volume, 10);
  EXPECT_EQ(e.start, 1);
  EXPECT_EQ(x.output(8080).start, 0);
  // The end arrives at 480 units: the frame from 8400 carries 80, the one
  // from 8440 ends the event half-way.
  EXPECT_EQ(x.event(8, 8000, 9, 480, true), ERROR_SUCCESS);
  e = x.output(8440);
  EXPECT_EQ(e.duration, 5u);
  EXPECT_EQ(e.end, 1);
  EXPECT_EQ(x.output(8480).event, DTMF_EVENT_NONE);
  // Foreign payload types and short payloads.
  rtp_header_t h = event_header(1, 9, 100);
  uint8_t packet[16] = {};
  EXPECT_EQ(jb_dtmf_add_packet(&x.r, packet, 16, &h, 12), ERROR_UNKNOWN);
  h.payload_type = 101;
  EXPECT_EQ(jb_dtmf_add_packet(&x.r, packet, 15, &h, 12), ERROR_NOT_SUPPORT);
}

TEST(JitterBufferDtmf, RecordsExpireAfterFiftyThousandUnitsAndNumbersAfterAThousandPackets) {
  records x;
  ASSERT_EQ(x.event(100, 0, 4, 60000, false), ERROR_SUCCESS);
  EXPECT_EQ(x.output(49920).event, 4u);
  EXPECT_EQ(x.output(50000).event, DTMF_EVENT_NONE);
  EXPECT_FALSE(x.r.records[x.r.current].valid);
  EXPECT_TRUE(jb_dtmf_has_sequence_number(&x.r, 100));
  jb_dtmf_maintain_history(&x.r, 1100);
  EXPECT_TRUE(jb_dtmf_has_sequence_number(&x.r, 100));
  jb_dtmf_maintain_history(&x.r, 1101);
  EXPECT_FALSE(jb_dtmf_has_sequence_number(&x.r, 100));
  // Across the 16-bit wrap.
  ASSERT_EQ(x.event(65000, 0, 4, 80, false), ERROR_SUCCESS);
  jb_dtmf_maintain_history(&x.r, 464);
  EXPECT_TRUE(jb_dtmf_has_sequence_number(&x.r, 65000));
  jb_dtmf_maintain_history(&x.r, 465);
  EXPECT_FALSE(jb_dtmf_has_sequence_number(&x.r, 65000));
}

TEST(JitterBufferDtmf, APoolOfFiveRecordsKeepsTheNewestEvents) {
  records x;
  for (uint32_t i = 0; i < 7; i++) ASSERT_EQ(x.event(static_cast<uint16_t>(i), 1000 * i, i, 160, true), 0);
  // Records of events 2..6 remain; 0 and 1 were re-made.
  for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(x.output(1000 * i).event, i < 2 ? DTMF_EVENT_NONE : i) << i;
}

}  // namespace
