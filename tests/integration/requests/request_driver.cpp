// Linked into a core of its own in place of the messaging stand-in: the
// first messaging item from the service runs every request of the table,
// at each of the PBX versions the rows name, and prints each result.
#include <cstdio>
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzc/time/qz_time.h"
#include "base/transport/pcomms.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/im/im_state.h"

namespace {

const uint8_t driver_uid[CONTROLLER_PBX_UID_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
model_phone_number_t driver_number;
model_contact_t driver_contact;
const controller_pbx_jb_stats driver_jb = {
    {10, 11, 12, 13, 14, 15}, {0x15, 0x16, 0x17}, {0x18, 0x19, 0x20}, {0x21, 0x22, 0x23}, {0x24, 0x25, 0x26}};
uint8_t frame[PCOMMS_FRAME_SIZE];

void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void set_text(qz_wchar *out, const char *utf8_latin1) {
  size_t i = 0;
  for (; utf8_latin1[i]; i++) out[i] = static_cast<uint8_t>(utf8_latin1[i]);
  out[i] = 0;
}

const uint8_t *make_frame(const uint32_t *words, size_t n) {
  memset(frame, 0, sizeof frame);
  frame[6] = static_cast<uint8_t>(4 * n);
  for (size_t i = 0; i < n; i++) put_u32(frame + PCOMMS_FRAME_HEADER_SIZE + 4 * i, words[i]);
  return frame;
}

const uint8_t *driver_positions_frame() {
  static const uint32_t words[] = {9, 0, static_cast<uint32_t>(-5), 6, 7, 1, 1, 2, 3};
  return make_frame(words, 9);
}

const uint8_t *driver_positions_failed_frame() {
  static const uint32_t words[] = {9, 2};
  return make_frame(words, 2);
}

void driver_smart_layout(bool on) {
  model_phone_t *phone = model_get_phone();
  phone->attached_device = on ? 2 : 0;
  phone->smart_layout_feature = on;
}

bool driver_report_peripherals() {
  static const controller_pbx_peripheral mics[] = {{"Mic \xc3\xa9", "usb:046d:0825"}};
  static const controller_pbx_peripheral speakers[] = {{"Speaker", "pci:8086:a348"}};
  static const controller_pbx_peripheral cameras[] = {{"Camera", "avf:usb:046d:0825"}};
  controller_pbx_peripherals m = {mics, 1}, s = {speakers, 1}, c = {cameras, 1};
  return controller_pbx_report_phone_peripherals(1, &m, &s, &c);
}

bool driver_tunnel_stats() {
  ptunnel_stats_bucket buckets[2] = {};
  buckets[0].rx_bytes = 1000;
  buckets[0].expected_bytes = 1200;
  buckets[0].rtt = qz_dur_from_ms(70000);
  int64_t loss[5] = {0, 1, 300, 255, -1};
  memcpy(buckets[0].loss_by_size, loss, sizeof loss);
  buckets[1].rx_bytes = 5;
  buckets[1].expected_bytes = 6;
  buckets[1].rtt = qz_dur_from_ms(20);
  return controller_pbx_send_tunnel_stats(1, 44, 100, 2, buckets, 2);
}

}  // namespace

#define REQUEST_DRIVER
#include "tests/integration/requests/request_rows.h"

namespace {

bool ran;

void prepare_model() {
  model_phone_t *phone = model_get_phone();
  phone->caps1 = DRIVER_CAPS1;
  phone->caps2 = DRIVER_CAPS2;
  phone->media_timeout_flag = 1;
  phone->media_timeouts[0] = 0;
  phone->media_timeouts[1] = 7;
  phone->cameras.chosen = DRIVER_ACTIVE_CAMERA;
  phone->pushed.directory_contact_order = 1;
  phone->pushed.second_contact_order = 2;
  phone->pushed.ringtone = 3;
  phone->pushed.volume = 4;
  phone->pushed.brightness = 5;
  phone->pip_position = 6;
  driver_number.type = 2838;
  set_text(driver_number.number, "+44 1001");
  driver_contact.index = 5;
  set_text(driver_contact.name, "Ann \xe9");
  driver_contact.numbers[1].type = 2839;
  set_text(driver_contact.numbers[1].number, "07700 900123");
}

void run_all() {
  prepare_model();
  struct version {
    uint32_t flag, minor;
  } versions[] = {{AT_0_6, 6}, {AT_0_15, 15}, {AT_0_14, 14}};
  model_phone_t *phone = model_get_phone();
  for (const version &v : versions) {
    phone->evsip_version[0] = 0;
    phone->evsip_version[1] = v.minor;
    for (const request_row &row : request_rows) {
      if (!(row.versions & v.flag)) continue;
      bool result = row.call();
      fprintf(stderr, "request row 0.%u %s %d\n", v.minor, row.name, result ? 1 : 0);
    }
  }
  fprintf(stderr, "request rows done\n");
}

}  // namespace

void state_update_push_im(uint32_t, const uint8_t *, uint32_t) {
  if (ran) return;
  ran = true;
  run_all();
}

// The acknowledgement messaging would build.
controller_message_t *controller_im_acknowledge(uint32_t value) {
  auto *msg = static_cast<controller_message_t *>(small_alloc(sizeof(controller_message_t)));
  if (!msg) return nullptr;
  controller_message_init(msg, EVSIP_MESSAGE_ACTION, 3095);
  controller_message_add_uint32(msg, 5216, value);
  return msg;
}
