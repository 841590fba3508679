#pragma once
// The tunnel engine: the "Tunnel" thread that keeps the STBC tunnel to the
// service's tunnel server, driven by short request functions that any
// thread may call.

#include <cstdint>

#include "phone/net/tunnel/tunnel_transport.h"

enum stbc_tunnel_state : int {
  TUNNEL_STATE_IDLE = 0,
  TUNNEL_STATE_STARTING = 1,
  TUNNEL_STATE_TRANSPORT_CONNECTING = 2,
  TUNNEL_STATE_HANDSHAKE = 3,
  TUNNEL_STATE_CONNECTED = 4,
};

enum tunnel_event : int {
  TUNNEL_EVENT_CONNECTED = 0,
  TUNNEL_EVENT_DISCONNECTED = 1,
  TUNNEL_EVENT_MEDIA_PORT_CHANGED = 2,
  TUNNEL_EVENT_FAILED = 3,
};

// Runs on the thread that saw the event, sometimes with the state lock
// held: it may only post a message.
typedef void (*tunnel_event_cb)(int event);

enum : uint32_t { TUNNEL_ID_SIZE = 33, MEDIA_TUNNEL_COUNT = 9 };

struct tunnel_config {
  uint32_t if_addr;  // all addresses in network order
  uint32_t if_netmask;
  uint32_t if_gateway;
  uint32_t saddr;
  uint32_t server_addr;  // 255.255.255.255: no tunnel wanted
  tunnel_selector selector;
  int keepalive;  // seconds
  proxy_settings proxy;
  int tos;
  char id[TUNNEL_ID_SIZE];
  uint16_t evsip_port;
};

bool tunnel_create(tunnel_event_cb callback);
bool tunnel_init(uint32_t if_addr, uint32_t if_netmask, uint32_t if_gateway, uint32_t saddr, uint32_t server_addr,
                 const tunnel_selector *selector, int keepalive, const proxy_settings *proxy, int tos, const char *id,
                 uint16_t evsip_port);
void tunnel_stop();
bool tunnel_disconnected();
bool tunnel_is_connected();
uint16_t tunnel_get_local_media_port();
void tunnel_destroy();
