/*
 * Checks IPv4, ICMP, TCP, UDP and UDPtun headers in received bytes, and locates the transport part
 * of an IPv4 packet. Each check tests the length before it reads a field, stops at the first rule
 * broken and can describe it in the caller's buffer. The IPv4 view runs the IPv4 check without a
 * message, then derives its offsets from the same bytes. Nothing is kept between calls.
 */
#include "base/tunnel/ptunnel_helper.h"

#include <sys/types.h>

#include "base/qzc/os/qz_printf.h"
#include "base/tunnel/ptunnel_packet.h"

// Returns from the enclosing function, which must have parameters named message and message_size.
// The do/while wrapper keeps it one statement, so it can follow an unbraced if.
#define FAIL(...)                                                   \
  do {                                                              \
    if (message && message_size) qz_sprintf(message, message_size, __VA_ARGS__); \
    return false;                                                   \
  } while (0)

bool ptunnel_helper_valid_ip_header(const uint8_t *h, size_t size, char *message, size_t message_size) {
  if (size < 20) FAIL("Malformed IP packet (size=%zi)", (ssize_t)size);
  if ((h[0] >> 4) != 4) FAIL("Invalid IP packet (version=%u)", (unsigned)(h[0] >> 4));
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  unsigned header_size = (h[0] & 0x0Fu) * 4u;
  if (header_size > size) FAIL("Malformed IP packet (header_size=%u, size=%zi)", header_size, (ssize_t)size);
  unsigned total = ptunnel_get16(h + 2);
  // Only a total length beyond the bytes at hand is refused; trailing bytes after it are accepted.
  if (total > size)
    FAIL("Malformed IP packet (header_size=%u, payload_size=%u, size=%zi)", header_size, total - header_size,
         (ssize_t)size);
  return true;
}

bool ptunnel_helper_valid_icmp_header(const uint8_t *h, size_t size, char *message, size_t message_size) {
  if (size < 8) FAIL("Malformed ICMP packet (payload_size=%zi)", (ssize_t)size);
  unsigned type = h[0];
  // Types 0, 3 to 6, 8 to 18 and 30 to 42 pass.
  if (type == 1 || type == 2 || type == 7 || (type >= 19 && type <= 29) || type > 42)
    FAIL("Invalid ICMP packet (type=%u)", type);
  return true;
}

bool ptunnel_helper_valid_tcp_header(const uint8_t *h, size_t size, char *message, size_t message_size) {
  if (size < 20) FAIL("Malformed TCP packet (payload_size=%zi)", (ssize_t)size);
  // The data offset is the high four bits, in 32-bit words: 0x50 gives 20 bytes.
  unsigned header_size = (h[12] >> 4) * 4u;
  if (header_size > size) FAIL("Malformed TCP packet (header_size=%u, payload_size=%zi)", header_size, (ssize_t)size);
  if (h[12] & 0x07) FAIL("Malformed TCP packet (res1=0x%.2X)", (unsigned)(h[12] & 0x0F));
  return true;
}

// Only the length is tested; the header's own fields are not read, so the pointer is unnamed.
bool ptunnel_helper_valid_udp_header(const uint8_t *, size_t size, char *message, size_t message_size) {
  if (size < 8) FAIL("Malformed UDP packet (payload_size=%zi)", (ssize_t)size);
  return true;
}

bool ptunnel_helper_valid_udptun_header(const uint8_t *h, size_t size, char *message, size_t message_size) {
  // The flags byte lies at offset 16, so at least 17 bytes are needed.
  if (size <= 16) FAIL("Malformed UDPtun packet (payload_size=%zi)", (ssize_t)size);
  unsigned flags = h[16];
  uint32_t seq = ptunnel_get32(h + 8), ack_seq = ptunnel_get32(h + 12);
  auto both = [flags](unsigned a, unsigned b) { return (flags & a) && (flags & b); };
  if (both(PTUNNEL_PSH, PTUNNEL_RST)) FAIL("Malformed UDPtun packet (PSH and RST)");
  if (both(PTUNNEL_PSH, PTUNNEL_SYN)) FAIL("Malformed UDPtun packet (PSH and SYN)");
  if (both(PTUNNEL_PSH, PTUNNEL_FIN)) FAIL("Malformed UDPtun packet (PSH and FIN)");
  if (both(PTUNNEL_RST, PTUNNEL_FIN)) FAIL("Malformed UDPtun packet (RST and FIN)");
  if (both(PTUNNEL_SYN, PTUNNEL_FIN)) FAIL("Malformed UDPtun packet (SYN and FIN)");
  // SYN with RST is the one pairing of these two flags allowed, and it must carry zero in both
  // sequence fields and no ACK.
  if (both(PTUNNEL_SYN, PTUNNEL_RST)) {
    if (seq != 0) FAIL("Malformed UDPtun packet (SYN-RST and seq=%u)", seq);
    if (flags & PTUNNEL_ACK) FAIL("Malformed UDPtun packet (SYN-RST and ACK)");
    if (ack_seq != 0) FAIL("Malformed UDPtun packet (ACK not set but ack_seq=%u", ack_seq);
  } else if (!(flags & PTUNNEL_ACK) && ack_seq != 0) {
    FAIL("Malformed UDPtun packet (ACK not set but ack_seq=%u", ack_seq);
  }
  if (flags >> 5) FAIL("Malformed UDPtun packet (res=0x%.2X)", flags >> 5);
  return true;
}

// On false the view is left unwritten. On true its transport pointer points into the packet, so it
// lasts only as long as those bytes.
bool ptunnel_helper_ip_view(const uint8_t *packet, size_t size, ptunnel_ip_view *view) {
  if (!packet || !ptunnel_helper_valid_ip_header(packet, size, nullptr, 0)) return false;
  view->header_size = (packet[0] & 0x0Fu) * 4u;
  view->total_size = ptunnel_get16(packet + 2);
  view->transport = packet + view->header_size;
  // The check never compares the two lengths; a short total leaves no bytes.
  view->transport_size = view->total_size > view->header_size ? view->total_size - view->header_size : 0;
  view->protocol = packet[9];
  return true;
}
