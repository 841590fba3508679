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

// Room for the longest packet a record makes: a header and 255 bytes.
constexpr size_t MOST_BYTES = 12 + 255;

struct stream_state {
  uint16_t seq;
  uint32_t ts;
};

// The packet a record stands for, into `packet`; its length. The harness's
// own, left untraced like the loops below.
FUZZ_UNTRACED size_t build_packet(stream_state *s, uint8_t kind, const uint8_t *bytes, size_t length,
                                  uint8_t *packet) {
  if ((kind & 7) == 0) {
    memcpy(packet, bytes, length);
    return length;
  }
  // Deltas from the payload's first bytes: sequence (signed 8-bit) and
  // timestamp (signed 16-bit, scaled by 8).
  const int8_t dseq = length > 0 ? static_cast<int8_t>(bytes[0]) : 1;
  const int16_t dts = length > 2 ? static_cast<int16_t>((bytes[1] << 8) | bytes[2]) : 160;
  s->seq = static_cast<uint16_t>(s->seq + dseq);
  s->ts += static_cast<uint32_t>(static_cast<int32_t>(dts) * 8);
  if ((kind & 0x40) != 0) s->ts += 80000;  // a 10 s jump
  uint8_t pt = 0;
  if ((kind & 7) == 2) pt = 101;
  if ((kind & 7) == 3) pt = 8;
  const uint32_t ssrc = (kind & 0x80) ? 0x22222222 : 0x11111111;
  packet[0] = 0x80;
  packet[1] = static_cast<uint8_t>(pt | ((kind & 0x20) ? 0x80 : 0));
  packet[2] = static_cast<uint8_t>(s->seq >> 8);
  packet[3] = static_cast<uint8_t>(s->seq);
  for (int i = 0; i < 4; i++) packet[4 + i] = static_cast<uint8_t>(s->ts >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  memcpy(packet + 12, bytes, length);
  size_t total = 12 + length;
  if (pt == 0 && (kind & 0x10)) {
    // Whole frames of one or two times 10 ms.
    const size_t frames = 12 + 80 * (1 + (kind >> 3 & 1));
    if (total < frames) memset(packet + total, 0xff, frames - total);
    total = frames;
  }
  return total;
}

// The fetches due by `fake_now`, one 10 ms frame each.
FUZZ_UNTRACED void fetch_due(audio_jitter_buffer_t *jb, qz_time *next_fetch, bool events_out) {
  int16_t samples[80];
  while (fake_now >= *next_fetch) {
    audio_frame_t f{};
    audio_make(&f, 8000, 80, samples);
    uint32_t out_ts = 0;
    dtmf_event_t ev{};
    const int32_t r = audio_jitter_buffer_fetch_audio(jb, &f, &out_ts, events_out ? &ev : nullptr);
    FUZZ_CHECK(r >= -1 && r <= 65535, "fetch result %d", r);
    FUZZ_CHECK(f.number_of_samples == 80, "frame size %lu", (unsigned long)f.number_of_samples);
    FUZZ_CHECK(audio_jitter_buffer_get_current_latency_ms(jb) >= 0, "negative latency");
    const uint32_t target = audio_jitter_buffer_get_current_target_ms(jb);
    FUZZ_CHECK(target <= 300, "target %u", target);
    *next_fetch += qz_dur_from_ms(10);
  }
}

// Every record of the input, added as an exact-size copy so that the
// sanitizer sees any read past the packet.
FUZZ_UNTRACED void play_records(audio_jitter_buffer_t *jb, const uint8_t *data, size_t size, bool events_out) {
  stream_state stream{1000, 0};
  qz_time next_fetch = fake_now + qz_dur_from_ms(10);
  static uint8_t packet[MOST_BYTES];
  size_t at = 2;
  while (at + 3 <= size) {
    const uint8_t step = data[at], kind = data[at + 1];
    size_t length = data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    fake_now += qz_dur_from_ms(step);
    fetch_due(jb, &next_fetch, events_out);
    const size_t total = build_packet(&stream, kind, data + at, length, packet);
    at += length;
    auto *copy = new uint8_t[total];
    memcpy(copy, packet, total);
    outstanding++;
    const int32_t kept = audio_jitter_buffer_add_packet(jb, copy, total, nullptr);
    FUZZ_CHECK(kept == 0 || kept == 1, "add result %d", kept);
  }
}

// Made before the first input, so that no input lights their making.
audio_codec_t codec;
audio_jitter_buffer_t *buffers[4];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  time_init_with_time_clock([] { return fake_now; });
  FUZZ_CHECK(audio_decoder_create(&codec, AUDIO_CODEC_G711U) == ERROR_SUCCESS, "create");
  for (uint32_t i = 0; i < 4; i++) {
    buffers[i] = audio_jitter_buffer_new(1 + i, 100);
    FUZZ_CHECK(buffers[i] != nullptr, "new");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  fake_now = qz_dur_from_secs(1000);
  outstanding = 0;
  const char *frames[] = {"10", "20", "30", "40"};
  FUZZ_CHECK(audio_decoder_set_parameter(&codec, "frame_size", frames[data[0] & 3]) == ERROR_SUCCESS, "frame");
  FUZZ_CHECK(audio_decoder_init(&codec) == ERROR_SUCCESS, "init");
  audio_jitter_buffer_t *jb = buffers[data[1] & 3];
  FUZZ_CHECK(audio_jitter_buffer_init(jb, &codec, nullptr, release) == ERROR_SUCCESS, "jb init");
  FUZZ_CHECK(audio_jitter_buffer_enable_dtmf(jb, 101, 8000) == ERROR_SUCCESS, "dtmf");
  if (data[1] & 4) audio_jitter_buffer_set_drop_rate(jb, -1);
  if (data[1] & 8) audio_jitter_buffer_set_a(jb, 65536);
  if (data[1] & 16) audio_jitter_buffer_set_minimum_latency_ms(jb, 300);
  play_records(jb, data, size, data[1] & 32);
  audio_jitter_buffer_stats_t stats;
  audio_jitter_buffer_get_stats2(jb, &stats, true);
  FUZZ_CHECK(audio_jitter_buffer_init(jb, &codec, nullptr, release) == ERROR_SUCCESS, "jb reset");
  FUZZ_CHECK(outstanding == 0, "%lld packets never handed back", (long long)outstanding);
  return 0;
}
