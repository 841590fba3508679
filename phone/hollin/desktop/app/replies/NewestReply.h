#pragma once
// Typed searches as the user types: each search is numbered on the main
// thread, sent from a worker queue, and its record handed back on the main
// thread only while no newer search has started. The core does not echo a
// request's tag, so an older reply that arrives late is known only by its
// number, and is dropped with a line in the log.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

template <class Request>
class NewestReply {
 public:
  using Record = typename Request::ResponseType;
  using Done = std::function<void(std::optional<Record>)>;

  // `main` is where numbers are given and records handed back.
  explicit NewestReply(DispatchQueue &worker = globalQueue(DispatchQos::userInitiated),
                       DispatchQueue &main = MainQueue::shared())
      : worker_(worker), main_(main) {}
  // A reply still on its way after this is dropped.
  ~NewestReply() { latest_->fetch_add(1); }
  NewestReply(const NewestReply &) = delete;
  NewestReply &operator=(const NewestReply &) = delete;

  // Starts the search; `done` runs on the main queue with its record (or
  // none after a failure) unless a newer search was started meanwhile.
  // Call on the main thread.
  void start(Request request, Done done) {
    uint64_t number = latest_->fetch_add(1) + 1;
    std::shared_ptr<std::atomic<uint64_t>> latest = latest_;
    DispatchQueue *main = &main_;
    worker_.async([request = std::move(request), done = std::move(done), number, latest, main]() mutable {
      std::optional<Record> record = request.send();
      main->async([record = std::move(record), done = std::move(done), number, latest, action = request.action()] {
        if (latest->load() != number) {
          logInfo("ECAPI", "send()", "Dropped an older reply to " + action + " (search " + std::to_string(number) + ")");
          return;
        }
        done(record);
      });
    });
  }

  // The number of the newest search started.
  uint64_t latest() const { return latest_->load(); }

 private:
  DispatchQueue &worker_;
  DispatchQueue &main_;
  // Shared with the replies on their way, which may outlive this.
  std::shared_ptr<std::atomic<uint64_t>> latest_ = std::make_shared<std::atomic<uint64_t>>(0);
};
