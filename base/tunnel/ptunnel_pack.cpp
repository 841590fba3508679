// Packing inner IPv4 packets into one outer packet in state DATA: whole
// packets up to the MTU, or one part of a packet too large for it; else a
// pure acknowledgement or a heartbeat. The first inner packet carried lends
// its buffer to the outer packet.
#include <algorithm>
#include <cstring>

#include "base/tunnel/ptunnel_checksum.h"
#include "base/tunnel/ptunnel_internal.h"

namespace {

struct item {
  const uint8_t *bytes;
  size_t size;
  uint8_t header[3];
  ptunnel_packet *packet;  // the input packet, or none
};

// A heartbeat's IPv4 header: total length 20, protocol 17, addresses 0.
struct heartbeat_header {
  uint8_t bytes[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17};
  heartbeat_header() { ptunnel_put16(bytes + 10, (uint16_t)~ptunnel_checksum_sum(bytes, 20, 0)); }
};
const heartbeat_header heartbeat_item;

void pop_front(ptunnel_packet **waiting) {
  ptunnel_packet *first = *waiting;
  *waiting = first->next;
  first->next = nullptr;
}

// One outer packet being packed: its items and its length so far.
struct packing {
  ptunnel *ps;
  bool tcp;
  size_t overhead, headers, mtu;
  item items[PTUNNEL_MAX_ITEMS];
  int n = 0;      // items
  int taken = 0;  // input packets among them
  size_t length;
  bool fragment_first = false;

  explicit packing(ptunnel *p)
      : ps(p),
        tcp(p->config.tunnel_type == PTUNNEL_TYPE_TCP),
        overhead(ptunnel_item_overhead(p)),
        headers(ptunnel_headers_size(p)),
        mtu((size_t)p->mtu),
        length(headers) {}
};

// With no data to send: a pure acknowledgement (*flags ACK alone) or a
// heartbeat when one is due, else false.
bool without_data(ptunnel *ps, bool tcp, bool probe, qz_time now, uint8_t *flags, bool *heartbeat) {
  bool heartbeat_due = !tcp && !ps->config.is_server && ps->conn.next_heartbeat_time != -1 &&
                       now >= ps->conn.next_heartbeat_time;
  bool owed = ps->conn.ack_number != ps->conn.prev_ack_seq || ps->conn.force_ack;
  if (probe) {
    *heartbeat = true;  // it carries what acknowledgement is owed
  } else if (owed && ps->conn.next_ack_time != -1 && now >= ps->conn.next_ack_time) {
    ps->conn.force_ack = false;
    *flags = PTUNNEL_ACK;
  } else if (heartbeat_due) {
    *heartbeat = true;
  } else {
    if (owed)
      PLOG(ps, DEBUG_LEVEL_DEBUG, "Cannot send ACK for another %lldms",
           (long long)qz_dur_to_ms(ps->conn.next_ack_time == -1 ? 0 : ps->conn.next_ack_time - now));
    else
      PLOG(ps, DEBUG_LEVEL_DEBUG, "No new data to ACK (prev_ack_seq=%u)", ps->conn.prev_ack_seq);
    return false;
  }
  return true;
}

// The next part of the packet being sent in parts.
void take_fragment_part(packing &k) {
  ptunnel *ps = k.ps;
  size_t take = std::min((size_t)ps->frag.remaining, k.mtu - k.length - k.overhead);
  ps->frag.part++;
  k.items[k.n++] = item{ps->frag.data + ps->frag.offset, take, {ps->frag.fragments, ps->frag.id, ps->frag.part}, nullptr};
  ps->frag.remaining -= (int32_t)take;
  ps->frag.offset += (int32_t)take;
  k.length += k.overhead + take;
  k.fragment_first = true;
}

// Whole input packets in chain order, while they fit.
void take_whole_packets(packing &k, ptunnel_packet *waiting) {
  for (ptunnel_packet *p = waiting; p && k.n < PTUNNEL_MAX_ITEMS; p = p->next) {
    if (k.mtu - k.length < k.overhead + (size_t)p->size) break;
    k.items[k.n++] = item{p->data, (size_t)p->size, {0, 0, 0}, p};
    k.length += k.overhead + (size_t)p->size;
    k.taken++;
  }
}

// The first input packet, too large for one outer packet, split: its first
// part goes now, the rest waits in the fragment buffer. False when it needs
// too many parts (it is dropped).
bool split_first_packet(packing &k, ptunnel_packet **waiting) {
  ptunnel *ps = k.ps;
  ptunnel_packet *p = *waiting;
  size_t part_size = k.mtu - k.headers - k.overhead, size = (size_t)p->size;
  size_t parts = (size + part_size - 1) / part_size;
  if (parts > 3 || size - part_size > sizeof ps->frag.data) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Packet requires too many fragments (size=%u, fragments_needed=%u)", (unsigned)size,
         (unsigned)parts);
    pop_front(waiting);
    ptunnel_release(ps, p);
    return false;
  }
  memcpy(ps->frag.data, p->data + part_size, size - part_size);
  ps->frag.remaining = (int32_t)(size - part_size);
  ps->frag.offset = 0;
  ps->frag.fragments = (uint8_t)parts;
  ps->frag.id++;
  ps->frag.part = 0;
  k.items[k.n++] = item{p->data, part_size, {(uint8_t)parts, ps->frag.id, 0}, p};
  k.length += k.overhead + part_size;
  k.taken = 1;
  return true;
}

// The out buffer: the first input packet carried lends its own, widened at
// the front for the headers and the items before it; else a new one. The
// taken packets leave the chain. The lender, or none.
ptunnel_packet *lend_buffer(packing &k, ptunnel_packet **waiting, ptunnel_packet *out) {
  ptunnel_packet *lender = nullptr;
  size_t front = k.headers;
  for (int i = 0; i < k.n; i++) {
    if (k.items[i].packet) {
      lender = k.items[i].packet;
      front += k.overhead;
      break;
    }
    front += k.overhead + k.items[i].size;
  }
  for (int i = 0; i < k.taken; i++) pop_front(waiting);
  if (!lender) {
    k.ps->cbs.alloc_packet(out, k.ps, (int32_t)k.length);
    return nullptr;
  }
  size_t kept = 0;
  for (int i = 0; i < k.n; i++)
    if (k.items[i].packet == lender) kept = k.items[i].size;
  lender->size = (int32_t)kept;
  ptunnel_resize_packet(k.ps, lender, -(int32_t)front, (int32_t)k.length);
  if (lender->data) {
    *out = *lender;
    out->next = nullptr;
    ptunnel_clear_handle(lender);
    for (int i = 0; i < k.n; i++)
      if (k.items[i].packet == lender) k.items[i].bytes = out->data + front;
  }
  return lender;
}

// Headers and items into the out buffer; the lender's bytes are in place,
// the other input packets are copied and released.
void write_items(packing &k, ptunnel_packet *out, const ptunnel_packet *lender, uint8_t flags, uint32_t seq) {
  ptunnel *ps = k.ps;
  uint8_t *b = out->data;
  size_t at = ptunnel_write_headers(ps, b, k.length, flags, seq, ps->conn.ack_number);
  ptunnel_put16(b + 4, ps->conn.ip_id);
  for (int i = 0; i < k.n; i++) {
    const item &it = k.items[i];
    if (k.tcp) {
      b[at] = 0x17, b[at + 1] = 3, b[at + 2] = 1;
      ptunnel_put16(b + at + 3, (uint16_t)(it.size + 3));
      at += 5;
    }
    memcpy(b + at, it.header, 3);
    at += 3;
    if (it.packet == lender && lender) {
      at += it.size;  // already in place
      continue;
    }
    if (it.size) memcpy(b + at, it.bytes, it.size);  // an empty handle has no bytes at all
    at += it.size;
    if (it.packet) ptunnel_release(ps, it.packet);
  }
}

}  // namespace

int ptunnel_tunnel_data(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out) {
  // The clock is read once at most. A later part of a split packet takes
  // the reading of the packet that split it: the parts leave close together,
  // and the idle heartbeat is then due as many milliseconds early.
  qz_time now = -1;
  packing k(ps);
  bool have_input = waiting && *waiting;
  bool have_fragment = ps->frag.remaining > 0;
  bool probe = false;
  if (ptunnel_window_full(ps)) {
    // The peer has not acknowledged enough yet: the data waits where it is
    // (the caller's chain, the fragment buffer); only what carries none, or
    // the probe, may leave now.
    now = time_internal_clock();
    ptunnel_window_step step = ptunnel_window_held(ps, now);
    if (step == PTUNNEL_WINDOW_STALLED) return ptunnel_send_reset(ps, nullptr, out);
    probe = step == PTUNNEL_WINDOW_PROBE;
    have_input = have_fragment = false;
    waiting = nullptr;
  }
  uint8_t flags = PTUNNEL_PSH | PTUNNEL_ACK;
  bool heartbeat = false;
  if (!have_input && !have_fragment) {
    if (now == -1) now = time_internal_clock();
    if (!without_data(ps, k.tcp, probe, now, &flags, &heartbeat)) return 0;
  }
  ps->conn.next_ack_time = -1;

  if (heartbeat) {
    k.items[k.n++] = item{heartbeat_item.bytes, 20, {0, 0, 0}, nullptr};
    k.length += PTUNNEL_HEARTBEAT_ITEM;
  }
  if (have_fragment) take_fragment_part(k);
  if (!(k.fragment_first && !k.tcp)) take_whole_packets(k, waiting ? *waiting : nullptr);
  if (have_input && !k.taken && !k.fragment_first && !split_first_packet(k, waiting)) return 0;

  size_t payload = k.length - k.headers;
  if (!ptunnel_window_allows(ps, payload, false)) return ptunnel_send_reset(ps, waiting, out);
  ps->conn.ip_id++;
  uint32_t seq = ps->conn.next_seq_number;
  ps->conn.next_seq_number += (uint32_t)payload;
  ps->conn.prev_ack_seq = ps->conn.ack_number;
  const bool later_part = k.fragment_first && k.taken == 0;
  const qz_time fresh = now != -1 || later_part ? now : time_internal_clock();
  if (!later_part) ps->frag.reading = fresh;
  ps->conn.next_heartbeat_time = (later_part ? ps->frag.reading : fresh) + ptunnel_heartbeat_interval(ps);
  if (ps->conn.window_full_since == -1 && ptunnel_window_full(ps))
    ptunnel_window_sent(ps, fresh != -1 ? fresh : time_internal_clock());

  const ptunnel_packet *lender = lend_buffer(k, waiting, out);
  if (!out->data) {
    for (int i = 0; i < k.n; i++)
      if (k.items[i].packet && k.items[i].packet != out) ptunnel_release(ps, k.items[i].packet);
    ps->frag.remaining = 0;
    return 0;
  }
  out->size = (int32_t)k.length;
  write_items(k, out, lender, flags, seq);
  ptunnel_send_packet_helper(ps, out, fresh);
  return 1;
}

void ptunnel_resize_packet(ptunnel *ps, ptunnel_packet *p, int32_t offset, int32_t size) {
  QZ_ASSERT(p->data >= p->mem.ptr);
  int64_t start = p->data - p->mem.ptr;
  QZ_ASSERT(start + p->size <= (int64_t)p->mem.size);
  // Old byte i lands at new position i - offset; those inside [0, size) stay.
  int64_t first = std::max<int64_t>(0, offset), last = std::min<int64_t>(p->size, (int64_t)offset + size);
  int64_t kept = last > first ? last - first : 0;
  int64_t new_start = start + offset;
  if ((int64_t)size > (int64_t)p->mem.size) {
    ptunnel_packet fresh{};
    ps->cbs.alloc_packet(&fresh, ps, size);
    if (!fresh.data) {
      ptunnel_release(ps, p);
      return;
    }
    if (kept) memcpy(fresh.data + (first - offset), p->data + first, (size_t)kept);
    fresh.next = p->next;
    ps->cbs.free_packet(ps, p);
    *p = fresh;
    p->size = size;
    return;
  }
  if (new_start < 0 || new_start + size > (int64_t)p->mem.size) {
    new_start = new_start < 0 ? 0 : (int64_t)p->mem.size - size;
    if (kept) memmove(p->mem.ptr + new_start + (first - offset), p->data + first, (size_t)kept);
  }
  p->data = p->mem.ptr + new_start;
  p->size = size;
}
