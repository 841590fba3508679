/*
 * Takes a message from the PBX apart and routes its items to the code that acts on them.
 * controller_message_parse reads the header into a context on the stack, and the message type then
 * selects one of two walks. A reply is walked item by item: each key is looked up in the sorted
 * catalogue, and dispatch calls the entry's handler or acts on its kind. A tunneled message skips
 * the catalogue and goes to the voicemail items, provided its id is that of the voicemail tunnel.
 * The context carries state from one item to later ones, so the order of items in a message
 * matters.
 */
#include "phone/common/evsip/evsip_parse.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/hash/hex.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "phone/action/action_state.h"
#include "phone/common/evsip/controller_message.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_lists.h"
#include "phone/im/im_state.h"

namespace {

// Sorted by key: looked up by binary search.
const evsip_catalogue_entry catalogue[] = {
    {1, "TIME", EVSIP_ITEM_TIME},
    {256, "PHONE_ID", EVSIP_ITEM_U32, parse_phone_item},
    {257, "PHONE_DND", EVSIP_ITEM_BOOL, parse_phone_item},
    {258, "PHONE_ACTIVE_CALL", EVSIP_ITEM_U32, parse_phone_item},
    {259, "PHONE_MISSED_CALLS", EVSIP_ITEM_U32, parse_phone_item},
    {260, "PHONE_MESSAGE_COUNT", EVSIP_ITEM_U32, parse_phone_item},
    {261, "PHONE_FORWARDING_STATE", EVSIP_ITEM_U32, parse_phone_item},
    {262, "PHONE_FORWARDING_NUMBER", EVSIP_ITEM_STRING, parse_phone_item},
    {263, "PHONE_FORWARDING_AVAILABILITY", EVSIP_ITEM_U32, parse_phone_item},
    {264, "PHONE_VVM_AVAILABILITY", EVSIP_ITEM_U32, parse_phone_item},
    {265, "PHONE_LINE_KEY_MODE", EVSIP_ITEM_IGNORED, parse_phone_item},
    {266, "PHONE_OFFHOOK_STATE", EVSIP_ITEM_U32, parse_phone_item},
    {267, "PHONE_USE_HEADSET", EVSIP_ITEM_U32, parse_phone_item},
    {269, "PHONE_AUDIO_MUTE", EVSIP_ITEM_U32, parse_phone_item},
    {270, "PHONE_VIDEO_MUTE", EVSIP_ITEM_U32, parse_phone_item},
    {271, "PHONE_PERSONAL_CONTACTS_TYPE", EVSIP_ITEM_U32, parse_phone_item},
    {273, "PHONE_LOCALE", EVSIP_ITEM_U32, parse_phone_item},
    {274, "PHONE_BANDWIDTH_SEND", EVSIP_ITEM_U32, parse_phone_item},
    {275, "PHONE_BANDWIDTH_RECV", EVSIP_ITEM_U32, parse_phone_item},
    {276, "PHONE_STATUS", EVSIP_ITEM_U32, parse_phone_item},
    {279, "PHONE_POWER_LINE_FREQUENCY", EVSIP_ITEM_U32, parse_phone_item},
    {280, "PHONE_CAPABILITY_MASK_1", EVSIP_ITEM_U32, parse_phone_item},
    {281, "PHONE_SEND_PACING", EVSIP_ITEM_U32, parse_phone_item},
    {282, "PHONE_CONNECTION_INDICATOR", EVSIP_ITEM_U32, parse_phone_item},
    {283, "PHONE_HANDSET_MIC_GAIN", EVSIP_ITEM_IGNORED, parse_phone_item},
    {284, "PHONE_CPU_INDICATOR", EVSIP_ITEM_U32, parse_phone_item},
    {288, "PHONE_SCHEDULED_CONF_URL", EVSIP_ITEM_URL, parse_phone_item},
    {290, "PHONE_SUPPORT_URL", EVSIP_ITEM_URL, parse_phone_item},
    {292, "PHONE_SEND_PACING_LOCAL", EVSIP_ITEM_U32, parse_phone_item},
    {293, "PHONE_SCREEN_DIM_TIMEOUT", EVSIP_ITEM_U32, parse_phone_item},
    {296, "PHONE_USER_UID", EVSIP_ITEM_IGNORED, parse_phone_item},
    {298, "PHONE_ADJUNCT_SCREEN_STANDBY_TIMEOUT", EVSIP_ITEM_U32, parse_phone_item},
    {299, "PHONE_ADJUNCT_CAMERA_STANDBY_TIMEOUT", EVSIP_ITEM_U32, parse_phone_item},
    {300, "PHONE_UI_SKIN", EVSIP_ITEM_U32, parse_phone_item},
    {301, "PHONE_UI_IDLE_SCREEN", EVSIP_ITEM_U32, parse_phone_item},
    {302, "PHONE_CAMERA_RESOLUTION", EVSIP_ITEM_U32, parse_phone_item},
    {307, "OWNER", EVSIP_ITEM_CONTAINER, parse_owner},
    {314, "PHONE_STATUS_IM_TYPING_CONVERSATION", EVSIP_ITEM_U64, parse_phone_item},
    {317, "PHONE_DND_END_TIME", EVSIP_ITEM_I64, parse_phone_item},
    {385, "INVITEE_STATUS", EVSIP_ITEM_U32, parse_phone_item},
    {448, "VIDEO_INPUT", EVSIP_ITEM_CONTAINER, evsip_video_input_item},
    {464, "PRESENTATION_HELP", EVSIP_ITEM_CONTAINER, evsip_video_input_item},
    {512, "LINE", EVSIP_ITEM_CONTAINER, parse_line},
    {640, "MEET_ME", EVSIP_ITEM_CONTAINER, parse_meetme},
    {704, "SCHEDULED_CONF", EVSIP_ITEM_CONTAINER, parse_scheduled_conf},
    {768, "CALL", EVSIP_ITEM_CONTAINER, parse_call},
    {1280, "MEDIA", EVSIP_ITEM_CONTAINER, parse_media},
    {1344, "MEDIA_CAMERA_CONTROL", EVSIP_ITEM_CONTAINER, parse_camera_control},
    {1408, "MEDIA_TONE", EVSIP_ITEM_U32, parse_media_tone},
    {1424, "MEDIA_TUNNEL", EVSIP_ITEM_CONTAINER, evsip_media_tunnel_item},
    {1440, "TUNNEL_STATS", EVSIP_ITEM_CONTAINER, evsip_media_tunnel_item},
    {1520, "BANDWIDTH_TEST", EVSIP_ITEM_CONTAINER, evsip_media_tunnel_item},
    {1664, "CAMERA_PRESET", EVSIP_ITEM_CONTAINER, evsip_camera_item},
    {1667, "CAMERA_GO_TO_PRESET", EVSIP_ITEM_U32, evsip_camera_item},
    {1681, "CAMERA_POSITION_REQ_ID", EVSIP_ITEM_U32, evsip_camera_item},
    {1792, "REMOVE_LINE", EVSIP_ITEM_FIXED8, evsip_remove_item},
    {1793, "REMOVE_PARTICIPANT", EVSIP_ITEM_FIXED8, evsip_remove_item},
    {1794, "REMOVE_CALL", EVSIP_ITEM_FIXED4, evsip_remove_item},
    {1795, "REMOVE_MEDIA_STREAM", EVSIP_ITEM_FIXED12, evsip_remove_item},
    {1796, "REMOVE_CONTACT", EVSIP_ITEM_FIXED8, evsip_remove_contact},
    {1798, "REMOVE_MEDIA_TUNNEL", EVSIP_ITEM_FIXED4, evsip_remove_item},
    {1799, "REMOVE_SCHEDULED_CONF", EVSIP_ITEM_FIXED4, evsip_remove_item},
    {1800, "REMOVE_CAMERA_PRESET", EVSIP_ITEM_U32, evsip_remove_item},
    {2304, "MISC_REBOOT", EVSIP_ITEM_U32, evsip_misc_item},
    {2305, "MISC_DISABLE_MEDIA_STATS", EVSIP_ITEM_BOOL, evsip_misc_item},
    {2306, "MISC_ECHO_SEQ", EVSIP_ITEM_ECHO_SEQ},
    {2307, "MISC_PERFORM_BANDWIDTH_TEST", EVSIP_ITEM_IGNORED, evsip_misc_item},
    {2308, "MISC_UPLOAD_LOGS", EVSIP_ITEM_ANY, evsip_misc_item},
    {2309, "MISC_MEDIA_STATS_INTERVAL", EVSIP_ITEM_FIXED8, evsip_misc_item},
    {2310, "MISC_SOFT_REBOOT", EVSIP_ITEM_U32, evsip_misc_item},
    {2311, "MISC_MIRACAST_NAME", EVSIP_ITEM_STRING, evsip_misc_item},
    {2312, "MISC_WIFI_CONTENT_ICON", EVSIP_ITEM_U32, evsip_misc_item},
    {2313, "MISC_WIFI_CONTENT_LABEL", EVSIP_ITEM_STRING, evsip_misc_item},
    {2314, "MISC_FETCH_FIRMWARE", EVSIP_ITEM_IGNORED, evsip_misc_item},
    {2432, "MISC_PERFORM_MTR", EVSIP_ITEM_CONTAINER, evsip_tunnel_item},
    {2560, "CONTACT_REQUEST_ID", EVSIP_ITEM_REQUEST_ID},
    {2570, "CONTACT_VIEW_INVALIDATE", EVSIP_ITEM_CONTACT_VIEW_INVALIDATE},
    {2572, "DIAL_RESPONSE", EVSIP_ITEM_CONTAINER, evsip_dial_response},
    {2814, "CONTACT_IM_MEMBER", EVSIP_ITEM_CONTACTS},
    {2815, "CONTACT_IM_CONVERSATION", EVSIP_ITEM_CONTACTS},
    {2816, "CONTACT_GLOBAL", EVSIP_ITEM_CONTAINER, evsip_contact_entry},
    {2817, "CONTACT_PERSONAL", EVSIP_ITEM_CONTAINER, evsip_contact_entry},
    {2818, "CONTACT_RECENT", EVSIP_ITEM_CONTAINER, evsip_contact_entry},
    {2819, "CONTACT_FAVOURITE", EVSIP_ITEM_CONTAINER, evsip_contact_entry},
    {2849, "CONTACT_RECENT_EMAIL", EVSIP_ITEM_CONTACTS},
    {2854, "CONTACT_DIALSTRING", EVSIP_ITEM_CONTACTS},
    {2944, "CONTACT_LIST_INFO", EVSIP_ITEM_CONTAINER, evsip_contact_list_info},
    {2950, "CONTACT_LIST_END", EVSIP_ITEM_CONTACTS},
    {3072, "PHONE_SETTINGS", EVSIP_ITEM_CONTAINER, evsip_phone_settings},
    {3076, "SETTINGS_PIN", EVSIP_ITEM_STRING, evsip_settings_pin},
    {3328, "EVSIP_TUNNEL", EVSIP_ITEM_CONTAINER, evsip_tunnel_item},
    {4096, "ATTACHED_DEVICE_SETTINGS", EVSIP_ITEM_CONTAINER, evsip_tunnel_item},
    {4608, "API_AUTH", EVSIP_ITEM_API_AUTH},
    {5120, "IM_ITEM", EVSIP_ITEM_IM},
    {5200, "IM_ITEM", EVSIP_ITEM_IM},
    {5205, "IM_ITEM", EVSIP_ITEM_IM},
    {5215, "IM_ITEM", EVSIP_ITEM_IM},
    {5216, "IM_ITEM", EVSIP_ITEM_IM},
    {5217, "IM_VIEW_INVALIDATED", EVSIP_ITEM_IM_VIEW_INVALIDATED},
    {5220, "IM_END_OF_RESPONSES", EVSIP_ITEM_IM},
    {5280, "IM_ITEM", EVSIP_ITEM_IM},
    {5632, "NOTIFICATION", EVSIP_ITEM_NOTIFICATION},
    {5888, "TUNNEL_MINIMUM_BANDWIDTH", EVSIP_ITEM_CONTAINER, evsip_tunnel_item},
};

// The two containers that parse_tunneled names in its log when they do not fit. The first is also
// in the catalogue, as 3328; the second has no entry there and is known to the tunneled walk
// alone.
constexpr uint32_t KEY_EVSIP_TUNNEL = 0xD00;
constexpr uint32_t KEY_VVM_MESSAGE = 0xF80;

// Lets callers skip building costly log text that would be thrown away. A relaxed load is enough,
// as no other data depends on the level being seen in order.
bool log_enabled(int32_t level) { return level <= debug_max_runtime_level.load(std::memory_order_relaxed); }

void unexpected(uint32_t key, uint32_t length) {
  QZ_WARN(DEBUG_EVSIP, "Unexpected value (Key: 0x%X, Len: %u)", key, length);
}

// Items whose parsers are not built yet are checked by kind and skipped.
void check_kind(const evsip_catalogue_entry *entry, const uint8_t *data, uint32_t length) {
  uint32_t u32;
  uint64_t u64;
  switch (entry->kind) {
    case EVSIP_ITEM_U32:
    case EVSIP_ITEM_BOOL:
      if (!parse_uint32(entry->key, data, length, &u32)) return;
      break;
    case EVSIP_ITEM_U64:
    case EVSIP_ITEM_I64:
      if (!parse_uint64(entry->key, data, length, &u64)) return;
      break;
    case EVSIP_ITEM_FIXED4:
    case EVSIP_ITEM_FIXED8:
    case EVSIP_ITEM_FIXED12: {
      // Only the three fixed-size kinds get here, so what is neither 4 nor 8 bytes must be the
      // 12-byte one.
      uint32_t want = entry->kind == EVSIP_ITEM_FIXED4 ? 4 : entry->kind == EVSIP_ITEM_FIXED8 ? 8 : 12;
      if (length != want) {
        QZ_WARN(DEBUG_EVSIP, "Expect %s to have length %u", entry->name, want);
        return;
      }
      break;
    }
    case EVSIP_ITEM_CONTAINER:
      if (!evsip_check_container(entry->name, data, length)) return;
      break;
    default:
      break;
  }
  QZ_DEBUG(DEBUG_EVSIP, "%s (key=0x%X, length=%u) not handled", entry->name, entry->key, length);
}

void log_unexpected_view_invalidated(const evsip_parse_context *ctx) {
  // Tested first because the hex dump below covers the whole message, header included.
  if (!log_enabled(DEBUG_LEVEL_WARNING)) return;
  size_t size = static_cast<size_t>(ctx->end - ctx->start);
  // Two digits per byte and one more character for the terminator: a 100-byte message takes 201.
  std::string hex(2 * size + 1, '\0');
  binary_to_hex_string(hex.data(), hex.size(), ctx->start, size);
  QZ_WARN(DEBUG_EVSIP, "Unexpected IM_VIEW_INVALIDATED, EVSIP msg: %s", hex.c_str());
}

// Acts on one item whose value the caller has already checked against the end of the message. A
// handler in the catalogue entry always wins; the kind decides only for entries without one. Some
// kinds just leave a note in the context for later items or for the end of parse_reply, while
// others forward the raw bytes.
void dispatch(evsip_parse_context *ctx, const evsip_catalogue_entry *entry, const uint8_t *data, uint32_t length) {
  uint32_t key = entry->key;
  if (entry->handler) {
    entry->handler(ctx, key, data, length);
    return;
  }
  switch (entry->kind) {
    case EVSIP_ITEM_TIME:
      parse_time(data, length);
      return;
    case EVSIP_ITEM_ECHO_SEQ: {
      uint32_t seq;
      if (!parse_uint32(key, data, length, &seq)) return;
      QZ_INFO(DEBUG_EVSIP, "MISC_ECHO_SEQ: %u", seq);
      // Only remembered here. parse_reply answers once after the walk, so with several of these
      // items the last sequence number is the one echoed.
      ctx->has_echo = true;
      ctx->echo_sequence = seq;
      return;
    }
    case EVSIP_ITEM_REQUEST_ID: {
      uint32_t id;
      if (!parse_uint32(key, data, length, &id)) return;
      QZ_INFO(DEBUG_EVSIP, "CONTACT_REQUEST_ID: %u", id);
      // Holds for the contact items that follow in the same message, until another request id
      // replaces it. Contact items ahead of it are pushed with the value set at the start of
      // parse_reply.
      ctx->message_request_id = id;
      return;
    }
    case EVSIP_ITEM_CONTACT_VIEW_INVALIDATE:
      // Remembered for the IM_VIEW_INVALIDATED item that is expected to follow. The push itself
      // uses 0 as request id, whatever id the message has announced.
      ctx->view_invalidated = true;
      state_update_push_contacts(key, 0, data, length, ctx->evsip_utf8);
      return;
    case EVSIP_ITEM_CONTACTS:
      state_update_push_contacts(key, ctx->message_request_id, data, length, ctx->evsip_utf8);
      return;
    case EVSIP_ITEM_API_AUTH:
      action_auth_message(key, data, length);
      return;
    case EVSIP_ITEM_IM:
      state_update_push_im(key, data, length);
      return;
    case EVSIP_ITEM_IM_VIEW_INVALIDATED:
      // Without an earlier CONTACT_VIEW_INVALIDATE in this message the item is logged as
      // unexpected, but it is pushed all the same.
      if (!ctx->view_invalidated) log_unexpected_view_invalidated(ctx);
      state_update_push_im(key, data, length);
      // Each contact invalidation covers one IM item: a second IM_VIEW_INVALIDATED needs a new one
      // before it or is logged.
      ctx->view_invalidated = false;
      return;
    case EVSIP_ITEM_NOTIFICATION:
      state_update_push_notification(key, data, length);
      return;
    // Fallback for an entry that has neither a handler nor a kind dealt with above.
    default:
      check_kind(entry, data, length);
      return;
  }
}

// Reads the next item head at *at; false when the walk ends. The value is
// checked against the end before anything reads it, forwarded and
// fixed-size items included.
bool next_item(const uint8_t *end, const uint8_t *at, uint32_t *key, uint32_t *length) {
  // A head is eight bytes, four for the key and four for the length. A rest of one to seven bytes
  // ends the walk without a warning.
  if (end - at < 8) return false;
  *key = evsip_read_u32(at);
  *length = evsip_read_u32(at + 4);
  return true;
}



// Compares the length with the bytes left instead of adding it to the pointer, which could run out
// of the buffer or wrap around. With 10 bytes left, a length of 10 fits and 0xFFFFFFFF does not;
// an empty value at the very end fits too. The caller has read a whole head first, so the
// difference is never negative.
bool value_fits(const uint8_t *value, const uint8_t *end, uint32_t length) {
  return static_cast<uint64_t>(end - value) >= length;
}

// The entry may be null, for a key missing from the catalogue or for a call from the tunneled
// walk; the key is then logged as a number.
void warn_overrun(const evsip_catalogue_entry *entry, uint32_t key, uint32_t length, size_t size) {
  if (entry && entry->kind == EVSIP_ITEM_CONTAINER)
    QZ_WARN(DEBUG_EVSIP, "%s size is invalid (%u, msg_length=%u)", entry->name, length, static_cast<unsigned>(size));
  else
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X runs past the end of the message (length=%u, msg_length=%u)", key, length,
            static_cast<unsigned>(size));
}

// Walks the items of a reply, letting each one take effect as it is met. Whatever was dispatched
// before a broken item therefore stays in force. The echo and the offline state are held back
// until the walk is over and happen at most once per message.
void parse_reply(evsip_parse_context *ctx) {
  size_t size = static_cast<size_t>(ctx->end - ctx->start);
  // A bare header has no items, so there is nothing to walk or to answer.
  if (size == EVSIP_HEADER_LEN) return;
  // All ones stands until a CONTACT_REQUEST_ID item sets the id for the contact items after it.
  ctx->message_request_id = 0xFFFFFFFFu;
  ctx->has_echo = false;
  ctx->view_invalidated = false;
  ctx->snapshot_dirty = false;
  const uint8_t *at = ctx->start + EVSIP_HEADER_LEN;
  uint32_t key, length;
  while (at < ctx->end && next_item(ctx->end, at, &key, &length)) {
    QZ_TRACE(DEBUG_EVSIP, "Parsing message item (key=0x%X, length=%u)", key, length);
    const uint8_t *value = at + 8;
    const evsip_catalogue_entry *entry = evsip_catalogue_find(key);
    bool fits = value_fits(value, ctx->end, length);
    // An item that overruns the message is only reported; neither its handler nor its forwarding
    // ever sees the value.
    if (!fits) warn_overrun(entry, key, length, size);
    else if (entry) dispatch(ctx, entry, value, length);
    else unexpected(key, length);
    // Asked for every key, including unknown ones and the one that overran, which is why the break
    // comes only after it. A single hit is enough to invalidate the offline state below.
    if (phone_offline_state_update(key)) ctx->snapshot_dirty = true;
    // The next head would be found through this length, so nothing after an overrun can be
    // located.
    if (!fits) break;
    // Items follow each other without padding: a value of 4 bytes puts the next head 12 bytes
    // after this one.
    at = value + length;
  }
  // Runs after a walk cut short by an overrun as well, so an echo request read before the break is
  // still answered.
  if (ctx->has_echo) controller_pbx_echo_seq(ctx->echo_sequence);
  if (ctx->snapshot_dirty) phone_offline_state_invalidate();
}

// Walks a message that came through a tunnel. Only the voicemail tunnel is known; a message with
// another id is dropped before any item is read. Unlike a reply, it has no echo, no request id and
// no effect on the offline state.
void parse_tunneled(evsip_parse_context *ctx) {
  size_t size = static_cast<size_t>(ctx->end - ctx->start);
  QZ_INFO(DEBUG_EVSIP, "Parsing tunneled message (tunnel_id=%i, size=%i)", static_cast<int>(ctx->id),
          static_cast<int>(size - EVSIP_HEADER_LEN));
  int64_t vvm = model_messages_get_tunnel_id();
  // The sign is tested before the cast: a negative id means there is no voicemail tunnel, yet -1
  // cast to 32 bits would equal a message id of 0xFFFFFFFF. The 64-bit type leaves room for every
  // 32-bit id beside the negative values.
  if (vvm < 0 || static_cast<uint32_t>(vvm) != ctx->id) {
    QZ_WARN(DEBUG_EVSIP, "Message for unknown tunnel (id=%i, vvm_tunnel=%u)", static_cast<int>(ctx->id),
            static_cast<unsigned>(vvm));
    return;
  }
  const uint8_t *at = ctx->start + EVSIP_HEADER_LEN;
  uint32_t key, length;
  while (at < ctx->end && next_item(ctx->end, at, &key, &length)) {
    QZ_TRACE(DEBUG_EVSIP, "Parsing message item (key=0x%X, length=%u)", key, length);
    const uint8_t *value = at + 8;
    if (!value_fits(value, ctx->end, length)) {
      if (key == KEY_EVSIP_TUNNEL || key == KEY_VVM_MESSAGE)
        QZ_INFO(DEBUG_EVSIP, "%s size is invalid (%u, msg_length=%u)",
                key == KEY_EVSIP_TUNNEL ? "EVSIP_TUNNEL" : "VVM_MESSAGE", length, static_cast<unsigned>(size));
      else
        warn_overrun(nullptr, key, length, size);
      // Stops at the first item that does not fit; the items before it have already been acted on.
      return;
    }
    if (key == KEY_EVSIP_TUNNEL) parse_tunnel(value, length, false);
    else if (!evsip_voicemail_item(key, value, length, ctx->evsip_utf8)) unexpected(key, length);
    at = value + length;
  }
}

}  // namespace

// Finds the entry of a key, or null if there is none. The search relies on the table being in
// ascending key order; a row added out of place could make other keys impossible to find.
const evsip_catalogue_entry *evsip_catalogue_find(uint32_t key) {
  const evsip_catalogue_entry *end = catalogue + sizeof catalogue / sizeof catalogue[0];
  const evsip_catalogue_entry *it =
      std::lower_bound(catalogue, end, key, [](const evsip_catalogue_entry &e, uint32_t k) { return e.key < k; });
  // lower_bound stops at the first key that is not smaller, which need not be the one asked for.
  // Key 268 lands on the entry for 269 and gives null; a key above 5888 lands on the end, which
  // must not be read.
  return it != end && it->key == key ? it : nullptr;
}

// Entry point for one whole message. The context lives on the stack and points into the body, so
// both are used only during this call. A body shorter than the header is dropped before any byte
// is read.
void controller_message_parse(const uint8_t *body, size_t size) {
  if (size < EVSIP_HEADER_LEN) {
    QZ_WARN(DEBUG_EVSIP, "PBX message has incomplete header");
    return;
  }
  evsip_parse_context ctx = {};
  // The version is two 16-bit numbers, high byte first: 00 01 00 02 is read as 1.2. Type and id
  // follow as 32-bit numbers at offsets 4 and 8.
  ctx.major = static_cast<uint16_t>((body[0] << 8) | body[1]);
  ctx.minor = static_cast<uint16_t>((body[2] << 8) | body[3]);
  ctx.type = evsip_read_u32(body + 4);
  ctx.id = evsip_read_u32(body + 8);
  ctx.start = body;
  ctx.end = body + size;
  // Set for every message with a complete header, whatever its type and even if its items turn out
  // to be broken.
  model_get_phone()->disconnect_time = time_internal_clock();
  if (log_enabled(DEBUG_LEVEL_DEBUG)) {
    char id_text[32];
    controller_message_id_to_string(ctx.type, ctx.id, id_text, sizeof id_text);
    QZ_DEBUG(DEBUG_EVSIP, "Received PBX message (size=%u, version=%hu.%hu, %s, %s)", static_cast<unsigned>(size),
             ctx.major, ctx.minor, controller_message_type_to_string(ctx.type), id_text);
  }
  // Has to be known before the items are walked, since it is passed along wherever they hold text.
  ctx.evsip_utf8 = controller_message_version_is_utf8(ctx.major, ctx.minor);
  // A message of another type has no further effect beyond the clock value and the log line above.
  if (ctx.type == EVSIP_MESSAGE_REPLY) parse_reply(&ctx);
  else if (ctx.type == EVSIP_MESSAGE_TUNNELED) parse_tunneled(&ctx);
}
