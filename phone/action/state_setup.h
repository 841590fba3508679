#pragma once
// The "setup" part's inputs and status rule, apart so that they can be
// checked without the modules they come from.

#include <cstddef>
#include <cstdint>

#include "base/json/arbitree.h"

struct state_setup_inputs {
  bool network_up;
  int32_t provisioning_status;  // 1 busy, 3 provisioned
  bool upgraded;
  bool evsip_connected;
  uint32_t network_entry;  // the networking status line (or error) entry
  uint32_t upgrade_entry;
  char upgrade_argument[256];
  uint32_t evsip_entry;
  bool upgrading;
  int32_t upgrade_progress;
  uint32_t upgrade_error_entry;
};

// ECAPI_SETUP_STATUS of a status-line entry.
int32_t state_setup_status(uint32_t entry, int32_t default_status);
error_code state_setup_render(const state_setup_inputs *in, arbitree_node *object);
