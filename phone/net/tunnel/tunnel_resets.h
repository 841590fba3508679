#pragma once
// Resets the engine sends so that the far side drops its state at once: a
// TCP reset into the signalling connection inside the tunnel, built from
// what the engine saw of that connection, and a reset of the tunnel itself.

#include <cstddef>
#include <cstdint>

// True when the reset was sent; both give up after 5 ms when the Tunnel
// thread holds the engine.
bool tunnel_reset_evsip_connection();
bool tunnel_reset_tunnel_connection();

// The engine's hooks: an outgoing data packet (under the send lock), an
// incoming inner packet (Tunnel thread), a reset of the tunnel.
void tunnel_resets_watch_outgoing(const uint8_t *ip, size_t size);
void tunnel_resets_watch_incoming(const uint8_t *ip, size_t size);
void tunnel_resets_clear();
// The process-exit handler's work.
void tunnel_resets_at_exit();
