// The formatter: fetches the checked arguments and prints each conversion
// with the platform's snprintf, one conversion at a time.
#include "base/qzc/os/qz_printf.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf_internal.h"
#include "base/qzc/wc/convert_utf.h"
#include "base/qzc/wc/qz_wcs.h"

using namespace qz_printf_detail;

namespace {

// Converted wide texts lie one after another in data; used counts the bytes taken, terminators
// included.
struct mbs_buffer {
  size_t used;
  char data[MBS_BUFFER_SIZE];
};

// Working memory of one thread, one set per nesting level.
struct thread_buffers {
  // A callback that formats again works on the next level's row, so it can't overwrite the
  // conversions its caller is still printing.
  conversion args[MAX_RECURSIVE_CALLS][MAX_VARARG_COUNT];
  mbs_buffer mbs[MAX_RECURSIVE_CALLS];
};

thread_local int recursion_count;
thread_local thread_buffers *buffers;

// The key exists for its destructor, which frees a thread's buffers at exit; lookups go through
// the faster thread-local pointer.
pthread_key_t buffers_key;
pthread_once_t buffers_key_once = PTHREAD_ONCE_INIT;

// Later thread-exit handlers may still format: they get fresh buffers.
void release_buffers(void *p) {
  buffers = nullptr;
  small_free(p);
}
void create_key() { pthread_key_create(&buffers_key, release_buffers); }

// Allocates the thread's buffers on first use and returns the same set afterwards.
thread_buffers *thread_state() {
  if (buffers) return buffers;
  pthread_once(&buffers_key_once, create_key);
  auto *args = static_cast<thread_buffers *>(small_alloc(sizeof(thread_buffers)));
  QZ_ASSERT(args != NULL);
  // The allocator may itself have logged, and so formatted, on this thread.
  if (buffers) {
    // A nested call has already installed a set and registered it for release, so that one stays
    // and this one is surplus.
    small_free(args);
    return buffers;
  }
  buffers = args;
  pthread_setspecific(buffers_key, args);
  return args;
}

// The conversion's type and length decide which member is valid: integers and characters use i,
// strings and pointers use p.
union value {
  long long i;
  double d;
  long double ld;
  const void *p;
};

// Slots are indexed by argument number, which starts at 1; slot 0 belongs to no argument.
constexpr int VALUE_SLOTS = MAX_VARARG_COUNT + 2;

// Writes over whatever was already printed, for example "error:611:arg != NULL:fmt does not
// include vararg 2", and returns that message's length as snprintf does.
int write_failure(char *buffer, size_t size, const check_failure &f) {
  return std::snprintf(buffer, size, "error:%i:%s", f.number, f.text);
}

const char *modifier_failure(int len) {
  switch (len) {
    case LEN_H: return "0:invalid use of h length modifier";
    case LEN_HH: return "0:invalid use of hh length modifier";
    case LEN_L: return "0:invalid use of l length modifier";
    case LEN_LL: return "0:invalid use of ll length modifier";
    case LEN_CAP_L: return "0:invalid use of L length modifier";
    case LEN_J: return "0:invalid use of j length modifier";
    case LEN_Z: return "0:invalid use of z length modifier";
    case LEN_T: return "0:invalid use of t length modifier";
    case LEN_I32: return "0:invalid use of I32 length modifier";
    case LEN_I64: return "0:invalid use of I64 length modifier";
    default: return nullptr;
  }
}

// Indexed by the LEN_ constants, so the order must follow theirs. It is read only for lengths that
// have a text in modifier_failure.
const int modifier_checks[] = {643, 652, 660, 697, 705, 711, 717, 723, 729, 735, 741};

// Arguments shorter than int are promoted when passed through "...", so h and hh are fetched as
// int too and narrowed only when printed.
bool int_sized(int len) { return len == LEN_NONE || len == LEN_H || len == LEN_HH || len == LEN_I32; }

// Wide text becomes UTF-8 in this level's buffer, which is shared by every
// wide argument of the call.
const char *wide_argument(mbs_buffer *mbs, const qz_wchar *s) {
  size_t bytes = 0;
  const char *stand_in = qz_printf_wide_stand_in(s, mbs->used, &bytes);
  if (stand_in) return stand_in;
  char *out = mbs->data + mbs->used;
  qz_UTF32toUTF8Prefix(s, reinterpret_cast<qz_UTF8 *>(out), bytes);
  out[bytes] = '\0';
  mbs->used += bytes + 1;
  return out;
}

bool fetch_arguments(const conversion *args, const parse_result &r, const int *first, va_list *ap,
                     const char *errno_text, mbs_buffer *mbs, value *values, check_failure *f) {
  // Fetches by argument number and not by place in the format, because va_arg can only move
  // forward: a format that prints argument 2 before argument 1 still has to read argument 1 first.
  // The first conversion that uses a number decides the type it is read as.
  for (int n = 1; n <= r.arg_count; n++) {
    const conversion *a = &args[first[n]];
    value &v = values[n];
    switch (a->type) {
      case TYPE_ERRNO:
        // The errno text has a number like the others but takes nothing from the caller's list.
        v.p = errno_text;
        continue;
      case TYPE_SIGNED:
      case TYPE_UNSIGNED:
      case TYPE_CHAR:
      case TYPE_WIDTH:
      case TYPE_PRECISION:
        if (int_sized(a->len)) {
          // Reading as unsigned avoids sign extension: 4294967295 is stored as that number and not
          // as -1.
          v.i = a->type == TYPE_UNSIGNED ? static_cast<long long>(va_arg(*ap, unsigned))
                                         : va_arg(*ap, int);
          continue;
        }
        if ((a->type == TYPE_SIGNED || a->type == TYPE_UNSIGNED) &&
            (a->len == LEN_L || a->len == LEN_LL || a->len == LEN_J || a->len == LEN_Z ||
             a->len == LEN_I64 || (a->len == LEN_T && a->type == TYPE_SIGNED))) {
          // One read serves all these lengths, which relies on long, size_t and ptrdiff_t being 64
          // bits wide like long long.
          v.i = va_arg(*ap, long long);
          continue;
        }
        break;
      case TYPE_FLOAT:
        if (a->len == LEN_NONE) {
          v.d = va_arg(*ap, double);
          continue;
        }
        if (a->len == LEN_CAP_L) {
          v.ld = va_arg(*ap, long double);
          continue;
        }
        break;
      case TYPE_STRING:
        if (a->wide == WIDE_STRING) {
          v.p = wide_argument(mbs, va_arg(*ap, const qz_wchar *));
          continue;
        }
        if (a->wide == WIDE_CHAR) {
          // A single character becomes a terminated text so that both wide forms share one path.
          // The result points into mbs or to a constant, never to this local array.
          qz_wchar one[2] = {va_arg(*ap, unsigned), 0};
          v.p = wide_argument(mbs, one);
          continue;
        }
        [[fallthrough]];
      case TYPE_POINTER:
      case TYPE_COUNT:
        // A count's length modifier doesn't change how its pointer is fetched; store_count uses it
        // to choose the width of the write.
        if (a->len == LEN_NONE || a->type == TYPE_COUNT) {
          v.p = va_arg(*ap, const void *);
          continue;
        }
        break;
      default:
        fail(f, 643, "0:unhandled arg type (%i)", a->type);
        return false;
    }
    // Reached by the breaks above, when a type doesn't accept its length modifier.
    const char *text = modifier_failure(a->len);
    if (text)
      fail(f, modifier_checks[a->len], "%s", text);
    else
      fail(f, 643, "0:unhandled arg type (%i)", a->type);
    return false;
  }
  return true;
}

// The output: counts every character, stores at most size-1 of them.
struct output {
  char *buffer;
  size_t size;
  size_t total;

  void literal(const char *s, size_t n) {
    // Written as total + 1 so that a zero size can't wrap. With size 4 and total 2, adding "abc"
    // stores only "a" but raises total to 5.
    if (total + 1 < size) {
      size_t room = size - 1 - total;
      std::memcpy(buffer + total, s, n < room ? n : room);
    }
    total += n;
  }

  template <typename T>
  int conversion(const char *cs, bool has_width, int width, bool has_precision, int precision, T v) {
    // Once the buffer is full, snprintf gets no room and only measures. The terminator it writes
    // otherwise is not counted, so the next piece overwrites it.
    char *dst = total < size ? buffer + total : nullptr;
    size_t room = total < size ? size - total : 0;
    int n;
    // Width and precision travel as the int arguments of '*' in cs, so exactly those present must
    // be passed, width first.
    if (has_width && has_precision)
      n = std::snprintf(dst, room, cs, width, precision, v);
    else if (has_width)
      n = std::snprintf(dst, room, cs, width, v);
    else if (has_precision)
      n = std::snprintf(dst, room, cs, precision, v);
    else
      n = std::snprintf(dst, room, cs, v);
    if (n > 0) total += static_cast<size_t>(n);
    return n;
  }

  // Integers without flags, width or precision print as snprintf would.
  void integer(unsigned long long v, bool negative, char letter) {
    // The longest case is a 64-bit value in octal, 22 digits, which leaves room for a sign.
    char digits[24];
    char *p = digits + sizeof digits;
    unsigned base = letter == 'o' ? 8 : (letter == 'x' || letter == 'X') ? 16 : 10;
    const char *set = letter == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // The body runs at least once, so that 0 prints as "0".
    do {
      *--p = set[v % base];
      v /= base;
    } while (v);
    if (negative) *--p = '-';
    literal(p, static_cast<size_t>(digits + sizeof digits - p));
  }

  void terminate() {
    // literal() adds no terminator, so this must run after the last piece. With size 4, a total of
    // 3 or of 9 both put it at index 3.
    if (size > 0) buffer[total < size ? total : size - 1] = 0;
  }
};

// Stores the length so far as if nothing had been cut, so the count can exceed the buffer size. A
// null pointer is skipped.
void store_count(const conversion *a, void *p, size_t total) {
  if (!p) return;
  switch (a->len) {
    case LEN_H: *static_cast<short *>(p) = static_cast<short>(total); break;
    case LEN_HH: *static_cast<signed char *>(p) = static_cast<signed char>(total); break;
    case LEN_L:
    case LEN_LL: *static_cast<long long *>(p) = static_cast<long long>(total); break;
    default: *static_cast<int *>(p) = static_cast<int>(total); break;
  }
}

// Handles conversions marked plain without calling snprintf, narrowing the value first as the
// length modifier asks: 300 with hh prints 44.
void print_plain_integer(const conversion *a, long long value, output *out) {
  char letter = a->cs[a->cs_len - 1];
  if (a->type == TYPE_CHAR) {
    // Goes out as one byte, so a zero character is stored and counted as well.
    char c = static_cast<char>(value);
    out->literal(&c, 1);
    return;
  }
  if (a->type == TYPE_SIGNED) {
    if (a->len == LEN_H) value = static_cast<short>(value);
    else if (a->len == LEN_HH) value = static_cast<signed char>(value);
    else if (int_sized(a->len)) value = static_cast<int>(value);
    // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude
    // doesn't fit the signed type.
    unsigned long long magnitude = value < 0 ? 0 - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    out->integer(magnitude, value < 0, 'd');
    return;
  }
  auto u = static_cast<unsigned long long>(value);
  if (a->len == LEN_H) u = static_cast<unsigned short>(u);
  else if (a->len == LEN_HH) u = static_cast<unsigned char>(u);
  else if (int_sized(a->len)) u = static_cast<unsigned>(u);
  out->integer(u, false, letter);
}

// Walks the conversions in format order, copying the text between them. A width or precision taken
// from an argument is an entry of its own just before the conversion it applies to, so one pass of
// the loop can consume up to three entries.
bool print(const char *format, const conversion *args, const parse_result &r, const value *values,
           output *out, check_failure *f) {
  const char *literal = format;
  for (int i = 0; i < r.count; i++) {
    const conversion *a = &args[i];
    bool has_width = false, has_precision = false;
    int width = 0, precision = 0;
    if (a->type == TYPE_WIDTH) {
      has_width = true;
      width = static_cast<int>(values[a->vararg_number].i);
      if (++i >= r.count) {
        fail(f, 770, "arg_printed < arg_count:");
        return false;
      }
      a = &args[i];
    }
    if (a->type == TYPE_PRECISION) {
      has_precision = true;
      precision = static_cast<int>(values[a->vararg_number].i);
      if (++i >= r.count) {
        fail(f, 777, "arg_printed < arg_count:");
        return false;
      }
      a = &args[i];
    }
    if (!a->fmt_start) {
      fail(f, 781, "arg->fmt_start != NULL:");
      return false;
    }
    // Copies the text between the end of the previous conversion and the start of this one.
    out->literal(literal, static_cast<size_t>(a->fmt_start - literal));
    literal = a->fmt_end;
    const value &v = values[a->vararg_number];
    int n = 0;
    switch (a->type) {
      case TYPE_NONE:
        // Drops the first character of cs, so "%%" prints a single percent sign.
        out->literal(a->cs + 1, static_cast<size_t>(a->cs_len - 1));
        break;
      case TYPE_SIGNED:
      case TYPE_UNSIGNED:
      case TYPE_CHAR:
        if (a->plain) {
          print_plain_integer(a, v.i, out);
          break;
        }
        // The argument's type must match what cs tells snprintf to read, hence the cast back to
        // int for the short lengths.
        if (int_sized(a->len))
          n = out->conversion(a->cs, has_width, width, has_precision, precision, static_cast<int>(v.i));
        else
          n = out->conversion(a->cs, has_width, width, has_precision, precision, v.i);
        break;
      case TYPE_FLOAT:
        if (a->len == LEN_CAP_L)
          n = out->conversion(a->cs, has_width, width, has_precision, precision, v.ld);
        else
          n = out->conversion(a->cs, has_width, width, has_precision, precision, v.d);
        break;
      case TYPE_STRING:
      case TYPE_ERRNO:
        if (a->plain) {
          // strlen needs a real string, so null is replaced here.
          const char *text = v.p ? static_cast<const char *>(v.p) : "(null)";
          out->literal(text, std::strlen(text));
          break;
        }
        n = out->conversion(a->cs, has_width, width, has_precision, precision,
                            static_cast<const char *>(v.p));
        break;
      case TYPE_POINTER:
        if (a->cs_slot >= 0) {
          char scratch[CS_BUFFER_SIZE];
          // Terminated before and after the callback, so one that writes nothing or fills the
          // whole buffer still leaves a valid string.
          scratch[0] = 0;
          a->callback(v.p, scratch, sizeof scratch);
          scratch[sizeof scratch - 1] = 0;
          char cs[MAX_CONVERSION_SPEC_LEN];
          std::memcpy(cs, a->cs, sizeof cs);
          // The copy's last letter becomes 's', so flags, width and precision apply to the
          // callback's text.
          cs[a->cs_len - 1] = 's';
          n = out->conversion(cs, has_width, width, has_precision, precision,
                              static_cast<const char *>(scratch));
        } else if (a->plain) {
          // As the platform prints pointers: "(nil)" or 0x and lowercase hex.
          if (!v.p) {
            out->literal("(nil)", 5);
          } else {
            out->literal("0x", 2);
            out->integer(reinterpret_cast<uintptr_t>(v.p), false, 'x');
          }
        } else {
          n = out->conversion(a->cs, has_width, width, has_precision, precision, v.p);
        }
        break;
      case TYPE_COUNT:
        // Never handed to the platform: its fortified printf refuses %n.
        store_count(a, const_cast<void *>(v.p), out->total);
        break;
      default:
        fail(f, 921, "0:Unhandled arg->type %i", a->type);
        return false;
    }
    if (n < 0) {
      fail(f, 924, "res >= 0:");
      return false;
    }
  }
  // The rest after the last conversion, or the whole format if it has none.
  out->literal(literal, std::strlen(literal));
  return true;
}

// Works in stages: parse, check the argument numbers, fetch the values, print. A failure at any
// stage replaces the output with the error text, and no argument is read until the checks have
// passed.
int format_checked(char *buffer, size_t size, const char *format, va_list *ap, int saved_errno,
                   conversion *args, mbs_buffer *mbs) {
  check_failure f;
  parse_result r;
  if (!parse_format(format, args, &r, &f)) return write_failure(buffer, size, f);

  int first[VALUE_SLOTS];
  for (int n = 0; n <= r.arg_count; n++) first[n] = -1;
  // Going backwards leaves the earliest use in first: with argument 1 used by entries 0 and 2, the
  // 2 is overwritten by 0.
  for (int i = r.count - 1; i >= 0; i--) {
    int n = args[i].vararg_number;
    if (n > 0) first[n] = i;
  }
  for (int n = 1; n <= r.arg_count; n++) {
    // An unused number in the middle has no known type, so va_arg could not step over it to reach
    // the later ones.
    if (first[n] < 0) {
      fail(&f, 611, "arg != NULL:fmt does not include vararg %i", n);
      return write_failure(buffer, size, f);
    }
  }
  // Positional formats may use an argument several times. It is fetched once, so each use must
  // agree with the first in length, wideness and type.
  if (r.numbering == QZ_PRINTF_ARG_NUMBERING_POSITIONAL) {
    for (int i = 0; i < r.count; i++) {
      const conversion *a = &args[i];
      if (a->type == TYPE_NONE || a->type == TYPE_ERRNO) continue;
      const conversion *head = &args[first[a->vararg_number]];
      if (head->vararg_number == 0) fail(&f, 752, "arg->vararg_number != 0:");
      else if (head->len != a->len || head->wide != a->wide) fail(&f, 753, "arg->len == args[i].len:");
      else if (head->type != a->type) fail(&f, 754, "arg->type == args[i].type:");
      else continue;
      return write_failure(buffer, size, f);
    }
  }

  char errno_text[256];
  if (r.has_errno) {
    int n = std::snprintf(errno_text, sizeof errno_text, "[%i]", saved_errno);
    char message[256];
    // This form of strerror_r returns the text to use, which need not be in message. For errno 2
    // the result is typically "[2]No such file or directory".
    const char *text = strerror_r(saved_errno, message, sizeof message);
    std::snprintf(errno_text + n, sizeof errno_text - static_cast<size_t>(n), "%s", text);
  }

  value values[VALUE_SLOTS];
  if (!fetch_arguments(args, r, first, ap, errno_text, mbs, values, &f))
    return write_failure(buffer, size, f);

  output out{buffer, size, 0};
  if (!print(format, args, r, values, &out, &f)) return write_failure(buffer, size, f);
  out.terminate();
  return static_cast<int>(out.total);
}

}  // namespace

const char *qz_printf_wide_stand_in(const qz_wchar *s, size_t used, size_t *bytes) {
  // Returns before measuring, so *bytes is not set for a null text.
  if (!s) return "(null)";
  size_t count = 0;
  bool beyond = false;
  *bytes = qz_UTF32toUTF8Size(s, &count, &beyond);
  return qz_printf_wide_stand_in_measured(*bytes, count, beyond, used);
}

const char *qz_printf_wide_stand_in_measured(size_t bytes, size_t count, bool beyond, size_t used) {
  // A character beyond Unicode fails the count but is still written (as
  // U+FFFD), so room for the longest form is kept for such text.
  size_t room = beyond ? 4 * count + 1 : bytes + 1;
  // A text that fills the buffer exactly, terminator included, still fits. Three characters with
  // one beyond Unicode reserve 4 * 3 + 1 = 13 bytes.
  if (used + room > MBS_BUFFER_SIZE) return "mbsbuffer_exceeded";
  return nullptr;
}

int qz_vsprintf(char *buffer, size_t size, const char *format, va_list args) {
  // Saved before anything else can change it, both for the errno conversion and so that formatting
  // leaves the caller's errno as it was.
  int saved_errno = errno;
  if (recursion_count >= MAX_RECURSIVE_CALLS) {
    check_failure f{237, "recursion_depth < MAX_RECURSIVE_CALLS:"};
    return write_failure(buffer, size, f);
  }
  // Raised before thread_state(), whose allocator may format on this thread: such a call takes the
  // next level, and the depth stays bounded.
  int level = recursion_count++;
  thread_buffers *b = thread_state();
  mbs_buffer *mbs = &b->mbs[level];
  // Texts converted by an earlier call on this level are discarded here.
  mbs->used = 0;
  va_list ap;
  // A va_list parameter may have decayed to a pointer, so its address can't portably be passed on
  // as va_list *; the copy's can.
  va_copy(ap, args);
  int result = format_checked(buffer, size, format, &ap, saved_errno, b->args[level], mbs);
  va_end(ap);
  recursion_count--;
  errno = saved_errno;
  return result;
}

int qz_sprintf(char *buffer, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = qz_vsprintf(buffer, size, format, ap);
  va_end(ap);
  return n;
}
