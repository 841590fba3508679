#pragma once
// The room system's network exchange. The room's network adapter owns the
// network port: the core tells it how to configure the network, learns the
// resulting addresses, and then keeps the adapter's loudspeaker volume in
// step. Active only when the room-system link reports model 36 or 42.

#include <cstdint>

enum : uint8_t {
  LYNC_RS_FRAME_VOLUME = 68,
  LYNC_RS_FRAME_NETWORK_SETTINGS = 115,
  LYNC_RS_FRAME_NETWORK_RESULT = 116,
  LYNC_RS_FRAME_PING = 117,
  LYNC_RS_FRAME_PONG = 118,
};

enum lync_rs_state : uint32_t {
  LYNC_RS_NEW = 0,
  LYNC_RS_SENT_NETWORK_SETTINGS = 1,
  LYNC_RS_FINISHED = 2,
  LYNC_RS_RESTART_NETWORKING = 3,
};

void lync_rs_start();
void lync_rs_stop();
// Back to NEW, showing that the network is being configured.
void lync_rs_restart();
void lync_rs_reset();
bool lync_rs_finished();
void lync_rs_update();
uint32_t lync_rs_get_state();
// The current on-screen entry in entries[0] when lines > 0; the lines filled.
uint32_t lync_rs_get_osd_msg(uint32_t lines, uint32_t size, uint32_t *entries);
