#pragma once
// The real-TCP transport: the endpoint's TCP-like packets over an ordinary
// TCP connection. It plays the server's side of the handshake towards the
// endpoint, writes only payloads to the stream, and wraps what it reads in
// synthesized IPv4/TCP headers, cut into the handshake's units until the
// handshake is over.

#include <cstdint>

#include "phone/net/tunnel/tunnel_transport.h"

enum real_tcp_state {
  REAL_TCP_IDLE = 0,
  REAL_TCP_CONNECTING = 1,
  REAL_TCP_SYN_CAPTURED = 2,
  REAL_TCP_SYN_ACK_DELIVERED = 3,
  REAL_TCP_AWAIT_PROXY_REPLY = 4,
  REAL_TCP_PROXY_REPLY_DELIVERED = 5,
  REAL_TCP_AWAIT_SERVER_HELLO = 6,
  REAL_TCP_SERVER_HELLO_DELIVERED = 7,
  REAL_TCP_ACK_DUE = 8,
  REAL_TCP_STREAMING = 9,
};

struct tunnel_transport_stats {
  int rtt_ms;
  int rto_ms;
  int retransmitted;
  int rto_count;  // -1: not known
};

bool tunnel_real_tcp_open(uint32_t saddr, uint32_t daddr, const tunnel_port_setting *config,
                          const proxy_settings *proxy);
bool tunnel_real_tcp_reset();
bool tunnel_real_tcp_close();
int tunnel_real_tcp_get_fd();
uint16_t tunnel_real_tcp_get_src_port();
bool tunnel_real_tcp_proxy_required();
uint32_t tunnel_real_tcp_get_proxied_daddr();
uint16_t tunnel_real_tcp_get_proxied_dst_port();
uint32_t tunnel_real_tcp_get_daddr();
uint16_t tunnel_real_tcp_get_dst_port();
bool tunnel_real_tcp_is_connected();
qz_time tunnel_real_tcp_next_send_time();
error_code tunnel_real_tcp_connect(bool timer);
bool tunnel_real_tcp_send(uint8_t *packet, int size);
int tunnel_real_tcp_send_many(tunnel_outer *packets, int n);
int tunnel_real_tcp_recv(uint8_t *buffer, int *size);
void tunnel_real_tcp_set_tos(int tos);
bool tunnel_real_tcp_get_stats(tunnel_transport_stats *stats);
int tunnel_real_tcp_state();
