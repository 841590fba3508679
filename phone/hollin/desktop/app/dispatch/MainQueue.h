#pragma once
// The main queue: work run on the thread of the Qt event loop, in order.

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"

class MainQueue : public DispatchQueue {
 public:
  static MainQueue &shared();
  // Items wait in Qt's queue until the application's loop runs. Work given
  // while there is no application, or once its destruction has begun, is
  // dropped (on the caller's thread).
  void async(DispatchWork work) override;
  // True on the application's thread (false when there is no application).
  static bool isMainThread();
};
