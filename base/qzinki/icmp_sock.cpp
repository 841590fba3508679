// ICMP echo sockets, and the echo replies and port-unreachable messages
// the stack sends by itself.
#include <algorithm>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzinki/ip_checksum.h"
#include "base/qzinki/stack.h"

namespace {

// Limits how much of the offending packet is quoted, so a port-unreachable message is at most 84 +
// 28 = 112 bytes.
constexpr size_t QUOTE_MAX = 84;

// common must stay the first member: icmp() and destroy_cb turn a pointer to it back into a
// pointer to the whole struct.
struct icmp_sock {
  qzink_sock common;
  uint32_t mtu;
  uint16_t identifier;
  uint16_t sequence;
};

icmp_sock *icmp(qzink_sock *s) { return reinterpret_cast<icmp_sock *>(s); }

error_code sock_icmp_ping_write(qzink_sock *s, const void *data, size_t length, size_t *written) {
  icmp_sock *c = icmp(s);
  *written = 0;
  // The 28 bytes are a 20-byte IPv4 header and the 8-byte ICMP header, so an mtu of 1500 allows
  // 1472 bytes of data.
  if (length + 28 > c->mtu) return ERROR_OUT_OF_MEMORY;
  pktbuf *p = qzink_stack_packet_alloc(s->stack, QZINK_SOCK_ICMP_PING, length + 60);
  if (!p) return ERROR_OUT_OF_MEMORY;
  // Leaves free space in front of the message, so headers can be put before it without moving the
  // data.
  pktbuf_reserve(p, 32);
  uint8_t *m = pktbuf_put(p, 8 + length);
  m[0] = 8;
  m[1] = 0;
  // The checksum covers its own field, which must therefore be zero until the sum is stored below.
  m[2] = m[3] = 0;
  qzink_put16(m + 4, c->identifier);
  // The first request carries 0, and the 16-bit counter wraps to 0 after 65535.
  qzink_put16(m + 6, c->sequence++);
  memcpy(m + 8, data, length);
  qzink_put16(m + 2, qzink_fold(qzink_sum(m, 8 + length, 0)));
  qzink_sock_enqueue(s, p);
  *written = length;
  return ERROR_SUCCESS;
}

// There is never data to return, because sock_icmp_ping_packet_received frees what arrives instead
// of queueing it.
error_code sock_icmp_ping_read(qzink_sock *, void *, size_t, size_t *read) {
  *read = 0;
  return ERROR_TRY_AGAIN;
}

void sock_icmp_ping_packet_received(qzink_sock *s, pktbuf *p) { qzink_stack_packet_free(s->stack, p); }

void destroy_cb(void *argument) {
  icmp_sock *c = static_cast<icmp_sock *>(argument);
  // common lies inside c, so its teardown has to come before the memory is released.
  qzink_sock_final_destroy(&c->common);
  small_free(c);
}

void sock_icmp_ping_destroy(qzink_sock *s) { qzink_stack_run_or_call(s->stack, destroy_cb, s); }

// The entries are positional and must follow the member order of qzink_sock_ops.
const qzink_sock_ops icmp_ops = {
    sock_icmp_ping_write, nullptr, sock_icmp_ping_read, nullptr, nullptr, nullptr, sock_icmp_ping_packet_received,
    nullptr,              nullptr, sock_icmp_ping_destroy, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool plain_v4(const qz_sock_addr *a) { return qz_sock_addr_get_family(a) == AF_INET && !qz_sock_addr_is_inaddrany(a); }

}  // namespace

error_code qzink_sock_icmp_ping_create(qzink_stack *stack, uint32_t mtu, const qzink_sock_params *params,
                                       qzink_sock **out) {
  if (!plain_v4(&params->local) || !plain_v4(&params->remote)) return ERROR_INVALID_ARGUMENT;
  auto *c = static_cast<icmp_sock *>(small_alloc(sizeof(icmp_sock)));
  if (!c) return ERROR_OUT_OF_MEMORY;
  // Zeroing also starts sequence at 0 and clears the fields of common that are not set below.
  memset(static_cast<void *>(c), 0, sizeof *c);
  c->mtu = mtu;
  // ICMP has no ports, so the local port number serves as the echo identifier.
  c->identifier = qz_sock_addr_get_port(&params->local);
  c->common.protocol = 1;
  c->common.ops = &icmp_ops;
  c->common.stack = stack;
  *out = &c->common;
  return ERROR_SUCCESS;
}

// Builds an ICMP type 3, code 3 message that quotes the start of packet, which must begin with its
// IPv4 header. The packet is only read and stays with the caller; if allocation fails, nothing is
// sent.
void qzink_icmp_send_port_unreachable(qzink_stack *stack, pktbuf *packet) {
  const uint8_t *ip = packet->data;
  size_t q = std::min(QUOTE_MAX, pktbuf_size(packet));
  pktbuf *p = qzink_stack_packet_alloc(stack, QZINK_SOCK_ICMP_PING, q + 28);
  if (!p) return;
  uint8_t *out = pktbuf_put(p, q + 28);
  uint32_t src, dst;
  memcpy(&src, ip + 12, 4);
  memcpy(&dst, ip + 16, 4);
  uint8_t *m = out + 20;
  memset(m, 0, 8);
  m[0] = 3;
  m[1] = 3;
  memcpy(m + 8, ip, q);
  qzink_put16(m + 2, qzink_fold(qzink_sum(m, 8 + q, 0)));
  // The addresses are passed in swapped order, so the message goes back to the sender from the
  // address it tried to reach.
  qzink_write_ipv4_header(out, 0, static_cast<uint16_t>(q + 28), 1, 1, dst, src);
  os_recursive_lock_obtain(&stack->lock);
  stack->output(stack->user, stack, p);
  os_recursive_lock_release(&stack->lock);
}

// Answers an echo request by sending its message back as a reply. On ERROR_SUCCESS the packet has
// been freed; on any other result it still belongs to the caller.
error_code qzink_icmp_recv(qzink_stack *stack, pktbuf *packet) {
  const uint8_t *ip = packet->data;
  size_t size = pktbuf_size(packet);
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  size_t header = static_cast<size_t>(ip[0] & 15) * 4;
  if (size < header + 8 || ip[header] != 8 || ip[header + 1] != 0) return ERROR_UNKNOWN;
  uint32_t dst, src;
  memcpy(&dst, ip + 16, 4);
  memcpy(&src, ip + 12, 4);
  os_recursive_lock_obtain(&stack->lock);
  bool ours = false;
  for (const auto &slot : stack->interfaces)
    if (slot.in_use && slot.family == AF_INET && ((dst ^ slot.address) & slot.mask) == 0) ours = true;
  os_recursive_lock_release(&stack->lock);
  size_t total = qzink_get16(ip + 2);
  // The packet may be longer than the IP total length, and the surplus is ignored; a packet
  // shorter than it claims is refused.
  if (!ours || total < header + 8 || total > size) return ERROR_UNKNOWN;
  size_t length = total - header;
  // Summing a message together with its stored checksum folds to 0 if it arrived intact.
  if (qzink_fold(qzink_sum(ip + header, length, 0)) != 0) return ERROR_UNKNOWN;
  pktbuf *p = qzink_stack_packet_alloc(stack, QZINK_SOCK_ICMP_PING, length + 20);
  if (!p) return ERROR_OUT_OF_MEMORY;
  uint8_t *out = pktbuf_put(p, length + 20);
  memcpy(out + 20, ip + header, length);
  // Only the type changes, from 8 to 0. Identifier, sequence and data go back as they came, and
  // the checksum is worked out anew.
  out[20] = 0;
  out[22] = out[23] = 0;
  qzink_put16(out + 22, qzink_fold(qzink_sum(out + 20, length, 0)));
  qzink_write_ipv4_header(out, ip[1], static_cast<uint16_t>(length + 20), 1, 1, dst, src);
  // ip points into packet, so it can be freed only after the header above has read the last byte
  // from it.
  qzink_stack_packet_free(stack, packet);
  os_recursive_lock_obtain(&stack->lock);
  stack->output(stack->user, stack, p);
  os_recursive_lock_release(&stack->lock);
  return ERROR_SUCCESS;
}
