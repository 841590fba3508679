// Call video on a private X server (Xvfb). First, the engine publishes
// 1080p30 on all four layouts, as its lanes do, from ffmpeg's testsrc2
// pictures, and four stream players draw them as tiles of one window (the
// YUV shader, then the painter): the pictures each tile shows per second,
// from publishing to the paint that shows a picture (p50, p99), the
// process's CPU per tile and the GUI thread's time per tile and picture.
// Beside it, the peer: ffplay showing the same pictures from a y4m file in
// a window of one tile's size, its CPU. Then the call window opening on a
// running stream, timed from the core's call record to the first picture
// drawn, beside a bare player in a bare window shown on the same stream.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGridLayout>
#include <QOpenGLWidget>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/image/image_pool.h"
#include "bench/wrk_runner.h"
#include "bench/xvfb_stall_probe.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallScreenSeams.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/CallWindowController.h"
#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"
#include "phone/hollin/desktop/app/view/calling/StreamPlayer.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "tests/support/ui_call_board.h"
#include "tests/support/widget_named.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080, kPictures = 30;
constexpr int kTileW = 640, kTileH = 360;
constexpr auto kRun = std::chrono::seconds(8);

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A second of ffmpeg's testsrc2 at 1080p30: a y4m file for the peer, and
// its pictures as I420 planes for the engine's stores.
struct Source {
  Source() {
    dir = fs::path(mkdtemp(std::string("/tmp/ui_streamplayer_bench.XXXXXX").data()));
    y4m = dir / "testsrc2.y4m";
    pid_t pid = wrk_runner::spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=1920x1080:rate=30", "-frames:v", std::to_string(kPictures), "-pix_fmt",
                                   "yuv420p", "-y", y4m.string()},
                                  (dir / "ffmpeg.txt").string());
    int status = -1;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || status != 0) return;
    // Each picture follows a "FRAME\n" line.
    std::ifstream in(y4m, std::ios::binary);
    std::string header;
    std::getline(in, header);
    const size_t bytes = size_t(kWidth) * kHeight * 3 / 2;
    for (int i = 0; i < kPictures; i++) {
      std::string frame;
      std::getline(in, frame);
      std::vector<uint8_t> p(bytes);
      if (frame != "FRAME" || !in.read(reinterpret_cast<char *>(p.data()), std::streamsize(bytes))) return;
      pictures.push_back(std::move(p));
    }
  }
  ~Source() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  bool ready() const { return pictures.size() == kPictures; }
  fs::path dir, y4m;
  std::vector<std::vector<uint8_t>> pictures;
};

Source &source() {
  static Source s;
  return s;
}

// The engine's side: pictures of one layout from a pool of their own, put
// into the layout's store 30 times a second; the time each was put, by its
// number from 1.
class Publisher {
 public:
  explicit Publisher(std::vector<uint32_t> layouts) : layouts_(std::move(layouts)) {
    for (uint32_t l : layouts_) {
      auto lane = std::make_unique<Lane>();
      image_pool_init(&lane->pool);
      image_pool_setup_pics_generic(&lane->pool, lane->memory.data(), lane->memory.size(), kWidth, kHeight);
      vm_display_store_init(vm_display_store_for_layout(l));
      vm_display_store_start(vm_display_store_for_layout(l), int32_t(10 + l));
      lanes_.push_back(std::move(lane));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Publisher() {
    running_ = false;
    thread_.join();
    for (uint32_t l : layouts_) vm_display_store_stop(vm_display_store_for_layout(l));
    for (auto &lane : lanes_) {
      image_pool_wait_for_outstanding(&lane->pool);
      image_pool_deinit(&lane->pool);
    }
  }
  // When picture n (from 1) of the lane was put; 0 when not yet.
  int64_t putAt(size_t lane, int n) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::vector<int64_t> &t = lanes_[lane]->times;
    return n >= 1 && size_t(n) <= t.size() ? t[size_t(n) - 1] : 0;
  }
  int published(size_t lane) {
    std::lock_guard<std::mutex> hold(lock_);
    return int(lanes_[lane]->times.size());
  }

 private:
  struct Lane {
    std::vector<uint8_t> memory = std::vector<uint8_t>(size_t(40) << 20);
    image_pool_t pool{};
    std::vector<int64_t> times;
  };
  void run() {
    const auto interval = std::chrono::nanoseconds(1000000000 / 30);
    auto next = Clock::now();
    for (int n = 0; running_; n++) {
      const std::vector<uint8_t> &src = source().pictures[size_t(n) % source().pictures.size()];
      for (size_t i = 0; i < lanes_.size(); i++) put(i, src);
      next += interval;
      // A late round does not catch up with a burst, as a camera would not.
      if (next < Clock::now()) next = Clock::now();
      std::this_thread::sleep_until(next);
    }
  }
  // As a decoder lane: the picture written into a pool image, then put.
  void put(size_t i, const std::vector<uint8_t> &src) {
    image_t *im = image_pool_alloc(&lanes_[i]->pool);
    if (!im) return;
    const uint8_t *planes[3] = {src.data(), src.data() + size_t(kWidth) * kHeight,
                                src.data() + size_t(kWidth) * kHeight * 5 / 4};
    for (int p = 0; p < 3; p++) {
      const int rows = p ? kHeight / 2 : kHeight, bytes = p ? kWidth / 2 : kWidth;
      for (int j = 0; j < rows; j++)
        memcpy(im->plane[p] + size_t(j) * size_t(im->pitch[p]), planes[p] + size_t(j) * size_t(bytes), size_t(bytes));
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      lanes_[i]->times.push_back(nowNs());
    }
    vm_display_store_put(vm_display_store_for_layout(layouts_[i]), im);
    image_pool_dec_ref(im);
  }

  std::vector<uint32_t> layouts_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::mutex lock_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Turns the event loop until done() or the limit; the loop sleeps between
// events (a 1 ms timer wakes it to look again), so that it takes no core
// from the players' threads.
bool turn(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = Clock::now() + limit;
  QTimer look;
  look.start(1);
  while (!done()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

struct Setup {
  Setup() {
    app = XvfbApplication::shared();
    if (!app) return;
    l10n::useTables(StringTables::fromResources({"en-US"}));
  }
  QApplication *app = nullptr;
};

bool ready(benchmark::State &state) {
  static Setup setup;
  if (!setup.app) {
    state.SkipWithError("no Xvfb");
    return false;
  }
  if (!source().ready()) {
    state.SkipWithError("ffmpeg made no pictures");
    return false;
  }
  return true;
}

// One tile: its player, and the pictures it drew with the time each was
// first on screen.
struct Tile {
  Tile(uint32_t layout, QWidget *parent, size_t lane, VideoGl gl)
      : layer(new VideoLayer(parent, gl)), player(layout, layer), lane(lane) {}
  VideoLayer *layer;
  StreamPlayer player;
  size_t lane;
  int lastShown = 0, lastCounted = 0;
  std::vector<double> latenciesMs;
  // Which picture (by its number from 1) each take of the player took.
  std::mutex lock;
  std::vector<int> pictureOfTake = {0};
  int pictureOf(int take) {
    std::lock_guard<std::mutex> hold(lock);
    return take >= 0 && size_t(take) < pictureOfTake.size() ? pictureOfTake[size_t(take)] : 0;
  }
};

// The player takes the newest picture put: a thread that looks every
// millisecond notes, for each take it sees, the newest put then. (It costs
// the process a little CPU, counted in the tiles' figure.)
class TakeWatch {
 public:
  TakeWatch(std::vector<std::unique_ptr<Tile>> &tiles, Publisher &publisher)
      : thread_([this, &tiles, &publisher] {
          while (running_) {
            for (auto &t : tiles) {
              const int taken = t->player.picturesTaken();
              std::lock_guard<std::mutex> hold(t->lock);
              while (t->pictureOfTake.size() <= size_t(taken)) t->pictureOfTake.push_back(publisher.published(t->lane));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~TakeWatch() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Each paint that shows a new picture shows the player's latest take: that
// picture counts from its putting.
class PaintWatch : public QObject {
 public:
  PaintWatch(Tile &tile, Publisher &publisher, const bool &counting)
      : tile_(tile), publisher_(publisher), counting_(counting) {}
  void painted() {
    if (tile_.layer->picturesShown() == tile_.lastShown) return;
    tile_.lastShown = tile_.layer->picturesShown();
    const int64_t at = nowNs();
    const int picture = tile_.pictureOf(tile_.player.picturesTaken());
    if (counting_ && picture > tile_.lastCounted)
      tile_.latenciesMs.push_back(double(at - publisher_.putAt(tile_.lane, picture)) / 1e6);
    tile_.lastCounted = std::max(tile_.lastCounted, picture);
  }
  bool eventFilter(QObject *o, QEvent *e) override {
    const bool out = QObject::eventFilter(o, e);
    if (e->type() == QEvent::Paint) QMetaObject::invokeMethod(this, [this] { painted(); }, Qt::QueuedConnection);
    return out;
  }

 private:
  Tile &tile_;
  Publisher &publisher_;
  const bool &counting_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Arg 1: the YUV shader; 0: the painter.
void BM_FourTilesOf1080p30(benchmark::State &state) {
  if (!ready(state)) return;
  // Under Xvfb GL runs on the CPU, where the product paints instead; the
  // shader row is the shader's all the same.
  const bool shader = state.range(0) == 1;
  const VideoGl gl = shader ? VideoGl::evenOnCpu : VideoGl::never;
  Publisher publisher({1, 2, 3, 4});
  QWidget window;
  auto *grid = new QGridLayout(&window);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  bool counting = false;
  std::vector<std::unique_ptr<Tile>> tiles;
  std::vector<std::unique_ptr<PaintWatch>> watches;
  for (uint32_t l = 1; l <= 4; l++) {
    tiles.push_back(std::make_unique<Tile>(l, &window, l - 1, gl));
    tiles.back()->layer->setMinimumSize(kTileW, kTileH);
    grid->addWidget(tiles.back()->layer, int(l - 1) / 2, int(l - 1) % 2);
  }
  window.resize(2 * kTileW, 2 * kTileH);
  window.show();
  if (!turn([&] { return window.isVisible() && tiles[0]->layer->isVisible(); })) return state.SkipWithError("no window");
  TakeWatch takes(tiles, publisher);
  for (auto &t : tiles) {
    watches.push_back(std::make_unique<PaintWatch>(*t, publisher, counting));
    // The shader draws in its own child; the painter in the layer.
    QWidget *painted = t->layer;
    if (QOpenGLWidget *child = t->layer->findChild<QOpenGLWidget *>()) painted = child;
    painted->installEventFilter(watches.back().get());
    t->player.start();
  }
  if (!turn([&] { return std::all_of(tiles.begin(), tiles.end(), [](auto &t) { return t->layer->picturesShown() > 3; }); }))
    return state.SkipWithError("the tiles drew nothing");
  if (tiles[0]->layer->usesGl() != shader) return state.SkipWithError("no GL on this X server");
  std::vector<int> shownBefore, publishedBefore;
  double cpu = 0, gui = 0, seconds = 0;
  for (auto _ : state) {
    for (auto &t : tiles) shownBefore.push_back(t->layer->picturesShown());
    for (size_t i = 0; i < 4; i++) publishedBefore.push_back(publisher.published(i));
    counting = true;
    const double cpu0 = processCpuSeconds(), gui0 = threadCpuSeconds();
    const auto began = Clock::now();
    // The loop sleeps between events: processEvents with a time limit
    // spins, and its spinning counted as the GUI thread's time per tile.
    bool over = false;
    QTimer::singleShot(kRun, [&] { over = true; });
    while (!over) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    cpu = processCpuSeconds() - cpu0;
    gui = threadCpuSeconds() - gui0;
    seconds = std::chrono::duration<double>(Clock::now() - began).count();
    counting = false;
  }
  for (auto &t : tiles) t->player.stop();
  std::vector<double> all;
  int shown = 0, published = 0;
  for (size_t i = 0; i < 4; i++) {
    shown += tiles[i]->layer->picturesShown() - shownBefore[i];
    published += publisher.published(i) - publishedBefore[i];
    all.insert(all.end(), tiles[i]->latenciesMs.begin(), tiles[i]->latenciesMs.end());
  }
  state.counters["shown_per_s_per_tile"] = double(shown) / 4 / seconds;
  state.counters["published_per_s_per_tile"] = double(published) / 4 / seconds;
  state.counters["latency_p50_ms"] = percentile(all, 0.50);
  state.counters["latency_p99_ms"] = percentile(all, 0.99);
  state.counters["cpu_percent_per_tile"] = 100 * cpu / seconds / 4;
  state.counters["gui_ms_per_tile_picture"] = shown ? 1000 * gui / shown : 0;
  state.counters["refresh_ms"] = 1000 / std::max(1.0, window.screen()->refreshRate());
}
BENCHMARK(BM_FourTilesOf1080p30)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

// CPU seconds of a process, from /proc.
double cpuOf(pid_t pid) {
  std::string stat = wrk_runner::slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The peer: ffplay looping the same pictures in a window of a tile's size.
void BM_FfplayOneTile(benchmark::State &state) {
  if (!ready(state)) return;
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  double cpu = -1, seconds = 0;
  for (auto _ : state) {
    pid_t pid = wrk_runner::spawn({"ffplay", "-hide_banner", "-loglevel", "error", "-an", "-loop", "0", "-x",
                                   std::to_string(kTileW), "-y", std::to_string(kTileH), source().y4m.string()},
                                  (source().dir / "ffplay.txt").string());
    if (pid <= 0) return state.SkipWithError("no ffplay");
    // Past its start-up, as the tiles are.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = cpuOf(pid);
    const auto began = Clock::now();
    std::this_thread::sleep_for(kRun);
    cpu = cpuOf(pid) - cpu0;
    seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const bool running = waitpid(pid, nullptr, WNOHANG) == 0;
    wrk_runner::stop(pid);
    if (!running || cpu0 < 0)
      return state.SkipWithError(("ffplay stopped: " + wrk_runner::slurp(source().dir / "ffplay.txt")).c_str());
  }
  state.counters["cpu_percent_per_tile"] = 100 * cpu / seconds;
}
BENCHMARK(BM_FfplayOneTile)->Iterations(1)->Unit(benchmark::kSecond);

using Call = State::Calls::Call;

// A connected video call, as the core lists it.
Call connectedVideoCall(uint32_t id) {
  Call c;
  c.id = id;
  c.state = 4;
  c.title = "Bea Example";
  c.evsipVideoAvailability = 0;
  Call::Participant far;
  far.id = 1;
  far.state = 4;
  far.name = "Bea Example";
  far.number = "2002";
  c.participants.push_back(far);
  return c;
}

void reportOpenings(benchmark::State &state, std::vector<double> ms) {
  state.counters["first_picture_p50_ms"] = percentile(ms, 0.50);
  state.counters["first_picture_p99_ms"] = percentile(ms, 0.99);
}

// The call window opens on a running stream of the far end's video.
void BM_CallWindowFirstPicture(benchmark::State &state) {
  if (!ready(state)) return;
  Publisher publisher({2});
  // No display-awake service, and no warning of its absence.
  CallScreenSeams screens;
  screens.displayAwake.prevent = [](QObject *, const std::string &) {};
  screens.displayAwake.allow = [](QObject *) {};
  // The engine's own preview stays off.
  static LocalPreview quietPreview{[] {}, [] {}};
  screens.preview = &quietPreview;
  UiCallBoard calls(nullptr, std::move(screens));
  std::vector<double> ms;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    calls.calls({connectedVideoCall(9)}, 9);
    auto &controller = static_cast<CallWindowController &>(*calls.board->callWindow);
    VideoLayer *view = widgetNamed<VideoLayer>(*controller.content()->mainContentController(), "remoteVideo");
    const int before = view->picturesShown();
    if (!turn([&] { return view->picturesShown() > before; })) return state.SkipWithError("no picture in the window");
    ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    state.SetIterationTime(ms.back() / 1000);
    // The switchboard's hide: the window closes without hanging up.
    calls.calls({}, std::nullopt);
    if (!turn([&] { return !controller.window()->isVisible(); })) return state.SkipWithError("the window stayed");
  }
  reportOpenings(state, ms);
}
BENCHMARK(BM_CallWindowFirstPicture)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// The peer: a bare player on a bare layer, shown on the same stream.
void BM_BarePlayerFirstPicture(benchmark::State &state) {
  if (!ready(state)) return;
  Publisher publisher({2});
  std::vector<double> ms;
  for (auto _ : state) {
    QWidget window;
    auto *layer = new VideoLayer(&window);
    layer->setGeometry(0, 0, kTileW, kTileH);
    window.resize(kTileW, kTileH);
    StreamPlayer player(2, layer);
    QElapsedTimer clock;
    clock.start();
    window.show();
    player.start();
    if (!turn([&] { return layer->picturesShown() > 0; })) return state.SkipWithError("no picture in the window");
    ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    state.SetIterationTime(ms.back() / 1000);
    player.stop();
  }
  reportOpenings(state, ms);
}
BENCHMARK(BM_BarePlayerFirstPicture)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
