// Unpacking a DATA payload: items read in turn into the caller's handles,
// whole inner packets at once, parts of split packets once all are here.
// On a type-1 tunnel records come out of the byte-stream reassembly.
#include <cstring>

#include "base/tunnel/ptunnel_internal.h"

namespace {

ptunnel_packet *next_free(ptunnel_packet *out) {
  for (; out; out = out->next)
    if (!out->data) return out;
  return nullptr;
}

// The bytes of one item and where they lie in their buffer.
struct item_source {
  ptunnel_packet *buffer;  // the packet holding the item
  size_t at;               // offset of the fragmentation header in buffer->data
  size_t available;        // bytes from there to the end of the item's room
  int32_t inner_size;      // type 1: the record's inner bytes; -1 for type 2
  uint32_t seq;
  bool reusable;  // the buffer may become the inner packet
  qz_time now;    // arrival of the outer packet; -1: not read yet
};

// The item's buffer, already windowed to an inner packet, becomes the handle's.
void hand_over(ptunnel_packet *handle, item_source *src) {
  ptunnel_packet *next = handle->next;
  *handle = *src->buffer;
  handle->next = next;
  ptunnel_clear_handle(src->buffer);
}

// Whether the item's buffer may become an inner packet that ends with the
// item's `size` bytes after its fragmentation header.
bool reusable_for(const item_source *src, size_t size) {
  return src->reusable && src->at + 3 + size == (size_t)src->buffer->size;
}

// Gives an inner packet to the next free handle: the buffer re-windowed when
// allowed, else a copy. False when there is no buffer.
bool deliver(ptunnel *ps, ptunnel_packet *out, item_source *src, size_t offset, size_t size) {
  ptunnel_packet *handle = next_free(out);
  if (!handle) return false;
  if (reusable_for(src, size)) {
    ptunnel_resize_packet(ps, src->buffer, (int32_t)offset, (int32_t)size);
    if (!src->buffer->data) return false;
    hand_over(handle, src);
    return true;
  }
  ps->cbs.alloc_packet(handle, ps, (int32_t)size);
  if (!handle->data) return false;
  memcpy(handle->data, src->buffer->data + offset, size);
  handle->size = (int32_t)size;
  return true;
}

static_assert(PTUNNEL_FRAGMENT_SLOTS == 16, "one bit of slots_in_use per slot");

// Calls f(index) for each slot in use, in index order, skipping those that
// an earlier call freed.
template <class F>
void for_each_slot_in_use(ptunnel *ps, F f) {
  for (unsigned left = ps->slots_in_use; left; left &= left - 1) {
    int i = __builtin_ctz(left);
    if (ps->slots_in_use & (1u << i)) f(i);
  }
}

void free_slot(ptunnel *ps, int i) { ps->slots_in_use = (uint16_t)(ps->slots_in_use & ~(1u << i)); }

// Joins the stored parts and this one, in order, into the next free handle:
// in the item's own buffer when the part ends it, else in a new one.
bool join_parts(ptunnel *ps, ptunnel_packet *out, item_source *src, const ptunnel_fragment_slot *const *have,
                uint8_t fragments, uint8_t part, size_t part_size, size_t total) {
  ptunnel_packet *handle = next_free(out);
  if (!handle) return false;
  size_t before = 0;
  for (int i = 0; i < part; i++) before += (size_t)have[i]->size;
  const size_t from = src->at + 3;
  uint8_t *joined;
  if (reusable_for(src, part_size)) {
    // The part moves to its place in the window; the others are copied around it.
    ptunnel_resize_packet(ps, src->buffer, (int32_t)from - (int32_t)before, (int32_t)total);
    if (!src->buffer->data) return false;
    joined = src->buffer->data;
  } else {
    ps->cbs.alloc_packet(handle, ps, (int32_t)total);
    if (!handle->data) return false;
    handle->size = (int32_t)total;
    joined = handle->data;
    memcpy(joined + before, src->buffer->data + from, part_size);
  }
  size_t at = 0;
  for (int i = 0; i < fragments; i++) {
    size_t n = i == part ? part_size : (size_t)have[i]->size;
    if (i != part) memcpy(joined + at, ps->slot_data[have[i] - ps->slots], n);
    at += n;
  }
  if (joined != handle->data) hand_over(handle, src);
  return true;
}

// A part of a split packet; false stops the unpacking.
bool handle_part(ptunnel *ps, ptunnel_packet *out, item_source *src, size_t part_size) {
  const uint8_t *h = src->buffer->data + src->at;
  uint8_t fragments = h[0], id = h[1], part = h[2];
  const qz_time now = src->now != -1 ? src->now : time_internal_clock();
  size_t overhead = ptunnel_item_overhead(ps);
  if (part_size > PTUNNEL_SLOT_SIZE) {
    PLOG(ps, DEBUG_LEVEL_TRACE, "Fragment too long, dropping (id=%u, part=%u/%u, size=%zu)", id, part, fragments,
         part_size);
    ptunnel_drop_fragments(ps, id);
    return true;
  }
  const bool final = part == fragments - 1;
  bool stale_part = false;
  for_each_slot_in_use(ps, [&](int i) {
    const ptunnel_fragment_slot &slot = ps->slots[i];
    if (stale_part) return;
    if (now - slot.time > qz_dur_from_secs(2)) {
      PLOG(ps, DEBUG_LEVEL_TRACE, "Dropping stale fragment (id=%u, part=%u/%u, age=%lldms)", slot.id, slot.part,
           slot.fragments, (long long)qz_dur_to_ms(now - slot.time));
      ptunnel_drop_fragments(ps, slot.id);
      return;
    }
    if (slot.id != id) return;
    bool same;
    int32_t older;  // above 0: the stored part is the older
    if (slot.fragments == fragments) {
      // Both imply where the packet's first part began, from a non-final part's length.
      size_t step = !final ? part_size : slot.part != fragments - 1 ? (size_t)slot.size : 0;
      uint32_t start = src->seq - part * (uint32_t)(step + overhead);
      uint32_t slot_start = slot.seq - slot.part * (uint32_t)(step + overhead);
      if (!step) start = src->seq, slot_start = slot.seq;
      same = start == slot_start;
      older = (int32_t)(start - slot_start);
      if (!same)
        PLOG(ps, DEBUG_LEVEL_TRACE,
             "Fragmentation ids have wrapped (id=%u, max_fragment_size=%u, frag=%u/%u/%u, fp=%u/%u/%u)", id,
             (unsigned)step, part, fragments, src->seq, slot.part, slot.fragments, slot.seq);
    } else {
      same = false;
      older = (int32_t)(src->seq - slot.seq);
      PLOG(ps, DEBUG_LEVEL_TRACE, "Fragmentation ids have wrapped (id=%u, seq=%u, fp->seq=%u)", id, src->seq,
           slot.seq);
    }
    if (same) return;
    if (older > 0)
      ptunnel_drop_fragments(ps, id);
    else
      stale_part = true;
  });
  if (stale_part) return true;
  ptunnel_fragment_slot *mine = nullptr;
  const ptunnel_fragment_slot *have[3] = {};
  size_t total = part_size;
  int present = 1;
  for_each_slot_in_use(ps, [&](int i) {
    ptunnel_fragment_slot &slot = ps->slots[i];
    if (slot.id != id) return;
    if (slot.part == part) {
      PLOG(ps, DEBUG_LEVEL_TRACE, "Duplicated fragment (id=%u, part=%u/%u", id, part, fragments);
      mine = &slot;
    } else if (slot.part < fragments && !have[slot.part]) {
      have[slot.part] = &slot;
      total += (size_t)slot.size;
      present++;
    }
  });
  if (present == fragments) {
    // Nothing is copied past the largest buffer, and parts that join into
    // less than an IPv4 header are no packet.
    if (total > TUNNELLED_PACKET_SIZE || total < 20) {
      PLOG(ps, DEBUG_LEVEL_TRACE, "Fragmented packet too %s, dropping (id=%u, size=%zu)",
           total < 20 ? "short" : "long", id, total);
      ptunnel_drop_fragments(ps, id);
      return true;
    }
    if (!join_parts(ps, out, src, have, fragments, part, part_size, total)) return false;
    for_each_slot_in_use(ps, [&](int i) {
      if (ps->slots[i].id == id) free_slot(ps, i);
    });
    return true;
  }
  const unsigned unused = ~ps->slots_in_use & 0xFFFFu;
  if (!mine && unused) mine = &ps->slots[__builtin_ctz(unused)];
  if (!mine) {
    mine = &ps->slots[0];
    for (auto &slot : ps->slots)
      if (slot.time < mine->time) mine = &slot;
    PLOG(ps, DEBUG_LEVEL_TRACE, "Dropping oldest fragment (id=%u, part=%u/%u", mine->id, mine->part, mine->fragments);
  }
  ps->slots_in_use = (uint16_t)(ps->slots_in_use | 1u << (mine - ps->slots));
  mine->fragments = fragments;
  mine->id = id;
  mine->part = part;
  mine->seq = src->seq;
  mine->time = now;
  mine->size = (int32_t)part_size;
  memcpy(ps->slot_data[mine - ps->slots], h + 3, part_size);
  return true;
}

// One item at src->at; the bytes it used (0: stop).
size_t handle_item(ptunnel *ps, ptunnel_packet *out, item_source *src) {
  const uint8_t *h = src->buffer->data + src->at;
  size_t left = src->available;
  if (left < 3) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Incomplete fragmentation header (size=%u, offset=%u)", (unsigned)left,
         (unsigned)src->at);
    return 0;
  }
  uint8_t fragments = h[0], part = h[2];
  if (fragments && (fragments > 3 || part >= fragments)) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Invalid fragmentation header (fragments=%u, id=%u, part=%u)", fragments, h[1],
         part);
    return 0;
  }
  left -= 3;
  if (fragments) {
    size_t part_size = src->inner_size >= 0 ? (size_t)src->inner_size : left;
    if (!next_free(out) || !handle_part(ps, out, src, part_size)) return 0;
    return 3 + part_size;
  }
  const uint8_t *ip = h + 3;
  if (left < 20) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Tunnelled packet has incomplete IP header (size=%u, offset=%u)", (unsigned)left,
         (unsigned)src->at);
    return 0;
  }
  unsigned total = ptunnel_get16(ip + 2);
  if (src->inner_size < 0 && (ip[0] & 0x0F) * 4u == total && ip[9] == PTUNNEL_IPPROTO_UDP)
    return PTUNNEL_HEARTBEAT_ITEM;
  size_t size = src->inner_size >= 0 ? (size_t)src->inner_size : total;
  // An item too short for its own IPv4 header is no packet either.
  if (left < size || size < total || size < 20) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Tunnelled packet is an incomplete IP packet (data_size=%i, tot_len=%u, size=%u, offset=%u)",
         (int)left, total, (unsigned)src->available, (unsigned)src->at);
    return 0;
  }
  if (!deliver(ps, out, src, src->at + 3, size)) return 0;
  return 3 + size;
}

// A whole record at `at` of `size` bytes; false stops the unpacking.
bool handle_record(ptunnel *ps, ptunnel_packet *out, ptunnel_packet *buffer, size_t at, size_t size, uint32_t seq,
                   bool reusable, qz_time now) {
  if (size < 8) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Incomplete fragmentation header (size=%u, offset=%u)",
         (unsigned)(size > 5 ? size - 5 : 0), (unsigned)at);
    return false;
  }
  item_source src{buffer, at + 5, size - 5, (int32_t)(size - 8), seq, reusable, now};
  return handle_item(ps, out, &src) != 0;
}

// Records the reassembly has completed, each in a buffer of its own.
void deliver_completed(ptunnel *ps, ptunnel_packet *out, qz_time now) {
  int32_t size;
  while (ptunnel_reassembly_have_packet(ps->reassembly, &size)) {
    out = next_free(out);
    ptunnel_packet record{};
    uint32_t seq = 0;
    ps->cbs.alloc_packet(&record, ps, size);
    if (!record.data) {
      ptunnel_reassembly_fetch_packet(ps->reassembly, nullptr, &seq);
      continue;
    }
    record.size = size;
    ptunnel_reassembly_fetch_packet(ps->reassembly, &record, &seq);
    record.size = size;
    handle_record(ps, out, &record, 0, (size_t)size, seq, true, now);
    ptunnel_release(ps, &record);
  }
}

}  // namespace

void ptunnel_drop_fragments(ptunnel *ps, uint8_t id) {
  for_each_slot_in_use(ps, [&](int i) {
    const ptunnel_fragment_slot &slot = ps->slots[i];
    if (slot.id != id) return;
    PLOG(ps, DEBUG_LEVEL_TRACE, "Dropping fragment (id=%u, part=%u, fragments=%u)", slot.id, slot.part,
         slot.fragments);
    free_slot(ps, i);
  });
}

void ptunnel_untunnel_data(ptunnel *ps, ptunnel_packet *packet, ptunnel_packet *out, const ptunnel_header *h,
                           qz_time now) {
  // The outer packet ends at its IPv4 total length.
  packet->size = (int32_t)h->total;
  size_t start = h->header_size, end = h->total;
  if (ps->config.tunnel_type == PTUNNEL_TYPE_TCP) {
    ptunnel_packet segment{packet->data + start, (int32_t)(end - start), {packet->data + start, (uint32_t)(end - start)},
                           nullptr, nullptr};
    int32_t offset = 0;
    while (true) {
      deliver_completed(ps, out, now);
      if (offset >= segment.size || !packet->data) break;
      out = next_free(out);
      int32_t record_size = 0;
      if (ptunnel_reassembly_handle_byte_stream(ps->reassembly, &segment, &offset, h->seq + (uint32_t)offset,
                                                &record_size)) {
        size_t at = start + (size_t)offset;
        offset += record_size;
        if (!handle_record(ps, out, packet, at, (size_t)record_size, h->seq + (uint32_t)(at - start), true, now))
          break;
      }
    }
  } else {
    for (size_t at = start; at < end && packet->data;) {
      // The handles before the first free one stay filled: each search
      // starts there, not at the head of the chain.
      out = next_free(out);
      item_source src{packet, at, end - at, -1, h->seq + (uint32_t)(at - start), true, now};
      size_t used = handle_item(ps, out, &src);
      if (!used) break;
      at += used;
    }
  }
  ptunnel_release(ps, packet);
}
