#pragma once
// The one way a screen asks the core for something: `work` runs on a worker
// queue, so a core that is slow to answer freezes no window, and `done`
// gets the work's result back on the main queue. Given an owner, `done`
// gets the owner too, and runs only while the owner still lives. A check
// of its own (a generation, say) stays in `done`.

#include <QPointer>
#include <type_traits>
#include <utility>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"

template <class Work, class Done>
void runOnWorkerThenMain(DispatchQueue &worker, Work work, Done done) {
  worker.async([work = std::move(work), done = std::move(done)] {
    if constexpr (std::is_void_v<std::invoke_result_t<const Work &>>) {
      work();
      MainQueue::shared().async([done] { done(); });
    } else {
      MainQueue::shared().async([done, result = work()] { done(result); });
    }
  });
}

// On the main queue, only while the owner lives: for a broadcast that may
// come on any thread, which holds the owner by a guard made on the owner's.
template <class Owner, class Done>
void runOnMainForOwner(QPointer<Owner> alive, Done done) {
  MainQueue::shared().async([alive, done = std::move(done)] {
    if (alive) done(*alive);
  });
}

template <class Owner, class Work, class Done>
void runOnWorkerThenOwner(DispatchQueue &worker, Owner *owner, Work work, Done done) {
  QPointer<Owner> alive(owner);
  if constexpr (std::is_void_v<std::invoke_result_t<const Work &>>) {
    runOnWorkerThenMain(worker, std::move(work), [alive, done = std::move(done)] {
      if (alive) done(*alive);
    });
  } else {
    runOnWorkerThenMain(worker, std::move(work), [alive, done = std::move(done)](const auto &result) {
      if (alive) done(*alive, result);
    });
  }
}
