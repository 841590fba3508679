#include "phone/hollin/desktop/app/dispatch/MainTimer.h"

#include <QTimer>

struct MainTimer::Clock {
  QTimer timer;
};

MainTimer::MainTimer(std::chrono::milliseconds interval, std::function<void()> fired) : clock_(new Clock) {
  clock_->timer.setSingleShot(true);
  clock_->timer.setInterval(interval);
  QObject::connect(&clock_->timer, &QTimer::timeout, [fired = std::move(fired)] { fired(); });
}

MainTimer::~MainTimer() { clock_->timer.stop(); }

void MainTimer::start() { clock_->timer.start(); }

void MainTimer::stop() { clock_->timer.stop(); }

bool MainTimer::isActive() const { return clock_->timer.isActive(); }
