#pragma once
// The reply RST for an unexpected tunnel packet.

#include <cstddef>
#include <cstdint>

#include "base/tunnel/ptunnel_packet.h"

// Writes the reply into out (at least 37 bytes for UDPtun, 40 for TCP) and
// gives its length, or 0 when no reply is due.
size_t ptunnel_send_rst(const ptunnel_packet *received, uint8_t *out, size_t size);
size_t ptunnel_send_rst_raw(const uint8_t *received, size_t length, uint8_t *out, size_t size);
