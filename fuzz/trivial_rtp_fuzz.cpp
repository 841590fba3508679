// Any sequence of packets to the trivial codec's depacketiser and decoder
// over a real lump stream and picture pool. Input: records of a 2-byte
// big-endian length and that many packet bytes. Beyond not crashing: every
// packet is accepted (bad ones are dropped and counted), lumps stay inside
// the stream and decoded pictures inside the pool's size. One decoder
// serves every input: each input attaches a fresh stream, which leaves the
// decoder as a new one finds it.
#include <vector>

#include "codecs/video/generic/trivial_codec.h"
#include "fuzz/fuzz_codec_memory.h"
#include "fuzz/fuzz_support.h"

namespace {

video_codec_t codec{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_codec_memory();
  fuzz_log::quiet();
  FUZZ_CHECK(video_decoder_create(&codec, VIDEO_CODEC_TRIVIAL) == ERROR_SUCCESS, "create");
  FUZZ_CHECK(video_decoder_init(&codec) == ERROR_SUCCESS, "init");
  return 0;
}

namespace {

void on_picture(image_t *im, int64_t, void *) {
  FUZZ_CHECK(im->width >= 2 && im->width <= 1920 && im->height >= 2 && im->height <= 1088,
             "picture %dx%d", im->width, im->height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::vector<uint8_t> ring(256 * 1024);
  static std::vector<lump_t> lumps(32);
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 200000, lumps.data(),
              lumps.size());
  video_decoder_attach_stream(&codec, &stream, on_picture, nullptr, nullptr);
  fuzz_for_each_packet(data, size, [&](std::vector<uint8_t> &packet) {
    rtp_packet_t pkt{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
    uint64_t index = 0;
    FUZZ_CHECK(rtp_to_lumps(&codec, &stream, &pkt, &index) == ERROR_SUCCESS, "rtp_to_lumps");
    FUZZ_CHECK(index <= stream.lump_end, "index %llu past %llu", (unsigned long long)index,
               (unsigned long long)stream.lump_end);
    FUZZ_CHECK(video_decoder_next(&codec, index) == ERROR_SUCCESS, "next");
  });
  stream_destroy(&stream);
  return 0;
}
