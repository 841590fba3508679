#pragma once
// What each broadcast that carries a value carries; the name's type in
// BroadcastNames.h picks one of these.

#include <cstdint>
#include <optional>
#include <string>

// provisioning_pasta_page.
struct ProvisioningPage {
  uint32_t page = 0;
};

// provisioning_pasta_error, never 0.
struct ProvisioningError {
  uint32_t error = 0;
};

// provisioning_pasta_network_status.
struct ProvisioningNetwork {
  uint32_t status = 0;
};

// The count a tab's badge shows.
struct BadgeCount {
  int64_t count = 0;
};
