#pragma once
// The upgrade server's configuration reply: one status word, or
// comma-separated key=value pairs naming the signalling server and the build
// it requires.

#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"

enum upgrade_reply_kind : int {
  UPGRADE_REPLY_COMPLETE = 0,
  UPGRADE_REPLY_INCOMPLETE,  // a required key missing or unusable
  UPGRADE_REPLY_NEW_SERVER,  // "EVTFTP=" with an address (port 69)
  UPGRADE_REPLY_NEW_SERVER_INVALID,
  UPGRADE_REPLY_RETRY,  // "RETRY=" seconds
  UPGRADE_REPLY_RETRY_INVALID,
  UPGRADE_REPLY_DEVICE_UNKNOWN,
  UPGRADE_REPLY_NO_FIRMWARE,
  UPGRADE_REPLY_OVER_PROVISIONED,
};

struct upgrade_reply {
  qz_sock_addr evsip_address;  // with the port to connect to: EVSIPPORT + 1
  uint32_t evsip_major, evsip_minor;
  uint32_t firmware, revision;
  uint32_t next_firmware, next_revision;
  qz_sock_addr server;  // UPGRADE_REPLY_NEW_SERVER
  uint32_t retry_seconds;  // UPGRADE_REPLY_RETRY
};

// link_scope is the scope given to a link-local IPv6 signalling address.
upgrade_reply_kind upgrade_reply_parse(const char *text, uint32_t link_scope, upgrade_reply *reply);
// Seconds after a prefix such as "QUORVANE_RETRY="; false when none follow.
bool upgrade_reply_seconds(const char *digits, uint32_t *seconds);
