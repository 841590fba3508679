// Any sequence of RTP packets into a registered H.264 decoder: rtp_to_lumps
// runs its depacketiser (H.264, or QZV for "qzv"), next() decodes the
// lumps. Input: records of a 2-byte big-endian length and that many packet
// bytes, then one byte choosing the decoder's flavour (as the NAL fuzzer's).
// Beyond not crashing: lumps stay inside the stream and no lump is longer
// than the stream allows.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/h264_codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flavour = data[size - 1];
  size--;
  // The buffers and the decoder stay from run to run: under the address
  // sanitizer's quarantine a fresh 64 KiB each run would be fresh pages
  // each run.
  static h264_fuzz_session session(64 * 1024, 32, 4096);
  h264_fuzz_decoder *decoder = session.begin(h264_fuzz_settings_of(flavour));
  FUZZ_CHECK(decoder, "the decoder did not initialise");
  lump_stream_t &stream = session.stream;
  uint64_t consumed = 0;
  fuzz_for_each_packet(data, size, [&](std::vector<uint8_t> &packet) {
    if (decoder->pictures_done()) return;
    rtp_packet_t pkt{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
    uint64_t index = 0;
    rtp_to_lumps(&decoder->codec, &stream, &pkt, &index);
    FUZZ_CHECK(index <= stream.lump_end, "index %llu past %llu", (unsigned long long)index,
               (unsigned long long)stream.lump_end);
    for (uint64_t i = consumed + 1; i <= index; i++)
      FUZZ_CHECK(stream_lump(&stream, i)->end_bit <= 8 * stream.max_lump_size, "lump too long");
    // A fragmented unit in progress stays with the depacketiser.
    if (index > consumed) {
      video_decoder_next(&decoder->codec, index);
      consumed = index;
    }
  });
  session.end();
  return 0;
}
