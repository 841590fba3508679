// The named conversions every program has, registered at start-up.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"

// "%08u-%016llx%04x%02x" of the little-endian fields, without printf: the
// contacts pages write one for every entry.
const char *qz_user_uid_text(const void *bytes, char *out) {
  static const char hex[] = "0123456789abcdef";
  const auto *b = static_cast<const unsigned char *>(bytes);
  // Only the fourth byte is widened first: a value of 0x80 or more shifted by 24 would run into
  // the sign bit of int, while the lower shifts stay in range.
  uint32_t number = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  // Ten digits hold the largest 32-bit number, 4294967295. They are stored lowest first and copied
  // out backwards.
  char digits[10];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + number % 10);
  while (number /= 10);
  char *p = out;
  // Zeros are added only below eight digits: 12345 has five and becomes 00012345, while a nine- or
  // ten-digit number is written whole.
  for (int i = n; i < 8; i++) *p++ = '0';
  while (n) *p++ = digits[--n];
  *p++ = '-';
  // Each field's bytes from the most significant, which is the last.
  for (int i : {11, 10, 9, 8, 7, 6, 5, 4, 13, 12, 14}) {
    *p++ = hex[b[i] >> 4];
    *p++ = hex[b[i] & 15];
  }
  *p = '\0';
  return out;
}

namespace {

typedef long long ll;

// A null argument prints "(null)" rather than crashing the caller.
bool null_argument(const void *arg, char *out, size_t size, const char *text = "(null)") {
  // False lets the caller go on to read the argument; true means the text is written and the
  // caller must return at once.
  if (arg) return false;
  std::snprintf(out, size, "%s", text);
  return true;
}

// Copying the bytes avoids a direct 32-bit read through a pointer that may not be aligned for one.
uint32_t read_u32(const void *arg) {
  uint32_t v;
  std::memcpy(&v, arg, sizeof v);
  return v;
}

void print_error(const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size)) return;
  int32_t code = static_cast<int32_t>(read_u32(arg));
  std::snprintf(out, size, "[%d]%s", code, debug_error_string(code));
}

void print_address(int family, const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size)) return;
  // inet_ntop returns null when the text does not fit; the output then becomes empty text.
  if (!inet_ntop(family, arg, out, static_cast<socklen_t>(size))) out[0] = 0;
}

void print_ip(const void *arg, char *out, size_t size) { print_address(AF_INET, arg, out, size); }
void print_ip6(const void *arg, char *out, size_t size) { print_address(AF_INET6, arg, out, size); }

// Null is passed on to the writer instead of being caught here, so it prints as NULL and not as
// (null).
void print_qz_sock_addr(const void *arg, char *out, size_t size) {
  qz_sock_addr_write(static_cast<const qz_sock_addr *>(arg), out, size);
}

void print_qz_sock_addr_ip(const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size)) return;
  qz_sock_addr_write_addr(static_cast<const qz_sock_addr *>(arg), out, size);
}

void print_qz_sock_addr_port(const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size)) return;
  std::snprintf(out, size, "%d", qz_sock_addr_get_port(static_cast<const qz_sock_addr *>(arg)));
}

// The family decides which structure the argument is read as, and both kinds end in the same
// writer. Another family prints its number: AF_UNIX gives "Unhandled sa_family 1".
void print_sockaddr(const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size)) return;
  const auto *sa = static_cast<const sockaddr *>(arg);
  qz_sock_addr addr;
  if (sa->sa_family == AF_INET) {
    qz_sock_addr_construct_v4(&addr, static_cast<const sockaddr_in *>(arg));
  } else if (sa->sa_family == AF_INET6) {
    qz_sock_addr_construct_v6(&addr, static_cast<const sockaddr_in6 *>(arg));
  } else {
    std::snprintf(out, size, "Unhandled sa_family %i", sa->sa_family);
    return;
  }
  qz_sock_addr_write(&addr, out, size);
}

void print_mac_address(const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size)) return;
  const auto *b = static_cast<const unsigned char *>(arg);
  std::snprintf(out, size, "%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// From the top bit down the word holds kind (3 bits), flag (1), major (5), minor (7), patch (8)
// and build (8). 0x40820304 has kind 2, major 1, minor 2, patch 3 and build 4, and prints 1.2.3b4.
void print_fw(const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size)) return;
  static const char *const kinds[8] = {"d", "a", "b", "rc", "??", "??", "??", ""};
  uint32_t v = read_u32(arg);
  unsigned major = v >> 23 & 0x1F, minor = v >> 16 & 0x7F, patch = v >> 8 & 0xFF, build = v & 0xFF;
  const char *flag = v >> 28 & 1 ? "U" : "";
  unsigned kind = v >> 29;
  // Kind 7 leaves out both the kind letters and the build number, so a build of 9 does not show in
  // 1.2.3.
  if (kind == 7)
    std::snprintf(out, size, "%u.%u.%u%s", major, minor, patch, flag);
  else
    std::snprintf(out, size, "%u.%u.%u%s%u%s", major, minor, patch, kinds[kind], build, flag);
}

// The most significant byte is the first character: 0x61766331 prints 'avc1' with its quotes. One
// unprintable byte is enough to switch to decimal, so 0x102 prints 258.
void print_four_char_code(const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size)) return;
  uint32_t v = read_u32(arg);
  unsigned char c[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  if (std::isprint(c[0]) && std::isprint(c[1]) && std::isprint(c[2]) && std::isprint(c[3]))
    std::snprintf(out, size, "'%c%c%c%c'", c[0], c[1], c[2], c[3]);
  else
    std::snprintf(out, size, "%u", v);
}

void print_timeval(const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size)) return;
  const auto *tv = static_cast<const timeval *>(arg);
  std::snprintf(out, size, "%i.%06i", static_cast<int>(tv->tv_sec), static_cast<int>(tv->tv_usec));
}

// The conversion still takes its argument from the list; it only adds no text.
void print_ignore(const void *, char *out, size_t size) {
  if (size) out[0] = 0;
}

void print_user_uid(const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size, "(null user UID)")) return;
  // The writer takes no size, so it needs a buffer of full length; the copy that follows does the
  // cutting.
  char text[QZ_USER_UID_TEXT_SIZE];
  std::snprintf(out, size, "%s", qz_user_uid_text(arg, text));
}

// Hex of the written bytes, sixteen to a line.
void print_bytebuf(const void *arg, char *out, size_t size) {
  if (null_argument(arg, out, size)) return;
  // The clamp to size - 1 further down would wrap round for a size of zero.
  if (size == 0) return;
  const auto *bb = static_cast<const bytebuf *>(arg);
  const uint8_t *b = bb->start;
  size_t n = bytebuf_size_written(bb), used = 0;
  out[0] = 0;
  auto put = [&](const char *format, unsigned value) {
    // snprintf returns the length it wanted, not what it wrote, so the sum is clamped to size - 1.
    // That keeps used on the terminator and size - used at one or more.
    int w = std::snprintf(out + used, size - used, format, value);
    used = used + static_cast<size_t>(w) < size ? used + static_cast<size_t>(w) : size - 1;
  };
  if (n == 0) return;
  if (n >= 16) put("%c", '\n');
  put("%02x", b[0]);
  if (n > 1) put("%c", ' ');
  // The first and last bytes are printed outside the loop, so no separator trails the text. Byte
  // 15 ends a line, and with 17 bytes the last one stands alone on the second line.
  for (size_t i = 1; i + 1 < n && size - used >= 3; i++) put(i % 16 == 15 ? "%02x\n" : "%02x ", b[i]);
  if (n > 1) put("%02x", b[n - 1]);
  // Too little room left for another byte counts as a cut. The dots replace the last three
  // characters and leave the terminator in place.
  if (size - used < 3 && used >= 3) std::memcpy(out + used - 3, "...", 3);
}

void print_bytes(const void *arg, char *out, size_t size) {
  const auto *bytes = static_cast<const qz_printf_bytes *>(arg);
  // A null record and a record with null data both print (null), whatever the length says.
  if (null_argument(bytes ? bytes->data : nullptr, out, size)) return;
  if (size == 0) return;
  const auto *b = static_cast<const unsigned char *>(bytes->data);
  size_t used = 0;
  out[0] = 0;
  for (size_t i = 0; i < bytes->length; i++) {
    int n = std::snprintf(out + used, size - used, i ? " %02x" : "%02x", b[i]);
    // The would-be length reaching size means this byte was cut. The four bytes copied are three
    // dots and the terminator, so the text ends exactly at size - 1.
    if (used + static_cast<size_t>(n) >= size) {
      // Mark the cut: the last three characters become dots.
      if (size >= 4) std::memcpy(out + size - 4, "...", 4);
      return;
    }
    used += static_cast<size_t>(n);
  }
}

QZ_INITDATA(qz_printf_cs_constructor) {
  // The names stand without braces, as the parser looks them up. A colon has no meaning of its
  // own: "qz_sock_addr:ip" is one whole name. Names must stay below twenty characters to be found.
  static const struct {
    const char *name;
    qz_printf_conversion_callback callback;
  } conversions[] = {
      {"error", print_error},
      {"ip", print_ip},
      {"ip6", print_ip6},
      {"sockaddr", print_sockaddr},
      {"qz_sock_addr", print_qz_sock_addr},
      {"qz_sock_addr:ip", print_qz_sock_addr_ip},
      {"qz_sock_addr:port", print_qz_sock_addr_port},
      {"mac_address", print_mac_address},
      {"fw", print_fw},
      {"four_char_code", print_four_char_code},
      {"timeval", print_timeval},
      {"ignore", print_ignore},
      {"qz_user_uid", print_user_uid},
      {"bytebuf", print_bytebuf},
      {"bytes", print_bytes},
  };
  for (const auto &c : conversions) qz_printf_add_conversion_specifier(c.name, c.callback);
  qz_time_printf_add_conversion_specifiers();
}

}  // namespace
