// Socket addresses in log lines: %p{qz_sock_addr}, %p{qz_sock_addr:ip},
// %p{qz_sock_addr:port} and %p{sockaddr}.
#include <cstdio>

#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/os/qz_sock_addr.h"

namespace {

const qz_sock_addr *as_addr(const void *arg) { return static_cast<const qz_sock_addr *>(arg); }

// Null needs no check here, since qz_sock_addr_write itself prints "NULL" for it.
void print_sock_addr(const void *arg, char *out, size_t size) { qz_sock_addr_write(as_addr(arg), out, size); }

void print_sock_addr_ip(const void *arg, char *out, size_t size) {
  if (!arg) {
    std::snprintf(out, size, "NULL");
    return;
  }
  qz_sock_addr_write_addr(as_addr(arg), out, size);
}

void print_sock_addr_port(const void *arg, char *out, size_t size) {
  if (!arg) {
    std::snprintf(out, size, "NULL");
    return;
  }
  // A Unix-domain address prints 65535, the value qz_sock_addr_get_port gives for that family.
  std::snprintf(out, size, "%d", qz_sock_addr_get_port(as_addr(arg)));
}

void print_sockaddr(const void *arg, char *out, size_t size) {
  if (!arg) {
    std::snprintf(out, size, "(null)");
    return;
  }
  const auto *sa = static_cast<const sockaddr *>(arg);
  // The argument may be a bare sockaddr_in of 16 bytes, too short to be read as a 128-byte
  // qz_sock_addr, so the family's own structure goes into a full-size local first.
  qz_sock_addr addr;
  if (sa->sa_family == AF_INET) {
    qz_sock_addr_construct_v4(&addr, static_cast<const sockaddr_in *>(arg));
  } else if (sa->sa_family == AF_INET6) {
    qz_sock_addr_construct_v6(&addr, static_cast<const sockaddr_in6 *>(arg));
  } else {
    // Families other than the two IP ones end here, so a Unix-domain sockaddr prints its family
    // number, not its path.
    std::snprintf(out, size, "Unhandled sa_family %i", sa->sa_family);
    return;
  }
  qz_sock_addr_write(&addr, out, size);
}

}  // namespace

QZ_INITDATA(qz_sock_addr_printf_conversions) {
  qz_printf_add_conversion_specifier("qz_sock_addr", print_sock_addr);
  qz_printf_add_conversion_specifier("qz_sock_addr:ip", print_sock_addr_ip);
  qz_printf_add_conversion_specifier("qz_sock_addr:port", print_sock_addr_port);
  qz_printf_add_conversion_specifier("sockaddr", print_sockaddr);
}
