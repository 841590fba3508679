// The call window on a private X server (Xvfb), driven through the
// switchboard as the core's records would drive it.
//
// The town hall's pane of 200 participants: each update of the call and
// each keystroke in its name filter rebuilds every row; one iteration is
// the rebuild and a synchronous paint of the window. Beside it, the peer:
// a QListView over a QStandardItemModel of the same 200 names, refilled on
// each update, and narrowed by a QSortFilterProxyModel on each keystroke.
// The add-participant panel's reply: from the keystroke to the 40 results
// of a searcher that answers at once shown in the list (the worker's hop
// and the list's rebuild), as "p99_ms".
//
// The call pane with two video tiles running (the far video and the self
// view fed 640x480 pictures at 30 frames a second): the bars slide in and
// out and the window is resized between them, while a 5 ms timer on the
// main thread measures the longest gap between its ticks ("max_stall_ms")
// and the most processor time the main thread spent between two ticks
// ("max_busy_ms", the program's own share of a stall on a busy machine);
// the peer is Qt's own property animation of two empty widgets of the
// bars' sizes over the same 0.2 s, without video. Beside it, the tiles
// drawn with GL even where GL runs on the CPU, which the pane avoids.
//
// The keypad and layout requests as the pane's worker sends them (the
// command, its log line, the POST and the reply's parse) to nginx on
// loopback, beside a bare libcurl POST of the same body: "p99_ms" each.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QPropertyAnimation>
#include <QParallelAnimationGroup>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/image/image_pool.h"
#include "bench/nginx_action.h"
#include "bench/xvfb_stall_probe.h"
#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/view/calling/AddParticipant.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/CallWindowController.h"
#include "phone/hollin/desktop/app/view/calling/TownHall.h"
#include "phone/hollin/desktop/app/view/calling/VideoLayer.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "tests/support/ui_call_board.h"
#include "tests/support/widget_named.h"

namespace {

using Call = State::Calls::Call;
constexpr int PARTICIPANTS = 200;
constexpr uint32_t MUTE_BIT = 0x80, KICK_BIT = 0x100, PRESENTER_BIT = 0x200, ADD_BIT = 0x40, TRANSFER_BIT = 0x4,
                   CONFERENCE_BIT = 0x8;

bool needDisplay(benchmark::State &state) {
  if (XvfbApplication::shared()) return true;
  state.SkipWithError("no Xvfb");
  return false;
}

// Turns the event loop for `ms` milliseconds.
void turnFor(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

double p99(std::vector<double> &ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() * 99 / 100];
}

std::string nameOf(int i) {
  static const char *first[] = {"Alma", "Ben", "Cyd", "Dora", "Emil", "Fay", "Gus", "Hana", "Ivo", "Jun"};
  return std::string(first[i % 10]) + " Participant " + std::to_string(i);
}

// A town hall of `n` others and the user; every fourth one a presenter.
// `flip` mutes one participant, so that each update differs.
Call townHall(int n, int flip) {
  Call c;
  c.id = 9;
  c.state = 4;
  c.title = "All hands";
  c.classification = 4;
  c.conferenceId = 4242;
  c.evsipPermittedActions = MUTE_BIT | KICK_BIT | PRESENTER_BIT | ADD_BIT;
  Call::Participant self;
  self.id = 1000;
  self.state = 4;
  self.name = "Ada";
  self.isSelf = true;
  self.role = 2;
  c.participants.push_back(self);
  for (int i = 0; i < n; i++) {
    Call::Participant p;
    p.id = uint32_t(i + 1);
    p.state = 4;
    p.confState = 2;
    p.name = nameOf(i);
    p.number = "20" + std::to_string(i);
    if (i % 4 == 0) p.role = 2;
    p.audioMuted = i == flip;
    c.participants.push_back(p);
  }
  return c;
}

// The call window of the board's active call, shown at its size.
CallWindowController &shownWindow(UiCallBoard &board, Call call) {
  board.calls({call}, call.id);
  auto &controller = static_cast<CallWindowController &>(*board.board->callWindow);
  controller.window()->resize(1000, 700);
  for (int i = 0; i < 50 && !controller.window()->isVisible(); i++) turnFor(20);
  turnFor(100);
  return controller;
}

void BM_TownHallUpdate200(benchmark::State &state) {
  if (!needDisplay(state)) return;
  UiCallBoard board;
  CallWindowController &window = shownWindow(board, townHall(PARTICIPANTS, -1));
  window.content()->showParticipants(true);
  TownHallParticipantsViewController &pane = *window.content()->townHallSidebar;
  int flip = 0;
  for (auto _ : state) {
    // The pane refreshes itself with the call's update.
    board.calls({townHall(PARTICIPANTS, flip++ % PARTICIPANTS)}, 9);
    // The pane alone, as the peer paints its list alone.
    pane.repaint();
  }
  state.counters["rows"] = double(pane.entries.participantViews.size());
}
BENCHMARK(BM_TownHallUpdate200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_TownHallKeystroke200(benchmark::State &state) {
  if (!needDisplay(state)) return;
  UiCallBoard board;
  CallWindowController &window = shownWindow(board, townHall(PARTICIPANTS, -1));
  window.content()->showParticipants(true);
  TownHallParticipantsViewController &pane = *window.content()->townHallSidebar;
  // "a" matches most names, "al" a tenth of them: both lists rebuilt.
  const QString typed[] = {"a", "al"};
  int i = 0;
  for (auto _ : state) {
    pane.searchField->setText(typed[i++ % 2]);
    // The pane alone, as the peer paints its list alone.
    pane.repaint();
  }
  state.counters["rows"] = double(pane.filterSearchView->entries.participantViews.size());
}
BENCHMARK(BM_TownHallKeystroke200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The peer's list: one row per name in a window of the pane's size.
struct PeerList {
  PeerList() {
    window.resize(320, 700);
    filter.setSourceModel(&model);
    filter.setFilterCaseSensitivity(Qt::CaseInsensitive);
    view = new QListView(&window);
    view->setModel(&filter);
    view->resize(window.size());
    window.show();
    turnFor(100);
  }
  void fill(int flip) {
    model.clear();
    for (int i = 0; i < PARTICIPANTS; i++) {
      auto *row = new QStandardItem(QString::fromStdString(nameOf(i)));
      row->setCheckable(true);
      row->setCheckState(i == flip ? Qt::Checked : Qt::Unchecked);
      model.appendRow(row);
    }
  }
  QWidget window;
  QStandardItemModel model;
  QSortFilterProxyModel filter;
  QListView *view;
};

void BM_QtListUpdate200(benchmark::State &state) {
  if (!needDisplay(state)) return;
  PeerList peer;
  int flip = 0;
  for (auto _ : state) {
    peer.fill(flip++ % PARTICIPANTS);
    peer.window.repaint();
  }
}
BENCHMARK(BM_QtListUpdate200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_QtListKeystroke200(benchmark::State &state) {
  if (!needDisplay(state)) return;
  PeerList peer;
  peer.fill(-1);
  const QString typed[] = {"a", "al"};
  int i = 0;
  for (auto _ : state) {
    peer.filter.setFilterFixedString(typed[i++ % 2]);
    peer.window.repaint();
  }
}
BENCHMARK(BM_QtListKeystroke200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_AddParticipantReply(benchmark::State &state) {
  if (!needDisplay(state)) return;
  CallScreenSeams screens;
  screens.searchCallable = [](const std::string &text) {
    std::vector<SearchResults::Result> out;
    for (int i = 0; i < 40; i++) {
      SearchResults::DialString d;
      d.number.number = d.number.displayNumber = text + std::to_string(i);
      out.emplace_back(d);
    }
    return std::optional<std::vector<SearchResults::Result>>(std::move(out));
  };
  UiCallBoard board(nullptr, std::move(screens));
  Call call = townHall(2, -1);
  call.classification = 0;
  call.evsipPermittedActions = TRANSFER_BIT | CONFERENCE_BIT | ADD_BIT;
  CallWindowController &window = shownWindow(board, call);
  widgetNamed<BoxButton>(*window.content()->mainContentController(), "transferCallButton")->action();
  AddParticipantSidebarController &panel = *window.content()->addParticipantsSlideover;
  for (int i = 0; i < 100 && !panel.isVisible(); i++) turnFor(20);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const std::string text = "2" + std::to_string(n++);
    QElapsedTimer clock;
    clock.start();
    panel.searchField->setText(QString::fromStdString(text));
    auto shown = [&] {
      const auto &r = panel.omnisearchResultsController->results;
      if (r.size() != 40) return false;
      const auto *d = std::get_if<SearchResults::DialString>(&r[0]);
      return d && d->number.displayNumber == text + "0";
    };
    while (!shown() && clock.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
    window.window()->repaint();
    ms.push_back(double(clock.nsecsElapsed()) / 1e6);
  }
  state.counters["p99_ms"] = p99(ms);
}
BENCHMARK(BM_AddParticipantReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The far video and the self view, fed as the engine's lanes feed them.
struct TwoTiles {
  TwoTiles() : memory(size_t(8) << 20) {
    image_pool_init(&pool);
    image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), 640, 480);
    for (uint32_t l = 1; l <= 4; l++) vm_display_store_init(vm_display_store_for_layout(l));
    for (uint32_t l : {1u, 2u}) vm_display_store_start(vm_display_store_for_layout(l), int32_t(l) + 4);
    feeder = std::thread([this] {
      for (uint8_t shade = 0; feeding; shade++) {
        for (uint32_t l : {1u, 2u}) {
          image_t *im = image_pool_alloc(&pool);
          if (!im) continue;
          memset(im->plane[0], shade, size_t(im->pitch[0]) * 480);
          for (int p : {1, 2}) memset(im->plane[p], 128, size_t(im->pitch[p]) * 240);
          vm_display_store_put(vm_display_store_for_layout(l), im);
          image_pool_dec_ref(im);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }
  ~TwoTiles() {
    feeding = false;
    feeder.join();
    for (uint32_t l : {1u, 2u}) vm_display_store_stop(vm_display_store_for_layout(l));
    image_pool_deinit(&pool);
  }
  std::vector<uint8_t> memory;
  image_pool_t pool{};
  std::atomic<bool> feeding{true};
  std::thread feeder;
};

// Argument 0: the tiles drawn as the pane chooses (painted where GL runs
// on the CPU, as under Xvfb); 1: with GL all the same.
void BM_PaneBarsWithTwoVideos(benchmark::State &state) {
  if (!needDisplay(state)) return;
  TwoTiles tiles;
  CallScreenSeams screens;
  if (state.range(0) == 1) screens.videoGl = VideoGl::evenOnCpu;
  UiCallBoard board(nullptr, std::move(screens));
  board.video(false);
  Call call = townHall(1, -1);
  call.classification = 0;
  CallWindowController &window = shownWindow(board, call);
  CallMainContentController &pane = *window.content()->mainContentController();
  turnFor(300);
  bool in = true;
  double worst = 0, busiest = 0;
  int frames = pane.videoPlayer.picturesTaken();
  for (auto _ : state) {
    window.window()->resize(in ? 900 : 1000, in ? 640 : 700);
    // The pointer of the X server may rest over the window: the bars go as
    // if it had left.
    pane.mouseInTrackingArea = false;
    if (in)
      pane.showToolbars();
    else
      pane.hideToolbars();
    // At least one whole slide, even if it has not begun yet.
    worst = std::max(worst, longestGap([&] { return pane.barsMoving(); }, 250, &busiest));
    in = !in;
  }
  reportStall(state, worst, busiest);
  state.counters["video_frames"] = pane.videoPlayer.picturesTaken() - frames;
  state.counters["self_frames"] = pane.selfPlayer.picturesTaken();
  state.counters["gl"] = widgetNamed<VideoLayer>(pane, "remoteVideo")->usesGl() ? 1 : 0;
}
BENCHMARK(BM_PaneBarsWithTwoVideos)->Arg(0)->Arg(1)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: two empty widgets of the bars' sizes slid by Qt alone.
void BM_QtPropertyBars(benchmark::State &state) {
  if (!needDisplay(state)) return;
  QWidget window;
  window.resize(1000, 700);
  auto *top = new QWidget(&window), *bottom = new QWidget(&window);
  top->setGeometry(0, 0, 1000, 56);
  bottom->setGeometry(0, 700 - 80, 1000, 80);
  for (QWidget *w : {top, bottom}) w->setAutoFillBackground(true);
  window.show();
  turnFor(300);
  bool in = true;
  double worst = 0, busiest = 0;
  for (auto _ : state) {
    window.resize(in ? 900 : 1000, in ? 640 : 700);
    QParallelAnimationGroup group;
    for (auto [w, to] : {std::pair{top, QPoint(0, in ? 0 : -56)}, std::pair{bottom, QPoint(0, in ? 620 : 700)}}) {
      auto *anim = new QPropertyAnimation(w, "pos", &group);
      anim->setDuration(200);
      anim->setEasingCurve(QEasingCurve::OutQuad);
      anim->setEndValue(to);
      group.addAnimation(anim);
    }
    group.start();
    worst = std::max(worst, longestGap([&] { return group.state() == QAbstractAnimation::Running; }, 250, &busiest));
    in = !in;
  }
  reportStall(state, worst, busiest);
}
BENCHMARK(BM_QtPropertyBars)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();

NginxAction &localApi() {
  static NginxAction api("ui_callpanes_bench", R"({"error_code":0})");
  return api;
}

void roundTrips(benchmark::State &state, const EcapiCommand &command) {
  if (std::string why = localApi().notReady(); !why.empty()) return state.SkipWithError(why.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    std::optional<JsonDocument> reply = command.send();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (!reply) {
      state.SkipWithError("no reply from nginx");
      return;
    }
  }
  state.counters["p99_ms"] = p99(ms);
}

void BM_KeypadRoundTrip(benchmark::State &state) { roundTrips(state, keypadCommand("5")); }
BENCHMARK(BM_KeypadRoundTrip)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LayoutRoundTrip(benchmark::State &state) { roundTrips(state, ChangeLayoutCommand(2)); }
BENCHMARK(BM_LayoutRoundTrip)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareCurlRoundTrip(benchmark::State &state) {
  if (std::string why = localApi().notReady(); !why.empty()) return state.SkipWithError(why.c_str());
  std::vector<double> micros = bare_curl_posts(state, localApi().url(), R"({"action":"keypad","digits":"5","request_tag":"1@1.5"})");
  for (double &m : micros) m /= 1000;
  state.counters["p99_ms"] = p99(micros);
}
BENCHMARK(BM_BareCurlRoundTrip)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
