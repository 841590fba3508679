#pragma once
// The one way a screen asks the core for something: `work` runs on a worker
// queue, so a core that is slow to answer freezes no window, and `done`
// gets the owner and the work's result back on the main queue, only while
// the owner still lives. A check of its own (a generation, say) stays in
// `done`.

#include <QPointer>
#include <type_traits>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"

template <class Owner, class Work, class Done>
void runOnWorkerThenOwner(DispatchQueue &worker, Owner *owner, Work work, Done done) {
  QPointer<Owner> alive(owner);
  worker.async([alive, work, done] {
    if constexpr (std::is_void_v<std::invoke_result_t<const Work &>>) {
      work();
      MainQueue::shared().async([alive, done] {
        if (alive) done(*alive);
      });
    } else {
      auto result = work();
      MainQueue::shared().async([alive, done, result] {
        if (alive) done(*alive, result);
      });
    }
  });
}
