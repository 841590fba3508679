#pragma once
// The one socket-address value: IPv4, IPv6 or Unix-domain, laid out as the
// platform's socket-address storage so that a pointer to it is a sockaddr.
// The family is the platform's (AF_INET6 is 10 here).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

struct qz_sock_addr {
  union {
    sockaddr_storage storage;
    uint8_t bytes[128];
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
    sockaddr_un un;
  };
};
typedef qz_sock_addr qz_sock_addr_t;
static_assert(sizeof(qz_sock_addr) == 128, "socket addresses are 128 bytes");

// Parse flag: the text carries no port.
constexpr uint32_t QZ_SOCK_ADDR_PARSE_NO_PORT = 1;
// Longest text the parser takes.
constexpr size_t QZ_SOCK_ADDR_MAX_TEXT = 77;

void qz_sock_addr_clear(qz_sock_addr *addr);
qz_sock_addr *qz_sock_addr_zero(qz_sock_addr *addr);
void qz_sock_addr_construct_v4(qz_sock_addr *addr, const sockaddr_in *in);
void qz_sock_addr_construct_v6(qz_sock_addr *addr, const sockaddr_in6 *in6);
void qz_sock_addr_construct_unix(qz_sock_addr *addr, const sockaddr_un *un);
// ERROR_INVALID_ARGUMENT (address left empty) when the path does not fit:
// a cut path would name another socket.
error_code qz_sock_addr_construct_unix_path(qz_sock_addr *addr, const char *path);
// ipv4 in network order, port in host order.
void qz_sock_addr_construct_addr4_port(qz_sock_addr *addr, uint32_t ipv4, uint16_t port);
// The 16 address bytes as two 64-bit words in memory order.
void qz_sock_addr_construct_addr6_port(qz_sock_addr *addr, uint64_t high, uint64_t low, uint16_t port);
void qz_sock_addr_construct_addr6_port_ext(qz_sock_addr *addr, uint64_t high, uint64_t low, uint16_t port,
                                           uint32_t scope);
uint32_t qz_sock_addr_scope_id(const char *interface_name);

// 0; ERROR_OUT_OF_MEMORY for a text over 77 characters; ERROR_INVALID_ARGUMENT
// for any syntax error. The address is written only on success.
error_code qz_sock_addr_parse_str(qz_sock_addr *addr, const char *text);
error_code qz_sock_addr_parse_str_ext(qz_sock_addr *addr, const char *text, uint32_t flags);

int qz_sock_addr_get_family(const qz_sock_addr *addr);
const sockaddr *qz_sock_addr_get_sockaddr(const qz_sock_addr *addr);
sockaddr *qz_sock_addr_get_sockaddr_mutable(qz_sock_addr *addr);
const sockaddr_in *qz_sock_addr_get_v4(const qz_sock_addr *addr);
const sockaddr_in6 *qz_sock_addr_get_v6(const qz_sock_addr *addr);
const sockaddr_un *qz_sock_addr_get_unix(const qz_sock_addr *addr);
socklen_t qz_sock_addr_get_sockaddr_size(const qz_sock_addr *addr);
uint32_t qz_sock_addr_get_addr4(const qz_sock_addr *addr);
const uint8_t *qz_sock_addr_get_addr6(const qz_sock_addr *addr);
uint16_t qz_sock_addr_get_port(const qz_sock_addr *addr);
void qz_sock_addr_set_port(qz_sock_addr *addr, uint16_t port);

bool qz_sock_addr_is_valid(const qz_sock_addr *addr);
bool qz_sock_addr_is_empty(const qz_sock_addr *addr);
bool qz_sock_addr_is_inaddrany(const qz_sock_addr *addr);
bool qz_sock_addr_equals_addr(const qz_sock_addr *a, const qz_sock_addr *b);
bool qz_sock_addr_equals(const qz_sock_addr *a, const qz_sock_addr *b);
// A total order for sorted containers.
bool qz_sock_addr_less_than(const qz_sock_addr *a, const qz_sock_addr *b);

// Each returns the characters it wanted to write, like snprintf.
int qz_sock_addr_write_addr(const qz_sock_addr *addr, char *buffer, size_t size);
int qz_sock_addr_write_port(const qz_sock_addr *addr, char *buffer, size_t size);
int qz_sock_addr_write(const qz_sock_addr *addr, char *buffer, size_t size);
char *qz_sock_addr_string(const qz_sock_addr *addr, char *buffer, size_t size);
