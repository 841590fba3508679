// The framework's contract with a recording fake plug-in and the
// pass-through one: rate conversion limits, the speaker delay line, the
// recording and its dumps (read back by sox).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/audio/econ/econ.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

// Remembers the first sample of the last speaker frame it saw.
struct fake_state {
  // Reported back as the plug-in's rate. The fake takes any value, so the tests choose the rate
  // the framework converts to.
  int32_t rate;
  // Starts at -1, which tells "no speaker frame yet" from the zeros a fresh delay line delivers.
  int16_t last_speaker_first;
  uint64_t last_speaker_count;
};
// A single global that every fake instance points at, so a test can look inside the plug-in.
// Creating another fake instance resets it for all of them.
fake_state g_fake;

error_code fake_create(econ_t *econ, const char *) {
  g_fake = {32000, -1, 0};
  econ->plugin_state = &g_fake;
  return ERROR_SUCCESS;
}
error_code fake_set_int(econ_t *, int32_t id, int32_t v) {
  if (id != ECON_PARAM_SAMPLE_RATE) return ERROR_INVALID_ARGUMENT;
  g_fake.rate = v;
  return ERROR_SUCCESS;
}
error_code fake_get_int(econ_t *, int32_t id, int32_t *v) {
  if (id != ECON_PARAM_SAMPLE_RATE) return ERROR_INVALID_ARGUMENT;
  *v = g_fake.rate;
  return ERROR_SUCCESS;
}
error_code fake_nothing(econ_t *) { return ERROR_SUCCESS; }
// Notes what arrived on the speaker side and passes the microphone through. Either side may be
// absent in a given step.
error_code fake_process(econ_t *, const audio_frame_t *mic, const audio_frame_t *spk,
                        audio_frame_t *out) {
  if (spk != nullptr) {
    // One sample is enough to identify a frame, because the delay test fills each frame with a
    // single value.
    g_fake.last_speaker_first = spk->samples[0];
    g_fake.last_speaker_count = spk->number_of_samples;
  }
  if (mic != nullptr && out != nullptr) audio_copy(out, mic);
  return ERROR_SUCCESS;
}

// The registry is shared by the whole process and has a fixed capacity, so the flag keeps repeated
// calls from taking further slots.
void register_fake() {
  static bool done = false;
  if (done) return;
  done = true;
  // These initialisers are positional and must follow the member order of econ_ops_t: names,
  // create, text parameters, integer parameters, open, process, close, destroy, then the two
  // optional process variants.
  const econ_ops_t ops = {"Fake ECON", "fake", fake_create, nullptr, nullptr, fake_set_int,
                          fake_get_int, fake_nothing, fake_process, fake_nothing, fake_nothing,
                          nullptr, nullptr};
  econ_register(&ops);
}

// Owns one instance and one dump folder per test. make creates and opens the instance, and
// TearDown undoes this even when a test stops early.
struct econ_fixture : ::testing::Test {
  econ_t econ{};
  bool created = false;
  temp_dir dumps;  // the folder developer mode names for recordings
  void make(const char *name, int32_t rate = 0) {
    ASSERT_EQ(econ_create(&econ, name), ERROR_SUCCESS);
    // Set before the remaining assertions, so an instance whose open fails is still destroyed in
    // TearDown.
    created = true;
    // A rate of 0 keeps the plug-in's own default. The rate goes in before the open because a
    // plug-in may refuse it afterwards, as the "webrtc" one does.
    if (rate != 0) {
      ASSERT_EQ(econ_set_int_param(&econ, ECON_PARAM_SAMPLE_RATE, rate), ERROR_SUCCESS);
    }
    ASSERT_EQ(econ_open(&econ), ERROR_SUCCESS);
  }
  void allow_dumps() { ASSERT_EQ(econ_set_dump_folder(dumps.path.c_str()), ERROR_SUCCESS); }
  void TearDown() override {
    if (created) {
      econ_close(&econ);
      econ_destroy(&econ);
    }
    // The folder belongs to the process and not to the instance. Without this reset the next test
    // would start with dumps already allowed.
    econ_set_dump_folder(nullptr);
  }
};

// offset is the number of samples already produced, so consecutive frames join without a jump in
// phase.
std::vector<int16_t> sine(size_t n, uint32_t rate, double hz, double amp, size_t offset = 0) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i + offset) / rate));
  return s;
}

// An empty range gives 0 and not a division by zero.
double rms(const int16_t *s, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; i++) e += static_cast<double>(s[i]) * s[i];
  return n ? std::sqrt(e / static_cast<double>(n)) : 0;
}

TEST_F(econ_fixture, unknown_name_is_not_found_and_registry_lists_both_plugins) {
  econ_t e{};
  EXPECT_EQ(econ_create(&e, "nonesuch"), ERROR_NOT_FOUND);
  // At least 2 and not exactly 2, because the fake may already be registered, depending on which
  // tests ran before.
  EXPECT_GE(econ_print_registered(3), 2);
  bool trivial = false, webrtc = false;
  for (int32_t i = 0; i < num_econs; i++) {
    trivial |= std::string(econ_list[i].name) == "trivial";
    webrtc |= std::string(econ_list[i].name) == "webrtc";
  }
  EXPECT_TRUE(trivial && webrtc);
}

TEST(econ_registry, seventeenth_registration_stops_the_process) {
  // EXPECT_DEATH runs this in a child process, so the filled table does not reach the other tests.
  auto fill = [] {
    econ_ops_t ops{};
    ops.name = ops.nice_name = "x";
    while (num_econs < ECON_MAX_PLUGINS) econ_register(&ops);
    // The loop has left the table full, so this is the first registration beyond its capacity.
    econ_register(&ops);
  };
  EXPECT_DEATH(fill(), "too many ECON implementations");
}

TEST_F(econ_fixture, trivial_runs_at_8000_and_converts_back_to_the_output_rate) {
  make("trivial");
  int32_t rate = 0;
  ASSERT_EQ(econ_get_int_param(&econ, ECON_PARAM_SAMPLE_RATE, &rate), ERROR_SUCCESS);
  EXPECT_EQ(rate, 8000);
  // 44100 is not among the rates the plug-in lists, and the refusal must leave the earlier 8000 in
  // place.
  EXPECT_EQ(econ_set_int_param(&econ, ECON_PARAM_SAMPLE_RATE, 44100), ERROR_INVALID_ARGUMENT);
  econ_get_int_param(&econ, ECON_PARAM_SAMPLE_RATE, &rate);
  EXPECT_EQ(rate, 8000);
  // A 500 Hz tone survives the round trip through 8 kHz at its level.
  std::vector<int16_t> out(480);
  double in_level = 0, out_level = 0;
  // The levels are overwritten each round, so only the twentieth frame is compared, after the rate
  // converters have settled.
  for (int f = 0; f < 20; f++) {
    // One 500 Hz period is 96 samples at 48 kHz, so a frame holds exactly 5 periods and its level
    // does not depend on where it starts.
    std::vector<int16_t> in = sine(480, 48000, 500, 8000, 480 * static_cast<size_t>(f));
    audio_frame_t mic, o;
    audio_make(&mic, 48000, 480, in.data());
    audio_make(&o, 48000, 480, out.data());
    ASSERT_EQ(econ_process(&econ, &mic, nullptr, &o), ERROR_SUCCESS);
    EXPECT_EQ(o.sample_rate, 48000u);
    EXPECT_EQ(o.number_of_samples, 480u);
    in_level = rms(in.data(), 480);
    out_level = rms(out.data(), 480);
  }
  // The tolerance of 0.1 is a little under 1 dB either way.
  EXPECT_NEAR(out_level / in_level, 1.0, 0.1);
  // A speaker-only step is accepted and touches nothing.
  std::vector<int16_t> spk(480, 1000);
  audio_frame_t s;
  audio_make(&s, 48000, 480, spk.data());
  EXPECT_EQ(econ_process(&econ, nullptr, &s, nullptr), ERROR_SUCCESS);
}

TEST_F(econ_fixture, frames_the_framework_cannot_convert_are_refused) {
  make("trivial", 32000);
  std::vector<int16_t> buf(960), out(960);
  audio_frame_t mic, o;
  // Both accepted inputs last 10 ms and become 320 samples at the plug-in's 32 kHz. They come
  // after the refused ones, so the test also shows that a refusal leaves the instance usable.
  struct {
    uint64_t rate, samples;
    error_code want;
  } cases[] = {{48000, 960, ERROR_OUT_OF_MEMORY},  // 20 ms at 48 kHz is 640 at 32 kHz
               {0, 480, ERROR_INVALID_ARGUMENT},
               {48000, 480, ERROR_SUCCESS},
               {16000, 160, ERROR_SUCCESS}};
  for (const auto &c : cases) {
    audio_make(&mic, c.rate, c.samples, buf.data());
    audio_make(&o, 48000, 480, out.data());
    EXPECT_EQ(econ_process(&econ, &mic, nullptr, &o), c.want) << c.rate << "/" << c.samples;
  }
}

TEST_F(econ_fixture, speaker_delay_line_delays_by_exactly_the_set_time) {
  register_fake();
  // The plug-in runs at the rate of the frames below, so no conversion alters the marker values on
  // their way to the fake.
  make("fake", 32000);
  ASSERT_EQ(econ_set_speaker_delay(&econ, 20), ERROR_SUCCESS);
  std::vector<int16_t> frame(320);
  audio_frame_t s;
  // Each frame carries its own number. With 640 samples of delay the fake sees 0, 0, 1, 2, 3 in
  // steps 1 to 5.
  for (int i = 1; i <= 5; i++) {
    std::fill(frame.begin(), frame.end(), static_cast<int16_t>(i));
    audio_make(&s, 32000, 320, frame.data());
    ASSERT_EQ(econ_process(&econ, nullptr, &s, nullptr), ERROR_SUCCESS);
    // 20 ms is two frames: silence twice, then frame i - 2.
    EXPECT_EQ(g_fake.last_speaker_first, i <= 2 ? 0 : i - 2) << "step " << i;
  }
  // The same value again keeps the line (and what it holds).
  ASSERT_EQ(econ_set_speaker_delay(&econ, 20), ERROR_SUCCESS);
  // s still points at this buffer, so refilling it is enough to send a new frame.
  std::fill(frame.begin(), frame.end(), 6);
  ASSERT_EQ(econ_process(&econ, nullptr, &s, nullptr), ERROR_SUCCESS);
  // The line held frames 4 and 5. Pushing 6 brings out 4, whereas a rebuilt line would have given
  // 0.
  EXPECT_EQ(g_fake.last_speaker_first, 4);
  // A line shorter than a frame cannot supply one.
  ASSERT_EQ(econ_set_speaker_delay(&econ, 5), ERROR_SUCCESS);
  // 5 ms is 160 samples against the 320 a frame needs. The second call shows that frames pushed
  // meanwhile do not build up into enough.
  EXPECT_EQ(econ_process(&econ, nullptr, &s, nullptr), ERROR_NO_DATA);
  EXPECT_EQ(econ_process(&econ, nullptr, &s, nullptr), ERROR_NO_DATA);
  // 0 removes it: the speaker passes straight through.
  ASSERT_EQ(econ_set_speaker_delay(&econ, 0), ERROR_SUCCESS);
  ASSERT_EQ(econ_process(&econ, nullptr, &s, nullptr), ERROR_SUCCESS);
  // The value 6 comes from the current frame, so nothing left in the old line is delivered.
  EXPECT_EQ(g_fake.last_speaker_first, 6);
}

// Reads in binary mode so the bytes can be compared exactly. A file that cannot be opened yields
// an empty string.
std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(econ_fixture, recording_needs_an_open_instance_and_a_dump_needs_a_recording) {
  allow_dumps();
  // A local instance, because the fixture's make would open it. It has to be destroyed by hand, as
  // TearDown knows only the fixture's own.
  econ_t e{};
  ASSERT_EQ(econ_create(&e, "trivial"), ERROR_SUCCESS);
  EXPECT_EQ(econ_set_recording(&e, true), ERROR_NOT_INITIALISED);
  EXPECT_EQ(econ_dump_recording(&e, "."), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(std::filesystem::is_empty(dumps.path));
  econ_destroy(&e);
}

// Recordings hold voices: none without the folder developer mode names,
// which must be absolute.
TEST_F(econ_fixture, recording_is_refused_until_a_dump_folder_is_named) {
  make("trivial", 8000);
  EXPECT_EQ(econ_set_recording(&econ, true), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(econ_set_dump_folder("relative/folder"), ERROR_INVALID_ARGUMENT);
  // The refused relative path must not count as a named folder, so recording stays refused.
  EXPECT_EQ(econ_set_recording(&econ, true), ERROR_NOT_SUPPORTED);
  allow_dumps();
  EXPECT_EQ(econ_set_recording(&econ, true), ERROR_SUCCESS);
  // The folder is withdrawn while recording is already on, which shows that the dump checks it
  // again and does not rely on the check made at the start.
  econ_set_dump_folder(nullptr);
  EXPECT_EQ(econ_dump_recording(&econ, "."), ERROR_SUCCESS);  // each file refused, none written
  EXPECT_TRUE(std::filesystem::is_empty(dumps.path));
}

// Feeds `frames` 10 ms steps of a tone at 48 kHz (mic) and a ramp (speaker).
void feed(econ_t *econ, int frames, size_t offset = 0) {
  std::vector<int16_t> out(480);
  for (int f = 0; f < frames; f++) {
    // offset shifts the phase so that several calls can form one unbroken tone. The same buffer
    // then serves as speaker and microphone.
    std::vector<int16_t> in = sine(480, 48000, 440, 6000, offset + 480 * static_cast<size_t>(f));
    audio_frame_t mic, spk, o;
    audio_make(&mic, 48000, 480, in.data());
    audio_make(&spk, 48000, 480, in.data());
    audio_make(&o, 48000, 480, out.data());
    // Each 10 ms step is two calls, speaker first and then microphone, as in a real call where the
    // far end is played before its echo is picked up.
    ASSERT_EQ(econ_process(econ, nullptr, &spk, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(econ_process(econ, &mic, nullptr, &o), ERROR_SUCCESS);
  }
}

TEST_F(econ_fixture, dumps_are_wav_files_sox_reads_and_short_rings_give_empty_files) {
  allow_dumps();
  make("trivial", 8000);
  // The length is in milliseconds: 12000 ms at 8 kHz is a ring of 96000 samples.
  ASSERT_EQ(econ_set_int_param(&econ, ECON_PARAM_RECORDING_LENGTH, 12000), ERROR_SUCCESS);
  ASSERT_EQ(econ_set_recording(&econ, true), ERROR_SUCCESS);
  temp_dir &dir = dumps;
  const std::string mic = dir.path + "/econ-trivial-mic.wav";
  // Under 10 s: every file stays empty and the rings are cleared.
  feed(&econ, 300);
  // 300 frames are only 3 s. Dumping a single ring reports the shortage, while the dump of all
  // three below succeeds and leaves empty files.
  ASSERT_EQ(econ_dump_ringbuf(&econ.rec_microphone, 8000, "", "short.wav"), ERROR_NO_DATA);
  EXPECT_EQ(std::filesystem::file_size(dir.path + "/short.wav"), 0u);
  ASSERT_EQ(econ_dump_recording(&econ, "."), ERROR_SUCCESS);
  for (const char *kind : {"spk", "mic", "out"})
    EXPECT_EQ(std::filesystem::file_size(dir.path + "/econ-trivial-" + kind + ".wav"), 0u) << kind;

  // 12 s recorded into a 12 s ring: sox sees 8 kHz mono 16-bit, 96000 samples.
  feed(&econ, 1200);
  // An empty directory name lands in the dump folder itself, just as "." does.
  ASSERT_EQ(econ_dump_recording(&econ, ""), ERROR_SUCCESS);
  struct stat st{};
  ASSERT_EQ(stat(mic.c_str(), &st), 0);
  // Only the owner may read or write a recording.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A 44-byte WAV header plus 2 bytes a sample makes 192044 bytes.
  EXPECT_EQ(st.st_size, 44 + 2 * 96000);
  std::string info;
  ASSERT_TRUE(test_run({"soxi", "-r", mic}, &info)) << info;
  EXPECT_EQ(std::stoi(info), 8000);
  ASSERT_TRUE(test_run({"soxi", "-s", mic}, &info)) << info;
  EXPECT_EQ(std::stoi(info), 96000);
  // sox's raw samples are the ring's: the 440 Hz tone at 8 kHz, level kept.
  const std::string raw = dir.path + "/mic.raw";
  ASSERT_TRUE(test_run({"sox", mic, "-t", "raw", "-e", "signed-integer", "-b", "16", raw}));
  std::string bytes = read_all(raw);
  ASSERT_EQ(bytes.size(), 2u * 96000);
  // Skipping the 44-byte header must leave exactly what sox extracted, so no other chunk surrounds
  // the samples.
  EXPECT_EQ(bytes, read_all(mic).substr(44));
  const auto *samples = reinterpret_cast<const int16_t *>(bytes.data());
  // Leaves out the first second and measures the next ten. A sine of amplitude 6000 has a level of
  // about 4243.
  EXPECT_NEAR(rms(samples + 8000, 80000), 6000 / std::sqrt(2.0), 400);

  // A dump drains the rings: the next one has too little again.
  ASSERT_EQ(econ_dump_recording(&econ, "."), ERROR_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(mic), 0u);
}

TEST_F(econ_fixture, dumps_stay_inside_their_folder_and_never_follow_links) {
  allow_dumps();
  make("trivial", 8000);
  // 11000 ms at 8 kHz gives rings of 88000 samples, which each feed of 1100 frames fills, well
  // past the 10 s minimum.
  ASSERT_EQ(econ_set_int_param(&econ, ECON_PARAM_RECORDING_LENGTH, 11000), ERROR_SUCCESS);
  ASSERT_EQ(econ_set_recording(&econ, true), ERROR_SUCCESS);
  temp_dir outside;
  const std::string victim = outside.path + "/victim";
  { std::ofstream(victim) << "keep"; }
  // The link sits at the very name the microphone dump will use. The next one poses as a
  // subfolder.
  ASSERT_EQ(symlink(victim.c_str(), (dumps.path + "/econ-trivial-mic.wav").c_str()), 0);
  ASSERT_EQ(symlink(outside.path.c_str(), (dumps.path + "/away").c_str()), 0);
  std::filesystem::create_directories(dumps.path + "/calls/today");
  feed(&econ, 1100);
  // Both temporary folders are taken to share a parent, so this relative path really leads to the
  // other one.
  const std::string up = "../" + std::filesystem::path(outside.path).filename().string();
  // Absolute paths and those with ".." are refused as arguments. "away" looks like an ordinary
  // name, so it is only stopped when the files are opened.
  const struct {
    std::string directory;
    error_code result;
  } refused[] = {{outside.path, ERROR_INVALID_ARGUMENT},
                 {up, ERROR_INVALID_ARGUMENT},
                 {"calls/../..", ERROR_INVALID_ARGUMENT},
                 {"away", ERROR_SUCCESS},  // each file fails: the link is not followed
                 {"calls/../away", ERROR_INVALID_ARGUMENT}};
  for (const auto &r : refused) {
    SCOPED_TRACE(r.directory);
    EXPECT_EQ(econ_dump_recording(&econ, r.directory.c_str()), r.result);
  }
  EXPECT_EQ(econ_dump_ringbuf(&econ.rec_output, 8000, ".", "../escape.wav"), ERROR_INVALID_ARGUMENT);
  // The outside folder must hold the victim and nothing else, so a stray file of any name is
  // noticed.
  std::vector<std::string> outside_files;
  for (const auto &e : std::filesystem::directory_iterator(outside.path)) outside_files.push_back(e.path().string());
  EXPECT_EQ(outside_files, std::vector<std::string>{victim});
  EXPECT_EQ(read_all(victim), "keep");

  // Earlier dumps may have emptied the rings, so they are filled again before the dump that should
  // succeed.
  feed(&econ, 1100);
  ASSERT_EQ(econ_dump_recording(&econ, "."), ERROR_SUCCESS);
  EXPECT_EQ(read_all(victim), "keep");
  // The planted link has been replaced by a regular file, and the file it pointed to kept its
  // content.
  EXPECT_FALSE(std::filesystem::is_symlink(dumps.path + "/econ-trivial-mic.wav"));
  EXPECT_EQ(std::filesystem::file_size(dumps.path + "/econ-trivial-mic.wav"), 44u + 2 * 88000);
  feed(&econ, 1100);
  // Subfolders below the dump folder are allowed. This one was created earlier in the test.
  ASSERT_EQ(econ_dump_recording(&econ, "calls/today"), ERROR_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(dumps.path + "/calls/today/econ-trivial-spk.wav"), 44u + 2 * 88000);
}

}  // namespace
