#include "base/qzc/ds/pktbuf.h"

#include "base/qzc/debug/debug.h"

// The checks compare lengths with the room left rather than forming
// pointers past the buffer, so an oversized length cannot wrap around; the
// logged condition keeps its familiar pointer form.
#define PKT_CHECK(ok, condition, message) \
  do {                                     \
    if (!(ok)) debug_assert_failed(__FILE__, __LINE__, __func__, condition, message); \
  } while (0)

void pktbuf_init(pktbuf *pkt, void *memory, size_t size) {
  pkt->next = pkt->prev = nullptr;
  pkt->head = pkt->data = pkt->tail = static_cast<uint8_t *>(memory);
  pkt->end = pkt->head + size;
  pkt->owner[0] = pkt->owner[1] = nullptr;
}

void pktbuf_reserve(pktbuf *pkt, size_t size) {
  PKT_CHECK(pkt->data == pkt->tail, "pkt->data == pkt->tail", "reserve on non-empty qzink packet");
  PKT_CHECK(size < pktbuf_tailroom(pkt), "(uint8_t *)pkt->data + size < pkt->end", "attempt to reserve too many bytes");
  pkt->data += size;
  pkt->tail += size;
}

uint8_t *pktbuf_put(pktbuf *pkt, size_t size) {
  PKT_CHECK(size <= pktbuf_tailroom(pkt), "pkt->tail + size <= pkt->end", "attempt to put more bytes than available");
  uint8_t *old_tail = pkt->tail;
  pkt->tail += size;
  return old_tail;
}

uint8_t *pktbuf_push(pktbuf *pkt, size_t size) {
  PKT_CHECK(size <= pktbuf_headroom(pkt), "pkt->data - size >= pkt->head", "attempt to push more bytes than available");
  pkt->data -= size;
  return pkt->data;
}

void pktbuf_pull(pktbuf *pkt, size_t size) {
  PKT_CHECK(pktbuf_size(pkt) >= size, "pktbuf_size(pkt) >= size", "attempt to pull more bytes that available");
  pkt->data += size;
}
