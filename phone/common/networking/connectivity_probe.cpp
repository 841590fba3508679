// Which local address the system would send from, and the kind of link that
// address lives on, read from the interface's sysfs folder.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_socket.h"
#include "phone/common/networking/connectivity.h"

namespace {

// Shared by every sysfs read below. A root longer than 511 characters is cut when it is set.
char sysfs_root[512] = "/sys/class/net";
qz_sock_addr probe_override;
bool probe_overridden;

// The first line of <root>/<interface>/<leaf>; false when it cannot be read.
bool read_attribute(const char *interface, const char *leaf, char *out, size_t size) {
  char name[1024];
  // snprintf returns the length the full path would have had. A path that did not fit is refused
  // here, since its cut form could name another file.
  if (snprintf(name, sizeof name, "%s/%s/%s", sysfs_root, interface, leaf) >= static_cast<int>(sizeof name))
    return false;
  FILE *f = fopen(name, "re");
  if (!f) return false;
  bool ok = fgets(out, static_cast<int>(size), f) != nullptr;
  fclose(f);
  // fgets keeps the newline, which would otherwise end up in the text that callers parse or log.
  if (ok) out[strcspn(out, "\n")] = 0;
  return ok;
}

bool has_entry(const char *interface, const char *leaf) {
  char name[1024];
  snprintf(name, sizeof name, "%s/%s/%s", sysfs_root, interface, leaf);
  FILE *f = fopen(name, "re");
  if (f) fclose(f);
  // A directory counts as well as a file: opening one for reading either gives a stream or fails
  // with EISDIR, and both mean the name exists. errno is still the one fopen left, because fclose
  // runs only after a successful open.
  return f != nullptr || errno == EISDIR;
}

// The DEVTYPE the kernel gives the interface ("wlan", "bluetooth", ...).
bool device_type(const char *interface, char *out, size_t size) {
  char name[1024];
  snprintf(name, sizeof name, "%s/%s/uevent", sysfs_root, interface);
  FILE *f = fopen(name, "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    if (strncmp(line, "DEVTYPE=", 8) != 0) continue;
    size_t n = strcspn(line + 8, "\n");
    // Leaves room for the terminator: with the 64-byte buffer of classify at most 63 characters
    // are copied. For "DEVTYPE=wlan" the value starts after 8 characters and n is 4.
    if (n >= size) n = size - 1;
    memcpy(out, line + 8, n);
    out[n] = 0;
    found = true;
  }
  fclose(f);
  return found;
}

int ethernet_subtype(const char *interface) {
  char speed[32];
  if (!read_attribute(interface, "speed", speed, sizeof speed)) return CONNECTIVITY_SUBTYPE_NOT_AVAIL;
  // The kernel gives the speed in Mb/s, so "1000" becomes the 1 Gb/s subtype. A speed without a
  // subtype of its own, such as 2500 or the -1 of a link with no known speed, ends in the default.
  switch (atoi(speed)) {
    case 10: return CONNECTIVITY_SUBTYPE_ETH_10M;
    case 100: return CONNECTIVITY_SUBTYPE_ETH_100M;
    case 1000: return CONNECTIVITY_SUBTYPE_ETH_1G;
    default: return CONNECTIVITY_SUBTYPE_NOT_AVAIL;
  }
}

// False for a kind of link that is none of wired, Wi-Fi or Bluetooth.
bool classify(const char *interface, connectivity_info *report) {
  // Both start empty so that a file that cannot be opened has a defined meaning: no DEVTYPE, and a
  // hardware type that atoi reads as 0, which is not ARPHRD_ETHER.
  char kind[64] = "", hardware[16] = "";
  device_type(interface, kind, sizeof kind);
  read_attribute(interface, "type", hardware, sizeof hardware);
  // Wi-Fi has to be tested before wired, because wireless interfaces also carry the Ethernet
  // hardware type. One of the three signs is enough.
  if (strcmp(kind, "wlan") == 0 || has_entry(interface, "wireless") || has_entry(interface, "phy80211")) {
    // The PHY mode is not in sysfs: the standard stays unknown.
    report->type = CONNECTIVITY_TYPE_WIFI;
    report->subtype = CONNECTIVITY_SUBTYPE_NOT_AVAIL;
    return true;
  }
  if (strcmp(kind, "bluetooth") == 0) {
    // The subtype is not written here, so it keeps what the caller put there. Callers set it to
    // not-avail before the probe.
    report->type = CONNECTIVITY_TYPE_BLUETOOTH;
    return true;
  }
  // Virtual links such as bridges also have the Ethernet hardware type but name a DEVTYPE. The
  // empty kind keeps them from being reported as wired.
  if (atoi(hardware) == ARPHRD_ETHER && kind[0] == 0) {
    report->type = CONNECTIVITY_TYPE_ETHERNET;
    report->subtype = ethernet_subtype(interface);
    return true;
  }
  QZ_DEBUG(DEBUG_PHONE, "Unmatched interface type: bsd: %s type: %s displayName: %s", interface, hardware,
           kind[0] ? kind : "-");
  return false;
}

// Compares addresses without ports. For IPv6 a zone of 0 on either side matches any zone, while
// zones 2 and 3 do not match even when the 16 address bytes do.
bool same_address(const sockaddr *a, const qz_sock_addr *b) {
  // getifaddrs lists interfaces without an address too, with a null pointer in its place.
  if (!a || a->sa_family != qz_sock_addr_get_family(b)) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr == qz_sock_addr_get_v4(b)->sin_addr.s_addr;
  if (a->sa_family != AF_INET6) return false;
  const auto *mine = reinterpret_cast<const sockaddr_in6 *>(a);
  const sockaddr_in6 *source = qz_sock_addr_get_v6(b);
  // Several links may carry the same link-local address: the one the
  // kernel chose is the one in the source's zone.
  if (source->sin6_scope_id && mine->sin6_scope_id && source->sin6_scope_id != mine->sin6_scope_id) return false;
  return memcmp(&mine->sin6_addr, &source->sin6_addr, 16) == 0;
}

bool link_local(const qz_sock_addr *a) {
  return qz_sock_addr_get_family(a) == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&qz_sock_addr_get_v6(a)->sin6_addr);
}

}  // namespace

void connectivity_set_sysfs_root(const char *root) { snprintf(sysfs_root, sizeof sysfs_root, "%s", root); }

void connectivity_set_probe_destination(const qz_sock_addr *destination) {
  // Null switches back to the built-in destination. The stored address stays but is no longer
  // read.
  probe_overridden = destination != nullptr;
  if (destination) probe_override = *destination;
}

// The four bytes of the default are equal, so it is the same in host and network order. It serves
// as a key for the route lookup and nothing is sent to it.
void connectivity_probe_destination(qz_sock_addr *destination) {
  if (probe_overridden) *destination = probe_override;
  else qz_sock_addr_construct_addr4_port(destination, 0x08080808u, 1234);
}

// Asked over rtnetlink the way `ip route get` asks. A socket connected to
// the destination would tell the same, but it names an outside address to
// the system for a question that never needs one.
bool connectivity_route_lookup(const qz_sock_addr *destination, qz_sock_addr *source, uint32_t *link) {
  // The outputs are reset before anything can fail, so a false result leaves no old source or link
  // behind. The source may be null when just the link is wanted; link may not.
  if (source) qz_sock_addr_clear(source);
  *link = 0;
  int family = qz_sock_addr_get_family(destination);
  if (family != AF_INET && family != AF_INET6) return false;
  int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return false;
  // The attributes must directly follow the route header. The largest request, an IPv6 destination
  // (20 bytes) with a zone (8 bytes), takes 28 of the 64 bytes.
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request = {};
  size_t length = family == AF_INET ? 4 : 16;
  request.route.rtm_family = static_cast<unsigned char>(family);
  // The prefix length is in bits, 32 or 128, which asks for the route to this one host.
  request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
  // This is the length without attributes, 16 + 12 = 28 bytes. It must be set before add runs,
  // since add writes at this offset and then moves it: an IPv4 destination brings it to 36.
  request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  auto add = [&request](unsigned short type, const void *data, size_t size) {
    auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    memcpy(RTA_DATA(a), data, size);
    request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(a->rta_len));
  };
  if (family == AF_INET) {
    add(RTA_DST, &qz_sock_addr_get_v4(destination)->sin_addr, 4);
  } else {
    const sockaddr_in6 *v6 = qz_sock_addr_get_v6(destination);
    add(RTA_DST, &v6->sin6_addr, 16);
    // A zone names the link, as it would for a socket.
    uint32_t zone = v6->sin6_scope_id;
    if (zone) add(RTA_OIF, &zone, 4);
  }
  // Bounds the wait for the answer at two seconds. A timeout is not EINTR, so it ends the receive
  // loop and the lookup fails.
  timeval patience = {2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  alignas(nlmsghdr) char reply[4096];
  ssize_t got = -1;
  if (send(s, &request, request.header.nlmsg_len, 0) == static_cast<ssize_t>(request.header.nlmsg_len)) {
    do got = recv(s, reply, sizeof reply, 0);
    while (got < 0 && errno == EINTR);
  }
  close(s);
  auto *h = reinterpret_cast<nlmsghdr *>(reply);
  // A destination without a route is answered with an error message instead of RTM_NEWROUTE and is
  // turned into false here.
  if (got <= 0 || !NLMSG_OK(h, static_cast<unsigned>(got)) || h->nlmsg_type != RTM_NEWROUTE) return false;
  auto *route = static_cast<rtmsg *>(NLMSG_DATA(h));
  const void *preferred = nullptr;
  int left = static_cast<int>(RTM_PAYLOAD(h));
  for (rtattr *a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    // The size check guards the fixed-size copies further down, which take 4 or 16 bytes.
    if (a->rta_type == RTA_PREFSRC && RTA_PAYLOAD(a) == length) preferred = RTA_DATA(a);
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == 4) memcpy(link, RTA_DATA(a), 4);
  }
  // A route without a preferred source is still a success, with the link filled in and the source
  // cleared. Callers that need the source must check that it is valid.
  if (!source || !preferred) return true;
  if (family == AF_INET) {
    in_addr v4;
    memcpy(&v4, preferred, 4);
    qz_sock_addr_construct_addr4_port(source, v4.s_addr, 0);
  } else {
    sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    memcpy(&v6.sin6_addr, preferred, 16);
    // A link-local source is only meaningful on the link the route leaves by.
    if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr)) v6.sin6_scope_id = *link;
    memcpy(qz_sock_addr_get_sockaddr_mutable(source), &v6, sizeof v6);
  }
  return true;
}

int connectivity_get_source_for_dest(const qz_sock_addr *destination, qz_sock_addr *source) {
  qz_sock_addr found;
  uint32_t link;
  // The source is checked separately because the lookup may succeed without one. The caller's
  // address is written only after both tests pass.
  if (!connectivity_route_lookup(destination, &found, &link) || !qz_sock_addr_is_valid(&found)) return 1;
  *source = found;
  return 0;
}

error_code connectivity_get_for_dest(const qz_sock_addr *destination, connectivity_info *report, char *interface,
                                     size_t interface_size) {
  // A null interface is allowed when its size is 0. Otherwise the name starts empty and stays so
  // unless a link is matched and classified.
  if (interface_size) interface[0] = 0;
  qz_sock_addr source;
  // Returns before the report is touched, so the caller's values survive a failed probe.
  if (connectivity_get_source_for_dest(destination, &source) != 0) return ERROR_UNKNOWN;
  report->source = source;
  report->type = CONNECTIVITY_TYPE_NOT_AVAIL;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    QZ_WARN(DEBUG_PHONE, "Unexpected error: getifaddrs(): %m");
    report->type = CONNECTIVITY_TYPE_ETHERNET;
    report->subtype = CONNECTIVITY_SUBTYPE_NOT_AVAIL;
    return ERROR_SUCCESS;
  }
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    // An address match on a link of no known kind does not end the search, as another interface
    // may carry the same address. If none fits, the type stays not-avail and the call still
    // succeeds with the source.
    if (!same_address(i->ifa_addr, &source) || !classify(i->ifa_name, report)) continue;
    if (interface_size) snprintf(interface, interface_size, "%s", i->ifa_name);
    // A link-local address means nothing without the link that carries
    // the route.
    if (link_local(&report->source)) {
      // Fills in the zone when the lookup gave none. A zone that is already there came from the
      // route's link and is kept.
      auto *v6 = reinterpret_cast<sockaddr_in6 *>(qz_sock_addr_get_sockaddr_mutable(&report->source));
      if (v6->sin6_scope_id == 0) v6->sin6_scope_id = if_nametoindex(i->ifa_name);
    }
    break;
  }
  freeifaddrs(list);
  return ERROR_SUCCESS;
}
