#include "bench/qzinki_lwip_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

// The port's own header declares its lock functions without C linkage.
extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
}

namespace lwip_peer {
namespace {

int fd = -1;
netif tun_netif;
tcp_pcb *pcb = nullptr;
std::atomic<bool> tcpip_ready{false};
bool connected = false;
size_t acknowledged = 0;  // both counters only change under the core lock
size_t received = 0;
// Sent as it lies (no copy): lwIP keeps pointers into it until acknowledged.
const uint8_t payload[32768] = {0x42};

err_t tun_output(netif *, pbuf *p, const ip4_addr_t *) {
  uint8_t packet[65535];
  uint16_t n = pbuf_copy_partial(p, packet, sizeof packet, 0);
  if (write(fd, packet, n) < 0) return ERR_IF;
  return ERR_OK;
}

err_t tun_init(netif *n) {
  n->output = tun_output;
  n->mtu = 1500;
  n->name[0] = 't';
  n->name[1] = 'u';
  return ERR_OK;
}

// Every packet waiting on the device enters lwIP; waits up to ms for the first.
void pump(int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return;
  uint8_t packet[65536];
  for (int i = 0; i < 256; i++) {
    ssize_t n = read(fd, packet, sizeof packet);
    if (n <= 0) return;
    pbuf *b = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(n), PBUF_RAM);
    if (!b) return;
    pbuf_take(b, packet, static_cast<uint16_t>(n));
    LOCK_TCPIP_CORE();
    if (tun_netif.input(b, &tun_netif) != ERR_OK) pbuf_free(b);
    UNLOCK_TCPIP_CORE();
  }
}

err_t on_sent(void *, tcp_pcb *, u16_t length) {
  acknowledged += length;
  return ERR_OK;
}

err_t on_recv(void *, tcp_pcb *c, pbuf *p, err_t) {
  if (!p) return ERR_OK;
  received += p->tot_len;
  tcp_recved(c, p->tot_len);
  pbuf_free(p);
  return ERR_OK;
}

err_t on_connected(void *, tcp_pcb *, err_t) {
  connected = true;
  return ERR_OK;
}

void on_error(void *, err_t) { pcb = nullptr; }

template <typename F>
size_t locked(F read) {
  LOCK_TCPIP_CORE();
  size_t v = read();
  UNLOCK_TCPIP_CORE();
  return v;
}

}  // namespace

bool start(int tun_fd, const char *local, const char *netmask, const char *gateway) {
  fd = tun_fd;
  tcpip_init([](void *) { tcpip_ready = true; }, nullptr);
  for (int i = 0; i < 500 && !tcpip_ready; i++) usleep(10000);
  if (!tcpip_ready) return false;
  ip4_addr_t a, m, g;
  if (!ip4addr_aton(local, &a) || !ip4addr_aton(netmask, &m) || !ip4addr_aton(gateway, &g)) return false;
  LOCK_TCPIP_CORE();
  bool ok = netif_add(&tun_netif, &a, &m, &g, nullptr, tun_init, ip4_input) != nullptr;
  if (ok) {
    netif_set_default(&tun_netif);
    netif_set_link_up(&tun_netif);
    netif_set_up(&tun_netif);
  }
  UNLOCK_TCPIP_CORE();
  return ok;
}

bool connect(const char *server, uint16_t port, int timeout_ms) {
  ip_addr_t to;
  if (!ipaddr_aton(server, &to)) return false;
  LOCK_TCPIP_CORE();
  connected = false;
  acknowledged = received = 0;
  pcb = tcp_new();
  if (pcb) {
    tcp_nagle_disable(pcb);
    tcp_sent(pcb, on_sent);
    tcp_recv(pcb, on_recv);
    tcp_err(pcb, on_error);
    if (tcp_connect(pcb, &to, port, on_connected) != ERR_OK) {
      tcp_abort(pcb);
      pcb = nullptr;
    }
  }
  UNLOCK_TCPIP_CORE();
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!locked([] { return static_cast<size_t>(connected); }) && std::chrono::steady_clock::now() < end) pump(5);
  return locked([] { return static_cast<size_t>(connected && pcb); }) != 0;
}

bool send(size_t bytes) {
  size_t goal = locked([] { return acknowledged; }) + bytes;
  size_t queued = 0;
  auto stall = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    LOCK_TCPIP_CORE();
    size_t done = acknowledged;
    if (pcb && queued < bytes) {
      size_t room = tcp_sndbuf(pcb);
      size_t n = std::min(std::min(room, bytes - queued), sizeof payload);
      if (n && tcp_write(pcb, payload, static_cast<u16_t>(n), 0) == ERR_OK) queued += n;
      tcp_output(pcb);
    }
    bool alive = pcb != nullptr;
    UNLOCK_TCPIP_CORE();
    if (done >= goal) return true;
    if (!alive || std::chrono::steady_clock::now() > stall) return false;
    pump(1);
  }
}

bool receive(size_t bytes) {
  size_t goal = locked([] { return received; }) + bytes;
  auto stall = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    size_t got = locked([] { return received; });
    if (got >= goal) return true;
    if (!locked([] { return static_cast<size_t>(pcb != nullptr); }) || std::chrono::steady_clock::now() > stall)
      return false;
    pump(1);
  }
}

void close() {
  LOCK_TCPIP_CORE();
  if (pcb) {
    tcp_arg(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_abort(pcb);
    pcb = nullptr;
  }
  UNLOCK_TCPIP_CORE();
}

}  // namespace lwip_peer
