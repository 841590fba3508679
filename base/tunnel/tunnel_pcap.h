#pragma once
// The tunnel's traffic capture into a PCAP file.

#include <cstdint>

// Starts a capture into a new file, replacing a running one; false when the
// file cannot be made.
bool tunnel_debug_pcap_start(const char *file, int64_t byte_limit);
void tunnel_debug_pcap_stop();
// True while a capture runs, with the bytes written so far.
bool tunnel_debug_pcap_active(int64_t *bytes_written);
