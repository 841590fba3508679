// The RFC 4733 payload, encoder and decoder.

#include "codecs/audio/generic/rfc4733.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/qzc/debug/debug.h"
#include "codecs/generic/codec_config.h"

namespace {

constexpr rfc4733_payload_t NO_EVENT = DTMF_EVENT_NONE;

// RTP timestamps wrap; "later" is decided on the signed 32-bit distance.
bool ts_later(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

error_code check_direct(uint32_t payload_type, uint64_t clock_rate) {
  if (payload_type < 96 || payload_type > 127 || clock_rate == 0) return ERROR_INVALID_ARGUMENT;
  return ERROR_SUCCESS;
}

const codec_spec_t EVENT_SPEC[1] = {{0, {CODEC_P_PAYLOAD_TYPE, CODEC_P_AUDIO_SAMPLE_RATE}}};

error_code parse_blob(const uint8_t *blob, size_t length, uint32_t *payload_type, uint64_t *clock_rate) {
  codec_config_t set{};
  error_code rc = codec_config_parse(&set, blob, length);
  if (rc != ERROR_SUCCESS) return rc;
  debug_prefix_push("rfc4733");
  codec_config_print_terse(&set);
  debug_prefix_pop();
  if (codec_config_used_count(&set) == 0) return ERROR_INVALID_ARGUMENT;
  if (codec_config_validate(&set, 0, EVENT_SPEC, 1) != 0) return ERROR_INVALID_ARGUMENT;
  const codec_param_t *pt = codec_config_find_param(&set, CODEC_P_PAYLOAD_TYPE);
  const codec_param_t *rate = codec_config_find_param(&set, CODEC_P_AUDIO_SAMPLE_RATE);
  if (pt == nullptr || rate == nullptr) return ERROR_INVALID_ARGUMENT;
  *payload_type = pt->value.u32;
  *clock_rate = rate->value.u32;
  return check_direct(*payload_type, *clock_rate);
}

void decoder_reset_lists(rfc4733_decoder_t *d) {
  d->newest = nullptr;
  d->pool = nullptr;
  for (int i = RFC4733_DECODER_ENTRIES - 1; i >= 0; i--) {
    d->entries[i].next = d->pool;
    d->pool = &d->entries[i];
  }
}

}  // namespace

void rfc4733_payload_make(rfc4733_payload_t *payload, uint32_t event, bool end, uint32_t volume, uint32_t duration) {
  *payload = (event & 0xff) | ((volume & 0x3f) << 8) | (end ? 0x8000u : 0) | ((duration & 0xffff) << 16);
}

void rfc4733_payload_clear(rfc4733_payload_t *payload) { *payload = NO_EVENT; }

error_code rfc4733_payload_read(rfc4733_payload_t *payload, const uint8_t *data, size_t length) {
  if (data == nullptr || length < RFC4733_PAYLOAD_SIZE) return ERROR_INVALID_ARGUMENT;
  const uint32_t duration = (uint32_t{data[2]} << 8) | data[3];
  *payload = data[0] | (uint32_t{data[1]} << 8) | (duration << 16);
  return ERROR_SUCCESS;
}

error_code rfc4733_payload_write(const rfc4733_payload_t *payload, uint8_t *data, size_t *length) {
  if (*length < RFC4733_PAYLOAD_SIZE) return ERROR_INVALID_ARGUMENT;
  const uint32_t p = *payload;
  data[0] = static_cast<uint8_t>(p & 0xff);
  data[1] = static_cast<uint8_t>((p >> 8) & 0xff);
  data[2] = static_cast<uint8_t>(p >> 24);
  data[3] = static_cast<uint8_t>(p >> 16);
  *length = RFC4733_PAYLOAD_SIZE;
  return ERROR_SUCCESS;
}

int rfc4733_payload_print(char *buffer, size_t size, const rfc4733_payload_t *payload) {
  return snprintf(buffer, size, "rfc4733_pl(-%ddbm0 %dts%s)", static_cast<int>(rfc4733_payload_volume(*payload)),
                  static_cast<int>(rfc4733_payload_duration(*payload)), rfc4733_payload_end(*payload) ? " E" : "");
}

const char *rfc4733_payload_string(const rfc4733_payload_t *payload, char *buffer, size_t size) {
  rfc4733_payload_print(buffer, size, payload);
  return buffer;
}

rfc4733_decoder_t *rfc4733_decoder_new() {
  auto *d = new (std::nothrow) rfc4733_decoder_t{};
  if (d == nullptr) return nullptr;
  d->payload_type = RFC4733_DEFAULT_PAYLOAD_TYPE;
  d->clock_rate = RFC4733_DEFAULT_CLOCK_RATE;
  decoder_reset_lists(d);
  return d;
}

rfc4733_encoder_t *rfc4733_encoder_new() {
  auto *e = new (std::nothrow) rfc4733_encoder_t{};
  if (e == nullptr) return nullptr;
  e->payload_type = RFC4733_DEFAULT_PAYLOAD_TYPE;
  e->clock_rate = RFC4733_DEFAULT_CLOCK_RATE;
  e->last = NO_EVENT;
  return e;
}

void rfc4733_decoder_destroy(rfc4733_decoder_t *decoder) { delete decoder; }
void rfc4733_encoder_destroy(rfc4733_encoder_t *encoder) { delete encoder; }

error_code rfc4733_decoder_configure(rfc4733_decoder_t *decoder, const uint8_t *blob, size_t length) {
  uint32_t pt = 0;
  uint64_t rate = 0;
  error_code rc = parse_blob(blob, length, &pt, &rate);
  if (rc != ERROR_SUCCESS) return rc;
  return rfc4733_decoder_configure_direct(decoder, pt, rate);
}

error_code rfc4733_encoder_configure(rfc4733_encoder_t *encoder, const uint8_t *blob, size_t length) {
  uint32_t pt = 0;
  uint64_t rate = 0;
  error_code rc = parse_blob(blob, length, &pt, &rate);
  if (rc != ERROR_SUCCESS) return rc;
  return rfc4733_encoder_configure_direct(encoder, pt, rate);
}

error_code rfc4733_decoder_configure_direct(rfc4733_decoder_t *decoder, uint32_t payload_type, uint64_t clock_rate) {
  error_code rc = check_direct(payload_type, clock_rate);
  if (rc != ERROR_SUCCESS) return rc;
  decoder->payload_type = static_cast<uint8_t>(payload_type);
  decoder->clock_rate = clock_rate;
  return ERROR_SUCCESS;
}

error_code rfc4733_encoder_configure_direct(rfc4733_encoder_t *encoder, uint32_t payload_type, uint64_t clock_rate) {
  error_code rc = check_direct(payload_type, clock_rate);
  if (rc != ERROR_SUCCESS) return rc;
  encoder->payload_type = static_cast<uint8_t>(payload_type);
  encoder->clock_rate = clock_rate;
  return ERROR_SUCCESS;
}

uint8_t rfc4733_decoder_get_rtp_pt(const rfc4733_decoder_t *decoder) { return decoder->payload_type; }
uint64_t rfc4733_decoder_get_rtp_clock_rate(const rfc4733_decoder_t *decoder) { return decoder->clock_rate; }
uint8_t rfc4733_encoder_get_rtp_pt(const rfc4733_encoder_t *encoder) { return encoder->payload_type; }
uint64_t rfc4733_encoder_get_rtp_clock_rate(const rfc4733_encoder_t *encoder) { return encoder->clock_rate; }

error_code rfc4733_decoder_next(rfc4733_decoder_t *decoder, const rtp_header_t *header, const uint8_t *payload,
                                size_t length, dtmf_event_t *event) {
  *event = DTMF_NO_EVENT;
  if (header->payload_type != decoder->payload_type) {
    QZ_INFO(DEBUG_DTMF, "invalid RTP payload type %hhu, expected %hhu", header->payload_type, decoder->payload_type);
    return ERROR_INVALID_ARGUMENT;
  }
  rfc4733_payload_t p = 0;
  if (rfc4733_payload_read(&p, payload, length) != ERROR_SUCCESS) return ERROR_INVALID_ARGUMENT;
  const uint32_t code = rfc4733_payload_event(p);
  const bool end = rfc4733_payload_end(p);
  uint32_t duration = rfc4733_payload_duration(p);
  const uint32_t ts = header->timestamp;
  QZ_TRACE(DEBUG_DTMF, "processing ev %d ts %u dur %u mark %d end %d", static_cast<int>(code), ts, duration,
           header->marker, end ? 1 : 0);

  int index = 0;
  rfc4733_decoder_entry_t *found = nullptr;
  for (rfc4733_decoder_entry_t *e = decoder->newest; e != nullptr; e = e->next, index++) {
    if (e->event == code && e->start == ts) {
      found = e;
      QZ_TRACE(DEBUG_DTMF, "found existing dtmf entry ev %d ts %u ended %d index %d", static_cast<int>(code), ts,
               e->ended ? 1 : 0, index);
      break;
    }
  }
  if (found != nullptr) {
    if (!found->ended) {
      found->ended = end;
      const uint32_t new_end = found->start + duration;
      if (ts_later(new_end, found->end)) {
        QZ_TRACE(DEBUG_DTMF, "updated entry end ts from %u to %u", found->end, new_end);
        found->end = new_end;
      } else {
        QZ_TRACE(DEBUG_DTMF, "New packet does not update entry end ts, %u vs %u, diff %d", new_end, found->end,
                 static_cast<int32_t>(new_end - found->end));
      }
    }
  } else {
    rfc4733_decoder_entry_t *e = decoder->pool;
    if (e != nullptr) {
      decoder->pool = e->next;
    } else {
      // Recycle the oldest: the tail of the list in use.
      rfc4733_decoder_entry_t **link = &decoder->newest;
      while ((*link)->next != nullptr) link = &(*link)->next;
      e = *link;
      *link = nullptr;
      QZ_TRACE(DEBUG_DTMF, "expired old entry ev %d start %u end %u", static_cast<int>(e->event), e->start, e->end);
    }
    if (duration == 0) {
      duration = static_cast<uint32_t>(decoder->clock_rate / 100);
      QZ_WARN(DEBUG_DTMF, "forcing minimum 10ms duration on new entry");
    }
    e->event = code;
    e->volume = rfc4733_payload_volume(p);
    e->ended = end;
    e->start = ts;
    e->reported = ts;
    e->end = ts + duration;
    e->next = decoder->newest;
    decoder->newest = e;
    QZ_TRACE(DEBUG_DTMF, "Created new entry ev %d start %u end %u", static_cast<int>(code), e->start, e->end);
  }

  rfc4733_decoder_entry_t *n = decoder->newest;
  if (ts_later(n->end, n->reported)) {
    event->event = n->event;
    event->duration = static_cast<uint32_t>(uint64_t{n->end - n->reported} * 1000 / decoder->clock_rate);
    event->volume = static_cast<uint8_t>(n->volume > 63 ? 63 : n->volume);
    event->start = n->reported == n->start;
    event->end = n->ended;
    n->reported = n->end;
  }
  return ERROR_SUCCESS;
}

error_code rfc4733_encoder_encode(rfc4733_encoder_t *encoder, const dtmf_event_t *segment, uint8_t *marker,
                                  uint32_t *timestamp, rfc4733_payload_t *payload) {
  const uint32_t t = *timestamp;
  const rfc4733_payload_t last = encoder->last;
  const bool begins = !segment->end && (segment->start || rfc4733_payload_end(last) || last == NO_EVENT ||
                                        rfc4733_payload_event(last) != segment->event);
  if (begins) {
    *marker = 1;
    encoder->start_timestamp = t;
  } else {
    *marker = 0;
    *timestamp = encoder->start_timestamp;
  }
  const uint64_t span = uint64_t{segment->duration} * encoder->clock_rate / 1000;
  const uint32_t duration = static_cast<uint32_t>(t + span - encoder->start_timestamp) & 0xffff;
  rfc4733_payload_make(payload, segment->event, segment->end != 0, segment->volume, duration);
  encoder->last = *payload;
  return ERROR_SUCCESS;
}
