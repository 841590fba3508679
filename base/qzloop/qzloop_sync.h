#pragma once
// Sync events: level-triggered flags that any thread may signal; while one
// is signalled and enabled, its loop calls its callback at every step.

#include <functional>

#include "base/qzc/debug/error.h"
#include "base/qzloop/qzloop.h"

struct qzloop_sync_event_waitable;
struct qzloop_sync_queue;
typedef void (*qzloop_sync_event_callback)(qzloop_sync_event_waitable *event, void *arg);

struct qzloop_sync_event_waitable {
  dlist_node link;
  bool queued;
  bool signalled;
  bool enabled;
  qzloop_sync_event_callback callback;
  void *arg;
  qzloop *loop;
  qzloop_sync_queue *queue;  // the loop's pending list, reachable from any thread
};

error_code qzloop_sync_event_register(qzloop *loop, qzloop_sync_event_callback callback, void *arg,
                                      qzloop_sync_event_waitable *event);
error_code qzloop_sync_event_unregister(qzloop *loop, qzloop_sync_event_waitable *event);
// Any thread.
error_code qzloop_sync_event_signal(qzloop_sync_event_waitable *event);
error_code qzloop_sync_event_reset(qzloop_sync_event_waitable *event);
error_code qzloop_sync_event_enable(qzloop_sync_event_waitable *event);
error_code qzloop_sync_event_disable(qzloop_sync_event_waitable *event);

namespace qz::base::qzloop {

// A sync event that owns its registration and calls a stored callable.
class sync_event_guard {
 public:
  sync_event_guard(::qzloop *loop, std::function<void()> callable);
  ~sync_event_guard();
  sync_event_guard(const sync_event_guard &) = delete;
  sync_event_guard &operator=(const sync_event_guard &) = delete;

  void signal();
  void reset();

 private:
  static void dispatch(qzloop_sync_event_waitable *event, void *arg);

  ::qzloop *loop_;
  qzloop_sync_event_waitable event_{};
  std::function<void()> callable_;
};

}  // namespace qz::base::qzloop
