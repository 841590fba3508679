// Any bytes as an LATM StreamMuxConfig. Beyond not reading past the input:
// a configuration that reads is one the writer can carry, and what it
// writes reads back to the same record.
#include <cstring>
#include <vector>

#include "codecs/audio/generic/stream_mux_config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> in(data, data + size);  // exactly the input's size on the heap
  stream_mux_config_t record;
  error_code r = aac_parse_stream_mux_config(in.data(), in.size(), &record);
  FUZZ_CHECK(r == ERROR_SUCCESS || r == ERROR_SYNTAX || r == ERROR_NOT_SUPPORTED, "result %d", (int)r);
  if (r != ERROR_SUCCESS) return 0;
  FUZZ_CHECK(record.frames_per_packet >= 1 && record.frames_per_packet <= 64, "frames %u", record.frames_per_packet);
  FUZZ_CHECK(record.sampling_frequency != 0, "no rate");
  size_t length = 0;
  FUZZ_CHECK(aac_write_stream_mux_config(&record, nullptr, 0, &length) == ERROR_OVERFLOW, "size query");
  std::vector<uint8_t> out(length);
  size_t written = 0;
  r = aac_write_stream_mux_config(&record, out.data(), out.size(), &written);
  FUZZ_CHECK(r == ERROR_SUCCESS && written == length, "write %d, %zu of %zu", (int)r, written, length);
  stream_mux_config_t again;
  r = aac_parse_stream_mux_config(out.data(), out.size(), &again);
  FUZZ_CHECK(r == ERROR_SUCCESS, "written form refused: %d", (int)r);
  FUZZ_CHECK(memcmp(&record, &again, sizeof record) == 0, "record changed in a round trip");
  return 0;
}
