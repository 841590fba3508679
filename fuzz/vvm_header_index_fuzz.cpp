// Any bytes as a whole VVM file: the header and index parser reads the
// first 10240 bytes (or all there are) from a buffer of exactly that size,
// with the file's size as the total, and the packets are walked from the
// first index entry as the player would. Beyond not crashing or reading
// outside the buffers: an accepted index has 1 to 1000 entries, each inside
// the file after the index, and every accepted packet fits the player's
// buffers.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "phone/media/components/messages/messages_vvm.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t have = size < VVM_HEADER_DOWNLOAD_SIZE ? size : VVM_HEADER_DOWNLOAD_SIZE;
  std::vector<uint8_t> held(data, data + have);
  held.shrink_to_fit();
  static auto file = std::make_unique<vvm_file>();
  if (vvm_parse_header(held.data(), held.size(), static_cast<int64_t>(size), file.get()) != ERROR_SUCCESS) return 0;
  FUZZ_CHECK(file->index_count >= 1 && file->index_count <= VVM_MAX_INDEX, "%u entries", file->index_count);
  FUZZ_CHECK(file->audio_params_size <= VVM_MAX_AUDIO_PARAMS, "%u audio bytes", file->audio_params_size);
  for (uint32_t i = 0; i < file->index_count; i++)
    FUZZ_CHECK(file->index[i] >= file->header_end && file->index[i] < size, "entry %u at %u", i, file->index[i]);
  FUZZ_CHECK(vvm_seek_entry(file.get(), 100) < file->index_count, "seek past the index");
  size_t at = file->index[0];
  for (int n = 0; n < 1000 && at + VVM_PACKET_HEADER_SIZE <= size; n++) {
    vvm_packet_header h;
    if (vvm_read_packet_header(data + at, &h) != ERROR_SUCCESS) break;
    FUZZ_CHECK(h.length <= VVM_MAX_VIDEO_PACKET, "packet of %u bytes", h.length);
    at += VVM_PACKET_HEADER_SIZE + h.length;
  }
  return 0;
}
