// Interim logging: every line to standard error. Replaced by the full
// output list, templates and writers.
#include "base/qzc/debug/debug.h"

#include <cstdio>
#include <cstdlib>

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

int32_t debug_max_runtime_level = DEBUG_LEVEL_INFO;

void debug_internal(debug_output *, int32_t tag, int32_t level, const char *, int line,
                    const char *function, const char *format, ...) {
  if (tag < 0 || tag >= DEBUG_MAX) tag = DEBUG_GENERIC;
  std::fprintf(stderr, "%11s%1d %32s: %4d:  ", debug_type_strings[tag], level, function, line);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

void debug_assert_failed(const char *file, int line, const char *function, const char *condition,
                         const char *format, ...) {
  std::fprintf(stderr, "event_error: Assert failed: %s: ", condition);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fprintf(stderr, " (%s:%d %s)\nAbout to abort/crash due to assertion failure...\n", file, line,
               function);
  std::abort();
}
