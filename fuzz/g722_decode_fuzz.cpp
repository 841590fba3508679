// Any bytes as G.722 payloads, decoded in order into frames of exactly the
// room the decoder asks for (so that the sanitizer sees a sample written
// past it), at the rate the first byte picks; the second byte's low bits
// sometimes take two samples of room away, which must be refused with the
// frame untouched.
#include <vector>

#include "codecs/audio/g722/g722_coder.h"
#include "codecs/audio/generic/audio_codec.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const char *rates[3] = {"64000", "56000", "48000"};
  const int32_t bits[3] = {8, 7, 6};
  const int pick = data[0] % 3;
  audio_codec_t codec{};
  FUZZ_CHECK(audio_decoder_create(&codec, AUDIO_CODEC_G722) == ERROR_SUCCESS, "create");
  FUZZ_CHECK(audio_decoder_set_parameter(&codec, "bitrate", rates[pick]) == ERROR_SUCCESS, "bitrate");
  FUZZ_CHECK(audio_decoder_init(&codec) == ERROR_SUCCESS, "init");
  size_t at = 2;
  uint8_t cut = data[1];
  while (at < size) {
    // Payload lengths from the data itself: 0 to 255 bytes.
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    std::vector<uint8_t> payload(data + at, data + at + length);
    at += length;
    const size_t room = g722_decoded_size_max(bits[pick], length);
    const bool tight = (cut & 1) != 0 && room >= 2;
    cut = static_cast<uint8_t>((cut >> 1) | (cut << 7));
    std::vector<int16_t> samples(tight ? room - 2 : room);
    audio_frame_t frame;
    audio_make(&frame, 1, samples.size(), samples.empty() ? nullptr : samples.data());
    size_t given = length;
    error_code r = audio_decoder_decode(&codec, payload.empty() ? nullptr : payload.data(), &given, &frame);
    if (tight) {
      FUZZ_CHECK(r == ERROR_OUT_OF_MEMORY, "tight frame took %d", (int)r);
      FUZZ_CHECK(frame.number_of_samples == samples.size() && frame.sample_rate == 1, "refused frame changed");
      continue;
    }
    FUZZ_CHECK(r == ERROR_SUCCESS, "decode %d", (int)r);
    FUZZ_CHECK(frame.sample_rate == 16000, "rate %lu", (unsigned long)frame.sample_rate);
    FUZZ_CHECK(frame.number_of_samples <= room && frame.number_of_samples % 2 == 0, "%lu samples in %zu",
               (unsigned long)frame.number_of_samples, room);
    FUZZ_CHECK(given == length, "length %zu of %zu", given, length);
  }
  audio_decoder_destroy(&codec);
  return 0;
}
