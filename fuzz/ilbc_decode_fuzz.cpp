// Any bytes as iLBC payloads, decoded in order through the plug-in. The
// first byte picks the mode; each payload starts with a length byte whose
// top bit asks for a whole number of blocks of either mode (the low bits
// say how many) and otherwise gives a raw length; the second byte's bits in
// turn ask for a tight frame (exactly the samples the payload yields, or one
// fewer, which must be refused untouched) or concealment instead of a
// payload. One decoder serves every input: each input sets its mode and
// initialises it again, which resets the decoder for that mode. An input
// ends after its sixteenth block.
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/audio/generic/audio_codec.h"
#include "fuzz/fuzz_support.h"

namespace {

audio_codec_t codec{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  FUZZ_CHECK(audio_decoder_create(&codec, AUDIO_CODEC_ILBC) == ERROR_SUCCESS, "create");
  return 0;
}

namespace {

size_t blocks_of(size_t length, size_t bytes) { return length % bytes == 0 ? length / bytes : 0; }

// A block's synthesis and enhancement cost the same whatever it holds, and a
// concealed block costs one byte of input, so a few hundred bytes asked for
// hundreds of blocks. Sixteen pass every fading step of a loss run and fill
// the enhancer's history several times over.
constexpr size_t kMaxBlocks = 16;

constexpr uint8_t kGuardByte = 0x34;
constexpr int16_t kGuard = 0x3434;

// The largest room a frame is given: a tight frame for 32 blocks of 240
// samples (the most a length byte asks for), beyond the 4,800 of the rest.
constexpr size_t kLargestRoom = 32 * 240;

// What an untouched frame of the largest room holds, with its guard.
const std::vector<int16_t> &guards() {
  static const std::vector<int16_t> all(kLargestRoom + 1, kGuard);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  FUZZ_CHECK(audio_decoder_set_parameter(&codec, "frame_size", (data[0] & 1) ? "30" : "20") == ERROR_SUCCESS, "mode");
  FUZZ_CHECK(audio_decoder_init(&codec) == ERROR_SUCCESS, "init");
  size_t block = (data[0] & 1) ? 240 : 160;  // samples per block of the decoder's current mode
  uint8_t bits = data[1];
  size_t at = 2, blocks = 0;
  while (at < size && blocks < kMaxBlocks) {
    const uint8_t head = data[at++];
    const bool conceal = (bits & 1) != 0;
    const bool tight = (bits & 2) != 0;
    const bool short_by_one = (bits & 4) != 0;
    bits = static_cast<uint8_t>((bits >> 3) | (bits << 5));
    size_t length = (head & 0x80) ? ((head & 0x1f) + 1) * ((head & 0x20) ? 50 : 38) : head;
    if (length > size - at) length = size - at;
    std::vector<uint8_t> payload(data + at, data + at + length);
    at += length;

    // What the decoder should make of it.
    size_t want = 0;
    size_t want_block = block;
    if (conceal) {
      want = block;
    } else if (length > 0) {
      const size_t own = blocks_of(length, block == 160 ? 38 : 50);
      const size_t other = blocks_of(length, block == 160 ? 50 : 38);
      if (own)
        want = own * block;
      else if (other)
        want_block = block == 160 ? 240 : 160, want = other * want_block;
    }
    size_t room = tight && want ? want - (short_by_one ? 1 : 0) : 4800;
    FUZZ_CHECK(room <= kLargestRoom, "room %zu", room);
    // An exact-size block filled by memset: a fill loop of the harness's
    // own, traced for coverage, would cost more than the decoding.
    std::unique_ptr<int16_t[]> samples(new int16_t[room + 1]);
    memset(samples.get(), kGuardByte, (room + 1) * sizeof(int16_t));
    audio_frame_t frame;
    audio_make(&frame, 1, room, samples.get());
    if (conceal) FUZZ_CHECK(audio_decoder_set_parameter(&codec, "conceal", "") == ERROR_SUCCESS, "conceal");
    size_t given = length;
    error_code r = audio_decoder_decode(&codec, conceal || payload.empty() ? nullptr : payload.data(), &given, &frame);
    FUZZ_CHECK(samples[room] == kGuard, "wrote past the frame");
    FUZZ_CHECK(given == length, "length changed");
    if (!conceal && length == 0) {
      FUZZ_CHECK(r == ERROR_UNKNOWN, "empty payload gave %d", (int)r);
      continue;
    }
    if (want == 0 || want > room) {
      FUZZ_CHECK(r == ERROR_OUT_OF_MEMORY, "refusal gave %d for %zu bytes in %zu", (int)r, length, room);
      FUZZ_CHECK(frame.number_of_samples == room && frame.sample_rate == 1, "refused frame changed");
      FUZZ_CHECK(memcmp(samples.get(), guards().data(), (room + 1) * sizeof(int16_t)) == 0, "refused frame written");
      if (conceal) {
        // Still pending: consume it with room to spare.
        static std::vector<int16_t> more(4800);
        audio_make(&frame, 1, more.size(), more.data());
        FUZZ_CHECK(audio_decoder_decode(&codec, nullptr, &given, &frame) == ERROR_SUCCESS, "conceal later");
      }
      continue;
    }
    FUZZ_CHECK(r == ERROR_SUCCESS, "decode gave %d", (int)r);
    FUZZ_CHECK(frame.sample_rate == 8000 && frame.number_of_samples == want, "%lu samples, wanted %zu",
               (unsigned long)frame.number_of_samples, want);
    block = want_block;
    blocks += want / want_block;
  }
  return 0;
}
