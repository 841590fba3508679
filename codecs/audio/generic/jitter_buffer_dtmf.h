#pragma once
// The DTMF records a jitter buffer keeps for telephone-event packets that
// arrive inside its audio stream: their sequence numbers are skipped in the
// audio sequence, and the events are handed out (or mixed in as tones) in
// step with the audio they overlap.

#include <cstddef>
#include <cstdint>

#include "base/audio/audio.h"
#include "base/audio/dtmf.h"
#include "base/qzc/debug/error.h"
#include "base/rtp/rtp.h"

constexpr int JB_DTMF_SEQUENCE_NUMBERS = 50;
constexpr int JB_DTMF_RECORDS = 5;
// A record that started this many audio RTP units before a frame has
// expired.
constexpr uint32_t JB_DTMF_EXPIRY = 50000;
// Event packets further back than this are forgotten.
constexpr int32_t JB_DTMF_HISTORY = 1000;

struct jb_dtmf_record_t {
  bool valid;
  uint32_t start_ts;
  bool seen_end;
  uint32_t end_ts;  // audio RTP clock units
  uint32_t non_event_packets;
  uint32_t event;
  uint64_t phase;
  bool reported_start;
};

struct jb_dtmf_records_t {
  bool enabled;
  uint8_t payload_type;
  uint64_t dtmf_clock_rate;
  uint64_t rtp_clock_rate;
  int32_t sequence_numbers[JB_DTMF_SEQUENCE_NUMBERS];  // -1 where none
  int32_t sequence_index;
  int32_t remembered;  // entries not -1: with none, no search
  jb_dtmf_record_t records[JB_DTMF_RECORDS];
  int32_t current;
};

// Everything cleared: disabled, no numbers remembered.
void jb_dtmf_init(jb_dtmf_records_t *records);
error_code jb_dtmf_enable_dtmf(jb_dtmf_records_t *records, uint32_t payload_type, uint64_t dtmf_clock_rate,
                               uint64_t rtp_clock_rate);
void jb_dtmf_reset(jb_dtmf_records_t *records);
// 0 recorded, 1 not enabled or not the event payload type, 22 payload short.
error_code jb_dtmf_add_packet(jb_dtmf_records_t *records, const uint8_t *packet, size_t length,
                              const rtp_header_t *header, size_t header_length);
void jb_dtmf_record_non_dtmf_packet(jb_dtmf_records_t *records, const rtp_header_t *header);
bool jb_dtmf_has_sequence_number(const jb_dtmf_records_t *records, uint16_t sequence_number);
uint8_t jb_dtmf_rtp_payload_type(const jb_dtmf_records_t *records);
// `timestamp`: the audio RTP time of the frame's first sample. With `event`
// null the tone is mixed into the frame.
void jb_dtmf_process_output(jb_dtmf_records_t *records, uint32_t timestamp, audio_frame_t *frame,
                            dtmf_event_t *event);
void jb_dtmf_maintain_history(jb_dtmf_records_t *records, uint16_t sequence_number);
