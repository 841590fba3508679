#pragma once
// Logging with tags and levels to up to 32 outputs, per-thread prefixes and
// log numbers, rate-limited lines and assertions.

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"

// Tags: the module a line comes from. The order is fixed; the names are the
// texts of debug_type_strings.
enum debug_type : int32_t {
  DEBUG_GENERIC, DEBUG_BASE, DEBUG_IO, DEBUG_AUDIO, DEBUG_VIDEO, DEBUG_TRANSFORM, DEBUG_DATA,
  DEBUG_USB, DEBUG_VJB, DEBUG_PHONE, DEBUG_EVSIP, DEBUG_GUI, DEBUG_INPUT, DEBUG_PMEDIA,
  DEBUG_PAUDIO, DEBUG_PVIDEO, DEBUG_MESSAGE, DEBUG_RTCP, DEBUG_FW, DEBUG_HTTP, DEBUG_TUNNEL,
  DEBUG_PLOGGER, DEBUG_PNET, DEBUG_PLWIP, DEBUG_LIPSYNC, DEBUG_HW, DEBUG_HWAUDIO, DEBUG_HWVIDEO,
  DEBUG_VM, DEBUG_VMDEC, DEBUG_VMENC, DEBUG_VMAUDIO, DEBUG_VMVIDEO, DEBUG_VMUSB, DEBUG_VMFW,
  DEBUG_RS, DEBUG_FPGA, DEBUG_TEST, DEBUG_UNUSED1, DEBUG_UNUSED2, DEBUG_UNUSED3, DEBUG_UNUSED4,
  DEBUG_UNUSED5, DEBUG_UNUSED6, DEBUG_MP, DEBUG_DTMF, DEBUG_KERN, DEBUG_IOS, DEBUG_WEBRTC,
  DEBUG_TAG, DEBUG_PGL, DEBUG_CRESTRON, DEBUG_PTUNNEL, DEBUG_MDIO, DEBUG_CSD, DEBUG_CSDTR,
  DEBUG_CSDFW, DEBUG_CSDETH, DEBUG_ACTION, DEBUG_CEF, DEBUG_LYNCRS, DEBUG_JNI, DEBUG_CSHARE,
  DEBUG_IM, DEBUG_PLOOP, DEBUG_BTLE, DEBUG_NOTIFY, DEBUG_EAPOL, DEBUG_QZURL, DEBUG_PASTA,
  DEBUG_SQLITE, DEBUG_KVSTORE, DEBUG_DOE, DEBUG_WEBSOCK, DEBUG_CONTENT, DEBUG_USERACTION,
  DEBUG_DATASTORE, DEBUG_COBHOST, DEBUG_COBREMOTE, DEBUG_CAMERAMANN, DEBUG_MAX
};

extern const char *const debug_type_strings[DEBUG_MAX + 1];

// Levels: a line of level L reaches an output whose level for its tag is >= L.
enum : int32_t {
  DEBUG_LEVEL_NONE = 0,
  DEBUG_LEVEL_ERROR = 1,
  DEBUG_LEVEL_WARNING = 2,
  DEBUG_LEVEL_INFO = 3,
  DEBUG_LEVEL_DEBUG = 4,
  DEBUG_LEVEL_TRACE = 5,
};

enum : int32_t {
  DEBUG_MAX_OUTPUTS = 32,
  DEBUG_MAX_THREAD_NUM = 100,
  DEBUG_PREFIX_SIZE = 128,
  DEBUG_OUTPUT_NAME_SIZE = 128,
  DEBUG_TEMPLATE_SIZE = 128,
  DEBUG_LINE_SIZE = 1024,
};

enum debug_output_kind : int32_t {
  DEBUG_OUTPUT_TEXT = 0,
  DEBUG_OUTPUT_BINARY = 1,
  DEBUG_OUTPUT_EXTERNAL = 2,
};

// Writes up to length bytes; returns the number written. 0 or less ends
// the line on that output.
typedef long (*debug_writer)(void *data, const void *bytes, size_t length);

typedef void (*debug_external_callback)(void *data, int32_t thread_num, const char *prefix,
                                        int64_t seconds, int32_t microseconds,
                                        const char *time_text, int32_t tag, int32_t level,
                                        const char *file, int line, const char *function,
                                        const char *message);

typedef void (*debug_time_function)(struct timeval *tv);

// Levels are read by logging threads while start-up may set them, so they
// are only touched through atomic loads and stores.
struct debug_output {
  int32_t id;
  char name[DEBUG_OUTPUT_NAME_SIZE];
  int32_t levels[DEBUG_MAX + 1];
  int32_t kind;
  char line_template[DEBUG_TEMPLATE_SIZE];
  os_lock lock;
  debug_writer writer;
  void *writer_data;
  debug_external_callback callback;
  void *callback_data;
  debug_output *next;
};

extern debug_output *debug_stderr;

// Highest level of any tag on any output; read without a lock at every call
// site so that a disabled line costs one comparison.
extern std::atomic<int32_t> debug_max_runtime_level;

void debug_internal(debug_output *output, int32_t tag, int32_t level, const char *file, int line,
                    const char *function, const char *format, ...)
    __attribute__((format(printf, 7, 8)));
void debug_vinternal(debug_output *output, int32_t tag, int32_t level, const char *file,
                     int line, const char *function, const char *format, va_list args);

// The call-site forms. QZ_LOG logs to every output, QZ_LOG_TO to one.
#define QZ_LOG_TO(output, tag, level, ...)                                                 \
  do {                                                                                     \
    if ((level) <= debug_max_runtime_level.load(std::memory_order_relaxed))                \
      debug_internal((output), (tag), (level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)
#define QZ_LOG(tag, level, ...) QZ_LOG_TO(nullptr, tag, level, __VA_ARGS__)
#define QZ_ERROR(tag, ...) QZ_LOG(tag, DEBUG_LEVEL_ERROR, __VA_ARGS__)
#define QZ_WARN(tag, ...) QZ_LOG(tag, DEBUG_LEVEL_WARNING, __VA_ARGS__)
#define QZ_INFO(tag, ...) QZ_LOG(tag, DEBUG_LEVEL_INFO, __VA_ARGS__)
#define QZ_DEBUG(tag, ...) QZ_LOG(tag, DEBUG_LEVEL_DEBUG, __VA_ARGS__)
#define QZ_TRACE(tag, ...) QZ_LOG(tag, DEBUG_LEVEL_TRACE, __VA_ARGS__)

bool debug_is_enabled(debug_output *output, int32_t tag, int32_t level);

// ---- outputs

debug_output *debug_output_open_text(const char *name, debug_writer writer, void *data);
debug_output *debug_output_open_binary(const char *name, debug_writer writer, void *data);
debug_output *debug_output_open(const char *name, debug_writer writer, void *data, int text);
debug_output *debug_output_open_external(const char *name, debug_external_callback callback,
                                         void *data);
error_code debug_output_set_format(debug_output *output, const char *line_template);
void debug_output_close(debug_output *output);

int debug_set_by_id(debug_output *output, int32_t tag, int32_t level);
void debug_set_all(debug_output *output, int32_t level);
int debug_set_by_name(debug_output *output, const char *name, int32_t level);
int32_t debug_get_by_id(debug_output *output, int32_t tag);
// A comma-separated list such as "ALL=4,TEST=0"; items are applied in order
// until one fails.
int debug_set_levels_from_string(debug_output *output, const char *text);
// 0 when every item of the text names a known tag (or ALL) and a level of
// decimal digits, so that setting it applies the whole text; else 1.
int debug_check_levels_string(const char *text);

// "<N>" kernel prefixes: stores the level and returns the text after it.
const char *debug_parse_kernel_loglevel(const char *text, int32_t *level);

// ---- the log clock

void debug_set_time_function(debug_time_function function);
void debug_get_timeval(struct timeval *tv);
qz_time debug_get_time();
void debug_set_strftime(bool flag);

// ---- per-thread log numbers and prefixes

void debug_set_thread_num(int32_t number);
int32_t debug_get_thread_num();
void debug_prefix_push(const char *text);
void debug_prefix_pushf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debug_prefix_pop();
void debug_prefix_get(char *buffer, size_t size);
void debug_prefix_set(const char *text);

// ---- rate-limited lines

struct debug_ratelimit {
  qz_time last;
  qz_time next_allowed;
  qz_dur interval;
  int32_t suppressed;
};

void debug_ratelimit_init(debug_ratelimit *state, qz_dur interval);
// True when a line may be printed now; then gives the suppressed count and
// the milliseconds since the last printed line, and restarts the interval.
bool debug_ratelimit_pass(debug_ratelimit *state, int32_t *suppressed, long long *ms_since_last);

// QZ_LOG_RATELIMIT(limiter, tag, level, "literal format", ...)
#define QZ_LOG_RATELIMIT(limiter, tag, level, format, ...)                                   \
  do {                                                                                       \
    int32_t qz_rl_suppressed_;                                                               \
    long long qz_rl_ms_;                                                                     \
    if (debug_ratelimit_pass((limiter), &qz_rl_suppressed_, &qz_rl_ms_))                     \
      QZ_LOG(tag, level, format " (%d lines suppressed since last line %lld ms ago)"         \
             __VA_OPT__(, ) __VA_ARGS__, qz_rl_suppressed_, qz_rl_ms_);                      \
  } while (0)

// ---- assertions

[[noreturn]] void debug_assert_failed(const char *file, int line, const char *function,
                                      const char *condition);
[[noreturn]] void debug_assert_failed(const char *file, int line, const char *function,
                                      const char *condition, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

#define QZ_ASSERT_FAILED_(...) debug_assert_failed(__FILE__, __LINE__, __func__, __VA_ARGS__)
// QZ_ASSERT(condition) or QZ_ASSERT(condition, message format, ...): logs the
// condition's source text and the message, then aborts.
#define QZ_ASSERT(cond, ...)                                          \
  do {                                                                \
    if (__builtin_expect(!(cond), 0))                                 \
      QZ_ASSERT_FAILED_(#cond __VA_OPT__(, ) __VA_ARGS__);           \
  } while (0)
