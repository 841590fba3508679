// Any sequence of QZV packets (prefixes with any index, k, m and length,
// parity or not) through the QZV receive path into a lump stream that is
// consumed as it fills. Input: records of a 2-byte big-endian length and
// that many packet bytes. Beyond not crashing: completed lumps stay inside
// the stream and no lump is longer than the stream allows.
#include <memory>
#include <vector>

#include "codecs/video/h264/rtp/qzv_rtp_decode.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> ring(64 * 1024);
  std::vector<lump_t> lumps(64);
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 4096, lumps.data(), lumps.size());
  auto dec = std::make_unique<qzv_rtp_decoder_t>();
  qzv_rtp_decode_init(dec.get(), &stream, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  fuzz_for_each_packet(data, size, [&](std::vector<uint8_t> &packet) {
    rtp_packet_t pkt{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
    uint64_t index = 0;
    qzv_rtp_decode(dec.get(), &pkt, &index);
    FUZZ_CHECK(index <= stream.lump_end, "index %llu past %llu", (unsigned long long)index,
               (unsigned long long)stream.lump_end);
    for (uint64_t i = stream.lump_start + 1; i <= index; i++)
      FUZZ_CHECK(stream_lump(&stream, i)->end_bit <= 8 * stream.max_lump_size, "lump too long");
    // A fragmented unit in progress stays with the depacketiser.
    if (index > stream.lump_start) stream_release_lumps(&stream, index);
  });
  stream_destroy(&stream);
  return 0;
}
