#pragma once
// The stack's tunnel interface as the engine's tests see it: it keeps copies
// of what the engine hands it, for the tests to read.

#include <cstdint>
#include <vector>

struct tunnelif_recorded {
  uint32_t addr, netmask, gateway;
  int queue_full_calls[14][2];  // [queue id][full]
};

// Copies of the inner packets received since the last call.
std::vector<std::vector<uint8_t>> tunnelif_recorder_take_rx();
tunnelif_recorded tunnelif_recorder_state();
void tunnelif_recorder_clear();
