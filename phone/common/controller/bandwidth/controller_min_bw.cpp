// The minimum-bandwidth filler: a stream of 1000-byte UDP packets on a tunnel
// so that the tunnel engine can hold the service's minimum bit rate there.
#include <arpa/inet.h>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_rand.h"
#include "base/qzloop/qzloop_luff.h"
#include "phone/common/controller/bandwidth/controller_bandwidth.h"
#include "phone/common/controller/controller.h"
#include "phone/common/ploop/ploop.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnel/tunnel_queue.h"
#include "phone/net/tunnelif/net_tunnelif.h"

namespace {

constexpr size_t FILLER_PACKET = 1000;
constexpr uint32_t QUEUE_MIN_BW = 2;
constexpr uint32_t SOCKET_ATTRIBUTES[3] = {NET_LUFF_OPTION_QUEUE_FULL, 32768, 0};
// The tunnel's own link-local peer; the discard port.
constexpr uint32_t PEER_ADDRESS = 0xA9FEC0C0;  // 169.254.192.192
constexpr uint16_t PEER_PORT = 9;

// State of the one filler stream. A non-null luff doubles as the running flag, and packet holds a
// packet the stream has not yet accepted.
struct filler {
  qzloop_luff *luff;
  pktbuf *packet;
  uint32_t tunnel;
  fast_rand32_state rand;
};

filler f;

// Frees a packet still waiting here, then the stream. Nulling both pointers makes a repeated call
// do nothing and turns controller_min_bw_running false.
void stop() {
  if (f.packet) net_pktbuf_free(f.packet);
  f.packet = nullptr;
  if (f.luff) qzloop_luff_destroy(f.luff);
  f.luff = nullptr;
}

// Called directly by start and then as the stream's write callback. It keeps writing packets until
// the stream declines one or something fails; either failure ends the filler through stop.
void send(qzloop_luff *luff, void *) {
  for (;;) {
    if (!f.packet) {
      f.packet = net_pktbuf_alloc(FILLER_PACKET);
      if (!f.packet) {
        QZ_WARN(DEBUG_PHONE, "Failed to allocate packet for min bw!");
        stop();
        return;
      }
      for (size_t i = 0; i < FILLER_PACKET; i++) f.packet->data[i] = static_cast<uint8_t>(fast_rand32_next(&f.rand));
    }
    bool sent = false;
    error_code err = qzloop_luff_write_pktbuf(luff, f.packet, &sent);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_PHONE, "Min bw stream failed (res=%p{error})", &err);
      stop();
      return;
    }
    if (!sent) {
      // The declined packet stays in f.packet with its content, so the next callback offers the
      // same one again instead of allocating another.
      qzloop_luff_set_want_write(luff, true);
      return;
    }
    // The accepted packet is no longer ours: without this, stop would free it and the next round
    // would send it again.
    f.packet = nullptr;
  }
}

void start(uint32_t tunnel) {
  fast_rand32_init(&f.rand, 0);
  qz_sock_addr peer;
  // The address is converted to network byte order first, while the port is passed as a plain
  // number.
  qz_sock_addr_construct_addr4_port(&peer, htonl(PEER_ADDRESS), PEER_PORT);
  tunnel_queue_target target{tunnel, QUEUE_MIN_BW};
  error_code err = net_create_luff_udp(ploop_get(), nullptr, &peer, SOCKET_ATTRIBUTES, &target, &f.luff);
  if (err == ERROR_SUCCESS) err = qzloop_luff_set_callbacks(f.luff, nullptr, send, nullptr, nullptr);
  if (err == ERROR_SUCCESS) err = qzloop_luff_set_want_write(f.luff, true);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PHONE, "Failed to set up the min bw stream (res=%p{error})", &err);
    stop();
    return;
  }
  send(f.luff, nullptr);
}

}  // namespace

// A new rate for the tunnel already being filled leaves the stream running. A rate of 0 or another
// tunnel stops it first, and a nonzero rate then starts a new one.
void controller_min_bw_set(uint32_t bits_per_second, uint32_t tunnel) {
  QZ_INFO(DEBUG_PHONE, "Setting minimum bandwidth %u bits/s on tunnel #%u", bits_per_second, tunnel);
  if (f.luff) {
    if (bits_per_second != 0 && tunnel == f.tunnel) {
      tunnel_set_min_bw(bits_per_second, static_cast<int>(tunnel));
      return;
    }
    stop();
  }
  if (bits_per_second != 0) start(tunnel);
  // Stored even when start failed, but it is compared only while f.luff is set, so a later call
  // with the same tunnel tries start again.
  f.tunnel = tunnel;
  tunnel_set_min_bw(bits_per_second, static_cast<int>(tunnel));
}

bool controller_min_bw_running() { return f.luff != nullptr; }
