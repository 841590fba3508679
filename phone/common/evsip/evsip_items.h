#pragma once
// Handlers of the items that describe the endpoint, its calls, their
// participants, lines, media streams and scheduled conferences, and the
// small tools they share: the walk over a container's items and the log
// line each container builds.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"
#include "phone/common/evsip/evsip_field.h"
#include "phone/common/evsip/evsip_parse.h"

struct model_call_t;

// The frame calls these for the keys the catalogue names them for; the
// value lies wholly inside the message.
void parse_phone_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void parse_owner(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void parse_call(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void parse_line(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void parse_meetme(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void parse_media(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void parse_media_tone(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void parse_camera_control(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void parse_scheduled_conf(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);

// One CALL_PARTICIPANT of the call the enclosing CALL selected.
void parse_participant(const uint8_t *data, uint32_t length, model_call_t *call, bool utf8);

// The items of one container, in order. An item whose head or value does
// not fit ends the walk; extra() then tells how far the walk ended from
// the container's end (positive: the last value ran past it).
struct evsip_walk {
  const uint8_t *start;
  const uint8_t *end;
  const uint8_t *at;
  uint32_t key;
  uint32_t length;
  const uint8_t *value;
  int64_t stop;  // offset at which the walk ended

  evsip_walk(const uint8_t *data, uint32_t size)
      : start(data), end(data + size), at(data), key(0), length(0), value(nullptr), stop(0) {}
  // Reads the next item; false when the walk ends. Logs the item at level 5.
  bool next();
  // True when the walk ended exactly at the container's end.
  bool exact() const { return stop == end - start; }
  ptrdiff_t extra() const { return static_cast<ptrdiff_t>(stop - (end - start)); }
};

// A container's one-line summary, built only when level 3 is logged.
struct evsip_log_line {
  char *text;
  size_t size;
  size_t used;
  bool enabled;
  evsip_log_line(char *buffer, size_t buffer_size, const char *first);
  void add(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void log() const;
};

// Stores a string item of MODEL_TEXT_LEN characters into field (left empty
// when refused) and adds format (one %ls) to the line.
bool evsip_item_text(evsip_log_line *line, const char *format, uint32_t key, qz_wchar *field, const uint8_t *data,
                     uint32_t length, bool utf8);
// Stores a u32 item into field and adds format (one %u) to the line.
bool evsip_item_u32(evsip_log_line *line, const char *format, uint32_t key, uint32_t *field, const uint8_t *data,
                    uint32_t length);

// Plain items of a container, listed in a table of rows (evsip_field.h).
enum evsip_field_outcome { EVSIP_FIELD_UNLISTED, EVSIP_FIELD_REFUSED, EVSIP_FIELD_STORED };

// The walk's item by its row of the table into the record: UNLISTED when
// no row has its key, else whether the value was stored (a refused one is
// logged by the reader and leaves the line alone).
evsip_field_outcome evsip_item_field(const evsip_field *table, size_t rows, void *record, evsip_log_line *line,
                                     const evsip_walk &walk, bool utf8);
template <size_t rows>
evsip_field_outcome evsip_item_field(const evsip_field (&table)[rows], void *record, evsip_log_line *line,
                                     const evsip_walk &walk, bool utf8) {
  return evsip_item_field(table, rows, record, line, walk, utf8);
}

// A stored wide text as the log shows it: no leading dictionary prefix, no
// bold bit; out holds capacity characters.
const wchar_t *evsip_log_text(const qz_wchar *text, qz_wchar *out, size_t capacity);

// The name of value in a protocol enumeration, or null.
const char *evsip_enum_name(const char *enumeration, uint32_t value);

// "Unexpected value (Key: 0x%X, Len: %u)".
void evsip_unexpected(uint32_t key, uint32_t length);
// "Ignoring <name> (Key: 0x%X, Len: %u)" at level 4.
void evsip_ignoring(const char *name, uint32_t key, uint32_t length);
// "<name> had invalid length (%u, extra=%ti)".
void evsip_invalid_length(const char *name, uint32_t length, ptrdiff_t extra);

bool parse_uint16(uint32_t key, const uint8_t *data, uint32_t length, uint16_t *out);

// Whether a URL of the service may be opened: only web pages are.
bool evsip_url_is_web(const char *url);

// The video-device report (weak until the request is built).
bool controller_pbx_update_video_device();

// Handlers of the top-level items the frame hands on by key, and the
// decoders they share. Each is called after the frame's checks: the value
// lies inside the message.

#include "base/qzc/ds/strbuf.h"
#include "phone/common/model/model_contacts.h"
#include "phone/common/model/model_types.h"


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

// Contacts.
void parse_contact(const model_contact_list_handler *operations, uint32_t request_id, const uint8_t *data,
                   uint32_t length, bool utf8);
bool parse_phone_number(strbuf *log_line, uint32_t key, model_phone_number_t *number, const uint8_t *data,
                        uint32_t length, bool utf8);
void evsip_contact_list_info(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_dial_response(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_contact_entry(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_remove_contact(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
// Spreads a complete photo of 282-byte rows into 320-byte rows in place;
// false (nothing touched) when it is not complete at that size or the
// buffer cannot hold the result.
bool evsip_photo_relayout(uint8_t *buffer, size_t capacity, uint32_t received, uint32_t total);

// Settings.
void parse_setting_internal(const uint8_t *data, uint32_t length, uint32_t group);
void evsip_phone_settings(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_settings_pin(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
// The device volume of the old 0-10 scale on the 0-6 one.
uint32_t evsip_settings_volume_fixup(uint32_t old_volume);

// Miscellaneous, removals and camera presets.
void evsip_misc_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_remove_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void evsip_camera_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);
void parse_camera_preset(const uint8_t *data, uint32_t length, bool utf8);

// Tunnel, attached device, route trace, minimum bandwidth.
void parse_tunnel(const uint8_t *data, uint32_t length, bool from_pbx);
void parse_attached_device_settings(const uint8_t *data, uint32_t length, uint32_t group);
void parse_mtr(const uint8_t *data, uint32_t length);
void parse_tunnel_minimum_bandwidth(const uint8_t *data, uint32_t length);
void evsip_tunnel_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);

// Media tunnels, tunnel statistics, bandwidth tests.
void parse_media_tunnel(const uint8_t *data, uint32_t length, bool utf8);
void parse_tunnel_stats(const uint8_t *data, uint32_t length);
void parse_bandwidth_test(const uint8_t *data, uint32_t length);
void evsip_media_tunnel_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);

// Video inputs and presentation help.
void parse_video_input(const uint8_t *data, uint32_t length, bool utf8);
void parse_presentation_help(const uint8_t *data, uint32_t length, bool utf8);
void evsip_video_input_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length);

// Voicemail items of the voicemail tunnel's messages; false for other keys.
bool evsip_voicemail_item(uint32_t key, const uint8_t *data, uint32_t length, bool utf8);
void parse_vvm_message(const uint8_t *data, uint32_t length, bool utf8);
