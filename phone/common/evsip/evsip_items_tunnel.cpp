// EVSIP tunnel outcomes, the attached device's settings, route traces and
// tunnels' minimum bandwidth.
#include <arpa/inet.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"

namespace {

enum : uint32_t {
  KEY_MISC_PERFORM_MTR = 0x980,
  KEY_MTR_IP = 0x981,
  KEY_MTR_CYCLES = 0x982,
  KEY_MTR_INTERVAL = 0x983,
  KEY_MTR_PACKET_SIZE = 0x984,
  KEY_MTR_UDP = 0x985,
  KEY_EVSIP_TUNNEL = 0xD00,
  KEY_EVSIP_TUNNEL_ID = 0xD01,
  KEY_EVSIP_TUNNEL_RESULT = 0xD03,
  KEY_ATTACHED_DEVICE_SETTINGS = 0x1000,
  KEY_AUDIO_OPTIONS = 0x1020,
  KEY_AUDIO_CALL_AUDIO_DEVICE = 0x1023,
  KEY_FORCE_PHONE_AUDIO_FOR_VIDEO_CALL = 0x1025,
  KEY_VIDEO_OPTIONS = 0x1050,
  KEY_ALWAYS_SHOW_SELFVIEW = 0x1051,
  KEY_TUNNEL_MINIMUM_BANDWIDTH = 0x1700,
  KEY_TUNNEL_MINIMUM_BANDWIDTH_INDEX = 0x1701,
  KEY_TUNNEL_MINIMUM_BANDWIDTH_RATE = 0x1702,
};

// Starting values of parse_mtr, which stay in force when the message carries no cycles or interval
// item.
constexpr uint32_t MTR_DEFAULT_CYCLES = 10;
constexpr uint32_t MTR_DEFAULT_INTERVAL_MS = 1000;
// Valid tunnel indexes run from 0 to 9; an index of 10 is already refused.
constexpr uint32_t MINIMUM_BANDWIDTH_TUNNELS = 10;
constexpr uint32_t MINIMUM_BANDWIDTH_MAX_RATE = 52428800;

// One option of a device-settings group: its value goes to the model as 0
// or 1 for flags, as is otherwise.
void read_device_option(const evsip_inner_item &it) {
  // Only the item's key picks the field. The group it came in is not known here, so an audio
  // option found inside the video group is stored just the same.
  model_phone_t *phone = model_get_phone();
  uint32_t v;
  const char *name;
  uint32_t *field;
  bool flag = true;
  switch (it.key) {
    case KEY_AUDIO_CALL_AUDIO_DEVICE:
      name = "AUDIO_OPTIONS_AUDIO_CALL_AUDIO_DEVICE";
      field = &phone->audio_call_use_attached_device;
      // Stored as the number sent: a 2 stays 2 here, where either of the two flag options would
      // turn it into 1.
      flag = false;
      break;
    case KEY_FORCE_PHONE_AUDIO_FOR_VIDEO_CALL:
      name = "AUDIO_OPTIONS_FORCE_PHONE_AUDIO_FOR_VIDEO_CALL";
      field = &phone->force_phone_audio_for_video_call;
      break;
    case KEY_ALWAYS_SHOW_SELFVIEW:
      name = "VIDEO_OPTIONS_ALWAYS_SHOW_SELFVIEW";
      field = &phone->self_view;
      break;
    // An unknown option is skipped silently, before its value is looked at, and the walk in the
    // caller goes on.
    default:
      return;
  }
  // Parsed into a local first, so a value that fails to parse leaves the model's field as it was.
  if (!parse_uint32(it.key, it.value, it.length, &v)) return;
  *field = flag ? v != 0 : v;
  QZ_INFO(DEBUG_EVSIP, "    %s: %u", name, *field);
}

}  // namespace

// Checks and logs a tunnel outcome without storing anything. Both the reply path and the tunneled
// path end here, and from_pbx changes nothing but the heading in the log.
void parse_tunnel(const uint8_t *data, uint32_t length, bool from_pbx) {
  QZ_INFO(DEBUG_EVSIP, "EVSIP_TUNNEL (from %s):", from_pbx ? "PBX" : "tunneled component");
  bool have_id = false, have_result = false;
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    uint32_t v;
    if (it.key == KEY_EVSIP_TUNNEL_ID) {
      // A malformed id leaves have_id false, so the closing check reports it as missing although
      // the item was there.
      if (!parse_uint32(it.key, it.value, it.length, &v)) continue;
      QZ_INFO(DEBUG_EVSIP, "EVSIP_TUNNEL_ID: %u", v);
      have_id = true;
    } else if (it.key == KEY_EVSIP_TUNNEL_RESULT) {
      if (!parse_uint32(it.key, it.value, it.length, &v)) continue;
      QZ_INFO(DEBUG_EVSIP, "EVSIP_TUNNEL_RESULT: %u", v);
      have_result = true;
    } else {
      evsip_unexpected(it.key, it.length);
    }
  }
  // The walk leaves the cursor on the item it could not take, so a cursor short of the end means a
  // broken length. That is tested first because an id or result may sit in the unread rest; at
  // most one of the three warnings is logged.
  if (at != end)
    QZ_WARN(DEBUG_EVSIP, "EVSIP_TUNNEL had invalid length (%u, extra=%ti)", length, evsip_extra(at, end));
  else if (!have_id)
    QZ_WARN(DEBUG_EVSIP, "EVSIP_TUNNEL didn't contain a EVSIP_TUNNEL_ID");
  else if (!have_result)
    QZ_WARN(DEBUG_EVSIP, "EVSIP_TUNNEL didn't contain a EVSIP_TUNNEL_RESULT");
}

// Walks both levels of the settings with one function. The outer call gets the
// ATTACHED_DEVICE_SETTINGS group and calls itself for each audio or video group inside; those
// inner calls hand every item to read_device_option, so the nesting never goes deeper than two,
// whatever the data holds.
void parse_attached_device_settings(const uint8_t *data, uint32_t length, uint32_t group) {
  if (group == KEY_ATTACHED_DEVICE_SETTINGS) QZ_INFO(DEBUG_EVSIP, "ATTACHED_DEVICE_SETTINGS:");
  else QZ_INFO(DEBUG_EVSIP, "  %s:", group == KEY_AUDIO_OPTIONS ? "AUDIO_OPTIONS" : "VIDEO_OPTIONS");
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    if (group != KEY_ATTACHED_DEVICE_SETTINGS) read_device_option(it);
    else if (it.key == KEY_AUDIO_OPTIONS || it.key == KEY_VIDEO_OPTIONS)
      parse_attached_device_settings(it.value, it.length, it.key);
  }
}

// Gathers the trace parameters in whatever order they come, then starts the trace once after the
// walk. No item is mandatory: without an address item the cleared address is passed on, and the
// other parameters fall back to their starting values. The log line grows with each item that
// parses.
void parse_mtr(const uint8_t *data, uint32_t length) {
  qz_sock_addr address;
  qz_sock_addr_clear(&address);
  uint32_t cycles = MTR_DEFAULT_CYCLES, interval = MTR_DEFAULT_INTERVAL_MS;
  int32_t packet_size = 0;
  bool udp = false;
  char text[256];
  strbuf line;
  strbuf_init(&line, text, sizeof text);
  strbuf_append(&line, "MISC_PERFORM_MTR:");
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    uint32_t v;
    switch (it.key) {
      case KEY_MTR_IP: {
        if (!parse_uint32(it.key, it.value, it.length, &v)) break;
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, it.value, 4);
        qz_sock_addr_construct_v4(&address, &in);
        strbuf_appendf(&line, " ip=%p{qz_sock_addr:ip}", &address);
        break;
      }
      case KEY_MTR_CYCLES:
        if (parse_uint32(it.key, it.value, it.length, &cycles)) strbuf_appendf(&line, " cycles=%u", cycles);
        break;
      case KEY_MTR_INTERVAL:
        if (parse_uint32(it.key, it.value, it.length, &interval)) strbuf_appendf(&line, " interval=%u", interval);
        break;
      case KEY_MTR_PACKET_SIZE:
        if (parse_int32(it.key, it.value, it.length, &packet_size)) strbuf_appendf(&line, " packet_size=%d", packet_size);
        break;
      case KEY_MTR_UDP:
        if (parse_qz_bool(it.key, it.value, it.length, &udp)) strbuf_appendf(&line, " udp=%s", udp ? "true" : "false");
        break;
      default:
        evsip_unexpected(it.key, it.length);
        break;
    }
  }
  QZ_INFO(DEBUG_EVSIP, "%s", strbuf_string(&line));
  // Milliseconds become seconds. The divisor is a floating-point number so that fractions survive:
  // 250 gives 0.25, where integer division would give 0.
  controller_perform_mtr(&address, cycles, packet_size, udp, static_cast<float>(interval / 1000.0));
}

// Applies one rate to one tunnel. Order matters: the rate item ends the walk, so the index has to
// come before it and anything after the rate is not read. A malformed or out-of-range index or
// rate gives up on the whole container before the controller is called.
void parse_tunnel_minimum_bandwidth(const uint8_t *data, uint32_t length) {
  bool have_index = false;
  uint32_t index = 0;
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    uint32_t v;
    if (it.key == KEY_TUNNEL_MINIMUM_BANDWIDTH_INDEX) {
      if (!parse_uint32(it.key, it.value, it.length, &v)) {
        QZ_WARN(DEBUG_EVSIP, "Failed to parse TUNNEL_MINIMUM_BANDWIDTH_INDEX");
        return;
      }
      if (v >= MINIMUM_BANDWIDTH_TUNNELS) {
        QZ_WARN(DEBUG_EVSIP, "Invalid TUNNEL_MINIMUM_BANDWIDTH_INDEX (%u)", v);
        return;
      }
      // With several index items, the last one before the rate counts.
      index = v;
      have_index = true;
    } else if (it.key == KEY_TUNNEL_MINIMUM_BANDWIDTH_RATE) {
      if (!parse_uint32(it.key, it.value, it.length, &v)) {
        QZ_WARN(DEBUG_EVSIP, "Failed to parse TUNNEL_MINIMUM_BANDWIDTH_RATE");
        return;
      }
      if (v > MINIMUM_BANDWIDTH_MAX_RATE) {
        QZ_WARN(DEBUG_EVSIP, "Too large TUNNEL_MINIMUM_BANDWIDTH_RATE %u > 5 Mbps", v);
        return;
      }
      // A rate of 0 is let through without an index and then goes to the controller with index 0.
      if (v != 0 && !have_index) {
        QZ_WARN(DEBUG_EVSIP, "Missing TUNNEL_MINIMUM_BANDWIDTH_INDEX before TUNNEL_MINIMUM_BANDWIDTH_RATE>0");
        return;
      }
      controller_min_bw_set(v, index);
      return;
    } else {
      evsip_unexpected(it.key, it.length);
    }
  }
  // Reached only when the walk ended without a rate item, so an index on its own changes nothing.
  QZ_WARN(DEBUG_EVSIP, "Missing TUNNEL_MINIMUM_BANDWIDTH_RATE");
}

void evsip_tunnel_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length) {
  switch (key) {
    case KEY_EVSIP_TUNNEL:
      return parse_tunnel(data, length, true);
    case KEY_MISC_PERFORM_MTR:
      return parse_mtr(data, length);
    case KEY_TUNNEL_MINIMUM_BANDWIDTH:
      return parse_tunnel_minimum_bandwidth(data, length);
    case KEY_ATTACHED_DEVICE_SETTINGS: {
      // Checked before anything is read, since the whole block is copied into the model below. A
      // block of exactly the maximum size is accepted.
      if (length > MODEL_ATTACHED_DEVICE_SETTINGS_SIZE) {
        QZ_WARN(DEBUG_EVSIP, "ATTACHED_DEVICE_SETTINGS size is invalid (%u, msg_length=%u)", length,
                static_cast<unsigned>(ctx->end - ctx->start));
        return;
      }
      parse_attached_device_settings(data, length, KEY_ATTACHED_DEVICE_SETTINGS);
      model_phone_t *phone = model_get_phone();
      // The block is also kept as raw bytes, including options that read_device_option does not
      // know. Copy and length are written before the controller call, which takes no arguments and
      // so cannot be handed the new settings directly.
      std::memcpy(phone->attached_device_settings, data, length);
      phone->attached_device_settings_length = length;
      controller_device_send_settings();
      return;
    }
    default:
      evsip_unexpected(key, length);
      return;
  }
}
