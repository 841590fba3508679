// The sign-in window's slide on a private X server (Xvfb): while a page
// slides in (one second), a 5 ms timer on the main thread measures the
// longest gap between its ticks, the stall a user would see. Beside it, the
// peer: Qt's own property animation of two empty widgets of the same size
// over the same second. Each iteration is one slide, forward and back in
// turn. max_busy_ms is the most processor time the main thread spent
// between two ticks: the program's own share of a stall on a busy machine.

#include <benchmark/benchmark.h>

#include <QMainWindow>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QTimer>
#include <memory>

#include "bench/xvfb_stall_probe.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/startup/LoginViewController.h"

namespace {

void BM_SignInSlide(benchmark::State &state) {
  if (!XvfbApplication::shared()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  auto vm = ProvisioningViewModel::create(std::make_shared<ProvisioningModel>());
  QMainWindow window;
  auto *login = new LoginViewController;
  login->viewModel = vm;
  window.setCentralWidget(login);
  window.resize(520, 600);
  window.show();
  QCoreApplication::processEvents();
  login->startPastaFlow(PastaPage::email);
  double worst = 0, busiest = 0;
  uint32_t next = PastaPage::activationCode;
  for (auto _ : state) {
    // The page change arrives as the core's state does, from the event
    // loop, so that making the page counts as part of the slide.
    bool sent = false;
    QTimer::singleShot(0, [&] {
      broadcastFrom(nullptr, Broadcasts::pastaPage(), ProvisioningPage{next});
      sent = true;
    });
    worst = std::max(worst, longestGap([&] { return !sent || login->sliding(); }, 0, &busiest));
    next = next == PastaPage::activationCode ? PastaPage::email : PastaPage::activationCode;
  }
  reportStall(state, worst, busiest);
}
BENCHMARK(BM_SignInSlide)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: two empty widgets moved by Qt's animations alone.
void BM_QtPropertySlide(benchmark::State &state) {
  if (!XvfbApplication::shared()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  QWidget window;
  window.resize(520, 600);
  auto *a = new QWidget(&window), *b = new QWidget(&window);
  for (QWidget *w : {a, b}) {
    w->resize(window.size());
    w->setAutoFillBackground(true);
  }
  window.show();
  QCoreApplication::processEvents();
  double worst = 0, busiest = 0;
  int d = 1;
  for (auto _ : state) {
    QParallelAnimationGroup group;
    for (auto [w, to] : {std::pair{a, QPoint(0, 0)}, std::pair{b, QPoint(-d * 520, 0)}}) {
      auto *anim = new QPropertyAnimation(w, "pos", &group);
      anim->setDuration(LoginViewController::slideMilliseconds);
      anim->setEndValue(to);
      group.addAnimation(anim);
    }
    a->move(d * 520, 0);
    group.start();
    worst = std::max(worst, longestGap([&] { return group.state() == QAbstractAnimation::Running; }, 0, &busiest));
    std::swap(a, b);
    d = -d;
  }
  reportStall(state, worst, busiest);
}
BENCHMARK(BM_QtPropertySlide)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
