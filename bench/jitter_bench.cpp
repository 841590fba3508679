// The audio jitter buffer's add and fetch per 10 ms tick on one thread,
// with a decoder that does no work so that only the buffer is timed, at its
// 25-slot (20 ms packets) and 50-slot (10 ms packets) limits kept nearly
// full, beside speexdsp's jitter buffer doing the same ticks. Every row
// counts heap allocations per tick.

#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>

#include <cstring>
#include <vector>

#include "base/qzc/os/initdata.h"
#include "base/qzc/time/qz_time.h"
#include "bench/allocation_counter.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/generic/audio_codec_param.h"
#include "codecs/audio/generic/jitter_buffer.h"

namespace {

// A decoder slot no codec of this build takes, holding one that only
// states its size.
constexpr uint32_t NULL_CODEC = AUDIO_CODEC_G728;
uint32_t null_samples = 160;

error_code null_create(audio_codec_t *, uint32_t) { return ERROR_SUCCESS; }
error_code null_set(audio_codec_t *, const char *, const char *) { return ERROR_SUCCESS; }
error_code null_get(audio_codec_t *, const char *name, char *buffer, size_t size) {
  if (strcmp(name, "samples_per_frame") == 0) return audio_codec_param_print(buffer, size, "%u", null_samples);
  if (strcmp(name, "sample_rate") == 0 || strcmp(name, "rtp_clock_rate") == 0)
    return audio_codec_param_print(buffer, size, "8000");
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_print(buffer, size, "0");
  return ERROR_INVALID_ARGUMENT;
}
error_code null_init(audio_codec_t *) { return ERROR_SUCCESS; }
error_code null_decode(audio_codec_t *, const uint8_t *, size_t *, audio_frame_t *frame) {
  frame->number_of_samples = null_samples;
  frame->sample_rate = 8000;
  return ERROR_SUCCESS;
}
error_code null_destroy(audio_codec_t *) { return ERROR_SUCCESS; }

QZ_INITDATA(registration_constructor_jitter_bench_null_codec) {
  if (audio_decoder_list[NULL_CODEC].create != nullptr) return;
  audio_codec_ops_t ops{};
  ops.nice_name = "null";
  ops.name = "jitter_bench_null";
  ops.create = null_create;
  ops.set_parameter = null_set;
  ops.get_parameter = null_get;
  ops.init = null_init;
  ops.decode = null_decode;
  ops.destroy = null_destroy;
  audio_decoder_register(NULL_CODEC, &ops);
}

qz_time fake_now = 1000000000000;

struct packet_pool {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t *> free_list;
  explicit packet_pool(size_t n) : packets(n, std::vector<uint8_t>(12 + 160)) {
    for (auto &p : packets) free_list.push_back(p.data());
  }
  uint8_t *take(uint16_t seq, uint32_t ts) {
    uint8_t *p = free_list.back();
    free_list.pop_back();
    p[0] = 0x80;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; i++) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    p[8] = 0x12;
    return p;
  }
  static void give_back(void *owner, uint8_t *packet) { static_cast<packet_pool *>(owner)->free_list.push_back(packet); }
};

void BM_jitter_buffer_tick(benchmark::State &state) {
  const uint32_t packet_ms = static_cast<uint32_t>(state.range(0));
  null_samples = packet_ms * 8;
  time_init_with_time_clock([] { return fake_now; });
  audio_codec_t codec{};
  if (audio_decoder_create(&codec, NULL_CODEC) != ERROR_SUCCESS) {
    state.SkipWithError("null codec slot taken");
    return;
  }
  packet_pool pool(128);
  audio_jitter_buffer_t *jb = audio_jitter_buffer_new(2, 100);
  audio_jitter_buffer_init(jb, &codec, nullptr, packet_pool::give_back);
  audio_jitter_buffer_set_drop_rate(jb, -1);  // stay full: no drops
  // As the Audio component runs it: no periodic summary in the log.
  audio_jitter_buffer_change_stats_duration(jb, 0);
  const uint32_t slots = jb->slot_limit;
  uint16_t seq = 0;
  uint32_t ts = 0;
  const uint32_t step = packet_ms * 8;
  // Nearly full, then one packet in for each packet out.
  for (uint32_t i = 0; i + 1 < slots; i++, seq++, ts += step)
    audio_jitter_buffer_add_packet(jb, pool.take(seq, ts), 172, &pool);
  int16_t samples[80];
  audio_frame_t frame{};
  const int ticks_per_packet = static_cast<int>(packet_ms / 10);
  int tick = 0;
  auto one_tick = [&] {
    fake_now += qz_dur_from_ms(10);
    if (++tick == ticks_per_packet) {
      tick = 0;
      audio_jitter_buffer_add_packet(jb, pool.take(seq, ts), 172, &pool);
      seq++;
      ts += step;
    }
    audio_make(&frame, 8000, 80, samples);
    benchmark::DoNotOptimize(audio_jitter_buffer_fetch_audio(jb, &frame, nullptr, nullptr));
  };
  // Counted apart from the harness, whose own bookkeeping allocates now
  // and then between batches.
  const uint64_t quiet_before = allocations.load();
  for (int i = 0; i < 100000; i++) one_tick();
  state.counters["allocations_in_100k_ticks"] = static_cast<double>(allocations.load() - quiet_before);
  const uint64_t allocs_before = allocations.load();
  for (auto _ : state) one_tick();
  state.counters["slots"] = slots;
  state.counters["held"] = jb->held;
  state.counters["allocations_per_tick"] =
      static_cast<double>(allocations.load() - allocs_before) / static_cast<double>(state.iterations());
  audio_jitter_buffer_free(jb);
  audio_decoder_destroy(&codec);
  time_init_with_time_clock(nullptr);
}
BENCHMARK(BM_jitter_buffer_tick)->Arg(20)->Arg(10)->ArgName("packet_ms");

void BM_speexdsp_jitter_tick(benchmark::State &state) {
  const int32_t packet_ms = static_cast<int32_t>(state.range(0));
  const int32_t slots = 500 / packet_ms;
  JitterBuffer *jb = jitter_buffer_init(10);
  char data[160] = {};
  uint32_t ts = 0;
  uint16_t seq = 0;
  JitterBufferPacket in{};
  in.data = data;
  in.len = sizeof data;
  in.span = static_cast<spx_uint32_t>(packet_ms);
  for (int32_t i = 0; i + 1 < slots; i++, seq++, ts += static_cast<uint32_t>(packet_ms)) {
    in.timestamp = ts;
    in.sequence = seq;
    jitter_buffer_put(jb, &in);
  }
  char out_data[160];
  int32_t left = 0;
  const int ticks_per_packet = packet_ms / 10;
  int tick = 0;
  const uint64_t allocs_before = allocations.load();
  for (auto _ : state) {
    if (++tick == ticks_per_packet) {
      tick = 0;
      in.timestamp = ts;
      in.sequence = seq++;
      jitter_buffer_put(jb, &in);
      ts += static_cast<uint32_t>(packet_ms);
    }
    if (left >= 10) {
      left -= 10;
      jitter_buffer_remaining_span(jb, static_cast<spx_uint32_t>(left));
    } else {
      JitterBufferPacket out{};
      out.data = out_data;
      out.len = sizeof out_data;
      spx_int32_t offset = 0;
      if (jitter_buffer_get(jb, &out, 10, &offset) == JITTER_BUFFER_OK) left = static_cast<int32_t>(out.span) - 10;
    }
    jitter_buffer_tick(jb);
  }
  state.counters["allocations_per_tick"] =
      static_cast<double>(allocations.load() - allocs_before) / static_cast<double>(state.iterations());
  jitter_buffer_destroy(jb);
}
BENCHMARK(BM_speexdsp_jitter_tick)->Arg(20)->Arg(10)->ArgName("packet_ms");

}  // namespace

BENCHMARK_MAIN();
