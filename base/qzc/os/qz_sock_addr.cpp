/*
 * Builds, parses, compares and prints IPv4, IPv6 and Unix socket addresses. The structure is read
 * through overlapping sockaddr views, and the family field says which one holds; family 0 is the
 * empty address. Constructors clear the whole structure before filling it, so unused bytes are
 * zero. Parsing works on a local copy, splits off interface and port, and ends in a constructor.
 * Addresses and ports are stored in network byte order, and the port functions convert to and from
 * host order.
 */
#include "base/qzc/os/qz_sock_addr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  // Setting bit 0x20 folds upper case to lower, so F (0x46) becomes f (0x66) and yields 15.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// Decimal number of 1 to max_digits digits at text[*at], at most max_value.
bool read_decimal(const char *text, size_t length, size_t *at, int max_digits, unsigned max_value,
                  unsigned *out) {
  unsigned v = 0;
  int digits = 0;
  // Stops after max_digits and leaves *at on the next character, so the caller's check for a dot
  // or the end refuses longer numbers: in the octet 1234 the 4 is left over. The digit limit also
  // keeps v from overflowing.
  while (*at < length && is_digit(text[*at]) && digits < max_digits) {
    v = v * 10 + static_cast<unsigned>(text[(*at)++] - '0');
    digits++;
  }
  if (!digits || v > max_value) return false;
  *out = v;
  return true;
}

bool parse_port(const char *text, size_t length, uint16_t *port) {
  size_t at = 0;
  unsigned v;
  // 65536 fails the range, 655350 leaves a sixth digit unread, and empty text has no digit, so all
  // three are refused.
  if (!read_decimal(text, length, &at, 5, 65535, &v) || at != length) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// Four dotted decimal octets, the whole text.
bool parse_ipv4(const char *text, size_t length, uint8_t out[4]) {
  size_t at = 0;
  for (int i = 0; i < 4; i++) {
    // A dot is required before the second, third and fourth octets, and not before the first.
    if (i && (at >= length || text[at++] != '.')) return false;
    unsigned v;
    if (!read_decimal(text, length, &at, 3, 255, &v)) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return at == length;
}

// Collects groups from left to right; count is how many were read and gap the index where ::
// stood, or -1. The groups after the gap are moved to the end once the total is known. The whole
// text must be consumed, and out is written only on success.
bool parse_ipv6(const char *text, size_t length, uint8_t out[16]) {
  uint16_t groups[8] = {};
  int count = 0, gap = -1;
  size_t at = 0;
  if (length >= 2 && text[0] == ':' && text[1] == ':') {
    gap = 0;
    at = 2;
  }
  while (at < length) {
    size_t start = at;
    unsigned v = 0;
    while (at < length && hex_value(text[at]) >= 0 && at - start < 4) v = v * 16 + unsigned(hex_value(text[at++]));
    if (at == start) return false;
    if (at < length && text[at] == '.') {
      // Dotted IPv4 tail: the group just read was its first octet, in decimal.
      if (count > 6) return false;
      uint8_t octets[4];
      if (!parse_ipv4(text + start, length - start, octets)) return false;
      groups[count++] = static_cast<uint16_t>(octets[0] << 8 | octets[1]);
      groups[count++] = static_cast<uint16_t>(octets[2] << 8 | octets[3]);
      at = length;
      break;
    }
    if (count == 8) return false;
    groups[count++] = static_cast<uint16_t>(v);
    if (at == length) break;
    if (text[at++] != ':') return false;
    if (at < length && text[at] == ':') {
      // A second :: is refused, because the zeros could not be divided between two gaps.
      if (gap >= 0) return false;
      gap = count;
      at++;
    } else if (at == length) {
      // A single colon at the end is an error, while a closing :: has already been accepted by the
      // branch above.
      return false;
    }
    if (count == 8) return false;
  }
  if (gap >= 0) {
    // The :: must stand for at least one zero group, so eight written groups leave no room for it.
    if (count > 7) return false;
    int tail = count - gap;
    // For 1::2:3 count is 3, gap 1 and tail 2: groups 2 and 3 move to indexes 6 and 7, then 1 to 5
    // are zeroed. The ranges can overlap, so memmove is needed.
    std::memmove(groups + 8 - tail, groups + gap, sizeof(uint16_t) * size_t(tail));
    for (int i = gap; i < 8 - tail; i++) groups[i] = 0;
  } else if (count != 8) {
    return false;
  }
  for (int i = 0; i < 8; i++) {
    out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return true;
}

int write_unix(const qz_sock_addr *addr, char *buffer, size_t size) {
  const char *path = addr->un.sun_path;
  // A path may fill sun_path with no terminator, so the precision bounds the read.
  size_t max = sizeof addr->un.sun_path;
  // An abstract name starts with a zero byte; shown with "@" as the tools do.
  if (!path[0] && path[1]) return std::snprintf(buffer, size, "@%.*s", int(max - 1), path + 1);
  return std::snprintf(buffer, size, "%.*s", int(max), path);
}

}  // namespace

void qz_sock_addr_clear(qz_sock_addr *addr) { std::memset(addr, 0, sizeof *addr); }

qz_sock_addr *qz_sock_addr_zero(qz_sock_addr *addr) {
  qz_sock_addr_clear(addr);
  return addr;
}

void qz_sock_addr_construct_v4(qz_sock_addr *addr, const sockaddr_in *in) {
  qz_sock_addr_clear(addr);
  std::memcpy(&addr->v4, in, sizeof *in);
}

void qz_sock_addr_construct_v6(qz_sock_addr *addr, const sockaddr_in6 *in6) {
  qz_sock_addr_clear(addr);
  std::memcpy(&addr->v6, in6, sizeof *in6);
}

void qz_sock_addr_construct_unix(qz_sock_addr *addr, const sockaddr_un *un) {
  qz_sock_addr_clear(addr);
  std::memcpy(&addr->un, un, sizeof *un);
}

error_code qz_sock_addr_construct_unix_path(qz_sock_addr *addr, const char *path) {
  qz_sock_addr_clear(addr);
  size_t length = std::strlen(path);
  // The path must be shorter than the array, so the zero left by the clear ends it. On failure the
  // address stays empty.
  if (length >= sizeof addr->un.sun_path) return ERROR_INVALID_ARGUMENT;
  addr->un.sun_family = AF_UNIX;
  std::memcpy(addr->un.sun_path, path, length);
  return ERROR_SUCCESS;
}

// ipv4 is already in network byte order, while port is in host order and converted here.
void qz_sock_addr_construct_addr4_port(qz_sock_addr *addr, uint32_t ipv4, uint16_t port) {
  qz_sock_addr_clear(addr);
  addr->v4.sin_family = AF_INET;
  addr->v4.sin_addr.s_addr = ipv4;
  addr->v4.sin_port = htons(port);
}

// high and low are the sixteen address bytes as they lie in memory, copied without swapping;
// neither is a host-order number.
void qz_sock_addr_construct_addr6_port_ext(qz_sock_addr *addr, uint64_t high, uint64_t low, uint16_t port,
                                           uint32_t scope) {
  qz_sock_addr_clear(addr);
  addr->v6.sin6_family = AF_INET6;
  std::memcpy(addr->v6.sin6_addr.s6_addr, &high, 8);
  std::memcpy(addr->v6.sin6_addr.s6_addr + 8, &low, 8);
  addr->v6.sin6_port = htons(port);
  addr->v6.sin6_scope_id = scope;
}

void qz_sock_addr_construct_addr6_port(qz_sock_addr *addr, uint64_t high, uint64_t low, uint16_t port) {
  qz_sock_addr_construct_addr6_port_ext(addr, high, low, port, 0);
}

// if_nametoindex gives 0 for an unknown interface, which the parser treats as an error.
uint32_t qz_sock_addr_scope_id(const char *interface_name) { return if_nametoindex(interface_name); }

error_code qz_sock_addr_parse_str(qz_sock_addr *addr, const char *text) {
  return qz_sock_addr_parse_str_ext(addr, text, 0);
}

// Reads address, optional %interface and optional :port, in that order. Every error return comes
// before the constructors, so addr is then left unchanged.
error_code qz_sock_addr_parse_str_ext(qz_sock_addr *addr, const char *text, uint32_t flags) {
  size_t length = std::strlen(text);
  if (length > QZ_SOCK_ADDR_MAX_TEXT) return ERROR_OUT_OF_MEMORY;
  char copy[QZ_SOCK_ADDR_MAX_TEXT + 1];
  std::memcpy(copy, text, length + 1);

  size_t address_end = length;
  const char *interface = nullptr;
  if (char *percent = std::strrchr(copy, '%')) {
    *percent = 0;
    address_end = size_t(percent - copy);
    interface = percent + 1;
  }
  uint16_t port = 0;
  if (!(flags & QZ_SOCK_ADDR_PARSE_NO_PORT)) {
    // The port follows the interface if there is one: fe80::1%eth0:80 gives interface eth0 and
    // port 80. Otherwise the last colon is the separator even for IPv6, so 1:2:3:4:5:6:7:8 loses
    // its last group to the port and fails; a bare address needs QZ_SOCK_ADDR_PARSE_NO_PORT.
    char *tail = interface ? const_cast<char *>(interface) : copy;
    if (char *colon = std::strrchr(tail, ':')) {
      *colon = 0;
      if (!parse_port(colon + 1, std::strlen(colon + 1), &port)) return ERROR_INVALID_ARGUMENT;
      if (!interface) address_end = size_t(colon - copy);
    }
  }
  uint32_t scope = 0;
  if (interface) {
    scope = qz_sock_addr_scope_id(interface);
    if (!scope) return ERROR_INVALID_ARGUMENT;
  }

  uint8_t v4[4];
  if (parse_ipv4(copy, address_end, v4)) {
    // Scopes exist only for IPv6, so an interface after an IPv4 address is refused.
    if (interface) return ERROR_INVALID_ARGUMENT;
    uint32_t be;
    // Copying the bytes keeps them in network order, as the constructor expects.
    std::memcpy(&be, v4, 4);
    qz_sock_addr_construct_addr4_port(addr, be, port);
    return ERROR_SUCCESS;
  }
  uint8_t v6[16];
  if (!parse_ipv6(copy, address_end, v6)) return ERROR_INVALID_ARGUMENT;
  uint64_t high, low;
  std::memcpy(&high, v6, 8);
  std::memcpy(&low, v6 + 8, 8);
  qz_sock_addr_construct_addr6_port_ext(addr, high, low, port, scope);
  return ERROR_SUCCESS;
}

int qz_sock_addr_get_family(const qz_sock_addr *addr) { return addr->sa.sa_family; }
const sockaddr *qz_sock_addr_get_sockaddr(const qz_sock_addr *addr) { return &addr->sa; }
sockaddr *qz_sock_addr_get_sockaddr_mutable(qz_sock_addr *addr) { return &addr->sa; }
// The typed getters do not check the family; the caller must know which view is in use.
const sockaddr_in *qz_sock_addr_get_v4(const qz_sock_addr *addr) { return &addr->v4; }
const sockaddr_in6 *qz_sock_addr_get_v6(const qz_sock_addr *addr) { return &addr->v6; }
const sockaddr_un *qz_sock_addr_get_unix(const qz_sock_addr *addr) { return &addr->un; }

socklen_t qz_sock_addr_get_sockaddr_size(const qz_sock_addr *addr) {
  switch (addr->sa.sa_family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    // Gives the size of the whole structure, however short the path is.
    case AF_UNIX: return sizeof(sockaddr_un);
    default: return 0;
  }
}

uint32_t qz_sock_addr_get_addr4(const qz_sock_addr *addr) { return addr->v4.sin_addr.s_addr; }
const uint8_t *qz_sock_addr_get_addr6(const qz_sock_addr *addr) { return addr->v6.sin6_addr.s6_addr; }

uint16_t qz_sock_addr_get_port(const qz_sock_addr *addr) {
  switch (addr->sa.sa_family) {
    case AF_INET: return ntohs(addr->v4.sin_port);
    case AF_INET6: return ntohs(addr->v6.sin6_port);
    // Unix sockets have no port; this fixed value is nonzero, so qz_sock_addr_write_port prints it
    // as :65535 after the path.
    case AF_UNIX: return 0xffff;
    default: return 0;
  }
}

void qz_sock_addr_set_port(qz_sock_addr *addr, uint16_t port) {
  // Families other than IPv4 and IPv6 are silently left as they are.
  if (addr->sa.sa_family == AF_INET) addr->v4.sin_port = htons(port);
  if (addr->sa.sa_family == AF_INET6) addr->v6.sin6_port = htons(port);
}

bool qz_sock_addr_is_valid(const qz_sock_addr *addr) {
  switch (addr->sa.sa_family) {
    case AF_UNIX: return true;
    case AF_INET: return addr->v4.sin_addr.s_addr || addr->v4.sin_port;
    case AF_INET6: {
      static const uint8_t zero[16] = {};
      return std::memcmp(addr->v6.sin6_addr.s6_addr, zero, 16) || addr->v6.sin6_port;
    }
    default: return false;
  }
}

bool qz_sock_addr_is_empty(const qz_sock_addr *addr) { return addr->sa.sa_family == 0; }

bool qz_sock_addr_is_inaddrany(const qz_sock_addr *addr) {
  static const uint8_t zero[16] = {};
  if (addr->sa.sa_family == AF_INET) return addr->v4.sin_addr.s_addr == 0;
  if (addr->sa.sa_family == AF_INET6) return std::memcmp(addr->v6.sin6_addr.s6_addr, zero, 16) == 0;
  return false;
}

// Compares family and address but not the port or the IPv6 scope. Two empty addresses are equal,
// while two Unix addresses are never equal, even with the same path.
bool qz_sock_addr_equals_addr(const qz_sock_addr *a, const qz_sock_addr *b) {
  if (a->sa.sa_family == 0 && b->sa.sa_family == 0) return true;
  if (a->sa.sa_family != b->sa.sa_family) return false;
  if (a->sa.sa_family == AF_INET) return a->v4.sin_addr.s_addr == b->v4.sin_addr.s_addr;
  if (a->sa.sa_family == AF_INET6) return std::memcmp(&a->v6.sin6_addr, &b->v6.sin6_addr, 16) == 0;
  return false;
}

bool qz_sock_addr_equals(const qz_sock_addr *a, const qz_sock_addr *b) {
  int family = a->sa.sa_family;
  // Unlike qz_sock_addr_equals_addr, two empty addresses are not equal here.
  if (family != b->sa.sa_family || (family != AF_INET && family != AF_INET6)) return false;
  return qz_sock_addr_equals_addr(a, b) && qz_sock_addr_get_port(a) == qz_sock_addr_get_port(b);
}

// Orders by family, then address, then port. Two Unix addresses are never less than each other, so
// a sorted container would treat them as the same key.
bool qz_sock_addr_less_than(const qz_sock_addr *a, const qz_sock_addr *b) {
  unsigned fa = a->sa.sa_family, fb = b->sa.sa_family;
  if (fa != fb) return fa < fb;
  const uint8_t *pa, *pb;
  if (fa == AF_INET6) {
    int c = std::memcmp(&a->v6.sin6_addr, &b->v6.sin6_addr, 16);
    if (c) return c < 0;
    pa = reinterpret_cast<const uint8_t *>(&a->v6.sin6_port);
    pb = reinterpret_cast<const uint8_t *>(&b->v6.sin6_port);
  } else if (fa == AF_INET) {
    // The four bytes as one little-endian number: the last octet weighs most.
    const auto *x = reinterpret_cast<const uint8_t *>(&a->v4.sin_addr);
    const auto *y = reinterpret_cast<const uint8_t *>(&b->v4.sin_addr);
    uint32_t ax = uint32_t(x[0]) | uint32_t(x[1]) << 8 | uint32_t(x[2]) << 16 | uint32_t(x[3]) << 24;
    uint32_t bx = uint32_t(y[0]) | uint32_t(y[1]) << 8 | uint32_t(y[2]) << 16 | uint32_t(y[3]) << 24;
    if (ax != bx) return ax < bx;
    pa = reinterpret_cast<const uint8_t *>(&a->v4.sin_port);
    pb = reinterpret_cast<const uint8_t *>(&b->v4.sin_port);
  } else {
    return false;
  }
  // The network-order port bytes are read low byte first, so the order is consistent but not
  // numeric: port 1 weighs 256 and port 256 weighs 1, which puts 256 first.
  return (pa[0] | pa[1] << 8) < (pb[0] | pb[1] << 8);
}

int qz_sock_addr_write_addr(const qz_sock_addr *addr, char *buffer, size_t size) {
  if (addr->sa.sa_family == AF_INET) {
    const auto *o = reinterpret_cast<const uint8_t *>(&addr->v4.sin_addr);
    return std::snprintf(buffer, size, "%hhu.%hhu.%hhu.%hhu", o[0], o[1], o[2], o[3]);
  }
  if (addr->sa.sa_family == AF_INET6) {
    const uint8_t *b = addr->v6.sin6_addr.s6_addr;
    // Writes all eight groups with leading zeros and no :: shortening, always 39 characters when
    // they fit. The scope is not shown.
    return std::snprintf(buffer, size, "%04X:%04X:%04X:%04X:%04X:%04X:%04X:%04X", b[0] << 8 | b[1],
                         b[2] << 8 | b[3], b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9],
                         b[10] << 8 | b[11], b[12] << 8 | b[13], b[14] << 8 | b[15]);
  }
  if (addr->sa.sa_family == AF_UNIX) return write_unix(addr, buffer, size);
  // qz_sock_addr_write reports such families as INVALID before it gets here, so this text appears
  // only on direct calls.
  return std::snprintf(buffer, size, "null");
}

int qz_sock_addr_write_port(const qz_sock_addr *addr, char *buffer, size_t size) {
  int family = addr->sa.sa_family;
  uint16_t port = qz_sock_addr_get_port(addr);
  if ((family == AF_INET || family == AF_INET6 || family == AF_UNIX) && port)
    return std::snprintf(buffer, size, ":%d", port);
  // Port 0 prints nothing, but the buffer still has to end up as an empty string.
  if (size) buffer[0] = 0;
  return 0;
}

int qz_sock_addr_write(const qz_sock_addr *addr, char *buffer, size_t size) {
  if (!addr) return std::snprintf(buffer, size, "NULL");
  if (!qz_sock_addr_is_valid(addr)) return std::snprintf(buffer, size, "INVALID");
  int n = qz_sock_addr_write_addr(addr, buffer, size);
  // When the address was cut, the port is skipped and the returned length leaves it out. Going on
  // would also make size - n wrap or leave no room.
  if (n < 0 || size_t(n) >= size) return n;
  return n + qz_sock_addr_write_port(addr, buffer + n, size - size_t(n));
}

// Returning the buffer lets the call stand directly as a print argument. With size 0 nothing is
// written, so the buffer must not then be read as a string.
char *qz_sock_addr_string(const qz_sock_addr *addr, char *buffer, size_t size) {
  qz_sock_addr_write(addr, buffer, size);
  return buffer;
}
