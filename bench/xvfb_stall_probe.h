#pragma once
// The user interface's benchmarks on a private X server (Xvfb): the one
// application of the program on it, and the stall probe, a 5 ms timer on
// the main thread whose longest gap between ticks is the stall a user
// would see.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>

#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "tests/support/xvfb_server.h"

struct XvfbApplication {
  XvfbApplication() {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
    x = std::make_unique<xvfb_server>();
    if (!x->ready()) return;
    static int argc = 1;
    static char name[] = "ui_bench";
    static char *argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    applyLightAppearance();
  }
  // Left to the process's end: Qt's own clean-up has run by the time this
  // static goes, and the application's would crash; the X server stops.
  ~XvfbApplication() { (void)app.release(); }
  // The program's one application; null when no X server started.
  static QApplication *shared() {
    static XvfbApplication d;
    return d.app.get();
  }
  std::unique_ptr<xvfb_server> x;
  std::unique_ptr<QApplication> app;
};

// Runs the event loop until `running` turns false (and for at least
// `atLeastMs`), with the probe ticking; the longest gap between ticks in
// milliseconds.
inline double longestGap(const std::function<bool()> &running, qint64 atLeastMs = 0) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, worst = 0;
  QTimer probe;
  probe.setInterval(5);
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    qint64 now = clock.nsecsElapsed();
    if (last) worst = std::max(worst, now - last);
    last = now;
  });
  probe.start();
  while ((running() || clock.elapsed() < atLeastMs) && clock.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return static_cast<double>(worst) / 1e6;
}

inline void reportStall(benchmark::State &state, double worst) {
  state.counters["max_stall_ms"] = benchmark::Counter(worst, benchmark::Counter::kAvgThreads);
  state.counters["over_16ms"] = worst > 16.0 ? 1 : 0;
}
