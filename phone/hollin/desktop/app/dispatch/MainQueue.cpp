#include "phone/hollin/desktop/app/dispatch/MainQueue.h"

#include <QCoreApplication>
#include <QThread>

MainQueue &MainQueue::shared() {
  static MainQueue queue;
  return queue;
}

void MainQueue::async(DispatchWork work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

bool MainQueue::isMainThread() {
  QCoreApplication *app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}
