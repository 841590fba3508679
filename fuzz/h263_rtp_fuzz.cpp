// Any sequence of RTP packets through both H.263 depacketisers into the
// decoder. Input: records of a 2-byte big-endian length and that many packet
// bytes, then one byte choosing RFC 2190 (even) or RFC 4629 (odd). Beyond
// not crashing: a reported lump exists and fits the stream's lump room.

#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/h263_codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char *mode = (data[size - 1] & 1) ? "rfc4629" : "rfc2190";
  size--;
  static std::vector<uint8_t> ring(64 * 1024);
  static std::vector<lump_t> lumps(64);
  static h263_fuzz_decoder decoder;
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 8192, lumps.data(), lumps.size());
  decoder.begin(&stream, mode);
  {
    uint64_t handed = 0;
    fuzz_for_each_packet(data, size, [&](std::vector<uint8_t> &packet) {
      if (decoder.pictures_done()) return;
      rtp_packet_t pkt{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
      uint64_t index = 0;
      if (rtp_to_lumps(&decoder.codec, &stream, &pkt, &index) != ERROR_SUCCESS) return;
      FUZZ_CHECK(index <= stream.lump_end, "index %llu past %llu", (unsigned long long)index,
                 (unsigned long long)stream.lump_end);
      if (index <= handed) return;
      for (uint64_t i = handed + 1; i <= index; i++)
        FUZZ_CHECK(lump_byte_length(stream_lump(&stream, i)) + 8 <= stream.max_lump_size, "lump too long");
      video_decoder_next(&decoder.codec, index);
      handed = index;
    });
  }
  stream_destroy(&stream);
  return 0;
}
