#pragma once
// One audio jitter buffer on a decoder of the registry, driven by a test on
// the runtime's settable clock: RTP packets are built here, handed in, and
// counted when the buffer hands them back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/rtp/rtp.h"
#include "codecs/audio/generic/jitter_buffer.h"
#include "tests/support/audio_codec_instance.h"
#include "tests/support/test_clock.h"

struct jitter_harness {
  internal_test_clock clock;
  audio_codec_instance decoder;
  audio_jitter_buffer_t *jb = nullptr;
  int64_t handed_back = 0;
  int64_t outstanding = 0;
  uint32_t ssrc = 0x11223344;

  // `frame_ms` 0 leaves the codec's default; `settings` are set on the
  // decoder before it starts.
  jitter_harness(uint32_t codec_id, uint32_t frame_ms, uint32_t min_packets = 2, uint32_t max_packets = 100,
                 const std::vector<std::pair<std::string, std::string>> &settings = {})
      : decoder(codec_id, false) {
    if (frame_ms != 0) {
      EXPECT_EQ(decoder.set("frame_size", std::to_string(frame_ms).c_str()), ERROR_SUCCESS);
    }
    for (const auto &setting : settings)
      EXPECT_EQ(decoder.set(setting.first.c_str(), setting.second.c_str()), ERROR_SUCCESS) << setting.first;
    EXPECT_EQ(decoder.init(), ERROR_SUCCESS);
    jb = audio_jitter_buffer_new(min_packets, max_packets);
    EXPECT_EQ(audio_jitter_buffer_init(jb, &decoder.codec, nullptr, &jitter_harness::release), ERROR_SUCCESS);
  }
  ~jitter_harness() {
    audio_jitter_buffer_free(jb);
    EXPECT_EQ(outstanding, 0) << "packets the buffer never handed back";
  }
  jitter_harness(const jitter_harness &) = delete;
  jitter_harness &operator=(const jitter_harness &) = delete;

  static void release(void *owner, uint8_t *packet) {
    auto *self = static_cast<jitter_harness *>(owner);
    self->handed_back++;
    self->outstanding--;
    delete[] packet;
  }

  // The buffer's result: 1 kept, 0 handed back.
  int32_t add(uint16_t seq, uint32_t ts, const std::vector<uint8_t> &payload, uint8_t pt, uint32_t with_ssrc,
              bool marker = false) {
    rtp_header_t h{};
    h.payload_type = pt;
    h.sequence_number = seq;
    h.timestamp = ts;
    h.ssrc = with_ssrc;
    h.marker = marker;
    uint8_t head[RTP_FIXED_HEADER_SIZE];
    size_t hl = sizeof head;
    EXPECT_EQ(rtp_header_write(&h, head, &hl), ERROR_SUCCESS);
    auto *packet = new uint8_t[hl + payload.size()];
    memcpy(packet, head, hl);
    if (!payload.empty()) memcpy(packet + hl, payload.data(), payload.size());
    outstanding++;
    return audio_jitter_buffer_add_packet(jb, packet, hl + payload.size(), this);
  }
  int32_t add(uint16_t seq, uint32_t ts, const std::vector<uint8_t> &payload) {
    return add(seq, ts, payload, jb->payload_type, ssrc);
  }

  // One 10 ms fetch at `rate` (0: the stream's own rate) after moving the
  // clock by `advance_ms`.
  int32_t fetch(std::vector<int16_t> *out = nullptr, uint32_t *ts = nullptr, dtmf_event_t *event = nullptr,
                uint64_t rate = 0, int64_t advance_ms = 10) {
    clock.advance(qz_dur_from_ms(advance_ms));
    const uint64_t r = rate ? rate : jb->sample_rate;
    std::vector<int16_t> local(r / 100);
    audio_frame_t f{};
    audio_make(&f, r, local.size(), local.data());
    uint32_t t = 0;
    int32_t seq = audio_jitter_buffer_fetch_audio(jb, &f, &t, event);
    if (out) *out = local;
    if (ts) *ts = t;
    return seq;
  }

  audio_jitter_buffer_stats_t stats() {
    audio_jitter_buffer_stats_t s{};
    audio_jitter_buffer_get_stats2(jb, &s, false);
    return s;
  }
};
