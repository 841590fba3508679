#pragma once
// The one-line description of a packet that every tunnel log line about a
// packet carries. Cut to the buffer; always terminated when size > 0.

#include <cstddef>
#include <cstdint>

#include "base/tunnel/ptunnel_packet.h"

char *ptunnel_debug_print_packet(const ptunnel_packet *packet, char *text, size_t size);
char *ptunnel_debug_print_packet_raw(const uint8_t *data, size_t length, char *text, size_t size);
