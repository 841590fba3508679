#pragma once
// Formatting of dictionary entries with arguments: values are captured, by
// the conversions of the entry's text in the active language, into records
// from a fixed pool, then formatted into a wide buffer. Date and time entries
// take one broken-down time and are built from their tokens.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"

enum dictionary_var_arg_type : uint32_t {
  DICTIONARY_VAR_ARG_TM = 0,           // struct tm, date and time entries only
  DICTIONARY_VAR_ARG_WSTRING = 1,      // "%ls", at most 127 characters
  DICTIONARY_VAR_ARG_STRING = 2,       // "%s", at most 511 bytes
  DICTIONARY_VAR_ARG_UINT = 3,         // "%u"
  DICTIONARY_VAR_ARG_INT = 4,          // "%i", "%d", "%c"
  DICTIONARY_VAR_ARG_UINT64 = 5,       // "%llu"
  DICTIONARY_VAR_ARG_INT64 = 6,        // "%lli"
  DICTIONARY_VAR_ARG_DOUBLE = 7,       // "%f"
  DICTIONARY_VAR_ARG_LONG_DOUBLE = 8,  // "%Lf"
  DICTIONARY_VAR_ARG_ENTRY = 9,        // an entry number, printed as its text
};

enum : uint32_t {
  DICTIONARY_VAR_ARG_VALUE_SIZE = 512,
  DICTIONARY_VAR_ARG_WSTRING_MAX = 127,
  DICTIONARY_VAR_ARG_STRING_MAX = 511,
  DICTIONARY_VAR_ARGS_POOL_ITEMS = 240,
};

struct dictionary_var_arg {
  uint32_t type;
  uint32_t size;  // bytes of value in use
  dictionary_var_arg *next;
  alignas(16) unsigned char value[DICTIONARY_VAR_ARG_VALUE_SIZE];
};

// A chain of captured values; null when there are none.
typedef dictionary_var_arg *dictionary_var_args;

// For entries 58 to 61 and 584 the values are one `const struct tm *`; for
// every other entry, the values of its conversions in the active language.
void dictionary_var_args_create(uint32_t entry, dictionary_var_args *arguments, ...);
void dictionary_var_args_create_v(uint32_t entry, dictionary_var_args *arguments, va_list values);

// Writes at most output_length - 1 characters and a terminator (nothing when
// output_length is 0). The chain is left as it was.
void dictionary_var_args_to_string(qz_wchar *output, size_t output_length, uint32_t entry,
                                   const dictionary_var_arg *arguments);

// Returns every record to the pool and sets the chain to null.
void dictionary_var_args_destroy(dictionary_var_args *arguments);
void dictionary_var_args_clone(dictionary_var_args *copy, const dictionary_var_arg *arguments);

// Capture, format and release in one call.
void dictionary_entry_to_string(qz_wchar *output, size_t output_length, uint32_t entry, ...);

bool dictionary_is_date_time_entry(uint32_t entry);
