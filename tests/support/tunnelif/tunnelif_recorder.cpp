#include <mutex>

#include "tests/support/tunnelif/tunnelif_recorder.h"

#include "phone/net/tunnel/net_tunnelif_qzinki.h"
#include "phone/net/tunnel/tunnel_pktbuf.h"

// Records what the engine hands the stack, in place of the real interface
// (phone/net/tunnelif). Weak, so that in programs that link every library
// the real one wins when pulled in.

namespace {
std::mutex &lock() {
  static std::mutex *m = new std::mutex;  // never destroyed: the Tunnel thread may outlive exit
  return *m;
}
std::vector<std::vector<uint8_t>> &received() {
  static auto *r = new std::vector<std::vector<uint8_t>>;
  return *r;
}
tunnelif_recorded record;
}  // namespace

__attribute__((weak)) error_code net_tunnelif_qzinki_init(qzloop *) { return ERROR_SUCCESS; }

__attribute__((weak)) void net_tunnelif_qzinki_set_thread(qz_thread) {}

__attribute__((weak)) void net_tunnelif_qzinki_set_addr(uint32_t addr, uint32_t netmask, uint32_t gateway) {
  std::lock_guard<std::mutex> g(lock());
  record.addr = addr;
  record.netmask = netmask;
  record.gateway = gateway;
}

__attribute__((weak)) bool net_tunnelif_qzinki_rx(pktbuf *pkt, int) {
  {
    std::lock_guard<std::mutex> g(lock());
    received().emplace_back(pkt->data, pkt->tail);
  }
  tunnel_pktbuf_free(pkt);
  return true;
}

__attribute__((weak)) void net_tunnelif_qzinki_queue_full(int queue_id, bool full) {
  std::lock_guard<std::mutex> g(lock());
  if (queue_id >= 0 && queue_id < 14) record.queue_full_calls[queue_id][full ? 1 : 0]++;
}

std::vector<std::vector<uint8_t>> tunnelif_recorder_take_rx() {
  std::lock_guard<std::mutex> g(lock());
  std::vector<std::vector<uint8_t>> out;
  out.swap(received());
  return out;
}

tunnelif_recorded tunnelif_recorder_state() {
  std::lock_guard<std::mutex> g(lock());
  return record;
}

void tunnelif_recorder_clear() {
  std::lock_guard<std::mutex> g(lock());
  received().clear();
  record = {};
}
