// The decode process's packet path, from the pin (where the engine hands
// each frame from the core) to the picture on the pout, with the trivial
// codec so that the path itself is timed, beside pcomms_bench (the transport
// alone). Reports packets per second and heap allocations per packet.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/image/image_pool.h"
#include "bench/allocation_counter.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/voodoo/video_process_messages.h"

namespace {

constexpr int PACKETS = 2000;
constexpr int IN_FLIGHT = 150;

std::atomic<int> released{0};
std::atomic<int> pictures{0};

void free_packet(uint8_t *, void *) { released.fetch_add(1, std::memory_order_relaxed); }

void on_output(voodoo_pin_t *, const void *message, void *) {
  if (static_cast<const voodoo_message_header_t *>(message)->type == VIDEO_DECODE_MSG_IMAGE)
    pictures.fetch_add(1, std::memory_order_relaxed);
}

// One coded 16x16 picture per packet, made by the trivial encoder.
std::vector<std::vector<uint8_t>> coded_packets() {
  std::vector<uint8_t> memory(64 * 1024);
  image_pool_t pool{};
  image_pool_init(&pool);
  image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), 16, 16);
  std::vector<uint8_t> data(1 << 20);
  std::vector<lump_t> lumps(64);
  lump_stream_t stream{};
  stream_init(&stream, data.data(), static_cast<uint32_t>(data.size()), 512 * 1024, lumps.data(), lumps.size());
  video_codec_t enc{};
  video_encoder_create(&enc, VIDEO_CODEC_TRIVIAL);
  uint64_t ready = 0;
  video_encoder_attach_stream(
      &enc, &stream, [](lump_stream_t *, uint64_t i, void *u) { *static_cast<uint64_t *>(u) = i; }, &ready);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < PACKETS; i++) {
    image_t *im = image_pool_alloc(&pool);
    memset(im->raw, i & 255, static_cast<size_t>(im->raw_size));
    video_encoder_attach_frame(&enc, im, i * 100);  // close together: nothing waits for its time
    image_pool_dec_ref(im);
    video_encoder_next(&enc, 16);
    std::vector<uint8_t> buffer(1516);
    rtp_packet_t packet{1516, buffer.data(), 0, 0};
    rtp_lump_info_t info{};
    info.seq = static_cast<uint16_t>(i);
    info.payload_type = 96;
    lumps_to_rtp(&enc, &stream, ready, ready, &packet, &info);
    stream_release_lumps(&stream, ready);
    buffer.resize(static_cast<size_t>(packet.length));
    out.push_back(buffer);
  }
  video_encoder_destroy(&enc);
  stream_destroy(&stream);
  image_pool_deinit(&pool);
  return out;
}

void BM_DecodeProcessPacketPath(benchmark::State &state) {
  static const std::vector<std::vector<uint8_t>> packets = coded_packets();
  std::vector<std::vector<uint8_t>> frames(packets.size(), std::vector<uint8_t>(1536));
  uint64_t allocs = 0, count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    voodoo_process_t p{};
    voodoo_process_create(&p, VOODOO_KIND_DECODE);
    voodoo_process_set_parameter_pointer(&p, "free_packet_func", reinterpret_cast<void *>(free_packet));
    voodoo_process_set_parameter(&p, "run_until_stopped", "1");
    video_process_config_msg_t config{};
    video_process_msg_header(&config, VIDEO_DECODE_MSG_CONFIGURE);
    config.codec_id = VIDEO_CODEC_TRIVIAL;
    voodoo_pin_t *pin = nullptr, *pout = nullptr;
    voodoo_pin_get(&p, 0, &pin);
    voodoo_pin_send(pin, &config);
    voodoo_pout_get(&p, 0, &pout);
    voodoo_pin_register(pout, on_output, nullptr);
    voodoo_process_init(&p);
    for (size_t i = 0; i < packets.size(); i++) memcpy(frames[i].data() + 20, packets[i].data(), packets[i].size());
    released = 0;
    pictures = 0;
    std::thread runner([&] { voodoo_process_next(&p); });
    state.ResumeTiming();
    const uint64_t before = allocations.load();
    for (size_t i = 0; i < packets.size(); i++) {
      // The jitter buffer holds 200 packets and drops the rest: keep within
      // it, or the figure would time the overflow path.
      while (static_cast<int>(i) - released.load() >= IN_FLIGHT) std::this_thread::yield();
      video_decode_packet_msg_t m{};
      video_process_msg_header(&m, VIDEO_DECODE_MSG_PACKET);
      m.data = frames[i].data() + 20;
      m.length = static_cast<uint32_t>(packets[i].size());
      m.handle = frames[i].data();
      voodoo_pin_send(pin, &m);
    }
    while (released.load() < static_cast<int>(packets.size())) std::this_thread::yield();
    allocs += allocations.load() - before;
    count += packets.size();
    state.PauseTiming();
    video_process_empty_msg_t stop{};
    video_process_msg_header(&stop, VIDEO_DECODE_MSG_STOP);
    voodoo_pin_send(pin, &stop);
    runner.join();
    voodoo_process_destroy(&p);
    state.counters["pictures"] = pictures.load();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(count));
  state.counters["allocs_per_packet"] = count ? static_cast<double>(allocs) / static_cast<double>(count) : 0;
}
BENCHMARK(BM_DecodeProcessPacketPath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
