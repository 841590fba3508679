#pragma once
// TCP sockets' cache entries and a view of the engine for tests.
#include <cstddef>
#include <cstdint>

#include "base/qzinki/stack.h"

struct tcp_stream;

enum : uint32_t {
  QZINK_TCP_CACHE_COOKIE = 0,
  QZINK_TCP_CACHE_MSS = 1,
  QZINK_TCP_CACHE_BAN = 2,
};
constexpr size_t QZINK_TCP_CACHE_KEY_MAX = 38;

// The stored key of one server port: local and remote address, the remote
// port and the entry kind, both little-endian. 0 for other families.
size_t qzink_tcp_cache_key(const qz_sock_addr *local, const qz_sock_addr *remote, uint32_t kind, uint8_t *key);
tcp_stream *qzink_sock_tcp_engine(qzink_sock *socket);
