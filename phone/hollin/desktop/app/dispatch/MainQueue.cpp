#include "phone/hollin/desktop/app/dispatch/MainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <mutex>

namespace {

// The application that work may be posted to: set as it is constructed and
// cleared as its destruction begins, under the lock every post holds, so a
// worker never posts to an application on its way out. Never destroyed: a
// global queue's worker may still finish an item while the process exits.
struct Target {
  std::mutex mutex;
  QCoreApplication *app = nullptr;
};

Target &target() {
  static Target *t = new Target;
  return *t;
}

void closeTarget() {
  std::lock_guard<std::mutex> lock(target().mutex);
  target().app = nullptr;
}

void openTarget() {
  {
    std::lock_guard<std::mutex> lock(target().mutex);
    target().app = QCoreApplication::instance();
  }
  // Post routines run first thing in the application's destructor and are
  // forgotten once run, so each application registers anew.
  qAddPostRoutine(closeTarget);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(openTarget)

MainQueue &MainQueue::shared() {
  // Never destroyed either: a worker that outlives the exit handlers posts
  // to a queue that is still there and finds the application gone.
  static MainQueue *queue = new MainQueue;
  return *queue;
}

void MainQueue::async(DispatchWork work) {
  std::lock_guard<std::mutex> lock(target().mutex);
  if (!target().app) return;
  QMetaObject::invokeMethod(target().app, std::move(work), Qt::QueuedConnection);
}

bool MainQueue::isMainThread() {
  QCoreApplication *app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}
