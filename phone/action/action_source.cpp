// Sources of requests: loopback is exactly 127.0.0.1; every other peer is
// the network, identified by its whole address.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "phone/action/action.h"
#include "phone/action/action_source.h"

namespace {

uint64_t fnv1a64(uint64_t hash, const void *data, size_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < length; i++) {
    hash ^= p[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void from_ipv4(uint32_t host_order, int32_t *source, uint64_t *source_id) {
  *source = host_order == INADDR_LOOPBACK ? ACTION_SOURCE_LOOPBACK : ACTION_SOURCE_NETWORK;
  *source_id = (uint64_t{2} << 32) | host_order;
}

}  // namespace

void action_source_from_peer(const sockaddr *peer, int32_t *source, uint64_t *source_id) {
  if (peer && peer->sa_family == AF_INET) {
    from_ipv4(ntohl(reinterpret_cast<const sockaddr_in *>(peer)->sin_addr.s_addr), source, source_id);
    return;
  }
  *source = ACTION_SOURCE_NETWORK;
  if (!peer || peer->sa_family != AF_INET6) {
    *source_id = 0;
    return;
  }
  const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(peer);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    uint32_t v4;
    memcpy(&v4, &v6->sin6_addr.s6_addr[12], 4);
    from_ipv4(ntohl(v4), source, source_id);
    return;
  }
  // The whole address and its scope: two peers never share an id by port.
  uint64_t h = fnv1a64(0xcbf29ce484222325ull, &v6->sin6_addr, sizeof v6->sin6_addr);
  *source_id = fnv1a64(h, &v6->sin6_scope_id, sizeof v6->sin6_scope_id);
}
