// The auxiliary audio back ends: pacing, WAV files round-tripped through
// sox, the refusals of bad names and headers, the loopback's over- and
// underruns, the synchronous adapter's rings and the clock-paced devices.

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/io/audio/io_wav.h"
#include "codecs/io/io_audio.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

using clk = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// size or content check in the caller.
std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Takes the bytes in the machine's own order, and drops an odd last byte because the size is
// halved rounding down.
std::vector<int16_t> as_samples(const std::string &bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// sox's reading of a WAV file as raw 16-bit samples.
std::vector<int16_t> sox_samples(const std::string &wav, const std::string &dir) {
  const std::string raw = dir + "/sox.raw";
  // A failed conversion gives no samples, which cannot match the non-empty data the tests compare
  // with.
  if (!test_run({"sox", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", raw})) return {};
  return as_samples(read_all(raw));
}

// The exit status is not looked at: if soxi fails, its output will not equal the expected number.
// Trailing newlines go so that the result compares directly with text such as "16000".
std::string soxi(const char *flag, const std::string &wav) {
  std::string out;
  test_run({"soxi", flag, wav}, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Closes and destroys the IO when the scope ends, also when a failed ASSERT leaves the test early.
// made keeps the destructor away from an IO whose creation failed. Tests also use the scope to
// finish a file before they read it.
struct io_guard {
  io_t io{};
  bool made = false;
  error_code create(uint32_t type, const char *name) {
    error_code err = io_create(&io, type, name);
    made = err == ERROR_SUCCESS;
    return err;
  }
  ~io_guard() {
    if (made) {
      io_new_close(&io);
      io_destroy(&io);
    }
  }
};

TEST(io_audio_silence, a_frame_of_silence_takes_its_duration) {
  io_guard s, sink;
  ASSERT_EQ(s.create(IO_TYPE_AUDIO_IN, "silence"), ERROR_SUCCESS);
  ASSERT_EQ(sink.create(IO_TYPE_AUDIO_OUT, "audio_sink"), ERROR_SUCCESS);
  // Starts from a value other than zero, so the count at the end proves that the input wrote all
  // 480 samples.
  std::vector<int16_t> buf(480, 77);
  io_audio_frame_t f;
  io_audio_frame_make(&f, 48000, 480, buf.data());
  const auto t0 = clk::now();
  for (int i = 0; i < 5; i++) ASSERT_EQ(input_audio(&s.io, &f), ERROR_SUCCESS);
  const auto t1 = clk::now();
  for (int i = 0; i < 5; i++) ASSERT_EQ(output_audio(&sink.io, &f), ERROR_SUCCESS);
  const auto t2 = clk::now();
  // Five frames of 480 samples at 48000 Hz last 50 ms; one millisecond is left for rounding. There
  // is no upper bound, since a loaded machine may sleep longer.
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(49));
  EXPECT_GE(t2 - t1, std::chrono::milliseconds(49));
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 480);
}

TEST(io_audio_wav, written_files_are_what_sox_reads_and_read_back_with_their_clock) {
  temp_dir dir;
  const std::string path = dir.path + "/out.wav";
  std::vector<int16_t> pcm(960);
  // A ramp from -9000 to 959 * 37 - 9000 = 26483 stays within 16 bits and repeats no value, so a
  // lost, doubled or swapped sample breaks the comparison.
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = static_cast<int16_t>(i * 37 - 9000);
  {
    // The guard lives in its own block so that the file is closed before its size and header are
    // checked below.
    io_guard w;
    ASSERT_EQ(w.create(IO_TYPE_AUDIO_OUT, "wav"), ERROR_SUCCESS);
    ASSERT_EQ(io_set_parameter(&w.io, "filename", path.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(io_new_open(&w.io), ERROR_SUCCESS);
    io_audio_frame_t f;
    for (int k = 0; k < 2; k++) {
      io_audio_frame_make(&f, 16000, 480, pcm.data() + 480 * k);
      ASSERT_EQ(output_audio(&w.io, &f), ERROR_SUCCESS);
    }
    // The file's rate was settled by the 16000 Hz frames, so this one must be refused and add
    // nothing; the size and sample count checked later confirm it.
    io_audio_frame_make(&f, 8000, 480, pcm.data());
    EXPECT_EQ(output_audio(&w.io, &f), ERROR_INVALID_ARGUMENT);  // a second rate
    EXPECT_EQ(input_audio(&w.io, &f), ERROR_INVALID_ARGUMENT);   // reading a written file
  }
  // A 44-byte header and 960 samples of two bytes each.
  EXPECT_EQ(read_all(path).size(), 44u + 1920);
  EXPECT_EQ(soxi("-r", path), "16000");
  EXPECT_EQ(soxi("-c", path), "1");
  EXPECT_EQ(soxi("-s", path), "960");
  EXPECT_EQ(sox_samples(path, dir.path), pcm);

  io_guard r;
  ASSERT_EQ(r.create(IO_TYPE_AUDIO_IN, "wav"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&r.io, "filename", path.c_str()), ERROR_SUCCESS);
  uint32_t rate = 0;
  ASSERT_EQ(io_get_parameter(&r.io, "sample_rate", &rate, sizeof(rate)), ERROR_SUCCESS);
  EXPECT_EQ(rate, 16000u);
  std::vector<int16_t> got(480);
  for (int k = 0; k < 2; k++) {
    io_audio_frame_t f;
    // The rate goes in as 0 and must come back as the file's own, which is checked after the read.
    io_audio_frame_make(&f, 0, 480, got.data());
    ASSERT_EQ(input_audio(&r.io, &f), ERROR_SUCCESS);
    EXPECT_EQ(f.sample_rate, 16000u);
    EXPECT_EQ(f.number_of_samples, 480u);
    // memcmp counts bytes: 960 of them are the 480 samples of frame k.
    EXPECT_EQ(0, memcmp(got.data(), pcm.data() + 480 * k, 960));
    int64_t next = 0;
    ASSERT_EQ(io_get_parameter(&r.io, "next_ts", &next, 8), ERROR_SUCCESS);
    // 480 samples at 16000 Hz last 30 ms, so the clock stands at 30 ms after the first frame and
    // at 60 ms after the second.
    EXPECT_EQ(next, qz_dur_from_ms(30 * (k + 1)));
  }
  io_audio_frame_t f;
  io_audio_frame_make(&f, 0, 480, got.data());
  // Both frames have been read, so the file ends exactly here and the read must report no data
  // instead of an empty frame.
  EXPECT_EQ(input_audio(&r.io, &f), ERROR_NO_DATA);
  // Rewinding also has to clear the end-of-file state: the next read succeeds and starts again
  // from the first sample.
  EXPECT_EQ(io_set_parameter(&r.io, "reset_input", "1"), ERROR_SUCCESS);
  io_audio_frame_make(&f, 0, 480, got.data());
  ASSERT_EQ(input_audio(&r.io, &f), ERROR_SUCCESS);
  EXPECT_EQ(got[0], pcm[0]);
}

TEST(io_audio_wav, files_sox_writes_are_read_sample_for_sample) {
  temp_dir dir;
  const std::string path = dir.path + "/tone.wav";
  ASSERT_TRUE(test_run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path, "synth", "0.5", "sine", "440", "vol", "0.5"}));
  const std::vector<int16_t> want = sox_samples(path, dir.path);
  // Half a second at 48000 Hz. This also stops the test here if sox could not convert the file, as
  // the vector would then be empty.
  ASSERT_EQ(want.size(), 24000u);
  io_guard r;
  ASSERT_EQ(r.create(IO_TYPE_AUDIO_IN, "wav"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&r.io, "filename", path.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&r.io, "max_input_ms", "10"), ERROR_SUCCESS);
  // The buffer holds 2048 samples, far more than the 480 that 10 ms allow, so it is max_input_ms
  // that cuts the frames and not the space offered. The 24000 samples make exactly 50 such frames,
  // hence no short one at the end.
  std::vector<int16_t> got, buf(2048);
  for (;;) {
    io_audio_frame_t f;
    io_audio_frame_make(&f, 0, buf.size(), buf.data());
    error_code err = input_audio(&r.io, &f);
    if (err == ERROR_NO_DATA) break;
    ASSERT_EQ(err, ERROR_SUCCESS);
    ASSERT_EQ(f.number_of_samples, 480u);  // cut to 10 ms
    got.insert(got.end(), buf.begin(), buf.begin() + 480);
  }
  EXPECT_EQ(got, want);
}

// Writes a mono or multichannel 16-bit PCM header by hand, followed by four bytes of data, so that
// a test can put in rates sox would not be asked for. The RIFF size is the 36 header bytes that
// follow it plus those 4. Numbers are copied in the machine's byte order, which must be
// little-endian to make a valid file.
void write_header(const std::string &path, uint32_t rate, uint16_t channels) {
  uint8_t h[44] = {'R', 'I', 'F', 'F', 36 + 4, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
  h[22] = static_cast<uint8_t>(channels);
  memcpy(h + 24, &rate, 4);
  // Two bytes per sample and channel: 16000 Hz mono gives 32000.
  const uint32_t byte_rate = rate * 2 * channels;
  memcpy(h + 28, &byte_rate, 4);
  h[32] = static_cast<uint8_t>(2 * channels);
  h[34] = 16;
  memcpy(h + 36, "data", 4);
  h[40] = 4;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(h), 44);
  f.write("\1\0\2\0", 4);
}

TEST(io_audio_wav, bad_names_and_headers_are_refused) {
  temp_dir dir;
  io_guard w;
  ASSERT_EQ(w.create(IO_TYPE_AUDIO_OUT, "wav"), ERROR_SUCCESS);
  // A cut name would open another file.
  const std::string long_name = dir.path + "/" + std::string(300, 'a') + ".wav";
  EXPECT_EQ(io_set_parameter(&w.io, "filename", long_name.c_str()), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(io_set_parameter(&w.io, "unknown", "1"), ERROR_INVALID_ARGUMENT);
  // Rewinding makes sense only for a file being read, and this IO was created for output.
  EXPECT_EQ(io_set_parameter(&w.io, "reset_input", "1"), ERROR_INVALID_ARGUMENT);

  // The first row is the good case and each later row changes one thing in it, so a refusal can be
  // put down to that value. The last row leaves the file mono and asks the reader for two
  // channels.
  struct {
    uint32_t rate;
    uint16_t file_channels;
    const char *channels;
    error_code want;
  } cases[] = {{16000, 1, "1", ERROR_SUCCESS},
               {0, 1, "1", ERROR_UNKNOWN},  // the frame clock divides by it
               {500000, 1, "1", ERROR_UNKNOWN},
               {16000, 1, "2", ERROR_UNKNOWN}};
  for (const auto &c : cases) {
    const std::string path = dir.path + "/h.wav";
    write_header(path, c.rate, c.file_channels);
    io_guard r;
    ASSERT_EQ(r.create(IO_TYPE_AUDIO_IN, "wav"), ERROR_SUCCESS);
    ASSERT_EQ(io_set_parameter(&r.io, "filename", path.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(io_set_parameter(&r.io, "channels", c.channels), ERROR_SUCCESS);
    // Capture starts before the first read, because the header is checked there and not when the
    // file name is set.
    log_capture log;
    std::vector<int16_t> buf(480);
    io_audio_frame_t f;
    io_audio_frame_make(&f, 0, 480, buf.data());
    EXPECT_EQ(input_audio(&r.io, &f), c.want) << c.rate << " " << c.channels;
    if (c.want == ERROR_SUCCESS) {
      // The file holds four bytes of data, so a request for 480 samples returns just two.
      EXPECT_EQ(f.number_of_samples, 2u);
    } else {
      // Once the file failed, reading keeps failing.
      EXPECT_EQ(input_audio(&r.io, &f), ERROR_INVALID_ARGUMENT);
    }
    if (std::string(c.channels) == "2") {
      EXPECT_TRUE(log.has("Expecting 2 channels, found 1!"));
    }
  }
}

// Builds a WAV image whose RIFF size and data length are set independently of the real payload, so
// that headers can contradict their contents. The payload bytes count up from 1, which makes the
// first little-endian sample 0x0201.
std::vector<uint8_t> wav_bytes(uint32_t riff, uint32_t data_len, size_t payload, const char *id = "RIFF",
                               uint16_t channels = 1) {
  std::vector<uint8_t> b(44 + payload, 0);
  memcpy(b.data(), id, 4);
  memcpy(b.data() + 4, &riff, 4);
  memcpy(b.data() + 8, "WAVEfmt ", 8);
  b[16] = 16;
  b[20] = 1;
  b[22] = static_cast<uint8_t>(channels);
  const uint32_t rate = 8000;
  memcpy(b.data() + 24, &rate, 4);
  b[34] = 16;
  memcpy(b.data() + 36, "data", 4);
  memcpy(b.data() + 40, &data_len, 4);
  for (size_t i = 0; i < payload; i++) b[44 + i] = static_cast<uint8_t>(i + 1);
  return b;
}

TEST(io_audio_wav, load_from_memory_checks_every_field) {
  struct {
    std::vector<uint8_t> bytes;
    // The length told to the loader, kept apart from bytes.size() so that a cut image can be
    // tried: 43 of 44 bytes must be refused.
    size_t size;
    // Counted in samples, not bytes. The last row carries 1000 bytes, or 500 samples, and must not
    // fit into 16.
    size_t buffer;
    error_code want;
    // Compared only in rows that succeed. In the second row a data length of 16 stands for 16 - 8
    // = 8 bytes, which are 4 samples.
    uint64_t samples;
  } cases[] = {
      {wav_bytes(44, 8, 0), 44, 16, ERROR_SUCCESS, 0},
      {wav_bytes(52, 16, 8), 52, 16, ERROR_SUCCESS, 4},  // d - 8 bytes are copied
      {wav_bytes(44, 8, 0), 43, 16, ERROR_INSUFFICIENT_RESOURCES, 0},
      {wav_bytes(44, 8, 0, "RIFX"), 44, 16, ERROR_UNKNOWN, 0},
      {wav_bytes(35, 8, 0), 44, 16, ERROR_UNKNOWN, 0},
      {wav_bytes(100, 64, 0), 44, 16, ERROR_INSUFFICIENT_RESOURCES, 0},
      {wav_bytes(44, 8, 0, "RIFF", 2), 44, 16, ERROR_UNKNOWN, 0},
      {wav_bytes(52, 12, 8), 52, 16, ERROR_UNKNOWN, 0},
      {wav_bytes(1044, 1008, 1000), 1044, 16, ERROR_OUT_OF_MEMORY, 0},
  };
  // Goes by index so that a failing check can print the number of its row.
  for (size_t i = 0; i < std::size(cases); i++) {
    auto &c = cases[i];
    std::vector<int16_t> buffer(c.buffer);
    audio_frame_t frame{};
    EXPECT_EQ(wav_load_from_memory(c.bytes.data(), c.size, &frame, buffer.data(), buffer.size()), c.want) << i;
    if (c.want == ERROR_SUCCESS) {
      EXPECT_EQ(frame.number_of_samples, c.samples) << i;
      EXPECT_EQ(frame.sample_rate, 8000u);
      if (c.samples > 0) {
        EXPECT_EQ(buffer[0], 0x0201);
      }
    }
  }
}

TEST(io_audio_loopback, played_frames_come_back_paced_with_over_and_underruns_logged) {
  io_guard lb;
  ASSERT_EQ(lb.create(IO_TYPE_AUDIO_DUPLEX, "loopback"), ERROR_SUCCESS);
  // 160 samples at 16000 Hz make a 10 ms frame, on which the timing below is based.
  ASSERT_EQ(io_set_parameter(&lb.io, "number-of-samples", "160"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&lb.io, "sample-rate", "16000"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&lb.io, "other", "1"), ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(io_new_open(&lb.io), ERROR_SUCCESS);
  log_capture log;
  std::vector<int16_t> out(160), in(160);
  io_audio_frame_t o, i;
  io_audio_frame_make(&i, 16000, 160, in.data());
  ASSERT_EQ(input_audio(&lb.io, &i), ERROR_SUCCESS);  // the first read is silence, quietly
  EXPECT_FALSE(log.has("underrun"));
  const auto t0 = clk::now();
  // Each frame is filled with its own number, so finding k in the last sample shows that a read
  // returns the frame written just before it, to its end, and not an older one.
  for (int k = 1; k <= 10; k++) {
    std::fill(out.begin(), out.end(), static_cast<int16_t>(k));
    io_audio_frame_make(&o, 16000, 160, out.data());
    ASSERT_EQ(output_audio(&lb.io, &o), ERROR_SUCCESS);
    io_audio_frame_make(&i, 16000, 160, in.data());
    ASSERT_EQ(input_audio(&lb.io, &i), ERROR_SUCCESS);
    EXPECT_EQ(in[159], k);
  }
  // Ten frames of 10 ms; the pace is kept from the silent read before t0,
  // so the loop may end a little before 100 ms, never near 10 ms.
  EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(90));
  // A reader that falls a frame behind the clock is an input overrun, which
  // a loaded machine may cause; matched writes and reads never make the others.
  EXPECT_FALSE(log.has("underrun") || log.has("Output overrun!"));
  // Every written frame has been read by now, so this extra read finds nothing new.
  ASSERT_EQ(input_audio(&lb.io, &i), ERROR_SUCCESS);
  EXPECT_TRUE(log.has("Input underrun!"));
  EXPECT_EQ(in[0], 10);  // the last frame again
  // Two writes with no read between them: the second finds the first still waiting. The log is
  // checked only after both.
  ASSERT_EQ(output_audio(&lb.io, &o), ERROR_SUCCESS);
  ASSERT_EQ(output_audio(&lb.io, &o), ERROR_SUCCESS);
  EXPECT_TRUE(log.has("Output overrun!"));
  int32_t v;
  EXPECT_EQ(io_get_parameter(&lb.io, "x", &v, sizeof(v)), ERROR_NOT_SUPPORTED);
}

TEST(io_audio_sync, parameters_before_async_io_stop_the_process) {
  // EXPECT_DEATH runs the block in a child process, so neither the abort nor the IO left behind
  // touches this one. The pattern is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        io_t io{};
        io_create(&io, IO_TYPE_AUDIO_DUPLEX, "audio_sync");
        io_set_parameter(&io, "playout_only", "1");
      },
      "async_io before setting");
}

TEST(io_audio_sync, a_frame_at_another_rate_stops_the_process) {
  // null_audio runs at 48000 Hz, so a 16000 Hz frame trips the rate check in sync_output. The
  // device need not be open, as that check comes before the ring is touched.
  EXPECT_DEATH(
      {
        io_t io{};
        io_create(&io, IO_TYPE_AUDIO_DUPLEX, "audio_sync");
        io_set_parameter(&io, "async_io", "null_audio");
        int16_t buf[160] = {};
        io_audio_frame_t f;
        io_audio_frame_make(&f, 16000, 160, buf);
        output_audio(&io, &f);
      },
      "sample_rate");
}

TEST(io_audio_sync, polls_a_clock_device_through_ten_frame_rings) {
  temp_dir dir;
  const std::string in = dir.path + "/in.wav", out = dir.path + "/out.wav";
  ASSERT_TRUE(test_run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", in, "synth", "1", "sine", "300", "vol", "0.3"}));
  const std::vector<int16_t> source = sox_samples(in, dir.path);
  io_guard s;
  ASSERT_EQ(s.create(IO_TYPE_AUDIO_DUPLEX, "audio_sync"), ERROR_SUCCESS);
  // A name that matches no back end must leave the adapter as it was, so that the next line can
  // still choose a real one.
  EXPECT_NE(io_set_parameter(&s.io, "async_io", "nonesuch"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&s.io, "async_io", "clock_wav"), ERROR_SUCCESS);
  // Both file names pass through the adapter to the clock device. They have to be set before the
  // open, which is when the device opens its files.
  ASSERT_EQ(io_set_parameter(&s.io, "input_file", in.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&s.io, "output_file", out.c_str()), ERROR_SUCCESS);
  device_list_t list{};
  ASSERT_EQ(io_list_devices(&s.io, IO_DEVICE_SPEAKER, &list), ERROR_SUCCESS);
  EXPECT_EQ(list.count, 1);
  // Twenty frames queued at once: the ring keeps the last ten.
  std::vector<int16_t> frame(480);
  // Frame k holds k * 100 throughout, so a played sample tells which frame it came from: 1100 is
  // frame 11 and 2000 is frame 20.
  for (int k = 1; k <= 20; k++) {
    std::fill(frame.begin(), frame.end(), static_cast<int16_t>(k * 100));
    io_audio_frame_t f;
    io_audio_frame_make(&f, 48000, 480, frame.data());
    ASSERT_EQ(output_audio(&s.io, &f), ERROR_SUCCESS);
  }
  // Opened only after the queueing, so that the device's first tick finds a full ring and the
  // played file begins with a queued frame, not with silence.
  ASSERT_EQ(io_new_open(&s.io), ERROR_SUCCESS);
  std::vector<int16_t> captured;
  const auto t0 = clk::now();
  // 48000 samples are 100 reads of 480, each waiting until the device has delivered enough.
  while (captured.size() < 48000) {
    io_audio_frame_t f;
    io_audio_frame_make(&f, 48000, 480, frame.data());
    ASSERT_EQ(input_audio(&s.io, &f), ERROR_SUCCESS);
    captured.insert(captured.end(), frame.begin(), frame.end());
  }
  // A second of capture takes about a second: the device's clock paces it.
  EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(900));
  // Closing stops the clock thread and finishes the output file; only then can sox read it whole.
  ASSERT_EQ(io_new_close(&s.io), ERROR_SUCCESS);
  // Capture is the input file, sample for sample.
  EXPECT_TRUE(std::search(captured.begin(), captured.end(), source.begin() + 4800, source.begin() + 9600) !=
              captured.end());
  // What was played: frames 11 to 20, then silence.
  const std::vector<int16_t> played = sox_samples(out, dir.path);
  // Room for the ten queued frames, which are 4800 samples, and at least one frame of the silence
  // after them.
  ASSERT_GE(played.size(), 4800u + 480);
  EXPECT_EQ(played[0], 1100);
  EXPECT_EQ(played[4799], 2000);
  EXPECT_EQ(played[4800], 0);
}

}  // namespace
