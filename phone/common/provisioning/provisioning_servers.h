#pragma once
// The configuration server's addresses: a table of what the lookups
// returned with each address's failures since its last success, the choice
// of the next address (fewest failures, random among equals), the wait
// before the next attempt, and the non-blocking lookup that feeds it (also
// used for the tunnel server's name).

#include <netdb.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"

enum : size_t {
  CONFIG_SERVER_TABLE_SIZE = 16,
  RESOLVER_NAME_SIZE = 1024,
};

struct config_server_entry {
  bool valid;
  qz_sock_addr address;
  qz_time last_seen;
  int32_t errors;
};

// The process's table, shared by the configuration server and the STBC name.
config_server_entry *provisioning_config_server_table();

// With a name: starts its lookup; without: goes on with the stored one.
// 0 pending, 1 out filled (port 443), -1 failed. deadline 0: none.
int resolve_url(const char *name, qz_time deadline, qz_sock_addr *out);
// Cancels a running lookup and forgets the name.
void provisioning_resolver_clear();

void provisioning_update_config_server_table(config_server_entry *table, size_t n, qz_time now,
                                             const addrinfo *addresses);
const qz_sock_addr *provisioning_choose_config_server(const config_server_entry *table, size_t n);
error_code provisioning_record_connection_error(config_server_entry *table, size_t n, const qz_sock_addr *address);
error_code provisioning_record_connection_success(config_server_entry *table, size_t n,
                                                  const qz_sock_addr *address);
qz_dur provisioning_get_backoff(const config_server_entry *table, size_t n);
void provisioning_clear_config_server_table();
