#pragma once
// One network packet inside a caller buffer, with room in front for headers
// and room behind for payload, so each layer adds or strips its header
// without copying. Misuse is fatal: callers check the room first.

#include <cstddef>
#include <cstdint>

struct pktbuf {
  pktbuf *next;  // links for a dlist
  pktbuf *prev;
  uint8_t *head;  // head <= data <= tail <= end
  uint8_t *data;
  uint8_t *tail;
  uint8_t *end;
  void *owner[2];
};

static_assert(offsetof(pktbuf, next) == 0 && offsetof(pktbuf, prev) == sizeof(void *));
static_assert(offsetof(pktbuf, head) == 2 * sizeof(void *) && sizeof(pktbuf) == 8 * sizeof(void *));

void pktbuf_init(pktbuf *pkt, void *memory, size_t size);
void pktbuf_reserve(pktbuf *pkt, size_t size);
uint8_t *pktbuf_put(pktbuf *pkt, size_t size);
uint8_t *pktbuf_push(pktbuf *pkt, size_t size);
void pktbuf_pull(pktbuf *pkt, size_t size);
inline size_t pktbuf_size(const pktbuf *pkt) { return static_cast<size_t>(pkt->tail - pkt->data); }
inline size_t pktbuf_headroom(const pktbuf *pkt) { return static_cast<size_t>(pkt->data - pkt->head); }
inline size_t pktbuf_tailroom(const pktbuf *pkt) { return static_cast<size_t>(pkt->end - pkt->tail); }
inline size_t pktbuf_allocated_size(const pktbuf *pkt) { return static_cast<size_t>(pkt->end - pkt->head); }
