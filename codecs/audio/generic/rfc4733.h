#pragma once
// Telephone events in RTP (RFC 4733 section 2.3): the 4-byte payload, a
// sender that keeps one event's packets on its start timestamp, and a
// receiver that turns repeated event packets into the DTMF segments they
// newly cover.

#include <cstddef>
#include <cstdint>

#include "base/audio/dtmf.h"
#include "base/qzc/debug/error.h"
#include "base/rtp/rtp.h"

// Host form: bits 0-7 event, 8-13 volume (-dBm0), 14 reserved, 15 end,
// 16-31 duration in RTP clock units.
typedef uint32_t rfc4733_payload_t;

constexpr size_t RFC4733_PAYLOAD_SIZE = 4;
constexpr uint8_t RFC4733_DEFAULT_PAYLOAD_TYPE = 96;
constexpr uint64_t RFC4733_DEFAULT_CLOCK_RATE = 8000;
constexpr int RFC4733_DECODER_ENTRIES = 5;

inline uint32_t rfc4733_payload_event(rfc4733_payload_t p) { return p & 0xff; }
inline uint32_t rfc4733_payload_volume(rfc4733_payload_t p) { return (p >> 8) & 0x3f; }
inline bool rfc4733_payload_end(rfc4733_payload_t p) { return (p >> 15) & 1; }
inline uint32_t rfc4733_payload_duration(rfc4733_payload_t p) { return p >> 16; }

void rfc4733_payload_make(rfc4733_payload_t *payload, uint32_t event, bool end, uint32_t volume, uint32_t duration);
void rfc4733_payload_clear(rfc4733_payload_t *payload);
// 2 when fewer than 4 bytes are given.
error_code rfc4733_payload_read(rfc4733_payload_t *payload, const uint8_t *data, size_t length);
// `length`: the room on entry, 4 on success; 2 (nothing written) below 4.
error_code rfc4733_payload_write(const rfc4733_payload_t *payload, uint8_t *data, size_t *length);
// "rfc4733_pl(-%ddbm0 %dts%s)"; the formatted length.
int rfc4733_payload_print(char *buffer, size_t size, const rfc4733_payload_t *payload);
const char *rfc4733_payload_string(const rfc4733_payload_t *payload, char *buffer, size_t size);

struct rfc4733_decoder_entry_t {
  uint32_t event;
  uint32_t volume;
  uint32_t start;
  uint32_t end;
  uint32_t reported;  // end of what has been handed out
  bool ended;
  rfc4733_decoder_entry_t *next;  // toward older entries, or the pool's next
};

struct rfc4733_decoder_t {
  uint8_t payload_type;
  uint64_t clock_rate;
  rfc4733_decoder_entry_t entries[RFC4733_DECODER_ENTRIES];
  rfc4733_decoder_entry_t *newest;  // the list in use, newest first
  rfc4733_decoder_entry_t *pool;
};

struct rfc4733_encoder_t {
  uint8_t payload_type;
  uint64_t clock_rate;
  uint32_t start_timestamp;
  rfc4733_payload_t last;
};

rfc4733_decoder_t *rfc4733_decoder_new();
rfc4733_encoder_t *rfc4733_encoder_new();
void rfc4733_decoder_destroy(rfc4733_decoder_t *decoder);
void rfc4733_encoder_destroy(rfc4733_encoder_t *encoder);

// A codec configuration blob with exactly the payload type and the sample
// (clock) rate; 2 for a payload type outside 96..127 or a zero rate.
error_code rfc4733_decoder_configure(rfc4733_decoder_t *decoder, const uint8_t *blob, size_t length);
error_code rfc4733_encoder_configure(rfc4733_encoder_t *encoder, const uint8_t *blob, size_t length);
error_code rfc4733_decoder_configure_direct(rfc4733_decoder_t *decoder, uint32_t payload_type, uint64_t clock_rate);
error_code rfc4733_encoder_configure_direct(rfc4733_encoder_t *encoder, uint32_t payload_type, uint64_t clock_rate);
uint8_t rfc4733_decoder_get_rtp_pt(const rfc4733_decoder_t *decoder);
uint64_t rfc4733_decoder_get_rtp_clock_rate(const rfc4733_decoder_t *decoder);
uint8_t rfc4733_encoder_get_rtp_pt(const rfc4733_encoder_t *encoder);
uint64_t rfc4733_encoder_get_rtp_clock_rate(const rfc4733_encoder_t *encoder);

// One received event packet; `event` gets the segment it newly covers, or
// no-event. 2 for a foreign payload type or a payload under 4 bytes.
error_code rfc4733_decoder_next(rfc4733_decoder_t *decoder, const rtp_header_t *header, const uint8_t *payload,
                                size_t length, dtmf_event_t *event);
// One segment to send at RTP time `*timestamp`: sets the marker, moves the
// timestamp back to the event's start for continuation packets, and gives
// the payload.
error_code rfc4733_encoder_encode(rfc4733_encoder_t *encoder, const dtmf_event_t *segment, uint8_t *marker,
                                  uint32_t *timestamp, rfc4733_payload_t *payload);
