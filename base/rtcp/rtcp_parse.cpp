// Parsing of compound RTCP packets, one packet per call, with the compound
// rules checked on request.
#include <climits>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/rtcp/rtcp.h"
#include "base/rtcp/rtcp_wire.h"

namespace {

// Decodes one 24-byte report block in network byte order. It has no length to check against, so
// the caller must have proved that 24 bytes are readable at p.
void read_block(const uint8_t *p, rtcp_report_block_t *b) {
  b->ssrc = rtp_get32(p);
  b->fraction_lost = p[4];
  uint32_t lost = static_cast<uint32_t>(p[5]) << 16 | static_cast<uint32_t>(p[6]) << 8 | p[7];
  // The loss count is a signed 24-bit field. Moving it to the top of the word and shifting back as
  // a signed number copies its sign bit down: bytes FF FF FE give 0x00FFFFFE, then 0xFFFFFE00,
  // then -2. Without this step -2 would come out as 16777214.
  b->cumulative_lost = static_cast<int32_t>(lost << 8) >> 8;
  b->extended_highest_sequence = rtp_get32(p + 8);
  b->jitter = rtp_get32(p + 12);
  b->last_sr = rtp_get32(p + 16);
  b->delay_since_last_sr = rtp_get32(p + 20);
}

// Report blocks from `offset` of the body, then the profile extension.
error_code read_blocks(const uint8_t *body, size_t size, size_t offset, int count, rtcp_report_block_t *blocks,
                       size_t *extension_length, uint8_t *extension, const char *too_short) {
  for (int i = 0; i < count; i++, offset += 24) {
    // The header may announce more blocks than the body holds, so the bound is tested for each
    // one. With one block announced in a 24-byte sender report body, 24 + 24 > 24 fails at once.
    // Blocks decoded before the cut stay in the output although the call fails.
    if (offset + 24 > size) {
      // The caller's text is used as the format string, so it has to contain exactly one %d for
      // the size.
      QZ_WARN(DEBUG_RTCP, too_short, static_cast<int>(size));
      return ERROR_SYNTAX;
    }
    read_block(body + offset, &blocks[i]);
  }
  // Cannot wrap: both callers check their fixed part first, and the loop lets offset grow only to
  // a value within size.
  size_t rest = size - offset;
  // An extension that does not fit the fixed buffer is dropped with a warning and a length of 0;
  // the report itself still succeeds.
  if (rest > RTCP_MAX_EXTENSION) {
    QZ_WARN(DEBUG_RTCP, "RTCP RR profile specific extension too long (length=%zd). Ignoring.", rest);
    *extension_length = 0;
  } else {
    std::memcpy(extension, body + offset, rest);
    *extension_length = rest;
  }
  return ERROR_SUCCESS;
}

// The fixed part is 24 bytes: the sender's SSRC and five words of sender information. Report
// blocks start right behind it, hence the offset of 24. A count of zero is valid and turns the
// rest of the body into the extension.
error_code parse_sr(const uint8_t *body, size_t size, uint8_t count, rtcp_sr_t *sr) {
  if (size < 24) {
    QZ_WARN(DEBUG_RTCP, "Sender report too short (size=%d)", static_cast<int>(size));
    return ERROR_SYNTAX;
  }
  sr->ssrc = rtp_get32(body);
  sr->ntp_seconds = rtp_get32(body + 4);
  sr->ntp_fraction = rtp_get32(body + 8);
  sr->rtp_timestamp = rtp_get32(body + 12);
  sr->packet_count = rtp_get32(body + 16);
  sr->octet_count = rtp_get32(body + 20);
  sr->report_count = count;
  return read_blocks(body, size, 24, count, sr->report_blocks, &sr->extension_length, sr->extension,
                     "Sender report too short (size=%d)");
}

// Differs from a sender report in its fixed part, which is the SSRC alone, so blocks start at
// offset 4.
error_code parse_rr(const uint8_t *body, size_t size, uint8_t count, rtcp_rr_t *rr) {
  if (size < 4) {
    QZ_WARN(DEBUG_RTCP, "Receiver report too short (size=%d)", static_cast<int>(size));
    return ERROR_SYNTAX;
  }
  rr->ssrc = rtp_get32(body);
  rr->report_count = count;
  return read_blocks(body, size, 4, count, rr->report_blocks, &rr->extension_length, rr->extension,
                     "Receiver report too short (size=%d)");
}

// Stores an item as NUL-terminated strings inside its own text buffer, with value and prefix
// pointing into it. Those pointers tie the item to its address, which is why rtcp_body_copy has to
// re-aim them. The length field keeps the wire length, which for PRIV also counts the
// prefix-length byte.
void store_item(rtcp_sdes_item_t *item, uint8_t type, const uint8_t *value, uint8_t length) {
  item->type = type;
  item->length = length;
  item->prefix = nullptr;
  item->value = item->text;
  if (type != RTCP_SDES_PRIV) {
    std::memcpy(item->text, value, length);
    item->text[length] = 0;
    return;
  }
  // An empty item has no prefix-length byte: it is not read.
  uint8_t prefix_length = length ? value[0] : 0;
  item->prefix = item->text;
  // The prefix-length byte is part of the item's length, so a valid prefix is at most length - 1.
  // A larger one, or an empty item, leaves prefix and value both pointing at the same empty
  // string, and the packet goes on parsing.
  if (prefix_length >= length) {
    QZ_INFO(DEBUG_RTCP, "Invalid SDES PRIV chunk item, prefix_length=%d in an item of length=%d.", prefix_length,
            length);
    item->text[0] = 0;
    return;
  }
  std::memcpy(item->text, value + 1, prefix_length);
  item->text[prefix_length] = 0;
  // Two strings now share the buffer. For length 6 holding 2, "ab", "xyz": the prefix and its NUL
  // take text[0..2], value_length is 6 - 1 - 2 = 3, the value starts at text[3] and its NUL lands
  // on text[6]. The total is length + 1 bytes, the same as for other item types.
  size_t value_length = length - 1u - prefix_length;
  item->value = item->text + prefix_length + 1;
  std::memcpy(item->value, value + 1 + prefix_length, value_length);
  item->value[value_length] = 0;
}

// Walks the chunks with one offset o that never passes size, so the size - o subtractions cannot
// wrap. A failure leaves the chunks and items stored so far in place, while chunk_count already
// holds the announced number; the contents count as complete only on success.
error_code parse_sdes(const uint8_t *body, size_t size, uint8_t count, rtcp_sdes_t *sdes) {
  if (count > RTCP_MAX_SDES_CHUNKS) return ERROR_SYNTAX;
  sdes->chunk_count = count;
  size_t o = 0;
  for (unsigned c = 0; c < count; c++) {
    rtcp_sdes_chunk_t *chunk = &sdes->chunks[c];
    // The body is reused from call to call, so the count of an earlier packet has to be cleared
    // before items are appended.
    chunk->item_count = 0;
    if (size - o < 4) {
      QZ_WARN(DEBUG_RTCP, "SDES chunk too short (chunk=%u, size=%u)", c + 1, static_cast<unsigned>(size));
      return ERROR_SYNTAX;
    }
    chunk->ssrc = rtp_get32(body + o);
    o += 4;
    // An SSRC alone is not a chunk: at least an END byte must follow. This also makes the first
    // body[o] read below valid.
    if (o >= size) {
      QZ_WARN(DEBUG_RTCP, "SDES chunk item overflow (chunk=%u, item=%u)", c + 1, 1u);
      return ERROR_SYNTAX;
    }
    // item numbers the items as they appear on the wire, from 1, for the log. It also counts
    // skipped ones and can therefore run ahead of item_count.
    for (unsigned item = 1;; item++) {
      if (body[o] == RTCP_SDES_END) {
        // Steps over END and on to the next 32-bit boundary, where the next chunk starts. Offsets
        // within the body align like offsets in the packet because the header is 4 bytes. END at
        // offset 11 moves o to 12 with no padding; END at offset 4 makes bytes 5 to 7 padding.
        for (o++; o % 4; o++) {
          if (o >= size) {
            QZ_WARN(DEBUG_RTCP, "SDES chunk item incorrectly padded (chunk=%u, item=%u)", c + 1, item);
            return ERROR_SYNTAX;
          }
          // Non-zero padding is logged but tolerated.
          if (body[o])
            QZ_WARN(DEBUG_RTCP, "SDES chunk has invalid padding (chunk=%u, item=%u, pad=%02x)", c + 1, item, body[o]);
        }
        break;
      }
      if (size - o < 2) {
        QZ_WARN(DEBUG_RTCP, "SDES chunk item too short (chunk=%u, item=%u, size=%u)", c + 1, item,
                static_cast<unsigned>(size));
        return ERROR_SYNTAX;
      }
      uint8_t type = body[o], length = body[o + 1];
      // The two header bytes were checked just above, so the subtraction stays non-negative. An
      // item of length 9 with 2 bytes left fails here, before anything is copied.
      if (size - o - 2 < length) {
        QZ_WARN(DEBUG_RTCP, "SDES chunk item value too short (chunk=%u, item %u, size=%u)", c + 1, item,
                static_cast<unsigned>(size));
        return ERROR_SYNTAX;
      }
      // END was handled at the top of the loop, so the types stored here are the non-zero ones up
      // to PRIV. Higher types are skipped by their length and do not use up an item slot.
      if (type <= RTCP_SDES_PRIV) {
        if (chunk->item_count == RTCP_MAX_SDES_ITEMS) {
          QZ_WARN(DEBUG_RTCP, "Number of SDES chunk items is greater than assumed maximum");
          return ERROR_SYNTAX;
        }
        store_item(&chunk->items[chunk->item_count++], type, body + o + 2, length);
      } else {
        QZ_WARN(DEBUG_RTCP, "Skipping unknown SDES chunk item (chunk=%u, item=%u, type=%u)", c + 1, item, type);
      }
      // Even an empty item moves o by 2, so the loop makes progress and ends.
      o += 2u + length;
      // An item may not be the last thing in the body, since END has to follow. The check also
      // keeps the body[o] read at the top of the loop in range.
      if (o >= size) {
        QZ_WARN(DEBUG_RTCP, "SDES chunk item overflow (chunk=%u, item=%u)", c + 1, item);
        return ERROR_SYNTAX;
      }
    }
  }
  return ERROR_SUCCESS;
}

// The size is checked before the maximum, so a count that breaks both limits is reported as too
// short. Bytes behind the SSRC list, such as a reason text, are accepted and not read.
error_code parse_bye(const uint8_t *body, size_t size, uint8_t count, rtcp_bye_t *bye) {
  if (size < 4u * count) {
    QZ_WARN(DEBUG_RTCP, "BYE too short (size=%u)", static_cast<unsigned>(size));
    return ERROR_SYNTAX;
  }
  if (count > RTCP_MAX_BYE_SSRCS) {
    QZ_WARN(DEBUG_RTCP, "BYE contains more SSRCSs than assumed maximum");
    return ERROR_SYNTAX;
  }
  bye->ssrc_count = count;
  for (int i = 0; i < count; i++) bye->ssrcs[i] = rtp_get32(body + 4 * i);
  return ERROR_SUCCESS;
}

// Formats 0 and 1 are both read as a list of NACK pairs; higher ones are refused.
error_code parse_rtpfb(const uint8_t *body, size_t size, uint8_t format, rtcp_rtpfb_t *fb) {
  if (size < 8 || format > 1) return ERROR_SYNTAX;
  fb->sender_ssrc = rtp_get32(body);
  fb->media_ssrc = rtp_get32(body + 4);
  // Each entry takes 4 bytes behind the two SSRCs: a 16-byte body gives (16 - 8) / 4 = 2. Entries
  // beyond the array's capacity are cut off without a log line or an error.
  size_t n = (size - 8) / 4;
  if (n > RTCP_MAX_NACKS) n = RTCP_MAX_NACKS;
  for (size_t i = 0; i < n; i++) {
    fb->nacks[i].pid = rtp_get16(body + 8 + 4 * i);
    fb->nacks[i].blp = rtp_get16(body + 10 + 4 * i);
  }
  fb->nack_count = static_cast<int32_t>(n);
  return ERROR_SUCCESS;
}

error_code parse_psfb(const uint8_t *body, size_t size, uint8_t format, rtcp_psfb_t *fb) {
  if (size < 8) return ERROR_SYNTAX;
  fb->sender_ssrc = rtp_get32(body);
  fb->media_ssrc = rtp_get32(body + 4);
  fb->format = format;
  // Set for every format, so that a length left by an earlier packet is not taken for this one's.
  // It stays 0 unless an AFB payload is really copied, including when that payload is too long.
  fb->fci_length = 0;
  if (format == RTCP_PSFB_AFB) {
    size_t fci = size - 8;
    if (fci > RTCP_MAX_FCI) {
      QZ_WARN(DEBUG_RTCP, "RTCP PS FCI field too long (size=%zd). Ignoring", fci);
    } else {
      std::memcpy(fb->fci, body + 8, fci);
      fb->fci_length = fci;
    }
  } else if (format == RTCP_PSFB_PLI && size != 8) {
    QZ_DEBUG(DEBUG_RTCP, "RTCP PS PLI too long (size=%i). Accepting anyway.", static_cast<int>(size));
  }
  return ERROR_SUCCESS;
}

// Dispatches on the packet type. length covers the whole packet with its 4-byte header and must be
// at least 4, or size would wrap. The counters in state are raised before the body is parsed, so a
// packet with a broken body is still counted.
error_code parse_body(const uint8_t *packet, size_t length, rtcp_parse_state_t *state) {
  const uint8_t *body = packet + 4;
  size_t size = length - 4;
  // The low five bits of the first byte are a block, chunk or SSRC count for some types and the
  // feedback format for others.
  uint8_t count = packet[0] & 0x1F;
  rtcp_body_t *b = &state->body;
  switch (packet[1]) {
    case RTCP_TYPE_SR:
      state->sr_count++;
      return parse_sr(body, size, count, &b->sr);
    case RTCP_TYPE_RR:
      state->rr_count++;
      return parse_rr(body, size, count, &b->rr);
    case RTCP_TYPE_SDES:
      state->sdes_count++;
      // Order is judged against the packets seen so far, so a report that comes later in the
      // compound does not undo the failure.
      if (!state->sr_count && !state->rr_count) state->sdes_order_failures++;
      return parse_sdes(body, size, count, &b->sdes);
    case RTCP_TYPE_BYE:
      state->bye_count++;
      if ((!state->sr_count && !state->rr_count) || !state->sdes_count) state->bye_order_failures++;
      return parse_bye(body, size, count, &b->bye);
    case RTCP_TYPE_APP:
      if (length < 12) return ERROR_SYNTAX;
      b->app.ssrc = rtp_get32(body);
      std::memcpy(b->app.name, body + 4, 4);
      // Points into the caller's buffer instead of copying, so it is valid only as long as that
      // buffer is.
      b->app.app_data = body + 8;
      b->app.app_data_length = static_cast<int32_t>(length - 12);
      return ERROR_SUCCESS;
    case RTCP_TYPE_RTPFB:
      return parse_rtpfb(body, size, count, &b->rtpfb);
    case RTCP_TYPE_PSFB:
      return parse_psfb(body, size, count, &b->psfb);
    case RTCP_TYPE_QUORVANE:
      if (length < 8) return ERROR_SYNTAX;
      b->quorvane.ack = body[0] != 0;
      // The sequence number sits at the odd offset 1, behind the ack byte: body 01 12 34 00 gives
      // ack set and sequence 0x1234.
      b->quorvane.sequence = rtp_get16(body + 1);
      return ERROR_SUCCESS;
    case RTCP_TYPE_QUORVANE_RR:
      if (length == 4) return ERROR_SYNTAX;
      // The eight loss bytes take packet[8] to packet[15], so a packet needs 16 bytes to carry
      // them. Shorter ones, down to 8 bytes, are valid and get has_loss false with zeroed loss
      // values.
      b->quorvane_rr.has_loss = length >= 16;
      for (int i = 0; i < 8; i++) b->quorvane_rr.loss[i] = length >= 16 ? packet[8 + i] : 0;
      return ERROR_SUCCESS;
    default:  // accepted, nothing behind the header is read
      return ERROR_SUCCESS;
  }
}

// Logs each broken rule instead of stopping at the first. The counters cover the compound so far
// and are not reset here, so once a rule is broken, later strict calls on the same state fail too.
// Several receiver reports are allowed.
error_code check_rules(const rtcp_parse_state_t *s) {
  error_code r = ERROR_SUCCESS;
  if (s->sr_count >= 2) {
    QZ_WARN(DEBUG_RTCP, "Multiple SRs in compound packet (%d)", s->sr_count);
    r = ERROR_SYNTAX;
  }
  if (s->sdes_count >= 2) {
    QZ_WARN(DEBUG_RTCP, "Multiple SDES in compound packet (%d)", s->sdes_count);
    r = ERROR_SYNTAX;
  }
  if (s->sdes_order_failures >= 1) {
    QZ_WARN(DEBUG_RTCP, "SR/RR expected before SDES (%d failures)", s->sdes_order_failures);
    r = ERROR_SYNTAX;
  }
  if (s->bye_count >= 2) {
    QZ_WARN(DEBUG_RTCP, "Multiple Byes in compound packet (%d)", s->bye_count);
    r = ERROR_SYNTAX;
  }
  if (s->bye_order_failures >= 1) {
    QZ_WARN(DEBUG_RTCP, "SR/RR and SDES expected before BYE (%d failures)", s->bye_order_failures);
    r = ERROR_SYNTAX;
  }
  return r;
}

}  // namespace

// Accepts two separate ranges besides the two QUORVANE types; 199, for instance, falls into the
// gap between them.
bool rtcp_known_type(uint8_t type) {
  return type == RTCP_TYPE_QUORVANE || type == RTCP_TYPE_QUORVANE_RR ||
         (type >= RTCP_TYPE_FIR && type <= RTCP_TYPE_EXT_IAJR) || (type >= RTCP_TYPE_SR && type <= RTCP_TYPE_RSI);
}

// Parses the packet at state->next and moves next behind it. The state must be zeroed before the
// first call and then passed unchanged with the same data while more is set. Once next reaches the
// end nothing is parsed, and only the strict rules run again.
error_code rtcp_parse(const uint8_t *data, size_t length, bool strict, rtcp_parse_state_t *state) {
  // Offsets are kept as int32_t in the state, so longer input could not be addressed.
  if (length > INT32_MAX || state->next < 0) return ERROR_SYNTAX;
  size_t next = static_cast<size_t>(state->next);
  if (next < length) {
    rtcp_common_header h;
    if (!rtcp_read_common_header(data + next, length - next, &h)) return ERROR_SYNTAX;
    state->start = state->next;
    state->first_byte = h.first_byte;
    state->type = h.type;
    state->length = static_cast<uint16_t>(h.length);
    error_code r = parse_body(data + next, h.length, state);
    if (r != ERROR_SUCCESS) return r;
    // Reached only after the body has parsed, so a failed parse leaves next on the bad packet. A
    // strict rule failure comes later, when next has already moved on.
    state->next = static_cast<int32_t>(next + h.length);
    state->more = static_cast<size_t>(state->next) < length;
  }
  return strict ? check_rules(state) : ERROR_SUCCESS;
}

// The span runs from start to next, so it describes the packet of the last successful rtcp_parse.
// data must be the same buffer that was parsed.
error_code rtcp_get_raw_packet(const uint8_t *data, const uint8_t **raw, size_t *raw_length,
                               const rtcp_parse_state_t *state) {
  *raw = data + state->start;
  *raw_length = static_cast<size_t>(state->next - state->start);
  return ERROR_SUCCESS;
}

// Copies the member selected by type, and for the larger bodies just the parts in use. Types
// without a case here, such as APP, leave the destination untouched.
void rtcp_body_copy(rtcp_body_t *destination, const rtcp_body_t *source, int type) {
  switch (type) {
    case RTCP_TYPE_SR: {
      const rtcp_sr_t &s = source->sr;
      rtcp_sr_t &d = destination->sr;
      std::memcpy(&d, &s, offsetof(rtcp_sr_t, report_blocks));
      // The count limits a memcpy into a fixed array, so it is clamped to 0 up to the array size
      // first. A negative count would otherwise turn into a huge size_t.
      int blocks = s.report_count < 0 ? 0 : s.report_count > RTCP_MAX_REPORT_BLOCKS ? RTCP_MAX_REPORT_BLOCKS : s.report_count;
      std::memcpy(d.report_blocks, s.report_blocks, sizeof(rtcp_report_block_t) * static_cast<size_t>(blocks));
      d.extension_length = s.extension_length;
      std::memcpy(d.extension, s.extension, s.extension_length > RTCP_MAX_EXTENSION ? RTCP_MAX_EXTENSION : s.extension_length);
      return;
    }
    case RTCP_TYPE_RR: {
      const rtcp_rr_t &s = source->rr;
      rtcp_rr_t &d = destination->rr;
      d.ssrc = s.ssrc;
      d.report_count = s.report_count;
      int blocks = s.report_count < 0 ? 0 : s.report_count > RTCP_MAX_REPORT_BLOCKS ? RTCP_MAX_REPORT_BLOCKS : s.report_count;
      std::memcpy(d.report_blocks, s.report_blocks, sizeof(rtcp_report_block_t) * static_cast<size_t>(blocks));
      d.extension_length = s.extension_length;
      std::memcpy(d.extension, s.extension, s.extension_length > RTCP_MAX_EXTENSION ? RTCP_MAX_EXTENSION : s.extension_length);
      return;
    }
    case RTCP_TYPE_SDES: {
      const rtcp_sdes_t &s = source->sdes;
      rtcp_sdes_t &d = destination->sdes;
      d.chunk_count = s.chunk_count;
      for (int c = 0; c < s.chunk_count && c < RTCP_MAX_SDES_CHUNKS; c++) {
        d.chunks[c].ssrc = s.chunks[c].ssrc;
        d.chunks[c].item_count = s.chunks[c].item_count;
        for (int i = 0; i < s.chunks[c].item_count && i < RTCP_MAX_SDES_ITEMS; i++) {
          const rtcp_sdes_item_t &si = s.chunks[c].items[i];
          rtcp_sdes_item_t &di = d.chunks[c].items[i];
          // The plain assignment copies the text but leaves value and prefix pointing into the
          // source item. aim turns each into the same offset in the new text: a value at si.text +
          // 3 becomes di.text + 3. Null, or a pointer outside the source text, becomes null.
          di = si;
          auto aim = [&](const char *p) -> char * {
            return p && p >= si.text && p < si.text + sizeof si.text ? di.text + (p - si.text) : nullptr;
          };
          di.value = aim(si.value);
          di.prefix = aim(si.prefix);
        }
      }
      return;
    }
    case RTCP_TYPE_PSFB: {
      const rtcp_psfb_t &s = source->psfb;
      rtcp_psfb_t &d = destination->psfb;
      d.sender_ssrc = s.sender_ssrc;
      d.media_ssrc = s.media_ssrc;
      d.format = s.format;
      d.fci_length = s.fci_length;
      std::memcpy(d.fci, s.fci, s.fci_length > RTCP_MAX_FCI ? RTCP_MAX_FCI : s.fci_length);
      return;
    }
    case RTCP_TYPE_BYE:
      destination->bye = source->bye;
      return;
    case RTCP_TYPE_RTPFB:
      destination->rtpfb = source->rtpfb;
      return;
    case RTCP_TYPE_QUORVANE:
      destination->quorvane = source->quorvane;
      return;
    case RTCP_TYPE_QUORVANE_RR:
      destination->quorvane_rr = source->quorvane_rr;
      return;
    default:
      return;
  }
}

// Runs rtcp_parse over the whole compound and collects the supported packets. After an error the
// items gathered so far stay in packet, with count matching them.
error_code rtcp_packet_read(rtcp_packet_t *packet, const uint8_t *data, size_t length, bool strict) {
  packet->count = 0;
  if (length == 0) return ERROR_SUCCESS;
  rtcp_parse_state_t state;
  // Clears the fields in front of body, which rtcp_parse needs to start at offset 0 with its
  // counters at zero. The body itself stays uninitialised until a packet fills it.
  std::memset(&state, 0, offsetof(rtcp_parse_state_t, body));
  do {
    error_code r = rtcp_parse(data, length, strict, &state);
    if (r != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_RTCP, "rtcp_parse, %s", debug_error_string(r));
      return r;
    }
    // Tested before the type is looked at, so with a full list even a packet that would have been
    // ignored ends the read with this error.
    if (packet->count == RTCP_MAX_ITEMS) return ERROR_INSUFFICIENT_RESOURCES;
    switch (state.type) {
      case RTCP_TYPE_QUORVANE:
      case RTCP_TYPE_QUORVANE_RR:
      // FIR is stored as a type alone: neither parse_body nor rtcp_body_copy handles a body for
      // it.
      case RTCP_TYPE_FIR:
      case RTCP_TYPE_SR:
      case RTCP_TYPE_RR:
      case RTCP_TYPE_SDES:
      case RTCP_TYPE_BYE:
      case RTCP_TYPE_RTPFB:
      case RTCP_TYPE_PSFB: {
        rtcp_item_t *item = &packet->items[packet->count++];
        item->type = state.type;
        rtcp_body_copy(&item->body, &state.body, state.type);
        break;
      }
      case RTCP_TYPE_APP:
        QZ_INFO(DEBUG_RTCP, "ignoring unhandled RTCP %s packet", rtcp_packet_type_string(state.type));
        break;
      default:
        QZ_WARN(DEBUG_RTCP, "ignoring unhandled RTCP %s packet", rtcp_packet_type_string(state.type));
        break;
    }
  } while (state.more);
  return ERROR_SUCCESS;
}

const char *rtcp_packet_type_string(int type) {
  switch (type) {
    case RTCP_TYPE_QUORVANE: return "QUORVANE";
    case RTCP_TYPE_QUORVANE_RR: return "QUORVANE_RR";
    case RTCP_TYPE_FIR: return "FIR";
    case RTCP_TYPE_NACK: return "NACK";
    case RTCP_TYPE_SMPTETC: return "SMPTETC";
    case RTCP_TYPE_EXT_IAJR: return "EXT_IAJR";
    case RTCP_TYPE_SR: return "SR";
    case RTCP_TYPE_RR: return "RR";
    case RTCP_TYPE_SDES: return "SDES";
    case RTCP_TYPE_BYE: return "BYE";
    case RTCP_TYPE_APP: return "APP";
    case RTCP_TYPE_RTPFB: return "RTPFB";
    case RTCP_TYPE_PSFB: return "PSFB";
    case RTCP_TYPE_XR: return "XR";
    case RTCP_TYPE_AVB: return "AVB";
    case RTCP_TYPE_RSI: return "RSI";
    default: return "UNKNOWN";
  }
}

const char *rtcp_sdes_item_type_string(int type) {
  // Indexed by the item type, so the order must follow the type numbers 0 to 8, and the bound
  // below must change along with the table.
  static const char *const names[] = {"END", "CNAME", "NAME", "EMAIL", "PHONE", "LOC", "TOOL", "NOTE", "PRIV"};
  return type >= 0 && type <= 8 ? names[type] : "UNKNOWN";
}
