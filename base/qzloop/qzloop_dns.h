#pragma once
// Host-name lookups for code on a loop: getaddrinfo runs on the loop's own
// resolver thread and the result comes back as a callback on the loop.

#include <netdb.h>

#include <atomic>
#include <cstddef>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop.h"

struct qz_sock_addr;
struct qzloop_dns_lookup;
typedef void (*qzloop_dns_callback)(qzloop_dns_lookup *lookup, void *arg);

// Caller-owned; must stay valid until the lookup is finished.
struct qzloop_dns_lookup {
  dlist_node link;
  bool finished;
  std::atomic<bool> stopped;  // written on the loop, read by the resolver
  qzloop_dns_callback callback;
  void *arg;
  char host[256];
  addrinfo *result;  // valid only during the callback
  int returnval;
  qz_dur duration;
};

error_code qzloop_dns_lookup_start(qzloop *loop, const char *host, qzloop_dns_callback callback, void *arg,
                                   qzloop_dns_lookup *lookup);
// The callback will not be called; the record stays in use until finished.
void qzloop_dns_lookup_stop(qzloop_dns_lookup *lookup);
bool qzloop_dns_lookup_finished(const qzloop_dns_lookup *lookup);
bool qzloop_dns_lookup_succeeded(const qzloop_dns_lookup *lookup);
int qzloop_dns_lookup_get_returnval(const qzloop_dns_lookup *lookup);
const addrinfo *qzloop_dns_lookup_get_addrinfo(const qzloop_dns_lookup *lookup);
// Only inside the callback: up to n IPv4 results into addresses.
error_code qzloop_dns_lookup_get_v4(const qzloop_dns_lookup *lookup, qz_sock_addr *addresses, size_t n,
                                    size_t *count);
