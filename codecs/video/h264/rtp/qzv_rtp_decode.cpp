/*
 * Takes one packet at a time, reads its RTP header and prefix, and either depacketises it at once
 * or keeps it until its FEC group can be rebuilt. Packets passed straight on are stored too, since
 * a later decode needs them. A group is known by grp_base_seq, the sequence number of its index 0.
 * grp_last_delivered and grp_delivered keep the order and stop a second hand-over, while
 * seq_offset carries the previous group's parity count to the depacketiser. qzv_rtp_decode_init
 * has to run before the first packet.
 */
#include "codecs/video/h264/rtp/qzv_rtp_decode.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"

namespace {

// A rebuilt length field is followed by at most this many bytes of its slot.
constexpr int QZV_REBUILT_MAX = QZV_FEC_SLOT_SIZE - 2;

// Clearing grp_m makes the next group's prev_m 0, so a caller that wants the old parity count
// carried over has to put it back.
void close_group(qzv_rtp_decoder_t *dec) {
  dec->fec_open = false;
  dec->grp_k = 0;
  dec->grp_m = 0;
}

// Starts a group from whichever of its packets comes first. The base wraps at 65536: index 5 at
// sequence number 2 gives 65533. The slot pointers keep the order the last decode left, which
// works as long as they name each buffer once.
void open_group(qzv_rtp_decoder_t *dec, int index, int k, int m, uint16_t seq) {
  QZ_DEBUG(DEBUG_VIDEO, "New fec: %d + %d = %d", k, m, k + m);
  fec_new(&dec->fec, k, k + m);
  // Has to come before grp_m is overwritten below.
  dec->prev_m = dec->grp_m;
  dec->fec_open = true;
  dec->grp_count = 0;
  dec->grp_parity_count = 0;
  dec->grp_last_delivered = -1;
  memset(dec->grp_delivered, 0, sizeof dec->grp_delivered);
  dec->grp_k = k;
  dec->grp_m = m;
  dec->grp_n = k + m;
  dec->grp_base_seq = static_cast<uint16_t>(seq - index);
  dec->h264.cont_fix_pending = true;
  // The sequence numbers of this group's parity: base 60000 with 8 + 2 gives 60008 to 60009.
  dec->h264.cont_fix_at = static_cast<uint16_t>(dec->grp_base_seq + k);
  dec->h264.cont_fix_to = static_cast<uint16_t>(dec->grp_base_seq + k + m - 1);
}

bool index_stored(const qzv_rtp_decoder_t *dec, int index) {
  for (int p = 0; p < dec->grp_count; p++)
    if (dec->grp_indices[p] == index) return true;
  return false;
}

// The maximum covers the time since the last report, the average the last ten seconds. A report is
// written only when a packet is noted more than ten seconds after the one before.
void note_delay(qzv_rtp_decoder_t *dec, qz_dur delay) {
  qz_time now = time_internal_clock();
  time_measure_add_value_at(&dec->fec_delay, delay, now);
  if (delay > dec->fec_delay_max) dec->fec_delay_max = delay;
  if (now - dec->fec_delay_report <= qz_dur_from_secs(10)) return;
  qz_dur average = time_measure_rolling_average_over(&dec->fec_delay, qz_dur_from_secs(10));
  QZ_INFO(DEBUG_VIDEO, "FEC delay: max %p{qz_dur} average %p{qz_dur}.",
          static_cast<const void *>(&dec->fec_delay_max), static_cast<const void *>(&average));
  dec->fec_delay_max = 0;
  dec->fec_delay_report = now;
}

// No header is kept with a slot, so the copy takes its fields from the packet now being processed
// and only its sequence number from the group.
void deliver_one(qzv_rtp_decoder_t *dec, uint64_t *out_index, const rtp_header_t *header, int position,
                 int seq_index, bool partial, bool *error) {
  const uint8_t *slot = dec->grp_slots[position];
  rtp_header_t copy = *header;
  copy.sequence_number = static_cast<uint16_t>(dec->grp_base_seq + seq_index);
  copy.marker = 0;
  int saved_offset = dec->seq_offset;
  // Only media packet 0 follows another group's parity, so the others go out with offset 0.
  if (seq_index != 0) dec->seq_offset = 0;
  uint16_t length = static_cast<uint16_t>(slot[0] | slot[1] << 8);
  QZ_TRACE(DEBUG_VIDEO, " - %d-%d %s size %d seqno %d", position, dec->grp_indices[position],
           partial ? "reconstruct" : "recover", length, copy.sequence_number);
  // Set before the length check, so a refused packet counts as handed over too.
  dec->grp_delivered[dec->grp_indices[position]] = 1;
  if (length > QZV_REBUILT_MAX) {
    RTP_WARN(dec->h264.throttle, "Invalid input QZV packet after FEC recovery: size %hu", length);
    *error = true;
  } else {
    // Arrival times are kept by buffer while a decode moves pointers between positions, so the
    // buffer number comes from the pointer itself.
    size_t buffer = static_cast<size_t>(slot - dec->grp_buffers[0]) / QZV_FEC_SLOT_SIZE;
    note_delay(dec, time_internal_clock() - dec->grp_arrival[buffer]);
    h264_packet_to_lumps_internal(&dec->h264, dec->h264.throttle, dec->h264.stream, out_index, &copy, slot + 2,
                                  length, dec->seq_offset, error);
  }
  dec->seq_offset = saved_offset;
}

// header_size includes the extension, so its words end where the QZV prefix begins. Each of the
// two top profile bits adds 8 bytes to the fixed 8: 0xC000 needs 24, or 6 words. A shorter
// extension is dropped whole, but its packet is still decoded.
void parse_extension(qzv_rtp_decoder_t *dec, const rtp_packet_t *packet, size_t header_size,
                     const rtp_header_t *header) {
  size_t words = header->extension_length;
  const uint8_t *data = packet->data + header_size - 4 * words;
  size_t available = 4 * words;
  auto get16 = [&](size_t at) { return static_cast<uint16_t>(data[at] << 8 | data[at + 1]); };
  size_t needed = 8 + ((header->extension_profile & 0x8000) ? 8 : 0) + ((header->extension_profile & 0x4000) ? 8 : 0);
  if (available < needed) {
    RTP_WARN(dec->h264.throttle, "RTP extension too short");
    return;
  }
  uint32_t value32 = uint32_t{get16(0)} << 16 | get16(2);
  uint16_t a16 = get16(4), b16 = get16(6);
  uint32_t values[8] = {};
  size_t at = 8;
  // The pairs change places: 10, 11, 12, 13 on the wire become 12, 13, 10, 11 in values[0] to
  // values[3].
  if (header->extension_profile & 0x8000) {
    values[2] = get16(at);      // a
    values[3] = get16(at + 2);  // b
    values[0] = get16(at + 4);  // c
    values[1] = get16(at + 6);  // d
    at += 8;
  }
  // Without bit 15 this block starts at byte 8, right behind the fixed part.
  if (header->extension_profile & 0x4000) {
    values[6] = get16(at);      // e
    values[7] = get16(at + 2);  // f
    values[4] = get16(at + 4);  // g
    values[5] = get16(at + 6);  // h
  }
  if (dec->extension_callback) dec->extension_callback(value32, a16, b16, values, dec->h264.stream);
}

}  // namespace

// Clears the four stretches around the three large arrays, so it relies on the member order
// grp_buffers, fec.enc_matrix, scratch. Another order would make a length negative, which memset
// takes as a huge size.
void qzv_rtp_decode_clear(qzv_rtp_decoder_t *dec) {
  // Nine tenths of the record: zeroing it cost a stream's start more than
  // its first packets.
  auto *start = reinterpret_cast<uint8_t *>(dec);
  auto *buffers = reinterpret_cast<uint8_t *>(dec->grp_buffers);
  auto *rows = dec->fec.enc_matrix;
  auto *scratch = reinterpret_cast<uint8_t *>(dec->scratch);
  auto *end = start + sizeof *dec;
  memset(start, 0, static_cast<size_t>(buffers - start));
  buffers += sizeof dec->grp_buffers;
  memset(buffers, 0, static_cast<size_t>(rows - buffers));
  rows += sizeof dec->fec.enc_matrix;
  memset(rows, 0, static_cast<size_t>(scratch - rows));
  scratch += sizeof dec->scratch;
  memset(scratch, 0, static_cast<size_t>(end - scratch));
}

error_code qzv_rtp_decode_init(qzv_rtp_decoder_t *dec, lump_stream_t *stream, debug_ratelimit *throttle,
                               h264_rtp_ssrc_change_callback_t ssrc_change_callback, void *ssrc_change_user,
                               h264_rtp_error_callback_t error_callback, void *error_user,
                               qzv_extension_callback_t extension_callback) {
  qzv_rtp_decode_clear(dec);
  // 100 buckets of 100 ms cover the ten seconds note_delay averages over.
  time_measure_init_static(&dec->fec_delay, dec->fec_delay_buckets, 100, qz_dur_from_ms(100));
  dec->fec_delay_report = time_internal_clock();
  dec->extension_callback = extension_callback;
  dec->grp_last_delivered = -1;
  for (int i = 0; i < QZV_FEC_MAX_PACKETS; i++) dec->grp_slots[i] = dec->grp_buffers[i];
  return h264_rtp_decode_init(&dec->h264, stream, throttle, ssrc_change_callback, ssrc_change_user,
                              error_callback, error_user);
}

// An index that is not stored is skipped. If media 3 and 4 and parity 9 of an 8 + 2 group are
// lost, a partial run starts at 3 and hands over 5, 6 and 7; parity index 8 lies beyond the loop.
// Moving grp_last_delivered is left to the caller.
void qzv_fec_recover_packets(qzv_rtp_decoder_t *dec, uint64_t *out_index, const rtp_header_t *header,
                             int count, bool partial, bool *error) {
  // Media packets in index order; after a decode position p holds media
  // packet p. Packets already handed over are not handed over again.
  for (int index = dec->grp_last_delivered + 1; index < dec->grp_k; index++) {
    if (dec->grp_delivered[index]) continue;
    for (int p = 0; p < count; p++) {
      if (dec->grp_indices[p] != index) continue;
      deliver_one(dec, out_index, header, p, partial ? index : p, partial, error);
      break;
    }
  }
}

// The prefix is checked first, then a group the packet does not belong to is ended, and only then
// is the packet stored. A return of 1 alone is no failure: `*error` tells a refusal from a packet
// that was kept or dropped as late.
int h264_rtp_decode_fec(qzv_rtp_decoder_t *dec, const uint8_t *packet_end, const uint8_t **payload_end,
                        const uint8_t *prefix_end, uint64_t *out_index, const rtp_header_t *header,
                        bool *error) {
  const uint8_t *prefix = prefix_end - QZV_PREFIX_SIZE;
  int index = prefix[0], k = prefix[1], m = prefix[2] & 0x0F;
  uint16_t length = static_cast<uint16_t>(prefix[3] | prefix[4] << 8);
  uint16_t seq = header->sequence_number;
  size_t after_prefix = static_cast<size_t>(packet_end - prefix_end);
  QZ_TRACE(DEBUG_VIDEO, "QZV packet header: (%d,%d,%d) seq %d (size_from_fec_header %d size %d)", index, k, m,
           seq, length, static_cast<int>(after_prefix));
  // A parity packet's length bytes are coded from the media packets' length fields, so they are
  // not compared with its size.
  if (k + m > QZV_FEC_MAX_PACKETS || (k != 0 && index >= k + m) || ((index < k || k == 0) && length > after_prefix)) {
    RTP_WARN(dec->h264.throttle, "Invalid input QZV packet: index %d : num_packets %d + num_fec %d = %d, size = %hu",
             index, k, m, k + m, length);
    *error = true;
    return 1;
  }
  if (k == 0) {
    *payload_end = prefix_end + length;
    dec->prev_m = 0;
    close_group(dec);
    return 0;
  }
  // Bridges the previous group's parity: after media 60007 and parity 60008 and 60009, index 0 at
  // 60010 gets 2. This has to happen while grp_m still belongs to that group.
  if (index != 0) dec->seq_offset = 0;
  else if (dec->fec_open) dec->seq_offset = dec->grp_m;
  if (dec->fec_open) {
    // The signed 16-bit difference holds across the wrap. With base 60000 and 10 packets, 60009
    // and 59990 both give 9 and are inside; 60010 and 59989 give 10 and are outside.
    int16_t x = static_cast<int16_t>(static_cast<uint16_t>(seq - dec->grp_base_seq));
    int distance = x >= 0 ? x : -x - 1;
    // Inside the window but not of this group (its index 0 would lie
    // elsewhere): an older group's straggler is dropped, a newer group's
    // packet ends this one.
    bool other_group = static_cast<uint16_t>(seq - index) != dec->grp_base_seq;
    if (distance < dec->grp_n && other_group && x < 0) {
      QZ_TRACE(DEBUG_VIDEO, "Late QZV packet of an earlier group: index %d seq %d.", index, seq);
      return 1;
    }
    if (distance >= dec->grp_n || other_group) {
      // Too few packets came for a decode, so the stored media goes out with gaps before the newer
      // packet is handled. The offset set above belongs to that newer packet and is saved around
      // the call.
      if (dec->grp_count < dec->grp_k) {
        QZ_DEBUG(DEBUG_VIDEO, "FEC: not enough packets: seq %hu not in window %d-%d. %d packets received (needed %d).",
                 seq, dec->grp_base_seq, static_cast<uint16_t>(dec->grp_base_seq + dec->grp_n - 1), dec->grp_count,
                 dec->grp_k);
        int saved = dec->seq_offset;
        dec->seq_offset = dec->grp_m;
        qzv_fec_recover_packets(dec, out_index, header, dec->grp_count, true, error);
        dec->seq_offset = saved;
      }
      int m_before = dec->grp_m;
      close_group(dec);
      dec->grp_m = m_before;  // the next group's prev_m
    }
  }
  // Counted from the length field, which is protected along with the payload: 1470 payload bytes
  // give 1472 and just fit.
  size_t kept = static_cast<size_t>(packet_end - (prefix + 3));
  if (kept > QZV_FEC_SLOT_SIZE) {
    RTP_WARN(dec->h264.throttle, "Packet size too large for FEC: got data_size=%d vs %d", static_cast<int>(kept),
             QZV_FEC_SLOT_SIZE);
    *error = true;
    return 1;
  }
  if (!dec->fec_open) {
    open_group(dec, index, k, m, seq);
  } else if (dec->grp_k != k || dec->grp_m != m) {
    RTP_WARN(dec->h264.throttle, "Inconsistent FEC parameters, re-creating FEC context (size %d/%d FEC %d/%d).", k,
             dec->grp_k, m, dec->grp_m);
    open_group(dec, index, k, m, seq);
  } else if (index_stored(dec, index)) {
    // The same packet again (same index at the same sequence number) would
    // otherwise start a group that hands its payload over a second time.
    if (static_cast<uint16_t>(seq - index) == dec->grp_base_seq) {
      QZ_TRACE(DEBUG_VIDEO, "Duplicate QZV packet: index %d seq %d.", index, seq);
      return 1;
    }
    RTP_WARN(dec->h264.throttle, "Repeated FEC index %d: re-creating FEC context.", index);
    open_group(dec, index, k, m, seq);
  }

  // Duplicates were turned away above, so stored indices differ and stay below k + m, which keeps
  // position inside the arrays.
  int position = dec->grp_count++;
  // Buffers in use are those the first grp_count slot pointers name, in
  // whatever order a decode left them.
  uint8_t *slot = dec->grp_slots[position];
  size_t buffer = static_cast<size_t>(slot - dec->grp_buffers[0]) / QZV_FEC_SLOT_SIZE;
  memcpy(slot, prefix + 3, kept);
  // The code runs over whole slots, and the buffer may still hold bytes of an earlier packet.
  memset(slot + kept, 0, QZV_FEC_SLOT_SIZE - kept);
  dec->grp_indices[position] = index;
  dec->grp_arrival[buffer] = time_internal_clock();
  if (index >= k) dec->grp_parity_count++;

  if (dec->grp_last_delivered < k - 1) {
    // The next media packet in order goes straight on. If 3 of an 8 + 2 group is lost, 0 to 2
    // leave here while 4 to 7 wait in their slots.
    if (index < k && index == dec->grp_last_delivered + 1 && !dec->grp_delivered[index]) {
      dec->grp_last_delivered = index;
      dec->grp_delivered[index] = 1;
      *payload_end = prefix_end + length;
      return 0;
    }
    // In that example parity 8 is the eighth packet stored, so 3 to 7 go out now. Testing for
    // equality runs the decode at most once per group.
    if (dec->grp_count == k) {
      if (fec_decode(&dec->fec, dec->grp_slots, dec->grp_indices, QZV_FEC_SLOT_SIZE, dec->scratch[0]) != 0) {
        RTP_WARN(dec->h264.throttle, "Failure to recover from FEC: unknown error.");
      } else {
        QZ_DEBUG(DEBUG_VIDEO, "Recovered with FEC(%d,%d).", k, m);
        // Media packet 0 is among those handed over now and needs the previous group's parity
        // count; the offset was set to 0 for the packet that completed the group.
        if (dec->grp_last_delivered == -1) dec->seq_offset = dec->prev_m;
        qzv_fec_recover_packets(dec, out_index, header, dec->grp_count, false, error);
        dec->grp_last_delivered = k - 1;
      }
    }
  }
  return 1;
}

error_code qzv_rtp_decode(qzv_rtp_decoder_t *dec, const rtp_packet_t *packet, uint64_t *out_index) {
  rtp_header_t header;
  size_t header_size = packet->length > 0 ? static_cast<size_t>(packet->length) : 0;
  // header_size goes in as the bytes available and comes back as the header's size, extension
  // included.
  error_code rc = rtp_header_read(&header, packet->data, &header_size);
  if (rc != ERROR_SUCCESS) return rc;
  if (static_cast<size_t>(packet->length) < header_size + QZV_PREFIX_SIZE) return ERROR_UNKNOWN;
  h264_rtp_decode_note_packet(&dec->h264, &header, packet->length);
  *out_index = dec->h264.stream->lump_start;
  uint16_t seq = header.sequence_number;
  if (dec->qzv_seq_seen) {
    // The cast carries the step across the wrap: 65535 to 2 is 3, so two packets count as lost. A
    // step of zero or less counts as no loss.
    int d = static_cast<int16_t>(static_cast<uint16_t>(seq - dec->last_qzv_seq));
    if (d != 1 && (d > 30 || d < -30)) RTP_WARN(dec->h264.throttle, "Video decoder missed %d packets in a row!", d);
    qzv_loss_stats_add(&dec->loss_stats, &dec->loss_window, time_internal_clock(), d > 1 ? d - 1 : 0);
  }
  dec->qzv_seq_seen = true;
  dec->last_qzv_seq = seq;

  const uint8_t *prefix_end = packet->data + header_size + QZV_PREFIX_SIZE;
  const uint8_t *packet_end = packet->data + packet->length;
  const uint8_t *payload_end = packet_end;
  bool error = false;
  int stored = h264_rtp_decode_fec(dec, packet_end, &payload_end, prefix_end, out_index, &header, &error);
  // Runs for stored and refused packets as well, and after any media this packet helped rebuild
  // was handed over.
  if (header.extension) parse_extension(dec, packet, header_size, &header);
  if (stored == 0) {
    // Adds a zero so that the average also covers packets that did not wait.
    note_delay(dec, 0);
    h264_packet_to_lumps_internal(&dec->h264, dec->h264.throttle, dec->h264.stream, out_index, &header, prefix_end,
                                  static_cast<uint32_t>(payload_end - prefix_end), dec->seq_offset, &error);
  }
  return h264_rtp_decode_report(&dec->h264, &header, error);
}
