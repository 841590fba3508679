#pragma once
// What the user-interface benchmarks share: one application on Qt's
// off-screen platform, made on first use; a plain list view, the peer of
// our own lists; and a scroll a page a frame with each frame's time.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <algorithm>
#include <functional>
#include <vector>

inline void offscreenApplication(const char *program) {
  static QApplication *app = [program] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char *argv[] = {const_cast<char *>(program), nullptr};
    return new QApplication(argc, argv);
  }();
  (void)app;
}

// Rows of one height, as in our lists, at the size the benchmarks use.
inline void plainListView(QListView &view, QAbstractItemModel &rows) {
  view.setUniformItemSizes(true);
  view.setModel(&rows);
  view.resize(320, 720);
}

// Each iteration moves the bar a page on, back to the top past the end,
// and paints the frame; the 99th percentile of the frames' times, with
// QElapsedTimer, becomes the counter "p99_ms", the number of frames over
// 16 ms "over_16ms".
inline void scrollPages(benchmark::State &state, QScrollBar *bar, const std::function<void()> &paint) {
  std::vector<double> frames;
  QElapsedTimer timer;
  for (auto _ : state) {
    timer.start();
    const int next = bar->value() + bar->pageStep();
    bar->setValue(next > bar->maximum() ? 0 : next);
    paint();
    frames.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  std::sort(frames.begin(), frames.end());
  if (frames.empty()) return;
  state.counters["p99_ms"] = frames[std::min(frames.size() - 1, frames.size() * 99 / 100)];
  // Whether the slow frames are a few (the first, or the wrap to the top)
  // or spread over the run.
  state.counters["over_16ms"] = static_cast<double>(frames.end() - std::upper_bound(frames.begin(), frames.end(), 16.0));
}
