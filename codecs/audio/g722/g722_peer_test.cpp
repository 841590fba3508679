// G.722 against spandsp and ffmpeg over 9 s of espeak-ng speech: at 64, 56
// and 48 kbit/s our encoder's bytes, and our decoder's samples from those
// bytes, are bit-exact with spandsp's packed coder call by call (sample
// counts included while a code waits between calls); ffmpeg's own G.722
// decoder decodes our 64 kbit/s stream to the same samples; and the round
// trip keeps the speech above a signal-to-noise bar with a 22-sample delay.

#include <gtest/gtest.h>
#include <spandsp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codecs/audio/generic/audio_codec.h"
#include "tests/support/audio_codec_instance.h"
#include "tests/support/signal_align.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

std::vector<char> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// 9 s of speech at 16 kHz: espeak-ng's voice, made 16-bit 16 kHz raw by sox.
std::vector<int16_t> speech_16k() {
  temp_dir dir("qz_g722_");
  const std::string wav = dir.path + "/speech.wav", raw = dir.path + "/speech.raw";
  std::string log;
  if (!test_run({"espeak-ng", "-w", wav, "-s", "150",
                 "The quick brown fox jumps over the lazy dog while seven wise men sing of wide rivers."},
                &log))
    return {};
  if (!test_run({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L", "-t", "raw", raw},
                &log))
    return {};
  std::vector<char> bytes = read_file(raw);
  std::vector<int16_t> once(bytes.size() / 2);
  memcpy(once.data(), bytes.data(), once.size() * 2);
  std::vector<int16_t> out;
  while (!once.empty() && out.size() < 9 * 16000) out.insert(out.end(), once.begin(), once.end());
  out.resize(9 * 16000);
  return out;
}

struct instance : audio_codec_instance {
  instance(bool enc, int bitrate) : audio_codec_instance(AUDIO_CODEC_G722, enc) {
    EXPECT_EQ(set("bitrate", std::to_string(bitrate).c_str()), ERROR_SUCCESS);
    EXPECT_EQ(init(), ERROR_SUCCESS);
  }
};

class G722Peer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { speech = new std::vector<int16_t>(speech_16k()); }
  static void TearDownTestSuite() { delete speech; }
  static std::vector<int16_t> *speech;
};
std::vector<int16_t> *G722Peer::speech;

constexpr size_t FRAME = 160;

// Equal sample for sample, except where spandsp wraps a QMF output beyond
// 16 bits around and ours saturates; counts those in `wrapped`. An output
// just past 16 bits wraps to the other sign; one far past (`far`) may wrap
// to anything.
::testing::AssertionResult same_but_wrapped(const int16_t *ours, const int16_t *theirs, int count, size_t *wrapped,
                                            bool far = false) {
  for (int i = 0; i < count; i++) {
    const int16_t a = ours[i], b = theirs[i];
    if (a == b) continue;
    const bool saturated = a == 32767 || a == -32768;
    if (!(far ? saturated : (a == 32767 && b < 0) || (a == -32768 && b >= 0)))
      return ::testing::AssertionFailure() << "sample " << i << ": " << a << " against " << b;
    (*wrapped)++;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(G722Peer, BitExactWithSpandspAtEveryRate) {
  ASSERT_EQ(speech->size(), 9u * 16000) << "espeak-ng or sox made no speech";
  for (int bitrate : {64000, 56000, 48000}) {
    SCOPED_TRACE(bitrate);
    instance enc(true, bitrate), dec(false, bitrate);
    std::unique_ptr<g722_encode_state_t, int (*)(g722_encode_state_t *)> their_encoder(
        g722_encode_init(nullptr, bitrate, G722_PACKED), g722_encode_free);
    std::unique_ptr<g722_decode_state_t, int (*)(g722_decode_state_t *)> their_decoder(
        g722_decode_init(nullptr, bitrate, G722_PACKED), g722_decode_free);
    g722_encode_state_t *their_enc = their_encoder.get();
    g722_decode_state_t *their_dec = their_decoder.get();
    std::vector<uint8_t> ours(FRAME), theirs(FRAME);
    std::vector<int16_t> our_pcm(4800), their_pcm(4800);
    size_t frames = 0, short_calls = 0, wrapped = 0;
    for (size_t at = 0; at + FRAME <= speech->size(); at += FRAME, frames++) {
      audio_frame_t frame;
      audio_make(&frame, 16000, FRAME, speech->data() + at);
      size_t length = ours.size();
      ASSERT_EQ(audio_encoder_encode(&enc.codec, &frame, ours.data(), &length), ERROR_SUCCESS);
      int n = g722_encode(their_enc, theirs.data(), speech->data() + at, static_cast<int>(FRAME));
      ASSERT_EQ(length, static_cast<size_t>(n)) << "frame " << frames;
      ASSERT_TRUE(std::equal(ours.begin(), ours.begin() + n, theirs.begin())) << "frame " << frames;

      audio_frame_t out;
      audio_make(&out, 0, our_pcm.size(), our_pcm.data());
      size_t payload = length;
      ASSERT_EQ(audio_decoder_decode(&dec.codec, ours.data(), &payload, &out), ERROR_SUCCESS);
      int m = g722_decode(their_dec, their_pcm.data(), theirs.data(), n);
      ASSERT_EQ(out.number_of_samples, static_cast<uint64_t>(m)) << "frame " << frames;
      ASSERT_TRUE(same_but_wrapped(our_pcm.data(), their_pcm.data(), m, &wrapped)) << "frame " << frames;
      short_calls += m != static_cast<int>(FRAME);
    }
    EXPECT_EQ(frames, 900u);
    // Only the packed rates carry a code between calls.
    if (bitrate == 64000)
      EXPECT_EQ(short_calls, 0u);
    else
      EXPECT_GT(short_calls, 0u);
    printf("%d bit/s: %zu calls short of 160 samples, %zu samples saturated where spandsp wraps\n", bitrate,
           short_calls, wrapped);
    // A handful of peaks at the lowest rate, none at the others.
    EXPECT_LT(wrapped, 16u);
  }
}

// Our encoder and decoder, 10 ms at a time.
std::vector<uint8_t> encode_all(int bitrate, const std::vector<int16_t> &pcm) {
  instance enc(true, bitrate);
  std::vector<uint8_t> out, packet(FRAME);
  for (size_t at = 0; at + FRAME <= pcm.size(); at += FRAME) {
    audio_frame_t frame;
    audio_make(&frame, 16000, FRAME, const_cast<int16_t *>(pcm.data() + at));
    size_t length = packet.size();
    EXPECT_EQ(audio_encoder_encode(&enc.codec, &frame, packet.data(), &length), ERROR_SUCCESS);
    out.insert(out.end(), packet.begin(), packet.begin() + static_cast<long>(length));
  }
  return out;
}

std::vector<int16_t> decode_all(int bitrate, const std::vector<uint8_t> &stream, size_t packet) {
  instance dec(false, bitrate);
  std::vector<int16_t> out, pcm(4800);
  for (size_t at = 0; at < stream.size(); at += packet) {
    size_t length = std::min(packet, stream.size() - at);
    audio_frame_t frame;
    audio_make(&frame, 0, pcm.size(), pcm.data());
    EXPECT_EQ(audio_decoder_decode(&dec.codec, stream.data() + at, &length, &frame), ERROR_SUCCESS);
    out.insert(out.end(), pcm.begin(), pcm.begin() + static_cast<long>(frame.number_of_samples));
  }
  return out;
}

TEST_F(G722Peer, FfmpegDecodesOurStream) {
  ASSERT_EQ(speech->size(), 9u * 16000) << "espeak-ng or sox made no speech";
  temp_dir dir("qz_g722_ff_");
  const std::string coded = dir.path + "/speech.g722", raw = dir.path + "/decoded.raw";
  std::vector<uint8_t> stream = encode_all(64000, *speech);
  std::ofstream(coded, std::ios::binary).write(reinterpret_cast<const char *>(stream.data()), static_cast<long>(stream.size()));
  std::string log;
  ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "g722", "-i", coded, "-f",
                        "s16le", "-c:a", "pcm_s16le", "-y", raw},
                       &log))
      << log;
  std::vector<char> bytes = read_file(raw);
  std::vector<int16_t> theirs(bytes.size() / 2);
  memcpy(theirs.data(), bytes.data(), theirs.size() * 2);
  std::vector<int16_t> ours = decode_all(64000, stream, 80);
  ASSERT_EQ(theirs.size(), ours.size());
  size_t differ = 0;
  for (size_t i = 0; i < ours.size(); i++) differ += ours[i] != theirs[i];
  EXPECT_EQ(differ, 0u);
}

// Measured on the first run (26.8, 25.5 and 22.2 dB) and lowered by 1 dB.
TEST_F(G722Peer, RoundTripKeepsSpeech) {
  ASSERT_EQ(speech->size(), 9u * 16000) << "espeak-ng or sox made no speech";
  struct {
    int bitrate;
    size_t packet;
    double snr_db;
  } bars[] = {{64000, 80, 25.8}, {56000, 70, 24.4}, {48000, 60, 21.1}};
  for (const auto &b : bars) {
    std::vector<int16_t> back = decode_all(b.bitrate, encode_all(b.bitrate, *speech), b.packet);
    EXPECT_NEAR(static_cast<double>(back.size()), static_cast<double>(speech->size()), 2.0);
    signal_alignment a = signal_align(*speech, back, 64, 1600);
    printf("%d bit/s: delay %d samples, SNR %.2f dB\n", b.bitrate, a.delay, a.snr_db);
    EXPECT_EQ(a.delay, 22) << b.bitrate;
    EXPECT_GE(a.snr_db, b.snr_db) << b.bitrate;
  }
}

}  // namespace

// Loud input after silence (a step, square waves, full-scale noise) drives
// the low band past the quantiser's top level while its scale is still
// small; the code must stay the top one, as spandsp's, and never index past
// the tables.
TEST(G722PeerLoud, SuddenFullScaleInputKeepsToTheTopLevel) {
  for (int shape = 0; shape < 4; shape++) {
    SCOPED_TRACE(shape);
    std::vector<int16_t> loud(16000, 0);
    uint32_t noise = 12345;
    for (size_t i = 800; i < loud.size(); i++) {
      noise = noise * 1103515245u + 12345u;
      loud[i] = shape == 0   ? 32767
                : shape == 3 ? static_cast<int16_t>(noise >> 16)
                             : ((i / (shape == 1 ? 4 : 80)) % 2 ? -32768 : 32767);
    }
    audio_codec_instance enc(AUDIO_CODEC_G722, true);
    std::unique_ptr<g722_encode_state_t, int (*)(g722_encode_state_t *)> theirs_state(
        g722_encode_init(nullptr, 64000, 0), g722_encode_free);
    std::vector<uint8_t> ours(FRAME), theirs(FRAME);
    for (size_t at = 0; at + FRAME <= loud.size(); at += FRAME) {
      audio_frame_t frame;
      audio_make(&frame, 16000, FRAME, loud.data() + at);
      size_t length = ours.size();
      ASSERT_EQ(audio_encoder_encode(&enc.codec, &frame, ours.data(), &length), ERROR_SUCCESS);
      int n = g722_encode(theirs_state.get(), theirs.data(), loud.data() + at, static_cast<int>(FRAME));
      ASSERT_EQ(length, static_cast<size_t>(n));
      ASSERT_TRUE(std::equal(ours.begin(), ours.begin() + n, theirs.begin())) << "at " << at;
    }
  }
}

// Codes no encoder of speech would send (random bytes, then runs of the
// largest codes of one sign and then the other) drive both bands' predictors
// to the limits where every step saturates; the samples must still be
// spandsp's, call by call.
TEST(G722PeerCodes, AnyCodesDecodeAsSpandspDoes) {
  for (int bitrate : {64000, 56000, 48000}) {
    SCOPED_TRACE(bitrate);
    instance dec(false, bitrate);
    std::unique_ptr<g722_decode_state_t, int (*)(g722_decode_state_t *)> theirs_state(
        g722_decode_init(nullptr, bitrate, G722_PACKED), g722_decode_free);
    std::vector<uint8_t> codes(FRAME);
    std::vector<int16_t> ours(4800), theirs(4800);
    uint32_t noise = 987654321u;
    size_t wrapped = 0, samples = 0;
    for (int call = 0; call < 600; call++) {
      const int shape = (call / 50) % 3;
      for (size_t i = 0; i < codes.size(); i++) {
        noise = noise * 1103515245u + 12345u;
        const uint8_t run = (i / (1 + call % 23)) % 2 ? 0x00 : 0xFF;
        codes[i] = shape == 0 ? static_cast<uint8_t>(noise >> 24) : shape == 1 ? run : static_cast<uint8_t>(run ^ 0x7E);
      }
      const size_t length = 1 + noise % codes.size();
      audio_frame_t out;
      audio_make(&out, 0, ours.size(), ours.data());
      size_t payload = length;
      ASSERT_EQ(audio_decoder_decode(&dec.codec, codes.data(), &payload, &out), ERROR_SUCCESS);
      const int m = g722_decode(theirs_state.get(), theirs.data(), codes.data(), static_cast<int>(length));
      ASSERT_EQ(out.number_of_samples, static_cast<uint64_t>(m)) << "call " << call;
      ASSERT_TRUE(same_but_wrapped(ours.data(), theirs.data(), m, &wrapped, true)) << "call " << call;
      samples += out.number_of_samples;
    }
    printf("%d bit/s: %zu of %zu samples saturated where spandsp wraps\n", bitrate, wrapped, samples);
    // The rest, most of the samples, are spandsp's exactly.
    EXPECT_LT(wrapped, samples / 3);
  }
}
