// Media tunnels, tunnel statistics and bandwidth tests the service orders.
#include <arpa/inet.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "phone/net/tunnel/tunnel_media.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/evsip_items.h"

namespace {

// 0x590, 0x5A0 and 0x5F0 are containers; the other keys occur inside them. 0x597 has no name here,
// so inside MEDIA_TUNNEL it goes to evsip_unexpected like other unknown keys.
enum : uint32_t {
  KEY_MEDIA_TUNNEL = 0x590,
  KEY_MEDIA_TUNNEL_INDEX = 0x591,
  KEY_MEDIA_TUNNEL_SEQ = 0x592,
  KEY_MEDIA_TUNNEL_IP = 0x593,
  KEY_MEDIA_TUNNEL_PORT = 0x594,
  KEY_MEDIA_TUNNEL_IS_SERVER = 0x595,
  KEY_MEDIA_TUNNEL_IS_LOCAL = 0x596,
  KEY_MEDIA_TUNNEL_EXPECTED_PEER_ID = 0x598,
  KEY_TUNNEL_STATS = 0x5A0,
  KEY_TUNNEL_STATS_TUNNEL_INDEX = 0x5A1,
  KEY_TUNNEL_STATS_REQUEST_ID = 0x5A2,
  KEY_TUNNEL_STATS_PERIOD = 0x5A3,
  KEY_TUNNEL_STATS_RESET = 0x5A4,
  KEY_TUNNEL_STATS_PROBE_TRAFFIC = 0x5A5,
  KEY_BANDWIDTH_TEST = 0x5F0,
  KEY_BANDWIDTH_TEST_TUNNEL_INDEX = 0x5F1,
  KEY_BANDWIDTH_TEST_LOCAL_PORT = 0x5F2,
  KEY_BANDWIDTH_TEST_IP = 0x5F3,
  KEY_BANDWIDTH_TEST_PORT = 0x5F4,
  KEY_BANDWIDTH_TEST_DURATION = 0x5F5,
  KEY_BANDWIDTH_TEST_BIT_RATE = 0x5F6,
  KEY_BANDWIDTH_TEST_PKT_SIZE_MIN = 0x5F7,
  KEY_BANDWIDTH_TEST_PKT_SIZE_MAX = 0x5F8,
};

// Starting value of a tunnel index, since 0 is a number an item can carry. An index sent as
// 0xFFFFFFFF is therefore treated as missing too.
constexpr uint32_t ABSENT = 0xFFFFFFFFu;
constexpr uint32_t MEDIA_TUNNEL_FAILED = 3;
constexpr size_t PEER_ID_CAPACITY = 33;

// An IPv4 address of four bytes in network order, keeping the port.
bool read_ipv4(const evsip_inner_item &it, qz_sock_addr *address) {
  // Exactly four bytes are copied below, so another length has to be refused first. The address
  // then stays as it was and the caller logs no ip.
  if (it.length != 4) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X had invalid length (%u), expecting 4", it.key, it.length);
    return false;
  }
  std::memcpy(&address->v4.sin_addr, it.value, 4);
  return true;
}

// The family has to be set after the clear. Callers do this before their walk, so an IP item and a
// port item can fill the address in either order.
void clear_v4(qz_sock_addr *address) {
  qz_sock_addr_clear(address);
  address->v4.sin_family = AF_INET;
}

// The walk's end: true when exact, else the container's length warning.
bool ended_exactly(const char *name, const uint8_t *at, const uint8_t *end, uint32_t length) {
  // The walk can stop short of the end or beyond it. The tests show both for other containers: one
  // stray byte gives extra=-1, a last item that claims 40 bytes with none present gives extra=40.
  if (at == end) return true;
  QZ_WARN(DEBUG_EVSIP, "%s had invalid length (%u, extra=%ti)", name, length, evsip_extra(at, end));
  return false;
}

}  // namespace

// Collects the items in locals, logs them as one line and starts the tunnel after the walk has
// ended exactly. Items that are not sent keep their defaults (index and seq 0, a cleared peer,
// false, an empty peer id), and it is left to tunnel_start_media_tunnel to refuse them. A repeated
// item replaces the earlier one.
void parse_media_tunnel(const uint8_t *data, uint32_t length, bool utf8) {
  uint32_t index = 0, seq = 0;
  qz_sock_addr peer;
  clear_v4(&peer);
  bool is_server = false, is_local = false;
  qz_wchar peer_id[PEER_ID_CAPACITY] = {};
  char text[256];
  strbuf line;
  strbuf_init(&line, text, sizeof text);
  strbuf_append(&line, "MEDIA_TUNNEL:");
  qz_wchar scratch[PEER_ID_CAPACITY];
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    uint16_t port;
    switch (it.key) {
      case KEY_MEDIA_TUNNEL_INDEX:
        if (parse_uint32(it.key, it.value, it.length, &index)) strbuf_appendf(&line, " index=%u", index);
        break;
      case KEY_MEDIA_TUNNEL_SEQ:
        if (parse_uint32(it.key, it.value, it.length, &seq)) strbuf_appendf(&line, " seq=%u", seq);
        break;
      case KEY_MEDIA_TUNNEL_IP:
        if (read_ipv4(it, &peer)) strbuf_appendf(&line, " ip=%p{qz_sock_addr:ip}", &peer);
        break;
      case KEY_MEDIA_TUNNEL_PORT:
        // The port is set after a successful parse, because the local has no value otherwise. The
        // bytes 0x13 0x88 give 0x1388, logged as port=5000.
        if (!parse_uint16(it.key, it.value, it.length, &port)) break;
        qz_sock_addr_set_port(&peer, port);
        strbuf_appendf(&line, " port=%p{qz_sock_addr:port}", &peer);
        break;
      case KEY_MEDIA_TUNNEL_IS_SERVER:
        if (parse_qz_bool(it.key, it.value, it.length, &is_server)) strbuf_appendf(&line, " is_server=%u", is_server);
        break;
      case KEY_MEDIA_TUNNEL_IS_LOCAL:
        if (parse_qz_bool(it.key, it.value, it.length, &is_local)) strbuf_appendf(&line, " is_local=%u", is_local);
        break;
      case KEY_MEDIA_TUNNEL_EXPECTED_PEER_ID:
        if (parse_string(it.key, peer_id, PEER_ID_CAPACITY, it.value, it.length, utf8))
          strbuf_appendf(&line, " expected_peer_id=%ls", evsip_log_text(peer_id, scratch, PEER_ID_CAPACITY));
        break;
      default:
        // An unknown key is reported and the walk goes on, so one unfamiliar item does not lose
        // the rest of the container.
        evsip_unexpected(it.key, it.length);
        break;
    }
  }
  // Logged before the length check, so a container that is dropped still leaves what was read from
  // it in the log.
  QZ_INFO(DEBUG_EVSIP, "%s", strbuf_string(&line));
  if (!ended_exactly("MEDIA_TUNNEL", at, end, length)) return;
  // The report repeats the index and seq of the order, so the service can match it. Index 2 and
  // seq 8 without an address are refused and reported as (2, 8, 3).
  if (!tunnel_start_media_tunnel(index, seq, &peer, is_server, is_local, peer_id))
    controller_pbx_report_media_tunnel_state(index, seq, MEDIA_TUNNEL_FAILED, nullptr);
}

// Needs a tunnel index; request id and period default to 0 and reset to false. With just index 2
// sent, the controller gets (2, 0, 0, false).
void parse_tunnel_stats(const uint8_t *data, uint32_t length) {
  uint32_t index = ABSENT, request_id = 0, period = 0, probe;
  bool reset = false;
  char text[256];
  strbuf line;
  strbuf_init(&line, text, sizeof text);
  strbuf_append(&line, "TUNNEL_STATS:");
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    switch (it.key) {
      case KEY_TUNNEL_STATS_TUNNEL_INDEX:
        if (parse_uint32(it.key, it.value, it.length, &index)) strbuf_appendf(&line, " tunnel_index=%u", index);
        break;
      case KEY_TUNNEL_STATS_REQUEST_ID:
        if (parse_uint32(it.key, it.value, it.length, &request_id)) strbuf_appendf(&line, " request_id=%u", request_id);
        break;
      case KEY_TUNNEL_STATS_PERIOD:
        if (parse_uint32(it.key, it.value, it.length, &period)) strbuf_appendf(&line, " period=%u", period);
        break;
      case KEY_TUNNEL_STATS_RESET:
        if (parse_qz_bool(it.key, it.value, it.length, &reset))
          strbuf_appendf(&line, " reset=%s", reset ? "true" : "false");
        break;
      case KEY_TUNNEL_STATS_PROBE_TRAFFIC:
        if (parse_uint32(it.key, it.value, it.length, &probe)) strbuf_appendf(&line, " probe_traffic=%u", probe);
        break;
      default:
        evsip_unexpected(it.key, it.length);
        break;
    }
  }
  QZ_INFO(DEBUG_EVSIP, "%s", strbuf_string(&line));
  if (!ended_exactly("TUNNEL_STATS", at, end, length)) return;
  if (index == ABSENT) {
    QZ_WARN(DEBUG_EVSIP, "TUNNEL_STATS did not include a TUNNEL_STATS_TUNNEL_INDEX");
    return;
  }
  controller_tunnel_stats_request(index, request_id, period, reset);
}

// Reads the items in any order and checks after the walk that the mandatory ones have come. Local
// port and packet sizes are optional and reach the controller as 0 when absent.
void parse_bandwidth_test(const uint8_t *data, uint32_t length) {
  uint32_t index = ABSENT, duration = 0, bit_rate = 0, size_min = 0, size_max = 0;
  uint16_t local_port = 0, port;
  qz_sock_addr destination;
  clear_v4(&destination);
  char text[256];
  strbuf line;
  strbuf_init(&line, text, sizeof text);
  strbuf_append(&line, "BANDWIDTH_TEST:");
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    switch (it.key) {
      case KEY_BANDWIDTH_TEST_TUNNEL_INDEX:
        if (parse_uint32(it.key, it.value, it.length, &index)) strbuf_appendf(&line, " tunnel_index=%u", index);
        break;
      case KEY_BANDWIDTH_TEST_LOCAL_PORT:
        if (parse_uint16(it.key, it.value, it.length, &local_port)) strbuf_appendf(&line, " local_port=%u", local_port);
        break;
      case KEY_BANDWIDTH_TEST_IP:
        if (read_ipv4(it, &destination)) strbuf_appendf(&line, " dst_ip=%p{qz_sock_addr:ip}", &destination);
        break;
      case KEY_BANDWIDTH_TEST_PORT:
        if (!parse_uint16(it.key, it.value, it.length, &port)) break;
        qz_sock_addr_set_port(&destination, port);
        strbuf_appendf(&line, " dst_port=%p{qz_sock_addr:port}", &destination);
        break;
      case KEY_BANDWIDTH_TEST_DURATION:
        if (parse_uint32(it.key, it.value, it.length, &duration)) strbuf_appendf(&line, " duration=%u", duration);
        break;
      case KEY_BANDWIDTH_TEST_BIT_RATE:
        if (parse_uint32(it.key, it.value, it.length, &bit_rate)) strbuf_appendf(&line, " bit_rate=%u", bit_rate);
        break;
      case KEY_BANDWIDTH_TEST_PKT_SIZE_MIN:
        if (parse_uint32(it.key, it.value, it.length, &size_min)) strbuf_appendf(&line, " min_pkt_size=%u", size_min);
        break;
      case KEY_BANDWIDTH_TEST_PKT_SIZE_MAX:
        if (parse_uint32(it.key, it.value, it.length, &size_max)) strbuf_appendf(&line, " max_pkt_size=%u", size_max);
        break;
      default:
        evsip_unexpected(it.key, it.length);
        break;
    }
  }
  QZ_INFO(DEBUG_EVSIP, "%s", strbuf_string(&line));
  if (!ended_exactly("BANDWIDTH_TEST", at, end, length)) return;
  // The first gap in this order is the one named in the warning. Zero counts as missing for
  // duration and bit rate even when it was sent. Index 1, duration 5 and rate 100 without an
  // address give BANDWIDTH_TEST_IP/PORT.
  const char *missing = index == ABSENT                          ? "BANDWIDTH_TEST_TUNNEL_INDEX"
                        : !qz_sock_addr_is_valid(&destination)   ? "BANDWIDTH_TEST_IP/PORT"
                        : duration == 0                          ? "BANDWIDTH_TEST_DURATION"
                        : bit_rate == 0                          ? "BANDWIDTH_TEST_BIT_RATE"
                                                                 : nullptr;
  if (missing) {
    QZ_WARN(DEBUG_EVSIP, "BANDWIDTH_TEST did not contain %s", missing);
    return;
  }
  controller_bandwidth_test_request(index, local_port, &destination, duration, bit_rate, size_min, size_max);
}

// Any key other than the first two is read as a bandwidth test, so the caller must pass just the
// three container keys. The text encoding flag matters to the media tunnel alone, for its peer id.
void evsip_media_tunnel_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length) {
  if (key == KEY_MEDIA_TUNNEL) parse_media_tunnel(data, length, ctx->evsip_utf8);
  else if (key == KEY_TUNNEL_STATS) parse_tunnel_stats(data, length);
  else parse_bandwidth_test(data, length);
}
