/*
 * Checks pktbuf pointer arithmetic on a 100-byte buffer, first through a reserve, put, push and
 * pull sequence, then through misuse that must abort with the matching message.
 */
#include "base/qzc/ds/pktbuf.h"

#include <gtest/gtest.h>

TEST(Pktbuf, HeadersGoOnAndOffWithoutCopying) {
  uint8_t mem[100];
  pktbuf p;
  pktbuf_init(&p, mem, sizeof mem);
  EXPECT_EQ(pktbuf_allocated_size(&p), 100u);
  pktbuf_reserve(&p, 20);
  EXPECT_EQ(pktbuf_put(&p, 50), mem + 20);
  EXPECT_EQ(pktbuf_push(&p, 8), mem + 12);
  EXPECT_EQ(pktbuf_size(&p), 58u);
  EXPECT_EQ(pktbuf_headroom(&p), 12u);
  EXPECT_EQ(pktbuf_tailroom(&p), 30u);
  EXPECT_EQ(pktbuf_put(&p, 30), mem + 70);  // exactly the tailroom
  EXPECT_EQ(pktbuf_tailroom(&p), 0u);
  // Pulls the 58 + 30 bytes held, so data meets tail at the buffer end and all 100 bytes count as
  // headroom.
  pktbuf_pull(&p, 88);
  EXPECT_EQ(pktbuf_size(&p), 0u);
  EXPECT_EQ(pktbuf_headroom(&p), 100u);
}

TEST(PktbufDeathTest, MisuseAborts) {
  uint8_t mem[100];
  pktbuf p;
  // Reserving all 100 bytes must fail because pktbuf_reserve wants size strictly below the
  // tailroom, while pktbuf_put may use it up and fails only at 101.
  const struct {
    void (*misuse)(pktbuf *);
    const char *message;
  } cases[] = {
      {[](pktbuf *k) { pktbuf_reserve(k, 100); }, "attempt to reserve too many bytes"},
      {[](pktbuf *k) { pktbuf_reserve(k, SIZE_MAX); }, "attempt to reserve too many bytes"},
      {[](pktbuf *k) { pktbuf_put(k, 1); pktbuf_reserve(k, 1); }, "reserve on non-empty qzink packet"},
      {[](pktbuf *k) { pktbuf_put(k, 101); }, "attempt to put more bytes than available"},
      {[](pktbuf *k) { pktbuf_push(k, 1); }, "attempt to push more bytes than available"},
      {[](pktbuf *k) { pktbuf_put(k, 4); pktbuf_pull(k, 5); }, "attempt to pull more bytes that available"},
  };
  for (const auto &c : cases) {
    pktbuf_init(&p, mem, sizeof mem);
    EXPECT_DEATH(c.misuse(&p), c.message);
  }
}
