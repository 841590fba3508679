#pragma once
// The phone logger's records: the queue that producers fill, the thread's
// configuration copies, and the pool of formatted lines.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/dlist.h"
#include "base/qzc/ds/freelist.h"
#include "base/qzc/ds/slist.h"
#include "base/qzc/os/fifo_alloc.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"
#include "phone/logger/phone_logger.h"

enum : uint32_t {
  PHLOG_ITEM_RECORD = 1,
  PHLOG_ITEM_CONFIG = 2,
};

constexpr size_t PHLOG_ITEM_MEMORY = 102400;
constexpr size_t PHLOG_ENVELOPE = 14;
constexpr size_t PHLOG_MIN_FREE = 512;
constexpr int PHLOG_SOURCES = 9;
constexpr size_t PHLOG_POOL_LINES = 10240;
constexpr size_t PHLOG_BODY_MAX = 32767;
constexpr size_t PHLOG_BUFFER = 32768;

struct phlog_item {
  slist_node link;
  uint32_t kind;
  uint16_t length;  // envelope and record
  uint8_t data[];
};

struct phlog_config {
  uint32_t version;
  uint32_t rate_limit;  // bits per second; 0: no limit
  uint32_t chunk;
  char suid[33];
  char serial[33];
  uint8_t mac[6];
  char server_url[384];
  phone_logger_proxy_settings proxy;
  uint32_t message_wait_ms;
  char levels[512];
  char user_agent[384];
};

struct phlog_line {
  dlist_node link;
  int source, thread, level, seconds, microseconds;
  int entity_length;
  char entity[128];
  int line_length;
  char line[768];
};

struct phone_logger {
  // Shared with producers, under cond.
  os_cond cond;
  slist queue;
  fifo_alloc_t fifo;
  uint8_t *item_memory;
  uint32_t sequence;
  phlog_config incoming;
  int wake_fd;
  bool started;

  // The output that feeds the queue: its levels are the lower of those its
  // owner asked for and those the thread ships, so that no line the thread
  // would drop is formatted. Under feed_lock.
  os_lock feed_lock;
  debug_output *feed;
  debug_output feed_asked;  // never opened: holds per-tag levels only
  int32_t shipped[DEBUG_MAX + 1];

  // The thread's own.
  qz_thread thread;
  phlog_config config;
  char user_agent[384];
  debug_output levels;  // never opened: holds per-tag levels only
  phlog_line *pool_memory;
  freelist pool;
  size_t pool_free;
  dlist to_send;
  dlist pending;
  uint32_t last_sequence[PHLOG_SOURCES];
  char body[PHLOG_BUFFER];
  uint8_t compressed[PHLOG_BUFFER];
  char url[512];
  char post_url[520];
  CURL *easy;
  CURLM *multi;
  curl_slist *headers;
  char curl_error[CURL_ERROR_SIZE];
  bool post_pending;
  // The body being handed to libcurl, at the rate of the configuration.
  const uint8_t *upload;
  size_t upload_size, upload_done;
  qz_time upload_start;
  uint32_t upload_rate, upload_chunk;
  bool message_timer_enabled;
  qz_time message_timer;
  qz_time error_timer;  // 0: off
  int failures;
  int skipped;
  qz_time first_skipped, last_skipped;
};

// The thread's body; never returns.
void phone_logger_run(phone_logger *logger);

// On the "Phone Logger" thread, after its levels changed.
void phlog_shipped_levels_changed(phone_logger *logger);
// On the "Phone Logger" thread.
void phlog_process_record(phone_logger *logger, const uint8_t *data, size_t length);
void phlog_ship(phone_logger *logger, int source, int thread, int level, const timeval *time, int tag,
                const char *function, int line, const char *message);
void phlog_flush(phone_logger *logger, bool force);
void phlog_post_finished(phone_logger *logger, bool success);
// The thread's working copy becomes next; the level string and user agent
// are applied once.
void phlog_apply_config(phone_logger *logger, const phlog_config *next);
void phlog_rebuild_headers(phone_logger *logger);
void phlog_pool_init(phone_logger *logger);
// Hands size bytes (the body of body_size bytes, compressed or not) to
// libcurl as one POST.
void phlog_start_post(phone_logger *logger, size_t body_size, const void *data, size_t size, bool compressed,
                      int lines);
// Arms the error timer for the next consecutive failure.
void phlog_failure_backoff(phone_logger *logger);
