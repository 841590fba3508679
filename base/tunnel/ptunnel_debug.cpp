/*
 * Turns a raw IPv4 packet into one line of text in the caller's buffer. The line starts with the
 * IP header fields and goes on with a part chosen by protocol; a header that fails its check puts
 * the check's message there instead and ends the line. One line_writer carries the write position
 * through the helpers, so the order of the calls is the order of the text.
 */
#include "base/tunnel/ptunnel_debug.h"

#include <cstdarg>

#include "base/qzc/os/qz_printf.h"
#include "base/tunnel/ptunnel_helper.h"

namespace {

struct line_writer {
  char *text;
  size_t size;
  size_t used;

  char *rest() { return text + used; }
  size_t room() const { return size - used; }
  void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (room() <= 1) return;
    va_list args;
    va_start(args, format);
    int n = qz_vsprintf(rest(), room(), format, args);
    va_end(args);
    // A result longer than the room counts as cut: with 10 bytes of room and 50 characters wanted,
    // used grows by 9, room() falls to 1 and later calls to add return at once.
    if (n > 0) used += (size_t)n < room() ? (size_t)n : room() - 1;
  }
  // A check writes its message at the end of the line.
  void took_message() {
    while (used + 1 < size && text[used]) used++;
  }
};

// Reads up to the eighth byte of t, so the caller must have passed the ICMP header check first. A
// type without a case leaves just the addresses.
void print_icmp(line_writer &w, const uint8_t *ip, const uint8_t *t) {
  w.add("%p{ip}->%p{ip} ", ip + 12, ip + 16);
  unsigned code = t[1], check = ptunnel_get16(t + 2);
  switch (t[0]) {
    case 0:
      w.add("Pong (code=%u, check=0x%4.4X, id=0x%4.4X, seq=%u)", code, check, ptunnel_get16(t + 4), ptunnel_get16(t + 6));
      break;
    case 3:
      w.add("Destination Unreachable (code=%u, check=0x%4.4X, mtu=%u)", code, check, ptunnel_get16(t + 6));
      break;
    case 5:
      w.add("Destination Unreachable (code=%u, check=0x%4.4X, ip=%p{ip})", code, check, t + 4);
      break;
    case 8:
      w.add("Ping (code=%u, check=0x%4.4X, id=0x%4.4X, seq=%u)", code, check, ptunnel_get16(t + 4), ptunnel_get16(t + 6));
      break;
    case 15:
      w.add("Information Request (code=%u, check=0x%4.4X)", code, check);
      break;
    case 16:
      w.add("Information Reply (code=%u, check=0x%4.4X)", code, check);
      break;
    default:
      break;
  }
}

// Flags, sequence and acknowledgement of a TCP or UDPtun header.
void print_flags(line_writer &w, unsigned flags, uint32_t seq, uint32_t ack) {
  // The space depends on the low four bits, which hold the four flags that have letters; a bare
  // ACK, 0x10, prints neither letter nor space.
  w.add("%s%s%s%s%s", flags & PTUNNEL_FIN ? "F" : "", flags & PTUNNEL_SYN ? "S" : "", flags & PTUNNEL_RST ? "R" : "",
        flags & PTUNNEL_PSH ? "P" : "", flags & 0x0F ? " " : "");
  w.add("seq=%u, ", seq);
  if (flags & PTUNNEL_ACK) w.add("ack=%u, ", ack);
}

}  // namespace

char *ptunnel_debug_print_packet_raw(const uint8_t *data, size_t length, char *text, size_t size) {
  if (!text || size == 0) return text;
  text[0] = 0;
  line_writer w{text, size, 0};
  // The check writes its message straight into text, so a malformed IP header leaves that message
  // as the whole line; null data leaves an empty one.
  if (!data || !ptunnel_helper_valid_ip_header(data, length, text, size)) return text;
  ptunnel_ip_view v;
  ptunnel_helper_ip_view(data, length, &v);
  const char *label = v.protocol == PTUNNEL_IPPROTO_ICMP  ? "ICMP"
                      : v.protocol == PTUNNEL_IPPROTO_UDP ? "UDP"
                      : v.protocol == PTUNNEL_IPPROTO_TCP ? "TCP"
                                                          : "IP";
  unsigned fragment = ptunnel_get16(data + 6);
  // The fragment word is split: 0x4000 prints 1 for its top two bits and 0000 for the offset. The
  // checksum is put together low byte first, so the bytes 12 34 print as 3412.
  w.add("%4s %.4u bytes (%.2u/0x%.2X/%.5u/0x%.1X/%.4u/%.3u/%.3u/%.4X) ", label, (unsigned)v.total_size,
        (unsigned)(data[0] & 0x0F), data[1], ptunnel_get16(data + 4), fragment >> 14, fragment & 0x1FFF, data[8],
        data[9], (unsigned)(data[10] | data[11] << 8));
  const uint8_t *t = v.transport;
  size_t n = v.transport_size;
  switch (v.protocol) {
    case PTUNNEL_IPPROTO_UDP:
      // The message goes behind the IP part already written, because rest() and room() describe
      // what is left of the buffer.
      if (!ptunnel_helper_valid_udp_header(t, n, w.rest(), w.room())) return w.took_message(), text;
      w.add("%p{ip}:%u->%p{ip}:%u ", data + 12, ptunnel_get16(t), data + 16, ptunnel_get16(t + 2));
      // Flags, sequence and acknowledgement lie behind the 8-byte UDP header, so a datagram too
      // short for the 17-byte UDPtun header goes without them.
      if (ptunnel_helper_valid_udptun_header(t, n, nullptr, 0))
        print_flags(w, t[16], ptunnel_get32(t + 8), ptunnel_get32(t + 12));
      w.add("len=%u, check=0x%4.4X", ptunnel_get16(t + 4), ptunnel_get16(t + 6));
      break;
    case PTUNNEL_IPPROTO_TCP:
      if (!ptunnel_helper_valid_tcp_header(t, n, w.rest(), w.room())) return w.took_message(), text;
      w.add("%p{ip}:%u->%p{ip}:%u ", data + 12, ptunnel_get16(t), data + 16, ptunnel_get16(t + 2));
      print_flags(w, t[13], ptunnel_get32(t + 4), ptunnel_get32(t + 8));
      w.add("ws=%u, cs=%4.4X", ptunnel_get16(t + 14), ptunnel_get16(t + 16));
      if (t[13] & PTUNNEL_URG) w.add("ws=%u, cs=%4.4X", ptunnel_get16(t + 14), ptunnel_get16(t + 18));
      break;
    case PTUNNEL_IPPROTO_ICMP:
      if (!ptunnel_helper_valid_icmp_header(t, n, w.rest(), w.room())) return w.took_message(), text;
      print_icmp(w, data, t);
      break;
    default:
      w.add("%p{ip}->%p{ip}", data + 12, data + 16);
      break;
  }
  return text;
}

char *ptunnel_debug_print_packet(const ptunnel_packet *packet, char *text, size_t size) {
  // A negative size must stop here, since the cast to size_t below would turn it into a huge
  // length.
  if (!packet || packet->size < 0) {
    if (text && size) text[0] = 0;
    return text;
  }
  return ptunnel_debug_print_packet_raw(packet->data, (size_t)packet->size, text, size);
}
