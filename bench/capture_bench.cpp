// Camera and screen capture per frame: a 720p camera frame from the fake
// driver to the callback, and a 1080p screenshot under Xvfb (grab, pointer,
// conversion, canvas), each beside its conversion and grab alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/image/image_convert.h"
#include "base/image/image_pool.h"
#include "bench/allocation_counter.h"
#include "codecs/io/io.h"
#include "tests/support/v4l2_fake.h"
#include "tests/support/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

// Measures full capture paths and, separately, the conversions and the grab they contain. For the
// camera, frames arrive by callback: on_frame stores the latency and a frame count in a
// frame_wait, and the benchmark loop sleeps on its condition variable until the count moves. The
// screen path is synchronous, each iteration asking for one picture through input_image. The two
// full paths also report allocations per frame, counted only after at least one picture has been
// requested or awaited, to keep start-up work out.
struct frame_wait {
  std::mutex lock;
  std::condition_variable changed;
  int frames = 0;
  double seconds = 0;
  v4l2_fake *fake = nullptr;
};

void on_frame(uint32_t status, image_t *, qz_time, void *user) {
  auto *w = static_cast<frame_wait *>(user);
  // Read before taking the lock, so that waiting for the benchmark thread to release it does not
  // count as latency.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(w->lock);
  // A failed frame wakes the waiter but leaves the count alone, so the waiter's predicate stays
  // false and it sleeps on.
  if (status == 0) {
    w->seconds = std::chrono::duration<double>(now - w->fake->dequeued_at).count();
    w->frames++;
  }
  w->changed.notify_all();
}

// Time from the driver handing out a buffer to the callback having the
// converted picture.
void BM_Camera720pFrameToCallback(benchmark::State &state) {
  v4l2_fake fake;
  fake.add("USB Camera", {{V4L2_PIX_FMT_YUYV, 1280, 720, 30}});
  // Room for eight I420 pictures of 1280 * 720 * 3 / 2 = 1382400 bytes, plus 64 KiB to spare. The
  // pool is handed this memory, so the vector has to outlive it.
  std::vector<uint8_t> memory(8 * 1280 * 720 * 3 / 2 + 65536);
  image_pool_t pool{};
  image_pool_init(&pool);
  image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), 1280, 720);
  frame_wait w;
  w.fake = &fake;
  io_t io{};
  io_create(&io, IO_TYPE_IMAGE_IN, "v4l2");
  io_set_parameter_pointer(&io, "image_pool", &pool);
  io_set_parameter(&io, "bitrate", "2000");
  input_attach_image_callback(&io, on_frame, &w);
  if (io_new_open(&io) != ERROR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  {
    std::unique_lock<std::mutex> g(w.lock);
    // Waiting for two frames keeps the work of starting the stream out of the allocation count.
    w.changed.wait_for(g, std::chrono::seconds(10), [&] { return w.frames >= 2; });
  }
  const uint64_t allocs_before = allocations.load();
  int frames = 0;
  for (auto _ : state) {
    std::unique_lock<std::mutex> g(w.lock);
    // Read under the lock, so a frame that lands before the wait begins still satisfies the
    // predicate. Frames delivered between iterations are passed over.
    const int seen = w.frames;
    w.changed.wait_for(g, std::chrono::seconds(10), [&] { return w.frames > seen; });
    // The loop mostly sleeps until the next frame is due, so the time reported is the one on_frame
    // took, not the length of the iteration.
    state.SetIterationTime(w.seconds);
    frames++;
  }
  const uint64_t allocs = allocations.load() - allocs_before;
  // The capture was given the pool's address, so it is closed before the pool goes.
  io_close(&io);
  image_pool_deinit(&pool);
  state.counters["allocations_per_frame"] = static_cast<double>(allocs) / frames;
}
BENCHMARK(BM_Camera720pFrameToCallback)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Yuyv720pToI420Alone(benchmark::State &state) {
  std::vector<uint8_t> yuyv(1280 * 720 * 2, 0x80), out(1280 * 720 * 3 / 2);
  fake_fill(yuyv.data(), yuyv.size(), 2560, 1);
  image_t src{}, dst{};
  // YUYV packs two bytes per pixel, 1280 * 2 = 2560 per row; the I420 chroma planes are half as
  // wide as the luma.
  const int sp = 2560, dp[3] = {1280, 640, 640};
  image_make_helper(&src, IMAGE_FORMAT_YUYV, 1280, 720, yuyv.data(), static_cast<int>(yuyv.size()), 1, &sp);
  image_make_helper(&dst, IMAGE_FORMAT_I420, 1280, 720, out.data(), static_cast<int>(out.size()), 3, dp);
  for (auto _ : state) benchmark::DoNotOptimize(image_yuyv_to_i420(&dst, &src));
}
BENCHMARK(BM_Yuyv720pToI420Alone)->Unit(benchmark::kMicrosecond);

// One server for the screen benchmarks.
xvfb_server &server() {
  // Started on the first call and kept until the program exits, so its start-up falls outside
  // every timed loop.
  static xvfb_server x("1920x1080x24");
  return x;
}

void BM_Screen1080pFrame(benchmark::State &state) {
  if (!server().ready()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Display *d = XOpenDisplay(nullptr);
  int n = 0;
  XRRMonitorInfo *m = XRRGetMonitors(d, DefaultRootWindow(d), False, &n);
  char text[32];
  // RandR names a monitor by an atom, passed on here as hexadecimal text; with no monitor listed
  // it becomes 0x0.
  snprintf(text, sizeof text, "0x%lx", n > 0 ? m[0].name : 0UL);
  if (m != nullptr) XRRFreeMonitors(m);
  XCloseDisplay(d);
  io_t io{};
  io_create(&io, IO_TYPE_IMAGE_IN, "xscreen");
  io_set_parameter(&io, "monitor", text);
  // 1088 is 1080 rounded up to a multiple of 16, so the picture has 8 rows more than the screen.
  std::vector<uint8_t> memory(1920 * 1088 * 3 / 2);
  image_t pic{};
  const int pitches[3] = {1920, 960, 960};
  image_make_helper(&pic, IMAGE_FORMAT_I420, 1920, 1088, memory.data(), static_cast<int>(memory.size()), 3,
                    pitches);
  // One capture before the loop shows that the path works and keeps first-call costs out of the
  // timing and the allocation count.
  if (input_image(&io, &pic, nullptr) != ERROR_SUCCESS) {
    state.SkipWithError("capture failed");
    io_close(&io);
    return;
  }
  const uint64_t allocs_before = allocations.load();
  int frames = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(input_image(&io, &pic, nullptr));
    frames++;
  }
  state.counters["allocations_per_frame"] =
      static_cast<double>(allocations.load() - allocs_before) / frames;
  io_close(&io);
}
BENCHMARK(BM_Screen1080pFrame)->Unit(benchmark::kMicrosecond);

void BM_XShmGetImage1080pAlone(benchmark::State &state) {
  if (!server().ready()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Display *d = XOpenDisplay(nullptr);
  XShmSegmentInfo shm{};
  XImage *im = XShmCreateImage(d, DefaultVisual(d, 0), static_cast<unsigned>(DefaultDepth(d, 0)), ZPixmap,
                               nullptr, &shm, 1920, 1080);
  // Sized from bytes_per_line, as Xlib may pad rows. XShmCreateImage allocates no pixels itself,
  // so data is pointed at the segment afterwards.
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(im->bytes_per_line) * 1080, IPC_CREAT | 0600);
  shm.shmaddr = im->data = static_cast<char *>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(d, &shm);
  // Makes the server process the attach before the segment is marked for removal. Once marked, the
  // segment lasts until its last user detaches, so it does not outlive the processes using it.
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(XShmGetImage(d, DefaultRootWindow(d), im, 0, 0, AllPlanes));
  XShmDetach(d, &shm);
  // For a shared memory image this frees only the structure; the pixels are released by shmdt.
  XDestroyImage(im);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
}
BENCHMARK(BM_XShmGetImage1080pAlone)->Unit(benchmark::kMicrosecond);

void BM_Bgrx1080pToI420Alone(benchmark::State &state) {
  std::vector<uint8_t> bgrx(1920 * 1080 * 4), out(1920 * 1080 * 3 / 2);
  fake_fill(bgrx.data(), bgrx.size(), 7680, 2);
  image_t src{}, dst{};
  // Four bytes per pixel give 1920 * 4 = 7680 per row.
  const int sp = 7680, dp[3] = {1920, 960, 960};
  image_make_helper(&src, IMAGE_FORMAT_BGRA, 1920, 1080, bgrx.data(), static_cast<int>(bgrx.size()), 1, &sp);
  image_make_helper(&dst, IMAGE_FORMAT_I420, 1920, 1080, out.data(), static_cast<int>(out.size()), 3, dp);
  for (auto _ : state) benchmark::DoNotOptimize(image_bgr_to_i420(&dst, &src));
}
BENCHMARK(BM_Bgrx1080pToI420Alone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
