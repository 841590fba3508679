#include "codecs/video/h264/rtp/h264_rtp_encode.h"

#include <algorithm>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"

namespace {

constexpr int FU_A_TYPE = 28;
constexpr int STAP_A_TYPE = 24;
// Above this level a group would hold more than QZV_FEC_MAX_PACKETS.
constexpr int QZV_FEC_LEVEL_LIMIT = QZV_FEC_MAX_PACKETS - QZV_FEC_K;

struct unit_bytes {
  const uint8_t *data;
  uint32_t size;
};

unit_bytes lump_unit(lump_stream_t *stream, uint64_t index) {
  lump_t *lump = stream_lump(stream, index);
  uint32_t begin = lump->start_bit / 8;
  uint32_t end = (lump->end_bit + 7) / 8;
  return {lump->data + begin, end > begin ? end - begin : 0};
}

void init_common(h264_rtp_encoder_t *enc, lump_stream_t *stream, void *encoder_data, bool qzv) {
  memset(static_cast<void *>(enc), 0, sizeof *enc);
  enc->stream = stream;
  enc->encoder_data = encoder_data;
  enc->qzv = qzv;
  enc->non_interleaved = true;
  enc->stap_allowed = qzv;
  enc->fec_finished_index = -1;
  for (int i = 0; i < QZV_FEC_K; i++) enc->fec_sources[i] = enc->fec_source_data[i];
  bitrate_start(&enc->bitrate_meter, qz_dur_from_ms(50));
}

// Most bytes of a packet for this call: a QZV packet also keeps to what a
// group slot (and the receiver) takes from prefix byte 3 on.
uint32_t packet_limit(const h264_rtp_encoder_t *enc, uint32_t capacity, uint32_t rtp_header_size) {
  uint32_t limit = std::min(capacity, static_cast<uint32_t>(std::max(opt_rtp_mtu, 0)));
  if (enc->qzv) limit = std::min(limit, rtp_header_size + 3 + QZV_FEC_SLOT_SIZE);
  return limit;
}

uint64_t pacing(const h264_rtp_encoder_t *enc, uint32_t payload_bytes) {
  if (opt_rtp_mtu <= 0 || enc->packet_gap <= 0) return 0;
  return static_cast<uint64_t>(int64_t{payload_bytes} * enc->packet_gap / opt_rtp_mtu);
}

error_code write_header(rtp_packet_t *packet, const rtp_lump_info_t *info, bool marker,
                        int64_t timestamp) {
  rtp_header_t header{};
  header.marker = marker;
  header.payload_type = info->payload_type;
  header.sequence_number = info->seq;
  header.timestamp = video_rtp_timestamp(timestamp);
  header.ssrc = info->ssrc;
  size_t size = static_cast<size_t>(packet->length);
  return rtp_header_write(&header, packet->data, &size);
}

void qzv_fec_setup_frame(h264_rtp_encoder_t *enc) {
  int level = enc->fec_level;
  enc->fec_k = 0;
  enc->fec_m = 0;
  if (level <= 0) return;
  if (level > QZV_FEC_LEVEL_LIMIT) {
    QZ_WARN(DEBUG_VIDEO, "Frame with %d packets, more than FEC max (%d): not using FEC.", level + QZV_FEC_K,
            QZV_FEC_MAX_PACKETS);
    return;
  }
  enc->fec_k = QZV_FEC_K;
  enc->fec_m = level;
  enc->fec_max_payload = 0;
  enc->fec_timestamp = 0;
  fec_new(&enc->fec, QZV_FEC_K, level + QZV_FEC_K);
}

// Every parity packet of a group carries the same bytes of its row, so the
// rows are computed a few at a time, one pass over the sources for them all.
void write_parity(h264_rtp_encoder_t *enc, int index, uint8_t *out, uint32_t bytes) {
  const int row = (index - enc->fec_k) % FEC_PASS_ROWS;
  if (row == 0) {
    const int rows = std::min(FEC_PASS_ROWS, enc->fec_k + enc->fec_m - index);
    uint8_t *outs[FEC_PASS_ROWS];
    for (int r = 0; r < rows; r++) outs[r] = enc->fec_parity_data[r];
    enc->fec_parity_bytes = static_cast<uint32_t>(
        std::min(QZV_FEC_SLOT_SIZE, std::max<int>(enc->fec_max_payload, QZV_PREFIX_SIZE) - 3));
    fec_encode_parity(&enc->fec, enc->fec_sources, outs, index, rows, enc->fec_parity_bytes);
  }
  if (bytes <= enc->fec_parity_bytes) {
    memcpy(out, enc->fec_parity_data[row], bytes);
  } else {
    fec_encode(&enc->fec, enc->fec_sources, out, index, bytes);
  }
}

error_code produce_parity(h264_rtp_encoder_t *enc, uint64_t first, uint64_t last, rtp_packet_t *packet,
                          rtp_lump_info_t *info) {
  int index = enc->fec_count++;
  uint32_t header_size = RTP_FIXED_HEADER_SIZE;
  uint32_t length = std::min(static_cast<uint32_t>(packet->length),
                             header_size + static_cast<uint32_t>(enc->fec_max_payload));
  length = std::max(length, header_size + QZV_PREFIX_SIZE);
  if (length > static_cast<uint32_t>(packet->length)) return ERROR_INVALID_ARGUMENT;
  uint8_t *prefix = packet->data + header_size;
  uint32_t parity_bytes = length - header_size - 3;
  prefix[0] = static_cast<uint8_t>(index);
  prefix[1] = static_cast<uint8_t>(enc->fec_k);
  prefix[2] = static_cast<uint8_t>(enc->fec_m & 0x0F);
  prefix[3] = static_cast<uint8_t>(parity_bytes);
  prefix[4] = static_cast<uint8_t>(parity_bytes >> 8);
  write_parity(enc, index, prefix + 3, parity_bytes);

  info->produced = true;
  info->first_of_picture = false;
  info->key_picture = false;
  if (enc->fec_count < enc->fec_k + enc->fec_m) {
    info->more = true;
    info->finished = false;
  } else {
    enc->fec_count = 0;
    info->finished = enc->fec_finished_index != -1;
    if (info->finished) info->finished_index = static_cast<uint64_t>(enc->fec_finished_index);
    info->more = enc->fec_finished_index == -1 ||
                 (static_cast<uint64_t>(enc->fec_finished_index) < last && first < last);
  }
  info->timestamp = enc->fec_timestamp;
  error_code rc = write_header(packet, info, true, enc->fec_timestamp);
  if (rc != ERROR_SUCCESS) return rc;
  packet->length = static_cast<int32_t>(length);
  packet->time = pacing(enc, length - header_size);
  bitrate_next(&enc->bitrate_meter, int64_t{length} * 8);
  if (enc->fec_overhead_callback) enc->fec_overhead_callback(enc->fec_overhead_user, static_cast<int>(length * 8));
  return ERROR_SUCCESS;
}

void picture_sent(h264_rtp_encoder_t *enc, const lump_t *lump, const rtp_lump_info_t *info) {
  if (enc->qzv && (lump->flags & LUMP_FLAG_LAST) && enc->inflight_callback)
    enc->inflight_callback(enc->inflight_user, lump->qzv_frame, enc->first_seq, info->seq);
}

[[noreturn]] void fragment_too_small(uint32_t data_left, uint32_t packet_size, uint32_t header_size,
                                     uint32_t lump_size, uint32_t offset, int64_t data_size_bytes) {
  debug_assert_failed(__FILE__, __LINE__, "h264_rtp_encode_fu_a", "data_size_bytes > 0",
                      "data is too short: data_left %d packet_size %d header_size %d "
                      "lump_size %d ctx->rtp_offset %d data_size_bytes %d",
                      static_cast<int>(data_left), static_cast<int>(packet_size),
                      static_cast<int>(header_size), static_cast<int>(lump_size),
                      static_cast<int>(offset), static_cast<int>(data_size_bytes));
}

// One fragment of the lump at `first`; returns the payload bytes written.
uint32_t h264_rtp_encode_fu_a(h264_rtp_encoder_t *enc, uint64_t first, uint64_t last, uint8_t *payload,
                              uint32_t limit, uint32_t header_size, rtp_lump_info_t *info, bool *marker) {
  lump_t *lump = stream_lump(enc->stream, first);
  unit_bytes unit = lump_unit(enc->stream, first);
  bool start = enc->rtp_offset == 0;
  uint32_t offset = start ? 1 : enc->rtp_offset;
  int64_t room = int64_t{limit} - header_size - 2;
  int64_t left = int64_t{unit.size} - offset;
  int64_t size = std::min(room, left);
  if (size <= 0) fragment_too_small(static_cast<uint32_t>(left), limit, header_size, unit.size, enc->rtp_offset, size);
  bool end = room >= left;
  payload[0] = static_cast<uint8_t>((unit.data[0] & 0xE0) | FU_A_TYPE);
  payload[1] = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (unit.data[0] & 0x1F));
  memcpy(payload + 2, unit.data + offset, static_cast<size_t>(size));
  enc->rtp_offset = offset + static_cast<uint32_t>(size);
  info->first_of_picture = start && (lump->flags & LUMP_FLAG_FIRST);
  info->key_picture = start && (lump->flags & LUMP_FLAG_KEY);
  if (!end) {
    info->more = true;
    info->finished = false;
    *marker = false;
  } else {
    enc->rtp_offset = 0;
    info->finished = true;
    info->finished_index = first;
    info->more = first < last;
    *marker = lump->flags & LUMP_FLAG_LAST;
    picture_sent(enc, lump, info);
  }
  return 2 + static_cast<uint32_t>(size);
}

bool try_stap_a(h264_rtp_encoder_t *enc, uint64_t first, uint64_t last, uint8_t *payload, uint32_t limit,
                uint32_t header_size, rtp_lump_info_t *info, bool *marker, uint32_t *written) {
  if (first >= last || !enc->non_interleaved || !enc->stap_allowed) return false;
  lump_t *lead = stream_lump(enc->stream, first);
  lump_t *next = stream_lump(enc->stream, first + 1);
  unit_bytes a = lump_unit(enc->stream, first), b = lump_unit(enc->stream, first + 1);
  if (next->timestamp != lead->timestamp || b.size == 0) return false;
  if (int64_t{header_size} + 1 + 2 + a.size + 2 + b.size > limit) return false;
  uint32_t used = 1;
  uint8_t f = 0, nri = 0;
  uint64_t index = first;
  const lump_t *tail = lead;
  for (uint64_t i = first; i <= last; i++) {
    lump_t *lump = stream_lump(enc->stream, i);
    unit_bytes u = lump_unit(enc->stream, i);
    if (u.size == 0 || lump->timestamp != lead->timestamp || header_size + used + 2 + u.size > limit) break;
    payload[used] = static_cast<uint8_t>(u.size >> 8);
    payload[used + 1] = static_cast<uint8_t>(u.size);
    memcpy(payload + used + 2, u.data, u.size);
    used += 2 + u.size;
    f |= u.data[0] & 0x80;
    nri = std::max<uint8_t>(nri, u.data[0] & 0x60);
    index = i;
    tail = lump;
    picture_sent(enc, lump, info);
  }
  payload[0] = static_cast<uint8_t>(f | nri | STAP_A_TYPE);
  info->finished = true;
  info->finished_index = index;
  info->more = index < last;
  info->first_of_picture = lead->flags & LUMP_FLAG_FIRST;
  info->key_picture = lead->flags & LUMP_FLAG_KEY;
  *marker = tail->flags & LUMP_FLAG_LAST;
  *written = used;
  return true;
}

}  // namespace

error_code h264_rtp_encode_init(h264_rtp_encoder_t *enc, lump_stream_t *stream, void *encoder_data) {
  init_common(enc, stream, encoder_data, false);
  return ERROR_SUCCESS;
}

error_code qzv_rtp_encode_init(h264_rtp_encoder_t *enc, lump_stream_t *stream, void *encoder_data,
                               qzv_inflight_callback_t inflight_callback, void *inflight_user,
                               qzv_fec_overhead_callback_t fec_overhead_callback,
                               void *fec_overhead_user) {
  init_common(enc, stream, encoder_data, true);
  enc->inflight_callback = inflight_callback;
  enc->inflight_user = inflight_user;
  enc->fec_overhead_callback = fec_overhead_callback;
  enc->fec_overhead_user = fec_overhead_user;
  return ERROR_SUCCESS;
}

error_code h264_rtp_encode_internal(h264_rtp_encoder_t *enc, uint64_t first, uint64_t last,
                                    rtp_packet_t *packet, rtp_lump_info_t *info) {
  if (enc->qzv && enc->fec_count > 0 && enc->fec_k > 0 && enc->fec_count >= enc->fec_k)
    return produce_parity(enc, first, last, packet, info);
  if (enc->qzv && enc->fec_count == 0) qzv_fec_setup_frame(enc);

  while (lump_unit(enc->stream, first).size == 0 && first < last) first++;
  if (lump_unit(enc->stream, first).size == 0) {
    info->finished = true;
    info->finished_index = last;
    info->more = false;
    info->produced = false;
    return ERROR_SUCCESS;
  }
  if (first > last) {
    QZ_WARN(DEBUG_VIDEO,
            "Error in encoding lumps, either a logic error due to more_packets being set incorrectly earlier "
            "or the user passed in invalid start and end (start > end).");
    return ERROR_UNKNOWN;
  }

  lump_t *lump = stream_lump(enc->stream, first);
  unit_bytes unit = lump_unit(enc->stream, first);
  uint32_t rtp_header_size = RTP_FIXED_HEADER_SIZE;
  uint32_t header_size = rtp_header_size + (enc->qzv ? QZV_PREFIX_SIZE : 0);
  bool new_lump = !enc->previous_lump_valid || enc->previous_lump != first;
  if ((lump->flags & LUMP_FLAG_FIRST) && enc->qzv && new_lump) enc->first_seq = info->seq;
  uint32_t capacity = packet->length > 0 ? static_cast<uint32_t>(packet->length) : 0;
  uint32_t limit = packet_limit(enc, capacity, rtp_header_size);
  if (limit < header_size) return ERROR_INVALID_ARGUMENT;

  uint8_t *payload = packet->data + header_size;
  uint32_t payload_size = 0;
  bool marker = false;
  bool first_packet_of_picture = new_lump && (lump->flags & LUMP_FLAG_FIRST) && enc->rtp_offset == 0;
  if (int64_t{header_size} + unit.size > limit) {
    if (!enc->non_interleaved) {
      QZ_ERROR(DEBUG_VIDEO, "Packet too big. This shouldn't happen anymore, invalid state.");
      return ERROR_UNKNOWN;
    }
    payload_size = h264_rtp_encode_fu_a(enc, first, last, payload, limit, header_size, info, &marker);
  } else if (!try_stap_a(enc, first, last, payload, limit, header_size, info, &marker, &payload_size)) {
    memcpy(payload, unit.data, unit.size);
    payload_size = unit.size;
    info->finished = true;
    info->finished_index = first;
    info->more = first < last;
    info->first_of_picture = lump->flags & LUMP_FLAG_FIRST;
    info->key_picture = lump->flags & LUMP_FLAG_KEY;
    marker = lump->flags & LUMP_FLAG_LAST;
    picture_sent(enc, lump, info);
  }

  if (enc->qzv) {
    uint8_t *prefix = packet->data + rtp_header_size;
    prefix[0] = static_cast<uint8_t>(enc->fec_count);
    prefix[1] = static_cast<uint8_t>(enc->fec_k);
    prefix[2] = static_cast<uint8_t>(enc->fec_m & 0x0F);
    prefix[3] = static_cast<uint8_t>(payload_size);
    prefix[4] = static_cast<uint8_t>(payload_size >> 8);
    enc->fec_count++;
    if (enc->fec_k > 0) {
      int32_t from_prefix = QZV_PREFIX_SIZE + static_cast<int32_t>(payload_size);
      enc->fec_max_payload = std::max(enc->fec_max_payload, from_prefix);
      enc->fec_timestamp = std::max(enc->fec_timestamp, lump->timestamp);
      uint8_t *slot = enc->fec_source_data[enc->fec_count - 1];
      size_t kept = static_cast<size_t>(from_prefix - 3);
      memcpy(slot, prefix + 3, kept);
      memset(slot + kept, 0, QZV_FEC_SLOT_SIZE - kept);
      if (enc->fec_count == enc->fec_k) {
        enc->fec_finished_index = info->finished ? static_cast<int64_t>(info->finished_index) : -1;
        info->finished = false;
        info->more = true;
      }
    } else if (marker) {
      enc->fec_count = 0;
    }
  }

  info->produced = true;
  info->timestamp = lump->timestamp;
  error_code rc = write_header(packet, info, marker, lump->timestamp);
  if (rc != ERROR_SUCCESS) return rc;
  uint32_t length = header_size + payload_size;
  packet->length = static_cast<int32_t>(length);
  packet->time = first_packet_of_picture ? 0 : pacing(enc, length - rtp_header_size);
  bitrate_next(&enc->bitrate_meter, int64_t{length} * 8);
  enc->previous_lump = first;
  enc->previous_lump_valid = true;
  return ERROR_SUCCESS;
}

error_code h264_rtp_encode(h264_rtp_encoder_t *enc, uint64_t first, uint64_t last, rtp_packet_t *packet,
                           rtp_lump_info_t *info) {
  return h264_rtp_encode_internal(enc, first, last, packet, info);
}

error_code qzv_rtp_encode(h264_rtp_encoder_t *enc, uint64_t first, uint64_t last, rtp_packet_t *packet,
                          rtp_lump_info_t *info) {
  return h264_rtp_encode_internal(enc, first, last, packet, info);
}
