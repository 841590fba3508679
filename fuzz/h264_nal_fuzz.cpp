// Annex B bytes into a registered H.264 decoder through next(), in the
// style of a decoder fuzzer: the last byte chooses the decoder's flavour
// (QZV, Lync units, threading, frame check), the rest is split into NAL
// units at start codes. Beyond not crashing: every unit is consumed and
// the statistics stay consistent.
#include <vector>

#include "fuzz/h264_codec_fuzz.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t flavour = data[size - 1];
  size--;
  // The buffers and the decoder stay from run to run: fresh multi-megabyte
  // pages for every input would cost more than the decoding.
  static h264_fuzz_session session(1 << 20, 64, 1 << 18);
  h264_fuzz_decoder *decoder = session.begin(h264_fuzz_settings_of(flavour));
  FUZZ_CHECK(decoder, "the decoder did not initialise");
  h264_decode_context_t *ctx = decoder->ctx();
  lump_stream_t *stream = &session.stream;
  int units = 0;
  h264_fuzz_units(data, size, stream->max_lump_size, [&](const uint8_t *unit, size_t length) {
    const uint64_t index = h264_fuzz_put_lump(stream, unit, length);
    video_decoder_next(&decoder->codec, index);
    if (!decoder->async) {
      FUZZ_CHECK(ctx->last_consumed == index, "consumed %llu of %llu",
                 (unsigned long long)ctx->last_consumed, (unsigned long long)index);
      FUZZ_CHECK(ctx->syntax_errors <= ctx->decode_errors, "syntax errors above decode errors");
      FUZZ_CHECK(ctx->slice_count <= 512, "slice count %d", ctx->slice_count);
    }
    return ++units < H264_FUZZ_MAX_UNITS && !decoder->pictures_done();
  });
  session.end();
  return 0;
}
