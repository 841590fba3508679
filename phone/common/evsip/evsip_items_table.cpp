// The top-level keys whose items are read by the item handlers, and what
// those handlers share.
#include <algorithm>

#include "base/qzc/debug/debug.h"
#include "phone/common/evsip/controller_message.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/dictionary/dictionary.h"

namespace {

struct handler_entry {
  uint32_t key;
  evsip_item_handler handler;
};

// Sorted by key: looked up by binary search.
const handler_entry handlers[] = {
    {0x1C0, evsip_video_input_item},    // VIDEO_INPUT
    {0x1D0, evsip_video_input_item},    // PRESENTATION_HELP
    {0x590, evsip_media_tunnel_item},   // MEDIA_TUNNEL
    {0x5A0, evsip_media_tunnel_item},   // TUNNEL_STATS
    {0x5F0, evsip_media_tunnel_item},   // BANDWIDTH_TEST
    {0x680, evsip_camera_item},         // CAMERA_PRESET
    {0x683, evsip_camera_item},         // CAMERA_GO_TO_PRESET
    {0x691, evsip_camera_item},         // CAMERA_POSITION_REQ_ID
    {0x700, evsip_remove_item},         // REMOVE_LINE
    {0x701, evsip_remove_item},         // REMOVE_PARTICIPANT
    {0x702, evsip_remove_item},         // REMOVE_CALL
    {0x703, evsip_remove_item},         // REMOVE_MEDIA_STREAM
    {0x704, evsip_remove_contact},      // REMOVE_CONTACT
    {0x706, evsip_remove_item},         // REMOVE_MEDIA_TUNNEL
    {0x707, evsip_remove_item},         // REMOVE_SCHEDULED_CONF
    {0x708, evsip_remove_item},         // REMOVE_CAMERA_PRESET
    {0x900, evsip_misc_item},           // MISC_REBOOT
    {0x901, evsip_misc_item},           // MISC_DISABLE_MEDIA_STATS
    {0x903, evsip_misc_item},           // MISC_PERFORM_BANDWIDTH_TEST
    {0x904, evsip_misc_item},           // MISC_UPLOAD_LOGS
    {0x905, evsip_misc_item},           // MISC_MEDIA_STATS_INTERVAL
    {0x906, evsip_misc_item},           // MISC_SOFT_REBOOT
    {0x907, evsip_misc_item},           // MISC_MIRACAST_NAME
    {0x908, evsip_misc_item},           // MISC_WIFI_CONTENT_ICON
    {0x909, evsip_misc_item},           // MISC_WIFI_CONTENT_LABEL
    {0x90A, evsip_misc_item},           // MISC_FETCH_FIRMWARE
    {0x980, evsip_tunnel_item},         // MISC_PERFORM_MTR
    {0xA0C, evsip_dial_response},       // DIAL_RESPONSE
    {0xB00, evsip_contact_entry},       // CONTACT_GLOBAL
    {0xB01, evsip_contact_entry},       // CONTACT_PERSONAL
    {0xB02, evsip_contact_entry},       // CONTACT_RECENT
    {0xB03, evsip_contact_entry},       // CONTACT_FAVOURITE
    {0xB80, evsip_contact_list_info},   // CONTACT_LIST_INFO
    {0xC00, evsip_phone_settings},      // PHONE_SETTINGS
    {0xC04, evsip_settings_pin},        // SETTINGS_PIN
    {0xD00, evsip_tunnel_item},         // EVSIP_TUNNEL
    {0x1000, evsip_tunnel_item},        // ATTACHED_DEVICE_SETTINGS
    {0x1700, evsip_tunnel_item},        // TUNNEL_MINIMUM_BANDWIDTH
};

}  // namespace

evsip_item_handler evsip_item_handler_find(uint32_t key) {
  const handler_entry *end = handlers + sizeof handlers / sizeof handlers[0];
  const handler_entry *it =
      std::lower_bound(handlers, end, key, [](const handler_entry &e, uint32_t k) { return e.key < k; });
  return it != end && it->key == key ? it->handler : nullptr;
}

bool evsip_next_inner(const uint8_t **at, const uint8_t *end, evsip_inner_item *item) {
  if (end - *at < 8) return false;
  item->key = evsip_read_u32(*at);
  item->length = evsip_read_u32(*at + 4);
  if (static_cast<uint64_t>(end - *at - 8) < item->length) return false;
  item->value = *at + 8;
  QZ_TRACE(DEBUG_EVSIP, "Parsing message item (key=0x%X, length=%u)", item->key, item->length);
  *at = item->value + item->length;
  return true;
}

ptrdiff_t evsip_extra(const uint8_t *at, const uint8_t *end) {
  // A walk that stopped at a head that does not fit overruns by what the
  // head announced: report the bytes left unread as the shortfall.
  if (end - at >= 8) return static_cast<ptrdiff_t>(8 + evsip_read_u32(at + 4)) - (end - at);
  return at - end;
}

