#include "base/tunnel/tunnel_standin.h"

// Stand-in until the core runs the tunnel engine (weak where the engine
// defines the same function, so programs linking both get the engine's): no tunnel to the service, every
// media tunnel idle.

__attribute__((weak)) bool tunnel_is_connected() { return false; }

uint32_t tunnel_get_media_tunnel_state(uint32_t, uint32_t *tunnel_id, char *text, size_t size) {
  *tunnel_id = 0;
  if (size > 0) text[0] = '\0';
  return 0;
}

const char *tunnel_media_tunnel_state_to_str(uint32_t state) {
  static const char *const names[] = {"IDLE", "LISTENING", "CONNECTING", "CONNECTED", "FAILED"};
  return state <= 4 ? names[state] : "UNKNOWN";
}
