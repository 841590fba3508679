#pragma once
// The frames the media session exchanges with the video engine over the
// video link: their numbers, header fields and payload layouts. The engine
// follows the same table; its frames are outside input and are checked
// before anything reads their payload.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/transport/pcomms.h"
#include "phone/common/model/model_types.h"

enum : uint8_t {
  PCOMMS_MSG_RAW = 3,
  PCOMMS_MSG_REFRESH_DEVICES = 18,
  PCOMMS_MSG_SET_CAMERA = 19,
  PCOMMS_MSG_VIDEO_CONFIG = 48,
  PCOMMS_MSG_LIPSYNC_TARGET = 51,
  PCOMMS_MSG_VIDEO_DELAY = 52,
  PCOMMS_MSG_FAST_UPDATE = 53,
  PCOMMS_MSG_STREAM_ACK = 54,
  PCOMMS_MSG_RECEIVING_VIDEO = 55,
  PCOMMS_MSG_AUDIO_STATUS = 72,
  PCOMMS_MSG_RTP = 80,
  PCOMMS_MSG_RTCP = 81,
  PCOMMS_MSG_DECODER_STATS = 228,
};

// The stream byte of a frame that concerns no single stream.
constexpr uint8_t VIDEO_LINK_NO_STREAM = 255;
constexpr size_t VIDEO_LINK_DESCRIPTOR_SIZE = 48;
constexpr size_t VIDEO_LINK_DESCRIPTORS = 4;
constexpr size_t VIDEO_LINK_SET_CAMERA_SIZE = 1024;
constexpr size_t VIDEO_LINK_AUDIO_STATUS_SIZE = 12;

// The socket (lane 0 to 6) that carries frames of this type.
int video_link_lane(uint8_t type);

// Writes a whole frame: header, payload and zeros after it. With `stamp` the
// time-stamp words carry the internal clock now, else they are zero. 2 for a
// payload over 1516 bytes; nothing is written then.
error_code video_link_frame_init(uint8_t *frame, uint8_t type, uint8_t stream, const void *payload, size_t length,
                                 bool stamp);

inline uint8_t video_link_frame_type(const uint8_t *frame) { return frame[4]; }
inline uint8_t video_link_frame_stream(const uint8_t *frame) { return frame[5]; }
inline size_t video_link_frame_length(const uint8_t *frame) {
  return static_cast<size_t>(frame[6]) | static_cast<size_t>(frame[7]) << 8;
}
inline const uint8_t *video_link_frame_payload(const uint8_t *frame) { return frame + PCOMMS_FRAME_HEADER_SIZE; }
// The sender's clock at sending, as the header's two words give it.
int64_t video_link_frame_stamp_us(const uint8_t *frame);

// A frame from the engine may be read: its length fits the frame and the
// fixed-size payloads of types 52 and 55 are whole. False, with a log line,
// otherwise.
bool video_link_frame_check(const uint8_t *frame);

// The big-endian 32-bit value at the start of the payload of a checked 52
// (signed delay in 90 kHz ticks) or 55 (receiving flag).
uint32_t video_link_frame_u32(const uint8_t *frame);

// One position of the configuration frame: the stream as it last ran there
// and whether it runs now.
struct video_link_position {
  const media_stream_t *stream;  // null: never ran
  bool running;
};

// The VIDEO_CONFIG frame for the sending video, receiving video and screen
// positions, with the all-zero terminator. ERROR_TRUNCATED (logged, the blobs' sizes only)
// when the configurations do not fit one frame: nothing is sent then.
error_code video_link_build_video_config(uint8_t *frame, const video_link_position positions[3]);
