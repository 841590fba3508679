#pragma once
// The main queue: work run on the thread of the Qt event loop, in order.

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"

class MainQueue : public DispatchQueue {
 public:
  static MainQueue &shared();
  // Needs a QCoreApplication; items wait in Qt's queue until its loop runs.
  void async(DispatchWork work) override;
  // True on the application's thread (false when there is no application).
  static bool isMainThread();
};
