/*
 * Gives callers the exact length of each SOCKS message along with the functions that fill or check
 * it, so they can size buffers and know how many bytes to collect before parsing.
 */
#pragma once
// SOCKS4 CONNECT and SOCKS5 UDP association messages (RFC 1928, no
// authentication), IPv4 only. No I/O, no state: callers move the bytes.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"

enum {
  PROXY_SOCKS4_REQUEST_SIZE = 9,
  PROXY_SOCKS4_REPLY_SIZE = 8,
  PROXY_SOCKS5_AUTH_SIZE = 3,
  PROXY_SOCKS5_AUTH_REPLY_SIZE = 2,
  PROXY_SOCKS5_REQUEST_SIZE = 10,
  PROXY_SOCKS5_REPLY_SIZE = 10,
  PROXY_SOCKS5_UDP_HEADER_SIZE = 10,
  // Not a size like its neighbours but the value for the command argument of
  // proxy_socks5_create_request_msg.
  PROXY_SOCKS5_UDP_ASSOCIATE = 3,
};

// The array bounds in these parameters are not enforced, since C++ passes a pointer; the caller
// must supply that many bytes.
void proxy_socks4_create_request(uint8_t out[PROXY_SOCKS4_REQUEST_SIZE], const qz_sock_addr *destination);
error_code proxy_socks4_parse_reply(const uint8_t reply[PROXY_SOCKS4_REPLY_SIZE]);
void proxy_socks5_create_auth_msg(uint8_t out[PROXY_SOCKS5_AUTH_SIZE]);
error_code proxy_socks5_parse_auth_reply(const uint8_t reply[PROXY_SOCKS5_AUTH_REPLY_SIZE]);
void proxy_socks5_create_request_msg(uint8_t out[PROXY_SOCKS5_REQUEST_SIZE], uint8_t command,
                                     const qz_sock_addr *address);
error_code proxy_socks5_parse_request_reply(const uint8_t reply[PROXY_SOCKS5_REPLY_SIZE]);
void proxy_socks5_create_udp_header(uint8_t out[PROXY_SOCKS5_UDP_HEADER_SIZE], const qz_sock_addr *destination);
error_code proxy_socks5_parse_udp_header(const uint8_t header[PROXY_SOCKS5_UDP_HEADER_SIZE]);
