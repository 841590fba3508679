/*
 * Captures the arguments of a dictionary text in a chain of pooled records, so that the text can
 * be formatted later and in whichever language is active by then. Capturing walks the text's
 * conversions to learn the argument types, or stores one std::tm for a date entry. Formatting
 * works on a private chain: a clone of the captured values, or records made from the date
 * template's tokens. It puts texts in place of entry numbers and service names, then walks format
 * and chain side by side. Records come from one fixed pool behind one lock, and a chain must be
 * destroyed to return them.
 */
#include "phone/dictionary/dictionary_var_args.h"

#include <cstring>
#include <ctime>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/freelist.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/sync/os_lock.h"
#include "phone/dictionary/dictionary.h"

// Assertions whose logged condition is a fixed text rather than the code's own.
#define DICTIONARY_ASSERT_AS(cond, text, ...)                                      \
  do {                                                                             \
    if (!(cond)) debug_assert_failed(__FILE__, __LINE__, __func__, text, __VA_ARGS__); \
  } while (0)

namespace {

constexpr size_t pool_region_size = 128 * 1024;
// The whole pool must fit into the static region; raising the item count or the value size may
// call for a larger one.
static_assert(DICTIONARY_VAR_ARGS_POOL_ITEMS * sizeof(dictionary_var_arg) <= pool_region_size);
// A date record holds a plain copy of a std::tm in its value bytes.
static_assert(sizeof(std::tm) <= DICTIONARY_VAR_ARG_VALUE_SIZE);

alignas(16) unsigned char var_arg_region[pool_region_size];
freelist var_arg_buffer;
os_cond var_arg_cond;

// Room the formatter's argument list has beside its registers, in bytes.
constexpr size_t argument_storage_size = 512;
// Values beyond these counts go to the argument storage: the sixth integer or pointer is the first
// to take 8 bytes of it.
constexpr int argument_registers = 5;
constexpr int argument_float_registers = 8;

// Longest date format or literal in characters; the buffers are declared one larger for the
// terminator.
constexpr size_t date_format_max = 1024;

}  // namespace

// Has to run before the first record is taken, because take_record() and release_record() use both
// the lock and the free list.
QZ_INITDATA_PRIO(dictionary_var_args_constructor, QZ_INITDATA_PRIORITY_DEFAULT) {
  os_cond_init(&var_arg_cond);
  freelist_init_i(&var_arg_buffer, var_arg_region, sizeof(dictionary_var_arg), alignof(dictionary_var_arg),
                  DICTIONARY_VAR_ARGS_POOL_ITEMS * sizeof(dictionary_var_arg));
}

namespace {

// Gives a record that is unlinked, empty and of type TM, or null when the pool is used up. The
// value bytes are not cleared. The fields are set after the lock is released, as the record then
// belongs to the caller alone.
dictionary_var_arg *take_record() {
  os_cond_obtain(&var_arg_cond);
  auto *record = static_cast<dictionary_var_arg *>(freelist_alloc_i(&var_arg_buffer));
  os_cond_release(&var_arg_cond);
  if (record) {
    record->type = DICTIONARY_VAR_ARG_TM;
    record->size = 0;
    record->next = nullptr;
  }
  return record;
}

void release_record(dictionary_var_arg *record) {
  os_cond_obtain(&var_arg_cond);
  freelist_free_i(&var_arg_buffer, record);
  os_cond_signal(&var_arg_cond);
  os_cond_release(&var_arg_cond);
}

// Appends in constant time and keeps the order in which values were captured. The head is written
// only by the first append, so whoever starts a chain sets it to null beforehand; otherwise a text
// without conversions would leave it undefined.
struct chain_builder {
  dictionary_var_args *head;
  dictionary_var_arg *tail;
  void append(dictionary_var_arg *record) {
    if (tail)
      tail->next = record;
    else
      *head = record;
    tail = record;
  }
};

// For callers that write into the record at once; an empty pool is asserted here and not passed on
// to them.
dictionary_var_arg *take_value_record(uint32_t type) {
  dictionary_var_arg *va = take_record();
  QZ_ASSERT(va, "var_arg_buffer exhausted");
  va->type = type;
  return va;
}

// A cut at max code units; a UTF-8 text is never cut inside a character.
void store_wide(dictionary_var_arg *record, const qz_wchar *text) {
  auto *value = reinterpret_cast<qz_wchar *>(record->value);
  size_t n = 0;
  // A null text is stored as an empty one. At most DICTIONARY_VAR_ARG_WSTRING_MAX characters are
  // copied, which leaves the place for the terminator.
  for (; text && text[n] && n < DICTIONARY_VAR_ARG_WSTRING_MAX; ++n) value[n] = text[n];
  value[n] = 0;
  // The size includes the terminator, since cloning copies exactly this many bytes.
  record->size = static_cast<uint32_t>((n + 1) * sizeof(qz_wchar));
}

void store_narrow(dictionary_var_arg *record, const char *text) {
  // Looking one byte past the limit tells a text that just fits from one that is too long, without
  // measuring all of a long text.
  size_t n = text ? strnlen(text, DICTIONARY_VAR_ARG_STRING_MAX + 1) : 0;
  if (n > DICTIONARY_VAR_ARG_STRING_MAX) {
    // text[n] is the first byte left out. If it is a continuation byte, the cut lies inside a
    // character, so n moves back to that character's first byte and the whole character is
    // dropped. With a two-byte "é" across the limit, n goes back by one.
    n = DICTIONARY_VAR_ARG_STRING_MAX;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  if (n) std::memcpy(record->value, text, n);
  record->value[n] = 0;
  record->size = static_cast<uint32_t>(n + 1);
}

// The value is copied as raw bytes, so it must be read back with load_number() of the same type.
// The size is at least 8, which means a clone of a 32-bit value copies 8 bytes.
template <typename T>
void store_number(dictionary_var_arg *record, T value) {
  std::memcpy(record->value, &value, sizeof value);
  record->size = sizeof value < 8 ? 8 : sizeof value;
}

// Copying with memcpy avoids any demand on the alignment of the value bytes. The type is not
// checked here; callers choose T by the record's type.
template <typename T>
T load_number(const dictionary_var_arg *record) {
  T value;
  std::memcpy(&value, record->value, sizeof value);
  return value;
}

// One accepted conversion and the record type its argument is stored under. Flags, widths and
// precisions are not in the list, so "%5u" matches nothing. "%i", "%d" and "%c" share one type.
struct conversion {
  const char *text;
  uint32_t type;
};
// Tested in this order: "%ls" before "%s", "%llu" and "%lli" before nothing
// shorter that shares their start.
constexpr conversion conversions[] = {
    {"%ls", DICTIONARY_VAR_ARG_WSTRING},  {"%s", DICTIONARY_VAR_ARG_STRING},
    {"%u", DICTIONARY_VAR_ARG_UINT},      {"%i", DICTIONARY_VAR_ARG_INT},
    {"%d", DICTIONARY_VAR_ARG_INT},       {"%c", DICTIONARY_VAR_ARG_INT},
    {"%llu", DICTIONARY_VAR_ARG_UINT64},  {"%lli", DICTIONARY_VAR_ARG_INT64},
    {"%f", DICTIONARY_VAR_ARG_DOUBLE},    {"%Lf", DICTIONARY_VAR_ARG_LONG_DOUBLE},
};

// Cannot run past the end of text: its terminator differs from any character of ascii, so the
// comparison stops there.
bool starts_with(const qz_wchar *text, const char *ascii) {
  for (; *ascii; ++text, ++ascii)
    if (*text != static_cast<unsigned char>(*ascii)) return false;
  return true;
}

// The accepted conversion at text (which holds a '%'), or null.
const conversion *match_conversion(const qz_wchar *text) {
  for (const conversion &c : conversions)
    if (starts_with(text, c.text)) return &c;
  return nullptr;
}

// Reads one argument per conversion, in the order of the text, so the caller's arguments must
// agree in type and order with the text in the active language. For "%u of %ls" the chain holds a
// UINT record and then a WSTRING record. A null text gives no records.
void capture_conversions(const qz_wchar *text, chain_builder &chain, va_list values) {
  for (const qz_wchar *p = text; p && *p; ++p) {
    if (*p != '%') continue;
    // Both characters are passed, or the second '%' would be taken for the start of a conversion.
    if (p[1] == '%') {
      ++p;
      continue;
    }
    const conversion *c = match_conversion(p);
    if (!c) QZ_ASSERT(0, "Unhandled printf format (%ls)", reinterpret_cast<const wchar_t *>(p));
    dictionary_var_arg *record = take_value_record(c->type);
    switch (c->type) {
      case DICTIONARY_VAR_ARG_WSTRING: store_wide(record, va_arg(values, const qz_wchar *)); break;
      case DICTIONARY_VAR_ARG_STRING: store_narrow(record, va_arg(values, const char *)); break;
      case DICTIONARY_VAR_ARG_UINT: store_number(record, static_cast<uint32_t>(va_arg(values, unsigned))); break;
      case DICTIONARY_VAR_ARG_INT: {
        int value = va_arg(values, int);
        // A char arrives promoted to int; just its low byte counts, read as signed, so 0xE9 is
        // stored as -23.
        if (c->text[1] == 'c') value = static_cast<signed char>(value & 0xFF);
        store_number(record, value);
        break;
      }
      case DICTIONARY_VAR_ARG_UINT64: store_number(record, va_arg(values, unsigned long long)); break;
      case DICTIONARY_VAR_ARG_INT64: store_number(record, va_arg(values, long long)); break;
      case DICTIONARY_VAR_ARG_DOUBLE: store_number(record, va_arg(values, double)); break;
      case DICTIONARY_VAR_ARG_LONG_DOUBLE: store_number(record, va_arg(values, long double)); break;
    }
    chain.append(record);
    // The loop's own ++p adds the last step, so the scan goes on right behind the conversion.
    p += std::strlen(c->text) - 1;
  }
}

// Date and time templates.

enum date_time_token : int {
  TOKEN_12H, TOKEN_24H, TOKEN_M, TOKEN_P, TOKEN_w, TOKEN_ww, TOKEN_d, TOKEN_mm, TOKEN_mmm,
  TOKEN_m, TOKEN_y, TOKEN_yy, TOKEN_COUNT,
};
// Indexed by date_time_token, so both lists must keep the same order. As the texts include the
// closing '>', none is the start of another and "<m>" cannot match "<mmm>".
constexpr const char *token_texts[TOKEN_COUNT] = {
    "<12H>", "<24H>", "<M>", "<P>", "<w>", "<ww>", "<d>", "<mm>", "<mmm>", "<m>", "<y>", "<yy>"};

// Copies the literal text from position up to the next token into text (at
// most text_size - 1 characters); returns the position behind that token and
// its number, or null at the end of the template.
const qz_wchar *parse_date_time_str(const qz_wchar *position, int *token, qz_wchar *text, size_t text_size) {
  size_t n = 0;
  for (; *position; ++position) {
    if (*position == '<') {
      for (int t = 0; t < TOKEN_COUNT; ++t) {
        if (starts_with(position, token_texts[t])) {
          text[n] = 0;
          *token = t;
          return position + std::strlen(token_texts[t]);
        }
      }
    }
    // A '<' that starts no known token is copied as text. Characters that no longer fit are
    // dropped, but the scan continues and still finds the next token.
    if (n + 1 < text_size) text[n++] = *position;
  }
  text[n] = 0;
  *token = TOKEN_COUNT;
  return nullptr;
}

// Writes into a fixed buffer and silently drops what does not fit. put() keeps the last place
// free, so finish() can add the terminator; with size 0 nothing is written at all.
struct wide_builder {
  qz_wchar *buffer;
  size_t size;  // in characters, terminator included
  size_t length = 0;
  void put(qz_wchar c) {
    if (length + 1 < size) buffer[length++] = c;
  }
  void put_all(const qz_wchar *text) {
    for (; text && *text; ++text) put(*text);
  }
  void put_ascii(const char *text) {
    for (; *text; ++text) put(static_cast<unsigned char>(*text));
  }
  void finish() {
    if (size) buffer[length] = 0;
  }
};

// Turns a template into a format in which every token is "%ls": "<ww>, <d>. <mmm>" becomes "%ls,
// %ls. %ls". That works because create_date_time_var_args() supplies a wide text or an entry
// number for each token, and entry numbers are turned into texts before printing.
void build_date_time_format(const qz_wchar *template_text, qz_wchar *format, size_t format_size) {
  wide_builder out{format, format_size};
  qz_wchar literal[date_format_max + 1];
  int token;
  const qz_wchar *position = template_text;
  while (position) {
    position = parse_date_time_str(position, &token, literal, sizeof literal / sizeof literal[0]);
    // A '%' of the template is text, not a conversion.
    for (const qz_wchar *c = literal; *c; ++c) {
      out.put(*c);
      if (*c == '%') out.put('%');
    }
    // A null position means the literal was the text behind the last token: it has been copied, no
    // conversion follows it, and the loop ends.
    if (position) out.put_ascii("%ls");
  }
  out.finish();
}

// Numbers are rendered at once, since their digits do not depend on the language, and are stored
// as wide text to suit the "%ls" of the format.
void number_record(dictionary_var_arg *record, const char *format, int value) {
  record->type = DICTIONARY_VAR_ARG_WSTRING;
  int n = qz_swprintf(reinterpret_cast<qz_wchar *>(record->value), DICTIONARY_VAR_ARG_WSTRING_MAX + 1, format,
                      value);
  record->size = static_cast<uint32_t>((n + 1) * sizeof(qz_wchar));
}

// Keeps just the entry number; prepare_values() looks up its text.
void entry_record(dictionary_var_arg *record, uint32_t entry) {
  record->type = DICTIONARY_VAR_ARG_ENTRY;
  store_number(record, entry);
}

// Must be given the same template as build_date_time_format(): both walk the tokens with the same
// parser, so the records come in the order of the "%ls" conversions.
void create_date_time_var_args(const qz_wchar *template_text, const std::tm &time, chain_builder &chain) {
  qz_wchar literal[date_format_max + 1];
  int token;
  const qz_wchar *position = template_text;
  while ((position = parse_date_time_str(position, &token, literal, sizeof literal / sizeof literal[0]))) {
    dictionary_var_arg *va = take_value_record(DICTIONARY_VAR_ARG_WSTRING);
    switch (token) {
      // The 12-hour clock has no hour 0: hours 0 and 12 both print 12, and 15 prints 3.
      case TOKEN_12H: number_record(va, "%i", time.tm_hour % 12 == 0 ? 12 : time.tm_hour % 12); break;
      case TOKEN_24H: number_record(va, "%2.2i", time.tm_hour); break;
      case TOKEN_M: number_record(va, "%2.2i", time.tm_min); break;
      // Hour 11 still gives entry 17, hour 12 already gives entry 18.
      case TOKEN_P: entry_record(va, time.tm_hour > 11 ? 18 : 17); break;
      // tm_wday runs from 0 for Sunday to 6, so this form uses entries 26 to 32 and the next one
      // 19 to 25.
      case TOKEN_w: entry_record(va, 26 + static_cast<uint32_t>(time.tm_wday)); break;
      case TOKEN_ww: entry_record(va, 19 + static_cast<uint32_t>(time.tm_wday)); break;
      case TOKEN_d: number_record(va, "%2.2i", time.tm_mday); break;
      // tm_mon runs from 0 for January to 11, so this form uses entries 45 to 56 and the next one
      // 33 to 44.
      case TOKEN_mm: entry_record(va, 45 + static_cast<uint32_t>(time.tm_mon)); break;
      case TOKEN_mmm: entry_record(va, 33 + static_cast<uint32_t>(time.tm_mon)); break;
      case TOKEN_m: number_record(va, "%2.2i", time.tm_mon + 1); break;
      // tm_year counts from 1900: 105 means 2005 and prints "05" here, "2005" for TOKEN_yy.
      case TOKEN_y: number_record(va, "%2.2i", (time.tm_year + 1900) % 100); break;
      case TOKEN_yy: number_record(va, "%4.4i", time.tm_year + 1900); break;
      default: QZ_ASSERT(0, "Unhandled date time token %i", token);
    }
    chain.append(va);
  }
}

// The rendering of one captured value for the conversion that asks for it;
// the record's own type decides, so a chain captured under another language
// still prints sanely.
void render_value(wide_builder &out, const dictionary_var_arg *record, const conversion *asked) {
  qz_wchar *at = out.buffer + out.length;
  size_t room = out.size - out.length;
  int n = 0;
  switch (record->type) {
    case DICTIONARY_VAR_ARG_WSTRING:
      out.put_all(reinterpret_cast<const qz_wchar *>(record->value));
      return;
    case DICTIONARY_VAR_ARG_STRING:
      n = qz_swprintf(at, room, "%s", reinterpret_cast<const char *>(record->value));
      break;
    case DICTIONARY_VAR_ARG_UINT: n = qz_swprintf(at, room, "%u", load_number<uint32_t>(record)); break;
    case DICTIONARY_VAR_ARG_INT:
      // The one type for which the asked conversion matters: a stored 65 prints as "A" for "%c"
      // and as "65" for "%i" or any other conversion.
      n = qz_swprintf(at, room, asked->text[1] == 'c' ? "%c" : "%i", load_number<int>(record));
      break;
    case DICTIONARY_VAR_ARG_UINT64: n = qz_swprintf(at, room, "%llu", load_number<unsigned long long>(record)); break;
    case DICTIONARY_VAR_ARG_INT64: n = qz_swprintf(at, room, "%lli", load_number<long long>(record)); break;
    case DICTIONARY_VAR_ARG_DOUBLE: n = qz_swprintf(at, room, "%f", load_number<double>(record)); break;
    case DICTIONARY_VAR_ARG_LONG_DOUBLE: n = qz_swprintf(at, room, "%Lf", load_number<long double>(record)); break;
    default: break;
  }
  if (n > 0) out.length += static_cast<size_t>(n);
}

// Replaces prefixed service names and entry numbers by texts of the active
// language, and checks the values against the argument list's room.
void prepare_values(dictionary_var_arg *chain) {
  int registers = 0;
  int float_registers = 0;
  size_t arguments_size = 0;
  for (dictionary_var_arg *record = chain; record; record = record->next) {
    switch (record->type) {
      // A time record answers no conversion, so it takes no room in the argument list.
      case DICTIONARY_VAR_ARG_TM: continue;
      case DICTIONARY_VAR_ARG_WSTRING: {
        uint32_t entry = dictionary_convert_pbx_string_to_entry(reinterpret_cast<const qz_wchar *>(record->value));
        // A value "§WITHHELD" names entry 109 and is overwritten with that entry's text; other
        // texts stay as they were captured.
        if (entry != DICTIONARY_ENTRY_NONE) store_wide(record, dictionary_lookup(entry));
        break;
      }
      case DICTIONARY_VAR_ARG_ENTRY:
        // From here on the record is an ordinary wide text, the form render_value() can print. The
        // number is loaded before store_wide() writes over the same bytes.
        record->type = DICTIONARY_VAR_ARG_WSTRING;
        store_wide(record, dictionary_lookup(load_number<uint32_t>(record)));
        break;
      default: break;
    }
    // A long double never uses a register and starts on a multiple of 16: with 8 bytes in use, it
    // is placed at 16 and the total becomes 32. Other values take 8 bytes once their kind of
    // register has run out.
    if (record->type == DICTIONARY_VAR_ARG_LONG_DOUBLE)
      arguments_size = (arguments_size + 15) / 16 * 16 + 16;
    else if (record->type == DICTIONARY_VAR_ARG_DOUBLE ? ++float_registers > argument_float_registers
                                                       : ++registers > argument_registers)
      arguments_size += 8;
    // The bound itself is excluded: 68 integers need (68 - 5) * 8 = 504 bytes and pass, while 69
    // need 512 and do not.
    DICTIONARY_ASSERT_AS(arguments_size < argument_storage_size,
                         "arguments_size < ARRAY_LENGTH(va.argument_storage)", "%s", "");
  }
}

// Changes the records through prepare_values(), so it must be given a chain of the caller's own
// and not the captured one. Conversions and records are paired by position, whatever their types.
void dictionary_var_args_to_string_internal(qz_wchar *output, size_t output_length, const qz_wchar *format,
                                            dictionary_var_arg *chain) {
  prepare_values(chain);
  wide_builder out{output, output_length};
  const dictionary_var_arg *next = chain;
  for (const qz_wchar *p = format; p && *p; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    if (p[1] == '%') {
      out.put('%');
      ++p;
      continue;
    }
    const conversion *asked = match_conversion(p);
    // An unknown conversion is printed as it stands, beginning with its '%'.
    if (!asked) {
      out.put(*p);
      continue;
    }
    while (next && next->type == DICTIONARY_VAR_ARG_TM) next = next->next;
    // When the chain has run out, the conversion is skipped and prints nothing; records left over
    // at the end are ignored.
    if (next) {
      render_value(out, next, asked);
      next = next->next;
    }
    p += std::strlen(asked->text) - 1;
  }
  out.finish();
}

}  // namespace

// These entries are templates with tokens and take a single const std::tm * as argument instead of
// printf values.
bool dictionary_is_date_time_entry(uint32_t entry) { return (entry >= 58 && entry <= 61) || entry == 584; }

// Starts a new chain without looking at what *arguments held, so an old chain must be destroyed
// first. A date entry gets one record with a copy of the time, leaving the choice of template to
// the formatting; for other entries the text in the active language decides what is read.
void dictionary_var_args_create_v(uint32_t entry, dictionary_var_args *arguments, va_list values) {
  *arguments = nullptr;
  chain_builder chain{arguments, nullptr};
  if (dictionary_is_date_time_entry(entry)) {
    dictionary_var_arg *record = take_record();
    DICTIONARY_ASSERT_AS(record, "var_args_internal->args", "%s", "var_arg_buffer exhausted");
    const std::tm *time = va_arg(values, const std::tm *);
    // Without a time the copy stays all zero, so the entry is still formatted, with the year 1900
    // and the hour 0.
    std::tm copy{};
    if (time)
      copy = *time;
    else
      QZ_WARN(DEBUG_PHONE, "Dictionary entry %u formatted without a time", entry);
    std::memcpy(record->value, &copy, sizeof copy);
    record->size = sizeof copy;
    chain.append(record);
    return;
  }
  capture_conversions(dictionary_lookup(entry), chain, values);
}

void dictionary_var_args_create(uint32_t entry, dictionary_var_args *arguments, ...) {
  va_list values;
  va_start(values, arguments);
  dictionary_var_args_create_v(entry, arguments, values);
  va_end(values);
}

void dictionary_var_args_destroy(dictionary_var_args *arguments) {
  dictionary_var_arg *record = *arguments;
  while (record) {
    // Has to be read before the release, after which the record belongs to the pool and may be
    // handed out again.
    dictionary_var_arg *next = record->next;
    release_record(record);
    record = next;
  }
  *arguments = nullptr;
}

// Copies record by record, so the copy can be changed and destroyed independently of the source.
// Only size bytes of a value are copied, which is why whatever fills a record must also set its
// size. The old content of *copy is overwritten, not released.
void dictionary_var_args_clone(dictionary_var_args *copy, const dictionary_var_arg *arguments) {
  *copy = nullptr;
  chain_builder chain{copy, nullptr};
  for (const dictionary_var_arg *from = arguments; from; from = from->next) {
    dictionary_var_arg *clone = take_record();
    QZ_ASSERT(clone, "var_arg_buffer exhausted");
    clone->type = from->type;
    clone->size = from->size;
    std::memcpy(clone->value, from->value, from->size);
    chain.append(clone);
  }
}

// Leaves the captured arguments untouched, so they can be formatted again, for instance after a
// change of language. Both branches build a private chain in values, which is released at the end.
void dictionary_var_args_to_string(qz_wchar *output, size_t output_length, uint32_t entry,
                                   const dictionary_var_arg *arguments) {
  QZ_ASSERT(entry != DICTIONARY_ENTRY_NONE);
  dictionary_var_args values = nullptr;
  if (dictionary_is_date_time_entry(entry)) {
    std::tm time{};
    // A chain that is empty or starts with another type leaves the time all zero.
    if (arguments && arguments->type == DICTIONARY_VAR_ARG_TM) std::memcpy(&time, arguments->value, sizeof time);
    qz_wchar format[date_format_max + 1];
    // Looked up now and not at capture, so the date follows the language that is active when the
    // text is formatted.
    const qz_wchar *template_text = dictionary_lookup(entry);
    build_date_time_format(template_text, format, sizeof format / sizeof format[0]);
    chain_builder chain{&values, nullptr};
    create_date_time_var_args(template_text, time, chain);
    dictionary_var_args_to_string_internal(output, output_length, format, values);
  } else {
    dictionary_var_args_clone(&values, arguments);
    dictionary_var_args_to_string_internal(output, output_length, dictionary_lookup(entry), values);
  }
  dictionary_var_args_destroy(&values);
}

// Captures, formats and releases in one call, for callers that do not keep the arguments. The
// chain lives only during the call.
void dictionary_entry_to_string(qz_wchar *output, size_t output_length, uint32_t entry, ...) {
  dictionary_var_args arguments;
  va_list values;
  va_start(values, entry);
  dictionary_var_args_create_v(entry, &arguments, values);
  va_end(values);
  dictionary_var_args_to_string(output, output_length, entry, arguments);
  dictionary_var_args_destroy(&arguments);
}
