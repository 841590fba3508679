// Lumps to packets: RFC 2190 mode A cut at GOB start codes, or RFC 4629
// cut anywhere.

#include <algorithm>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/video/h263/h263_rtp.h"

namespace {

constexpr size_t RTP_HEADER = 12;

void give_up(h263_rtp_encode_t *s, rtp_lump_info_t *info) {
  s->in_progress = false;
  s->sent = 0;
  info->finished = true;
  info->finished_index = s->next_lump;
  s->next_lump++;
}

void write_header(rtp_packet_t *packet, const rtp_lump_info_t *info, const lump_t *lump, bool marker) {
  rtp_header_t header{};
  header.marker = marker;
  header.payload_type = info->payload_type;
  header.sequence_number = info->seq;
  header.ssrc = info->ssrc;
  header.timestamp = static_cast<uint32_t>(lump->timestamp / 100 * 9 / time_internal_clock_mhz);
  size_t size = RTP_HEADER;
  rtp_header_write(&header, packet->data, &size);
  if (size != RTP_HEADER)
    QZ_WARN(DEBUG_VIDEO, "Header size mismatch: got %zu, earlier assumed %d.", size,
            static_cast<int>(RTP_HEADER));
}

}  // namespace

void h263_rtp_encode_init(h263_rtp_encode_t *state, lump_stream_t *stream, uint32_t mode) {
  memset(state, 0, sizeof *state);
  state->mode = mode;
  state->stream = stream;
}

error_code h263_rtp_encode(h263_rtp_encode_t *s, rtp_packet_t *packet, rtp_lump_info_t *info) {
  info->more = info->produced = info->finished = info->first_of_picture = info->key_picture = false;
  info->finished_index = 0;
  info->timestamp = 0;
  const bool rfc2190 = s->mode == H263_PACKETISATION_RFC2190;
  if (!rfc2190 && s->mode != H263_PACKETISATION_RFC4629 && s->mode != H263_PACKETISATION_RFC2429) {
    QZ_WARN(DEBUG_VIDEO, "Invalid packetisation mode set (%d).", static_cast<int>(s->mode));
    return ERROR_NOT_SUPPORTED;
  }
  const size_t capacity = packet->length > 0 ? static_cast<size_t>(packet->length) : 0;
  const size_t n = std::min(capacity, static_cast<size_t>(std::max(opt_rtp_mtu, 0)));
  if (n <= RTP_HEADER + 4) return ERROR_INVALID_ARGUMENT;
  const lump_t *lump = stream_lump(s->stream, s->next_lump);
  const size_t size = lump->end_bit < lump->start_bit
                          ? 0
                          : (lump->end_bit + 7) / 8 - lump->start_bit / 8;
  const uint8_t *bytes = lump->data + lump->start_bit / 8;
  QZ_TRACE(DEBUG_VIDEO, "Lump size %zu incomplete %d (%zu).", size, s->in_progress ? 1 : 0,
           static_cast<size_t>(s->sent));
  bool first, last;
  size_t take, consumed;
  uint8_t *payload;
  if (rfc2190) {
    first = !s->in_progress;
    if (!s->in_progress && size + 16 <= n) {
      take = size;
      last = true;
    } else if (s->sent > size) {
      QZ_WARN(DEBUG_VIDEO, "Lump overlap (size %zu, used %zu).", size, static_cast<size_t>(s->sent));
      give_up(s, info);
      return ERROR_SUCCESS;
    } else if (size - s->sent + 16 <= n) {
      take = size - s->sent;
      last = true;
    } else {
      take = 0;
      const uint8_t *at = bytes + s->sent;
      const size_t left = size - s->sent;
      // A start code is two zero bytes and a byte with its top bit set: a
      // GOB whose last byte is zero puts a third zero byte before it, which
      // must stay with that GOB.
      for (size_t k = std::min(n - 16, left >= 3 ? left - 3 : 0); k >= 1; k--)
        if (at[k] == 0 && at[k + 1] == 0 && (at[k + 2] & 0x80)) {
          take = k;
          break;
        }
      if (take == 0) {
        QZ_WARN(DEBUG_VIDEO, "No start code found - GOB is too large.");
        give_up(s, info);
        return ERROR_SUCCESS;
      }
      last = false;
    }
    consumed = take;
    uint8_t *h = packet->data + RTP_HEADER;
    h[0] = 0;
    h[1] = static_cast<uint8_t>(3 << 5 | ((lump->flags & LUMP_FLAG_KEY) ? 0 : 0x10));
    h[2] = h[3] = 0;
    payload = h + 4;
    memcpy(payload, bytes + s->sent, take);
    packet->length = static_cast<int32_t>(take + 16);
  } else {
    const size_t c = n - RTP_HEADER;
    first = !s->in_progress;
    uint8_t *h = packet->data + RTP_HEADER;
    bool more;
    if (first) {
      if (size < 2 || bytes[0] != 0 || bytes[1] != 0)
        QZ_WARN(DEBUG_VIDEO, "Lump does not begin with start code?  (%02x %02x).",
                size > 0 ? bytes[0] : 0, size > 1 ? bytes[1] : 0);
      h[0] = 0x04;
      h[1] = 0;
      consumed = std::min(c, size);
      more = c < size;
      const size_t skip = std::min<size_t>(2, consumed);
      memcpy(h + 2, bytes + skip, consumed - skip);
      packet->length = static_cast<int32_t>(consumed + 14 - skip);
    } else {
      h[0] = h[1] = 0;
      const size_t remainder = size - s->sent;
      more = remainder + 2 > c;
      consumed = more ? c - 2 : remainder;
      memcpy(h + 2, bytes + s->sent, consumed);
      packet->length = static_cast<int32_t>(consumed + 14);
    }
    last = !more;
    take = consumed;
  }
  QZ_TRACE(DEBUG_VIDEO, "Packet bytes %zu remaining %zu start %d end %d.", take,
           size - s->sent - consumed, first ? 1 : 0, last ? 1 : 0);
  s->in_progress = !last;
  s->sent = last ? 0 : s->sent + consumed;
  write_header(packet, info, lump, last && (lump->flags & LUMP_FLAG_LAST));
  packet->time = 0;
  info->more = !last;
  info->produced = true;
  info->finished = last;
  info->finished_index = s->next_lump;
  info->first_of_picture = first && (lump->flags & LUMP_FLAG_FIRST);
  info->timestamp = lump->timestamp;
  if (last) s->next_lump++;
  return ERROR_SUCCESS;
}

error_code h263_rtp_encode_lumps(h263_rtp_encode_t *s, lump_stream_t *stream, uint64_t first,
                                 uint64_t end, rtp_packet_t *packet, rtp_lump_info_t *info) {
  if (stream != s->stream) {
    QZ_WARN(DEBUG_VIDEO, "Changed stream without RTP encode reinit?");
    s->stream = stream;
  }
  if (first != s->next_lump) {
    if (first < s->next_lump)
      QZ_WARN(DEBUG_VIDEO, "Repeat lumps: lump %llu start %llu.", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(s->next_lump));
    else
      QZ_INFO(DEBUG_VIDEO, "Missing lumps: lump %llu start %llu.", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(s->next_lump));
    s->next_lump = first;
  }
  if (end < s->end_lump)
    QZ_WARN(DEBUG_VIDEO, "Withdrawn lumps: lump %llu end %llu.", static_cast<unsigned long long>(first),
            static_cast<unsigned long long>(end));
  s->end_lump = end;
  return h263_rtp_encode(s, packet, info);
}
