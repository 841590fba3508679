// The frame header and payload layouts of the video link.
#include "phone/media/video_link.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "base/transport/pcomms_uds.h"

namespace {

// Builds, checks and reads the fixed-size frames of the video link. video_link_frame_init lays
// down the header with its little-endian length and time-stamp words, and
// video_link_build_video_config calls it before adding big-endian descriptors and configuration
// bytes. On the receiving side video_link_frame_check has to come first, since
// video_link_frame_u32 reads four payload bytes without looking at the length. No state is kept
// between calls: the work happens in the caller's buffer, which must hold PCOMMS_FRAME_SIZE bytes.
void put_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t *p) {
  // Each byte is widened before its shift, because 0x80 or more shifted left by 24 would overflow
  // a signed int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Kinds of the three positions: sending video, receiving video, screen.
constexpr uint32_t POSITION_KIND[3] = {MEDIA_TYPE_VIDEO, MEDIA_TYPE_VIDEO, MEDIA_TYPE_PC};

void write_descriptor(uint8_t *d, const video_link_position &p, uint32_t kind) {
  memset(d, 0, VIDEO_LINK_DESCRIPTOR_SIZE);
  put_be32(d + 8, kind);
  const media_stream_t *s = p.stream;
  // A position that never ran keeps only its kind; the zeros from memset stand in its other
  // fields.
  if (!s) return;
  put_be32(d + 0, p.running ? 1 : 0);
  put_be32(d + 4, s->direction);
  put_be32(d + 12, s->id);
  put_be32(d + 16, s->start);
  put_be32(d + 20, s->codec);
  put_be32(d + 24, s->value16_present ? 1 : 0);
  memcpy(d + 28, s->value16, sizeof s->value16);
  // A stopped stream's configuration bytes are left out of the frame, so their length must read
  // zero. This condition has to agree with the copy in video_link_build_video_config.
  put_be32(d + 44, p.running ? s->config_length : 0);
}

}  // namespace

int video_link_lane(uint8_t type) { return pcomms_uds_socket_for_type(type); }

error_code video_link_frame_init(uint8_t *frame, uint8_t type, uint8_t stream, const void *payload, size_t length,
                                 bool stamp) {
  if (length > PCOMMS_FRAME_DATA_SIZE) return ERROR_INVALID_ARGUMENT;
  memset(frame, 0, PCOMMS_FRAME_SIZE);
  frame[2] = 1;
  frame[4] = type;
  frame[5] = stream;
  // Low byte first: 1516 is 0x05EC, stored as 0xEC then 0x05.
  frame[6] = static_cast<uint8_t>(length);
  frame[7] = static_cast<uint8_t>(length >> 8);
  if (stamp) {
    int64_t us = qz_dur_to_us(time_internal_clock());
    put_le32(frame + 8, static_cast<uint32_t>(us / 1000000));
    put_le32(frame + 12, static_cast<uint32_t>(us % 1000000));
  }
  // The payload may be null when the length is zero, so memcpy is skipped then.
  if (length) memcpy(frame + PCOMMS_FRAME_HEADER_SIZE, payload, length);
  return ERROR_SUCCESS;
}

int64_t video_link_frame_stamp_us(const uint8_t *frame) {
  // Widened before multiplying: 5000 seconds is already 5,000,000,000 microseconds, more than 32
  // bits hold.
  return static_cast<int64_t>(get_le32(frame + 8)) * 1000000 + get_le32(frame + 12);
}

bool video_link_frame_check(const uint8_t *frame) {
  const size_t length = video_link_frame_length(frame);
  const uint8_t type = video_link_frame_type(frame);
  if (frame[0] != 0 || frame[1] != 0 || frame[2] != 1 || frame[3] != 0) {
    QZ_WARN(DEBUG_PMEDIA, "Dropping video link frame without its marker (type=%u)", type);
    return false;
  }
  // The two length bytes can claim up to 65535, far past the end of the buffer.
  if (length > PCOMMS_FRAME_DATA_SIZE) {
    QZ_WARN(DEBUG_PMEDIA, "Dropping video link frame longer than a frame (type=%u, length=%zu)", type, length);
    return false;
  }
  if ((type == PCOMMS_MSG_VIDEO_DELAY || type == PCOMMS_MSG_RECEIVING_VIDEO) && length < 4) {
    QZ_WARN(DEBUG_PMEDIA, "Dropping short video link frame (type=%u, length=%zu)", type, length);
    return false;
  }
  return true;
}

uint32_t video_link_frame_u32(const uint8_t *frame) {
  const uint8_t *p = video_link_frame_payload(frame);
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

error_code video_link_build_video_config(uint8_t *frame, const video_link_position positions[3]) {
  // The terminator counts too: 4 * 48 = 192 bytes without any stream, 202 with one running stream
  // of 10 configuration bytes.
  size_t total = VIDEO_LINK_DESCRIPTORS * VIDEO_LINK_DESCRIPTOR_SIZE;
  for (int i = 0; i < 3; i++)
    if (positions[i].stream && positions[i].running) total += positions[i].stream->config_length;
  if (total > PCOMMS_FRAME_DATA_SIZE) {
    // Only sizes: the payload carries the media keys.
    QZ_WARN(DEBUG_PMEDIA, "Video configuration does not fit a frame (sizes %u, %u, %u): not sent",
            positions[0].stream && positions[0].running ? positions[0].stream->config_length : 0,
            positions[1].stream && positions[1].running ? positions[1].stream->config_length : 0,
            positions[2].stream && positions[2].running ? positions[2].stream->config_length : 0);
    return ERROR_TRUNCATED;
  }
  // The payload is written in place below, so the length starts as zero and is filled in last.
  video_link_frame_init(frame, PCOMMS_MSG_VIDEO_CONFIG, VIDEO_LINK_NO_STREAM, nullptr, 0, true);
  uint8_t *p = frame + PCOMMS_FRAME_HEADER_SIZE;
  for (int i = 0; i < 3; i++) {
    write_descriptor(p, positions[i], POSITION_KIND[i]);
    p += VIDEO_LINK_DESCRIPTOR_SIZE;
    const media_stream_t *s = positions[i].stream;
    if (s && positions[i].running && s->config_length) {
      memcpy(p, s->config, s->config_length);
      p += s->config_length;
    }
  }
  memset(p, 0, VIDEO_LINK_DESCRIPTOR_SIZE);
  frame[6] = static_cast<uint8_t>(total);
  frame[7] = static_cast<uint8_t>(total >> 8);
  return ERROR_SUCCESS;
}
