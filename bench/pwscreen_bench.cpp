// Screen capture at 1080p30 from a PipeWire node (a private daemon, the
// node played by gstreamer's pipewiresink) beside the X11 back end grabbing
// a 1920x1080 Xvfb screen at the same pace. Each iteration is one picture
// in the caller's I420 buffer; "cpu_ms" is this process's CPU time per
// picture (user and system, every thread, as pidstat counts it), so the two
// rows compare the back ends' cost on the same size. The PipeWire back end
// converts straight from the mapped buffer: one copy per picture.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "codecs/io/io.h"
#include "codecs/io/pipewire/pwscreen.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/screen_picture.h"
#include "tests/support/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr auto kFrame = std::chrono::microseconds(33333);

void BM_PipewireCapture1080p30(benchmark::State &state) {
  PipewireSession pw;
  if (!pw.ready()) {
    state.SkipWithError("pipewire could not start");
    return;
  }
  const uint32_t node = pw.play("qz-bench-source", "BGRx", 1920, 1080, 0x3060C0, 30);
  if (node == 0) {
    state.SkipWithError("no node");
    return;
  }
  pwscreen_set_remote(pw.connect_remote());
  io_t io{};
  io_create(&io, IO_TYPE_IMAGE_IN, "pwscreen");
  char params[64];
  snprintf(params, sizeof params, "pipewire=0x%x", node);
  if (io_open(&io, params) != ERROR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  picture p;
  // Each ask waits for the node's next picture (at most a second): the node
  // sets the pace. A node that stopped ends the row instead of holding it.
  const auto nextPicture = [&](std::chrono::seconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    do {
      p.im.format = IMAGE_FORMAT_BLANK;
      const error_code r = input_image(&io, &p.im, nullptr);
      if (r != ERROR_TRY_AGAIN) return r == ERROR_SUCCESS;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  };
  // The first picture waits for the link.
  if (!nextPicture(std::chrono::seconds(30))) {
    io_close(&io);
    pwscreen_set_remote(-1);
    state.SkipWithError("no picture within 30 s of the link");
    return;
  }
  const double start = cpu_seconds();
  int64_t pictures = 0;
  for (auto _ : state) {
    if (!nextPicture(std::chrono::seconds(5))) {
      state.SkipWithError("the node stopped sending pictures");
      break;
    }
    pictures++;
  }
  if (pictures > 0) state.counters["cpu_ms"] = (cpu_seconds() - start) * 1000.0 / static_cast<double>(pictures);
  state.counters["width"] = p.im.width;
  io_close(&io);
  pwscreen_set_remote(-1);
}

void BM_X11Capture1080p30(benchmark::State &state) {
  xvfb_server x{"1920x1080x24"};
  if (!x.ready()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  Display *d = XOpenDisplay(nullptr);
  int n = 0;
  XRRMonitorInfo *m = XRRGetMonitors(d, DefaultRootWindow(d), False, &n);
  char params[64];
  snprintf(params, sizeof params, "monitor=0x%lx", n > 0 ? m[0].name : 0);
  if (m != nullptr) XRRFreeMonitors(m);
  XCloseDisplay(d);
  io_t io{};
  io_create(&io, IO_TYPE_IMAGE_IN, "xscreen");
  if (io_open(&io, params) != ERROR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  picture p;
  const double start = cpu_seconds();
  int64_t pictures = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The same pace as the node: one grab per 1/30 s.
    next += kFrame;
    std::this_thread::sleep_until(next);
    p.im.format = IMAGE_FORMAT_BLANK;
    input_image(&io, &p.im, nullptr);
    pictures++;
  }
  state.counters["cpu_ms"] = (cpu_seconds() - start) * 1000.0 / static_cast<double>(pictures);
  state.counters["width"] = p.im.width;
  io_close(&io);
}

}  // namespace

BENCHMARK(BM_PipewireCapture1080p30)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X11Capture1080p30)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
