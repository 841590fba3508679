/*
 * Hands out and takes back packet memory from two fixed free lists and the heap, with a tag in the
 * pktbuf that routes a release to its origin. Packets built by the stack get a TX or heap block.
 * alloc_packet fills handles from endpoint blocks, which can later be wrapped as a pktbuf and
 * reach the stack without a copy. Each list has its own lock, so blocks may be taken and released
 * on different threads, but tunnel_pktbuf_setup must have run before either list is used.
 */
#include "phone/net/tunnel/tunnel_pktbuf.h"

#include <cstdlib>
#include <cstring>

#include "base/qzc/ds/freelist.h"
#include "base/qzc/sync/os_lock.h"
#include "phone/net/tunnel/tunnel_internal.h"
#include "phone/net/tunnel/tunnel_queue.h"

namespace {
constexpr size_t PKTBUF_RESERVED = 64;
constexpr size_t HEADROOM = 64;
constexpr size_t HANDLE_SIZE = 48;
constexpr size_t MIN_PACKET = 20;
// The asserts pin the layouts that the pointer arithmetic below relies on. A TX block is 64 + 64 +
// 1600 = 1728 bytes: record, headroom, packet. An endpoint block is 48 + 64 + 1728 = 1840 bytes:
// handle, record, buffer.
static_assert(sizeof(pktbuf) <= PKTBUF_RESERVED);
static_assert(sizeof(ptunnel_packet) <= HANDLE_SIZE);
static_assert(PKTBUF_RESERVED + HEADROOM + TUNNELLED_PACKET_SIZE == TUNNEL_TX_BLOCK_SIZE);
static_assert(HANDLE_SIZE + PKTBUF_RESERVED + TUNNEL_TX_BLOCK_SIZE == TUNNEL_ENDPOINT_BLOCK_SIZE);

struct pool {
  freelist list;
  os_cond cond;
  size_t free_count;
};

// Plain static storage: nothing here has a destructor that could run while
// the Tunnel thread still uses it at exit.
alignas(64) uint8_t tx_memory[TUNNEL_TX_BLOCKS * TUNNEL_TX_BLOCK_SIZE];
alignas(64) uint8_t endpoint_memory[TUNNEL_ENDPOINT_BLOCKS * TUNNEL_ENDPOINT_BLOCK_SIZE];
pool tx_pool;
pool endpoint_pool;
bool set_up;
debug_ratelimit tx_empty_limiter;

void pool_init(pool *p, uint8_t *memory, size_t block, size_t count) {
  os_cond_init(&p->cond);
  freelist_init_i(&p->list, memory, block, 16, block * count);
  p->free_count = count;
}

// Does not wait for a block: an empty list gives null at once, and the callers pass that on as a
// failed allocation.
void *pool_take(pool *p) {
  os_cond_obtain(&p->cond);
  void *block = freelist_alloc_i(&p->list);
  if (block) p->free_count--;
  os_cond_release(&p->cond);
  return block;
}

void pool_give(pool *p, void *block) {
  os_cond_obtain(&p->cond);
  freelist_free_i(&p->list, block);
  p->free_count++;
  os_cond_signal(&p->cond);
  os_cond_release(&p->cond);
}

// The tag lives in the owner words as bytes: copied, not aliased.
void set_tag(pktbuf *pkt, uint32_t tag) { memcpy(&pkt->owner[0], &tag, sizeof tag); }

uint8_t *endpoint_buffer(uint8_t *block) { return block + HANDLE_SIZE + PKTBUF_RESERVED; }
}  // namespace

// The flag is plain, not locked, so the first call has to finish before another thread uses the
// pools. Without it a second call would put blocks still in use back on the lists.
void tunnel_pktbuf_setup() {
  if (set_up) return;
  pool_init(&tx_pool, tx_memory, TUNNEL_TX_BLOCK_SIZE, TUNNEL_TX_BLOCKS);
  pool_init(&endpoint_pool, endpoint_memory, TUNNEL_ENDPOINT_BLOCK_SIZE, TUNNEL_ENDPOINT_BLOCKS);
  debug_ratelimit_init(&tx_empty_limiter, qz_dur_from_ms(2500));
  set_up = true;
}

size_t tunnel_pktbuf_free_blocks(bool tx_freelist) {
  pool *p = tx_freelist ? &tx_pool : &endpoint_pool;
  os_cond_obtain(&p->cond);
  size_t n = p->free_count;
  os_cond_release(&p->cond);
  return n;
}

uint32_t tunnel_pktbuf_tag(const pktbuf *pkt) {
  uint32_t tag;
  memcpy(&tag, &pkt->owner[0], sizeof tag);
  return tag;
}

void alloc_packet(ptunnel_packet *out, ptunnel *, int32_t size) {
  // The handle may sit in the caller's chain of handles to fill: its link stays.
  ptunnel_packet *next = out->next;
  memset(out, 0, sizeof *out);
  out->next = next;
  QZ_ASSERT(size <= TUNNELLED_PACKET_SIZE, "size = %zi", static_cast<ssize_t>(size));
  auto *block = static_cast<uint8_t *>(pool_take(&endpoint_pool));
  // The handle is already zeroed here apart from next, so a null data tells the caller that the
  // list was empty.
  if (!block) {
    QZ_LOG_RATELIMIT(&tunnel_engine.log_limiter, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING, "alloc packet failed");
    return;
  }
  uint8_t *buffer = endpoint_buffer(block);
  out->data = buffer + HEADROOM;
  out->size = size;
  out->mem.ptr = buffer;
  out->mem.size = TUNNEL_TX_BLOCK_SIZE;
  // The pool's address marks the origin: free_packet and tunnel_packet_tx_entry compare with it
  // and take any other value as a tx_entry.
  out->user_ptr = &endpoint_pool;
  auto *pkt = reinterpret_cast<pktbuf *>(block + HANDLE_SIZE);
  pktbuf_init(pkt, buffer, TUNNEL_TX_BLOCK_SIZE);
  set_tag(pkt, TUNNEL_PKTBUF_TAG_ENDPOINT);
}

tx_entry *tunnel_packet_tx_entry(const ptunnel_packet *packet) {
  return packet->user_ptr == &endpoint_pool ? nullptr : static_cast<tx_entry *>(packet->user_ptr);
}

void free_packet(ptunnel *, ptunnel_packet *packet) {
  QZ_ASSERT(packet->data);
  QZ_ASSERT(packet->mem.ptr);
  QZ_ASSERT(packet->user_ptr);
  if (packet->user_ptr == &endpoint_pool) {
    // mem.ptr sits 48 + 64 = 112 bytes into the block, so the block is found from it even when
    // data has moved within the buffer.
    pool_give(&endpoint_pool, packet->mem.ptr - HANDLE_SIZE - PKTBUF_RESERVED);
    return;
  }
  tunnel_tx_entry_release(static_cast<tx_entry *>(packet->user_ptr));
}

pktbuf *tunnel_pktbuf_alloc(size_t size, bool from_tx_freelist) {
  if (size < MIN_PACKET || size > TUNNELLED_PACKET_SIZE) {
    QZ_WARN(DEBUG_TUNNEL, "Invalid packet size (%zd bytes)", static_cast<ssize_t>(size));
    return nullptr;
  }
  void *block = from_tx_freelist ? pool_take(&tx_pool) : malloc(TUNNEL_TX_BLOCK_SIZE);
  if (!block) {
    // The queues together hold more entries than the list has blocks: the
    // caller drops the packet and the inner connection resends it.
    QZ_LOG_RATELIMIT(&tx_empty_limiter, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING, "packet alloc failed; use_tx_freelist %d",
                     from_tx_freelist);
    return nullptr;
  }
  auto *pkt = static_cast<pktbuf *>(block);
  // The buffer ends after the requested size, not at the block's end: size 100 gives 64 bytes of
  // headroom and 100 of tailroom.
  pktbuf_init(pkt, static_cast<uint8_t *>(block) + PKTBUF_RESERVED, size + HEADROOM);
  pktbuf_reserve(pkt, HEADROOM);
  set_tag(pkt, from_tx_freelist ? TUNNEL_PKTBUF_TAG_TX : TUNNEL_PKTBUF_TAG_HEAP);
  return pkt;
}

// The tag is cleared while the buffer is still owned, because once it is given back another thread
// may be using it. The endpoint case reads the handle in front of the record, which holds the
// packet's values only after tunnel_pktbuf_wrap_endpoint_packet copied them there.
void tunnel_pktbuf_free(pktbuf *pkt) {
  switch (tunnel_pktbuf_tag(pkt)) {
    case TUNNEL_PKTBUF_TAG_HEAP:
      set_tag(pkt, 0);
      free(pkt);
      return;
    case TUNNEL_PKTBUF_TAG_TX:
      set_tag(pkt, 0);
      pool_give(&tx_pool, pkt);
      return;
    case TUNNEL_PKTBUF_TAG_ENDPOINT: {
      set_tag(pkt, 0);
      auto *handle = reinterpret_cast<ptunnel_packet *>(reinterpret_cast<uint8_t *>(pkt) - HANDLE_SIZE);
      free_packet(nullptr, handle);
      return;
    }
    default:
      QZ_ASSERT(0, "Invalid packet: type %x", tunnel_pktbuf_tag(pkt));
  }
}

uint8_t *tunnel_packet_alloc(size_t size) {
  pktbuf *pkt = tunnel_pktbuf_alloc(size, true);
  return pkt ? pkt->data : nullptr;
}

// Finds the record 64 + 64 = 128 bytes before data, so it takes only the pointer
// tunnel_packet_alloc returned; the assert catches a record whose data has moved.
void tunnel_packet_free(uint8_t *data) {
  auto *pkt = reinterpret_cast<pktbuf *>(data - PKTBUF_RESERVED - HEADROOM);
  QZ_ASSERT(pkt->data == data);
  tunnel_pktbuf_free(pkt);
}

pktbuf *tunnel_pktbuf_wrap_endpoint_packet(const ptunnel_packet *packet) {
  uint8_t *block = packet->mem.ptr - HANDLE_SIZE - PKTBUF_RESERVED;
  memcpy(block, packet, sizeof *packet);
  auto *pkt = reinterpret_cast<pktbuf *>(block + HANDLE_SIZE);
  pktbuf_init(pkt, packet->data, static_cast<size_t>(packet->size));
  pktbuf_put(pkt, static_cast<size_t>(packet->size));
  set_tag(pkt, TUNNEL_PKTBUF_TAG_ENDPOINT);
  return pkt;
}

pktbuf *tunnel_pktbuf_alloc_qzinki(void *, size_t size) { return tunnel_pktbuf_alloc(size, true); }

pktbuf *tunnel_pktbuf_alloc_qzinki_tcp(void *, size_t size) { return tunnel_pktbuf_alloc(size, false); }

void tunnel_pktbuf_free_qzinki(void *, pktbuf *pkt) { tunnel_pktbuf_free(pkt); }

// Owner word 0 is the tag; words 1 and 2 carry the queue id and tunnel index. LAN ids 7 to 13 fold
// back to a type, so 9 becomes 2, and tunnel_pktbuf_send picks the side again from the tunnel.
// True does not mean the packet was queued, as it may have been dropped.
bool tunnel_pktbuf_send_qzinki(void *, void *, pktbuf *pkt) {
  auto *words = reinterpret_cast<const uint32_t *>(&pkt->owner[0]);
  int queue = static_cast<int>(words[1]);
  int tunnel_idx = static_cast<int>(words[2]);
  tunnel_pktbuf_send(queue >= 7 ? queue - 7 : queue, pkt, tunnel_idx);
  return true;
}
