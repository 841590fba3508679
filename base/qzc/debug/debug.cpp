/*
 * Turns log calls into lines, binary records or callback calls for a linked list of outputs that
 * starts out holding standard error. A message passes from debug_internal to debug_vinternal,
 * which captures errno, thread number, prefix and time, then through write_to_output to the
 * function for the output's kind. giant_lock guards the list and stays held while a message goes
 * to all outputs; an output's own lock guards its template and its count of refused lines.
 * Changing a level or closing an output recomputes debug_max_runtime_level, which the call-site
 * macros test first. A thread needs a number in range before it can have a prefix.
 */
#include "base/qzc/debug/debug.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/qzc/debug/log_record.h"
#include "base/qzc/debug/log_writer.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_printf.h"

// Indexed by tag, so the order must match debug_type. The closing "MAX" entry is outside the range
// tag_by_name searches and cannot be set by name.
const char *const debug_type_strings[DEBUG_MAX + 1] = {
    "GENERIC", "BASE", "IO", "AUDIO", "VIDEO", "TRANSFORM", "DATA", "USB", "VJB", "PHONE",
    "EVSIP", "GUI", "INPUT", "PMEDIA", "PAUDIO", "PVIDEO", "MESSAGE", "RTCP", "FW", "HTTP",
    "TUNNEL", "PLOGGER", "PNET", "PLWIP", "LIPSYNC", "HW", "HWAUDIO", "HWVIDEO", "VM", "VMDEC",
    "VMENC", "VMAUDIO", "VMVIDEO", "VMUSB", "VMFW", "RS", "FPGA", "TEST", "UNUSED1", "UNUSED2",
    "UNUSED3", "UNUSED4", "UNUSED5", "UNUSED6", "MP", "DTMF", "KERN", "IOS", "WEBRTC", "TAG",
    "PGL", "CRESTRON", "PTUNNEL", "MDIO", "CSD", "CSDTR", "CSDFW", "CSDETH", "ACTION", "CEF",
    "LYNCRS", "JNI", "CSHARE", "IM", "PLOOP", "BTLE", "NOTIFY", "EAPOL", "QZURL", "PASTA",
    "SQLITE", "KVSTORE", "DOE", "WEBSOCK", "CONTENT", "USERACTION", "DATASTORE", "COBHOST",
    "COBREMOTE", "CAMERAMANN", "MAX"};

namespace {

// The arguments arrive in a fixed order: thread number, time, tag name, level, file, function,
// line, prefix, message format. "%.0s" prints nothing but uses up the file name, so that the
// function name meets the "%32s" after it.
constexpr char default_template[] = "%02d:%16s %11s%1d    %.0s%32s: %4d:  %s%s\n";

long stderr_writer(void *, const void *bytes, size_t length) {
  return debug_fd_writer(debug_fd_writer_data(2), bytes, length);
}

// Cuts the text to N - 1 characters and always terminates it. It is constexpr because
// make_stderr_output runs it at compile time.
template <size_t N>
constexpr void copy_text(char (&dst)[N], const char *src) {
  size_t i = 0;
  for (; src[i] && i + 1 < N; i++) dst[i] = src[i];
  dst[i] = 0;
}

// Built at compile time: logging may run before any static initialiser.
constexpr debug_output make_stderr_output() {
  // The braces zero every field, the lock included; open_output gets the same start from its
  // memset.
  debug_output o{};
  o.id = 0;
  copy_text(o.name, "standard error");
  for (auto &l : o.levels) l = DEBUG_LEVEL_INFO;
  o.kind = DEBUG_OUTPUT_TEXT;
  copy_text(o.line_template, default_template);
  o.writer = stderr_writer;
  o.writer_data = nullptr;
  o.next = nullptr;
  return o;
}

constinit debug_output debug_stderr_internal = make_stderr_output();

// Guarded by giant_lock.
debug_output *debug_list = &debug_stderr_internal;
// Also the next id to hand out; standard error holds 0. Closing an output does not give its id
// back, so the busy bits and lost_state entries of two outputs never mix, and at most 31 opens
// succeed in a process.
std::atomic<int32_t> debug_num_outputs{1};
// Recursive because logging happens while it is held: debug_output_close logs under it, and a
// writer called under it may log too.
os_recursive_lock giant_lock;

std::atomic<debug_time_function> time_function{time_get_timeval};
std::atomic<bool> use_strftime{false};

pthread_key_t thread_num_key;
pthread_key_t thread_outputs_key;
pthread_once_t thread_num_once = PTHREAD_ONCE_INIT;
pthread_once_t thread_outputs_once = PTHREAD_ONCE_INIT;

// No destructor for either key: the slots hold plain integers dressed as pointers, so there is
// nothing to free when a thread ends.
void create_thread_num_key() { pthread_key_create(&thread_num_key, nullptr); }
void create_thread_outputs_key() { pthread_key_create(&thread_outputs_key, nullptr); }

// One row per thread number, read and written without a lock. This relies on running threads
// having different numbers.
char debug_prefix[DEBUG_MAX_THREAD_NUM][DEBUG_PREFIX_SIZE];

// Relaxed order is enough, since the level is a value on its own and publishes no other data. The
// tag must already be valid.
int32_t load_level(const debug_output *o, int32_t tag) {
  return __atomic_load_n(&o->levels[tag], __ATOMIC_RELAXED);
}

bool valid_tag(int32_t tag) { return tag >= 0 && tag < DEBUG_MAX; }

// One bit per output id, kept in the thread's slot itself. A thread that never stored a mask reads
// null, which is 0: no output busy.
uint32_t busy_mask() {
  pthread_once(&thread_outputs_once, create_thread_outputs_key);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_getspecific(thread_outputs_key)));
}

// Does not create the key itself, so busy_mask must have run first, as it does in write_to_output.
void set_busy_mask(uint32_t mask) {
  pthread_setspecific(thread_outputs_key, reinterpret_cast<void *>(static_cast<uintptr_t>(mask)));
}

// The prefix of the calling thread, or null for a thread without a number.
char *thread_prefix() {
  int32_t n = debug_get_thread_num();
  return (n >= 0 && n < DEBUG_MAX_THREAD_NUM) ? debug_prefix[n] : nullptr;
}

// Copies text with every '%' doubled, so the result printed through a
// format reproduces the text and never acts as a conversion.
void escape_percent(char *dst, size_t size, const char *src) {
  size_t o = 0;
  for (; *src; src++) {
    size_t need = *src == '%' ? 2 : 1;
    // Stops while there is still room for the terminator, and never splits a doubled '%'. With
    // size 4, "ab%" gives "ab": the pair would need bytes 2 and 3, leaving none for the 0.
    if (o + need >= size) break;
    dst[o++] = *src;
    if (*src == '%') dst[o++] = '%';
  }
  dst[o] = 0;
}

// Appends like strlcat: as much as fits, always terminated.
void append_text(char *dst, size_t size, const char *src) {
  size_t len = strnlen(dst, size);
  while (*src && len + 1 < size) dst[len++] = *src++;
  // If dst had no terminator within size, len equals size and nothing is written.
  if (len < size) dst[len] = 0;
}

// Call with giant_lock held. It scans everything rather than comparing with the new level, because
// a lowered level or a closed output may have been the one that set the maximum. With no outputs
// the result is -1, below every named level.
void recompute_max_level() {
  int32_t max = -1;
  for (debug_output *o = debug_list; o; o = o->next)
    for (int32_t t = 0; t < DEBUG_MAX; t++)
      if (load_level(o, t) > max) max = load_level(o, t);
  debug_max_runtime_level.store(max, std::memory_order_relaxed);
}

// Everything one log call knows about its line, shared by the outputs it reaches. The strings are
// borrowed from the caller and last only for the call.
struct line_context {
  int32_t thread_num;
  const char *prefix;
  struct timeval tv;
  // Written when an output first needs it: binary records carry tv alone.
  mutable char time_text[256];
  mutable bool time_text_ready;
  int32_t tag;
  int32_t level;
  const char *file;
  int line;
  const char *function;
  const char *format;
};

// Per output (by its id), guarded by the output's lock: the lines its
// writer refused (a full disk, a reader gone) since the last one it took,
// and whether the last refused line was cut part-way.
struct lost_lines_state {
  int64_t lines;
  bool cut;
};
// Needs no reset when an output opens, because ids are not reused and static storage starts at
// zero.
lost_lines_state lost_state[DEBUG_MAX_OUTPUTS];

lost_lines_state &lost_of(const debug_output *o) { return lost_state[o->id]; }

// Whether the writer took the whole block; a block it refused part-way
// leaves the output's line cut.
bool write_all(debug_output *o, const void *bytes, size_t length) {
  const char *p = static_cast<const char *>(bytes);
  // An output without a writer counts as having taken the block, so it never builds up lost lines.
  if (!o->writer) return true;
  size_t left = length;
  while (left > 0) {
    long w = o->writer(o->writer_data, p, left);
    if (w <= 0) {
      // Set only if some bytes got through. If 60 of 100 bytes are taken and the next call returns
      // 0, left is 40 and the line is cut; if the first call is refused, nothing of the line is
      // there to finish.
      if (left < length) lost_of(o).cut = true;
      return false;
    }
    p += w;
    // Clamped so that a writer reporting more than it was given ends the loop instead of wrapping
    // the unsigned count.
    left -= static_cast<size_t>(w) < left ? static_cast<size_t>(w) : left;
  }
  return true;
}

constexpr char lost_lines_format[] = "Lost %lld log lines that could not be written";

// Builds the text once per log call and keeps it in the context, so later outputs reuse it.
const char *time_text(const line_context &c) {
  if (c.time_text_ready) return c.time_text;
  c.time_text_ready = true;
  unsigned long usec = static_cast<unsigned long>(c.tv.tv_usec);
  // The date form is in UTC. If the date cannot be produced the text is empty and the line is
  // still logged.
  if (use_strftime.load(std::memory_order_relaxed)) {
    time_t secs = c.tv.tv_sec;
    struct tm tm;
    char date[128];
    if (gmtime_r(&secs, &tm) && strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm) > 0)
      qz_sprintf(c.time_text, sizeof c.time_text, "%s.%06lu", date, usec);
    else
      c.time_text[0] = 0;
  } else {
    // Zero padding keeps the width steady: 5 seconds and 42 microseconds give "000000005.000042".
    qz_sprintf(c.time_text, sizeof c.time_text, "%09lu.%06lu", static_cast<unsigned long>(c.tv.tv_sec), usec);
  }
  return c.time_text;
}

// One line of the output's template into line (DEBUG_LINE_SIZE bytes); its
// length, or -1. Called with the output's lock held.
int format_text(const debug_output *o, const line_context &c, char *line, int saved_errno, va_list args) {
  // The time and prefix buffers are twice the size of their sources, so they hold the text even if
  // each character is a '%' that gets doubled.
  char time_esc[512], file_esc[DEBUG_LINE_SIZE], func_esc[DEBUG_LINE_SIZE], prefix_esc[256];
  escape_percent(time_esc, sizeof time_esc, time_text(c));
  escape_percent(file_esc, sizeof file_esc, c.file);
  escape_percent(func_esc, sizeof func_esc, c.function);
  escape_percent(prefix_esc, sizeof prefix_esc, c.prefix);
  char stage1[DEBUG_LINE_SIZE];
  // Formatting takes two passes. This one fills the template and inserts the caller's format
  // unexpanded; the second expands it with the caller's arguments. A file name holding "50%" is
  // therefore "50%%" here and "50%" again in the final line.
  int n = qz_sprintf(stage1, sizeof stage1, o->line_template, c.thread_num, time_esc,
                     debug_type_strings[c.tag], c.level, file_esc, func_esc, c.line, prefix_esc,
                     c.format);
  // A first pass that overflowed may have lost part of the caller's format or split a conversion,
  // so the line is dropped rather than matched against the arguments.
  if (n < 0 || n >= DEBUG_LINE_SIZE) return -1;
  // The first pass may have changed errno; the message must be expanded with the value the caller
  // had.
  errno = saved_errno;
  n = qz_vsprintf(line, DEBUG_LINE_SIZE, stage1, args);
  if (n < 0) return -1;
  size_t len = static_cast<size_t>(n);
  // A result longer than the buffer is cut and its last character becomes the newline, if the
  // template ends in one, so the next line starts on its own. For n = 1500, len is 1023 and the
  // newline goes to index 1022, before the terminator.
  if (len > DEBUG_LINE_SIZE - 1) {
    len = DEBUG_LINE_SIZE - 1;
    size_t tl = strnlen(o->line_template, sizeof o->line_template);
    if (tl > 0 && o->line_template[tl - 1] == '\n') line[len - 1] = '\n';
  }
  return static_cast<int>(len);
}

// Gives format_text a va_list for lines made here; the arguments must match c.format.
int format_textf(const debug_output *o, const line_context &c, char *line, ...) {
  va_list args;
  va_start(args, line);
  int n = format_text(o, c, line, errno, args);
  va_end(args);
  return n;
}

// What a lost line's notice shares with the line it goes before.
line_context lost_notice(const line_context &c, const char *function, int line) {
  // The copy keeps the thread number, prefix and time, with the time text if it was already built,
  // so the notice carries the same stamp as the line it precedes.
  line_context notice = c;
  notice.tag = DEBUG_BASE;
  notice.level = DEBUG_LEVEL_WARNING;
  notice.file = __FILE__;
  notice.line = line;
  notice.function = function;
  notice.format = lost_lines_format;
  return notice;
}

// Writes the line that tells how many lines were lost, before the line
// being written, on a line of its own; false when the writer refused it
// too. Called with the output's lock held.
bool announce_lost_text(debug_output *o, const line_context &c) {
  lost_lines_state &lost = lost_of(o);
  // Ends the broken line first, or the notice would be glued to its remains. If even this byte is
  // refused, cut stays set for the next try.
  if (lost.cut && !write_all(o, "\n", 1)) return false;
  // Cleared before the notice is written, because write_all sets it again if the notice is cut
  // too.
  lost.cut = false;
  char line[DEBUG_LINE_SIZE];
  int n = format_textf(o, lost_notice(c, __func__, __LINE__), line, static_cast<long long>(lost.lines));
  // A notice that cannot be formatted is skipped and does not hold back the lines after it. The
  // count is cleared only once the writer has not refused.
  if (n >= 0 && !write_all(o, line, static_cast<size_t>(n))) return false;
  lost.lines = 0;
  return true;
}

// A line the writer refuses is counted; the next one it takes comes after
// the count, so that a full disk does not lose lines silently.
void write_counted(debug_output *o, const void *bytes, size_t length, bool (*announce)(debug_output *,
                                                                                       const line_context &),
                   const line_context &c) {
  // If the notice is refused the new line is not tried, only counted. With 3 lines lost, a refused
  // notice makes 4; an accepted notice followed by a refused line leaves 1. A cut line is always
  // counted too, so a nonzero count is the only test needed here.
  bool announced = lost_of(o).lines == 0 || announce(o, c);
  if (!announced || !write_all(o, bytes, length)) lost_of(o).lines++;
}

void write_text(debug_output *o, const line_context &c, int saved_errno, va_list args) {
  char line[DEBUG_LINE_SIZE];
  // Held from formatting to writing: debug_output_set_format may replace the template, and lines
  // from two threads must not interleave. A line that cannot be formatted is dropped and not
  // counted as lost.
  os_lock_obtain_no_debug(&o->lock);
  int n = format_text(o, c, line, saved_errno, args);
  if (n >= 0) write_counted(o, line, static_cast<size_t>(n), announce_lost_text, c);
  os_lock_release_no_debug(&o->lock);
}

// A binary record of the message; false when it does not fit.
bool binary_record(const line_context &c, const char *message, uint8_t (&record)[DEBUG_LINE_SIZE], size_t *length) {
  return debug_binary_write(record, sizeof record, length, c.thread_num, c.level, &c.tv, c.tag, c.file, c.function,
                            c.line, message) == ERROR_SUCCESS;
}

// As announce_lost_text, for a binary output: records have no lines to cut.
bool announce_lost_binary(debug_output *o, const line_context &c) {
  char message[128];
  qz_sprintf(message, sizeof message, lost_lines_format, static_cast<long long>(lost_of(o).lines));
  uint8_t record[DEBUG_LINE_SIZE];
  size_t length = 0;
  // A notice that does not fit a record counts as announced; only a refusal by the writer keeps
  // the count.
  if (binary_record(lost_notice(c, __func__, __LINE__), message, record, &length) && !write_all(o, record, length))
    return false;
  lost_of(o) = {};
  return true;
}

void write_binary(debug_output *o, const line_context &c, int saved_errno, va_list args) {
  char message[DEBUG_LINE_SIZE];
  message[0] = 0;
  // The record has no field for the prefix, so it is put in front of the message. It is copied as
  // plain text and needs no doubled '%'.
  append_text(message, sizeof message, c.prefix);
  size_t plen = strlen(message);
  errno = saved_errno;
  if (qz_vsprintf(message + plen, sizeof message - plen, c.format, args) < 0) return;
  uint8_t record[DEBUG_LINE_SIZE];
  size_t length = 0;
  if (!binary_record(c, message, record, &length)) return;
  // Taken only now because formatting used nothing but local buffers; the lock protects the write
  // and the lost count.
  os_lock_obtain_no_debug(&o->lock);
  write_counted(o, record, length, announce_lost_binary, c);
  os_lock_release_no_debug(&o->lock);
}

// Passes the prefix apart from the message and the time both as numbers and as text. The message
// lives on this stack frame, so the callback must copy what it wants to keep. The output's lock is
// not taken, so the callback can run on several threads at once when they log to this output
// directly.
void write_external(debug_output *o, const line_context &c, int saved_errno, va_list args) {
  char message[DEBUG_LINE_SIZE];
  if (!o->callback) return;
  errno = saved_errno;
  if (qz_vsprintf(message, sizeof message, c.format, args) < 0) return;
  o->callback(o->callback_data, c.thread_num, c.prefix, c.tv.tv_sec,
              static_cast<int32_t>(c.tv.tv_usec), time_text(c), c.tag, c.level, c.file, c.line,
              c.function, message);
}

void write_to_output(debug_output *o, const line_context &c, int saved_errno, va_list args) {
  // Checked for each output, since debug_vinternal only establishes that at least one of them
  // wants the line.
  if (load_level(o, c.tag) < c.level) return;
  // Ids stay below DEBUG_MAX_OUTPUTS, 32, so the shift always fits the mask. Output 2 has bit 4; a
  // line its writer logs skips output 2 but still reaches the others.
  uint32_t bit = 1u << o->id;
  uint32_t mask = busy_mask();
  // A writer that logs must not recurse into its own output.
  if (mask & bit) return;
  set_busy_mask(mask | bit);
  va_list copy;
  // Formatting uses up a va_list, and the caller passes the same args to the next output.
  va_copy(copy, args);
  switch (o->kind) {
    case DEBUG_OUTPUT_TEXT: write_text(o, c, saved_errno, copy); break;
    case DEBUG_OUTPUT_BINARY: write_binary(o, c, saved_errno, copy); break;
    case DEBUG_OUTPUT_EXTERNAL: write_external(o, c, saved_errno, copy); break;
    default: break;
  }
  va_end(copy);
  set_busy_mask(busy_mask() & ~bit);
}

// Must run before a context reaches an output: the struct starts uninitialised, and a stray ready
// flag would pass garbage off as the time text.
void fill_time(line_context *c) {
  time_function.load(std::memory_order_relaxed)(&c->tv);
  c->time_text_ready = false;
}

// Returns null when all ids are used or memory runs out. The id is chosen and the output linked
// under one hold of giant_lock, so two threads cannot get the same id.
debug_output *open_output(const char *name, int32_t kind, debug_writer writer, void *data,
                          debug_external_callback callback) {
  os_recursive_lock_obtain_no_debug(&giant_lock);
  int32_t id = debug_num_outputs.load(std::memory_order_relaxed);
  if (id >= DEBUG_MAX_OUTPUTS) {
    // Released before the failure is logged; debug_internal takes the lock itself.
    os_recursive_lock_release_no_debug(&giant_lock);
    if (DEBUG_LEVEL_ERROR <= debug_max_runtime_level.load(std::memory_order_relaxed))
      debug_internal(nullptr, DEBUG_BASE, DEBUG_LEVEL_ERROR, __FILE__, __LINE__, "alloc_debug",
                     "Failed to open debug output `%s': maximum (%d) reached!", name,
                     DEBUG_MAX_OUTPUTS);
    return nullptr;
  }
  auto *o = static_cast<debug_output *>(small_alloc(sizeof(debug_output)));
  if (!o) {
    os_recursive_lock_release_no_debug(&giant_lock);
    return nullptr;
  }
  // Zeroes the lock and all levels, so the new output gets no line of level ERROR or above until
  // its levels are set. That is also why the maximum level needs no recomputing here.
  std::memset(static_cast<void *>(o), 0, sizeof *o);
  o->id = id;
  copy_text(o->name, name ? name : "");
  o->kind = kind;
  copy_text(o->line_template, default_template);
  o->writer = writer;
  o->writer_data = data;
  o->callback = callback;
  o->callback_data = data;
  // Linked only once every field is filled in, at the head of the list.
  o->next = debug_list;
  debug_list = o;
  debug_num_outputs.store(id + 1, std::memory_order_relaxed);
  os_recursive_lock_release_no_debug(&giant_lock);
  return o;
}

}  // namespace

debug_output *debug_stderr = &debug_stderr_internal;
// Starts equal to the levels given to standard error, so the macros work before anything has been
// set.
constinit std::atomic<int32_t> debug_max_runtime_level{DEBUG_LEVEL_INFO};

// Creates the key early, but nothing depends on it: the functions that use the keys go through the
// same pthread_once.
QZ_INITDATA(debug_thread_num_key_init) { pthread_once(&thread_num_once, create_thread_num_key); }
QZ_INITDATA(debug_thread_outputs_init) {
  pthread_once(&thread_outputs_once, create_thread_outputs_key);
}

void debug_vinternal(debug_output *output, int32_t tag, int32_t level, const char *file,
                     int line, const char *function, const char *format, va_list args) {
  // Saved before anything can change it and put back after writing, so code may log between a
  // failed call and its own look at errno.
  int saved_errno = errno;
  if (!valid_tag(tag)) return;
  if (output && load_level(output, tag) < level) return;
  line_context c;
  c.thread_num = debug_get_thread_num();
  char *prefix = thread_prefix();
  c.prefix = (prefix && tag != DEBUG_TAG) ? prefix : "";
  c.tag = tag;
  c.level = level;
  c.file = file ? file : "";
  c.line = line;
  c.function = function ? function : "";
  c.format = format;
  // Logging to one output skips giant_lock, so the caller must make sure the output is not closed
  // during the call.
  if (output) {
    fill_time(&c);
    write_to_output(output, c, saved_errno, args);
    errno = saved_errno;
    return;
  }
  // Held through the writing, so no output can be unlinked and freed during the walk. A slow
  // writer therefore delays other threads that log to all outputs.
  os_recursive_lock_obtain_no_debug(&giant_lock);
  bool wanted = false;
  // A first pass finds out whether anyone wants the line, which saves reading the clock for
  // nothing. The time is then read once, so all outputs show the same one.
  for (debug_output *o = debug_list; o && !wanted; o = o->next) wanted = load_level(o, tag) >= level;
  if (wanted) {
    fill_time(&c);
    for (debug_output *o = debug_list; o; o = o->next) write_to_output(o, c, saved_errno, args);
  }
  os_recursive_lock_release_no_debug(&giant_lock);
  errno = saved_errno;
}

void debug_internal(debug_output *output, int32_t tag, int32_t level, const char *file, int line,
                    const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  debug_vinternal(output, tag, level, file, line, function, format, ap);
  va_end(ap);
}

bool debug_is_enabled(debug_output *output, int32_t tag, int32_t level) {
  // With a null output this asks whether any output would take the line. An invalid tag yields -1,
  // which is below every named level.
  return debug_get_by_id(output, tag) >= level;
}

// ---- outputs

debug_output *debug_output_open_text(const char *name, debug_writer writer, void *data) {
  debug_output *o = open_output(name, DEBUG_OUTPUT_TEXT, writer, data, nullptr);
  // The new output does not show this line itself, as its levels are still 0.
  if (o) QZ_LOG(DEBUG_BASE, DEBUG_LEVEL_DEBUG, "Open text output %s/%p.", o->name, static_cast<void *>(o));
  return o;
}

debug_output *debug_output_open_binary(const char *name, debug_writer writer, void *data) {
  debug_output *o = open_output(name, DEBUG_OUTPUT_BINARY, writer, data, nullptr);
  if (o) QZ_LOG(DEBUG_BASE, DEBUG_LEVEL_DEBUG, "Open binary output %s/%p.", o->name, static_cast<void *>(o));
  return o;
}

debug_output *debug_output_open(const char *name, debug_writer writer, void *data, int text) {
  return text ? debug_output_open_text(name, writer, data)
              : debug_output_open_binary(name, writer, data);
}

debug_output *debug_output_open_external(const char *name, debug_external_callback callback,
                                         void *data) {
  debug_output *o = open_output(name, DEBUG_OUTPUT_EXTERNAL, nullptr, data, callback);
  if (o) QZ_LOG(DEBUG_BASE, DEBUG_LEVEL_DEBUG, "Open external output %s/%p.", o->name, static_cast<void *>(o));
  return o;
}

// The template must take the same arguments in the same order as default_template; "%.0s" skips a
// string. It is expanded twice, so a literal '%' must be written "%%%%". Text beyond 127
// characters is cut.
error_code debug_output_set_format(debug_output *output, const char *line_template) {
  if (!output || !line_template) return ERROR_INVALID_ARGUMENT;
  if (output->kind != DEBUG_OUTPUT_TEXT) return ERROR_NOT_SUPPORTED;
  os_lock_obtain_no_debug(&output->lock);
  copy_text(output->line_template, line_template);
  os_lock_release_no_debug(&output->lock);
  return ERROR_SUCCESS;
}

// Unlinks the output and frees it; writer_data and callback_data stay the caller's. The caller
// must first stop threads that log to this output directly, since they do not hold giant_lock.
void debug_output_close(debug_output *output) {
  if (!output) return;
  os_recursive_lock_obtain_no_debug(&giant_lock);
  // Pointing at the link rather than the node lets the head be removed like any other entry.
  debug_output **link = &debug_list;
  while (*link && *link != output) link = &(*link)->next;
  if (!*link) {
    os_recursive_lock_release_no_debug(&giant_lock);
    // Not touched: it was closed already or never opened.
    QZ_LOG(DEBUG_BASE, DEBUG_LEVEL_WARNING, "Trying to close, but not in debug_list?");
    return;
  }
  // Logged while the output is still linked, so it can receive its own closing line.
  QZ_LOG(DEBUG_BASE, DEBUG_LEVEL_DEBUG, "Closing output %s/%p.", output->name, static_cast<void *>(output));
  *link = output->next;
  // Runs after the unlinking, so the closed output's levels no longer count.
  recompute_max_level();
  os_recursive_lock_release_no_debug(&giant_lock);
  os_lock_deinit(&output->lock);
  // The standard error output is a static object and must not reach small_free.
  if (output != &debug_stderr_internal) small_free(output);
}

// ---- levels

int debug_set_by_id(debug_output *output, int32_t tag, int32_t level) {
  if (!output || !valid_tag(tag)) return 1;
  // The store and the recomputation share one hold of the lock, so a concurrent change cannot
  // leave the maximum out of step with the levels.
  os_recursive_lock_obtain_no_debug(&giant_lock);
  __atomic_store_n(&output->levels[tag], level, __ATOMIC_RELAXED);
  recompute_max_level();
  os_recursive_lock_release_no_debug(&giant_lock);
  return 0;
}

void debug_set_all(debug_output *output, int32_t level) {
  if (!output) return;
  os_recursive_lock_obtain_no_debug(&giant_lock);
  for (int32_t t = 0; t < DEBUG_MAX; t++) __atomic_store_n(&output->levels[t], level, __ATOMIC_RELAXED);
  recompute_max_level();
  os_recursive_lock_release_no_debug(&giant_lock);
}

namespace {

// Differs from both real tags, which start at 0, and from -1 for an unknown name.
constexpr int32_t TAG_ALL = -2;

// The tag of a name, TAG_ALL for "ALL", -1 when unknown.
int32_t tag_by_name(const char *name) {
  if (std::strcmp(name, "ALL") == 0) return TAG_ALL;
  for (int32_t t = 0; t < DEBUG_MAX; t++)
    if (std::strcmp(name, debug_type_strings[t]) == 0) return t;
  return -1;
}

}  // namespace

int debug_set_by_name(debug_output *output, const char *name, int32_t level) {
  if (!output || !name) return 1;
  int32_t tag = tag_by_name(name);
  if (tag == TAG_ALL) {
    debug_set_all(output, level);
    return 0;
  }
  return tag < 0 ? 1 : debug_set_by_id(output, tag, level);
}

// Without an output, gives the highest level any output has for the tag; -1 for an invalid tag or
// an empty list.
int32_t debug_get_by_id(debug_output *output, int32_t tag) {
  if (!valid_tag(tag)) return -1;
  if (output) return load_level(output, tag);
  int32_t max = -1;
  os_recursive_lock_obtain_no_debug(&giant_lock);
  for (debug_output *o = debug_list; o; o = o->next)
    if (load_level(o, tag) > max) max = load_level(o, tag);
  os_recursive_lock_release_no_debug(&giant_lock);
  return max;
}

// Null or empty text sets nothing and succeeds. For "ALL=4,TEST=0" the first scan consumes 5
// characters, the comma is stepped over and the second consumes 6. A trailing comma returns 1,
// though the items before it have been applied.
int debug_set_levels_from_string(debug_output *output, const char *text) {
  if (!text || !*text) return 0;
  const char *p = text;
  for (;;) {
    char name[32];
    int level = 0, used = 0;
    // The width 31 leaves room for the terminator. %n is not part of the returned count, so used
    // is tested separately.
    if (std::sscanf(p, "%31[A-Z_]=%d%n", name, &level, &used) != 2 || used == 0) return 1;
    if (debug_set_by_name(output, name, level) != 0) return 1;
    p += used;
    if (*p == 0) return 0;
    if (*p != ',') return 1;
    p++;
  }
}

// Stricter than the scan in debug_set_levels_from_string, where %d would also take a sign or
// leading spaces. Unlike there, null is an error.
int debug_check_levels_string(const char *text) {
  if (!text) return 1;
  if (!*text) return 0;
  const char *p = text;
  for (;;) {
    char name[32];
    size_t length = std::strspn(p, "ABCDEFGHIJKLMNOPQRSTUVWXYZ_");
    if (length == 0 || length >= sizeof name || p[length] != '=') return 1;
    std::memcpy(name, p, length);
    name[length] = 0;
    // Compares with -1 exactly, because TAG_ALL is negative as well and must be accepted.
    if (tag_by_name(name) == -1) return 1;
    p += length + 1;
    size_t digits = std::strspn(p, "0123456789");
    // Ten digits could already overflow the level.
    if (digits == 0 || digits > 9) return 1;
    p += digits;
    if (*p == 0) return 0;
    // Steps over the comma; if nothing follows it, the next round finds a name of length 0 and
    // fails.
    if (*p++ != ',') return 1;
  }
}

const char *debug_parse_kernel_loglevel(const char *text, int32_t *level) {
  // The checks run left to right, so a string shorter than three characters is not read past its
  // end. "<4>usb" gives WARNING and "usb"; any other single character between the brackets is also
  // stripped and gives INFO.
  if (text[0] == '<' && text[1] && text[2] == '>') {
    switch (text[1]) {
      case '0': case '1': case '2': case '3': *level = DEBUG_LEVEL_ERROR; break;
      case '4': case '5': *level = DEBUG_LEVEL_WARNING; break;
      case '7': *level = DEBUG_LEVEL_DEBUG; break;
      default: *level = DEBUG_LEVEL_INFO; break;
    }
    return text + 3;
  }
  *level = DEBUG_LEVEL_INFO;
  return text;
}

// ---- the log clock

void debug_set_time_function(debug_time_function function) {
  // Null brings back the default clock, so the pointer that fill_time calls is never null.
  time_function.store(function ? function : time_get_timeval, std::memory_order_relaxed);
}

void debug_get_timeval(struct timeval *tv) { time_function.load(std::memory_order_relaxed)(tv); }

qz_time debug_get_time() {
  struct timeval tv;
  debug_get_timeval(&tv);
  // Whole microseconds scaled by time_internal_clock_mhz: 2 s and 5 us become 2000005 times that
  // factor.
  return (static_cast<qz_time>(tv.tv_sec) * 1000000 + tv.tv_usec) * time_internal_clock_mhz;
}

void debug_set_strftime(bool flag) { use_strftime.store(flag, std::memory_order_relaxed); }

// ---- per-thread numbers and prefixes

void debug_set_thread_num(int32_t number) {
  pthread_once(&thread_num_once, create_thread_num_key);
  // Stored one higher, so that number 0 differs from the null of a thread that never set one. Such
  // a thread reads back -1.
  pthread_setspecific(thread_num_key, reinterpret_cast<void *>(static_cast<intptr_t>(number) + 1));
}

int32_t debug_get_thread_num() {
  pthread_once(&thread_num_once, create_thread_num_key);
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(pthread_getspecific(thread_num_key)) - 1);
}

void debug_prefix_push(const char *text) {
  char *prefix = thread_prefix();
  if (!prefix) {
    // This warning cannot recurse: a thread without a valid number simply logs with an empty
    // prefix.
    QZ_LOG(DEBUG_BASE, DEBUG_LEVEL_WARNING, "Invalid thread num %d for debug prefix push.",
           debug_get_thread_num());
    return;
  }
  append_text(prefix, DEBUG_PREFIX_SIZE, text ? text : "");
  // The separator is what debug_prefix_pop looks for: pushing "b" on "a: " gives "a: b: ". What
  // does not fit in the row is dropped.
  append_text(prefix, DEBUG_PREFIX_SIZE, ": ");
}

void debug_prefix_pushf(const char *format, ...) {
  char text[DEBUG_PREFIX_SIZE];
  va_list ap;
  va_start(ap, format);
  int n = qz_vsprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) text[0] = 0;
  debug_prefix_push(text);
}

void debug_prefix_pop() {
  char *prefix = thread_prefix();
  if (!prefix) {
    QZ_LOG(DEBUG_BASE, DEBUG_LEVEL_WARNING, "Invalid thread num %d for debug prefix pop.",
           debug_get_thread_num());
    return;
  }
  size_t len = strnlen(prefix, DEBUG_PREFIX_SIZE);
  size_t cut = 0;
  // Finds the last separator before the one that ends the prefix; i + 2 < len leaves that final
  // one out. For "a: b: " the length is 6 and the match at index 1 gives cut 3, leaving "a: ".
  // With a single entry there is no match and the prefix becomes empty.
  for (size_t i = 0; i + 2 < len; i++)
    if (prefix[i] == ':' && prefix[i + 1] == ' ') cut = i + 2;
  prefix[cut] = 0;
}

void debug_prefix_get(char *buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (char *prefix = thread_prefix()) append_text(buffer, size, prefix);
}

// Replaces the whole prefix and adds no separator, so a string from debug_prefix_get can be put
// back as it was. A thread without a valid number is ignored silently.
void debug_prefix_set(const char *text) {
  char *prefix = thread_prefix();
  if (!prefix) return;
  prefix[0] = 0;
  append_text(prefix, DEBUG_PREFIX_SIZE, text ? text : "");
}

// ---- rate limits

void debug_ratelimit_init(debug_ratelimit *state, qz_dur interval) {
  QZ_ASSERT(state, "NULL pointer passed to debug_ratelimit_init()");
  state->last = 0;
  // Zero lets the first line through without waiting for an interval.
  state->next_allowed = 0;
  state->interval = interval;
  state->suppressed = 0;
}

// The out parameters are written only when it returns true. With interval 100 and a line passed at
// 1000, calls at 1010 and 1050 are suppressed; one at 1120 passes, reports 2 and blocks until
// 1220.
bool debug_ratelimit_pass(debug_ratelimit *state, int32_t *suppressed, long long *ms_since_last) {
  qz_time now = time_internal_clock();
  if (now < state->next_allowed) {
    state->suppressed++;
    return false;
  }
  *suppressed = state->suppressed;
  *ms_since_last = state->suppressed ? (now - state->last) / (1000 * time_internal_clock_mhz) : 0;
  // Must come after the elapsed time is computed, which needs the previous value.
  state->last = now;
  state->next_allowed = now + state->interval;
  state->suppressed = 0;
  return true;
}

// ---- assertions

void debug_assert_failed(const char *file, int line, const char *function, const char *condition,
                         const char *format, ...) {
  // Calling debug_internal directly bypasses the macros' level test, so it is made here.
  if (debug_max_runtime_level.load(std::memory_order_relaxed) >= DEBUG_LEVEL_ERROR) {
    // The message is formatted first: the condition's text may hold '%'.
    char message[DEBUG_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    // If the message cannot be formatted, the condition and its location are still reported.
    if (qz_vsprintf(message, sizeof message, format, ap) < 0) message[0] = 0;
    va_end(ap);
    debug_internal(nullptr, DEBUG_TAG, DEBUG_LEVEL_ERROR, file, line, function,
                   "event_error: Assert failed: %s: %s", condition, message);
  }
  if (debug_max_runtime_level.load(std::memory_order_relaxed) >= DEBUG_LEVEL_ERROR)
    debug_internal(nullptr, DEBUG_GENERIC, DEBUG_LEVEL_ERROR, file, line, function,
                   "About to abort/crash due to assertion failure...");
  // Reached whatever the log levels are; they only decide whether the failure is reported.
  std::abort();
}

void debug_assert_failed(const char *file, int line, const char *function, const char *condition) {
  // Passing a format selects the variadic overload, so this does not call itself.
  debug_assert_failed(file, line, function, condition, "%s", "");
}
