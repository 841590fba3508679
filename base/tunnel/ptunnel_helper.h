#pragma once
// Checks of received headers. Each takes the header, the bytes available
// from it and a message buffer (size 0 and no buffer: no message); true
// when the header is well formed.

#include <cstddef>
#include <cstdint>

bool ptunnel_helper_valid_ip_header(const uint8_t *header, size_t size, char *message, size_t message_size);
bool ptunnel_helper_valid_icmp_header(const uint8_t *header, size_t size, char *message, size_t message_size);
bool ptunnel_helper_valid_tcp_header(const uint8_t *header, size_t size, char *message, size_t message_size);
bool ptunnel_helper_valid_udp_header(const uint8_t *header, size_t size, char *message, size_t message_size);
bool ptunnel_helper_valid_udptun_header(const uint8_t *header, size_t size, char *message, size_t message_size);

// Where a well-formed IPv4 packet's transport header lies. The bytes run to
// the total length; a total length below the header length leaves none.
struct ptunnel_ip_view {
  size_t header_size;
  size_t total_size;
  const uint8_t *transport;
  size_t transport_size;
  uint8_t protocol;
};
// False when the IPv4 header is not well formed.
bool ptunnel_helper_ip_view(const uint8_t *packet, size_t size, ptunnel_ip_view *view);
