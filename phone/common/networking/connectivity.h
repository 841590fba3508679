#pragma once
// Connectivity watching: from which local address traffic to the internet
// would leave and over which kind of link, asked again after every kernel
// link, address or route change. Nothing is ever sent.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"

struct qzloop;

struct connectivity_info {
  qz_sock_addr source;  // invalid when there is no route
  int type;             // CONNECTIVITY_TYPE_*
  int subtype;          // CONNECTIVITY_SUBTYPE_*
};

enum : int {
  CONNECTIVITY_TYPE_UNKNOWN = 0,
  CONNECTIVITY_TYPE_ETHERNET = 1,
  CONNECTIVITY_TYPE_WIFI = 2,
  CONNECTIVITY_TYPE_MOBILE = 3,
  CONNECTIVITY_TYPE_BLUETOOTH = 4,
  CONNECTIVITY_TYPE_NOT_AVAIL = 5,
};

enum : int {
  CONNECTIVITY_SUBTYPE_UNKNOWN = 0,
  CONNECTIVITY_SUBTYPE_ETH_10M = 12,
  CONNECTIVITY_SUBTYPE_ETH_100M = 13,
  CONNECTIVITY_SUBTYPE_ETH_1G = 14,
  CONNECTIVITY_SUBTYPE_80211B = 15,
  CONNECTIVITY_SUBTYPE_80211G = 16,
  CONNECTIVITY_SUBTYPE_80211N = 17,
  CONNECTIVITY_SUBTYPE_80211A = 19,
  CONNECTIVITY_SUBTYPE_80211AC = 20,
  CONNECTIVITY_SUBTYPE_NOT_AVAIL = 21,
};

const char *connectivity_type_to_str(int type);
const char *connectivity_subtype_to_str(int subtype);
// "<address> <type> <subtype>", or "none" when the address is invalid.
void connectivity_info_to_str(const connectivity_info *report, char *text, size_t size);
bool connectivity_info_equal(const connectivity_info *a, const connectivity_info *b);
bool connectivity_info_valid(const connectivity_info *report);
// The standard of a Wi-Fi link from its data rate (bit/s) and channel
// frequency (Hz, 0 when not known); CONNECTIVITY_SUBTYPE_UNKNOWN when the
// rate fits none.
int connectivity_map_wifi_from_rates(int64_t rate, int64_t frequency);

// The kernel's route to the destination: its preferred source address
// (cleared when it names none; source may be null) and the index of the link
// it leaves by. False when there is no route. Nothing is sent anywhere.
bool connectivity_route_lookup(const qz_sock_addr *destination, qz_sock_addr *source, uint32_t *link);
// 0, or 1 when the system has no route to the destination.
int connectivity_get_source_for_dest(const qz_sock_addr *destination, qz_sock_addr *source);
// The source towards the destination and the kind of link that owns it;
// interface (may be null) gets the link's name. 1 when there is no route.
error_code connectivity_get_for_dest(const qz_sock_addr *destination, connectivity_info *report, char *interface,
                                     size_t interface_size);
// Where interfaces are described ("/sys/class/net" unless a test says).
void connectivity_set_sysfs_root(const char *root);
// The address probed (8.8.8.8 port 1234 unless a test says); null restores it.
void connectivity_set_probe_destination(const qz_sock_addr *destination);
void connectivity_probe_destination(qz_sock_addr *destination);

// The kernel's link, address and route changes on a loop: bursts within
// 500 ms end in one call of the callback.
struct connectivity_watcher;
error_code connectivity_create(connectivity_watcher **watcher, qzloop *loop, void (*callback)(void *arg), void *arg);
void connectivity_destroy(connectivity_watcher *watcher);

// The "connectivity" thread, which keeps the current report.
struct connectivity_thread;
void connectivity_thread_create(connectivity_thread **handle, void (*callback)(void *arg), void *arg);
void connectivity_thread_get_info(connectivity_thread *handle, connectivity_info *report);
// The name of the link the current report's address is on; "" when none.
void connectivity_thread_get_interface(connectivity_thread *handle, char *name, size_t size);
// Starts a new probe series (after a resume, when links may have changed
// while nothing watched).
void connectivity_thread_force_update(connectivity_thread *handle);
