// The audio and video preferences window on a private X server (Xvfb),
// with the video engine filming the fake camera driver: from opening the
// window to the first camera picture the preview takes, beside the engine
// alone from starting its capture to the first picture in its store; and
// the CPU the process uses by pidstat, with the window closed and with it
// open, its preview and meter running (the preview drawn by OpenGL and by
// the painter), beside the engine capturing with no window.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/xvfb_stall_probe.h"
#include "phone/hollin/desktop/app/models/media/AudioModel.h"
#include "phone/hollin/desktop/app/models/media/DevicesModel.h"
#include "phone/hollin/desktop/app/preferences/PreferencesPanelController.h"
#include "phone/media/softphone_video/softphone_video.h"
#include "phone/media/softphone_video/softphone_video_frame.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "tests/support/test_process.h"
#include "tests/support/v4l2_fake.h"
#include "tests/support/video_engine_first_camera.h"

namespace {

constexpr std::chrono::seconds kLimit{10};

// The engine's capture thread reads the driver for the process's life.
v4l2_fake &driver() {
  static v4l2_fake &d = *new v4l2_fake;
  return d;
}

bool streaming() {
  std::lock_guard<std::mutex> hold(driver().lock);
  return !driver().cams.empty() && driver().cams[0].streaming;
}

// Turns the event loop until done() or the limit.
bool turn(const std::function<bool()> &done) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

struct Scene {
  Scene() {
    if (!XvfbApplication::shared()) return;
    // Frames at the mode's 30 a second, as a camera gives them, each a plain
    // fill: the driver's own pattern, byte by byte as fast as the engine
    // asks, took more than half a processor, which a camera's DMA does not.
    fake_camera &camera = driver().add("USB Camera", {{V4L2_PIX_FMT_YUYV, 1280, 720, 30}});
    camera.paced = true;
    camera.fill = [](uint8_t *p, size_t bytes, uint32_t, int n) { memset(p, 16 + n % 200, bytes); };
    if (!softphone_video_create(2048, 2048) || !video_engine_select_first_camera()) return;
    auto devices = std::make_shared<DevicesModel>();
    auto cameras = std::make_shared<State::Devices::DeviceType>();
    cameras->current = 0;
    cameras->devices.push_back({"USB Camera", "model", "camera"});
    devices->cameras = cameras;
    prefs = std::make_unique<PreferencesPanelController>();
    prefs->devicesModel = devices;
    prefs->audioModel = std::make_shared<AudioModel>();
    ready = true;
  }
  // Closes the window and waits until the camera is given back.
  bool close() {
    prefs->close();
    return turn([] { return !streaming(); });
  }
  std::unique_ptr<PreferencesPanelController> prefs;
  bool ready = false;
};

Scene &scene() {
  static Scene &s = *new Scene;
  return s;
}

void BM_PreferencesOpenToFirstPreviewPicture(benchmark::State &state) {
  Scene &s = scene();
  if (!s.ready) return state.SkipWithError("no Xvfb or no camera in the engine");
  for (auto _ : state) {
    const int before = s.prefs->selfPlayer()->picturesTaken();
    QElapsedTimer clock;
    clock.start();
    s.prefs->showWindow();
    if (!turn([&] { return s.prefs->selfPlayer()->picturesTaken() > before; }))
      return state.SkipWithError("no picture in the preview");
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    if (!s.close()) return state.SkipWithError("the capture did not stop");
  }
}
BENCHMARK(BM_PreferencesOpenToFirstPreviewPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The peer: the engine alone, from starting the capture to the first
// picture of the self view in its store.
void BM_EngineCaptureStartToFirstPicture(benchmark::State &state) {
  Scene &s = scene();
  if (!s.ready) return state.SkipWithError("no Xvfb or no camera in the engine");
  auto picture = [] {
    exported_image e{};
    e.serial = -1;
    if (softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &e) != ERROR_SUCCESS) return false;
    softphone_video_release_frame(&e);
    return true;
  };
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    softphone_video_local_preview_start();
    const auto end = start + kLimit;
    while (!picture()) {
      if (std::chrono::steady_clock::now() > end) return state.SkipWithError("no picture in the store");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    softphone_video_local_preview_stop();
    if (!turn([&] { return !streaming() && !picture(); })) return state.SkipWithError("the capture did not stop");
  }
}
BENCHMARK(BM_EngineCaptureStartToFirstPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// pidstat's average %CPU of this process over five seconds (BENCH_SECONDS
// for a steadier figure), the event loop turning meanwhile; -1 when it gave
// none.
double cpuPercent() {
  setenv("LC_ALL", "C", 1);
  const char *seconds = getenv("BENCH_SECONDS");
  const int count = seconds && atoi(seconds) > 0 ? atoi(seconds) : 5;
  test_process pidstat({"pidstat", "-u", "-p", std::to_string(getpid()), "1", std::to_string(count)});
  // The event loop sleeps between its own timers; the output is read a few
  // times a second, which the figure hardly notices.
  QEventLoop loop;
  QTimer reader;
  QObject::connect(&reader, &QTimer::timeout, [&] {
    pidstat.pump(0);
    if (pidstat.eof) loop.quit();
  });
  reader.start(250);
  loop.exec();
  std::istringstream lines(pidstat.output);
  std::string line;
  int column = -1;
  // The heading names the column; the average line has the same ones.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    for (size_t i = 0; i < fields.size() && column < 0; i++)
      if (fields[i] == "%CPU") column = static_cast<int>(i);
    if (line.rfind("Average:", 0) == 0 && column >= 0 && fields.size() > size_t(column))
      return std::stod(fields[size_t(column)]);
  }
  return -1;
}

// Arg 0: the window closed (the engine idle, as in a running program);
// 1: open, with the preview and the meter running, the preview drawn by
// OpenGL as the program draws it where GL works (Mesa's software renderer
// under Xvfb); 2: the same drawn by the painter; each a window of its own
// made to draw so; 3: no window, the engine capturing alone.
void BM_ProcessCpuWithThePreferences(benchmark::State &state) {
  Scene &s = scene();
  if (!s.ready) return state.SkipWithError("no Xvfb or no camera in the engine");
  PreferencesPanelController *prefs = s.prefs.get();
  // Left to the process's end, as the scene is: destroyed among the exit
  // handlers, after Qt's own clean-up, their windows crashed the program.
  static PreferencesPanelController *drawn[2] = {nullptr, nullptr};
  if (state.range(0) == 1 || state.range(0) == 2) {
    PreferencesPanelController *&own = drawn[state.range(0) - 1];
    if (!own) {
      PreferencesPanelSeams seams;
      seams.videoGl = state.range(0) == 1 ? VideoGl::evenOnCpu : VideoGl::never;
      own = new PreferencesPanelController(std::move(seams));
      own->devicesModel = s.prefs->devicesModel;
      own->audioModel = s.prefs->audioModel;
    }
    prefs = own;
  }
  const bool open = state.range(0) == 1 || state.range(0) == 2;
  double cpu = -1;
  if (state.range(0) == 3) {
    // The peer: the engine capturing from the fake driver with no window,
    // which is the part of the figure that is the driver's and engine's.
    for (auto _ : state) {
      softphone_video_local_preview_start();
      if (!turn([] { return streaming(); })) return state.SkipWithError("the capture did not start");
      cpu = cpuPercent();
      softphone_video_local_preview_stop();
      if (!turn([] { return !streaming(); })) return state.SkipWithError("the capture did not stop");
    }
    state.counters["cpu_percent"] = cpu;
    return;
  }
  for (auto _ : state) {
    if (open) {
      const int before = prefs->selfPlayer()->picturesTaken();
      prefs->showWindow();
      if (!turn([&] { return prefs->meterRunning() && prefs->selfPlayer()->picturesTaken() > before; }))
        return state.SkipWithError("the window did not start");
    }
    cpu = cpuPercent();
    if (open) {
      prefs->close();
      if (!turn([] { return !streaming(); })) return state.SkipWithError("the capture did not stop");
    }
  }
  if (cpu < 0) return state.SkipWithError("pidstat gave no figure");
  state.counters["cpu_percent"] = cpu;
}
BENCHMARK(BM_ProcessCpuWithThePreferences)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
