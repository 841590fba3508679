#pragma once
// The user interface's benchmarks on a private X server (Xvfb): the one
// application of the program on it, and the stall probe, a 5 ms timer on
// the main thread whose longest gap between ticks is the stall a user
// would see.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <functional>
#include <memory>

#include "bench/main_thread_probe.h"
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

// The probe over at most five seconds.
inline double longestGap(const std::function<bool()> &running, qint64 atLeastMs = 0, double *busiestMs = nullptr) {
  return longestMainThreadGap(running, 5000, atLeastMs, busiestMs);
}

// busiest: the most processor time between two ticks, when measured.
inline void reportStall(benchmark::State &state, double worst, double busiest = -1) {
  state.counters["max_stall_ms"] = benchmark::Counter(worst, benchmark::Counter::kAvgThreads);
  state.counters["over_16ms"] = worst > 16.0 ? 1 : 0;
  if (busiest >= 0) state.counters["max_busy_ms"] = benchmark::Counter(busiest, benchmark::Counter::kAvgThreads);
}
