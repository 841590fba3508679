// The producer side of the phone logger: any thread queues records and
// configuration changes for the "Phone Logger" thread. An enqueue is one
// allocation from the item memory, a copy and a write to the wake descriptor.
#include "phone/logger/phone_logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/os_socket.h"
#include "phone/logger/phone_logger_internal.h"

phone_logger phlog;
debug_output *phone_logger_debug_output;

// Four minutes and five seconds. The default text in the option registration below repeats this
// number, so change both together.
int32_t opt_message_wait_ms = 245000;
const char *opt_log_server_url;

namespace {

cmdline_int_storage message_wait_storage = {0, INT32_MAX, &opt_message_wait_ms};

QZ_INITDATA(phone_logger_register_options) {
  cmdline_option_register("message_wait_ms", cmdline_int_handler, CMDLINE_REQUIRED_ARGUMENT, &message_wait_storage,
                          "How long log lines are gathered before they are sent to the log server, in "
                          "milliseconds.", "245000");
  cmdline_option_register("log_server_url", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_log_server_url,
                          "Log server (URL) used when the service names none", nullptr);
}

// Writes the low 16 bits, high byte first, and drops the rest. put_be32 relies on that for its
// second half: 0x0100010A becomes 01 00 01 0A.
void put_be16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}

constexpr size_t ITEM_ALIGN = alignof(phlog_item);

// Under the lock: a configuration item unless one is waiting already.
void config_changed(phone_logger *logger) {
  // Raised on every change, even when no item is queued for it, so the version tells one state of
  // the settings from the next.
  logger->incoming.version++;
  // Any waiting item will do, a record included: the queue was empty when the first one was added,
  // and that already wrote to the wake descriptor.
  if (!slist_empty(&logger->queue)) return;
  auto *item = static_cast<phlog_item *>(fifo_alloc_aligned(&logger->fifo, sizeof(phlog_item), ITEM_ALIGN));
  QZ_ASSERT(item, "msg: Invalid state: empty queue, and fifo_alloc failed");
  item->kind = PHLOG_ITEM_CONFIG;
  // The item carries no settings. They stay in logger->incoming, so several changes made before
  // the thread wakes need only one item.
  item->length = 0;
  slist_push_back_i(&logger->queue, item);
  os_eventfd_write(logger->wake_fd, 1);
}

// Taking the array by reference lets the compiler supply its size. Longer text is cut to N - 1
// characters and still terminated, and a null pointer stores an empty string.
template <size_t N>
void copy_text(char (&to)[N], const char *text) {
  snprintf(to, N, "%s", text ? text : "");
}

// Runs change on the incoming configuration under the lock.
template <class Change>
void configure(phone_logger *logger, Change change) {
  // Before initialisation the lock does not exist yet, so the change is dropped, not kept for
  // later.
  if (!logger->started) return;
  os_cond_obtain(&logger->cond);
  // The change and its version step happen under one hold of the lock, so another holder of it
  // cannot see the one without the other.
  change(&logger->incoming);
  config_changed(logger);
  os_cond_release(&logger->cond);
}

// Declared ahead because phone_logger_initialise passes it to the new thread; the body is at the
// end.
void *logger_main(void *argument);

}  // namespace

// Builds everything the producers and the thread share, then starts the thread. A repeated call
// returns success at once, but started is tested without a lock, so two threads must not make the
// first call together.
error_code phone_logger_initialise(phone_logger *logger) {
  if (logger->started) return ERROR_SUCCESS;
  debug_set_all(&logger->levels, DEBUG_LEVEL_ERROR);
  // This file reports its own errors under DEBUG_PLOGGER, so that tag is the exception to the
  // error level set for the others.
  debug_set_by_id(&logger->levels, DEBUG_PLOGGER, DEBUG_LEVEL_NONE);
  snprintf(logger->levels.name, sizeof logger->levels.name, "unused");
  os_lock_init(&logger->feed_lock);
  // Needs both the levels set above and feed_lock, which it takes itself.
  phlog_shipped_levels_changed(logger);
  dlist_init(&logger->to_send);
  dlist_init(&logger->pending);
  phlog_pool_init(logger);
  slist_init(&logger->queue);
  os_cond_init(&logger->cond);
  logger->wake_fd = os_eventfd(0, QZ_EFD_NONBLOCK);
  QZ_ASSERT(logger->wake_fd >= 0, "phlog->log_queue_eventfd >= 0: ");
  logger->user_agent[0] = 0;
  logger->incoming = {};
  logger->incoming.version = 1;
  logger->incoming.rate_limit = 50000;
  logger->incoming.chunk = 1000;
  logger->incoming.message_wait_ms = static_cast<uint32_t>(opt_message_wait_ms);
  // Both copies start equal at version 1; the first setter call moves only incoming, to version 2.
  logger->config = logger->incoming;
  // The first batch goes out at most five minutes after start.
  logger->message_timer_enabled = true;
  logger->message_timer = time_internal_clock() + qz_dur_from_secs(300);
  // Queued items all come from this one block, which bounds the memory that waiting records can
  // use.
  logger->item_memory = static_cast<uint8_t *>(malloc(PHLOG_ITEM_MEMORY));
  QZ_ASSERT(logger->item_memory, "phlog->log_queue_item_mem: ");
  fifo_alloc_init(&logger->fifo, logger->item_memory, PHLOG_ITEM_MEMORY);
  curl_global_init(CURL_GLOBAL_ALL);
  logger->easy = curl_easy_init();
  QZ_ASSERT(logger->easy, "curl_http: ");
  logger->multi = curl_multi_init();
  QZ_ASSERT(logger->multi, "curl_multi: ");
  // Set only once the lock, queue and item memory exist, because the queueing functions test it
  // before touching them, and before the thread is created.
  logger->started = true;
  return qz_thread_create(&logger->thread, logger_main, logger, "Phone Logger", -1);
}

// Queues a copy of the record behind an envelope and never waits for room. If the record is too
// large or the item memory is full, it is dropped without an error to the caller.
void phone_logger_send_log_message(phone_logger *logger, int source, const void *record, size_t length) {
  if (!logger->started) return;
  os_cond_obtain(&logger->cond);
  // Counted before the allocation, so a dropped record leaves a gap: if number 7 finds no room,
  // the next one queued carries 8.
  uint32_t sequence = ++logger->sequence;
  size_t total = PHLOG_ENVELOPE + length;
  // The item and the envelope both hold the total in 16 bits, so envelope and record together may
  // reach 65535 bytes at most.
  auto *item = total <= UINT16_MAX ? static_cast<phlog_item *>(fifo_alloc_aligned(
                                         &logger->fifo, sizeof(phlog_item) + total, ITEM_ALIGN))
                                   : nullptr;
  if (item) {
    item->kind = PHLOG_ITEM_RECORD;
    item->length = static_cast<uint16_t>(total);
    uint8_t *e = item->data;
    // The fields fill bytes 0 to 13, big-endian: a constant word, the total including the envelope
    // itself, a zero, the low 16 bits of source, and the sequence.
    put_be32(e, 0x0100010Au);
    put_be16(e + 4, static_cast<uint32_t>(total));
    put_be16(e + 6, 0);
    put_be16(e + 8, static_cast<uint32_t>(source));
    put_be32(e + 10, sequence);
    memcpy(e + PHLOG_ENVELOPE, record, length);
    // The thread takes the whole queue once woken: one wake per batch.
    bool was_empty = slist_empty(&logger->queue);
    slist_push_back_i(&logger->queue, item);
    if (was_empty) os_eventfd_write(logger->wake_fd, 1);
  }
  os_cond_release(&logger->cond);
}

namespace {

// Under feed_lock.
void apply_feed_levels(phone_logger *logger) {
  if (!logger->feed) return;
  for (int32_t tag = 0; tag < DEBUG_MAX; tag++) {
    int32_t asked = debug_get_by_id(&logger->feed_asked, tag);
    // The feed gets the lower of the level it asked for and the level shipped: asked 5 with
    // shipped 3 gives 3, and asked 2 with shipped 3 gives 2.
    int32_t level = asked < logger->shipped[tag] ? asked : logger->shipped[tag];
    if (debug_get_by_id(logger->feed, tag) != level) debug_set_by_id(logger->feed, tag, level);
  }
}

}  // namespace

// Replaces the previous output and its levels. Tags that the string does not set stay at
// DEBUG_LEVEL_NONE. Only the pointer is kept, so the output must outlive its use here; a null one
// leaves apply_feed_levels with nothing to do.
void phone_logger_feed_output(phone_logger *logger, debug_output *output, const char *levels) {
  if (!logger->started) return;
  os_lock_obtain(&logger->feed_lock);
  logger->feed = output;
  debug_set_all(&logger->feed_asked, DEBUG_LEVEL_NONE);
  debug_set_levels_from_string(&logger->feed_asked, levels);
  apply_feed_levels(logger);
  os_lock_release(&logger->feed_lock);
}

// Must run after logger->levels changes, since the feed is limited by this copy and not by the
// levels themselves. It does not test started because initialisation calls it before that is set.
void phlog_shipped_levels_changed(phone_logger *logger) {
  os_lock_obtain(&logger->feed_lock);
  for (int32_t tag = 0; tag < DEBUG_MAX; tag++) logger->shipped[tag] = debug_get_by_id(&logger->levels, tag);
  apply_feed_levels(logger);
  os_lock_release(&logger->feed_lock);
}

// Blocks the caller until PHLOG_MIN_FREE bytes can be allocated in one piece. The wait gives up
// the lock, and the loop tests again after each wake. It depends on another thread freeing items
// and signalling the condition.
void phone_logger_check_queue_is_not_full(phone_logger *logger) {
  if (!logger->started) return;
  os_cond_obtain(&logger->cond);
  while (fifo_alloc_aligned_max_available(&logger->fifo, ITEM_ALIGN) < PHLOG_MIN_FREE) os_cond_wait(&logger->cond);
  os_cond_release(&logger->cond);
}

void phone_logger_send_config_log_levels_message(phone_logger *logger, const char *text) {
  size_t n = text ? strlen(text) : 0;
  // The terminator needs a byte too: an array of 256 would hold 255 characters, and 256 would be
  // reported. The text is still stored, cut short.
  if (n >= sizeof logger->incoming.levels)
    QZ_ERROR(DEBUG_PLOGGER,
             "Configured log levels length too large (%d >= %d), logging to the PBX may not work as expected.",
             static_cast<int>(n), static_cast<int>(sizeof logger->incoming.levels));
  configure(logger, [&](phlog_config *c) { copy_text(c->levels, text); });
}

void phone_logger_send_user_agent_suffix(phone_logger *logger, const char *text) {
  configure(logger, [&](phlog_config *c) { copy_text(c->user_agent, text); });
}

void phone_logger_send_config_suid_message(phone_logger *logger, const char *text) {
  configure(logger, [&](phlog_config *c) { copy_text(c->suid, text); });
}

void phone_logger_send_config_serial_message(phone_logger *logger, const char *text) {
  configure(logger, [&](phlog_config *c) { copy_text(c->serial, text); });
}

void phone_logger_send_config_mac_message(phone_logger *logger, const uint8_t *mac) {
  // Reads exactly sizeof c->mac bytes, so unlike the text setters this one cannot take a null
  // pointer once the logger has started.
  configure(logger, [&](phlog_config *c) { memcpy(c->mac, mac, sizeof c->mac); });
}

void phone_logger_send_config_rate_limit(phone_logger *logger, uint32_t rate, uint32_t chunk) {
  configure(logger, [&](phlog_config *c) {
    c->rate_limit = rate;
    // A chunk of 0 is stored as 1, so the configuration set here never holds a zero chunk. The
    // rate is stored as given, 0 included.
    c->chunk = chunk ? chunk : 1;
  });
}

void phone_logger_send_config_server_url(phone_logger *logger, const char *url) {
  if (url && strlen(url) >= sizeof logger->incoming.server_url)
    QZ_ERROR(DEBUG_PLOGGER, "Error: url '%s' too long! It will be truncated (and logging probably wont work.", url);
  configure(logger, [&](phlog_config *c) { copy_text(c->server_url, url); });
}

void phone_logger_send_proxy_settings(phone_logger *logger, const phone_logger_proxy_settings *settings) {
  configure(logger, [&](phlog_config *c) { c->proxy = *settings; });
}

void phone_logger_send_config_message_wait_ms(phone_logger *logger, int ms) {
  configure(logger, [&](phlog_config *c) {
    // Zero or a negative number returns to the command-line value: -1 gives 245000 unless the
    // option changed it.
    c->message_wait_ms = static_cast<uint32_t>(ms > 0 ? ms : opt_message_wait_ms);
  });
}

namespace {

// Adapts phone_logger_run to the signature the thread needs. The argument is the logger that
// phone_logger_initialise passed, which must stay alive as long as the thread runs.
void *logger_main(void *argument) {
  phone_logger_run(static_cast<phone_logger *>(argument));
  return nullptr;
}

}  // namespace
