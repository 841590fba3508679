// Capture to display through the looped camera lane: the fake camera driver
// stamps each frame's number into its top rows and notes when it handed the
// frame out; the engine encodes it (H.264, CIF, 1 Mbit/s), the fake core
// (tests/support/pcomms_peer.py) loops the RTP back as the receive stream,
// and the time from the driver to the remote-video store is the iteration's
// manual time. Beside it, the same loop's share that the transport and the
// fake core take alone is what pcomms_bench measures.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "codecs/video/generic/video_codec.h"
#include "phone/media/softphone_video/softphone_video.h"
#include "phone/media/softphone_video/softphone_video_frame.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "tests/support/v4l2_fake.h"
#include "tests/support/video_fake_core.h"

namespace {

constexpr int W = 352, H = 288, BITS = 12;
std::array<std::atomic<int64_t>, 1 << BITS> delivered_ns;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A moving gradient under a row of 16x16 blocks that spell the frame number.
void fill(uint8_t *p, size_t bytes, uint32_t bpl, int n) {
  for (size_t row = 0; row * bpl < bytes; row++)
    for (uint32_t x = 0; x + 1 < bpl && row * bpl + x + 1 < bytes; x += 2) {
      const uint32_t px = x / 2;
      uint8_t y = static_cast<uint8_t>(px + row + 3 * static_cast<uint32_t>(n));
      if (row < 16 && px / 16 < BITS) y = (n >> (px / 16)) & 1 ? 224 : 32;
      p[row * bpl + x] = y;
      p[row * bpl + x + 1] = 128;
    }
  delivered_ns[static_cast<size_t>(n) & ((1 << BITS) - 1)].store(now_ns());
}

int frame_number(const uint8_t *y, int pitch) {
  int n = 0;
  for (int i = 0; i < BITS; i++)
    if (y[8 * pitch + 16 * i + 8] > 128) n |= 1 << i;
  return n;
}

struct loop {
  v4l2_fake camera;
  std::unique_ptr<fake_core> core;
  bool ready = false;
  loop() {
    camera.add("USB Camera", {{V4L2_PIX_FMT_YUYV, W, H, 30}}).fill = fill;
    core = std::make_unique<fake_core>();
    if (!core->listening() || !softphone_video_create(2048, 2048)) return;
    device_list_t list{};
    if (!wait_until([&] {
          softphone_video_get_device_list(&list);
          return list.count >= 1;
        }))
      return;
    device_id_t id{};
    memcpy(id.model, list.devices[0].model, sizeof id.model);
    memcpy(id.id, list.devices[0].id, sizeof id.id);
    softphone_video_set_camera(&id);
    if (!wait_until([&] { return core->events("connected") >= 1; })) return;
    core->send("3 255 564d5f5245534554");
    const std::vector<codec_param_t> params{fake_core_param(CODEC_P_VIDEO_MAX_BITRATE, 1000000)};
    std::vector<uint8_t> config = fake_core_descriptor(1, 1, 2, 1, 1, VIDEO_CODEC_H264, false, UINT32_MAX, params);
    auto rx = fake_core_descriptor(1, 2, 2, 2, 1, VIDEO_CODEC_H264, false, UINT32_MAX, params);
    config.insert(config.end(), rx.begin(), rx.end());
    config.resize(config.size() + 2 * 48, 0);
    core->send("48 255 " + fake_core_hex(config));
    core->send("32 255 0000000100000002");
    exported_image e{};
    e.serial = -1;
    ready = wait_until([&] {
      const bool got = softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e) == ERROR_SUCCESS;
      if (got) softphone_video_release_frame(&e);
      return got;
    });
  }
};

void BM_CaptureToDisplayCifLoop(benchmark::State &state) {
  // The engine lives for the process, and so do the driver and the core.
  static loop *l = new loop;
  if (!l->ready) {
    state.SkipWithError("the loop did not come up");
    return;
  }
  exported_image e{};
  e.serial = -1;
  int64_t worst = 0, total = 0, count = 0;
  for (auto _ : state) {
    const bool got = wait_until([&] { return softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e) == ERROR_SUCCESS; },
                                std::chrono::seconds(5), std::chrono::microseconds(200));
    const int64_t shown = now_ns();
    if (!got) {
      state.SkipWithError("no picture for 5 s");
      break;
    }
    const int n = frame_number(e.plane[0], e.pitch[0]);
    softphone_video_release_frame(&e);
    const int64_t latency = shown - delivered_ns[static_cast<size_t>(n)].load();
    state.SetIterationTime(static_cast<double>(latency) / 1e9);
    worst = std::max(worst, latency);
    total += latency;
    count++;
  }
  if (count > 0) {
    state.counters["mean_ms"] = static_cast<double>(total) / static_cast<double>(count) / 1e6;
    state.counters["worst_ms"] = static_cast<double>(worst) / 1e6;
  }
}
BENCHMARK(BM_CaptureToDisplayCifLoop)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
