#pragma once
// The fake-TCP transport hands outer packets to a raw tunnel device. This
// platform offers none: the device functions fail, so it never opens.

#include <cstddef>
#include <cstdint>

#include "phone/net/tunnel/tunnel_transport.h"

extern int (*os_tunnel_open)();
extern void (*os_tunnel_close)(int fd);
extern int (*os_tunnel_write)(int fd, const uint8_t *data, size_t length);
extern int (*os_tunnel_read)(int fd, uint8_t *buffer, size_t capacity);

bool tunnel_fake_tcp_open(uint32_t saddr, uint32_t daddr, const tunnel_port_setting *config,
                          const proxy_settings *proxy);
bool tunnel_fake_tcp_reset();
bool tunnel_fake_tcp_close();
int tunnel_fake_tcp_get_fd();
bool tunnel_fake_tcp_proxy_required();
uint32_t tunnel_fake_tcp_get_proxied_daddr();
uint16_t tunnel_fake_tcp_get_proxied_dst_port();
uint32_t tunnel_fake_tcp_get_daddr();
uint16_t tunnel_fake_tcp_get_dst_port();
bool tunnel_fake_tcp_is_connected();
qz_time tunnel_fake_tcp_next_send_time();
error_code tunnel_fake_tcp_connect(bool timer);
bool tunnel_fake_tcp_send(uint8_t *packet, int size);
int tunnel_fake_tcp_recv(uint8_t *buffer, int *size);
