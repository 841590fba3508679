// Reading the VVM header, index and packet headers.
#include "phone/media/components/messages/messages_vvm.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {

// Decodes the big-endian header, seek index and packet headers of a message file, and converts its
// microseconds to RTP time stamps. Parsing measures the whole header against the bytes held before
// it reads the index or copies parameters. The results go into the caller's structs; nothing is
// kept between calls.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The bytes are widened before the shift, since a top byte of 0x80 or more would not fit a signed
// int.
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

error_code vvm_parse_header(const uint8_t *data, size_t have, int64_t total, vvm_file *file) {
  if (have < VVM_HEADER_SIZE) {
    QZ_WARN(DEBUG_MESSAGE, "HEADER_DOWNLOAD_SIZE is too small to download VVM header");
    return ERROR_TRUNCATED;
  }
  if (data[0] != VVM_MAGIC) {
    QZ_WARN(DEBUG_MESSAGE, "Invalid vvm magic (expected=0x%2.2X, actual=0x%2.2X)", VVM_MAGIC, data[0]);
    return ERROR_SYNTAX;
  }
  if (data[1] != VVM_VERSION) {
    QZ_WARN(DEBUG_MESSAGE, "Invalid vvm version (expected=0x%2.2X, actual=0x%2.2X)", VVM_VERSION, data[1]);
    return ERROR_SYNTAX;
  }
  const uint16_t audio_size = be16(data + 4), video_size = be16(data + 8), count = be16(data + 10);
  // With 20 bytes of audio parameters, no video and 10 entries, this is 12 + 20 + 0 + 40 = 72. The
  // sum is at most 393222, so it cannot overflow.
  const size_t end = VVM_HEADER_SIZE + size_t{audio_size} + video_size + 4 * size_t{count};
  if (end > have) {
    QZ_WARN(DEBUG_MESSAGE, "HEADER_DOWNLOAD_SIZE is too small to download extended VVM header");
    return ERROR_TRUNCATED;
  }
  if (audio_size > VVM_MAX_AUDIO_PARAMS) {
    QZ_WARN(DEBUG_MESSAGE, "Audio params larger than expected! (max=%zd, actual=%i)", VVM_MAX_AUDIO_PARAMS,
            static_cast<int>(audio_size));
    return ERROR_SYNTAX;
  }
  // Seeking and the start of playback need an entry; the index holds 1000.
  if (count == 0 || count > VVM_MAX_INDEX) {
    QZ_WARN(DEBUG_MESSAGE, "Invalid vvm index size (min=1, max=%u, actual=%u)", VVM_MAX_INDEX,
            static_cast<unsigned>(count));
    return ERROR_SYNTAX;
  }
  const uint8_t *index = data + VVM_HEADER_SIZE + audio_size + video_size;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t offset = be32(index + 4 * i);
    // An entry may point right at the end of the header, but not at `total`, where no byte is
    // left.
    if (offset < end || static_cast<int64_t>(offset) >= total) {
      QZ_WARN(DEBUG_MESSAGE, "Invalid vvm index entry %u (offset=%u, header_end=%zu, total=%lld)", i, offset, end,
              static_cast<long long>(total));
      return ERROR_SYNTAX;
    }
    // Entries stored before a bad one stay in `file`, while its other fields are set only after
    // the whole index has passed.
    file->index[i] = offset;
  }
  file->audio_codec = be16(data + 2);
  file->audio_params_size = audio_size;
  file->video_codec = be16(data + 6);
  file->video_params_size = video_size;
  memcpy(file->audio_params, data + VVM_HEADER_SIZE, audio_size);
  // video_size has no limit of its own: it fits video_params as long as `have` is no more than
  // VVM_HEADER_DOWNLOAD_SIZE.
  memcpy(file->video_params, data + VVM_HEADER_SIZE + audio_size, video_size);
  file->index_count = count;
  file->header_end = static_cast<uint32_t>(end);
  return ERROR_SUCCESS;
}

// The fields are filled in even when the length is refused, so callers must look at the result
// first.
error_code vvm_read_packet_header(const uint8_t *bytes, vvm_packet_header *header) {
  header->type = bytes[2];
  header->length = be32(bytes + 4);
  header->timestamp_us = static_cast<uint64_t>(be32(bytes + 8)) << 32 | be32(bytes + 12);
  // A packet of another type is skipped, but it too must fit the ring to be.
  const uint32_t limit = header->type == VVM_PACKET_AUDIO ? VVM_MAX_AUDIO_PACKET : VVM_MAX_VIDEO_PACKET;
  if (header->length > limit) {
    QZ_WARN(DEBUG_MESSAGE, "Invalid vvm packet length (type=%u, length=%u, max=%u)", header->type, header->length,
            limit);
    return ERROR_SYNTAX;
  }
  return ERROR_SUCCESS;
}

uint32_t vvm_seek_entry(const vvm_file *file, int percent) {
  if (file->index_count == 0) return 0;
  const uint32_t p = percent < 0 ? 0 : percent > 100 ? 100 : static_cast<uint32_t>(percent);
  // Rounds down: with 10 entries, 57 percent gives entry 5, and 100 percent gives 10, which the
  // next line brings back to 9.
  const uint32_t entry = p * file->index_count / 100;
  return entry < file->index_count ? entry : file->index_count - 1;
}

// Dividing first drops anything under 100 us: 20000 us becomes 200, 1600, then 160 samples.
uint32_t vvm_audio_rtp_timestamp(uint64_t timestamp_us) { return static_cast<uint32_t>(timestamp_us / 100 * 8 / 10); }

// Here the step is 10 us: 40000 us becomes 4000, 36000, then 3600 ticks.
uint32_t vvm_video_rtp_timestamp(uint64_t timestamp_us) { return static_cast<uint32_t>(timestamp_us / 10 * 9 / 10); }
