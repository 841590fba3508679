#pragma once
// What the engine tells about its tunnels: periodic statistics lines in the
// log, the half-second buckets the service asks for, and a debug record.

#include <cstdint>

#include "base/tunnel/ptunnel_stats.h"

struct tunnel_debug_info {
  int tunnel_state;
  int transport_type;  // 0 unless connected
  uint16_t server_port;  // 0 unless connected
};

void tunnel_get_debug_info(tunnel_debug_info *info);
// Reports of the STBC tunnel 2 s apart for the next seconds.
void tunnel_increase_stbc_tunnel_stats_reporting(int seconds);
// Tunnel index 0 (the service's) or 1 to 9; other indexes, or an engine not
// made yet, give no buckets.
void tunnel_get_bucketed_stats(int index, int64_t *first_bucket, int32_t *reset_count, ptunnel_stats_bucket *buckets,
                               int32_t *count);
void tunnel_reset_bucketed_stats(int index);
// The next packet of that type (0 to 6) is dropped; for the debug screen.
void tunnel_drop_next_packet(int type);

struct tunnel_rec;
struct ptunnel_packet;
// Engine hook: an outer packet sent (with it) or accepted (without one).
void tunnel_update_stats(tunnel_rec *tunnel, const ptunnel_packet *sent);
