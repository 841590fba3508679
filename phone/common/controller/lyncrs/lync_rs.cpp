// The room system's network exchange, a connection step: send the network
// settings to the room's adapter, wait (pinging) for its result, keep the
// addresses, then follow the loudspeaker volume.
#include "phone/common/controller/lyncrs/lync_rs.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "base/transport/pcomms.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_be32.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/phone_media.h"

namespace {

constexpr int CHANNEL = 1;
constexpr int SEND_TIMEOUT_MS = 100;
// Seven 4-byte fields: the DHCP flag, four addresses, speed and duplex.
constexpr size_t SETTINGS_SIZE = 28;
// Nine 4-byte slots. The link partner fills just the first two bytes of its slot, so the addresses
// start at offset 20.
constexpr size_t RESULT_SIZE = 36;
constexpr size_t PONG_SIZE = 4;

enum : uint32_t {
  ENTRY_CONFIGURING = 313,
  ENTRY_FAILED = 314,
  ENTRY_DUPLEX_DISABLE_AUTONEG = 323,
  ENTRY_DUPLEX_ENABLE_AUTONEG = 325,
  ENTRY_DUPLICATE_IP = 328,
  ENTRY_WAITING_FOR_DHCP = 330,
  ENTRY_DHCP_FAILED = 331,
  ENTRY_NO_ANSWER = 407,
  ENTRY_NO_LINK = 408,
};

enum : uint32_t {
  RESULT_OK = 1,
  RESULT_DHCP_FAILED = 2,
  RESULT_DUPLICATE_IP = 3,
  RESULT_NO_LINK = 5,
};

struct network_result {
  uint32_t result, speed, duplex, autoneg, link_partner;
  uint32_t ip, netmask, gateway, nameserver;  // network order
};

// State of the one exchange, moved on by lync_rs_update. The state picks the work, and osd_timeout
// holds all of it back while a failure entry is on show.
struct lync_rs {
  lync_rs_state state;
  bool running;
  qz_time osd_timeout;
  uint32_t osd_entry;
  qz_time next_ping;
  qz_time deadline;
  network_result last;
  // The last volume the link accepted, or -1 to force a send; volumes run from 0 to 10, so -1
  // matches none of them.
  int32_t volume;
};

lync_rs rs = {LYNC_RS_NEW, false, 0, ENTRY_CONFIGURING, 0, 0, {}, -1};

const char *state_name(uint32_t s) {
  // Indexed by lync_rs_state, so the order has to follow that enum, and the last state bounds the
  // lookup.
  static const char *const names[] = {"NEW", "SENT_NETWORK_SETTINGS", "FINISHED", "RESTART_NETWORKING"};
  return s <= LYNC_RS_RESTART_NETWORKING ? names[s] : "UNKNOWN";
}

bool lync_model() {
  int m = room_system_get_model();
  return m == 36 || m == 42;
}

qz_dur answer_wait() { return qz_dur_from_secs(room_system_get_model() == 42 ? 30 : 10); }

void enter(lync_rs_state next) {
  QZ_INFO(DEBUG_LYNCRS, "Lync RS state: %s -> %s", state_name(rs.state), state_name(next));
  // Leaving FINISHED is announced here, whichever path causes it; the matching message with 1 is
  // posted by finish.
  if (rs.state == LYNC_RS_FINISHED && next != LYNC_RS_FINISHED) ploop_message_post_i(PMSG_LYNC_RS_FINISHED_STATE, 0);
  rs.state = next;
}

// Shows the entry for the wait, then restarts networking.
void fail(uint32_t entry, int64_t seconds) {
  rs.osd_entry = entry;
  QZ_INFO(DEBUG_LYNCRS, "osd_msg %u", entry);
  // lync_rs_update returns early until this time, so the restart state entered below takes effect
  // only after the entry has been shown for the given seconds.
  rs.osd_timeout = time_internal_clock() + qz_dur_from_secs(seconds);
  enter(LYNC_RS_RESTART_NETWORKING);
}

error_code send_frame(uint8_t type, const uint8_t *payload, size_t length) {
  pcomms *pc = phone_pcomms_context();
  if (!pc) return ERROR_NOT_CONNECTED;
  // The device controller takes the link up only once signalling is up,
  // and this exchange has to come first: an adapter waiting on the link's
  // sockets is taken up here, else nothing it sends would ever be read.
  if (!phone_pcomms_is_connected()) pcomms_connect(pc, 0);
  // Byte 4 is the frame type, and bytes 6 and 7 hold the payload length, low byte first: 28 bytes
  // of settings give 28, 0. The numbers inside payloads written by controller_put_be32 run the
  // other way, high byte first.
  uint8_t frame[PCOMMS_FRAME_SIZE] = {0, 0, 1, 0, type, 255};
  frame[6] = static_cast<uint8_t>(length);
  frame[7] = static_cast<uint8_t>(length >> 8);
  // The ping passes a null payload with length 0, so the copy is skipped for it. The length isn't
  // checked against the frame, so callers must keep within PCOMMS_FRAME_DATA_SIZE.
  if (length) memcpy(frame + PCOMMS_FRAME_HEADER_SIZE, payload, length);
  return pcomms_send(pc, frame, SEND_TIMEOUT_MS);
}

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Copies the bytes unchanged, which keeps an address in network order as the model stores it; be32
// is for plain numbers.
uint32_t raw32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Speed and duplex of the phone's link setting: 1 10 half, 2 10 full, 3 100
// half, 4 100 full, else automatic.
void link_setting(uint32_t setting, uint32_t *speed, uint32_t *duplex) {
  switch (setting) {
    case 1: *speed = 10, *duplex = 0; break;
    case 2: *speed = 10, *duplex = 1; break;
    case 3: *speed = 100, *duplex = 0; break;
    case 4: *speed = 100, *duplex = 1; break;
    default: *speed = 0, *duplex = 1; break;
  }
}

void send_settings() {
  const model_local_settings_t &l = model_get_phone()->local;
  // Starts zeroed, so with DHCP on the four address slots go out as zeros instead of stale static
  // settings.
  uint8_t payload[SETTINGS_SIZE] = {};
  bool dhcp = l.dhcp != 0;
  uint32_t flag = dhcp ? 1 : 0;
  memcpy(payload, &flag, 4);
  if (!dhcp) {
    memcpy(payload + 4, &l.static_ip, 4);
    memcpy(payload + 8, &l.netmask, 4);
    memcpy(payload + 12, &l.gateway, 4);
    memcpy(payload + 16, &l.nameserver, 4);
  }
  uint32_t speed, duplex;
  link_setting(l.net_port_speed, &speed, &duplex);
  controller_put_be32(payload + 20, speed);
  controller_put_be32(payload + 24, duplex);
  QZ_INFO(DEBUG_LYNCRS, "Sending network settings to room system");
  error_code err = send_frame(LYNC_RS_FRAME_NETWORK_SETTINGS, payload, sizeof payload);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_LYNCRS, "Failed to send network settings to Zel (res=%p{error})", &err);
    // A failed send isn't retried directly: it shows the no-answer entry for 5 seconds, then
    // restarts networking, and the exchange begins again from NEW.
    fail(ENTRY_NO_ANSWER, 5);
    return;
  }
  qz_time now = time_internal_clock();
  // Due at once, so the next update sends the first ping.
  rs.next_ping = now;
  rs.deadline = now + answer_wait();
  enter(LYNC_RS_SENT_NETWORK_SETTINGS);
}

void finish(const network_result &r) {
  QZ_INFO(DEBUG_LYNCRS,
          "Received network result from Lync RS (ip=%p{ip}, nm=%p{ip}, gw=%p{ip}, ns=%p{ip}, speed=%u, auto=%u, "
          "lp=0x%8.8X, duplex=%u, keep_alive=%i)",
          &r.ip, &r.netmask, &r.gateway, &r.nameserver, r.speed, r.autoneg, r.link_partner, r.duplex, 0);
  // The order is address, netmask, gateway, nameserver, each still in network order.
  uint32_t *own = model_get_phone()->room_system_steps;
  own[0] = r.ip;
  own[1] = r.netmask;
  own[2] = r.gateway;
  own[3] = r.nameserver;
  // Makes follow_volume send the current volume on the first update after finishing, even if it is
  // the same as before a restart.
  rs.volume = -1;
  enter(LYNC_RS_FINISHED);
  ploop_message_post_i(PMSG_LYNC_RS_FINISHED_STATE, 1);
  state_update_push_by_type(STATE_TYPE_NETWORK);
}

// Reads 36 bytes without checking, so the caller must have compared the length with RESULT_SIZE
// first.
void handle_result(const uint8_t *p) {
  network_result r;
  r.result = be32(p);
  r.speed = be32(p + 4);
  r.duplex = be32(p + 8);
  r.autoneg = be32(p + 12);
  // A 16-bit value in a 4-byte slot: bytes 0x12, 0x34 give 0x1234, and the two bytes after them
  // are skipped.
  r.link_partner = static_cast<uint32_t>(p[16]) << 8 | p[17];
  r.ip = raw32(p + 20);
  r.netmask = raw32(p + 24);
  r.gateway = raw32(p + 28);
  r.nameserver = raw32(p + 32);
  rs.last = r;
  uint32_t setting = model_get_phone()->local.net_port_speed;
  // The order of these tests decides which entry is shown. A missing link comes first, and the
  // duplex checks come before the result code, so a mismatch fails the exchange even when the
  // adapter reports success: setting 4 with result 1 and autoneg 1 shows entry 325 and doesn't
  // finish.
  if (r.result == RESULT_NO_LINK) {
    QZ_WARN(DEBUG_LYNCRS, "Zel failed to detect link on NET port");
    fail(ENTRY_NO_LINK, 5);
  } else if (setting != 0 && r.autoneg != 0) {
    QZ_WARN(DEBUG_LYNCRS, "Zel detected duplex mismatch (enable Zel autoneg!)");
    fail(ENTRY_DUPLEX_ENABLE_AUTONEG, 10);
  } else if (setting == 0 && r.autoneg == 0) {
    QZ_WARN(DEBUG_LYNCRS, "Zel detected duplex mismatch (disable Zel autoneg!)");
    fail(ENTRY_DUPLEX_DISABLE_AUTONEG, 10);
  } else if (r.result == RESULT_DHCP_FAILED) {
    QZ_WARN(DEBUG_LYNCRS, "Zel DHCP failed");
    fail(ENTRY_DHCP_FAILED, 5);
  } else if (r.result == RESULT_DUPLICATE_IP) {
    QZ_WARN(DEBUG_LYNCRS, "Zel detected duplicate IP");
    fail(ENTRY_DUPLICATE_IP, 10);
  } else if (r.result == RESULT_OK) {
    finish(r);
  } else {
    QZ_WARN(DEBUG_LYNCRS, "Zel network configuration failed (%u)", r.result);
    fail(ENTRY_FAILED, 10);
  }
}

void unexpected(uint8_t type) {
  QZ_INFO(DEBUG_LYNCRS, "Ignoring unexpected frame (0x%2.2X)", static_cast<unsigned>(type));
  // Any frame shows that the adapter is alive, so the wait starts over, at 10 seconds for both
  // models.
  rs.deadline = time_internal_clock() + qz_dur_from_secs(10);
}

void wait_for_result() {
  qz_time now = time_internal_clock();
  // The next ping is scheduled only after a successful send, so a refused one is tried again at
  // the next update, not a second later.
  if (now >= rs.next_ping) {
    if (send_frame(LYNC_RS_FRAME_PING, nullptr, 0) == ERROR_SUCCESS) {
      QZ_INFO(DEBUG_LYNCRS, "Sent PING whilst waiting for network result");
      rs.next_ping = now + qz_dur_from_secs(1);
    }
  }
  pcomms *pc = phone_pcomms_context();
  static uint8_t frame[PCOMMS_FRAME_SIZE];
  // No link context counts as nothing received, so that case also ends at the deadline.
  error_code err = pc ? pcomms_recv(pc, frame, CHANNEL, 0) : ERROR_TRY_AGAIN;
  if (err == ERROR_TRY_AGAIN) {
    // The deadline is looked at only when no frame was waiting, so a result that is already queued
    // is still handled after the time has passed.
    if (now < rs.deadline) return;
    err = ERROR_TIMEOUT;
  }
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_LYNCRS, "Failed to receive network result from Zel (res=%p{error})", &err);
    fail(ENTRY_NO_ANSWER, 5);
    return;
  }
  uint8_t type = frame[4];
  size_t length = frame[6] | static_cast<size_t>(frame[7]) << 8;
  // An impossible length becomes 0, which fails both size checks below and sends the frame to
  // unexpected.
  if (length > PCOMMS_FRAME_DATA_SIZE) length = 0;
  const uint8_t *payload = frame + PCOMMS_FRAME_HEADER_SIZE;
  // A short frame is no answer: reading on would take bytes the adapter
  // never sent.
  if (type == LYNC_RS_FRAME_PONG && length >= PONG_SIZE) {
    QZ_INFO(DEBUG_LYNCRS, "Received PONG whilst waiting for network result");
    // A pong of 1 means that the adapter is waiting for DHCP: the entry changes and the wait
    // restarts at 10 seconds. Other values restart the model's usual wait, 30 seconds for model 42
    // and 10 for 36.
    if (be32(payload) == 1) {
      // Setting the time to now doesn't hold up later updates, because the gate in lync_rs_update
      // is a strict less-than.
      if (rs.osd_entry != ENTRY_WAITING_FOR_DHCP) rs.osd_timeout = now;
      rs.osd_entry = ENTRY_WAITING_FOR_DHCP;
      rs.deadline = now + qz_dur_from_secs(10);
    } else {
      rs.deadline = now + answer_wait();
    }
  } else if (type == LYNC_RS_FRAME_NETWORK_RESULT && length >= RESULT_SIZE) {
    handle_result(payload);
  } else {
    unexpected(type);
  }
}

void follow_volume() {
  int32_t volume = static_cast<int32_t>(controller_volume_get_for_device(AUDIO_DEVICE_SPEAKER));
  if (volume == rs.volume) return;
  uint8_t payload[4];
  controller_put_be32(payload, static_cast<uint32_t>(volume));
  // The volume is noted only once the frame is accepted, so a refused send is repeated at the next
  // update.
  if (send_frame(LYNC_RS_FRAME_VOLUME, payload, sizeof payload) == ERROR_SUCCESS) rs.volume = volume;
}

}  // namespace

void lync_rs_start() { rs.running = true; }

// Stopping just freezes the exchange: state and deadlines stay, so a later start without a reset
// carries on from them, with the clock having moved on.
void lync_rs_stop() { rs.running = false; }

void lync_rs_restart() {
  enter(LYNC_RS_NEW);
  rs.osd_entry = ENTRY_CONFIGURING;
  // Lifts the display wait so that the next update can send the settings at once. The deadline,
  // ping time and volume are left alone because send_settings and finish set them before they are
  // read again.
  rs.osd_timeout = 0;
}

void lync_rs_reset() { lync_rs_restart(); }

// Phones without one of the two room models count as finished although the state stays NEW, so
// they aren't held up by this step.
bool lync_rs_finished() { return !lync_model() || rs.state == LYNC_RS_FINISHED; }

uint32_t lync_rs_get_state() { return rs.state; }

uint32_t lync_rs_get_osd_msg(uint32_t lines, uint32_t, uint32_t *entries) {
  if (lines == 0) return 0;
  entries[0] = rs.osd_entry;
  return 1;
}

void lync_rs_update() {
  if (!rs.running || time_internal_clock() < rs.osd_timeout) return;
  switch (rs.state) {
    case LYNC_RS_NEW:
      // The model is asked for at each update, so the exchange begins whenever the link first
      // reports 36 or 42.
      if (lync_model()) send_settings();
      break;
    case LYNC_RS_SENT_NETWORK_SETTINGS: wait_for_result(); break;
    case LYNC_RS_FINISHED: follow_volume(); break;
    case LYNC_RS_RESTART_NETWORKING:
      // Once: the connection steps stop and reset this step when networking
      // comes back.
      lync_rs_restart();
      networking_restart();
      break;
  }
}
