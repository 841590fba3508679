#pragma once
// The cached connection record: what a successful sign-in leaves for the
// next start (signalling address and version, required build, log server,
// tunnel servers and the tunnel's transport and port preferences), and its
// JSON binding with strict checking on reading. Every property is required,
// no other is allowed, every integer has a range, and every error is
// logged with the path to the offending value.

#include <cstdint>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"

struct tunnel_port_setting {
  int32_t count;  // 0 to 16
  uint16_t ports[16];
};

struct tunnel_port_settings {
  tunnel_port_setting udp;
  tunnel_port_setting fake_tcp;
  tunnel_port_setting real_tcp;
};

struct tunnel_selector {
  int32_t count;  // 1 to 8
  int64_t order[8];
  tunnel_port_settings ports;
};

enum : uint32_t {
  SETTINGS_CONNECTION_LOG_URL_SIZE = 384,
  SETTINGS_CONNECTION_STBC_ADDRS = 8,
};

struct settings_connection {
  qz_sock_addr pbx_addr;
  char log_server_url[SETTINGS_CONNECTION_LOG_URL_SIZE];
  int64_t tunnel_keepalive_interval;
  uint32_t evsip_major;
  uint32_t fw_revision;
  uint32_t fw_version;
  tunnel_selector selector;
  uint32_t evsip_minor;
  uint32_t tunnel_tos;  // 0 to 9999
  qz_sock_addr stbc_addrs[SETTINGS_CONNECTION_STBC_ADDRS];
  uint32_t stbc_addrs_length;  // 0 to 8
};

// Reading clears the whole record first; 13 on any error, with the record
// partly filled. Writing makes the node an object with the properties in
// table order; 13 for a value out of range.
error_code phone_json_to_settings_connection(const arbitree_node *node, settings_connection *record);
error_code phone_settings_connection_to_json(const settings_connection *record, arbitree_node *node);
error_code phone_json_to_tunnel_selector(const arbitree_node *node, tunnel_selector *record);
error_code phone_tunnel_selector_to_json(const tunnel_selector *record, arbitree_node *node);
error_code phone_json_to_tunnel_port_settings(const arbitree_node *node, tunnel_port_settings *record);
error_code phone_tunnel_port_settings_to_json(const tunnel_port_settings *record, arbitree_node *node);
error_code phone_json_to_tunnel_port_setting(const arbitree_node *node, tunnel_port_setting *record);
error_code phone_tunnel_port_setting_to_json(const tunnel_port_setting *record, arbitree_node *node);
