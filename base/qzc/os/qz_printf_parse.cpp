// Parsing and numbering of a format's conversions: every record is checked
// here, before the printer reads a single argument.
#include <cstdio>
#include <cstring>

#include "base/qzc/os/qz_printf_internal.h"

namespace qz_printf_detail {

// Turns a format string into an array of conversion records with argument numbers. parse_format
// finds each '%' and has conversion_at fill the record at index count, with asterisk widths and
// precisions taking records of their own in front of it. Only when the whole format is read does
// number_arguments give out the numbers, since %m comes after the highest of them. A failed check
// stores its number and text through fail and ends the parse. The caller's array must have room
// for MAX_VARARG_COUNT records.
void fail(check_failure *failure, int number, const char *format, ...) {
  failure->number = number;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(failure->text, sizeof failure->text, format, ap);
  va_end(ap);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number, saturating so that absurd numbers stay absurd
// instead of wrapping into range.
const char *read_number(const char *p, uint32_t *value) {
  uint64_t v = 0;
  while (is_digit(*p)) {
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    // Clamping at each step keeps the next multiplication within 64 bits. Without it 4294967297$
    // would wrap to 1 and pass as a valid argument number.
    if (v > 0xffffffffu) v = 0xffffffffu;
    p++;
  }
  *value = static_cast<uint32_t>(v);
  return p;
}

// Several places share these texts; the check number passed along with them tells the places
// apart.
const char *const MSG_TOO_LONG = "(arg)->cs_len + 1 < MAX_CONVERSION_SPEC_LEN:";
const char *const MSG_NUMBERING = "valid_numbering:vararg_number=%u";
const char *const MSG_TOO_MANY = "arg_count < MAX_VARARG_COUNT:";

// The state of one parse. count is the index of the record being built, and records and failure
// have no defaults, so they must be set before the first call.
struct parser {
  conversion *records;
  int count = 0;
  int numbering = QZ_PRINTF_ARG_NUMBERING_UNKNOWN;
  check_failure *failure;

  bool append(conversion *arg, char c, int check) {
    // Leaves room for the terminator: at most 15 characters, '%' included, fit into the 16 bytes
    // of cs.
    if (arg->cs_len + 1 >= MAX_CONVERSION_SPEC_LEN) {
      fail(failure, check, "%s", MSG_TOO_LONG);
      return false;
    }
    arg->cs[arg->cs_len++] = c;
    arg->cs[arg->cs_len] = 0;
    return true;
  }

  // An optional "N$" at p: a positional argument number.
  bool numbered(const char **p, int check, int32_t *number) {
    uint32_t n = 0;
    const char *q = read_number(*p, &n);
    int kind = QZ_PRINTF_ARG_NUMBERING_SEQUENTIAL;
    // Digits without a '$' after them may be a width, so the position stays put and they are read
    // again: in "%5d" the 5 is not an argument number. A '$' that ends the format is not accepted
    // either.
    if (q > *p && *q == '$' && q[1]) {
      kind = QZ_PRINTF_ARG_NUMBERING_POSITIONAL;
      *p = q + 1;
    } else {
      n = 0;
    }
    // The first conversion settles the numbering for the whole format. Any later one of the other
    // kind fails, as does a position outside 1 to 127.
    if (numbering == QZ_PRINTF_ARG_NUMBERING_UNKNOWN) numbering = kind;
    if (numbering != kind || (kind == QZ_PRINTF_ARG_NUMBERING_POSITIONAL && (n < 1 || n > 127))) {
      fail(failure, check, MSG_NUMBERING, n);
      return false;
    }
    *number = static_cast<int32_t>(n);
    return true;
  }

  // An asterisk: the record under construction moves one place up and its
  // old place takes the width or precision argument.
  bool asterisk(conversion **arg, const char **p, int type, int text_check, int count_check,
                int numbering_check) {
    if (!append(*arg, '*', text_check)) return false;
    (*p)++;
    int32_t number;
    if (!numbered(p, numbering_check, &number)) return false;
    // The move needs one more free record, so the check comes before the write to arg + 1.
    if (count + 1 >= MAX_VARARG_COUNT) {
      fail(failure, count_check, "%s", MSG_TOO_MANY);
      return false;
    }
    // Copy before clearing, since both use the same place. For "%*.*d" the records end up as
    // width, precision, value, the order in which C passes those arguments.
    conversion *moved = *arg + 1;
    *moved = **arg;
    conversion *star = *arg;
    std::memset(star, 0, sizeof *star);
    star->type = type;
    star->vararg_number = number;
    star->cs_slot = -1;
    *arg = moved;
    // count again points at the record under construction; parse_format counts that one when it is
    // complete.
    count++;
    return true;
  }

  bool valid_length(const conversion *arg) {
    switch (arg->type) {
      case TYPE_FLOAT: return arg->len == LEN_NONE || arg->len == LEN_CAP_L;
      case TYPE_UNSIGNED: return arg->len != LEN_CAP_L && arg->len != LEN_T;
      case TYPE_SIGNED: return arg->len != LEN_CAP_L;
      case TYPE_CHAR:
      case TYPE_STRING: return arg->len == LEN_NONE || arg->len == LEN_L;
      // Relies on the order of the enumeration: none, h, hh, l and ll come first, and the others
      // are refused.
      case TYPE_COUNT: return arg->len <= LEN_LL;
      case TYPE_ERRNO:
      case TYPE_POINTER: return arg->len == LEN_NONE;
      default: return true;
    }
  }

  // Parses one conversion starting at its '%'; returns the position after
  // it, or null on a failed check. *complete is false when the format ended
  // inside the conversion.
  const char *conversion_at(const char *p, bool *complete) {
    *complete = false;
    if (count >= MAX_VARARG_COUNT) {
      fail(failure, 311, "%s", MSG_TOO_MANY);
      return nullptr;
    }
    conversion *arg = &records[count];
    // Zero is also QZ_PRINTF_TYPE_INVALID, so a conversion that never reaches its letter is
    // recognised later by its type.
    std::memset(arg, 0, sizeof *arg);
    arg->cs[0] = '%';
    arg->cs_len = 1;
    arg->fmt_start = p;
    arg->cs_slot = -1;
    p++;
    if (!numbered(&p, 273, &arg->vararg_number)) return nullptr;

    // The test for the end of the format is needed because strchr also finds the terminating zero.
    for (; *p && std::strchr(" #+-0", *p); p++) {
      if (!append(arg, *p, 268)) return nullptr;
      // strchr finds the first occurrence, so a flag seen before turns up ahead of the one just
      // added: for "%--d" it finds index 1, not 2.
      if (std::strchr(arg->cs, *p) != &arg->cs[arg->cs_len - 1]) {
        fail(failure, 291, "strchr(arg->cs, c) == &arg->cs[arg->cs_len - 1]:duplicate printf flag %c",
             *p);
        return nullptr;
      }
    }

    if (*p == '*') {
      if (!asterisk(&arg, &p, TYPE_WIDTH, 278, 311, 319)) return nullptr;
    } else {
      for (; is_digit(*p); p++)
        if (!append(arg, *p, 278)) return nullptr;
    }

    if (*p == '.') {
      if (!append(arg, '.', 414)) return nullptr;
      p++;
      if (*p == '-') {
        fail(failure, 337, "c != '-':a negative precision is silly");
        return nullptr;
      }
      if (*p == '*') {
        if (!asterisk(&arg, &p, TYPE_PRECISION, 414, 344, 352)) return nullptr;
      } else {
        for (; is_digit(*p); p++)
          if (!append(arg, *p, 414)) return nullptr;
      }
    }

    // Must come before the length and letter are added: at this point a lone '%' means there were
    // no flags, width or precision. An asterisk counts, as it was added too.
    arg->plain = arg->cs_len == 1;
    const char *text = nullptr;
    int skip = 1;
    switch (*p) {
      case 'h':
        if (p[1] == 'h') arg->len = LEN_HH, text = "hh", skip = 2;
        else arg->len = LEN_H, text = "h";
        break;
      case 'l':
        if (p[1] == 'l') arg->len = LEN_LL, text = "ll", skip = 2;
        else arg->len = LEN_L, text = "l";
        break;
      case 'L': arg->len = LEN_CAP_L, text = "L"; break;
      case 'j': arg->len = LEN_J, text = "j"; break;
      case 'z': arg->len = LEN_Z, text = "z"; break;
      case 't': arg->len = LEN_T, text = "t"; break;
      case 'q': arg->len = LEN_I64, text = "ll"; break;
      case 'I':
        if (p[1] == '6' && p[2] == '4') arg->len = LEN_I64, text = "ll", skip = 3;
        else if (p[1] == '3' && p[2] == '2') arg->len = LEN_I32, text = "", skip = 3;
        else arg->len = LEN_Z, text = "z";
        break;
      default: skip = 0; break;
    }
    if (text) {
      for (const char *t = text; *t; t++)
        if (!append(arg, *t, 421)) return nullptr;
    }
    p += skip;

    char c = *p;
    // The position stays on the terminating zero and the type stays invalid, so number_arguments
    // rejects the format.
    if (!c) return p;
    if (!append(arg, c, 431)) return nullptr;
    switch (c) {
      case 'd': case 'i': arg->type = TYPE_SIGNED; break;
      case 'o': case 'u': case 'x': case 'X': arg->type = TYPE_UNSIGNED; break;
      case 'e': case 'E': case 'f': case 'g': case 'G': arg->type = TYPE_FLOAT; break;
      case 'c': arg->type = TYPE_CHAR; break;
      case 's': arg->type = TYPE_STRING; break;
      case 'p': arg->type = TYPE_POINTER; break;
      case 'n': arg->type = TYPE_COUNT; break;
      case 'm':
        arg->type = TYPE_ERRNO;
        // The error is printed as a string, so the platform's own %m is not used.
        arg->cs[arg->cs_len - 1] = 's';
        break;
      default: arg->type = TYPE_NONE; break;
    }
    if ((c == 'c' || c == 's') && arg->len == LEN_L) {
      // Wide text prints as UTF-8: the 'l' goes, the letter becomes 's'.
      arg->type = TYPE_STRING;
      arg->wide = c == 'c' ? WIDE_CHAR : WIDE_STRING;
      // "%ls" shrinks from three characters to two, "%s", and "%lc" ends the same way. len keeps
      // LEN_L, which valid_length accepts for strings.
      arg->cs_len--;
      arg->cs[arg->cs_len - 1] = 's';
      arg->cs[arg->cs_len] = 0;
    }
    if (!valid_length(arg)) {
      fail(failure, 517, "valid_length:");
      return nullptr;
    }
    p++;
    if (c == 'p' && *p == '{') {
      const char *q = p + 1;
      while (*q && *q != '}' && *q != '%') q++;
      // An unclosed name, one of twenty or more characters or an unknown one leaves p at the
      // brace, so the conversion ends after the 'p' and the rest prints as text.
      size_t name_len = static_cast<size_t>(q - p - 1);
      if (*q == '}' && name_len < MAX_CS_NAME_LEN) {
        int slot = find_conversion_specifier(p + 1, name_len, &arg->callback);
        if (slot >= 0) {
          arg->cs_slot = static_cast<int16_t>(slot);
          p = q + 1;
        }
      }
    }
    arg->fmt_end = p;
    *complete = true;
    return p;
  }

  bool number_arguments(parse_result *result) {
    int next = 0, highest = 0;
    bool has_errno = false;
    for (int i = 0; i < count; i++) {
      conversion *a = &records[i];
      if (a->type == QZ_PRINTF_TYPE_INVALID) {
        fail(failure, 529, "args[i].type != QZ_PRINTF_TYPE_INVALID:");
        return false;
      }
      if (a->type == TYPE_NONE || a->type == TYPE_ERRNO) {
        // These kinds take no argument from the caller's list, so an explicit position such as
        // "%1$m" is an error.
        if (a->vararg_number != 0) {
          fail(failure, a->type == TYPE_NONE ? 532 : 538, "args[i].vararg_number == 0:");
          return false;
        }
        has_errno |= a->type == TYPE_ERRNO;
        continue;
      }
      if (numbering == QZ_PRINTF_ARG_NUMBERING_SEQUENTIAL) {
        if (a->vararg_number != 0) {
          fail(failure, 543, "args[i].vararg_number == 0:");
          return false;
        }
        // Asterisk records share the counter: in "%*d" the width is argument 1 and the value
        // argument 2.
        a->vararg_number = ++next;
      } else if (numbering == QZ_PRINTF_ARG_NUMBERING_POSITIONAL) {
        if (a->vararg_number == 0) {
          fail(failure, 548, "args[i].vararg_number != 0:");
          return false;
        }
      } else {
        fail(failure, 553, "arg_numbering != QZ_PRINTF_ARG_NUMBERING_UNKNOWN:");
        return false;
      }
      // The highest number, not the number of records, is the argument count: "%2$s %1$s %2$s" has
      // three records but two arguments.
      if (a->vararg_number > highest) highest = a->vararg_number;
    }
    // The error number goes after the caller's arguments, and every %m shares that one place: "%d
    // %m %m" gives 1, 2 and 2.
    if (has_errno) {
      highest++;
      for (int i = 0; i < count; i++)
        if (records[i].type == TYPE_ERRNO) records[i].vararg_number = highest;
    }
    result->count = count;
    result->arg_count = highest;
    result->numbering = numbering;
    result->has_errno = has_errno;
    return true;
  }
};

}  // namespace

bool parse_format(const char *format, conversion *records, parse_result *result,
                  check_failure *failure) {
  parser ps;
  ps.records = records;
  ps.failure = failure;
  const char *p = format;
  // Text between conversions is skipped here and gets no record. A format without '%' succeeds
  // with zero records and zero arguments.
  while ((p = std::strchr(p, '%'))) {
    bool complete;
    p = ps.conversion_at(p, &complete);
    if (!p) return false;
    // A conversion cut off by the end of the format stays as an invalid
    // record, reported when the arguments are numbered.
    ps.count++;
    if (!complete) break;
  }
  return ps.number_arguments(result);
}

}  // namespace qz_printf_detail
