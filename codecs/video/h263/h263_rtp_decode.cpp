// Packets to lumps. A failed packet leaves the state as it was, but for a
// lump that would outgrow its room: that one is given up.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/video/h263/h263_rtp.h"

namespace {

int64_t lump_time(uint32_t rtp_timestamp) {
  return static_cast<int64_t>(rtp_timestamp) * 100 / 9 * time_internal_clock_mhz;
}

uint64_t stream_start(lump_stream_t *stream) {
  os_cond_obtain(&stream->cond);
  uint64_t start = stream->lump_start;
  os_cond_release(&stream->cond);
  return start;
}

void pad(lump_t *lump) {
  memset(lump->data + lump_byte_length(lump), 0, H263_LUMP_PADDING);
}

bool fits(const h263_rtp_decode_t *s, uint64_t bytes) {
  return bytes + H263_LUMP_PADDING <= s->stream->max_lump_size;
}

void give_up_open(h263_rtp_decode_t *s) {
  QZ_WARN(DEBUG_VIDEO, "Lump of %u bytes would outgrow the lump room (%u), giving it up.",
          lump_byte_length(s->open_lump), s->stream->max_lump_size);
  lump_rewind(s->stream, s->open_index - 1);
  s->open = false;
  s->open_lump = nullptr;
  s->open_index = 0;
}

// Opens a lump for a packet of `bytes` data bytes; false (the packet is
// refused) when the stream has no room.
bool open_new(h263_rtp_decode_t *s, const rtp_header_t *h, uint64_t bytes, lump_t **lump,
              uint64_t *index) {
  if (!fits(s, bytes) || !stream_has_lump_space(s->stream)) return false;
  *index = lump_next(s->stream);
  *lump = stream_lump(s->stream, *index);
  (*lump)->timestamp = lump_time(h->timestamp);
  (*lump)->rtp_seq_range = h->sequence_number;
  return true;
}

void close_open(h263_rtp_decode_t *s) {
  QZ_TRACE(DEBUG_VIDEO, "Finish lump on new start code, size %d.", static_cast<int>(s->open_lump->end_bit));
  s->last_complete = s->open_index;
  s->open = false;
  s->open_lump = nullptr;
}

error_code finish_or_keep(h263_rtp_decode_t *s, lump_t *lump, uint64_t index, bool marker,
                          uint64_t *out) {
  pad(lump);
  if (marker) {
    lump->flags |= LUMP_FLAG_LAST;
    s->open = false;
    s->open_lump = nullptr;
    s->last_complete = index;
    *out = index;
  } else {
    s->open = true;
    s->open_lump = lump;
    s->open_index = index;
  }
  return ERROR_SUCCESS;
}

error_code rfc2190(h263_rtp_decode_t *s, const uint8_t *data, size_t size, size_t header_size,
                   const rtp_header_t *h, uint64_t *out) {
  if (size < header_size + 4) {
    QZ_WARN(DEBUG_VIDEO, "Packet size %d is too small, RTP header size %zd.", static_cast<int>(size),
            header_size);
    return ERROR_SYNTAX;
  }
  const uint8_t *p = data + header_size;
  const bool f = p[0] & 0x80, pb = p[0] & 0x40;
  const uint32_t sbit = (p[0] >> 3) & 7, ebit = p[0] & 7;
  bool intra;
  size_t payload_header;
  if (!f) {
    if ((p[1] & 1) || (p[2] & 0xE0)) {
      QZ_WARN(DEBUG_VIDEO, "Invalid RFC2190 mode A packet: reserved bits set.");
      return ERROR_SYNTAX;
    }
    intra = !(p[1] & 0x10);
    payload_header = 4;
  } else if (!pb) {
    if (size < header_size + 8) {
      QZ_WARN(DEBUG_VIDEO, "Packet size %d is too small, RTP header size %zd.", static_cast<int>(size),
              header_size);
      return ERROR_SYNTAX;
    }
    if (p[3] & 3) {
      QZ_WARN(DEBUG_VIDEO, "Invalid RFC2190 mode B packet: reserved bits set.");
      return ERROR_SYNTAX;
    }
    intra = !(p[4] & 0x80);
    payload_header = 8;
  } else {
    QZ_ERROR(DEBUG_VIDEO, "RFC2190 mode C packet: unimplemented.");
    return ERROR_NOT_SUPPORTED;
  }
  const uint8_t *d = p + payload_header;
  const size_t n = size - header_size - payload_header;
  if (sbit + ebit >= n * 8) {
    QZ_WARN(DEBUG_VIDEO, "RFC2190 packet of %zu data bytes with SBIT %u and EBIT %u.", n, sbit, ebit);
    return ERROR_SYNTAX;
  }
  const bool zero_start = n >= 3 && d[0] == 0 && d[1] == 0;
  if (!f && n < 3) {
    QZ_WARN(DEBUG_VIDEO, "RFC2190 mode A packet of %zu data bytes cannot start a lump.", n);
    return ERROR_SYNTAX;
  }
  if (!f || zero_start) {
    lump_t *lump;
    uint64_t index;
    if (!open_new(s, h, n, &lump, &index)) {
      QZ_WARN(DEBUG_VIDEO, "No lump room for a packet of %zu bytes.", n);
      return ERROR_INSUFFICIENT_RESOURCES;
    }
    // Opened after the room check so that a refused packet changes nothing;
    // the previous open lump is finished here.
    uint64_t closed = stream_start(s->stream);
    if (s->open) {
      close_open(s);
      closed = s->last_complete;
    }
    const bool picture = zero_start && d[2] >= 0x80 && d[2] <= 0x83;
    lump->flags = picture ? (uint32_t{LUMP_FLAG_FIRST} | (intra ? uint32_t{LUMP_FLAG_KEY} : 0u)) : 0u;
    memcpy(lump->data, d, n);
    lump->start_bit = sbit;
    lump->end_bit = static_cast<uint32_t>(n * 8 - ebit);
    if (h->marker)
      QZ_TRACE(DEBUG_VIDEO, "Whole lump with start code and marker, size %d.", static_cast<int>(lump->end_bit));
    else
      QZ_TRACE(DEBUG_VIDEO, "Partial lump begins at start code, size %d.", static_cast<int>(lump->end_bit));
    *out = closed;
    return finish_or_keep(s, lump, index, h->marker, out);
  }
  if (!s->open) {
    QZ_WARN(DEBUG_VIDEO, "Middle packet received without lump outstanding.");
    return ERROR_UNKNOWN;
  }
  lump_t *lump = s->open_lump;
  const uint32_t at = lump->end_bit / 8;
  if (!fits(s, uint64_t{at} + n)) {
    give_up_open(s);
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  // A byte shared with the previous packet keeps the previous packet's top
  // SBIT bits; the new packet's own top bits there are not data.
  const uint8_t shared_mask = static_cast<uint8_t>(0xFF >> sbit);
  const uint8_t first = static_cast<uint8_t>((lump->data[at] & ~shared_mask) | (d[0] & shared_mask));
  memcpy(lump->data + at, d, n);
  if (sbit) lump->data[at] = first;
  lump->end_bit = static_cast<uint32_t>(at * 8 + n * 8 - ebit);
  if (h->marker)
    QZ_TRACE(DEBUG_VIDEO, "Finish lump with marker, size %d.", static_cast<int>(lump->end_bit));
  else
    QZ_TRACE(DEBUG_VIDEO, "Partial lump continues, size %d.", static_cast<int>(lump->end_bit));
  *out = stream_start(s->stream);
  return finish_or_keep(s, lump, s->open_index, h->marker, out);
}

error_code rfc4629(h263_rtp_decode_t *s, const uint8_t *data, size_t size, size_t header_size,
                   const rtp_header_t *h, uint64_t *out, bool *counts) {
  if (size < header_size + 2) {
    QZ_WARN(DEBUG_VIDEO, "Packet size %d is too small, RTP header size %zd.", static_cast<int>(size),
            header_size);
    *counts = false;
    return ERROR_UNKNOWN;
  }
  const uint8_t *p = data + header_size;
  const uint32_t rr = p[0] >> 3, pbit = (p[0] >> 2) & 1, vbit = (p[0] >> 1) & 1;
  const uint32_t plen = ((p[0] & 1) << 5) | (p[1] >> 3), pebit = p[1] & 7;
  if (rr) {
    QZ_WARN(DEBUG_VIDEO, "Invalid packet: reserved bits set.");
    return ERROR_SYNTAX;
  }
  if (vbit) {
    QZ_ERROR(DEBUG_VIDEO, "VRC in RFC4629 packets: unimplemented.");
    return ERROR_NOT_SUPPORTED;
  }
  if (plen == 0 && pebit != 0) {
    QZ_INFO(DEBUG_VIDEO, "Invalid packet: PEBIT nonzero (%d) with PLEN zero.", static_cast<int>(pebit));
    return ERROR_SYNTAX;
  }
  const size_t payload_header = 2 + plen;
  if (header_size + payload_header > size) {
    QZ_WARN(DEBUG_VIDEO, "Invalid H263 packet: header size %d, but packet size only %d!",
            static_cast<int>(header_size + payload_header), static_cast<int>(size));
    return ERROR_SYNTAX;
  }
  const uint8_t *d = p + payload_header;
  const size_t n = size - header_size - payload_header;
  if (pbit && !s->open) {
    lump_t *lump;
    uint64_t index;
    if (!open_new(s, h, n + 2, &lump, &index)) {
      QZ_WARN(DEBUG_VIDEO, "No lump room for a packet of %zu bytes.", n);
      return ERROR_INSUFFICIENT_RESOURCES;
    }
    lump->flags = LUMP_FLAG_FIRST | LUMP_FLAG_LAST;
    lump->data[0] = lump->data[1] = 0;
    memcpy(lump->data + 2, d, n);
    lump->start_bit = 0;
    lump->end_bit = static_cast<uint32_t>(n * 8 + 16);
    if (h->marker)
      QZ_TRACE(DEBUG_VIDEO, "Start packet is whole lump: size %d total %d.", static_cast<int>(n),
               static_cast<int>(n + 2));
    else
      QZ_TRACE(DEBUG_VIDEO, "Start packet begins lump: size %d total %d.", static_cast<int>(n),
               static_cast<int>(n + 2));
    *out = stream_start(s->stream);
    return finish_or_keep(s, lump, index, h->marker, out);
  }
  if (!s->open) {
    QZ_WARN(DEBUG_VIDEO, "Follow-on packet received but no lump outstanding (packet loss?).");
    return ERROR_UNKNOWN;
  }
  lump_t *lump = s->open_lump;
  uint32_t at = lump->end_bit / 8;
  if (!fits(s, uint64_t{at} + n + (pbit ? 2 : 0))) {
    give_up_open(s);
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  if (pbit) {
    lump->data[at] = lump->data[at + 1] = 0;
    lump->end_bit += 16;
    at += 2;
  }
  memcpy(lump->data + at, d, n);
  lump->end_bit = static_cast<uint32_t>((at + n) * 8);
  const int total = static_cast<int>(lump_byte_length(lump));
  if (h->marker)
    QZ_TRACE(DEBUG_VIDEO, "Follow-on packet finishes lump: size %d total %d.", static_cast<int>(n), total);
  else
    QZ_TRACE(DEBUG_VIDEO, "Follow-on packet adding to lump: size %d total %d.", static_cast<int>(n), total);
  *out = stream_start(s->stream);
  return finish_or_keep(s, lump, s->open_index, h->marker, out);
}

}  // namespace

void h263_rtp_decode_init(h263_rtp_decode_t *state, lump_stream_t *stream, uint32_t mode) {
  state->mode = mode;
  state->stream = stream;
  state->open = false;
  state->open_index = 0;
  state->open_lump = nullptr;
  state->last_complete = UINT64_MAX;
  bitrate_start(&state->meter, qz_dur_from_ms(50));
  state->good_packets = 0;
  state->dropped_packets = 0;
}

error_code h263_rtp_decode(h263_rtp_decode_t *s, const rtp_packet_t *packet,
                           uint64_t *last_complete) {
  const bool rfc2190_mode = s->mode == H263_PACKETISATION_RFC2190;
  if (!rfc2190_mode && s->mode != H263_PACKETISATION_RFC4629 && s->mode != H263_PACKETISATION_RFC2429) {
    QZ_WARN(DEBUG_VIDEO, "Invalid packetisation mode set (%d).", static_cast<int>(s->mode));
    return ERROR_NOT_SUPPORTED;
  }
  if (!packet || !packet->data || packet->length < 0 || !s->stream) return ERROR_INVALID_ARGUMENT;
  const size_t size = static_cast<size_t>(packet->length);
  bitrate_next(&s->meter, static_cast<int64_t>(size) * 8);
  rtp_header_t header;
  size_t header_size = size;
  error_code rc = rtp_header_read(&header, packet->data, &header_size);
  bool counts = true;
  uint64_t out = 0;
  if (rc != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_VIDEO, "Failed to read RTP header: %d (%s).", rc, debug_error_string(rc));
    counts = rfc2190_mode;
  } else if (rfc2190_mode) {
    rc = rfc2190(s, packet->data, size, header_size, &header, &out);
  } else {
    rc = rfc4629(s, packet->data, size, header_size, &header, &out, &counts);
  }
  if (rc != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_VIDEO, "RFC%d depacketisation failed: %d (%s).", static_cast<int>(s->mode), rc,
            debug_error_string(rc));
    if (counts) s->dropped_packets++;
    return rc;
  }
  s->good_packets++;
  *last_complete = out;
  return ERROR_SUCCESS;
}

error_code h263_rtp_decode_for_stream(h263_rtp_decode_t *state, lump_stream_t *stream,
                                      const rtp_packet_t *packet, uint64_t *last_complete) {
  if (stream != state->stream) {
    QZ_WARN(DEBUG_VIDEO, "Changed stream without RTP decode reinit?");
    state->stream = stream;
    state->open = false;
    state->open_lump = nullptr;
    state->open_index = 0;
    state->last_complete = UINT64_MAX;
  }
  return h263_rtp_decode(state, packet, last_complete);
}
