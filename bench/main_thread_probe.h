#pragma once
// The stall a user would see on the main thread: a 5 ms precise timer
// ticks while the event loop runs, and the longest gap between its ticks
// is the longest time the loop was kept from it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <functional>

// Runs the event loop until `running` turns false (and for at least
// `atLeastMs`) or limitMs have passed, with the probe ticking; the longest
// gap between ticks in milliseconds.
inline double longestMainThreadGap(const std::function<bool()> &running, qint64 limitMs, qint64 atLeastMs = 0) {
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
  while ((running() || clock.elapsed() < atLeastMs) && clock.elapsed() < limitMs)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return static_cast<double>(worst) / 1e6;
}
