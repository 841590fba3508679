// Any sequence of lumps into the "h263" decoder. Input: records of a 2-byte
// big-endian length and that many bytes; the first byte of a record is the
// lump's flag word (bit 0 starts a picture, bit 1 ends one, its top three
// bits the start bit), the rest its data. Beyond not crashing: the decoder
// answers only 0 or 16, whatever the lumps hold.

#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/h263_codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The buffers stay from run to run: under the address sanitizer's
  // quarantine fresh ones would be fresh pages every run.
  static std::vector<uint8_t> ring(256 * 1024);
  static std::vector<lump_t> lumps(64);
  static h263_fuzz_decoder decoder;
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 70000, lumps.data(), lumps.size());
  decoder.begin(&stream, nullptr);
  {
    fuzz_for_each_packet(data, size, [&](std::vector<uint8_t> &record) {
      if (record.empty() || decoder.pictures_done()) return;
      stream_wait_for_lump_space(&stream);
      uint64_t index = lump_next(&stream);
      lump_t *l = stream_lump(&stream, index);
      memcpy(l->data, record.data() + 1, record.size() - 1);
      l->start_bit = record[0] >> 5;
      l->end_bit = static_cast<uint32_t>((record.size() - 1) * 8);
      l->flags = record[0] & 3;
      error_code rc = video_decoder_next(&decoder.codec, index);
      FUZZ_CHECK(rc == ERROR_SUCCESS || rc == ERROR_INTRA_NEEDED, "next gave %d", rc);
    });
  }
  stream_destroy(&stream);
  return 0;
}
