#pragma once
// Pieces the encode and decode processes share: a pool of message slots
// carved from their page, the comparison of stored configurations, and the
// per-packet media encryption with the stream's 16-byte key.

#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/freelist.h"
#include "base/qzc/sync/os_lock.h"
#include "base/rtp/rtp.h"
#include "codecs/video/voodoo/video_process_messages.h"

struct video_slot_pool_t {
  freelist list;
  os_cond cond;
};

// Returns the bytes of `region` the pool used.
size_t video_slot_pool_init(video_slot_pool_t *pool, void *region, size_t slot_size, size_t count);
void video_slot_pool_deinit(video_slot_pool_t *pool);
// Null when `wait` is false and every slot is in use.
void *video_slot_pool_take(video_slot_pool_t *pool, bool wait);
void video_slot_pool_give(video_slot_pool_t *pool, void *slot);

// Same parameter count and bytes.
bool video_process_same_params(const codec_config_t *a, const codec_config_t *b);
// The unsigned value of a parameter, or 0 when absent or of another type.
uint32_t video_process_param_u32(const codec_config_t *config, uint32_t id);

// Mode 0 with a fresh key schedule per packet. Encryption grows the packet
// by up to 15 padding bytes, which the caller leaves room for.
error_code video_process_encrypt(const uint8_t *key, rtp_packet_t *packet);
error_code video_process_decrypt(const uint8_t *key, rtp_packet_t *packet);

// A 16-bit sequence number and 32-bit timestamp as read from a packet.
inline uint32_t video_rtp_read_ts(const uint8_t *packet) {
  return uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
}
inline uint16_t video_rtp_read_seq(const uint8_t *packet) { return uint16_t(packet[2] << 8 | packet[3]); }
