// Any sequence of RTP packets into the H.264 depacketiser, its lumps then
// into the decoder's lump walk. Input: records of a 2-byte big-endian length
// and that many packet bytes. Beyond not crashing: lumps stay inside the
// stream and no lump is longer than the stream allows.
#include <memory>
#include <vector>

#include "codecs/video/h264/h264_decoder.h"
#include "codecs/video/h264/h264_rtp_decode.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> ring(64 * 1024);
  std::vector<lump_t> lumps(32);
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 4096, lumps.data(),
              lumps.size());
  // The context stays mapped from run to run: fresh multi-megabyte pages for
  // every input would cost more than the decoding.
  static std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), false);
  ctx->stream = &stream;
  h264_rtp_decoder_t dec;
  h264_rtp_decode_init(&dec, &stream, &ctx->parse_log_limit, nullptr, nullptr, nullptr, nullptr);
  fuzz_for_each_packet(data, size, [&](std::vector<uint8_t> &packet) {
    rtp_packet_t pkt{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
    uint64_t index = 0;
    h264_rtp_decode(&dec, &pkt, &index);
    FUZZ_CHECK(index <= stream.lump_end, "index %llu past %llu", (unsigned long long)index,
               (unsigned long long)stream.lump_end);
    for (uint64_t i = ctx->last_consumed + 1; i <= index; i++)
      FUZZ_CHECK(stream_lump(&stream, i)->end_bit <= 8 * stream.max_lump_size, "lump too long");
    // A fragmented unit in progress stays with the depacketiser.
    if (index > ctx->last_consumed) h264_decode_lumps(ctx.get(), index);
  });
  h264_decode_context_deinit(ctx.get());
  stream_destroy(&stream);
  return 0;
}
