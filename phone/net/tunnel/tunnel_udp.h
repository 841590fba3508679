#pragma once
// The UDP transport: one non-blocking UDP socket that probes the server's
// ports, optionally through a SOCKS5 UDP association, and carries the
// UDPtun payload of each outer packet as one datagram. In local-media mode
// (server 255.255.255.255) it is only the media tunnels' socket.

#include <cstdint>

#include "phone/net/tunnel/tunnel_transport.h"

bool tunnel_udp_open(uint32_t saddr, uint32_t daddr, const tunnel_port_setting *config, const proxy_settings *proxy);
bool tunnel_udp_reset();
bool tunnel_udp_close();
int tunnel_udp_get_fd();
// Changes each time the socket is made anew.
uint32_t tunnel_udp_socket_serial();
uint16_t tunnel_udp_get_src_port();
uint32_t tunnel_udp_get_daddr();
uint16_t tunnel_udp_get_dst_port();
bool tunnel_udp_is_connected();
qz_time tunnel_udp_next_send_time();
error_code tunnel_udp_connect(bool timer);
bool tunnel_udp_send(uint8_t *packet, int size);
int tunnel_udp_send_many(tunnel_outer *packets, int n);
int tunnel_udp_recv(uint8_t *buffer, int *size);
// What waits, up to n datagrams in one read, each into its packet's data
// (size: the room, then the packet's size, 0 for a dropped datagram): the
// count read, 0 when none waits, -1 when the socket failed.
int tunnel_udp_recv_many(tunnel_outer *packets, int n);
void tunnel_udp_set_tos(int tos);
// Bytes waiting on the socket; -1 when it is closed.
int tunnel_udp_available_rx_bytes();
