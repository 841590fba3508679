/*
 * Collects command-line options in two parallel tables, parses arguments with getopt_long and
 * prints the usage. Registration has to come first: it appends entries, and a name with "_" takes
 * two, a listed one spelled with "-" and a hidden twin that points back to it. Parsing turns each
 * code from getopt_long into an entry index, goes from there to the owning entry and runs its
 * handler on the registered storage. Lookups and the usage follow the same owner link, so both
 * spellings share one state. The tables are plain globals without locking.
 */
#include "base/cmdline/cmdline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"

// Filled by start-up entries before static initialisers run: plain arrays only.
struct option cmdline_option_list[MAX_CMDLINE_OPTIONS + 1];
// Runs parallel to cmdline_option_list. Handler, storage, help and the specified flag are filled
// in only for the owning entry, so go through owner_of() before reading them.
cmdline_option_info cmdline_option_info_list[MAX_CMDLINE_OPTIONS];
// Long name behind each letter. It is resolved only while parsing, so a letter may be registered
// before its long option.
const char *cmdline_short_options[256];
char cmdline_shortopt_str[256];

namespace {

// Lies above any character code, so a long option's code cannot be mistaken for a letter, for '?'
// or for the 1 that marks a plain word.
constexpr int VALUE_CODE_BASE = 1000;

int option_count;
cmdline_unknown_arg_handler unknown_handler;
void *unknown_data;
const cmdline_option_group *usage_groups;
int usage_group_count;

// A negative owner makes the entry own itself: index 4 gets code 1004, and a twin added at index 5
// with owner 4 gets 1004 too. The null flag field makes getopt_long return that code.
int add_entry(const char *name, bool allocated, bool hidden, int32_t kind, int owner) {
  if (option_count >= MAX_CMDLINE_OPTIONS) {
    std::fputs("Error: too many command line options registered. Increase MAX_CMDLINE_OPTIONS!\n", stderr);
    std::abort();
  }
  int index = option_count++;
  cmdline_option_list[index] = {name, kind, nullptr, VALUE_CODE_BASE + (owner < 0 ? index : owner)};
  cmdline_option_info_list[index] = {};
  cmdline_option_info_list[index].hidden = hidden;
  cmdline_option_info_list[index].name_allocated = allocated;
  return index;
}

int find_entry(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < option_count; i++)
    if (std::strcmp(cmdline_option_list[i].name, name) == 0) return i;
  return -1;
}

int owner_of(int index) { return cmdline_option_list[index].val - VALUE_CODE_BASE; }

// Pieces end just after a space, newline or carriage return.
void print_wrapped(const char *text) {
  constexpr int WIDTH = 72;
  int remaining = WIDTH;
  while (*text) {
    size_t length = std::strcspn(text, " \n\r");
    if (text[length]) length++;
    int piece = static_cast<int>(length);
    // The trailing space counts towards the width: after 71 columns 1 remains, so "server " (7)
    // starts a new line and leaves 65. A piece wider than 72 at the start of a line leaves
    // `remaining` untouched, so the next word follows it on the same line.
    if (piece > remaining && remaining != WIDTH) {
      std::fputs("\n        ", stdout);
      remaining = WIDTH - piece;
    } else if (piece <= remaining) {
      remaining -= piece;
    }
    std::fwrite(text, 1, length, stdout);
    text += length;
  }
}

error_code handle_option(int index, const char *value, int count, char **arguments) {
  const option &entry = cmdline_option_list[index];
  int owner = owner_of(index);
  // getopt_long delivers an optional value only when it is attached, as in "--version=no". For
  // "--version no" the next word is taken here, and advancing optind keeps it from being parsed
  // again. A word starting with '-' is left as an option.
  if (entry.has_arg == CMDLINE_OPTIONAL_ARGUMENT && !value && optind < count && arguments[optind][0] != '-')
    value = arguments[optind++];
  cmdline_option_info &info = cmdline_option_info_list[owner];
  const char *listed = cmdline_option_list[owner].name;
  error_code result = info.handler ? info.handler(listed, value, info.storage) : ERROR_SUCCESS;
  if (result != ERROR_SUCCESS)
    std::fprintf(stderr, "Error parsing option '%s' with value '%s'.\n", listed, value ? value : "(null)");
  // Set even when the handler refused the value: the flag says the option was given, not that it
  // was accepted.
  info.specified = true;
  return result;
}

}  // namespace

// Only the dashed spelling is copied. The tables keep the pointers to name, help and default_text,
// so these must stay valid as long as the tables are used.
void cmdline_option_register(const char *name, cmdline_handler handler, int32_t argument_kind,
                             void *storage, const char *help, const char *default_text) {
  int owner;
  if (std::strchr(name, '_')) {
    size_t length = std::strlen(name);
    char *dashed = static_cast<char *>(small_alloc(length + 1));
    for (size_t i = 0; i <= length; i++) dashed[i] = name[i] == '_' ? '-' : name[i];
    owner = add_entry(dashed, true, false, argument_kind, -1);
    // The twin must come directly after its owner, because cmdline_cleanup() reads the entry at i
    // + 1.
    add_entry(name, false, true, argument_kind, owner);
  } else {
    owner = add_entry(name, false, false, argument_kind, -1);
  }
  cmdline_option_info &info = cmdline_option_info_list[owner];
  info.handler = handler;
  info.storage = storage;
  info.help = help;
  info.default_text = default_text;
}

void cmdline_option_register_short(char letter, bool takes_value, const char *long_name) {
  cmdline_short_options[static_cast<unsigned char>(letter)] = long_name;
  size_t length = std::strlen(cmdline_shortopt_str);
  size_t needed = takes_value ? 2 : 1;
  // Leaves room for the terminating zero. A letter that takes a value needs two places, as in
  // "n:".
  if (length + needed >= sizeof cmdline_shortopt_str) return;
  cmdline_shortopt_str[length] = letter;
  if (takes_value) cmdline_shortopt_str[length + 1] = ':';
  cmdline_shortopt_str[length + needed] = 0;
}

void cmdline_unknown_arg_register(cmdline_unknown_arg_handler handler, void *data) {
  unknown_handler = handler;
  unknown_data = data;
}

error_code cmdline_parse(int count, char **arguments) {
  // getopt_long stops at an all-zero entry. The list has one slot more than the limit, so this
  // fits even when the table is full.
  cmdline_option_list[option_count] = {};
  for (int i = 0; i < option_count; i++) cmdline_option_info_list[i].specified = false;

  // "-": words that are not options come back in order instead of ending
  // the parse, whatever POSIXLY_CORRECT says, so an option after one (the
  // supervisor puts the bare program name first) still counts. The
  // parser prints its own message for an unknown option or missing value.
  char shortopts[sizeof cmdline_shortopt_str + 1] = "-";
  std::strcat(shortopts, cmdline_shortopt_str);
  opterr = 1;
  // Zero makes glibc start afresh and read the leading "-" again, which a repeated parse needs.
  // Scanning still begins at arguments[1].
  optind = 0;

  // Words that are not options, for the unknown-argument handler.
  char **left = count > 0 ? static_cast<char **>(small_alloc(static_cast<size_t>(count) * sizeof(char *))) : nullptr;
  int left_count = 0;
  error_code result = ERROR_SUCCESS;
  for (;;) {
    int index = -1;
    int code = getopt_long(count, arguments, shortopts, cmdline_option_list, &index);
    if (code == -1) break;
    if (code == 1) {
      if (left) left[left_count++] = optarg;
    } else if (code == '?') {
      result = ERROR_INVALID_ARGUMENT;
    } else if (code >= VALUE_CODE_BASE) {
      error_code r = handle_option(code - VALUE_CODE_BASE, optarg, count, arguments);
      // A later success does not clear an earlier error, and parsing goes on so that the remaining
      // options still take effect.
      if (r != ERROR_SUCCESS) result = r;
    } else {
      int entry = find_entry(cmdline_short_options[code & 0xff]);
      // The letter is registered but its long name is not.
      if (entry < 0) {
        std::fprintf(stderr, "Unknown option 0x%x ('%c')\n", code, code);
        result = ERROR_SYNTAX;
        continue;
      }
      error_code r = handle_option(entry, optarg, count, arguments);
      if (r != ERROR_SUCCESS) result = r;
    }
  }
  // Everything after "--" is left over too.
  while (left && optind < count) left[left_count++] = arguments[optind++];

  if (left_count > 0 && unknown_handler) {
    // The handler may keep the strings, which belong to `arguments`, but not the array, which is
    // freed below.
    error_code r = unknown_handler(left_count, left, unknown_data);
    if (r != ERROR_SUCCESS) {
      std::fprintf(stderr, "Error parsing unknown options (%d,%s...).\n", left_count, left[0]);
      result = r;
    }
  }
  if (left) small_free(left);
  return result;
}

bool cmdline_option_specified(const char *name) {
  int index = find_entry(name);
  return index >= 0 && cmdline_option_info_list[owner_of(index)].specified;
}

// The caller must know the handler's storage type: for an integer option this is the range
// structure, not the number.
void *cmdline_option_storage(const char *name) {
  int index = find_entry(name);
  return index >= 0 ? cmdline_option_info_list[owner_of(index)].storage : nullptr;
}

namespace {

void print_option(int index) {
  const cmdline_option_info &info = cmdline_option_info_list[index];
  std::printf(" --%-15s\n", cmdline_option_list[index].name);
  std::fputs("        ", stdout);
  print_wrapped(info.help ? info.help : "");
  std::fputc('\n', stdout);
  if (info.default_text && *info.default_text) std::printf("%8sDefault: %s\n", "", info.default_text);
}

void print_sorted(const char *title, int *indices, int count) {
  if (count == 0) return;
  std::sort(indices, indices + count,
            [](int a, int b) { return std::strcmp(cmdline_option_list[a].name, cmdline_option_list[b].name) < 0; });
  std::printf("\n%s:\n", title);
  for (int i = 0; i < count; i++) print_option(indices[i]);
}

}  // namespace

void cmdline_usage_set_groups(const cmdline_option_group *groups, int count) {
  usage_groups = groups;
  usage_group_count = count;
}

void cmdline_usage() {
  std::fputs("Supported command-line arguments:\n", stdout);
  if (!usage_groups) {
    for (int i = 0; i < option_count; i++)
      if (!cmdline_option_info_list[i].hidden) print_option(i);
    std::fflush(stdout);
    return;
  }
  bool listed[MAX_CMDLINE_OPTIONS] = {};
  int indices[MAX_CMDLINE_OPTIONS];
  for (int g = 0; g < usage_group_count; g++) {
    int count = 0;
    for (const char *const *name = usage_groups[g].names; *name; name++) {
      int index = find_entry(*name);
      if (index < 0) continue;
      // Moves from a hidden twin to its owner, so a group may use either spelling. Without this
      // step an underscore name would be skipped as hidden.
      index = owner_of(index);
      if (cmdline_option_info_list[index].hidden || listed[index]) continue;
      listed[index] = true;
      indices[count++] = index;
    }
    print_sorted(usage_groups[g].title, indices, count);
  }
  int count = 0;
  for (int i = 0; i < option_count; i++)
    if (!cmdline_option_info_list[i].hidden && !listed[i]) indices[count++] = i;
  print_sorted("Other", indices, count);
  std::fflush(stdout);
}

// Once the dashed copy is freed, the owner takes the twin's spelling, so only the underscore name
// can still be looked up. Clearing name_allocated makes a second call harmless.
void cmdline_cleanup() {
  for (int i = 0; i < option_count; i++) {
    cmdline_option_info &info = cmdline_option_info_list[i];
    if (!info.name_allocated) continue;
    small_free(const_cast<char *>(cmdline_option_list[i].name));
    // The hidden twin right after it keeps the registered spelling.
    cmdline_option_list[i].name = cmdline_option_list[i + 1].name;
    info.name_allocated = false;
  }
}

error_code cmdline_usage_callback(const char *, const char *) {
  cmdline_usage();
  std::exit(0);
}

QZ_INITDATA(cmdline_option_register__help) {
  cmdline_option_register("help", cmdline_callback_handler, CMDLINE_NO_ARGUMENT,
                          reinterpret_cast<void *>(&cmdline_usage_callback), "Show this usage statement.",
                          nullptr);
}

QZ_INITDATA(cmdline_option_register_short__h) { cmdline_option_register_short('h', false, "help"); }
