// The jitter buffer's DTMF records.

#include "codecs/audio/generic/jitter_buffer_dtmf.h"

#include <algorithm>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/audio/generic/rfc4733.h"

namespace {

// Tracks telephone-event packets that arrive within an audio stream and turns them into events or
// tones. Adding a packet files it twice: its sequence number goes into a ring that the lookup
// searches, and its timing goes into a ring of event records keyed by RTP timestamp. Ordinary
// audio packets age both, by pushing old numbers out of the history and by counting up the silence
// since the last event packet. Output walks the records from newest to oldest for one overlapping
// the frame. Enabling must come first, since it sets the clock rates used as divisors.
int32_t seq_distance(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

// Durations arrive in the event clock; the records keep the audio clock.
uint32_t to_rtp_units(const jb_dtmf_records_t *r, uint32_t duration) {
  // The product is taken in 64 bits so it can't overflow before the division: 160 units at 8000 Hz
  // become 320 at 16000 Hz.
  return static_cast<uint32_t>(uint64_t{duration} * r->rtp_clock_rate / r->dtmf_clock_rate);
}

}  // namespace

void jb_dtmf_init(jb_dtmf_records_t *records) {
  memset(records, 0, sizeof *records);
  // Zero is a valid sequence number, so cleared memory can't stand for an empty entry.
  for (int32_t &s : records->sequence_numbers) s = -1;
}

error_code jb_dtmf_enable_dtmf(jb_dtmf_records_t *records, uint32_t payload_type, uint64_t dtmf_clock_rate,
                               uint64_t rtp_clock_rate) {
  if (payload_type < 96 || payload_type > 127 || dtmf_clock_rate == 0 || rtp_clock_rate == 0)
    return ERROR_INVALID_ARGUMENT;
  records->payload_type = static_cast<uint8_t>(payload_type);
  records->dtmf_clock_rate = dtmf_clock_rate;
  records->rtp_clock_rate = rtp_clock_rate;
  records->enabled = true;
  QZ_INFO(DEBUG_DTMF, "Enabled with RTP clock rate %lu DTMF clock rate %lu RTP PT %u",
          static_cast<unsigned long>(rtp_clock_rate), static_cast<unsigned long>(dtmf_clock_rate), payload_type);
  return ERROR_SUCCESS;
}

// Forgets only the sequence numbers; the event records, clock rates and enabled state survive.
void jb_dtmf_reset(jb_dtmf_records_t *records) {
  for (int32_t &s : records->sequence_numbers) s = -1;
  records->remembered = 0;
}

void jb_dtmf_maintain_history(jb_dtmf_records_t *records, uint16_t sequence_number) {
  if (records->remembered == 0) return;
  for (int32_t &s : records->sequence_numbers) {
    // The distance is signed across the wrap, so numbers ahead of the given one are negative and
    // stay. At 1115, number 114 (distance 1001) goes and 115 (distance 1000) stays.
    if (s >= 0 && seq_distance(sequence_number, static_cast<uint16_t>(s)) > JB_DTMF_HISTORY) {
      s = -1;
      records->remembered--;
    }
  }
}

error_code jb_dtmf_add_packet(jb_dtmf_records_t *r, const uint8_t *packet, size_t length, const rtp_header_t *header,
                              size_t header_length) {
  // Runs before the payload type check, so packets refused below still age the history.
  jb_dtmf_maintain_history(r, header->sequence_number);
  if (!r->enabled || header->payload_type != r->payload_type) return ERROR_UNKNOWN;
  QZ_TRACE(DEBUG_DTMF, "Adding DTMF packet (pt=%u)", header->payload_type);
  rfc4733_payload_t payload = 0;
  // The length check must come first, or the unsigned subtraction would wrap to a huge size.
  if (header_length > length ||
      rfc4733_payload_read(&payload, packet + header_length, length - header_length) != ERROR_SUCCESS)
    return ERROR_NOT_SUPPORT;
  const uint32_t ts = header->timestamp;
  int32_t pos = -1;
  for (int32_t i = 0; i < JB_DTMF_RECORDS; i++) {
    // Packets of one event share its start timestamp, so a match means an update, not a new event.
    if (r->records[i].valid && r->records[i].start_ts == ts) {
      pos = i;
      QZ_TRACE(DEBUG_DTMF, "Located existing DTMF record (pos=%i,event=%u,ts=%u)", pos, r->records[i].event, ts);
      QZ_TRACE(DEBUG_DTMF, "Received %i non-dtmf packets since last dtmf packet",
               static_cast<int>(r->records[i].non_event_packets));
      break;
    }
  }
  const uint32_t span = to_rtp_units(r, rfc4733_payload_duration(payload));
  if (pos < 0) {
    // A new event closes the previous one, which output then stops stretching to the frame's end.
    r->records[r->current].seen_end = true;
    r->current = (r->current + 1) % JB_DTMF_RECORDS;
    pos = r->current;
    jb_dtmf_record_t &fresh = r->records[pos];
    fresh = jb_dtmf_record_t{};
    fresh.valid = true;
    fresh.start_ts = ts;
    fresh.end_ts = ts + span;
    QZ_TRACE(DEBUG_DTMF, "Creating new DTMF record (pos=%i,event=%u,ts=%u)", pos, rfc4733_payload_event(payload), ts);
  }
  jb_dtmf_record_t &rec = r->records[pos];
  rec.non_event_packets = 0;
  rec.event = rfc4733_payload_event(payload);
  // The end only moves forward, so a reordered packet with a shorter duration can't shorten the
  // event.
  if (span > rec.end_ts - rec.start_ts) {
    rec.end_ts = rec.start_ts + span;
    QZ_TRACE(DEBUG_DTMF, "Update end timestamp to %u (duration=%u)", rec.end_ts, rfc4733_payload_duration(payload));
  }
  if (rfc4733_payload_end(payload)) {
    rec.seen_end = true;
    QZ_TRACE(DEBUG_DTMF, "DTMF event end");
  }
  // Overwriting a live entry leaves the count unchanged, keeping it equal to the entries in use.
  if (r->sequence_numbers[r->sequence_index] < 0) r->remembered++;
  r->sequence_numbers[r->sequence_index] = header->sequence_number;
  r->sequence_index = (r->sequence_index + 1) % JB_DTMF_SEQUENCE_NUMBERS;
  return ERROR_SUCCESS;
}

void jb_dtmf_record_non_dtmf_packet(jb_dtmf_records_t *records, const rtp_header_t *header) {
  jb_dtmf_maintain_history(records, header->sequence_number);
  records->records[records->current].non_event_packets++;
}

bool jb_dtmf_has_sequence_number(const jb_dtmf_records_t *records, uint16_t sequence_number) {
  if (records->remembered == 0) return false;
  // The argument is widened to int, so 65535 never matches the -1 of an empty entry.
  for (int32_t s : records->sequence_numbers)
    if (s == sequence_number) return true;
  return false;
}

uint8_t jb_dtmf_rtp_payload_type(const jb_dtmf_records_t *records) { return records->payload_type; }

// When no record overlaps the frame, both the frame and the caller's event are left untouched.
void jb_dtmf_process_output(jb_dtmf_records_t *r, uint32_t timestamp, audio_frame_t *frame, dtmf_event_t *event) {
  if (!r->enabled || frame->sample_rate == 0 || r->rtp_clock_rate == 0) return;
  const uint32_t frame_len = static_cast<uint32_t>(frame->number_of_samples * r->rtp_clock_rate / frame->sample_rate);
  jb_dtmf_record_t *chosen = nullptr;
  int64_t covered = 0;
  for (int32_t k = 0; k < JB_DTMF_RECORDS; k++) {
    // Adding the ring size keeps the index from going negative: current 1, k 3 gives 3.
    const int32_t idx = (r->current - k + JB_DTMF_RECORDS) % JB_DTMF_RECORDS;
    jb_dtmf_record_t &rec = r->records[idx];
    // Records expire oldest first: the ones after an invalid one are older.
    if (!rec.valid) break;
    const uint32_t diff = timestamp - rec.start_ts;
    if (diff < JB_DTMF_EXPIRY) {
      uint32_t end = rec.end_ts;
      // Until its end is seen an event whose packets keep coming is assumed
      // to last through this frame.
      if (!rec.seen_end && rec.non_event_packets <= 2) end = timestamp + frame_len;
      covered = std::min<int64_t>(frame_len, static_cast<int32_t>(end - timestamp));
      QZ_TRACE(DEBUG_DTMF, "Need to add DTMF to current audio frame (duration=%i)", static_cast<int>(covered));
      if (covered > 0) {
        chosen = &rec;
        // The newest overlapping record wins; older ones are not mixed in.
        break;
      }
    } else if (diff <= UINT32_MAX - JB_DTMF_EXPIRY) {
      // A larger difference than this range means the record starts after the frame, so it is kept
      // and the search goes on to older ones.
      QZ_TRACE(DEBUG_DTMF, "Most recent DTMF record has expired, delete this andall previous records");
      for (int32_t o = k; o < JB_DTMF_RECORDS; o++)
        r->records[(r->current - o + JB_DTMF_RECORDS) % JB_DTMF_RECORDS].valid = false;
      return;
    }
  }
  if (chosen == nullptr) return;
  dtmf_event_t out{};
  out.event = chosen->event;
  out.duration = static_cast<uint32_t>(static_cast<uint64_t>(covered) * 1000 / r->rtp_clock_rate);
  out.volume = 10;
  out.start = !chosen->reported_start;
  // The signed difference survives timestamp wrap: a frame from 1000 of length 80 reaches an end
  // at 1060, giving 20.
  out.end = chosen->seen_end && static_cast<int32_t>(timestamp + frame_len - chosen->end_ts) >= 0;
  chosen->reported_start = true;
  if (out.event == DTMF_EVENT_NONE)
    QZ_TRACE(DEBUG_DTMF, "dtmf_event(NONE)");
  else
    QZ_TRACE(DEBUG_DTMF, "dtmf_event(%d %ums -%ddbm0%s%s)", static_cast<int>(out.event), out.duration,
             static_cast<int>(out.volume), out.start ? " S" : "", out.end ? " E" : "");
  if (event != nullptr) {
    *event = out;
    return;
  }
  int16_t tone[4800];
  audio_frame_t t{};
  audio_make(&t, frame->sample_rate, std::min<uint64_t>(frame->number_of_samples, 4800), tone);
  const uint64_t samples = static_cast<uint64_t>(covered) * frame->sample_rate / r->rtp_clock_rate;
  out.duration = static_cast<uint32_t>(samples * 1000 / frame->sample_rate);
  // The phase lives in the record, so it carries over from one frame of the event to the next.
  if (audio_generate_dtmf_tone(&t, out, &chosen->phase) != ERROR_SUCCESS) return;
  const uint64_t n = std::min(t.number_of_samples, frame->number_of_samples);
  for (uint64_t i = 0; i < n; i++)
    frame->samples[i] = static_cast<int16_t>(std::clamp(frame->samples[i] + tone[i], -32768, 32767));
}
