#pragma once
// Every wait in a test ends at a deadline, so that a regression fails the
// test with a message instead of holding the run until ctest's time-out.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// Long enough for a loaded sanitizer build, well under ctest's time-out.
constexpr std::chrono::seconds test_wait_limit{30};

// Polls until `done()` holds; false when the deadline passed first. A
// condition that starts a process or reads a file asks less often (`every`).
template <class Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit = test_wait_limit,
                std::chrono::microseconds every = std::chrono::microseconds(100)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Reaps a child; one still running at the deadline is killed first (its
// status then reads as killed by SIGKILL). -1 when there is no such child.
inline int wait_child(pid_t pid, std::chrono::milliseconds limit = test_wait_limit) {
  int status = -1;
  pid_t r = 0;
  if (!wait_until([&] { return (r = waitpid(pid, &status, WNOHANG)) != 0 && !(r < 0 && errno == EINTR); },
                  limit)) {
    kill(pid, SIGKILL);
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  return r == pid ? status : -1;
}

// Guards calls that cannot be given a deadline of their own (a join, a
// blocking pop): if the scope is still running at the deadline, a thread
// that will never return can be neither joined nor left behind, so the
// test program ends with a message naming what hung.
class test_deadline {
 public:
  explicit test_deadline(const char *what, std::chrono::milliseconds limit = test_wait_limit)
      : watcher_([this, what, limit] {
          std::unique_lock<std::mutex> l(mu_);
          if (!cv_.wait_for(l, limit, [this] { return over_; })) {
            fprintf(stderr, "test deadline passed: %s\n", what);
            std::abort();
          }
        }) {}
  ~test_deadline() {
    {
      std::lock_guard<std::mutex> l(mu_);
      over_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }
  test_deadline(const test_deadline &) = delete;
  test_deadline &operator=(const test_deadline &) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;
  std::thread watcher_;
};
