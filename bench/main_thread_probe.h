#pragma once
// The stall a user would see on the main thread: a 5 ms precise timer
// ticks while the event loop runs, and the longest gap between its ticks
// is the longest time the loop was kept from it. Beside it, the most
// processor time the main thread spent between two ticks: the part of a
// stall that is the program's own work, not the wait for a processor on a
// busy machine.

#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <functional>

inline qint64 mainThreadCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Runs the event loop until `running` turns false (and for at least
// `atLeastMs`) or limitMs have passed, with the probe ticking; the longest
// gap between ticks in milliseconds, and into *busiestMs (when given) the
// most processor time between two ticks.
inline double longestMainThreadGap(const std::function<bool()> &running, qint64 limitMs, qint64 atLeastMs = 0,
                                   double *busiestMs = nullptr) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, worst = 0, lastCpu = 0, busiest = 0;
  QTimer probe;
  probe.setInterval(5);
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    qint64 now = clock.nsecsElapsed(), cpu = mainThreadCpuNanoseconds();
    if (last) {
      worst = std::max(worst, now - last);
      busiest = std::max(busiest, cpu - lastCpu);
    }
    last = now;
    lastCpu = cpu;
  });
  probe.start();
  // Sleeps until the next event: the probe's own tick wakes it at least
  // every 5 ms. (The overload with a time limit ignores WaitForMoreEvents
  // and spins, which on a busy machine has the scheduler take the
  // processor away for tens of milliseconds: stalls of the probe's own.)
  while ((running() || clock.elapsed() < atLeastMs) && clock.elapsed() < limitMs)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (busiestMs) *busiestMs = std::max(*busiestMs, static_cast<double>(busiest) / 1e6);
  return static_cast<double>(worst) / 1e6;
}
