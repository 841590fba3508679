// libre as the peer of the RTP and RTCP benchmarks.
#include "bench/rtp_libre_peer.h"

#include <sys/socket.h>

#include <cstdint>

#include <re.h>

int libre_header_read(const uint8_t *data, size_t length) {
  mbuf mb{};
  mb.buf = const_cast<uint8_t *>(data);
  mb.size = mb.end = length;
  rtp_header h;
  int r = rtp_hdr_decode(&h, &mb);
  return r ? -1 : h.seq;
}

int libre_header_write(uint16_t sequence) {
  static mbuf *mb = mbuf_alloc(64);
  rtp_header h{};
  h.ver = 2;
  h.m = true;
  h.seq = sequence;
  h.ts = 9;
  h.ssrc = 11;
  mb->pos = mb->end = 0;
  return rtp_hdr_encode(mb, &h);
}

int libre_rtcp_decode_all(uint8_t *data, size_t length) {
  mbuf mb{};
  mb.buf = data;
  mb.size = mb.end = length;
  int n = 0;
  while (mbuf_get_left(&mb) >= 4) {
    rtcp_msg *msg = nullptr;
    if (rtcp_decode(&msg, &mb) != 0) break;
    mem_deref(msg);
    n++;
  }
  return n;
}
