#pragma once
// Stand-in until the phone model is built: the fields of the phone record
// that the signalling connection reads and writes, and the model calls it
// makes. The phone model's own record replaces this one.

#include <cstddef>
#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzc/wc/qz_wchar.h"

struct model_network_connection {
  qz_sock_addr local_address;
  uint32_t type;     // phoneConnectionTypes
  uint32_t subtype;  // phoneConnectionSubTypes
};

struct model_phone_t {
  // identity and build
  uint32_t device_type;
  uint32_t firmware_version;
  uint32_t firmware_revision;
  uint32_t firmware_timestamp;
  uint16_t device_revision_major;
  uint16_t device_revision_minor;
  qz_wchar username[256];
  uint8_t auth_token[128];
  char suid[33];

  // the service
  qz_sock_addr pbx_evsip_address;  // address and port
  uint16_t pbx_evsip_version_major;
  uint16_t pbx_evsip_version_minor;
  uint32_t phone_id;

  // values reported to the service
  uint32_t video_mute;
  uint32_t phone_status;
  uint64_t typing_conversation;
  uint8_t push_token[256];
  size_t push_token_size;
  uint32_t push_notification_call_id;
  uint16_t reported_media_port;
  uint32_t capability_mask_1;
  uint32_t capability_mask_2;
  bool media_timeouts_held;
  uint32_t media_timeout_1;  // seconds
  uint32_t media_timeout_2;

  model_network_connection network_connection;

  // time
  int64_t pbx_clock_offset;   // local clock seconds - PBX time
  int64_t wall_clock_offset;  // local wall time - local clock seconds
  int64_t midnight_today;     // local clock seconds
  int64_t midnight_next;
  qz_time last_message_time;
};

model_phone_t *model_get_phone();
void model_reset_disconnected();
void model_reset_pbx_state();
// The EVSIP tunnel id of the open voicemail tunnel, -1 when none.
int model_messages_get_tunnel_id();
