#include "base/qzc/debug/error.h"

namespace {

constexpr const char *error_texts[42] = {
    "Success",
    "Unknown error",
    "Invalid argument",
    "Operation not supported",
    "Out of memory",
    "Insufficient resources",
    "Not allowed",
    "Not found",
    "Not connected",
    "End of file",
    "I/O error",
    "Already in use",
    "Try again",
    "Syntax error",
    "No data available",
    "No data available right now",
    "Intra frame needed",
    "Gap in sequence numbers",
    "Old sequence number",
    "Timeout",
    "Synchronisation error",
    "Version mismatch",
    "Not support",
    "Already exists",
    "Cancelled",
    "Authentication failure",
    "Not opened",
    "Invalid error code 27",
    "Not initialised",
    "Playback error",
    "Recording error",
    "Truncated",
    "Wrong type",
    "Overflow",
    "No route to host",
    "Invalid port",
    "Address not available",
    "Already in progress",
    "Not implemented",
    "Checksum mismatch",
    "File not found",
    "Invalid error code",
};

}  // namespace

const char *debug_error_string(int32_t code) {
  uint32_t index = static_cast<uint32_t>(code);
  if (index >= sizeof error_texts / sizeof error_texts[0]) index = 41;
  return error_texts[index];
}
