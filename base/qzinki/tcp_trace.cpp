/*
 * Renders one IPv4 packet carrying TCP as a line of text in the caller's buffer. The IP header
 * gives the offset of the TCP header, whose own data offset then bounds both the option walk and
 * the payload count. Text is appended strictly in field order, and a packet too short for both
 * fixed headers yields only a truncation note.
 */
#include <cstring>

#include "base/qzc/ds/strbuf.h"
#include "base/qzinki/ip_checksum.h"
#include "base/qzinki/stack.h"

void qzink_describe_tcp_packet(const uint8_t *ip, size_t length, char *out, size_t size) {
  strbuf b;
  strbuf_init(&b, out, static_cast<int32_t>(size));
  size_t ihl = static_cast<size_t>(ip[0] & 15) * 4;
  // Both fixed headers must fit: with an ihl of 24, at least 44 bytes are needed, so the fixed TCP
  // fields read below stay inside the packet.
  if (length < 20 || ihl < 20 || length < ihl + 20) {
    strbuf_append(&b, "(truncated)");
    return;
  }
  const uint8_t *t = ip + ihl;
  size_t header = static_cast<size_t>(t[12] >> 4) * 4;
  // A data offset below 20 or past the packet's end falls back to 20, which skips the options and
  // keeps the payload subtraction from going below zero.
  if (header < 20 || ihl + header > length) header = 20;
  uint8_t flags = t[13];
  uint32_t seq = qzink_get32(t + 4);
  uint32_t payload = static_cast<uint32_t>(length - ihl - header);
  // SYN and FIN each take up one sequence number, so a bare SYN with seq 100 prints as 100:101.
  uint32_t span = payload + ((flags & 0x02) ? 1 : 0) + ((flags & 0x01) ? 1 : 0);
  strbuf_appendf(&b, "%p{ip}:%u > %p{ip}:%u: Flags [", ip + 12, qzink_get16(t), ip + 16, qzink_get16(t + 2));
  if (flags & 0x02) strbuf_append(&b, "S");
  if (flags & 0x08) strbuf_append(&b, "P");
  if (flags & 0x10) strbuf_append(&b, ".");
  if (flags & 0x01) strbuf_append(&b, "F");
  if (flags & 0x04) strbuf_append(&b, "R");
  if (flags & 0x20) strbuf_append(&b, "U");
  strbuf_appendf(&b, "], seq %u", seq);
  if (span) strbuf_appendf(&b, ":%u", seq + span);
  if (flags & 0x10) strbuf_appendf(&b, ", ack %u", qzink_get32(t + 8));
  strbuf_appendf(&b, ", win %u", qzink_get16(t + 14));
  if (header > 20) {
    strbuf_append(&b, ", options [");
    const char *sep = "";
    size_t i = 20;
    while (i < header) {
      uint8_t kind = t[i];
      if (kind == 0) break;
      if (kind == 1) {
        strbuf_appendf(&b, "%snop", sep);
        sep = ",";
        i++;
        continue;
      }
      // A zero length would never advance i, so the walk has to stop here.
      if (i + 1 >= header || t[i + 1] == 0) {
        strbuf_append(&b, " (malformed)");
        break;
      }
      size_t len = t[i + 1];
      if (i + len > header) {
        strbuf_append(&b, " (malformed)");
        break;
      }
      if (kind == 2 && len == 4)
        strbuf_appendf(&b, "%smss %d", sep, qzink_get16(t + i + 2));
      else if (kind == 3 && len == 3)
        strbuf_appendf(&b, "%swscale %d", sep, t[i + 2]);
      else if (kind == 8 && len == 10)
        strbuf_appendf(&b, "%sTS val %u ecr %u", sep, qzink_get32(t + i + 2), qzink_get32(t + i + 6));
      else if (kind == 34 && len < 3)
        strbuf_appendf(&b, "%sTFO cookie-req", sep);
      else if (kind == 34) {
        strbuf_appendf(&b, "%sTFO cookie ", sep);
        for (size_t k = 2; k < len; k++) strbuf_appendf(&b, "%02x", t[i + k]);
      } else
        strbuf_appendf(&b, "%sunknown %d", sep, kind);
      sep = ",";
      i += len;
    }
    strbuf_append(&b, "]");
  }
  strbuf_appendf(&b, ", length %u", span);
}
