#include "codecs/video/h264/rtp/h264_rtp_decode.h"

#include <cstring>

#include "base/qzc/time/qz_time.h"

error_code h264_rtp_decode_init(h264_rtp_decoder_t *dec, lump_stream_t *stream,
                                debug_ratelimit *throttle,
                                h264_rtp_ssrc_change_callback_t ssrc_change_callback,
                                void *ssrc_change_user, h264_rtp_error_callback_t error_callback,
                                void *error_user) {
  memset(static_cast<void *>(dec), 0, sizeof *dec);
  dec->stream = stream;
  dec->throttle = throttle;
  dec->ssrc_change_callback = ssrc_change_callback;
  dec->ssrc_change_user = ssrc_change_user;
  dec->error_callback = error_callback;
  dec->error_user = error_user;
  bitrate_start(&dec->bitrate_meter, qz_dur_from_ms(50));
  return ERROR_SUCCESS;
}

void h264_rtp_check_ssrc(h264_rtp_decoder_t *dec, uint32_t ssrc) {
  if (!dec->ssrc_seen) {
    dec->ssrc_seen = true;
    dec->ssrc = ssrc;
    return;
  }
  if (ssrc == dec->ssrc) return;
  RTP_WARN(dec->throttle, "Unexpected sender SSRC change: 0x%08x to 0x%08x. Discarding state.",
           dec->ssrc, ssrc);
  dec->ssrc = ssrc;
  if (dec->ssrc_change_callback) dec->ssrc_change_callback(dec->ssrc_change_user);
}

static void track_continuity(h264_rtp_decoder_t *dec, uint16_t seq) {
  if (dec->cont_seen && seq != static_cast<uint16_t>(dec->cont_last_seq + 1)) dec->loss_seen = true;
  dec->cont_seen = true;
  dec->cont_last_seq = seq;
  if (dec->cont_fix_pending && static_cast<uint16_t>(seq + 1) == dec->cont_fix_at) {
    dec->cont_last_seq = dec->cont_fix_to;
    dec->cont_fix_pending = false;
  }
}

static int64_t lump_timestamp(uint32_t rtp_timestamp) {
  return static_cast<int64_t>(rtp_timestamp) * 100 / 9 * time_internal_clock_mhz;
}

static void finish_lump(h264_rtp_decoder_t *dec, lump_t *lump, uint32_t bytes,
                        const rtp_header_t *header, uint16_t first_seq, bool marker) {
  lump->start_bit = 0;
  lump->end_bit = bytes * 8;
  lump->timestamp = lump_timestamp(header->timestamp);
  lump->rtp_seq_range = uint64_t{first_seq} << 16 | header->sequence_number;
  lump->flags = (marker ? H264_RTP_LUMP_MARKER : 0) | (dec->loss_seen ? H264_RTP_LUMP_LOSS_BEFORE : 0);
  dec->loss_seen = false;
}

static void abandon_fragmented_unit(h264_rtp_decoder_t *dec) {
  lump_rewind(dec->stream, dec->fu_index - 1);
  dec->fu_state = 0;
  dec->fu_lump = nullptr;
}

// A lump may be opened only with a free slot and room for the longest unit.
static bool lump_space(h264_rtp_decoder_t *dec, debug_ratelimit *throttle, const char *what) {
  if (stream_has_lump_space(dec->stream)) return true;
  RTP_WARN(throttle, "No lump space for %s, packet dropped.", what);
  dec->dropped++;
  return false;
}

static void single_unit(h264_rtp_decoder_t *dec, debug_ratelimit *throttle, lump_stream_t *stream,
                        uint64_t *out_index, const rtp_header_t *header, const uint8_t *payload,
                        uint32_t size, bool *error) {
  if (size > stream->max_lump_size) {
    RTP_WARN(throttle, "NAL unit of %u bytes longer than a lump (%u), packet dropped.", size,
             stream->max_lump_size);
    dec->dropped++;
    *error = true;
    return;
  }
  if (!lump_space(dec, throttle, "a NAL unit")) {
    *error = true;
    return;
  }
  track_continuity(dec, header->sequence_number);
  uint64_t index = lump_next(stream);
  lump_t *lump = stream_lump(stream, index);
  memcpy(lump->data, payload, size);
  finish_lump(dec, lump, size, header, header->sequence_number, header->marker);
  *out_index = index;
}

static void stap_a(h264_rtp_decoder_t *dec, debug_ratelimit *throttle, lump_stream_t *stream,
                   uint64_t *out_index, const rtp_header_t *header, const uint8_t *payload,
                   uint32_t size) {
  uint32_t used = 1;
  int found = 0;
  lump_t *last = nullptr;
  uint8_t *first_data = nullptr;
  while (size >= 4 && size - used > 2) {
    uint32_t unit = uint32_t{payload[used]} << 8 | payload[used + 1];
    if (used + 2 + unit > size) {
      RTP_WARN(throttle, "STAP-A packet has invalid size: %d (goes past end of packet)",
               static_cast<int>(unit));
      return;
    }
    if (found == 65) {
      RTP_WARN(throttle, "STAP-A packet has excessively many NAL units: found %d, used %d/%d bytes.",
               found, static_cast<int>(used), static_cast<int>(size));
      return;
    }
    // Units after the first follow it in the ring: together they must fit
    // where one lump of the longest size may go, and each takes a lump slot.
    bool room = first_data ? (last->data + lump_byte_length(last) + unit <= first_data + stream->max_lump_size)
                           : unit <= stream->max_lump_size;
    room = room && stream_has_lump_space(stream);
    if (!room) {
      RTP_WARN(throttle, "No lump space, but still NAL units in STAP-A packet! found %d, used %d/%d bytes.",
               found, static_cast<int>(used), static_cast<int>(size));
      return;
    }
    const uint8_t *data = payload + used + 2;
    used += 2 + unit;
    found++;
    if (unit == 0) continue;
    if ((data[0] & 0x1F) == 30) {
      QZ_TRACE(DEBUG_VIDEO, "Skipping NAL unit type %d contained in a STAP-A packet", 30);
      continue;
    }
    if (!last) track_continuity(dec, header->sequence_number);
    uint64_t index = first_data ? lump_next_contiguous(stream) : lump_next(stream);
    lump_t *lump = stream_lump(stream, index);
    if (!first_data) first_data = lump->data;
    memcpy(lump->data, data, unit);
    finish_lump(dec, lump, unit, header, header->sequence_number, false);
    last = lump;
    *out_index = index;
  }
  if (last && header->marker) last->flags |= H264_RTP_LUMP_MARKER;
  if (used != size)
    RTP_WARN(throttle, "STAP-A packet has extra padding: used %d/%d bytes.", static_cast<int>(used),
             static_cast<int>(size));
}

static void fu_a(h264_rtp_decoder_t *dec, debug_ratelimit *throttle, lump_stream_t *stream,
                 uint64_t *out_index, const rtp_header_t *header, const uint8_t *payload,
                 uint32_t size, int seq_offset, bool *error) {
  if (size < 2) {
    RTP_WARN(throttle, "packet in fragmentation unit too small");
    *error = true;
    return;
  }
  uint16_t seq = header->sequence_number;
  bool start = payload[1] & 0x80;
  bool end = payload[1] & 0x40;
  if (dec->fu_state != 1) {
    dec->fu_state = 0;
    if (!start) {
      QZ_TRACE(DEBUG_VIDEO, "start of FU-A packet found, but no start bit set");
      *error = true;
      return;
    }
    if ((payload[1] & 0x1F) == 30) {
      QZ_TRACE(DEBUG_VIDEO, "Skipping NAL unit type %d", 30);
      return;
    }
    if (!lump_space(dec, throttle, "a fragmented NAL unit")) {
      *error = true;
      return;
    }
    dec->fu_index = lump_next(stream);
    dec->fu_lump = stream_lump(stream, dec->fu_index);
    dec->fu_lump->data[0] = static_cast<uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F));
    dec->fu_bytes = 1;
    dec->fu_first_seq = seq;
    dec->fu_expected_seq = seq;
    dec->fu_state = 1;
  } else if (seq != static_cast<uint16_t>(dec->fu_expected_seq + seq_offset)) {
    QZ_DEBUG(DEBUG_VIDEO, "lost some of a fragmentation unit, discarding all of it.");
    abandon_fragmented_unit(dec);
    *error = true;
    return;
  }
  uint32_t data = size - 2;
  if (dec->fu_bytes + data > stream->max_lump_size) {
    RTP_WARN(throttle, "fragmented NAL unit longer than a lump (%u), discarding all of it.",
             stream->max_lump_size);
    abandon_fragmented_unit(dec);
    dec->dropped++;
    *error = true;
    return;
  }
  memcpy(dec->fu_lump->data + dec->fu_bytes, payload + 2, data);
  dec->fu_bytes += data;
  track_continuity(dec, seq);
  if (!end) {
    dec->fu_expected_seq = static_cast<uint16_t>(seq + 1);
    return;
  }
  finish_lump(dec, dec->fu_lump, dec->fu_bytes, header, dec->fu_first_seq, header->marker);
  *out_index = dec->fu_index;
  dec->fu_state = 0;
  dec->fu_lump = nullptr;
}

void h264_packet_to_lumps_internal(h264_rtp_decoder_t *dec, debug_ratelimit *throttle,
                                   lump_stream_t *stream, uint64_t *out_index,
                                   const rtp_header_t *header, const uint8_t *payload,
                                   uint32_t size, int seq_offset, bool *error) {
  if (size == 0) {
    *error = true;
    return;
  }
  int type = payload[0] & 0x1F;
  if (type != 28 && dec->fu_state == 1) {
    QZ_DEBUG(DEBUG_VIDEO, "packet stream in fragmentation unit corrupted");
    abandon_fragmented_unit(dec);
    *error = true;
  }
  if (type <= 23) {
    single_unit(dec, throttle, stream, out_index, header, payload, size, error);
  } else if (type == 24) {
    stap_a(dec, throttle, stream, out_index, header, payload, size);
  } else if (type == 28) {
    fu_a(dec, throttle, stream, out_index, header, payload, size, seq_offset, error);
  } else if (type == 30) {
    QZ_TRACE(DEBUG_VIDEO, "Skipping NAL unit type %d", type);
  } else {
    RTP_WARN(throttle, "packet type %d discarded as unsupported", type);
  }
}

void h264_rtp_decode_note_packet(h264_rtp_decoder_t *dec, const rtp_header_t *header, int32_t length) {
  uint16_t seq = header->sequence_number;
  dec->seq_gap = dec->seq_seen ? static_cast<int16_t>(static_cast<uint16_t>(seq - dec->last_seq)) - 1 : 0;
  dec->seq_seen = true;
  dec->last_seq = seq;
  bitrate_next(&dec->bitrate_meter, int64_t{length} * 8);
  h264_rtp_check_ssrc(dec, header->ssrc);
}

error_code h264_rtp_decode_report(h264_rtp_decoder_t *dec, const rtp_header_t *header, bool error) {
  qz_time now = time_internal_clock();
  if (!error) {
    dec->last_ok_time = now;
    return ERROR_SUCCESS;
  }
  if (now - dec->last_ok_time < qz_dur_from_ms(200)) return ERROR_UNKNOWN;
  if (dec->error_callback) dec->error_callback(dec->error_user, header);
  dec->last_ok_time = now;
  return ERROR_UNKNOWN;
}

error_code h264_rtp_decode(h264_rtp_decoder_t *dec, const rtp_packet_t *packet, uint64_t *out_index) {
  rtp_header_t header;
  size_t length = packet->length > 0 ? static_cast<size_t>(packet->length) : 0;
  error_code rc = rtp_header_read(&header, packet->data, &length);
  if (rc != ERROR_SUCCESS) return rc;
  h264_rtp_decode_note_packet(dec, &header, packet->length);
  *out_index = dec->stream->lump_start;
  bool error = false;
  uint32_t payload_size = static_cast<uint32_t>(static_cast<size_t>(packet->length) - length);
  h264_packet_to_lumps_internal(dec, dec->throttle, dec->stream, out_index, &header,
                                packet->data + length, payload_size, 0, &error);
  return h264_rtp_decode_report(dec, &header, error);
}
