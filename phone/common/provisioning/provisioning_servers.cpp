/*
 * Resolves the configuration server's name and keeps a table of its addresses with an error count
 * for each. A lookup runs as a blocking task that resolve_url starts and then polls; when it
 * completes, its addresses are merged into the table and one is chosen from there. Recorded
 * connection errors and successes change the counts, which steer both the next choice and the
 * backoff time. The lookup state and the table are static, so one lookup runs at a time.
 */
#include "phone/common/provisioning/provisioning_servers.h"

#include <sys/socket.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/common/blockingtask/blocking_task.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/common/ploop/ploop.h"

namespace {

constexpr uint16_t CONFIG_PORT = 443;
// Indexed by the error count, 0 to 10. provisioning_get_backoff tests against 10 by hand, so a
// change of length must be made there too.
const int backoff_seconds_table[] = {0, 5, 5, 10, 15, 20, 25, 30, 40, 50, 60};

config_server_entry table_storage[CONFIG_SERVER_TABLE_SIZE];

// The lookup in progress. A task_id of 0 means no task is running; url then still holds the name
// if a start has to be tried again.
struct {
  char url[RESOLVER_NAME_SIZE];
  blocking_task_id task_id;
  addrinfo hints;
} resolver_state;

bool address_of(const addrinfo *a, qz_sock_addr *out) {
  if (a->ai_family == AF_INET && a->ai_addr) {
    qz_sock_addr_construct_v4(out, reinterpret_cast<const sockaddr_in *>(a->ai_addr));
  } else if (a->ai_family == AF_INET6 && a->ai_addr) {
    qz_sock_addr_construct_v6(out, reinterpret_cast<const sockaddr_in6 *>(a->ai_addr));
  } else {
    return false;
  }
  // The lookup is made without a service name, so the port has to be set here.
  qz_sock_addr_set_port(out, CONFIG_PORT);
  return true;
}

// Looks at entries that are not valid as well, so a server that drops out of DNS and later returns
// gets its old error count back.
int find(const config_server_entry *table, size_t n, const qz_sock_addr *address) {
  for (size_t i = 0; i < n; i++)
    if (qz_sock_addr_equals_addr(&table[i].address, address)) return static_cast<int>(i);
  return -1;
}

// The chosen entry's index, or -1.
int choose(const config_server_entry *table, size_t n) {
  int best = -1;
  for (size_t i = 0; i < n; i++) {
    if (!table[i].valid || qz_sock_addr_get_family(&table[i].address) != AF_INET) continue;
    if (best < 0 || table[i].errors < table[best].errors) best = static_cast<int>(i);
  }
  if (best < 0) return -1;
  // Collects the entries that share the lowest count, so that ties are settled at random. With
  // errors 2, 0, 0, 1, best is 1, equal holds 1 and 2, and one of those is picked.
  int equal[CONFIG_SERVER_TABLE_SIZE];
  size_t count = 0;
  for (size_t i = 0; i < n && count < CONFIG_SERVER_TABLE_SIZE; i++) {
    if (table[i].valid && qz_sock_addr_get_family(&table[i].address) == AF_INET &&
        table[i].errors == table[best].errors)
      equal[count++] = static_cast<int>(i);
  }
  if (count <= 1) return best;
  return equal[prand_int(0, static_cast<uint32_t>(count - 1))];
}

// Also used after a finished task. It empties url, so a log line that names the host must come
// before it.
void release_job() {
  if (resolver_state.task_id) blocking_task_cancel(resolver_state.task_id);
  resolver_state.task_id = 0;
  resolver_state.url[0] = '\0';
}

}  // namespace

config_server_entry *provisioning_config_server_table() { return table_storage; }

void provisioning_clear_config_server_table() { memset(table_storage, 0, sizeof(table_storage)); }

void provisioning_resolver_clear() { release_job(); }

// Call it with a name to start a lookup, then with null to poll it. It returns 0 while pending, 1
// with the address in out, and -1 on failure, after which a new name is needed.
int resolve_url(const char *name, qz_time deadline, qz_sock_addr *out) {
  if (name) {
    QZ_ASSERT(resolver_state.task_id == 0, "resolver_state.task_id == 0");
    size_t length = strlen(name);
    if (length >= sizeof(resolver_state.url)) {
      // Refused rather than cut: a shortened name would look up another host.
      QZ_WARN(DEBUG_PASTA, "Name too long to resolve (%zu characters)", length);
      return -1;
    }
    memcpy(resolver_state.url, name, length + 1);
  } else {
    QZ_ASSERT(strlen(resolver_state.url) != 0, "strlen(resolver_state.url) != 0");
  }
  if (resolver_state.task_id == 0) {
    // The deadline is tested only before a task is started, and 0 means none; a task already
    // running is not ended by it.
    if (deadline != 0 && qzloop_now(ploop_get()) >= deadline) {
      QZ_WARN(DEBUG_PASTA, "Starting getaddrinfo() timed out");
      resolver_state.url[0] = '\0';
      return -1;
    }
    memset(&resolver_state.hints, 0, sizeof(resolver_state.hints));
    resolver_state.hints.ai_family = AF_INET;
    resolver_state.hints.ai_socktype = SOCK_STREAM;
    resolver_state.hints.ai_protocol = IPPROTO_TCP;
    // The request points into resolver_state rather than at the caller's name, so the text and
    // hints outlast this call. If no task id comes back, the next poll finds 0 and tries to start
    // again.
    blocking_task_getaddrinfo_request request{resolver_state.url, nullptr, &resolver_state.hints};
    resolver_state.task_id = blocking_task_add(BLOCKING_TASK_GETADDRINFO, &request);
    return 0;
  }
  blocking_task_getaddrinfo_result result{};
  if (!blocking_task_complete(resolver_state.task_id, &result)) return 0;
  if (result.err != ERROR_SUCCESS || !result.list) {
    char text[128];
    qz_sprintf(text, sizeof(text), " %p{error}", &result.err);
    QZ_WARN(DEBUG_PASTA, "getaddrinfo() for %s failed [%i]%s)", resolver_state.url, static_cast<int>(result.err),
            text);
    release_job();
    return -1;
  }
  char seen[1024];
  strbuf sb;
  strbuf_init(&sb, seen, sizeof(seen));
  int count = 0;
  for (const addrinfo *a = result.list; a; a = a->ai_next) {
    qz_sock_addr address;
    if (!address_of(a, &address)) continue;
    strbuf_appendf(&sb, "%p{qz_sock_addr:ip} ", &address);
    count++;
  }
  if (count > 1) QZ_INFO(DEBUG_PASTA, "Config server resolved to multiple IPs: %s", strbuf_string(&sb));
  // The merge comes before the choice, so error counts from earlier lookups take part in it and
  // addresses no longer in DNS do not.
  provisioning_update_config_server_table(table_storage, CONFIG_SERVER_TABLE_SIZE, qzloop_now(ploop_get()),
                                          result.list);
  const qz_sock_addr *chosen = provisioning_choose_config_server(table_storage, CONFIG_SERVER_TABLE_SIZE);
  int outcome = -1;
  if (chosen) {
    *out = *chosen;
    outcome = 1;
  } else {
    QZ_ERROR(DEBUG_PASTA, "Config server resolved, but no IPs? DNS says: %s", strbuf_string(&sb));
  }
  release_job();
  return outcome;
}

void provisioning_update_config_server_table(config_server_entry *table, size_t n, qz_time now,
                                             const addrinfo *addresses) {
  // Marks every entry as gone but keeps its address, count and time; the loop below revives those
  // that DNS still lists.
  for (size_t i = 0; i < n; i++) table[i].valid = false;
  for (const addrinfo *a = addresses; a; a = a->ai_next) {
    qz_sock_addr address;
    if (!address_of(a, &address)) continue;
    int at = find(table, n, &address);
    if (at >= 0) {
      table[at].valid = true;
      table[at].last_seen = now;
      continue;
    }
    // A new address takes the invalid entry seen longest ago. With last_seen 0, 500 and 300 the
    // first is taken, so unused entries go before old servers.
    int slot = -1;
    for (size_t i = 0; i < n; i++)
      if (!table[i].valid && (slot < 0 || table[i].last_seen < table[slot].last_seen)) slot = static_cast<int>(i);
    // Reached only when the lookup has more addresses than the table has entries; a random valid
    // one is then overwritten.
    if (slot < 0) slot = static_cast<int>(prand_int(0, static_cast<uint32_t>(n - 1)));
    table[slot].valid = true;
    table[slot].address = address;
    table[slot].errors = 0;
    table[slot].last_seen = now;
  }
}

const qz_sock_addr *provisioning_choose_config_server(const config_server_entry *table, size_t n) {
  int i = choose(table, n);
  return i < 0 ? nullptr : &table[i].address;
}

error_code provisioning_record_connection_error(config_server_entry *table, size_t n, const qz_sock_addr *address) {
  int i = find(table, n, address);
  if (i < 0) return ERROR_INVALID_ARGUMENT;
  table[i].errors++;
  return ERROR_SUCCESS;
}

error_code provisioning_record_connection_success(config_server_entry *table, size_t n,
                                                  const qz_sock_addr *address) {
  int i = find(table, n, address);
  if (i < 0) return ERROR_INVALID_ARGUMENT;
  table[i].errors = 0;
  return ERROR_SUCCESS;
}

// Gives the wait that fits the least failing server. A tie does not matter, as tied entries have
// the same count. Without a usable entry the wait is a fixed 30 seconds.
qz_dur provisioning_get_backoff(const config_server_entry *table, size_t n) {
  int i = choose(table, n);
  if (i < 0) return qz_dur_from_secs(30);
  int errors = table[i].errors;
  int seconds = errors < 0 ? 0 : errors > 10 ? 60 : backoff_seconds_table[errors];
  // The random part of up to 5 seconds keeps phones that failed together from retrying in step.
  // Three errors give 10 seconds plus that part; eleven or more give 60 plus it.
  return qz_dur_from_ms(static_cast<int64_t>(seconds) * 1000 + prand_int(0, 5000));
}
