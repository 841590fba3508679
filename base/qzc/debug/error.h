#pragma once
// Result codes shared by every process and by the local API's replies; the
// numbers and texts are fixed values, not a choice of this code.

#include <cstdint>

enum error_code : int32_t {
  ERROR_SUCCESS = 0,
  ERROR_UNKNOWN = 1,
  ERROR_INVALID_ARGUMENT = 2,
  ERROR_NOT_SUPPORTED = 3,
  ERROR_OUT_OF_MEMORY = 4,
  ERROR_INSUFFICIENT_RESOURCES = 5,
  ERROR_NOT_ALLOWED = 6,
  ERROR_NOT_FOUND = 7,
  ERROR_NOT_CONNECTED = 8,
  ERROR_END_OF_FILE = 9,
  ERROR_IO = 10,
  ERROR_IN_USE = 11,
  ERROR_TRY_AGAIN = 12,
  ERROR_SYNTAX = 13,
  ERROR_NO_DATA = 14,
  ERROR_NO_DATA_YET = 15,
  ERROR_INTRA_NEEDED = 16,
  ERROR_SEQUENCE_GAP = 17,
  ERROR_OLD_SEQUENCE = 18,
  ERROR_TIMEOUT = 19,
  ERROR_SYNC = 20,
  ERROR_VERSION_MISMATCH = 21,
  ERROR_NOT_SUPPORT = 22,
  ERROR_ALREADY_EXISTS = 23,
  ERROR_CANCELLED = 24,
  ERROR_AUTH_FAILURE = 25,
  ERROR_NOT_OPEN = 26,
  // 27 is never returned; its slot keeps a text of its own.
  ERROR_NOT_INITIALISED = 28,
  ERROR_PLAYBACK = 29,
  ERROR_RECORDING = 30,
  ERROR_TRUNCATED = 31,
  ERROR_WRONG_TYPE = 32,
  ERROR_OVERFLOW = 33,
  ERROR_NO_ROUTE = 34,
  ERROR_INVALID_PORT = 35,
  ERROR_ADDRESS_NOT_AVAILABLE = 36,
  ERROR_IN_PROGRESS = 37,
  ERROR_NOT_IMPLEMENTED = 38,
  ERROR_CHECKSUM = 39,
  ERROR_FILE_NOT_FOUND = 40,
};

// Constant text of a code; every value outside the table (negative ones
// included) gives "Invalid error code".
const char *debug_error_string(int32_t code);
