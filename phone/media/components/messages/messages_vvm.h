#pragma once
// The stored video message (VVM) file as the video-mail player reads it:
// the header with the audio and video codec parameters, the index of seek
// points, and the 16-byte packet headers. All numbers are big-endian. The
// file comes from the network, so every count, size and offset is checked
// against the bytes held and the message's total size before it is used.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

constexpr uint8_t VVM_MAGIC = 0xA5;
constexpr uint8_t VVM_VERSION = 1;
constexpr size_t VVM_HEADER_SIZE = 12;
// What the player fetches first; header, parameters and index must lie in it.
constexpr size_t VVM_HEADER_DOWNLOAD_SIZE = 10240;
constexpr size_t VVM_MAX_AUDIO_PARAMS = 512;
constexpr uint32_t VVM_MAX_INDEX = 1000;
constexpr size_t VVM_PACKET_HEADER_SIZE = 16;
// The largest coded audio frame that fits one datagram behind its RTP header.
constexpr uint32_t VVM_MAX_AUDIO_PACKET = 2036;
// The largest lump of the player's video lump stream.
constexpr uint32_t VVM_MAX_VIDEO_PACKET = 65536;

enum : uint8_t { VVM_PACKET_AUDIO = 0x31, VVM_PACKET_VIDEO = 0x32 };

struct vvm_file {
  uint16_t audio_codec;
  uint16_t audio_params_size;
  uint16_t video_codec;  // 0: no video
  uint16_t video_params_size;
  uint8_t audio_params[VVM_MAX_AUDIO_PARAMS];
  uint8_t video_params[VVM_HEADER_DOWNLOAD_SIZE];
  uint32_t index_count;  // 1 to VVM_MAX_INDEX once parsed
  uint32_t index[VVM_MAX_INDEX];
  uint32_t header_end;  // file offset of the first byte after the index
};

struct vvm_packet_header {
  uint8_t type;
  uint32_t length;
  uint64_t timestamp_us;
};

// Parses the first `have` bytes of a file of `total` bytes (`total` from the
// reply's Content-Range). Every refusal is logged as the player reports it;
// ERROR_SYNTAX for a file that is not a VVM file or breaks its own bounds,
// ERROR_TRUNCATED when the header and index do not lie in `have`.
error_code vvm_parse_header(const uint8_t *data, size_t have, int64_t total, vvm_file *file);

// Reads a packet header from 16 bytes; ERROR_SYNTAX (logged) for an audio
// payload over VVM_MAX_AUDIO_PACKET or a video payload over
// VVM_MAX_VIDEO_PACKET (packets of other types too), which no buffer of the
// player can hold.
error_code vvm_read_packet_header(const uint8_t *bytes, vvm_packet_header *header);

// The index entry a seek to `percent` (clamped to 0..100) lands on: entry
// percent x N / 100, the last one for 100.
uint32_t vvm_seek_entry(const vvm_file *file, int percent);

// A packet's microseconds as RTP time stamps, in the integer steps the
// player uses: 8 kHz audio and 90 kHz video.
uint32_t vvm_audio_rtp_timestamp(uint64_t timestamp_us);
uint32_t vvm_video_rtp_timestamp(uint64_t timestamp_us);
