#pragma once
// Handlers of the top-level items the frame hands on by key, and the
// decoders they share. Each is called after the frame's checks: the value
// lies inside the message.

#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/strbuf.h"
#include "phone/common/evsip/evsip_parse.h"
#include "phone/common/model/model_contacts.h"
#include "phone/common/model/model_types.h"

typedef void (*evsip_item_handler)(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);

// The handler of a top-level REPLY key, or null.
evsip_item_handler evsip_item_handler_find(uint32_t key);

// One item inside a container: false when the head or the value does not
// fit before end (the walk ends there, `at` left on that head).
struct evsip_inner_item {
  uint32_t key;
  uint32_t length;
  const uint8_t *value;
};
bool evsip_next_inner(const uint8_t **at, const uint8_t *end, evsip_inner_item *item);
// By how much a walk that stopped at `at` missed its end (the "extra" of
// the length warnings).
ptrdiff_t evsip_extra(const uint8_t *at, const uint8_t *end);
void evsip_unexpected(uint32_t key, uint32_t length);
// A wide text for the log: the dictionary marker and bold bits dropped.
const wchar_t *evsip_log_text(const qz_wchar *text, qz_wchar *scratch, size_t capacity);

// Contacts.
void parse_contact(const model_contact_list_handler *operations, uint32_t request_id, const uint8_t *data,
                   uint32_t length, bool utf8);
bool parse_phone_number(strbuf *log_line, uint32_t key, model_phone_number_t *number, const uint8_t *data,
                        uint32_t length, bool utf8);
void evsip_contact_list_info(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_dial_response(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_contact_entry(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_remove_contact(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
// Spreads a complete photo of 282-byte rows into 320-byte rows in place;
// false (nothing touched) when it is not complete at that size or the
// buffer cannot hold the result.
bool evsip_photo_relayout(uint8_t *buffer, size_t capacity, uint32_t received, uint32_t total);

// Settings.
void parse_setting_internal(const uint8_t *data, uint32_t length, uint32_t group);
void evsip_phone_settings(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_settings_pin(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
// The device volume of the old 0-10 scale on the 0-6 one.
uint32_t evsip_settings_volume_fixup(uint32_t old_volume);

// Miscellaneous, removals and camera presets.
void evsip_misc_item(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_remove_item(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_camera_item(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void parse_camera_preset(const uint8_t *data, uint32_t length, bool utf8);

// Tunnel, attached device, route trace, minimum bandwidth.
void parse_tunnel(const uint8_t *data, uint32_t length, bool from_pbx);
void parse_attached_device_settings(const uint8_t *data, uint32_t length, uint32_t group);
void parse_mtr(const uint8_t *data, uint32_t length);
void parse_tunnel_minimum_bandwidth(const uint8_t *data, uint32_t length);
void evsip_tunnel_item(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);

// Media tunnels, tunnel statistics, bandwidth tests.
void parse_media_tunnel(const uint8_t *data, uint32_t length, bool utf8);
void parse_tunnel_stats(const uint8_t *data, uint32_t length);
void parse_bandwidth_test(const uint8_t *data, uint32_t length);
void evsip_media_tunnel_item(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);

// Video inputs and presentation help.
void parse_video_input(const uint8_t *data, uint32_t length, bool utf8);
void parse_presentation_help(const uint8_t *data, uint32_t length, bool utf8);
void evsip_video_input_item(evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);

// Voicemail items of the voicemail tunnel's messages; false for other keys.
bool evsip_voicemail_item(uint32_t key, const uint8_t *data, uint32_t length, bool utf8);
void parse_vvm_message(const uint8_t *data, uint32_t length, bool utf8);

// The REPORT_MEDIA_TUNNEL_STATE request (built with the other requests).
bool controller_pbx_report_media_tunnel_state(uint32_t index, uint32_t seq, uint32_t state, const qz_wchar *peer_id);
