// The one user-space stack of the process and its tunnel interface: inner
// packets from the engine go in, the stack's packets go to the engine's
// transmit queues in tunnel packet buffers.
#include "phone/net/tunnel/net_tunnelif_qzinki.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <atomic>

#include "base/qzc/debug/debug.h"
#include "base/qzinki/stack.h"
#include "base/qzloop/qzloop.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnel/tunnel_pktbuf.h"
#include "phone/net/tunnel/tunnel_queue.h"
#include "phone/net/tunnelif/net_tunnelif.h"
#include "phone/net/tunnelif/net_tunnelif_map.h"

namespace {

qzink_stack *qzinki;
std::atomic<int> tunnelif_index{-1};
uint32_t tunnel_ipv4_addr;
uint32_t tunnel_peer_ipv4_addr;
qzloop_pktbuf_pool allocator;

void output(void *, qzink_stack *, pktbuf *packet) { tunnel_pktbuf_send_qzinki(nullptr, nullptr, packet); }

// Run first on the stack's loop, on its own thread. A thread slot number
// never equals a POSIX thread, and with it every call from that thread
// took the cross-thread path: a socket's last timer request was queued
// behind the request that frees it.
void learn_loop_thread(void *) { qzink_stack_set_qzloop_thread(qzinki, pthread_self()); }

}  // namespace

error_code net_tunnelif_qzinki_init(qzloop *loop) {
  if (qzinki) return ERROR_SUCCESS;
  tunnel_pktbuf_setup();
  allocator = qzloop_pktbuf_pool{tunnel_pktbuf_alloc_qzinki, tunnel_pktbuf_free_qzinki, nullptr};
  qzink_stack_params p{};
  p.packet_alloc = tunnel_pktbuf_alloc_qzinki;
  p.packet_free = tunnel_pktbuf_free_qzinki;
  p.tcp_packet_alloc = tunnel_pktbuf_alloc_qzinki_tcp;
  p.output = output;
  p.loop = loop;
  p.cache = net_get_qzinki_cache();
  p.trace = true;
  error_code err = qzink_stack_create(&p, &qzinki);
  QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
  uint32_t lo = 0;
  err = qzink_stack_interface_create(qzinki, &lo);
  QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
  err = qzink_stack_interface_set_addr_ipv4(qzinki, lo, htonl(0x7f000001), htonl(0xff000000), false);
  QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
  tunnel_ipv4_addr = htonl(0xa9fec0c0);       // 169.254.192.192
  tunnel_peer_ipv4_addr = htonl(0xa9fec0c1);  // 169.254.192.193
  net_set_qzink_stack(qzinki, &allocator, tunnel_queue_id);
  // The loop does not run yet: scheduling on it is safe here.
  err = qzloop_callback_schedule(loop, learn_loop_thread, nullptr);
  QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
  return ERROR_SUCCESS;
}

// The stack learns its thread on the thread itself (learn_loop_thread).
void net_tunnelif_qzinki_set_thread(qz_thread) {}

void net_tunnelif_qzinki_set_addr(uint32_t addr, uint32_t netmask, uint32_t) {
  int slot = tunnelif_index.load();
  if (slot < 0) {
    uint32_t index = 0;
    error_code err = qzink_stack_interface_create(qzinki, &index);
    QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
    slot = static_cast<int>(index);
    tunnelif_index = slot;
  }
  error_code err = qzink_stack_interface_set_addr_ipv4(qzinki, static_cast<uint32_t>(slot), addr, netmask, true);
  QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
}

bool net_tunnelif_qzinki_rx(pktbuf *pkt, int tunnel_index) {
  if (!qzinki || !net_tunnelif_map_inner(pkt, tunnel_ipv4_addr, tunnel_peer_ipv4_addr)) return false;
  return qzink_stack_packet_recv_ipv4_from(qzinki, pkt, tunnel_index) == ERROR_SUCCESS;
}

void net_tunnelif_qzinki_queue_full(int queue_id, bool full) {
  if (qzinki && queue_id >= 0) qzink_stack_downstream_full(qzinki, static_cast<uint32_t>(queue_id), full);
}

const qzloop_pktbuf_pool *net_get_qzink_pktbuf_allocator() { return &allocator; }

// The tunnel's blocks come with their 64 bytes of header room reserved.
pktbuf *net_pktbuf_alloc(size_t length) {
  pktbuf *p = allocator.alloc ? allocator.alloc(allocator.user, length) : nullptr;
  if (p) pktbuf_put(p, length);
  return p;
}

pktbuf *net_pktbuf_alloc_unsized() { return allocator.alloc ? allocator.alloc(allocator.user, 1500) : nullptr; }

void net_pktbuf_free(pktbuf *p) { allocator.free(allocator.user, p); }
