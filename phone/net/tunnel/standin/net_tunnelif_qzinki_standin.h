#pragma once
// Stand-in for the stack's tunnel interface until the stack lands: it keeps
// copies of what the engine hands it, for tests to read.

#include <cstdint>
#include <vector>

struct tunnelif_standin_record {
  uint32_t addr, netmask, gateway;
  int queue_full_calls[14][2];  // [queue id][full]
};

// Copies of the inner packets received since the last call.
std::vector<std::vector<uint8_t>> net_tunnelif_standin_take_rx();
tunnelif_standin_record net_tunnelif_standin_record();
void net_tunnelif_standin_clear();
