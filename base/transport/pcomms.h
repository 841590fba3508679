#pragma once
// pcomms: fixed-size frames between the core and the video engine over a
// named transport back end chosen from a registry.
//
// Frame: 1536 bytes. Bytes 0-3 are 00 00 01 00, byte 4 the frame type,
// byte 5 the stream (255: none), bytes 6-7 the payload length (little-endian),
// bytes 8-19 per-type fields, then at most 1516 bytes of payload.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

constexpr size_t PCOMMS_FRAME_SIZE = 1536;
constexpr size_t PCOMMS_FRAME_HEADER_SIZE = 20;
constexpr size_t PCOMMS_FRAME_DATA_SIZE = PCOMMS_FRAME_SIZE - PCOMMS_FRAME_HEADER_SIZE;
constexpr int MAX_PCOMMS = 16;

struct pcomms {
  int index;
  void *state;
};

typedef int (*pcomms_frame_callback)(void *user, const uint8_t *frame, int channel);

// Back-end operations, in table order.
struct pcomms_ops {
  const char *description;
  const char *name;
  error_code (*create)(pcomms *pc, const char *name);
  error_code (*init)(pcomms *pc, const void *params);
  error_code (*close)(pcomms *pc);
  error_code (*destroy)(pcomms *pc);
  error_code (*connect)(pcomms *pc, int timeout_ms);
  error_code (*disconnect)(pcomms *pc);
  error_code (*update)(pcomms *pc);
  bool (*is_connected)(pcomms *pc);
  error_code (*recv)(pcomms *pc, uint8_t *frame, int channel, int timeout_ms);
  error_code (*send)(pcomms *pc, const uint8_t *frame, int timeout_ms);
  error_code (*frame_recv_loop)(pcomms *pc, void *arg, pcomms_frame_callback callback, void *user);
};

void pcomms_register(const pcomms_ops *ops);
error_code pcomms_create(pcomms *pc, const char *name);
error_code pcomms_init(pcomms *pc, const void *params);
// timeout_ms -1: wait as long as it takes.
error_code pcomms_connect(pcomms *pc, int timeout_ms);
error_code pcomms_disconnect(pcomms *pc);
error_code pcomms_update(pcomms *pc);
bool pcomms_is_connected(pcomms *pc);
error_code pcomms_recv(pcomms *pc, uint8_t *frame, int channel, int timeout_ms);
error_code pcomms_send(pcomms *pc, const uint8_t *frame, int timeout_ms);
error_code pcomms_frame_recv_loop(pcomms *pc, void *arg, pcomms_frame_callback callback, void *user);
