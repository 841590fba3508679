#pragma once
// What every transport of the tunnel to the service offers the engine, and
// the settings records it is opened with.

#include <cstdint>

#include "base/ocr/ocr_upload.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"
#include "phone/schema/settings/settings_connection.h"

enum tunnel_transport_type : uint32_t {
  TUNNEL_TRANSPORT_NONE = 0,
  TUNNEL_TRANSPORT_UDP = 1,
  TUNNEL_TRANSPORT_FAKE_TCP = 2,
  TUNNEL_TRANSPORT_REAL_TCP = 3,
};
const char *tunnel_transport_type_to_str(uint32_t type);

// proxy_settings.type: any value but none asks the TCP transports to go
// through the proxy; the UDP transport knows only SOCKS.
enum : uint32_t { PROXY_TYPE_NONE = 0, PROXY_TYPE_SOCKS = 2 };

// One outer packet of a run handed to a transport at once.
struct tunnel_outer {
  uint8_t *data;
  int size;
};

// Operations of one transport; an empty slot is an operation the transport
// lacks, tested before an optional call.
struct tunnel_transport_ops {
  bool (*open)(uint32_t saddr, uint32_t daddr, const tunnel_port_setting *config, const proxy_settings *proxy);
  bool (*reset)();
  bool (*close)();
  int (*get_fd)();
  uint16_t (*get_src_port)();
  bool (*proxy_required)();
  uint32_t (*get_proxied_daddr)();
  uint16_t (*get_proxied_dst_port)();
  uint32_t (*get_daddr)();
  uint16_t (*get_dst_port)();
  bool (*is_connected)();
  qz_time (*next_send_time)();
  error_code (*connect)(bool timer);
  bool (*send)(uint8_t *packet, int size);
  int (*recv)(uint8_t *buffer, int *size);
  void (*set_tos)(int tos);
  // The packets in order, as that many calls of send would take them, in
  // fewer system calls: the count before the first that send would have
  // refused (n when none was).
  int (*send_many)(tunnel_outer *packets, int n);
};

void tunnel_transport_ops_for(uint32_t type, tunnel_transport_ops *ops);

// One look at a socket without waiting: 0 ready to read (or write), 12 not
// yet, 1 when the poll failed (logged).
error_code tunnel_poll_socket(int fd, bool write);
// SO_ERROR of a socket into *error; false (logged) when it cannot be read.
bool tunnel_socket_error(int fd, int *error);

// Shared by the transports: the bind address the command line asks for, if
// any (network order in *addr).
bool tunnel_bind_ip(uint32_t *addr);
