#pragma once
// Command-line options. Modules register their options from start-up
// entries (QZ_INITDATA); main parses the arguments once, each option's
// handler storing its value in the owner's variable.

#include <getopt.h>

#include <cstdint>

#include "base/qzc/debug/error.h"

constexpr int MAX_CMDLINE_OPTIONS = 254;

enum : int32_t {
  CMDLINE_NO_ARGUMENT = 0,
  CMDLINE_REQUIRED_ARGUMENT = 1,
  CMDLINE_OPTIONAL_ARGUMENT = 2,
};

// Called with the option's listed name, its value (null when none) and the
// storage given at registration.
typedef error_code (*cmdline_handler)(const char *name, const char *value, void *storage);

// Storage of the callback handler: the function itself.
typedef error_code (*cmdline_callback)(const char *name, const char *value);

// Called with the arguments left after the options.
typedef error_code (*cmdline_unknown_arg_handler)(int count, char **arguments, void *data);

struct cmdline_option_info {
  bool hidden;          // not listed in the usage
  bool name_allocated;  // the entry's name is our own copy
  cmdline_handler handler;
  void *storage;
  const char *help;
  const char *default_text;  // usage listing only; may be null
  bool specified;
};

// Long-option table in the platform parser's layout; the value code of an
// entry is 1000 plus the index of the entry that owns the option.
extern struct option cmdline_option_list[MAX_CMDLINE_OPTIONS + 1];
extern cmdline_option_info cmdline_option_info_list[MAX_CMDLINE_OPTIONS];
extern const char *cmdline_short_options[256];
extern char cmdline_shortopt_str[256];

// Range-checked integer storage; a range of [0,0] accepts every value.
struct cmdline_int_storage {
  int32_t minimum;
  int32_t maximum;
  int32_t *target;
};
struct cmdline_uint_storage {
  uint32_t minimum;
  uint32_t maximum;
  uint32_t *target;
};

error_code cmdline_boolean_handler(const char *name, const char *value, void *storage);  // bool
error_code cmdline_int_handler(const char *name, const char *value, void *storage);      // cmdline_int_storage
error_code cmdline_uint_handler(const char *name, const char *value, void *storage);     // cmdline_uint_storage
error_code cmdline_float_handler(const char *name, const char *value, void *storage);    // float
error_code cmdline_dimension_handler(const char *name, const char *value, void *storage);  // int32_t[2]
error_code cmdline_string_handler(const char *name, const char *value, void *storage);   // const char *
error_code cmdline_ip_handler(const char *name, const char *value, void *storage);       // const char *
error_code cmdline_callback_handler(const char *name, const char *value, void *storage);  // cmdline_callback

// Boolean options take an optional value, so "--x" sets true and "--x no"
// sets false. A name with "_" is listed with "-" and accepted both ways.
void cmdline_option_register(const char *name, cmdline_handler handler, int32_t argument_kind,
                             void *storage, const char *help, const char *default_text);
void cmdline_option_register_short(char letter, bool takes_value, const char *long_name);
void cmdline_unknown_arg_register(cmdline_unknown_arg_handler handler, void *data);

// Handles every argument; the result is the last error met, or 0.
error_code cmdline_parse(int count, char **arguments);
bool cmdline_option_specified(const char *name);
// The storage an option was registered with (null for an unknown name), so
// a module can read an option another one registers.
void *cmdline_option_storage(const char *name);
// A heading of the usage and the options under it (registered names, the
// list ending with a null).
struct cmdline_option_group {
  const char *title;
  const char *const *names;
};
// From then on the usage lists the options under these headings, each
// heading's options sorted by name; options no group names follow under
// "Other". The groups are not copied.
void cmdline_usage_set_groups(const cmdline_option_group *groups, int count);
void cmdline_usage();
void cmdline_cleanup();

// The "help" option: prints the usage and ends the process with status 0.
error_code cmdline_usage_callback(const char *name, const char *value);
