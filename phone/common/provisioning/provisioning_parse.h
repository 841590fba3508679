#pragma once
// The configuration reply: crash-report server, redirect, recovery build,
// tunnel servers (STBC), white labelling, log server and tunnel settings.

#include <cstddef>
#include <cstdint>

#include "base/hash/md5.h"
#include "base/json/arbitree.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "phone/schema/settings/settings_connection.h"

enum provisioning_reply : int {
  PROVISIONING_REPLY_FAILED = 1,
  PROVISIONING_REPLY_OK = 2,
  PROVISIONING_REPLY_REDIRECT_ADDRESS = 4,
  PROVISIONING_REPLY_REDIRECT_NAME = 5,
  PROVISIONING_REPLY_RECOVERY = 6,
};

enum stbc_kind : int {
  STBC_IPV4 = 0,
  STBC_ADDRESS = 1,
  STBC_DNS = 2,
};

enum : size_t {
  STBC_ENTRIES = 10,
  STBC_NAME_SIZE = 512,
  RECOVERY_TEXT_SIZE = 255,
  WHITE_LABEL_PATH_SIZE = 512,
  WHITE_LABEL_DATA_SIZE = 4194304,
};

struct stbc_entry {
  char name[STBC_NAME_SIZE];
  stbc_kind kind;
};

struct stbc_state_t {
  uint32_t count;
  stbc_entry entries[STBC_ENTRIES];
};

struct recovery_state_t {
  bool valid;
  uint32_t ip;  // network order
  char host[RECOVERY_TEXT_SIZE];
  char file[RECOVERY_TEXT_SIZE];
};

struct white_label_state_t {
  bool valid;
  qz_sock_addr address;
  char path[WHITE_LABEL_PATH_SIZE];
  uint8_t md5[MD5_DIGEST_SIZE];
  int attempts;
  int64_t task_id;
};

// The downloaded branding package: length, digest and data in one block.
struct white_label_cache_t {
  uint32_t length;
  uint8_t md5[MD5_DIGEST_SIZE];
  uint8_t data[WHITE_LABEL_DATA_SIZE];
  uint8_t present;
};

extern stbc_state_t stbc_state;
extern recovery_state_t recovery_state;
extern white_label_state_t white_label_state;
white_label_cache_t *provisioning_white_label_cache();

provisioning_reply parse_response(const arbitree_node *root);
bool redirection_response(const arbitree_node *root, provisioning_reply *result);
bool provisioning_parse_tunnel_settings(const arbitree_node *root);

bool provisioning_have_recovery_url();
uint32_t provisioning_get_recovery_ip();
const char *provisioning_get_recovery_host();
const char *provisioning_get_recovery_file();

// A link-local IPv6 address gets the scope of the phone's network interface.
void provisioning_scope_link_local(qz_sock_addr *address);

// What a redirect changes in the state machine.
void provisioning_redirect_to_name(const char *name);
void provisioning_redirect_to_address(const qz_sock_addr *address);
