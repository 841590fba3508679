// Reports about the attached video device, media streams, cameras,
// peripherals and tunnels.
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/wc/qz_wchar.h"
#include "base/transport/pcomms.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/controller_pbx_request.h"

namespace {

constexpr uint32_t KEY_DEVICE_TYPE = 4;
constexpr uint32_t KEY_CAPABILITIES_1 = 294;
constexpr uint32_t KEY_CAPABILITIES_2 = 295;
constexpr uint32_t KEY_MEDIA_TIMEOUT_1 = 277;
constexpr uint32_t KEY_MEDIA_TIMEOUT_2 = 278;
constexpr uint32_t KEY_VIEWPORTS = 304;
constexpr uint32_t KEY_VIEWPORT = 305;
constexpr uint32_t KEY_VIEWPORT_SIZE = 306;
constexpr uint32_t KEY_VIEWPORT_ID = 313;
constexpr uint32_t KEY_MEDIA_DEVICE_ID = 1281;
constexpr uint32_t KEY_MEDIA_TYPE = 1282;
constexpr uint32_t KEY_MEDIA_SEQ = 1296;
constexpr uint32_t KEY_MEDIA_NACK_REASON = 1301;
constexpr uint32_t KEY_MEDIA_CAMERA_CONTROL = 1344;
constexpr uint32_t KEY_CAMERA_ACTIVE_INDEX = 1668;
constexpr uint32_t KEY_CAMERA_POSITION_FAILED_REASON = 1669;
constexpr uint32_t KEY_CAMERA_POSITION = 1680;
constexpr uint32_t KEY_CAMERA_POSITION_REQ_ID = 1681;
constexpr uint32_t KEY_PERIPHERALS = 4864;
constexpr uint32_t KEY_PERIPHERALS_DEVICE_TYPE = 4865;
constexpr uint32_t KEY_PERIPHERAL = 4866;
constexpr uint32_t KEY_PERIPHERAL_KIND = 4867;
constexpr uint32_t KEY_PERIPHERAL_NAME = 4868;
constexpr uint32_t KEY_PERIPHERAL_PCI = 4869;
constexpr uint32_t KEY_PERIPHERAL_USB = 4870;
constexpr uint32_t KEY_AEC_LATENCY = 5376;
constexpr uint32_t KEY_MEDIA_TUNNEL_INDEX = 1425;
constexpr uint32_t KEY_MEDIA_TUNNEL_SEQ = 1426;
constexpr uint32_t KEY_MEDIA_TUNNEL_STATE = 1431;
constexpr uint32_t KEY_MEDIA_TUNNEL_EXPECTED_PEER_ID = 1432;
constexpr uint32_t KEY_TUNNEL_STATS_TUNNEL_INDEX = 1441;
constexpr uint32_t KEY_TUNNEL_STATS_REQUEST_ID = 1442;
constexpr uint32_t KEY_TUNNEL_STATS_RTT = 1446;
constexpr uint32_t KEY_TUNNEL_STATS_EXPECTED_BYTES = 1447;
constexpr uint32_t KEY_TUNNEL_STATS_RX_BYTES = 1448;
constexpr uint32_t KEY_TUNNEL_STATS_LOSS = 1449;
constexpr uint32_t KEY_TUNNEL_STATS_RESETS = 1450;
constexpr uint32_t KEY_TUNNEL_STATS_POSITION = 1451;

constexpr uint32_t MEDIA_TUNNEL_CONNECTED = 2;
constexpr int32_t NO_VALUE = -1;
constexpr size_t PEER_ID_CHARS = 255;

enum : uint32_t {
  CAMERA_POSITION = 788,
  CAMERA_POSITION_FAILED = 789,
  ATTACH_DEVICE = 1536,
  REMOVE_DEVICE = 1537,
  FAR_END_CAMERA_CONTROL = 1538,
  ATTACH_AUDIO_DEVICE = 1539,
  UPDATE_VIDEO_DEVICE = 1540,
  MEDIA_VIDEO_FAST_UPDATE = 1794,
  MEDIA_STREAM_ACK = 1795,
  MEDIA_STATS = 1796,
  MEDIA_STREAM_NACK = 1797,
  REPORT_MEDIA_TUNNEL_STATE = 1921,
  REPORT_TUNNEL_STATS = 1922,
  REPORT_PERIPHERALS = 2816,
  REPORT_AEC_STATS = 2817,
};

// Screens of the attached video device, as its last attach reported.
uint32_t attached_screens;

struct viewport {
  uint32_t id, width, height;
};

void add_viewports(pbx_request *r) {
  if (!model_smart_layout_feature_enabled()) return;
  static const viewport viewports[] = {{0, 1920, 1080}, {2, 480, 270}, {3, 1408, 792},
                                       {4, 480, 270},   {5, 960, 540}, {1, 1920, 1080}};
  uint8_t *all = pbx_open(r, KEY_VIEWPORTS);
  for (const viewport &v : viewports) {
    // The second full-size viewport is the second screen.
    if (v.id == 1 && attached_screens <= 1) continue;
    QZ_DEBUG(DEBUG_EVSIP, "viewport %dx%d", static_cast<int>(v.width), static_cast<int>(v.height));
    uint8_t *one = pbx_open(r, KEY_VIEWPORT);
    pbx_u32(r, KEY_VIEWPORT_ID, v.id);
    pbx_u32(r, KEY_VIEWPORT_SIZE, (v.width << 16) | v.height);
    pbx_close(r, one);
  }
  pbx_close(r, all);
}

uint32_t media_timeout_ms(uint32_t seconds) { return seconds ? seconds * 1000 : 10000; }

bool stream_report(uint32_t action, uint32_t device, uint32_t type, uint32_t seq) {
  pbx_item items[] = {{KEY_MEDIA_DEVICE_ID, device}, {KEY_MEDIA_TYPE, type}, {KEY_MEDIA_SEQ, seq}};
  return pbx_send_items(action, items);
}

void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void add_figures(pbx_request *r, uint32_t key, const uint32_t figures[3]) {
  uint8_t value[12];
  for (int i = 0; i < 3; i++) put_u32(value + 4 * i, figures[i]);
  pbx_bytes(r, key, value, sizeof value);
}

// The payload of a pcomms frame, bounded by the frame's own size.
const uint8_t *frame_payload(const uint8_t *frame, size_t *length) {
  size_t n = static_cast<size_t>(frame[6]) | (static_cast<size_t>(frame[7]) << 8);
  *length = n < PCOMMS_FRAME_DATA_SIZE ? n : PCOMMS_FRAME_DATA_SIZE;
  return frame + PCOMMS_FRAME_HEADER_SIZE;
}

// "usb:%x:%x" or "pci:%x:%x": the prefix and two hexadecimal numbers.
bool id_has_form(const char *id, const char *prefix) {
  if (strncmp(id, prefix, 4) != 0) return false;
  unsigned vendor, product;
  char end;
  return sscanf(id + 4, "%x:%x%c", &vendor, &product, &end) == 2;
}

void add_peripherals(pbx_request *r, uint32_t kind, const controller_pbx_peripherals *list) {
  if (!list) return;
  for (size_t i = 0; i < list->count; i++) {
    const controller_pbx_peripheral &device = list->devices[i];
    uint8_t *container = pbx_open(r, KEY_PERIPHERAL);
    pbx_u32(r, KEY_PERIPHERAL_KIND, kind);
    pbx_raw_string(r, KEY_PERIPHERAL_NAME, device.name);
    const char *id = device.id ? device.id : "";
    if (id_has_form(id, "usb:")) pbx_raw_string(r, KEY_PERIPHERAL_USB, id + 4);
    else if (id_has_form(id, "pci:")) pbx_raw_string(r, KEY_PERIPHERAL_PCI, id + 4);
    pbx_close(r, container);
  }
}

uint8_t cap_loss(int64_t loss) { return static_cast<uint8_t>(loss < 0 ? 0 : loss > 255 ? 255 : loss); }

}  // namespace

bool controller_pbx_attach_device(uint32_t type, uint32_t, uint32_t screens, uint32_t capabilities_1,
                                  uint32_t capabilities_2) {
  const model_phone_t *phone = model_get_phone();
  attached_screens = screens;
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, ATTACH_DEVICE);
  pbx_u32(&r, KEY_DEVICE_TYPE, type);
  pbx_u32(&r, KEY_CAPABILITIES_1, capabilities_1 | phone->caps1);
  pbx_u32(&r, KEY_CAPABILITIES_2, capabilities_2 | phone->caps2);
  if (phone->media_timeout_flag) {
    pbx_u32(&r, KEY_MEDIA_TIMEOUT_1, media_timeout_ms(phone->media_timeouts[0]));
    pbx_u32(&r, KEY_MEDIA_TIMEOUT_2, media_timeout_ms(phone->media_timeouts[1]));
  }
  add_viewports(&r);
  return pbx_send(&r);
}

bool controller_pbx_update_video_device() {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, UPDATE_VIDEO_DEVICE);
  add_viewports(&r);
  return pbx_send(&r);
}

bool controller_pbx_attach_audio_device(uint32_t type) {
  pbx_item items[] = {{KEY_DEVICE_TYPE, type}};
  return pbx_send_items(ATTACH_AUDIO_DEVICE, items);
}

bool controller_pbx_detach_device(uint32_t type) {
  pbx_item items[] = {{KEY_DEVICE_TYPE, type}};
  return pbx_send_items(REMOVE_DEVICE, items);
}

bool controller_pbx_video_fast_update(uint32_t device, uint32_t type, uint32_t seq) {
  return stream_report(MEDIA_VIDEO_FAST_UPDATE, device, type, seq);
}

bool controller_pbx_ack_media_stream(uint32_t device, uint32_t type, uint32_t seq) {
  return stream_report(MEDIA_STREAM_ACK, device, type, seq);
}

bool controller_pbx_nack_media_stream(uint32_t device, uint32_t type, uint32_t seq, uint32_t reason) {
  pbx_item items[] = {
      {KEY_MEDIA_DEVICE_ID, device}, {KEY_MEDIA_TYPE, type}, {KEY_MEDIA_SEQ, seq}, {KEY_MEDIA_NACK_REASON, reason}};
  return pbx_send_items(MEDIA_STREAM_NACK, items);
}

bool controller_pbx_send_call_stats(uint32_t device, uint32_t type, uint32_t seq, uint32_t a, uint32_t b, uint32_t c,
                                    int32_t d, const controller_pbx_jb_stats *jb) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, MEDIA_STATS);
  pbx_u32(&r, KEY_MEDIA_DEVICE_ID, device);
  pbx_u32(&r, KEY_MEDIA_TYPE, type);
  pbx_u32(&r, KEY_MEDIA_SEQ, seq);
  pbx_u32(&r, 1297, a);
  pbx_u32(&r, 1298, b);
  pbx_u32(&r, 1299, c);
  if (d != NO_VALUE) pbx_u32(&r, 1300, static_cast<uint32_t>(d));
  if (jb) {
    static const uint32_t counter_keys[6] = {1302, 1303, 1304, 1305, 1309, 1310};
    for (int i = 0; i < 6; i++) pbx_u32(&r, counter_keys[i], jb->counters[i]);
    add_figures(&r, 1311, jb->latency);
    add_figures(&r, 1306, jb->fill);
    add_figures(&r, 1307, jb->lip_sync);
    add_figures(&r, 1308, jb->jitter);
  }
  return pbx_send(&r);
}

bool controller_pbx_control_camera(uint32_t param, uint32_t start, uint32_t duration) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, FAR_END_CAMERA_CONTROL);
  uint8_t *container = pbx_open(&r, KEY_MEDIA_CAMERA_CONTROL);
  pbx_u32(&r, 1345, param);
  pbx_u32(&r, 1346, start);
  pbx_u32(&r, 1347, duration);
  pbx_close(&r, container);
  return pbx_send(&r);
}

void controller_pbx_send_camera_positions(const uint8_t *frame) {
  size_t length;
  const uint8_t *payload = frame_payload(frame, &length);
  if (length < 4) {
    QZ_WARN(DEBUG_EVSIP, "Failed sending ACTION_CAMERA_POSITION");
    return;
  }
  uint32_t request_id = get_u32(payload);
  uint32_t active = model_get_phone()->cameras.chosen;
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, CAMERA_POSITION);
  pbx_u32(&r, KEY_CAMERA_POSITION_REQ_ID, request_id);
  pbx_u32(&r, KEY_CAMERA_ACTIVE_INDEX, active);
  // Every camera is logged, also after an item failed to fit.
  for (size_t at = 4; at + 16 <= length; at += 16) {
    uint32_t camera[4];
    for (int i = 0; i < 4; i++) camera[i] = get_u32(payload + at + 4 * i);
    QZ_INFO(DEBUG_EVSIP, "CAMERA_POSITION req_id=%d Cam %d: pan=%d, tilt=%d, zoom=%d active cam=%u",
            static_cast<int>(request_id), static_cast<int>(camera[0]), static_cast<int>(camera[1]),
            static_cast<int>(camera[2]), static_cast<int>(camera[3]), active);
    uint8_t *container = pbx_open(&r, KEY_CAMERA_POSITION);
    for (int i = 0; i < 4; i++) pbx_u32(&r, 1682 + static_cast<uint32_t>(i), camera[i]);
    pbx_close(&r, container);
  }
  if (!pbx_send(&r)) QZ_WARN(DEBUG_EVSIP, "Failed sending ACTION_CAMERA_POSITION");
}

void controller_pbx_send_camera_positions_failed(const uint8_t *frame) {
  size_t length;
  const uint8_t *payload = frame_payload(frame, &length);
  if (length < 8) {
    QZ_WARN(DEBUG_EVSIP, "Failed sending ACTION_CAMERA_POSITION_FAILED");
    return;
  }
  uint32_t request_id = get_u32(payload), reason = get_u32(payload + 4);
  QZ_INFO(DEBUG_EVSIP, "CAMERA_POSITION_REQ failed, req_id=%d, reason=%d", static_cast<int>(request_id),
          static_cast<int>(reason));
  pbx_item items[] = {{KEY_CAMERA_POSITION_REQ_ID, request_id}, {KEY_CAMERA_POSITION_FAILED_REASON, reason}};
  if (!pbx_send_items(CAMERA_POSITION_FAILED, items)) QZ_WARN(DEBUG_EVSIP, "Failed sending ACTION_CAMERA_POSITION_FAILED");
}

bool controller_pbx_report_phone_peripherals(uint32_t type, const controller_pbx_peripherals *microphones,
                                             const controller_pbx_peripherals *speakers,
                                             const controller_pbx_peripherals *cameras) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, REPORT_PERIPHERALS);
  uint8_t *container = pbx_open(&r, KEY_PERIPHERALS);
  pbx_u32(&r, KEY_PERIPHERALS_DEVICE_TYPE, type);
  add_peripherals(&r, 0, microphones);
  add_peripherals(&r, 1, speakers);
  add_peripherals(&r, 2, cameras);
  pbx_close(&r, container);
  return pbx_send(&r);
}

bool controller_pbx_report_aec_latency(uint32_t latency) {
  pbx_item items[] = {{KEY_AEC_LATENCY, latency}};
  return pbx_send_items(REPORT_AEC_STATS, items);
}

bool controller_pbx_report_media_tunnel_state(uint32_t index, uint32_t seq, uint32_t state, const char *text) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, REPORT_MEDIA_TUNNEL_STATE);
  pbx_u32(&r, KEY_MEDIA_TUNNEL_INDEX, index);
  pbx_u32(&r, KEY_MEDIA_TUNNEL_SEQ, seq);
  pbx_u32(&r, KEY_MEDIA_TUNNEL_STATE, state);
  if (state == MEDIA_TUNNEL_CONNECTED && text) {
    qz_wchar wide[PEER_ID_CHARS + 1];
    size_t i = 0;
    for (; text[i] && i < PEER_ID_CHARS; i++) wide[i] = static_cast<uint8_t>(text[i]);
    wide[i] = 0;
    pbx_string(&r, KEY_MEDIA_TUNNEL_EXPECTED_PEER_ID, wide);
  }
  return pbx_send(&r);
}

bool controller_pbx_send_tunnel_stats(uint32_t index, uint32_t request_id, int64_t position, int32_t resets,
                                      const ptunnel_stats_bucket *buckets, int32_t count) {
  size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  if (n > PTUNNEL_STATS_BUCKETS) n = PTUNNEL_STATS_BUCKETS;
  uint8_t rtt[2 * PTUNNEL_STATS_BUCKETS], expected[4 * PTUNNEL_STATS_BUCKETS], received[4 * PTUNNEL_STATS_BUCKETS];
  uint8_t loss[PTUNNEL_LOSS_CLASSES * PTUNNEL_STATS_BUCKETS];
  for (size_t i = 0; i < n; i++) {
    const ptunnel_stats_bucket &b = buckets[i];
    // Long round trips are capped: a wrapped value would read as a short one.
    int64_t ms = qz_dur_to_ms(b.rtt);
    uint16_t capped = static_cast<uint16_t>(ms < 0 ? 0 : ms > 0xFFFF ? 0xFFFF : ms);
    rtt[2 * i] = static_cast<uint8_t>(capped >> 8);
    rtt[2 * i + 1] = static_cast<uint8_t>(capped);
    put_u32(expected + 4 * i, static_cast<uint32_t>(b.expected_bytes));
    put_u32(received + 4 * i, static_cast<uint32_t>(b.rx_bytes));
    for (size_t k = 0; k < PTUNNEL_LOSS_CLASSES; k++) loss[PTUNNEL_LOSS_CLASSES * i + k] = cap_loss(b.loss_by_size[k]);
  }
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, REPORT_TUNNEL_STATS);
  pbx_u32(&r, KEY_TUNNEL_STATS_TUNNEL_INDEX, index);
  pbx_u32(&r, KEY_TUNNEL_STATS_REQUEST_ID, request_id);
  pbx_u32(&r, KEY_TUNNEL_STATS_POSITION, static_cast<uint32_t>(position));
  pbx_bytes(&r, KEY_TUNNEL_STATS_RTT, rtt, 2 * n);
  pbx_bytes(&r, KEY_TUNNEL_STATS_EXPECTED_BYTES, expected, 4 * n);
  pbx_bytes(&r, KEY_TUNNEL_STATS_RX_BYTES, received, 4 * n);
  pbx_bytes(&r, KEY_TUNNEL_STATS_LOSS, loss, PTUNNEL_LOSS_CLASSES * n);
  pbx_u32(&r, KEY_TUNNEL_STATS_RESETS, static_cast<uint32_t>(resets));
  return pbx_send(&r);
}
