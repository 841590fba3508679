// A stream of packets against a G.711 jitter buffer with its DTMF records
// on, fetching a 10 ms frame every 10 ms of simulated time. Each record of
// the input is an arrival step in ms, a kind byte and a length: raw bytes,
// or an RTP packet built from deltas of sequence number and timestamp
// (audio, RFC 4733 event, a foreign payload type, another SSRC) so that
// reordering, loss, wraps and jumps are reached. Every packet must come back
// exactly once, and results stay in range.
//
// The decoder and a buffer for each smallest size serve the process; each
// input starts its buffer over through init, and a second init at its end
// must hand back every packet the buffer still holds.

#include <cstring>
#include <vector>

#include "base/qzc/time/qz_time.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/generic/jitter_buffer.h"
#include "fuzz/fuzz_support.h"

namespace {

qz_time fake_now;
int64_t outstanding;

void release(void *, uint8_t *packet) {
  outstanding--;
  delete[] packet;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  time_init_with_time_clock([] { return fake_now; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  fake_now = qz_dur_from_secs(1000);
  outstanding = 0;
  static audio_codec_t codec = [] {
    audio_codec_t c{};
    FUZZ_CHECK(audio_decoder_create(&c, AUDIO_CODEC_G711U) == ERROR_SUCCESS, "create");
    return c;
  }();
  const char *frames[] = {"10", "20", "30", "40"};
  FUZZ_CHECK(audio_decoder_set_parameter(&codec, "frame_size", frames[data[0] & 3]) == ERROR_SUCCESS, "frame");
  FUZZ_CHECK(audio_decoder_init(&codec) == ERROR_SUCCESS, "init");
  static audio_jitter_buffer_t *buffers[4];
  audio_jitter_buffer_t *&jb = buffers[data[1] & 3];
  if (!jb) jb = audio_jitter_buffer_new(1 + (data[1] & 3), 100);
  FUZZ_CHECK(jb && audio_jitter_buffer_init(jb, &codec, nullptr, release) == ERROR_SUCCESS, "jb init");
  FUZZ_CHECK(audio_jitter_buffer_enable_dtmf(jb, 101, 8000) == ERROR_SUCCESS, "dtmf");
  if (data[1] & 4) audio_jitter_buffer_set_drop_rate(jb, -1);
  if (data[1] & 8) audio_jitter_buffer_set_a(jb, 65536);
  if (data[1] & 16) audio_jitter_buffer_set_minimum_latency_ms(jb, 300);
  const bool events_out = data[1] & 32;

  uint16_t seq = 1000;
  uint32_t ts = 0;
  qz_time next_fetch = fake_now + qz_dur_from_ms(10);
  int16_t samples[80];
  size_t at = 2;
  while (at + 3 <= size) {
    const uint8_t step = data[at], kind = data[at + 1];
    size_t length = data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    fake_now += qz_dur_from_ms(step);
    while (fake_now >= next_fetch) {
      audio_frame_t f{};
      audio_make(&f, 8000, 80, samples);
      uint32_t out_ts = 0;
      dtmf_event_t ev{};
      const int32_t r = audio_jitter_buffer_fetch_audio(jb, &f, &out_ts, events_out ? &ev : nullptr);
      FUZZ_CHECK(r >= -1 && r <= 65535, "fetch result %d", r);
      FUZZ_CHECK(f.number_of_samples == 80, "frame size %lu", (unsigned long)f.number_of_samples);
      FUZZ_CHECK(audio_jitter_buffer_get_current_latency_ms(jb) >= 0, "negative latency");
      FUZZ_CHECK(audio_jitter_buffer_get_current_target_ms(jb) <= 300, "target %u",
                 audio_jitter_buffer_get_current_target_ms(jb));
      next_fetch += qz_dur_from_ms(10);
    }
    // The buffer gets an exact-size copy; this one keeps its room.
    static std::vector<uint8_t> packet;
    packet.clear();
    if ((kind & 7) == 0) {
      packet.assign(data + at, data + at + length);
    } else {
      // Deltas from the payload's first bytes: sequence (signed 8-bit) and
      // timestamp (signed 16-bit, scaled by 8).
      const int8_t dseq = length > 0 ? static_cast<int8_t>(data[at]) : 1;
      const int16_t dts = length > 2 ? static_cast<int16_t>((data[at + 1] << 8) | data[at + 2]) : 160;
      seq = static_cast<uint16_t>(seq + dseq);
      ts += static_cast<uint32_t>(static_cast<int32_t>(dts) * 8);
      if ((kind & 0x40) != 0) ts += 80000;  // a 10 s jump
      uint8_t pt = 0;
      if ((kind & 7) == 2) pt = 101;
      if ((kind & 7) == 3) pt = 8;
      const uint32_t ssrc = (kind & 0x80) ? 0x22222222 : 0x11111111;
      packet.resize(12);
      packet[0] = 0x80;
      packet[1] = static_cast<uint8_t>(pt | ((kind & 0x20) ? 0x80 : 0));
      packet[2] = static_cast<uint8_t>(seq >> 8);
      packet[3] = static_cast<uint8_t>(seq);
      for (int i = 0; i < 4; i++) packet[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
      for (int i = 0; i < 4; i++) packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
      packet.insert(packet.end(), data + at, data + at + length);
      if (pt == 0 && (kind & 0x10)) packet.resize(12 + 80 * (1 + (kind >> 3 & 1)), 0xff);
    }
    at += length;
    auto *copy = new uint8_t[packet.size() + 1];
    if (!packet.empty()) memcpy(copy, packet.data(), packet.size());
    outstanding++;
    const int32_t kept = audio_jitter_buffer_add_packet(jb, copy, packet.size(), nullptr);
    FUZZ_CHECK(kept == 0 || kept == 1, "add result %d", kept);
  }
  audio_jitter_buffer_stats_t stats;
  audio_jitter_buffer_get_stats2(jb, &stats, true);
  FUZZ_CHECK(audio_jitter_buffer_init(jb, &codec, nullptr, release) == ERROR_SUCCESS, "jb reset");
  FUZZ_CHECK(outstanding == 0, "%lld packets never handed back", (long long)outstanding);
  return 0;
}
