// The video engine's per-packet and per-picture paths beside a peer doing
// the same job: the jitter buffer beside std::priority_queue with 200
// packets queued, the frame API's take, NV12 copy and give-back beside
// libyuv's I420ToNV12, and the scale path beside libyuv's box filter.
// Allocations in the timed loops are counted per item: ours must make none.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>

#include <memory>
#include <queue>
#include <vector>

#include "base/image/image_pool.h"
#include "base/image/image_scale.h"
#include "bench/allocation_counter.h"
#include "codecs/video/generic/video_jitter_buffer.h"
#include "phone/media/softphone_video/softphone_video_frame.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "tests/support/test_picture.h"

namespace {

template <typename F>
void run(benchmark::State &state, F item) {
  const uint64_t before = allocations.load();
  for (auto _ : state) item();
  state.counters["allocs_per_item"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

qz_time bench_now;
qz_time bench_clock() { return bench_now; }

// Each iteration: a millisecond passes, one packet comes in, and the oldest
// of the 200 queued is due and comes out in sequence.
void BM_JitterBufferInsertAndGet(benchmark::State &state) {
  constexpr int kQueued = 200, kRing = 256;
  alignas(8) static char heap[4896];
  static uint8_t bytes[kRing][12];
  static rtp_packet_t packets[kRing];
  video_jitter_buffer_t jb;
  bench_now = qz_dur_from_secs(1000);
  video_jitter_buffer_init(&jb, heap, sizeof heap, bench_clock);
  uint32_t seq = 0;
  rtp_packet_t *out = nullptr;
  auto insert = [&] {
    const int slot = static_cast<int>(seq % kRing);
    uint8_t *b = bytes[slot];
    const uint32_t ts = seq * 90;
    b[0] = 0x80;
    b[2] = static_cast<uint8_t>(seq >> 8);
    b[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; i++) b[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    packets[slot] = rtp_packet_t{12, b, static_cast<uint64_t>(bench_now), 0};
    video_jitter_buffer_insert(&jb, &packets[slot]);
    seq++;
  };
  insert();
  video_jitter_buffer_get_next(&jb, &out, 1, nullptr);  // the first wait is 0: NORMAL from here
  // 199 wait; the one each iteration brings makes the 200 the buffer holds.
  for (int i = 0; i < kQueued - 1; i++) insert();
  run(state, [&] {
    bench_now += qz_dur_from_ms(1);
    insert();
    if (video_jitter_buffer_get_next(&jb, &out, 1, nullptr) != ERROR_SUCCESS) state.SkipWithError("not due in sequence");
  });
}
BENCHMARK(BM_JitterBufferInsertAndGet);

void BM_PriorityQueueInsertAndPop(benchmark::State &state) {
  auto later = [](uint16_t a, uint16_t b) { return vjb_seq_before(b, a); };
  std::vector<uint16_t> storage;
  storage.reserve(256);
  std::priority_queue<uint16_t, std::vector<uint16_t>, decltype(later)> q(later, std::move(storage));
  uint16_t seq = 0;
  for (int i = 0; i < 200; i++) q.push(seq++);
  run(state, [&] {
    q.push(seq++);
    benchmark::DoNotOptimize(q.top());
    q.pop();
  });
}
BENCHMARK(BM_PriorityQueueInsertAndPop);

constexpr int W = 1280, H = 720;

void BM_FrameGetCopyNv12Release(benchmark::State &state) {
  static image_pool_t pool;
  static std::vector<uint8_t> memory(8u << 20);
  image_pool_init(&pool);
  image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), W, H);
  vm_display_store *store = vm_display_store_for_layout(VM_LAYOUT_REMOTE_VIDEO);
  vm_display_store_init(store);
  vm_display_store_start(store, 1);
  image_t *im = image_pool_alloc(&pool);
  vm_display_store_put(store, im);
  image_pool_dec_ref(im);
  const int pitch = softphone_video_copy_pitch(W);
  std::vector<uint8_t> y(static_cast<size_t>(pitch) * H), uv(static_cast<size_t>(pitch) * H / 2);
  run(state, [&] {
    exported_image e{};
    e.serial = -1;
    if (softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e) != ERROR_SUCCESS) state.SkipWithError("no frame");
    e.format = IMAGE_FORMAT_NV12;
    e.plane[0] = y.data();
    e.plane[1] = uv.data();
    softphone_video_copy_frame(&e);
  });
  vm_display_store_stop(store);
  image_pool_deinit(&pool);
}
BENCHMARK(BM_FrameGetCopyNv12Release);

void BM_LibyuvI420ToNV12(benchmark::State &state) {
  test_picture src(IMAGE_FORMAT_I420, W, H);
  const int pitch = (W + 31) & ~31;
  std::vector<uint8_t> y(static_cast<size_t>(pitch) * H), uv(static_cast<size_t>(pitch) * H / 2);
  run(state, [&] {
    libyuv::I420ToNV12(src.row(0, 0), src.image.pitch[0], src.row(1, 0), src.image.pitch[1], src.row(2, 0),
                       src.image.pitch[2], y.data(), pitch, uv.data(), pitch, W, H);
  });
}
BENCHMARK(BM_LibyuvI420ToNV12);

void BM_ScaleBlock720pToHalf(benchmark::State &state) {
  auto pool = std::make_unique<block_task_pool>();
  alignas(8) static unsigned char memory[16384];
  block_task_init(pool.get(), memory, sizeof memory);
  std::vector<block_task_thread> workers(static_cast<size_t>(state.range(0)));
  for (auto &w : workers) block_task_thread_create(pool.get(), &w, -1);
  test_picture src(IMAGE_FORMAT_I420, W, H), dst(IMAGE_FORMAT_I420, W / 2, H / 2);
  run(state, [&] {
    if (workers.empty())
      image_scale(&dst.image, &src.image);
    else
      image_scale_block(pool.get(), &dst.image, &src.image, nullptr, 1, 0);
  });
  for (auto &w : workers) block_task_thread_join(pool.get(), &w);
}
BENCHMARK(BM_ScaleBlock720pToHalf)->Arg(0)->Arg(3)->UseRealTime();

void BM_LibyuvI420ScaleBox720pToHalf(benchmark::State &state) {
  test_picture src(IMAGE_FORMAT_I420, W, H), dst(IMAGE_FORMAT_I420, W / 2, H / 2);
  run(state, [&] {
    libyuv::I420Scale(src.row(0, 0), src.image.pitch[0], src.row(1, 0), src.image.pitch[1], src.row(2, 0),
                      src.image.pitch[2], W, H, dst.row(0, 0), dst.image.pitch[0], dst.row(1, 0), dst.image.pitch[1],
                      dst.row(2, 0), dst.image.pitch[2], W / 2, H / 2, libyuv::kFilterBox);
  });
}
BENCHMARK(BM_LibyuvI420ScaleBox720pToHalf);

}  // namespace

BENCHMARK_MAIN();
