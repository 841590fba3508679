// Annex B bytes into the H.264 decoder's lump walk, in the style of a
// decoder fuzzer: the last byte chooses the decoder's flavour (QZV, Lync
// units, scalable units), the rest is split into NAL units at start codes. Beyond not
// crashing: every unit is consumed and the statistics stay consistent.
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/video/h264/h264_decoder.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t flavour = data[size - 1];
  size--;
  // The buffers stay mapped from run to run: fresh multi-megabyte pages for
  // every input would cost more than the decoding.
  static std::vector<uint8_t> ring(1 << 20);
  static std::vector<lump_t> lumps(64);
  static std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 1 << 18, lumps.data(),
              lumps.size());
  h264_decode_context_init(ctx.get(), flavour & 1);
  ctx->lync = flavour & 2;
  ctx->svc_allowed = flavour & 4;
  ctx->stream = &stream;
  size_t pos = 0;
  while (pos < size) {
    size_t end = pos + 1;
    while (end + 2 < size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1)) end++;
    if (end + 2 >= size) end = size;
    size_t length = end - pos;
    if (length > stream.max_lump_size) length = stream.max_lump_size;
    uint64_t index = lump_next(&stream);
    lump_t *lump = stream_lump(&stream, index);
    memcpy(lump->data, data + pos, length);
    lump->end_bit = static_cast<uint32_t>(length * 8);
    h264_decode_lumps(ctx.get(), index);
    FUZZ_CHECK(ctx->last_consumed == index, "consumed %llu of %llu",
               (unsigned long long)ctx->last_consumed, (unsigned long long)index);
    FUZZ_CHECK(ctx->syntax_errors <= ctx->decode_errors, "syntax errors above decode errors");
    FUZZ_CHECK(ctx->slice_count <= 512, "slice count %d", ctx->slice_count);
    pos = end + 3;
  }
  h264_decode_context_deinit(ctx.get());
  stream_destroy(&stream);
  return 0;
}
