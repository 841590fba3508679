#pragma once
// What the upgrade controller asks of the controllers.

#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"

// A reboot is due: the core ends with exit code 42.
void controller_reboot();
// Keeps the upgrade server's answer for a later fast sign-in.
void controller_connection_cache_upgrade_server_results(const qz_sock_addr *address, uint32_t evsip_major,
                                                        uint32_t evsip_minor, uint32_t version, uint32_t revision);
