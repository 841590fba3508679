// The kernel's link, address and route changes from one rtnetlink socket.
// Every message pushes a 500 ms timer back, so a burst becomes one call.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/qzc/debug/debug.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/common/networking/connectivity.h"

// Owned by the caller from connectivity_create until connectivity_destroy. It holds the socket,
// while the loop is borrowed and must outlive it.
struct connectivity_watcher {
  int socket;
  qzloop_waitable waitable;
  qzloop_timer timer;
  qzloop *loop;
  void (*callback)(void *arg);
  void *arg;
};

namespace {

constexpr int64_t SETTLE_MS = 500;

const char *event_name(uint16_t type) {
  switch (type) {
    case RTM_NEWLINK: return "RTM_NEWLINK";
    case RTM_DELLINK: return "RTM_DELLINK";
    case RTM_NEWADDR: return "RTM_NEWADDR";
    case RTM_DELADDR: return "RTM_DELADDR";
    case RTM_NEWROUTE: return "RTM_NEWROUTE";
    case RTM_DELROUTE: return "RTM_DELROUTE";
    default: return "unknown";
  }
}

// The interface a link or address message is about; 0 for routes.
unsigned message_interface(const nlmsghdr *h, int *family) {
  *family = 0;
  // The length is checked before the payload is read, as a shorter message would put the fields
  // outside it.
  if ((h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
    auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    *family = info->ifi_family;
    return static_cast<unsigned>(info->ifi_index);
  }
  if ((h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
    auto *info = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
    *family = info->ifa_family;
    return info->ifa_index;
  }
  if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) *family = static_cast<const rtmsg *>(NLMSG_DATA(h))->rtm_family;
  return 0;
}

void log_messages(const uint8_t *buffer, size_t length) {
  // One read can hold several messages. NLMSG_NEXT lowers this count as it steps, and NLMSG_OK
  // stops at a message that does not fit in the rest.
  size_t left = length;
  for (auto *h = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    int family;
    unsigned index = message_interface(h, &family);
    char name[IF_NAMESIZE + 1] = "-";
    // The interface may be gone by the time its message is read, as after RTM_DELLINK. It is then
    // shown by number, for example "#7".
    if (index && !if_indextoname(index, name)) snprintf(name, sizeof name, "#%u", index);
    QZ_DEBUG(DEBUG_PHONE, "kernel network event: iface %s: %s (%d-%d-%d)", name, event_name(h->nlmsg_type),
             NETLINK_ROUTE, family, h->nlmsg_type);
  }
}

void settled(qzloop_timer *, void *arg) {
  auto *w = static_cast<connectivity_watcher *>(arg);
  w->callback(w->arg);
}

void readable(qzloop_waitable *, int64_t, int, int, void *arg) {
  auto *w = static_cast<connectivity_watcher *>(arg);
  alignas(nlmsghdr) uint8_t buffer[8192];
  ssize_t n;
  bool any = false;
  // Reads until the socket is empty. MSG_DONTWAIT makes the last recv fail with EAGAIN instead of
  // blocking the loop, and that ends the reading.
  while ((n = recv(w->socket, buffer, sizeof buffer, MSG_DONTWAIT)) > 0 || (n < 0 && errno == ENOBUFS)) {
    // ENOBUFS: the kernel dropped messages; a probe finds out what changed.
    if (n > 0) log_messages(buffer, static_cast<size_t>(n));
    any = true;
  }
  // Set once for the whole drain, and not at all if nothing was read. With changes at 0, 200 and
  // 400 ms the call comes at about 900 ms.
  if (any) qzloop_timer_schedule_rel(&w->timer, qz_dur_from_ms(SETTLE_MS), settled, w);
}

}  // namespace

error_code connectivity_create(connectivity_watcher **out, qzloop *loop, void (*callback)(void *arg), void *arg) {
  *out = nullptr;
  auto *w = static_cast<connectivity_watcher *>(calloc(1, sizeof(connectivity_watcher)));
  if (!w) return ERROR_OUT_OF_MEMORY;
  w->loop = loop;
  w->callback = callback;
  w->arg = arg;
  w->socket = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Binding with these groups is what subscribes the socket. Messages come for links and for the
  // addresses and routes of both IP versions.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  error_code err = ERROR_SUCCESS;
  if (w->socket < 0 || bind(w->socket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
    err = ERROR_IO;
  // Each later step runs only while there is no error, so the cleanup below knows what exists.
  if (!err) err = qzloop_timer_create(loop, "connectivity-linux", &w->timer);
  if (!err) {
    err = qzloop_waitable_register(loop, w->socket, 1, QZLOOP_READABLE, readable, w, &w->waitable);
    // Undone here because the common cleanup handles only the socket and the memory, and at that
    // point cannot tell whether the timer was made.
    if (err) qzloop_timer_destroy(&w->timer);
  }
  if (err) {
    if (w->socket >= 0) close(w->socket);
    free(w);
    return err;
  }
  *out = w;
  return ERROR_SUCCESS;
}

void connectivity_destroy(connectivity_watcher *w) {
  if (!w) return;
  // The timer goes first, so that a pending settled call cannot reach freed memory. The socket is
  // unregistered before it is closed, because its number may be reused at once.
  qzloop_timer_destroy(&w->timer);
  qzloop_waitable_unregister(w->loop, &w->waitable);
  close(w->socket);
  free(w);
}
