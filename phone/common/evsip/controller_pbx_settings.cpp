// Settings saved on the service, presence status and typing, guest
// invitations, the push token and the item-less requests.
#include "base/qzc/os/alloc.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/controller_pbx_request.h"
#include "phone/common/controllerim/controller_im.h"

namespace {

constexpr uint32_t KEY_PHONE_SETTINGS = 3072;
constexpr uint32_t KEY_PHONE_SETTING_INTERNAL = 3075;
constexpr uint32_t KEY_SETTINGS_VERSION = 9;
constexpr uint32_t KEY_CONTACTS = 5;
constexpr uint32_t KEY_SOUND = 6;
constexpr uint32_t KEY_GENERAL = 7;
constexpr uint32_t KEY_GLOBAL_SORT_ORDER = 2003;
constexpr uint32_t KEY_PERSONAL_SORT_ORDER = 2002;
constexpr uint32_t KEY_RINGTONE = 4005;
constexpr uint32_t KEY_VOLUME = 4006;
constexpr uint32_t KEY_BRIGHTNESS = 3001;
constexpr uint32_t KEY_PIP_POSITION = 3006;
constexpr uint32_t SETTINGS_VERSION = 2;
constexpr uint32_t KEY_PHONE_STATUS = 276;
constexpr uint32_t KEY_PHONE_STATUS_IM_TYPING_CONVERSATION = 314;
constexpr uint32_t KEY_INVITE_EMAIL = 384;
constexpr uint32_t KEY_INVITE_REASON = 386;
constexpr uint32_t KEY_APNS_TOKEN = 285;
constexpr uint32_t PHONE_STATUS_IM_TYPING = 4;

enum : uint32_t {
  SETTINGS = 257,
  STATUS = 524,
  INVITE_USER = 527,
  SET_APN_TOKEN = 528,
  OPEN_EXTERNAL_MAILBOX = 781,
  CHANGE_MAILBOX_GREETING = 782,
  MANAGE_CONFERENCES = 784,
  SUPPORT = 785,
  START_BANDWIDTH_TEST = 787,
};

void add_pair(pbx_request *r, uint32_t container_key, uint32_t key1, uint32_t value1, uint32_t key2,
              uint32_t value2) {
  uint8_t *container = pbx_open(r, container_key);
  pbx_u32(r, key1, value1);
  pbx_u32(r, key2, value2);
  pbx_close(r, container);
}

}  // namespace

bool controller_pbx_save_settings() {
  const model_phone_t *phone = model_get_phone();
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, SETTINGS);
  uint8_t *settings = pbx_open(&r, KEY_PHONE_SETTINGS);
  uint8_t *internal = pbx_open(&r, KEY_PHONE_SETTING_INTERNAL);
  pbx_u32(&r, KEY_SETTINGS_VERSION, SETTINGS_VERSION);
  add_pair(&r, KEY_CONTACTS, KEY_GLOBAL_SORT_ORDER, phone->pushed.directory_contact_order, KEY_PERSONAL_SORT_ORDER,
           phone->pushed.second_contact_order);
  add_pair(&r, KEY_SOUND, KEY_RINGTONE, phone->pushed.ringtone, KEY_VOLUME, phone->pushed.volume);
  add_pair(&r, KEY_GENERAL, KEY_BRIGHTNESS, phone->pushed.brightness, KEY_PIP_POSITION, phone->pip_position);
  pbx_close(&r, internal);
  pbx_close(&r, settings);
  return pbx_send(&r);
}

bool controller_pbx_send_phone_status(uint32_t status, uint64_t conversation) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, STATUS, true);
  pbx_u32(&r, KEY_PHONE_STATUS, status);
  if (status == PHONE_STATUS_IM_TYPING) pbx_u64(&r, KEY_PHONE_STATUS_IM_TYPING_CONVERSATION, conversation);
  return pbx_send(&r);
}

bool controller_pbx_set_status(uint32_t status) { return controller_pbx_send_phone_status(status, 0); }

bool controller_pbx_set_status_typing(uint64_t conversation) {
  return controller_pbx_send_phone_status(PHONE_STATUS_IM_TYPING, conversation);
}

bool controller_pbx_invite_guest(const qz_wchar *email, uint32_t reason) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, INVITE_USER);
  pbx_string(&r, KEY_INVITE_EMAIL, email);
  pbx_u32(&r, KEY_INVITE_REASON, reason);
  return pbx_send(&r);
}

bool controller_pbx_send_apns_token(const uint8_t *token, size_t length) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, SET_APN_TOKEN);
  pbx_bytes(&r, KEY_APNS_TOKEN, token, length);
  return pbx_send(&r);
}

bool controller_pbx_change_mailbox_greeting() { return pbx_send_empty(CHANGE_MAILBOX_GREETING); }
bool controller_pbx_open_external_mailbox() { return pbx_send_empty(OPEN_EXTERNAL_MAILBOX); }
bool controller_pbx_manage_conferences() { return pbx_send_empty(MANAGE_CONFERENCES); }
bool controller_pbx_open_support() { return pbx_send_empty(SUPPORT); }
void controller_pbx_start_bandwidth_test() { pbx_send_empty(START_BANDWIDTH_TEST); }

bool controller_pbx_im_acknowledge(uint32_t value) {
  controller_message_t *msg = controller_im_acknowledge(value);
  if (!msg) return false;
  bool sent = controller_message_send(msg);
  small_free(msg);
  return sent;
}

// This platform neither downloads firmware in the background nor caches it.
bool controller_pbx_send_firmware_download_status() { return true; }
bool controller_pbx_report_cached_firmware() { return true; }
