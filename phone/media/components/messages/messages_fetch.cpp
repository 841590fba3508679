// The hand-off of the player's ranged GETs to the phone loop.
#include "phone/media/components/messages/messages_fetch.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/qzc/debug/debug.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/common/ploop/ploop.h"
#include "phone/net/http/http.h"

namespace {

// Carries one request at a time from the player's thread to the phone loop and its outcome back,
// under one lock. A start or cancel raises `asked` and posts an empty message; request_posted()
// then drops the running GET, starts the new one and sets `handled`. A 10 ms timer polls the HTTP
// client and publishes the result, which the player reads by polling the status.
// messages_fetch_init() must come first, since it creates the timer and registers the handler.
struct fetch_shared {
  std::mutex lock;
  std::condition_variable handled_cond;
  uint64_t asked;    // newest request of the player
  uint64_t handled;  // newest request the phone loop acted on
  bool cancel;
  qz_sock_addr server;
  bool through_tunnel;
  char path[256];
  int64_t offset;
  uint8_t *destination;
  size_t length;
  int status;
  int64_t received, total;
  const char *error_text;
  // Phone loop only.
  bool running;
  uint64_t running_request;
  qzloop_timer poll;
};

fetch_shared f;

// Drops the result of a superseded GET. If request 7 finishes after the player asked for 8, the
// status stays that of 8.
void publish(uint64_t request, int status, int64_t received, int64_t total, const char *error_text) {
  std::lock_guard<std::mutex> g(f.lock);
  if (request != f.asked) return;
  f.status = status;
  f.received = received;
  f.total = total;
  f.error_text = error_text;
}

void poll_fired(qzloop_timer *, void *) {
  if (!f.running) {
    qzloop_timer_cancel(&f.poll);
    return;
  }
  int status = http_request_get_status();
  if (status == HTTP_STATUS_IN_PROGRESS) return;
  f.running = false;
  qzloop_timer_cancel(&f.poll);
  if (status == HTTP_STATUS_COMPLETED)
    publish(f.running_request, status, http_response_get_received(), http_response_get_content_range(), "");
  else
    publish(f.running_request, status, 0, 0, http_request_get_error_str(http_request_get_error()));
}

void request_posted(qzloop_message *, void *) {
  std::unique_lock<std::mutex> g(f.lock);
  // Posts can outnumber the work. When a cancel (4) and a start (5) are both waiting, the first
  // message handles 5 and the second finds nothing left to do.
  if (f.handled == f.asked) return;
  uint64_t request = f.asked;
  bool cancel = f.cancel;
  qz_sock_addr server = f.server;
  bool tunnel = f.through_tunnel;
  char path[sizeof f.path];
  memcpy(path, f.path, sizeof path);
  int64_t offset = f.offset;
  uint8_t *destination = f.destination;
  size_t length = f.length;
  // The HTTP client is called without the lock, so a status call does not wait for it. The copies
  // above stay valid if a new request arrives meanwhile.
  g.unlock();
  // Another user of the phone's HTTP client may own the request by now;
  // only the player's own is abandoned.
  if (f.running) http_request_cancel();
  f.running = false;
  bool started = false;
  if (!cancel) started = http_partial_get(&server, tunnel, path, offset, destination, length);
  if (started) {
    f.running = true;
    f.running_request = request;
    qzloop_timer_schedule_interval(&f.poll, qz_dur_from_ms(10), poll_fired, nullptr);
  }
  g.lock();
  // Set after the old GET was cancelled, because messages_fetch_cancel() takes it as the sign that
  // the old destination is free.
  f.handled = request;
  if (!cancel && !started && request == f.asked) {
    f.status = HTTP_STATUS_FAILED;
    f.error_text = "request not started";
  }
  g.unlock();
  f.handled_cond.notify_all();
}

}  // namespace

void messages_fetch_init() {
  qzloop_timer_create(ploop_get(), "messages_fetch", &f.poll);
  ploop_message_listen_simple(PMSG_MESSAGES_FETCH, request_posted, nullptr);
  f.status = HTTP_STATUS_COMPLETED;
}

void messages_fetch_start(const qz_sock_addr *server, bool through_tunnel, const char *path, int64_t offset,
                          uint8_t *destination, size_t length) {
  {
    std::lock_guard<std::mutex> g(f.lock);
    f.asked++;
    f.cancel = false;
    f.server = *server;
    f.through_tunnel = through_tunnel;
    snprintf(f.path, sizeof f.path, "%s", path);
    f.offset = offset;
    f.destination = destination;
    f.length = length;
    f.status = HTTP_STATUS_IN_PROGRESS;
    f.received = f.total = 0;
    f.error_text = "";
  }
  ploop_message_post_empty(PMSG_MESSAGES_FETCH);
}

// Counts as a request of its own, so a late result of the old GET no longer matches `asked`. Do
// not call it on the phone loop, which would be waiting for itself until the two seconds are up.
bool messages_fetch_cancel() {
  uint64_t request;
  {
    std::lock_guard<std::mutex> g(f.lock);
    request = ++f.asked;
    f.cancel = true;
    f.status = HTTP_STATUS_COMPLETED;
    f.received = 0;
  }
  ploop_message_post_empty(PMSG_MESSAGES_FETCH);
  std::unique_lock<std::mutex> g(f.lock);
  bool answered = f.handled_cond.wait_for(g, std::chrono::seconds(2), [&] { return f.handled >= request; });
  if (!answered) QZ_WARN(DEBUG_MESSAGE, "The phone loop did not abandon the download in time");
  return answered;
}

int messages_fetch_status(int64_t *received, int64_t *total, const char **error_text) {
  std::lock_guard<std::mutex> g(f.lock);
  *received = f.received;
  *total = f.total;
  if (error_text) *error_text = f.error_text;
  return f.status;
}
