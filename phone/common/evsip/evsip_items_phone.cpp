// The flat PHONE_* items that describe the signed-in endpoint, and OWNER.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/time/qz_time.h"
#include "phone/net/tunnel/tunnel_queue.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller_items.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/ploop/ploop.h"
#include "phone/dictionary/dictionary.h"
#include "phone/im/im_state.h"

namespace {

// Applies single PHONE_* items and the OWNER container to the phone model, then tells the rest of
// the program what changed. parse_phone_item deals with strings, URLs, 64-bit values and ignored
// keys itself and hands other keys to u32_item, which tries a table of plain fields before its own
// switch. Values are stored before the matching state push, so whoever reacts to a push finds the
// new value in the model. parse_owner walks a container instead, storing items as they come and
// announcing the owner once the container proves to have the right length. A few items are also
// passed on to messaging as raw bytes.
enum : uint32_t {
  PHONE_ID = 0x100,
  PHONE_DND = 0x101,
  PHONE_ACTIVE_CALL = 0x102,
  PHONE_MISSED_CALLS = 0x103,
  PHONE_FORWARDING_STATE = 0x105,
  PHONE_FORWARDING_NUMBER = 0x106,
  PHONE_LINE_KEY_MODE = 0x109,
  PHONE_OFFHOOK_STATE = 0x10A,
  PHONE_AUDIO_MUTE = 0x10D,
  PHONE_LOCALE = 0x111,
  PHONE_CAPABILITY_MASK_1 = 0x118,
  PHONE_SEND_PACING = 0x119,
  PHONE_HANDSET_MIC_GAIN = 0x11B,
  PHONE_CPU_INDICATOR = 0x11C,
  PHONE_SCHEDULED_CONF_URL = 0x120,
  PHONE_SUPPORT_URL = 0x122,
  PHONE_SEND_PACING_LOCAL = 0x124,
  PHONE_USER_UID = 0x128,
  PHONE_UI_SKIN = 0x12C,
  PHONE_UI_IDLE_SCREEN = 0x12D,
  PHONE_STATUS_IM_TYPING_CONVERSATION = 0x13A,
  PHONE_DND_END_TIME = 0x13D,
  INVITEE_STATUS = 0x181,

  CONTACT_ENTITY_UID = 0xB24,
  OWNER_TEXT_1 = 0xB31,
  OWNER_TEXT_2 = 0xB32,
  CONTACT_ORG_UID = 0xB35,
  CONTACT_STORAGE_URI_PREFIX = 0xB36,
};

// Bits of PHONE_CAPABILITY_MASK_1 kept as flags: 0 to 12 and 16.
constexpr uint32_t CAPABILITY_FLAG_BITS = 0x00011FFFu;
// Bits 14 and 15 lie outside CAPABILITY_FLAG_BITS, so they never show up in capability_mask_1;
// capability_mask acts on them directly. A mask of 0x0001C001 has both set, yet is stored as
// 0x00010001.
constexpr uint32_t CAPABILITY_1_SSHD = 1u << 14;
constexpr uint32_t CAPABILITY_1_ENABLE_SMART_LAYOUTS = 1u << 15;
// The result of dictionary_locale_to_language that phone_locale takes to mean no match. It has to
// stay in step with the dictionary's numbering.
constexpr uint32_t LANGUAGE_UNKNOWN = 23;
constexpr size_t URL_SIZE = 1024;

// Shares its number space with the STATE_TYPE values, so a state type equal to 0 could not be
// pushed through push().
constexpr int NO_PUSH = 0;

// Items that store one u32 and push at most one state.
struct plain_item {
  uint32_t key;
  // A pointer to member lets one loop in u32_item write any of these fields. It fits only uint32_t
  // members of model_phone_t; a field of another width needs its own case in the switch.
  uint32_t model_phone_t::*field;
  int push;
};

// Searched before the switch in u32_item, so a key listed here never reaches a case there. An item
// that must convert its value or push two states belongs in the switch instead.
const plain_item plain_items[] = {
    {PHONE_ID, &model_phone_t::id, STATE_TYPE_ENDPOINT},
    {PHONE_MISSED_CALLS, &model_phone_t::missed_calls, STATE_TYPE_ENDPOINT},
    {0x104, &model_phone_t::message_count, STATE_TYPE_ENDPOINT},
    {0x107, &model_phone_t::forwarding_availability, STATE_TYPE_ENDPOINT},
    {0x108, &model_phone_t::vvm_availability, NO_PUSH},
    {0x10B, &model_phone_t::use_headset, STATE_TYPE_ENDPOINT},
    {0x10E, &model_phone_t::video_mute, STATE_TYPE_VIDEO},
    {0x10F, &model_phone_t::personal_contacts_type, NO_PUSH},
    {0x112, &model_phone_t::send_bandwidth, STATE_TYPE_OPTIONS},
    {0x113, &model_phone_t::receive_bandwidth, STATE_TYPE_OPTIONS},
    {0x114, &model_phone_t::phone_status, STATE_TYPE_ACCOUNT},
    {0x117, &model_phone_t::power_line_frequency, STATE_TYPE_VIDEO},
    {0x11A, &model_phone_t::connection_indicator, STATE_TYPE_OPTIONS},
    {0x125, &model_phone_t::screen_dim_timeout, NO_PUSH},
    {0x12A, &model_phone_t::adjunct_screen_standby_timeout, NO_PUSH},
    {0x12B, &model_phone_t::adjunct_camera_standby_timeout, NO_PUSH},
    {0x12E, &model_phone_t::camera_resolution, NO_PUSH},
    {INVITEE_STATUS, &model_phone_t::invitee_status, NO_PUSH},
};

// Never returns null, because the result goes straight into %s; a key the catalogue lacks is shown
// as "?".
const char *item_name(uint32_t key) {
  const evsip_catalogue_entry *entry = evsip_catalogue_find(key);
  return entry ? entry->name : "?";
}

// The default stands for CONTACT_AVATAR_SEQ, the one key left of those parse_owner passes in. A
// further ignored key needs its own case here, or it would be logged under that name.
const char *owner_ignored_name(uint32_t key) {
  switch (key) {
    case CONTACT_ENTITY_TYPE:
      return "CONTACT_ENTITY_TYPE";
    case CONTACT_AVATAR_PORTS:
      return "CONTACT_AVATAR_PORTS";
    case CONTACT_ORG_UID:
      return "CONTACT_ORG_UID";
    case CONTACT_STORAGE_URI_PREFIX:
      return "CONTACT_STORAGE_URI_PREFIX";
    case CONTACT_AVATAR_TYPE:
      return "CONTACT_AVATAR_TYPE";
    default:
      return "CONTACT_AVATAR_SEQ";
  }
}

void push(int type) {
  if (type != NO_PUSH) state_update_push_by_type(type);
}

void phone_locale(uint32_t locale) {
  QZ_INFO(DEBUG_EVSIP, "PHONE_LOCALE: %u", locale);
  uint32_t language = dictionary_locale_to_language(locale);
  // An unknown locale leaves both the active language and the saved one as they are.
  if (language == LANGUAGE_UNKNOWN) {
    QZ_WARN(DEBUG_EVSIP, "Unknown locale (%i)", static_cast<int>(locale));
    return;
  }
  uint32_t active = dictionary_get_language();
  // The active language and the saved hint are compared separately because they can differ: the
  // right language may already be showing while the settings still hold another.
  if (active != language) {
    char from[64], to[64];
    QZ_INFO(DEBUG_PHONE, "Change language from %s to %s", dictionary_debug_language_lookup(active, from, sizeof from),
            dictionary_debug_language_lookup(language, to, sizeof to));
    dictionary_set_language(language);
  }
  model_phone_t *phone = model_get_phone();
  // Settings are written only when the hint really changes, so a locale that is sent again costs
  // no write to storage.
  if (phone->local.language != language) {
    QZ_INFO(DEBUG_PHONE, "Save language hint to MMC");
    phone->local.language = language;
    model_settings_save_to_mmc();
  }
}

// Takes the decoded mask for the model and also the raw item, which is needed for the forward to
// messaging at the end.
void capability_mask(const uint8_t *data, uint32_t length, uint32_t mask) {
  model_phone_t *phone = model_get_phone();
  QZ_INFO(DEBUG_EVSIP, "PHONE_CAPABILITY_MASK_1: 0x%8.8X", mask);
  phone->capability_mask_1 = mask & CAPABILITY_FLAG_BITS;
  // A set bit enables the daemon; a clear bit does nothing here.
  if (mask & CAPABILITY_1_SSHD) controller_sshd_enable();
  uint8_t smart = (mask & CAPABILITY_1_ENABLE_SMART_LAYOUTS) ? 1 : 0;
  // Both sides are 0 or 1, so the video device is updated only when the feature flips, not each
  // time the mask arrives.
  if (smart != phone->smart_layout_feature) {
    QZ_INFO(DEBUG_EVSIP, "CAPABILITY_1_ENABLE_SMART_LAYOUTS: %d", smart);
    phone->smart_layout_feature = smart;
    controller_pbx_update_video_device();
  }
  // Set before the pushes, so that whoever they wake already sees that the capabilities have
  // arrived.
  phone->capabilities_received = 1;
  for (int type : {STATE_TYPE_ENDPOINT, STATE_TYPE_ACCOUNT, STATE_TYPE_IM, STATE_TYPE_ZEL})
    state_update_push_by_type(type);
  // Messaging gets the item's own bytes, including the bits masked out of capability_mask_1.
  state_update_push_im(PHONE_CAPABILITY_MASK_1, data, length);
}

// 0 is neither a rate nor "off" (-1) for the tunnel: the item is ignored.
void send_pacing(const char *name, uint32_t value, uint32_t *stored, void (*set)(int64_t)) {
  QZ_INFO(DEBUG_EVSIP, "%s: %u", name, value);
  if (value == 0) {
    QZ_WARN(DEBUG_EVSIP, "%s of 0 ignored", name);
    return;
  }
  *stored = value;
  set(value == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(value));
}

void url_item(uint32_t key, const uint8_t *data, uint32_t length) {
  char url[URL_SIZE];
  // The text has to pass two gates before it is posted: parse_url must accept it into the
  // 1024-byte buffer, and evsip_url_is_web must then accept the result. Failing either one posts
  // nothing.
  if (!parse_url(key, url, sizeof url, data, length)) return;
  QZ_INFO(DEBUG_EVSIP, "%s: %s", item_name(key), url);
  // Only web pages are ever opened from what the service names.
  if (!evsip_url_is_web(url)) {
    QZ_WARN(DEBUG_EVSIP, "%s is not an http or https URL: not opened", item_name(key));
    return;
  }
  ploop_message_post_p_copied(PMSG_URL_RECEIVED, url, length);
}

void enum_item(const char *name, const char *enumeration, uint32_t value, uint32_t *stored, uint32_t max) {
  *stored = value;
  // Here 0 is a valid state, and the value is stored whatever it is. With max 3, a 3 is logged by
  // name, while a 4 is kept but logged as invalid.
  if (value <= max) QZ_INFO(DEBUG_EVSIP, "%s: %s", name, evsip_enum_name(enumeration, value));
  else QZ_WARN(DEBUG_EVSIP, "%s: Invalid state (%u)", name, value);
}

// False means the key is not known here, and the caller then reports it. A value that does not
// parse returns true, as there is nothing more to do with the item.
bool u32_item(uint32_t key, const uint8_t *data, uint32_t length) {
  uint32_t value;
  if (!parse_uint32(key, data, length, &value)) return true;
  model_phone_t *phone = model_get_phone();
  for (const plain_item &item : plain_items) {
    if (item.key != key) continue;
    phone->*item.field = value;
    QZ_INFO(DEBUG_EVSIP, "%s: %u", item_name(key), value);
    push(item.push);
    // Missed calls also go to messaging as the raw item, on top of the endpoint push from the
    // table.
    if (key == PHONE_MISSED_CALLS) state_update_push_im(key, data, length);
    // Runs after the store above, so the invites are worked out from the new status.
    if (key == INVITEE_STATUS) controller_invites_update();
    return true;
  }
  switch (key) {
    case PHONE_DND:
      // Reduced to 0 or 1, so a value of 5 is stored as 1.
      phone->dnd = value != 0;
      QZ_INFO(DEBUG_EVSIP, "PHONE_DND: %s", value ? "true" : "false");
      push(STATE_TYPE_ENDPOINT), push(STATE_TYPE_ACCOUNT);
      return true;
    case PHONE_ACTIVE_CALL:
      // The id is resolved once, now, so the call has to be in the model already. An id that finds
      // no call leaves the pointer null; that draws a warning unless the id is 0, which is
      // accepted as no active call.
      phone->active_call = model_find_call(value);
      QZ_INFO(DEBUG_EVSIP, "PHONE_ACTIVE_CALL: %u", value);
      if (value != 0 && !phone->active_call)
        QZ_WARN(DEBUG_EVSIP, "Invalid active call (call with id %u does not exist)", value);
      push(STATE_TYPE_CALLS);
      return true;
    case PHONE_FORWARDING_STATE:
      enum_item("PHONE_FORWARDING_STATE", "forwardingStates", value, &phone->forwarding_state, 3);
      push(STATE_TYPE_ENDPOINT);
      return true;
    case PHONE_OFFHOOK_STATE:
      enum_item("PHONE_OFFHOOK_STATE", "offHookStates", value, &phone->offhook_state, 4);
      push(STATE_TYPE_ENDPOINT);
      return true;
    case PHONE_AUDIO_MUTE:
      // A nonzero value stamps audio_mute_time and 0 stamps audio_unmute_time. The other stamp is
      // left alone, so the model keeps the latest time of each.
      phone->audio_mute = value;
      *(value ? &phone->audio_mute_time : &phone->audio_unmute_time) = time_internal_clock();
      QZ_INFO(DEBUG_EVSIP, "PHONE_AUDIO_MUTE: %u", value);
      push(STATE_TYPE_AUDIO);
      return true;
    case PHONE_LOCALE:
      phone_locale(value);
      return true;
    case PHONE_CAPABILITY_MASK_1:
      capability_mask(data, length, value);
      return true;
    // The field keeps the raw number, while the tunnel's setter receives -1 for 0xFFFFFFFF.
    // PHONE_SEND_PACING drives the WAN rate and PHONE_SEND_PACING_LOCAL the LAN rate.
    case PHONE_SEND_PACING:
      send_pacing("PHONE_SEND_PACING", value, &phone->send_pacing, tunnel_set_wan_pacing_bit_rate);
      return true;
    case PHONE_SEND_PACING_LOCAL:
      send_pacing("PHONE_SEND_PACING_LOCAL", value, &phone->send_pacing_local, tunnel_set_lan_pacing_bit_rate);
      return true;
    case PHONE_CPU_INDICATOR:
      // A received 1 is stored as 2, so the model cannot tell the two apart; other values are kept
      // as they came. The log shows the received number.
      phone->cpu_indicator = value == 1 ? 2 : value;
      QZ_INFO(DEBUG_EVSIP, "PHONE_CPU_INDICATOR: %u", value);
      return true;
    case PHONE_UI_SKIN:
      QZ_INFO(DEBUG_EVSIP, "PHONE_UI_SKIN: %u", value);
      if (value >= 2) QZ_WARN(DEBUG_EVSIP, "Unknown PHONE_UI_SKIN, using 1.");
      if (value) QZ_WARN(DEBUG_EVSIP, "Phone re-skin not supported.");
      phone->ui_skin = 0;
      return true;
    case PHONE_UI_IDLE_SCREEN:
      QZ_INFO(DEBUG_EVSIP, "PHONE_UI_IDLE_SCREEN: %u", value);
      if (value >= 2) QZ_WARN(DEBUG_EVSIP, "Unknown PHONE_UI_IDLE_SCREEN, using 1.");
      // Any nonzero value selects the classic screen: a 5 is warned about and then treated like 1.
      phone->classic_idle_screen = value != 0;
      return true;
    default:
      return false;
  }
}

}  // namespace

void parse_phone_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length) {
  model_phone_t *phone = model_get_phone();
  switch (key) {
    // Known keys the phone makes no use of. Naming them here has them logged as ignored instead of
    // unexpected.
    case PHONE_LINE_KEY_MODE:
    case PHONE_HANDSET_MIC_GAIN:
    case PHONE_USER_UID:
      evsip_ignoring(item_name(key), key, length);
      return;
    case PHONE_FORWARDING_NUMBER: {
      // Parsed straight into the model, in the text encoding the message's context gives. On
      // failure no push is sent.
      bool ok = parse_string(key, phone->forwarding_number, MODEL_TEXT_LEN, data, length, ctx->evsip_utf8);
      if (!ok) return;
      // The log version of the number is built in its own buffer, apart from the model's text.
      qz_wchar shown[MODEL_TEXT_LEN];
      QZ_INFO(DEBUG_PHONE, "PHONE_FORWARDING_NUMBER: %ls", evsip_log_text(phone->forwarding_number, shown, MODEL_TEXT_LEN));
      push(STATE_TYPE_ENDPOINT);
      return;
    }
    case PHONE_SCHEDULED_CONF_URL:
    case PHONE_SUPPORT_URL:
      url_item(key, data, length);
      return;
    // Needs 64 bits, so it cannot go through u32_item. It is stored without a push.
    case PHONE_STATUS_IM_TYPING_CONVERSATION: {
      uint64_t value;
      if (!parse_uint64(key, data, length, &value)) return;
      phone->typing_conversation = value;
      QZ_INFO(DEBUG_EVSIP, "PHONE_STATUS_IM_TYPING_CONVERSATION: %llu", static_cast<unsigned long long>(value));
      return;
    }
    // Signed 64-bit, unlike the u32 items, and shown with the account state.
    case PHONE_DND_END_TIME: {
      int64_t value;
      if (!parse_int64(key, data, length, &value)) return;
      phone->dnd_end_time = value;
      QZ_INFO(DEBUG_EVSIP, "PHONE_DND_END_TIME: %lld", static_cast<long long>(value));
      push(STATE_TYPE_ACCOUNT);
      return;
    }
    default:
      // The last stop: a key that neither this switch nor u32_item knows is reported as
      // unexpected.
      if (!u32_item(key, data, length)) evsip_unexpected(key, length);
      return;
  }
}

// The context goes unused, since the one string parsed with an encoding flag has its encoding
// fixed. Items missing from the container leave the owner's earlier values in place.
void parse_owner(const evsip_parse_context *, uint32_t key, const uint8_t *data, uint32_t length) {
  model_owner_t *owner = &model_get_phone()->owner;
  char buffer[256];
  evsip_log_line line(buffer, sizeof buffer, "OWNER:");
  evsip_walk walk(data, length);
  while (walk.next()) {
    const uint8_t *value = walk.value;
    uint32_t n = walk.length;
    switch (walk.key) {
      case CONTACT_ENTITY_UID:
        // The copy takes exactly sizeof owner->uid bytes, so a shorter or longer item is skipped
        // and an earlier uid stays valid.
        if (n != sizeof owner->uid) {
          QZ_WARN(DEBUG_EVSIP, "CONTACT_ENTITY_UID size is invalid (%u, msg_length=%u)", n, length);
          break;
        }
        memcpy(owner->uid, value, sizeof owner->uid);
        owner->uid_valid = 1;
        break;
      case CONTACT_AVATAR_INITIALS:
        // Always UTF-8, whatever the message's version.
        if (parse_string(walk.key, owner->initials, MODEL_TEXT_LEN, value, n, true)) {
          // Initials and colour share this flag, so it says that at least one of them has been
          // received.
          owner->avatar_data_present = 1;
          qz_wchar shown[MODEL_TEXT_LEN];
          line.add(" initials=%ls", evsip_log_text(owner->initials, shown, MODEL_TEXT_LEN));
        }
        break;
      case CONTACT_AVATAR_COLOUR:
        if (parse_uint32(walk.key, value, n, &owner->colour)) {
          owner->avatar_data_present = 1;
          line.add(" colour=%u", owner->colour);
        }
        break;
      case OWNER_TEXT_1: {
        bytebuf bb;
        // The reader is limited to the item's n bytes, and the read is given the size of the
        // destination as well.
        bytebuf_init(&bb, const_cast<uint8_t *>(value), n, BYTEBUF_BIG_ENDIAN);
        bytebuf_read_truncatable_string(&bb, owner->text1, sizeof owner->text1);
        owner->text1_present = 1;
        break;
      }
      case OWNER_TEXT_2: {
        bytebuf bb;
        bytebuf_init(&bb, const_cast<uint8_t *>(value), n, BYTEBUF_BIG_ENDIAN);
        bytebuf_read_string(&bb, owner->text2, sizeof owner->text2);
        owner->text2_present = 1;
        break;
      }
      case CONTACT_ENTITY_TYPE:
      case CONTACT_AVATAR_PORTS:
      case CONTACT_ORG_UID:
      case CONTACT_STORAGE_URI_PREFIX:
      case CONTACT_AVATAR_TYPE:
      case CONTACT_AVATAR_SEQ:
        // Messaging reads these from the forwarded container.
        evsip_ignoring(owner_ignored_name(walk.key), walk.key, n);
        break;
      default:
        evsip_unexpected(walk.key, n);
        break;
    }
  }
  line.log();
  // The items were stored during the walk whatever the outcome. Conference authentication, the
  // state pushes and the owner message happen only if the walk ended exactly at the container's
  // last byte.
  if (walk.exact()) {
    // uid_valid goes along because a container may arrive without a uid; it tells whether the uid
    // bytes were ever filled in.
    controller_conference_init_auth(owner->uid, owner->uid_valid);
    for (int type : {STATE_TYPE_ENDPOINT, STATE_TYPE_LINE, STATE_TYPE_ACCOUNT}) state_update_push_by_type(type);
    ploop_message_post_i(PMSG_EVSIP_OWNER_RECEIVED, 1);
  } else {
    evsip_invalid_length("OWNER", length, walk.extra());
  }
  // Forwarded even when the length was wrong, so messaging does its own parsing of the raw
  // container.
  state_update_push_im(key, data, length);
}
