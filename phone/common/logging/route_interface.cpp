// Which interface the kernel would send a packet to an address through:
// one RTM_GETROUTE question on a routing socket. Nothing leaves the host.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "phone/common/logging/logging.h"

bool logging_route_interface(const qz_sock_addr *address, char *name, size_t size) {
  int family = qz_sock_addr_get_family(address);
  if ((family != AF_INET && family != AF_INET6) || size == 0) return false;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  timeval patience = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request = {};
  size_t address_size = family == AF_INET ? 4 : 16;
  const void *bytes = family == AF_INET ? static_cast<const void *>(&qz_sock_addr_get_v4(address)->sin_addr)
                                        : static_cast<const void *>(qz_sock_addr_get_addr6(address));
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  request.route.rtm_dst_len = static_cast<unsigned char>(address_size * 8);
  auto *dst = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  dst->rta_type = RTA_DST;
  dst->rta_len = static_cast<unsigned short>(RTA_LENGTH(address_size));
  memcpy(RTA_DATA(dst), bytes, address_size);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(dst->rta_len);

  bool found = false;
  alignas(nlmsghdr) char reply[4096];
  if (send(fd, &request, request.header.nlmsg_len, 0) == static_cast<ssize_t>(request.header.nlmsg_len)) {
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    for (auto *h = reinterpret_cast<nlmsghdr *>(reply); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto *route = static_cast<rtmsg *>(NLMSG_DATA(h));
      int left = static_cast<int>(RTM_PAYLOAD(h));
      for (auto *a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type != RTA_OIF || RTA_PAYLOAD(a) < sizeof(int)) continue;
        int index;
        memcpy(&index, RTA_DATA(a), sizeof index);
        char text[IF_NAMESIZE];
        if (if_indextoname(static_cast<unsigned>(index), text)) {
          snprintf(name, size, "%s", text);
          found = true;
        }
      }
    }
  }
  close(fd);
  return found;
}
