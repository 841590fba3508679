// The "Phone Logger" thread: drains the queue, keeps the message and error
// timers, and drives the one POST at a time through libcurl's multi
// interface at the configured bit rate.
#include <poll.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

#include "base/qzc/os/os_socket.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/logger/phone_logger_internal.h"

namespace {

// Sends queued log records to the log server from one loop, phone_logger_run. Each pass sleeps
// until a timer, libcurl or the wake descriptor needs it, flushes for expired timers, lets libcurl
// work if the bit rate allows, and drains the queue last. phlog_start_post fills the upload fields
// and sets up the one easy handle; read_body advances upload_done, from which rate_hold_ms works
// out the pause. read_multi_messages takes the handle off before it reports the result, so that a
// later POST can reuse it. In this code the queue and l->incoming are touched only under l->cond.
constexpr int64_t ONE_DAY_MS = 24LL * 3600 * 1000;
constexpr int64_t BACKOFF_MS[] = {500, 1000, 5000, 30000, 120000};

// A time already past gives 0, because a negative timeout would make poll wait without end.
int64_t ms_until(qz_time when, qz_time now) {
  int64_t ms = qz_dur_to_ms(when - now);
  return ms < 0 ? 0 : ms;
}

// Relies on upload_done never exceeding upload_size, as the unsigned subtraction would wrap. Gives
// 0 once the whole body has been handed over.
size_t next_read(const phone_logger *l) {
  size_t left = l->upload_size - l->upload_done;
  return left < l->upload_chunk ? left : l->upload_chunk;
}

// While a body is being handed over: milliseconds to hold back so that the
// bit rate stays at the limit, or -1 when there is no need to.
int64_t rate_hold_ms(const phone_logger *l, qz_time now) {
  // A fully handed over body is not held back either: libcurl must still run to collect the
  // server's answer.
  if (!l->post_pending || l->upload_rate == 0 || l->upload_done >= l->upload_size) return -1;
  int64_t elapsed_us = qz_dur_to_us(now - l->upload_start);
  uint64_t bits = static_cast<uint64_t>(l->upload_done) * 8;
  // Under one millisecond counts as a full one, which also keeps the division away from zero. 2000
  // bytes after 500000 us give 16000 * 1000000 / 500000 = 32000 bits per second.
  uint64_t achieved = elapsed_us < 1000 ? bits * 1000 : bits * 1000000 / static_cast<uint64_t>(elapsed_us);
  if (achieved < l->upload_rate) return -1;
  // When the next read may go without passing the limit.
  int64_t due_us = static_cast<int64_t>((l->upload_done + next_read(l)) * 8 * 1000000ULL / l->upload_rate);
  // At a limit of 80000 bps with 2000 bytes sent and 1000 to come, the read is due at 3000 * 8 *
  // 1000000 / 80000 = 300000 us; with 100000 us elapsed the wait is 200 ms.
  int64_t wait = (due_us - elapsed_us) / 1000;
  // A remainder below 1 ms would round to 0 and make the loop spin instead of sleeping.
  return wait < 1 ? 1 : wait;
}

// Takes every queued item; records are processed without the lock.
void drain(phone_logger *l) {
  os_cond_obtain(&l->cond);
  while (auto *item = static_cast<phlog_item *>(slist_pop_front(&l->queue))) {
    if (item->kind == PHLOG_ITEM_RECORD) {
      // The lock is dropped for the slow part so that other threads can go on queueing; the item
      // is already off the list, and it returns to the fifo only after the lock is taken again.
      os_cond_release(&l->cond);
      phlog_process_record(l, item->data, item->length);
      os_cond_obtain(&l->cond);
    }
    fifo_alloc_free(&l->fifo, item);
  }
  bool changed = l->incoming.version != l->config.version;
  phlog_config next = l->incoming;
  // Applied once: cleared in both copies.
  l->incoming.levels[0] = 0;
  // The copy in next was made before this, so it still carries the value to phlog_apply_config.
  l->incoming.user_agent[0] = 0;
  uint64_t ignored;
  // Without this read the descriptor would stay readable and every later poll would return at
  // once.
  os_eventfd_read(l->wake_fd, &ignored);
  os_cond_broadcast(&l->cond);
  os_cond_release(&l->cond);
  // Outside the lock: applying may log, and logging queues.
  if (changed) phlog_apply_config(l, &next);
}

void read_multi_messages(phone_logger *l) {
  int left;
  CURLMsg *m = curl_multi_info_read(l->multi, &left);
  if (!m) return;
  if (m->msg != CURLMSG_DONE || m->easy_handle != l->easy) {
    QZ_INFO(DEBUG_PLOGGER, "Got CURL multi msg: unknown %d", static_cast<int>(m->msg));
    return;
  }
  // Copied out now because the message does not outlive curl_multi_remove_handle below.
  CURLcode result = m->data.result;
  long status = 0;
  curl_easy_getinfo(l->easy, CURLINFO_RESPONSE_CODE, &status);
  // Other answers count as failures even if the transfer itself went well, for instance a 202 or a
  // redirect.
  bool success = result == CURLE_OK && (status == 200 || status == 201 || status == 204);
  if (success) {
    QZ_DEBUG(DEBUG_PLOGGER, "POST completed: HTTP status code %d. Sent %d messages, %d remaining.",
             static_cast<int>(status), static_cast<int>(dlist_size(&l->pending)),
             static_cast<int>(dlist_size(&l->to_send)));
  } else if (result != CURLE_OK) {
    QZ_WARN(DEBUG_PLOGGER, "POST failed: %s (%d) (detailed: %s).", curl_easy_strerror(result),
            static_cast<int>(result), l->curl_error);
  } else {
    QZ_WARN(DEBUG_PLOGGER, "POST failed: HTTP status code %d.", static_cast<int>(status));
  }
  // The handle has to leave the multi handle first: phlog_start_post adds the same one again, and
  // libcurl refuses a handle that is still added.
  CURLMcode removed = curl_multi_remove_handle(l->multi, l->easy);
  QZ_ASSERT(removed == CURLM_OK, "mres == CURLM_OK: ");
  l->post_pending = false;
  phlog_post_finished(l, success);
}

// Returning 0 tells libcurl that the body is complete, which happens once upload_done reaches
// upload_size.
size_t read_body(char *buffer, size_t size, size_t count, void *data) {
  auto *l = static_cast<phone_logger *>(data);
  size_t n = next_read(l);
  if (n > size * count) n = size * count;
  memcpy(buffer, l->upload + l->upload_done, n);
  l->upload_done += n;
  return n;
}

// libcurl sends the body again (a reused connection that was closed).
int rewind_body(void *data, curl_off_t offset, int origin) {
  auto *l = static_cast<phone_logger *>(data);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > l->upload_size) return CURL_SEEKFUNC_CANTSEEK;
  l->upload_done = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Any count other than the full one would make libcurl abort the transfer with a write error.
size_t discard_answer(char *, size_t size, size_t count, void *) {
  QZ_TRACE(DEBUG_PLOGGER, "HTTP request returned %zd bytes", size * count);
  return size * count;
}

curl_socket_t open_socket(void *, curlsocktype, curl_sockaddr *address) {
  // The runtime's sockets are close-on-exec.
  return os_socket(address->family, address->socktype, address->protocol);
}

int close_socket(void *, curl_socket_t socket) { return os_close_socket(socket); }

// The system's authorities plus the service's own.
CURLcode add_service_ca(CURL *, void *ssl_ctx, void *) {
  // Runs on the TLS context libcurl has prepared, so the file adds to its store. A load failure is
  // only logged, and the handshake goes on with the authorities already there.
  const char *ca = phone_tls_service_ca_file();
  if (ca && X509_STORE_load_file(SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(ssl_ctx)), ca) != 1)
    QZ_WARN(DEBUG_PLOGGER, "Failed to add the service CA to the log server's trust");
  return CURLE_OK;
}

void must(CURLcode result) {
  QZ_ASSERT(result == CURLE_OK, "res == CURLE_OK: CURL error: %s", curl_easy_strerror(result));
}

}  // namespace

// Must not run while a transfer uses the list, since libcurl keeps the pointer without copying the
// strings. The empty Expect entry removes libcurl's own header, which could delay the body until
// the server answers.
void phlog_rebuild_headers(phone_logger *l) {
  curl_slist_free_all(l->headers);
  char agent[512];
  snprintf(agent, sizeof agent, "User-Agent: curl/%s (%s)", "7.54.0", l->user_agent);
  l->headers = curl_slist_append(nullptr, "Expect:");
  l->headers = curl_slist_append(l->headers, "Content-Type: text/plain");
  l->headers = curl_slist_append(l->headers, agent);
}

// Call only when no POST is pending. The bytes at data are not copied, so they must stay valid
// until the transfer ends; body_size and lines serve the log message alone.
void phlog_start_post(phone_logger *l, size_t body_size, const void *data, size_t size, bool compressed, int lines) {
  l->upload = static_cast<const uint8_t *>(data);
  l->upload_size = size;
  l->upload_done = 0;
  l->upload_start = time_internal_clock();
  l->upload_rate = l->config.rate_limit;
  // A chunk of 0 would make read_body return 0 and end the body before its first byte.
  l->upload_chunk = l->config.chunk ? l->config.chunk : 1;
  const char *url = l->url;
  if (compressed) {
    snprintf(l->post_url, sizeof l->post_url, "%s%sc=1", l->url, strchr(l->url, '?') ? "&" : "?");
    url = l->post_url;
  }
  // The query names the SUID, a credential of the service: only the server is logged.
  QZ_DEBUG(DEBUG_PLOGGER, "HTTP POST %s: %d messages in %d bytes (%d %s) @ %d bps", l->config.server_url, lines,
           static_cast<int>(body_size), static_cast<int>(size),
           compressed ? "compressed" : "uncompressed", static_cast<int>(l->upload_rate));
  CURL *e = l->easy;
  // Drops the options of the previous POST, including the pointer to the header list that the next
  // call frees, so every option has to be set again below.
  curl_easy_reset(e);
  phlog_rebuild_headers(l);
  must(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, l->curl_error));
  must(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket));
  must(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, close_socket));
  must(curl_easy_setopt(e, CURLOPT_READFUNCTION, read_body));
  must(curl_easy_setopt(e, CURLOPT_READDATA, l));
  must(curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, rewind_body));
  must(curl_easy_setopt(e, CURLOPT_SEEKDATA, l));
  must(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard_answer));
  must(curl_easy_setopt(e, CURLOPT_URL, url));
  must(curl_easy_setopt(e, CURLOPT_HTTPHEADER, l->headers));
  // The log server is verified like any other: chain and host name.
  must(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  must(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  must(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  must(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_service_ca));
  must(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http"));
  must(curl_easy_setopt(e, CURLOPT_POST, 1L));
  // With no fields given, libcurl fetches the body through read_body; the size set next lets it
  // announce the length.
  must(curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr));
  must(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(size)));
  if (l->config.proxy.type == 2) {
    char proxy[256];
    qz_sock_addr_write(&l->config.proxy.address, proxy, sizeof proxy);
    must(curl_easy_setopt(e, CURLOPT_PROXY, proxy));
    must(curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS4)));
  } else {
    // Only the configured proxy: none from the environment.
    must(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  }
  l->curl_error[0] = 0;
  CURLMcode added = curl_multi_add_handle(l->multi, e);
  QZ_ASSERT(added == CURLM_OK, "curl_multi_add_handle: %s", curl_multi_strerror(added));
  l->post_pending = true;
  l->message_timer_enabled = false;
}

void phone_logger_run(phone_logger *l) {
  qz_thread_mark_ignored();
  phlog_rebuild_headers(l);
  for (;;) {
    qz_time now = time_internal_clock();
    // Upper bound of a sleep; 86400000 ms still fits the int that the poll calls take.
    int64_t timeout = ONE_DAY_MS;
    if (l->message_timer_enabled && ms_until(l->message_timer, now) < timeout) timeout = ms_until(l->message_timer, now);
    if (l->error_timer && ms_until(l->error_timer, now) < timeout) timeout = ms_until(l->error_timer, now);
    int64_t hold = rate_hold_ms(l, now);
    pollfd wake{l->wake_fd, POLLIN, 0};
    // During a hold only the wake descriptor is watched. The upload socket is probably writable,
    // and polling it would end the pause early.
    if (hold >= 0) {
      if (hold < timeout) timeout = hold;
      if (poll(&wake, 1, static_cast<int>(timeout)) < 0 && errno != EINTR) QZ_ASSERT(0, "0: os_select() failed: %m");
    } else {
      long curl_timeout = -1;
      curl_multi_timeout(l->multi, &curl_timeout);
      if (curl_timeout >= 0 && curl_timeout < timeout) timeout = curl_timeout;
      curl_waitfd extra{l->wake_fd, CURL_WAIT_POLLIN, 0};
      CURLMcode r = curl_multi_poll(l->multi, &extra, 1, static_cast<int>(timeout), nullptr);
      QZ_ASSERT(r == CURLM_OK, "0: os_select() failed: %s", curl_multi_strerror(r));
      // Brings both ways of waiting to one flag, which decides about drain at the end of the pass.
      wake.revents = static_cast<short>(extra.revents ? POLLIN : 0);
    }
    now = time_internal_clock();
    if (l->message_timer_enabled && l->message_timer <= now) {
      // Cleared before the flush, so that a timer set during the flush survives.
      l->message_timer_enabled = false;
      phlog_flush(l, true);
    }
    if (l->error_timer && l->error_timer <= now) {
      l->error_timer = 0;
      phlog_flush(l, true);
    }
    // Checked again with a fresh time, as the flushes above may have started a POST or used up the
    // rest of the hold.
    if (rate_hold_ms(l, time_internal_clock()) < 0) {
      int running;
      CURLMcode r = curl_multi_perform(l->multi, &running);
      QZ_ASSERT(r == CURLM_OK, "mres == CURLM_OK: ");
      read_multi_messages(l);
    }
    if (wake.revents) drain(l);
  }
}

void phlog_failure_backoff(phone_logger *l) {
  // Failures 0, 1, 2 and 3 wait 500, 1000, 5000 and 30000 ms; from the fifth failure in a row on,
  // index stays at 4 and the wait at 120000 ms.
  int index = l->failures < 5 ? l->failures : 4;
  l->failures++;
  l->error_timer = time_internal_clock() + qz_dur_from_ms(BACKOFF_MS[index]);
}
