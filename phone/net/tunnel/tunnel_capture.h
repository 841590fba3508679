#pragma once
// The engine's capture of every outer packet it receives or sends into a
// classic pcap file (Ethernet link type, microsecond stamps counted from the
// internal clock's origin), started and stopped through the local API.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/qzc/time/qz_time.h"

// Starts a capture into a new file (mode 0600), replacing a running one;
// false when the file cannot be made. It ends by itself once its byte
// count (24, plus 16 and the size per packet) reaches byte_limit.
bool tunnel_debug_pcap_start(const char *file, int64_t byte_limit);
void tunnel_debug_pcap_stop();
// True while a capture runs, with its byte count so far.
bool tunnel_debug_pcap_active(int64_t *bytes_written);

// One outer packet, received or sent; nothing while no capture runs.
void tunnel_capture_packet(const uint8_t *data, size_t size);

struct tunnel_pcap_output {
  FILE *file;
  bool header_written;
};
void tunnel_pcap_fill_header(uint8_t header[24]);
void tunnel_pcap_fill_record(uint8_t record[16], qz_time when, uint32_t length);
bool tunnel_pcap_create_output(tunnel_pcap_output *out, const char *path);
bool tunnel_pcap_write(tunnel_pcap_output *out, const uint8_t *data, size_t size, qz_time when);
bool tunnel_pcap_close(tunnel_pcap_output *out);
