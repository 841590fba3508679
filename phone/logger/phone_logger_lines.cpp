// Records become lines: decoded, filtered by the remote level set, formatted
// into a fixed pool, and posted in compressed batches.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/log_record.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/logger/phone_logger_internal.h"

namespace {

const char *const source_names[PHLOG_SOURCES] = {"PHONE", "VM", "VMQKT", "RS", "IPAD", "RSQKT", "RSQKTQKT", "CSD", "ZAV"};

constexpr int WAITING_LINES_TRIGGER = 300;
constexpr int DROP_WALK = 51;

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

const char *source_name(int source) { return source >= 0 && source < PHLOG_SOURCES ? source_names[source] : "UNKNOWN"; }

char level_letter(int level) {
  if (level <= 1) return 'E';
  if (level == 2) return 'W';
  return level == 3 ? 'I' : 'D';
}

int64_t micros(const phlog_line *line) { return static_cast<int64_t>(line->seconds) * 1000000 + line->microseconds; }

// The pool is full: the line to give up for a new one of this level.
phlog_line *choose_victim(phone_logger *l, int level) {
  // Walks from the oldest waiting line and stops at the first one more verbose than the new line.
  // If there is none, the most verbose line seen goes, the oldest among equals. An ERROR (1)
  // arriving over INFO lines (3) takes the very first.
  phlog_line *most = nullptr;
  int walked = 0;
  for (auto *line = static_cast<phlog_line *>(dlist_head(&l->to_send)); line;
       line = static_cast<phlog_line *>(dlist_next_i(line))) {
    // DROP_WALK bounds the search, so a full pool of equally important lines does not cost a walk
    // over thousands of entries.
    if (line->level > level || ++walked == DROP_WALK) return line;
    if (!most || line->level > most->level) most = line;
  }
  return most;
}

// Hands out a free entry or recycles a waiting one, which never passes through the freelist, so
// pool_free stays 0. Lines in pending are no candidates: a failed POST has to put them back. The
// caller must fill and queue the unlinked entry.
phlog_line *take_entry(phone_logger *l, int level, bool *began_dropping) {
  *began_dropping = false;
  if (l->pool_free) {
    l->pool_free--;
    return static_cast<phlog_line *>(freelist_alloc_i(&l->pool));
  }
  phlog_line *victim = choose_victim(l, level);
  if (!victim) return nullptr;  // every line is in the POST under way
  dlist_remove_i(&l->to_send, victim);
  // Read before fill overwrites the entry: the later report spans the log times of the lines given
  // up.
  qz_time when = qz_dur_from_us(micros(victim));
  if (l->skipped++ == 0) {
    l->first_skipped = when;
    *began_dropping = true;
  }
  l->last_skipped = when;
  return victim;
}

void release_line(phone_logger *l, phlog_line *line) {
  freelist_free_i(&l->pool, line);
  l->pool_free++;
}

// A line of the logger's own, logged and shipped.
void ship_own(phone_logger *l, int source, int tag, const char *text) {
  timeval now;
  debug_get_timeval(&now);
  // Goes straight to to_send, not through the producers' queue. It re-enters phlog_ship, so the
  // level set filters these lines too.
  phlog_ship(l, source, debug_get_thread_num(), DEBUG_LEVEL_ERROR, &now, tag, __func__, __LINE__, text);
}

void fill(phlog_line *e, int source, int thread, int level, const timeval *time, int tag, const char *function,
          int line, const char *message) {
  e->source = source;
  e->thread = thread;
  e->level = level;
  e->seconds = static_cast<int>(time->tv_sec);
  e->microseconds = static_cast<int>(time->tv_usec);
  int n = snprintf(e->entity, sizeof e->entity, "%s:%s:%s:%u", source_name(source), debug_type_strings[tag], function,
                   static_cast<unsigned>(line));
  e->entity_length = n < static_cast<int>(sizeof e->entity) ? n : static_cast<int>(sizeof e->entity) - 1;
  n = snprintf(e->line, sizeof e->line, "%c %lli.%06d %d %s %s\n", level_letter(level),
               static_cast<long long>(time->tv_sec), static_cast<int>(time->tv_usec), thread, e->entity, message);
  // A cut line must still end in a newline, or the next one in the body would run on from it: the
  // length becomes 767 and the last character gives way.
  if (n >= static_cast<int>(sizeof e->line)) {
    n = static_cast<int>(sizeof e->line) - 1;
    e->line[n - 1] = '\n';
  }
  e->line_length = n;
}

}  // namespace

void phlog_pool_init(phone_logger *l) {
  size_t bytes = PHLOG_POOL_LINES * sizeof(phlog_line);
  l->pool_memory = static_cast<phlog_line *>(malloc(bytes));
  QZ_ASSERT(l->pool_memory, "phlog line pool: ");
  freelist_init_i(&l->pool, l->pool_memory, sizeof(phlog_line), alignof(phlog_line), bytes);
  l->pool_free = PHLOG_POOL_LINES;
}

void phlog_ship(phone_logger *l, int source, int thread, int level, const timeval *time, int tag,
                const char *function, int line, const char *message) {
  // Higher numbers are more verbose: a tag at 3 passes level 3 and drops 4. The range check comes
  // first because tag also indexes debug_type_strings in fill.
  if (tag < 0 || tag >= DEBUG_MAX || debug_get_by_id(&l->levels, tag) < level) return;
  bool began_dropping;
  phlog_line *e = take_entry(l, level, &began_dropping);
  if (!e) return;
  fill(e, source, thread, level, time, tag, function, line, message);
  dlist_push_back_i(&l->to_send, e);
  // Runs once the new line is queued, so the notice follows it. The nested phlog_ship finds
  // skipped already at 1, announces nothing, and the recursion ends there.
  if (began_dropping) {
    const char text[] = "Phone logger buffer full; begin dropping messages";
    QZ_ERROR(DEBUG_PLOGGER, "%s", text);
    ship_own(l, 0, DEBUG_PLOGGER, text);
  }
  phlog_flush(l, false);
}

void phlog_process_record(phone_logger *l, const uint8_t *data, size_t length) {
  // Also keeps the header reads below, which go up to byte 13, inside the data.
  if (length <= 51) return;
  uint32_t magic = be32(data);
  int source;
  const uint8_t *record;
  // This envelope is big-endian: type at byte 6, source at 8, sequence at 10, record from 14. The
  // other two magics imply the source, carry no sequence and have the record at byte 4.
  bool sequenced = magic == 0x0100010Au;
  if (sequenced) {
    if (be16(data + 6) != 0) {
      QZ_WARN(DEBUG_PLOGGER, "Invalid message: type %d", static_cast<int>(be16(data + 6)));
      return;
    }
    source = static_cast<int>(be16(data + 8));
    record = data + PHLOG_ENVELOPE;
  } else if (magic == 0x01000108u || magic == 0x01000109u) {
    source = magic == 0x01000108u ? 0 : 1;
    record = data + 4;
  } else {
    QZ_WARN(DEBUG_PLOGGER, "Invalid message: magic 0x%08x", magic);
    return;
  }
  // The source indexes last_sequence, so an unknown number is folded into 0 first.
  if (source >= PHLOG_SOURCES) source = 0;
  int32_t thread, level, tag, line;
  timeval time;
  char file[8], function[128], message[512];
  size_t consumed;
  // A record that fails to decode leaves last_sequence alone, so the next good one reports a gap:
  // with 7 unreadable, 8 logs a skip from 6 to 8.
  if (debug_binary_read(record, length - static_cast<size_t>(record - data), &consumed, &thread, &level, &time, &tag,
                        file, sizeof file, function, sizeof function, &line, message, sizeof message) != ERROR_SUCCESS)
    return;
  for (char *c = message; *c; c++)
    if (*c == '\r' || *c == '\n') *c = ' ';
  if (sequenced) {
    uint32_t sequence = be32(data + 10);
    uint32_t &last = l->last_sequence[source];
    // Unsigned arithmetic lets the count wrap from 0xFFFFFFFF to 0 without a report. The notice is
    // shipped ahead of the record, where the gap is.
    if (sequence != last + 1) {
      char text[160];
      snprintf(text, sizeof text, "Log message discontinuity (%s): sequence skipped from %u to %u",
               source_name(source), last, sequence);
      QZ_WARN(DEBUG_PLOGGER, "%s", text);
      ship_own(l, source, DEBUG_GENERIC, text);
    }
    last = sequence;
  }
  phlog_ship(l, source, thread, level, &time, tag, function, line, message);
}

void phlog_flush(phone_logger *l, bool force) {
  size_t waiting = dlist_size(&l->to_send);
  bool go = (force && waiting) || l->pool_free == 0 || waiting > WAITING_LINES_TRIGGER;
  // A POST under way, a back-off or an empty url holds the lines back. With the timer switched
  // off, the last step below arms it afresh, a whole wait from now.
  if (go && (l->post_pending || l->error_timer || !l->url[0])) {
    l->message_timer_enabled = false;
    go = false;
  }
  if (go) {
    size_t size = 0;
    int lines = 0;
    while (auto *e = static_cast<phlog_line *>(dlist_head(&l->to_send))) {
      // A line has at most 767 bytes, so the first one fits and each POST takes at least one. Of
      // 344-byte lines, 95 make a body.
      if (size + static_cast<size_t>(e->line_length) > PHLOG_BODY_MAX) break;
      dlist_remove_i(&l->to_send, e);
      dlist_push_back_i(&l->pending, e);
      memcpy(l->body + size, e->line, static_cast<size_t>(e->line_length));
      size += static_cast<size_t>(e->line_length);
      lines++;
    }
    // Holds the room going in and the compressed size coming out. Data that hardly compresses can
    // outgrow the buffer; the body then goes uncompressed.
    uLongf packed = sizeof l->compressed;
    int z = compress(l->compressed, &packed, reinterpret_cast<const Bytef *>(l->body), size);
    if (z == Z_OK) {
      phlog_start_post(l, size, l->compressed, packed, true, lines);
    } else {
      QZ_WARN(DEBUG_PLOGGER, "Failed to compress: error %d", z);
      phlog_start_post(l, size, l->body, size, false, lines);
    }
  }
  if (!dlist_empty(&l->to_send) && !l->message_timer_enabled) {
    l->message_timer_enabled = true;
    l->message_timer = time_internal_clock() + qz_dur_from_ms(l->config.message_wait_ms);
  }
}

void phlog_post_finished(phone_logger *l, bool success) {
  if (!success) {
    QZ_DEBUG(DEBUG_PLOGGER, "Resetting pending list; HTTP post pending list size %zd",
             static_cast<ssize_t>(dlist_size(&l->pending)));
    // The lines return in their old order, ahead of those that arrived meanwhile, and can be given
    // up again if the pool is full.
    dlist_push_front_list(&l->to_send, &l->pending);
    phlog_failure_backoff(l);
    return;
  }
  while (auto *e = static_cast<phlog_line *>(dlist_pop_front(&l->pending))) release_line(l, e);
  // Follows the release, so the report finds a free entry instead of costing another line.
  // Clearing skipped before shipping lets a later drop open a new count.
  if (l->skipped) {
    qz_dur over = l->last_skipped - l->first_skipped;
    char text[160];
    int count = l->skipped;
    l->skipped = 0;
    qz_sprintf(text, sizeof text, "Phone logger buffer no longer full; skipped %d log messages over %p{qz_dur}", count,
               static_cast<const void *>(&over));
    QZ_ERROR(DEBUG_PLOGGER, "%s", text);
    ship_own(l, 0, DEBUG_PLOGGER, text);
  }
  l->failures = 0;
  // Has to be cleared before the flush, which posts nothing while it is set.
  l->error_timer = 0;
  phlog_flush(l, false);
}

void phlog_apply_config(phone_logger *l, const phlog_config *next) {
  uint32_t old_wait = l->config.message_wait_ms;
  l->config = *next;
  qz_time now = time_internal_clock();
  // A running timer is only ever brought forward: with ten minutes left, a new wait of 200 makes
  // it due in 200 ms. A longer wait counts from the next arming.
  if (l->config.message_wait_ms != old_wait && l->message_timer_enabled &&
      qz_dur_from_ms(l->config.message_wait_ms) < l->message_timer - now)
    l->message_timer = now + qz_dur_from_ms(l->config.message_wait_ms);
  if (l->config.levels[0]) {
    if (debug_set_levels_from_string(&l->levels, l->config.levels) != 0)
      QZ_ERROR(DEBUG_PLOGGER, "Error setting debug log level string from configuration '%s'", l->config.levels);
    l->config.levels[0] = 0;
    phlog_shipped_levels_changed(l);
  }
  if (l->config.user_agent[0]) {
    snprintf(l->user_agent, sizeof l->user_agent, "%s", l->config.user_agent);
    l->config.user_agent[0] = 0;
  }
  // Without a server the url stays empty, and phlog_flush keeps the lines waiting in the pool.
  l->url[0] = 0;
  if (!l->config.server_url[0]) return;
  // Identity values are escaped into the query.
  const phlog_config &c = l->config;
  // A suid of 32 X counts as none. The serial wins over a suid, and the MAC is the last resort.
  bool suid = c.suid[0] && !(strlen(c.suid) == 32 && strspn(c.suid, "X") == 32);
  if (c.serial[0] || suid) {
    char *value = curl_easy_escape(l->easy, c.serial[0] ? c.serial : c.suid, 0);
    snprintf(l->url, sizeof l->url, "%s?%s=%s", c.server_url, c.serial[0] ? "serial" : "suid", value ? value : "");
    curl_free(value);
  } else {
    // Bytes print without leading zeros: 0a 00 1b 2c 3d ee gives a01b2c3dee.
    snprintf(l->url, sizeof l->url, "%s?mac=%hhx%hhx%hhx%hhx%hhx%hhx", c.server_url, c.mac[0], c.mac[1], c.mac[2],
             c.mac[3], c.mac[4], c.mac[5]);
  }
}
