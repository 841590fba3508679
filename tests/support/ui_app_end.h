#pragma once
// Ends a QApplication that another of the same process may follow (one per
// suite). Qt's animation clock lives on with the thread: the last animation
// to go asks it to stop by posted calls, and those calls, dropped with the
// application's events, would leave the clock counting as running while its
// timer went with the application's event dispatcher, so that the next
// application's animations stood still. The posted work runs first.

#include <QApplication>
#include <QEvent>

inline void ui_end_application(QApplication *&app) {
  // Each round delivers what the one before posted: a widget's deferred
  // deletion ends its animations, their timer then posts the clock's stop.
  for (int round = 0; app != nullptr && round < 4; round++) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents();
  }
  delete app;
  app = nullptr;
}
