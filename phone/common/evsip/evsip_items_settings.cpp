// The settings the service keeps for the user (PHONE_SETTINGS) and the
// settings PIN.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/action_state.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"

namespace {

// The 0xC0x keys come directly inside PHONE_SETTINGS. The GROUP_ values 5 to 7 are keys one level
// down, inside PHONE_SETTING_INTERNAL, next to KEY_SETTINGS_VERSION. GROUP_TOP is only the marker
// passed for that level itself: an item with key 8 is logged as unexpected.
enum : uint32_t {
  KEY_CONTACTS_USERNAME = 0xC01,
  KEY_CONTACTS_PASSWORD = 0xC02,
  KEY_PHONE_SETTING_INTERNAL = 0xC03,
  GROUP_CONTACTS = 5,
  GROUP_SOUND = 6,
  GROUP_GENERAL = 7,
  GROUP_TOP = 8,
  KEY_SETTINGS_VERSION = 9,
  KEY_PERSONAL_SORT_ORDER = 2002,
  KEY_GLOBAL_SORT_ORDER = 2003,
  KEY_BRIGHTNESS = 3001,
  KEY_PIP_POSITION = 3006,
  KEY_ACTIVE_SPEAKER = 3009,
  KEY_RINGTONE = 4005,
  KEY_HOLLIN_VOLUME = 4006,
};

constexpr uint32_t SETTINGS_VERSION = 2;
constexpr uint32_t MAX_BRIGHTNESS = 100;
constexpr uint32_t OLD_VERSION_BRIGHTNESS = 70;
// The audio refuses a whole configuration whose volume is above its top
// step, mute included, so a larger pushed volume is kept to that step.
constexpr uint32_t MAX_VOLUME = 10;
// Counted in characters, with one element more than PIN_LENGTH for the terminator.
constexpr size_t PIN_CAPACITY = 5;
constexpr size_t PIN_LENGTH = 4;

struct setting {
  uint32_t group;
  uint32_t key;
  const char *name;
  bool push_options;
};

// A row matches on group and key together, so a known key that arrives under another group is
// reported as unexpected. A new row also needs a case in store_setting, whose default stores
// nothing.
const setting settings[] = {
    {GROUP_CONTACTS, KEY_PERSONAL_SORT_ORDER, "PERSONAL_SORT_ORDER", false},
    {GROUP_CONTACTS, KEY_GLOBAL_SORT_ORDER, "GLOBAL_SORT_ORDER", true},
    {GROUP_GENERAL, KEY_BRIGHTNESS, "BRIGHTNESS", true},
    {GROUP_GENERAL, KEY_PIP_POSITION, "PIP_POSITION", false},
    {GROUP_GENERAL, KEY_ACTIVE_SPEAKER, "ACTIVE_SPEAKER", false},
    {GROUP_SOUND, KEY_RINGTONE, "RINGTONE", true},
    {GROUP_SOUND, KEY_HOLLIN_VOLUME, "HOLLIN_VOLUME", false},
};

// Brightness and volume are cut to their maximum when stored, while the log shows the value as
// received: a brightness of 150 is stored as 100 and logged as 150.
void store_setting(const setting &s, uint32_t value) {
  model_phone_t *phone = model_get_phone();
  model_pushed_settings_t &p = phone->pushed;
  switch (s.key) {
    case KEY_PERSONAL_SORT_ORDER: p.second_contact_order = value; break;
    case KEY_GLOBAL_SORT_ORDER: p.directory_contact_order = value; break;
    case KEY_BRIGHTNESS: p.brightness = value > MAX_BRIGHTNESS ? MAX_BRIGHTNESS : value; break;
    case KEY_PIP_POSITION: phone->pip_position = value; break;
    case KEY_ACTIVE_SPEAKER: p.active_speaker = value; break;
    case KEY_RINGTONE: p.ringtone = value; break;
    case KEY_HOLLIN_VOLUME: p.volume = value > MAX_VOLUME ? MAX_VOLUME : value; break;
    default: break;
  }
  // The position is logged as signed, so 0xFFFFFFFF reads as -1.
  if (s.key == KEY_PIP_POSITION) QZ_INFO(DEBUG_EVSIP, "    %s: %i", s.name, static_cast<int32_t>(value));
  else QZ_INFO(DEBUG_EVSIP, "    %s: %u", s.name, value);
  if (s.push_options) state_update_push_by_type(STATE_TYPE_OPTIONS);
}

void read_group_setting(uint32_t group, const evsip_inner_item &it) {
  for (const setting &s : settings) {
    if (s.group != group || s.key != it.key) continue;
    uint32_t v;
    if (parse_uint32(it.key, it.value, it.length, &v)) store_setting(s, v);
    // A known key ends the search even when its value did not parse, so a bad length is not also
    // reported as an unexpected setting.
    return;
  }
  if (group == GROUP_SOUND)
    QZ_INFO(DEBUG_EVSIP, "    Unexpected sound setting (Setting: 0x%X, Len: %u)", it.key, it.length);
  else if (group == GROUP_GENERAL)
    QZ_INFO(DEBUG_EVSIP, "    Unexpected screen setting (Setting: 0x%X, Len: %u)", it.key, it.length);
  else
    QZ_WARN(DEBUG_EVSIP, "    Unexpected contacts setting (Setting: 0x%X, Len: %u)", it.key, it.length);
}

// Runs after the groups have been stored, so it overrides what the same message pushed. A block
// without a version item counts as version 0 and gets both the brightness and the volume step;
// version 1 gets only the volume step.
void apply_fixups(uint32_t version) {
  if (version == SETTINGS_VERSION) return;
  QZ_INFO(DEBUG_EVSIP, "Got old settings version (Got: %u, Current: %u), applying fixups", version, SETTINGS_VERSION);
  // A newer version is logged and otherwise left alone.
  if (version > SETTINGS_VERSION) return;
  model_pushed_settings_t &p = model_get_phone()->pushed;
  if (version == 0) {
    QZ_WARN(DEBUG_EVSIP, "Overriding screen brightness to 70%%");
    p.brightness = OLD_VERSION_BRIGHTNESS;
    state_update_push_by_type(STATE_TYPE_OPTIONS);
  }
  int room_system = room_system_get_model();
  // For these two models only the volume step is skipped; the brightness override above has
  // already been applied.
  if (room_system == 36 || room_system == 42) {
    QZ_WARN(DEBUG_EVSIP, "Zel attached: not applying volume fixup");
    return;
  }
  uint32_t adjusted = evsip_settings_volume_fixup(p.volume_companion);
  QZ_WARN(DEBUG_EVSIP, "Adjusting device volume for new volume levels. (old=%u, new=%u)", p.volume_companion, adjusted);
  p.volume_companion = adjusted;
}

}  // namespace

// Shifts the old scale down by four steps and limits it to 0 to 6: 4 gives 0, 5 gives 1, 9 gives
// 5, and 10 or more gives 6. The first test also keeps the unsigned subtraction from wrapping.
uint32_t evsip_settings_volume_fixup(uint32_t old_volume) {
  if (old_volume <= 4) return 0;
  return old_volume >= 10 ? 6 : old_volume - 4;
}

// Handles two levels: called with GROUP_TOP it calls itself for each group, and inside a group
// every item goes to read_group_setting, so the recursion stops there.
void parse_setting_internal(const uint8_t *data, uint32_t length, uint32_t group) {
  static const char *const group_names[] = {"  CONTACTS:", "  SOUND:", "  GENERAL:"};
  if (group >= GROUP_CONTACTS && group <= GROUP_GENERAL) QZ_INFO(DEBUG_EVSIP, "%s", group_names[group - GROUP_CONTACTS]);
  uint32_t version = 0;
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    if (group != GROUP_TOP) {
      read_group_setting(group, it);
    } else if (it.key >= GROUP_CONTACTS && it.key <= GROUP_GENERAL) {
      parse_setting_internal(it.value, it.length, it.key);
    } else if (it.key == KEY_SETTINGS_VERSION) {
      if (parse_uint32(it.key, it.value, it.length, &version)) QZ_INFO(DEBUG_EVSIP, "  SETTINGS_VERSION: %u", version);
    } else {
      QZ_INFO(DEBUG_EVSIP, "  Unexpected settings group (Group: 0x%X, Len: %u)", it.key, it.length);
    }
  }
  // The walk stops at the first item that does not fit. Settings read before it stay stored, but
  // at the top level the fixups are then skipped. A bad length inside one group does not stop the
  // outer walk.
  if (at != end) {
    QZ_WARN(DEBUG_EVSIP, "  %sPHONE_SETTING_INTERNAL had invalid length (%u, extra=%ti)", group == GROUP_TOP ? "" : "  ",
            length, evsip_extra(at, end));
    return;
  }
  if (group == GROUP_TOP) apply_fixups(version);
}

void evsip_phone_settings(const evsip_parse_context *ctx, uint32_t, const uint8_t *data, uint32_t length) {
  QZ_INFO(DEBUG_EVSIP, "PHONE_SETTINGS:");
  model_pushed_settings_t &p = model_get_phone()->pushed;
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (true) {
    if (!evsip_next_inner(&at, end, &it)) {
      // With 8 or more bytes left, the walk can only have stopped because the announced length is
      // too large, and both words of the head can be read.
      if (end - at >= 8 && evsip_read_u32(at) == KEY_PHONE_SETTING_INTERNAL)
        QZ_INFO(DEBUG_EVSIP, "  PHONE_SETTING_INTERNAL size is invalid (size=%u, msg_length=%u)", evsip_read_u32(at + 4),
                length);
      break;
    }
    qz_wchar scratch[MODEL_USER_NAME_LEN];
    switch (it.key) {
      case KEY_CONTACTS_USERNAME:
        if (parse_string(it.key, p.contacts_user_name, MODEL_USER_NAME_LEN, it.value, it.length, ctx->evsip_utf8))
          QZ_INFO(DEBUG_PHONE, "  CONTACTS_USERNAME: %ls",
                  evsip_log_text(p.contacts_user_name, scratch, MODEL_USER_NAME_LEN));
        break;
      case KEY_CONTACTS_PASSWORD:
        // The password itself never reaches the log.
        if (parse_string(it.key, p.contacts_password, MODEL_USER_NAME_LEN, it.value, it.length, ctx->evsip_utf8))
          QZ_INFO(DEBUG_PHONE, "  CONTACTS_PASSWORD: %s", p.contacts_password[0] ? "set" : "unset");
        break;
      case KEY_PHONE_SETTING_INTERNAL:
        parse_setting_internal(it.value, it.length, GROUP_TOP);
        break;
      default:
        QZ_WARN(DEBUG_EVSIP, "  Unexpected value (Key: 0x%X, Len: %u)", it.key, it.length);
        break;
    }
  }
  // With 12 bytes left and a head announcing 9, extra is 8 + 9 - 12 = 5; with a single stray byte
  // it is -1.
  if (at != end)
    QZ_WARN(DEBUG_EVSIP, "  PHONE_SETTINGS had invalid length (%u, extra=%ti)", length, evsip_extra(at, end));
}

void evsip_settings_pin(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length) {
  // Zeroed because the compare and the copy below take the whole buffer, including the elements
  // after the text.
  qz_wchar pin[PIN_CAPACITY] = {};
  if (!parse_string(key, pin, PIN_CAPACITY, data, length, ctx->evsip_utf8)) return;
  // The PIN itself never reaches the log.
  size_t n = qz_wcslen(pin);
  if (n == PIN_LENGTH) {
    QZ_INFO(DEBUG_EVSIP, "SETTINGS_PIN: set");
  } else if (n == 0) {
    QZ_INFO(DEBUG_EVSIP, "SETTINGS_PIN unset");
  } else {
    QZ_WARN(DEBUG_EVSIP, "SETTINGS_PIN too short (%zu)", n);
    // A PIN of one to three characters becomes the empty PIN, which then replaces the stored one.
    std::memset(pin, 0, sizeof pin);
  }
  qz_wchar *stored = model_get_phone()->local.unlock_pin;
  // A repeated push of the same PIN ends here and causes no write to storage.
  if (std::memcmp(stored, pin, sizeof pin) == 0) return;
  std::memcpy(stored, pin, sizeof pin);
  model_settings_save_to_mmc();
}
