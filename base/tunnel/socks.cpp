/*
 * Builds and checks the fixed-size SOCKS messages of a client, purely on buffers the caller
 * supplies. The create functions fill their whole array, sharing put_address for the IPv4 address
 * and port, and the parse functions reduce a message to ERROR_SUCCESS or ERROR_UNKNOWN, logging
 * the reason for a refusal. With SOCKS5 the auth message and its reply come first, then the
 * request and its reply, and the UDP header goes in front of the datagrams after that.
 */
#include "base/tunnel/socks.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {

// Address in network order, then the port big-endian.
void put_address(uint8_t *address, uint8_t *port, const qz_sock_addr *from) {
  const sockaddr_in *v4 = qz_sock_addr_get_v4(from);
  if (v4) {
    memcpy(address, &v4->sin_addr, 4);
    // sin_port is already in network order, so a plain copy gives big-endian bytes: 5000 becomes
    // 13 88.
    memcpy(port, &v4->sin_port, 2);
  } else {
    memset(address, 0, 4);
    memset(port, 0, 2);
  }
}

}  // namespace

void proxy_socks4_create_request(uint8_t out[PROXY_SOCKS4_REQUEST_SIZE], const qz_sock_addr *destination) {
  out[0] = 0x04;
  out[1] = 0x01;
  // SOCKS4 puts the port (bytes 2 and 3) ahead of the address (bytes 4 to 7), the reverse of
  // SOCKS5.
  put_address(out + 4, out + 2, destination);
  // An empty user id, which is only its terminator.
  out[8] = 0;
}

error_code proxy_socks4_parse_reply(const uint8_t reply[PROXY_SOCKS4_REPLY_SIZE]) {
  QZ_INFO(DEBUG_PNET, "SOCKS4 reply (status=0x%X)", reply[1]);
  if (reply[1] == 90) return ERROR_SUCCESS;
  QZ_WARN(DEBUG_PNET, "SOCKS proxy rejected tunnel request (status=%u)", reply[1]);
  return ERROR_UNKNOWN;
}

void proxy_socks5_create_auth_msg(uint8_t out[PROXY_SOCKS5_AUTH_SIZE]) {
  out[0] = 0x05;
  out[1] = 0x01;
  out[2] = 0x00;
}

error_code proxy_socks5_parse_auth_reply(const uint8_t reply[PROXY_SOCKS5_AUTH_REPLY_SIZE]) {
  QZ_INFO(DEBUG_PNET, "SOCKS auth response (version=%u, status=%u)", reply[0], reply[1]);
  if (reply[0] != 5) {
    QZ_WARN(DEBUG_PNET, "Unknown SOCKS proxy version (version=%u)", reply[0]);
    return ERROR_UNKNOWN;
  }
  // Method 0 was the only one offered, so another choice, 0xFF included, leaves no way to go on.
  if (reply[1] != 0) {
    QZ_WARN(DEBUG_PNET, "SOCKS proxy doesn't support \"no authentication\"");
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

void proxy_socks5_create_request_msg(uint8_t out[PROXY_SOCKS5_REQUEST_SIZE], uint8_t command,
                                     const qz_sock_addr *address) {
  out[0] = 0x05;
  out[1] = command;
  out[2] = 0x00;
  out[3] = 0x01;
  put_address(out + 4, out + 8, address);
}

error_code proxy_socks5_parse_request_reply(const uint8_t reply[PROXY_SOCKS5_REPLY_SIZE]) {
  QZ_INFO(DEBUG_PNET, "SOCKS request reply (version=%u, status=%u, addr_type=%u, addr=%p{ip}:%u)", reply[0],
          reply[1], reply[3], reply + 4, (unsigned)(reply[8] << 8 | reply[9]));
  if (reply[0] != 5) {
    QZ_WARN(DEBUG_PNET, "Unknown SOCKS proxy version (version=%u)", reply[0]);
    return ERROR_UNKNOWN;
  }
  if (reply[1] != 0) {
    QZ_WARN(DEBUG_PNET, "SOCKS proxy rejected request (status=%u)", reply[1]);
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

void proxy_socks5_create_udp_header(uint8_t out[PROXY_SOCKS5_UDP_HEADER_SIZE], const qz_sock_addr *destination) {
  out[0] = out[1] = out[2] = 0;
  out[3] = 0x01;
  put_address(out + 4, out + 8, destination);
}

error_code proxy_socks5_parse_udp_header(const uint8_t header[PROXY_SOCKS5_UDP_HEADER_SIZE]) {
  // The top bit marks the last fragment and the low seven bits its position: 0x81 is fragment 1,
  // and the last.
  if (header[2] != 0) {
    QZ_WARN(DEBUG_PNET, "Fragmentation not supported (frag=%u, eof=%u)", header[2] & 0x7Fu, header[2] >> 7);
    return ERROR_UNKNOWN;
  }
  if (header[3] != 1) {
    QZ_WARN(DEBUG_PNET, "Unsupported address type (addr_type=%u)", header[3]);
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}
