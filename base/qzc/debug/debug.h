#pragma once
// Logging with tags and levels, rate-limited lines and assertions.

#include <cstdarg>
#include <cstdint>

#include "base/qzc/debug/error.h"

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

struct debug_output;

// Highest level of any tag on any output; read without a lock at every call
// site so that a disabled line costs one comparison.
extern int32_t debug_max_runtime_level;

void debug_internal(debug_output *output, int32_t tag, int32_t level, const char *file, int line,
                    const char *function, const char *format, ...)
    __attribute__((format(printf, 7, 8)));

// The call-site forms. QZ_LOG logs to every output, QZ_LOG_TO to one.
#define QZ_LOG_TO(output, tag, level, ...)                                                 \
  do {                                                                                     \
    if ((level) <= __atomic_load_n(&debug_max_runtime_level, __ATOMIC_RELAXED))            \
      debug_internal((output), (tag), (level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)
#define QZ_LOG(tag, level, ...) QZ_LOG_TO(nullptr, tag, level, __VA_ARGS__)
#define QZ_ERROR(tag, ...) QZ_LOG(tag, DEBUG_LEVEL_ERROR, __VA_ARGS__)
#define QZ_WARN(tag, ...) QZ_LOG(tag, DEBUG_LEVEL_WARNING, __VA_ARGS__)
#define QZ_INFO(tag, ...) QZ_LOG(tag, DEBUG_LEVEL_INFO, __VA_ARGS__)
#define QZ_DEBUG(tag, ...) QZ_LOG(tag, DEBUG_LEVEL_DEBUG, __VA_ARGS__)
#define QZ_TRACE(tag, ...) QZ_LOG(tag, DEBUG_LEVEL_TRACE, __VA_ARGS__)

[[noreturn]] void debug_assert_failed(const char *file, int line, const char *function,
                                      const char *condition, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// QZ_ASSERT(condition, message format, ...): logs the condition's source text
// and the message, then aborts.
#define QZ_ASSERT(cond, ...)                                                                \
  do {                                                                                      \
    if (!(cond)) debug_assert_failed(__FILE__, __LINE__, __func__, #cond, "" __VA_ARGS__); \
  } while (0)
