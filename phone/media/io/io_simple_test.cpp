// The io "simple": its microphone's digit sequence, its speaker's detector
// (checked against spandsp's DTMF receiver), and the WAV file it mixes in.

#include <gtest/gtest.h>
#include <spandsp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "codecs/io/io.h"
#include "codecs/io/io_audio.h"
#include "phone/media/io/dtmf/demod_dtmf.h"
#include "phone/media/io/io_simple.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace {

// An open "simple" io for one test. It turns pacing off for the whole process, so 470 frames need
// not take 4.7 s of real time.
struct simple_io {
  io_t io{};
  simple_io() {
    simple_pace_enabled = false;
    EXPECT_EQ(io_create(&io, IO_TYPE_AUDIO_DUPLEX, "simple"), ERROR_SUCCESS);
    EXPECT_EQ(io_new_open(&io), ERROR_SUCCESS);
  }
  ~simple_io() { io_destroy(&io); }
  std::vector<int16_t> frame(uint64_t rate) {
    // One frame is 10 ms, a hundredth of the rate: 480 samples at 48000 Hz. The io writes straight
    // into the vector.
    std::vector<int16_t> s(rate / 100);
    io_audio_frame_t f;
    io_audio_frame_make(&f, rate, s.size(), s.data());
    EXPECT_EQ(input_audio(&io, &f), ERROR_SUCCESS);
    return s;
  }
};

// Digit characters in the order the detector first reports them.
std::string detect(const std::vector<int16_t> &audio, uint32_t rate) {
  // The rate is set before the detector is initialised, in the same order as in simple_output.
  demod_dtmf_set_sample_rate(rate);
  dtmf_state_t s;
  dtmf_init(&s);
  std::string digits;
  int last = -1;
  // Works in blocks of 10 ms like the io; a shorter remainder at the end is ignored.
  size_t block = rate / 100;
  for (size_t at = 0; at + block <= audio.size(); at += block) {
    std::vector<float> f(audio.begin() + at, audio.begin() + at + block);
    dtmf_demod(&s, f.data(), static_cast<uint32_t>(block));
    // Adds a digit whenever the result changes to one. Unlike simple_output it allows no dropouts:
    // a single empty block within a tone would list the digit twice, so the expected strings also
    // show that detection is steady.
    if (s.result != -1 && s.result != last) digits += dtmf_transl[s.result];
    last = s.result;
  }
  return digits;
}

// Adds sines of equal amplitude. Callers must keep the sum within 16 bits: three at 6000 peak at
// no more than 18000. An empty list gives silence.
std::vector<int16_t> tones(std::initializer_list<double> hz, uint32_t rate, double seconds, double amplitude) {
  std::vector<int16_t> s(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < s.size(); i++) {
    double v = 0;
    for (double f : hz) v += amplitude * std::sin(2 * M_PI * f * i / rate);
    s[i] = static_cast<int16_t>(v);
  }
  return s;
}

TEST(SimpleIo, MicrophonePlaysDigitsOneToNineInTonesAndPauses) {
  simple_io s;
  std::vector<int16_t> all;
  std::vector<double> levels;
  // Nine digits of 50 frames each, then 20 more frames that hold the first digit's next tone,
  // which is why the detected string ends in a second 1.
  for (int i = 0; i < 50 * 9 + 20; i++) {
    std::vector<int16_t> f = s.frame(48000);
    double e = 0;
    for (int16_t v : f) e += static_cast<double>(v) * v;
    levels.push_back(e);
    all.insert(all.end(), f.begin(), f.end());
  }
  // 20 frames of tone, 30 of silence, then the next digit.
  for (int i = 0; i < 20; i++) EXPECT_GT(levels[i], 0) << i;
  // Pauses must be exactly zero, not merely quiet, because the frame is cleared and nothing is
  // added to it.
  for (int i = 20; i < 50; i++) EXPECT_EQ(levels[i], 0) << i;
  EXPECT_GT(levels[50], 0);
  EXPECT_EQ(detect(all, 48000), "1234567891");
}

// The generated digits as spandsp's receiver hears them at 8000 Hz.
TEST(SimpleIo, SpandspHearsTheSameDigits) {
  simple_io s;
  std::vector<int16_t> all;
  for (int i = 0; i < 50 * 9; i++) {
    std::vector<int16_t> f = s.frame(8000);
    all.insert(all.end(), f.begin(), f.end());
  }
  // With a null first argument spandsp allocates the receiver, to be released with dtmf_rx_free.
  // No callback is given, so the digits collect until dtmf_rx_get fetches them.
  dtmf_rx_state_t *rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  ASSERT_NE(rx, nullptr);
  dtmf_rx(rx, all.data(), static_cast<int>(all.size()));
  char digits[32] = {0};
  int n = dtmf_rx_get(rx, digits, sizeof digits - 1);
  dtmf_rx_free(rx);
  EXPECT_EQ(std::string(digits, n), "123456789");
  EXPECT_EQ(detect(all, 8000), "123456789");
}

TEST(SimpleIo, DetectorNamesPairsAndRefusesAmbiguousOnes) {
  struct row {
    std::initializer_list<double> hz;
    uint32_t rate;
    const char *digits;
  } rows[] = {
      {{697, 1209}, 48000, "1"},       {{941, 1633}, 48000, "D"}, {{852, 1477}, 8000, "9"},
      {{770, 1336}, 8000, "5"},        {{}, 48000, ""},           {{697}, 48000, ""},
      {{697, 1209, 1477}, 48000, ""},  // a second column as strong as the first
  };
  // Rows with an empty string must yield no digit: silence, a row tone without a column, and two
  // columns at once. Each signal lasts 0.3 s, or 30 blocks.
  for (const row &r : rows) {
    SCOPED_TRACE(r.digits);
    EXPECT_EQ(detect(tones(r.hz, r.rate, 0.3, 6000), r.rate), r.digits);
  }
}

TEST(SimpleIo, SpeakerLogsEachDigitOnce) {
  simple_io mic, speaker;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // 150 frames carry three whole digits from one io's microphone to the other's speaker.
  for (int i = 0; i < 50 * 3; i++) {
    std::vector<int16_t> f = mic.frame(48000);
    io_audio_frame_t out;
    io_audio_frame_make(&out, 48000, f.size(), f.data());
    ASSERT_EQ(output_audio(&speaker.io, &out), ERROR_SUCCESS);
  }
  std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  for (char d : std::string("123")) {
    std::string line = std::string("Detected DTMF digit (") + d + ")";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << d;
    // Each tone spans 20 frames, so a second match would mean the speaker logs per frame and not
    // per digit.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << d;
  }
}

// The WAV file loops under the microphone; a file the wav io refuses (here
// two channels, or one that is not there) leaves it silent and is logged.
TEST(SimpleIo, MicrophoneWavIsMixedOrRefusedWhole) {
  temp_dir dir("qzsimple");
  // With the tones off, any energy in the frames can come only from the WAV file.
  opt_no_dtmf = true;
  struct row {
    const char *name;
    uint32_t rate;
    uint16_t channels;
    bool heard;
  } rows[] = {{"ok48.wav", 48000, 1, true}, {"stereo.wav", 48000, 2, false}, {"missing.wav", 0, 1, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = dir.path + "/" + r.name;
    // The file lasts 0.05 s, five frames, and the child reads 20, so it must loop. Rate 0 marks
    // the row whose file is never written.
    if (r.rate) wav_file_write(path, tones({440}, r.rate, 0.05, 5000), r.rate, r.channels);
    opt_mic_wav = path.c_str();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    pid_t child = fork();
    if (child == 0) {
      // The file is process-wide state: each case in its own process.
      simple_io s;
      double e = 0;
      for (int i = 0; i < 20; i++)
        for (int16_t v : s.frame(16000)) e += static_cast<double>(v) * v;
      // The verdict travels in the exit status. _exit ends the child without running the test
      // program's own exit handlers a second time.
      _exit((e > 0) == r.heard ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::string log = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    // A child that crashed fails here too, since WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!r.heard) {
      EXPECT_NE(log.find("Failed to open wav for playout"), std::string::npos);
    }
  }
  // The option is process-wide; left on, it would silence the digits in tests that run later.
  opt_no_dtmf = false;
}

}  // namespace
