#pragma once
// Handlers of the items that describe the endpoint, its calls, their
// participants, lines, media streams and scheduled conferences, and the
// small tools they share: the walk over a container's items and the log
// line each container builds.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"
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
