// The desktop io against a private PulseAudio server with three speakers:
// the call plays on the primary alone, a ring tone on all three, muted
// ringing on none; the "Ringer" thread is gone once ringing stops; an
// unplugged chosen speaker falls back to the default. A headless run picks
// the null device through the program's option.

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/io/io_audio.h"
#include "phone/media/io/io_hollin.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Callback state handed to the io by address, so it must outlive the io. The device may call back
// while the test reads, hence the lock around position and counters.
struct tone_source {
  std::mutex lock;
  uint64_t pos = 0;
  int plays = 0, records = 0;
  static void on_play(void *u, io_audio_frame_t *f) {
    auto *t = static_cast<tone_source *>(u);
    std::lock_guard<std::mutex> g(t->lock);
    t->plays++;
    // pos carries on from frame to frame, so the sine has no jump at a frame edge. At 48000
    // samples a second one period of 1000 Hz takes 48 samples, and a 480-sample frame holds ten.
    for (uint64_t i = 0; i < f->number_of_samples; i++, t->pos++)
      f->samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(t->pos) / 48000));
  }
  static void on_record(void *u, io_audio_frame_t *) {
    auto *t = static_cast<tone_source *>(u);
    std::lock_guard<std::mutex> g(t->lock);
    t->records++;
  }
  int calls() {
    std::lock_guard<std::mutex> g(lock);
    return plays + records;
  }
};

// The level of a sine is its peak over the square root of two: 8000 gives about 5657, or 75 dB
// above one sample step.
const double kToneDb = 20 * std::log10(8000 / std::sqrt(2.0));

// The 1.5 dB margin also rejects a tone that reaches the sink twice in phase, which would read
// about 6 dB too high.
bool tone_on(const std::string &sink) { return std::fabs(pulse_server::monitor_db(sink) - kToneDb) < 1.5; }
bool silent(const std::string &sink) { return pulse_server::monitor_db(sink) < 10; }

// Walks the process's own threads in /proc, one directory per thread id, and compares each
// thread's comm entry. Linux cuts that name to 15 characters, so longer names cannot match. A
// thread that ends during the walk yields an empty name.
bool thread_named(const char *name) {
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    found |= comm == name;
  }
  closedir(d);
  return found;
}

// TearDown runs before the members are destroyed, so the io is closed and destroyed while the
// server and the tone source it calls back into still exist.
struct hollin_fixture : ::testing::Test {
  std::unique_ptr<pulse_server> server;
  io_t io{};
  // Set only after io_create succeeds, so TearDown leaves an io that was never made alone.
  bool created = false;
  tone_source tone;
  device_list_t spk{}, mic{};

  void start(const std::vector<std::string> &sinks) {
    server = std::make_unique<pulse_server>(sinks, std::vector<std::string>{"mic0"});
    ASSERT_TRUE(server->ok()) << "pulseaudio did not start";
    ASSERT_EQ(io_create(&io, IO_TYPE_AUDIO_DUPLEX, "hollin"), ERROR_SUCCESS);
    created = true;
    io_audio_format_t format{};
    ASSERT_EQ(io_attach_audio_callback(&io, tone_source::on_record, tone_source::on_play, &tone, &format),
              ERROR_SUCCESS);
    // The tone formula assumes 48000 Hz; another rate would shift its pitch. 480 samples make 10
    // ms, so each direction calls back 100 times a second.
    EXPECT_EQ(format.output_rate, 48000u);
    EXPECT_EQ(format.output_samples, 480u);
    relist();
  }
  void relist() {
    ASSERT_EQ(io_list_devices(&io, IO_DEVICE_SPEAKER, &spk), ERROR_SUCCESS);
    ASSERT_EQ(io_list_devices(&io, IO_DEVICE_MICROPHONE, &mic), ERROR_SUCCESS);
  }
  void TearDown() override {
    if (created) {
      io_new_close(&io);
      io_destroy(&io);
    }
  }
};

TEST_F(hollin_fixture, a_ring_tone_reaches_every_speaker_and_call_audio_only_the_primary) {
  start({"spk0", "spk1", "spk2"});
  log_capture log;
  ASSERT_EQ(io_new_open(&io), ERROR_SUCCESS);
  EXPECT_TRUE(tone_on("spk0"));
  EXPECT_TRUE(silent("spk1"));
  EXPECT_TRUE(silent("spk2"));

  ASSERT_EQ(io_set_parameter(&io, "playout_only_all_devices", "1"), ERROR_SUCCESS);
  // A second request must not open the speakers again: the count below stays at 2, three speakers
  // less the primary, and not 4.
  ASSERT_EQ(io_set_parameter(&io, "playout_only_all_devices", "1"), ERROR_SUCCESS);  // once is enough
  // The ringer devices open on their own thread, so the parameter call can return before they
  // play; the levels are measured only after this log line.
  ASSERT_TRUE(wait_until([&] { return log.has("Finished opening 2 ringer devices"); }));
  EXPECT_EQ(log.count("Opening ringer audio IO"), 2);
  EXPECT_TRUE(tone_on("spk0"));
  EXPECT_TRUE(tone_on("spk1"));
  EXPECT_TRUE(tone_on("spk2"));

  ASSERT_EQ(io_set_parameter(&io, "ringer_muted", "1"), ERROR_SUCCESS);
  EXPECT_TRUE(silent("spk0"));
  EXPECT_TRUE(silent("spk1"));
  EXPECT_TRUE(silent("spk2"));
  const int calls = tone.calls();
  // calls() adds both directions, so more than 20 further callbacks need only a fraction of a
  // second. Muting must silence the speakers without stopping the device.
  EXPECT_TRUE(wait_until([&] { return tone.calls() > calls + 20; }));  // the microphone runs on
  ASSERT_EQ(io_set_parameter(&io, "ringer_muted", "0"), ERROR_SUCCESS);

  ASSERT_EQ(io_set_parameter(&io, "playout_only_all_devices", "0"), ERROR_SUCCESS);
  // Checked without a wait: the thread has to be gone by the time the call that ends ringing
  // returns.
  EXPECT_FALSE(thread_named("Ringer"));
  EXPECT_TRUE(tone_on("spk0"));
  EXPECT_TRUE(silent("spk1"));
  EXPECT_TRUE(silent("spk2"));
}

TEST_F(hollin_fixture, one_speaker_opens_no_ringer_and_unknown_choices_change_nothing) {
  start({"spk0"});
  log_capture log;
  ASSERT_EQ(io_new_open(&io), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&io, "playout_only_all_devices", "1"), ERROR_SUCCESS);
  EXPECT_FALSE(thread_named("Ringer"));
  EXPECT_FALSE(log.has("Opening ringer audio IO"));
  device_id_t unknown{};
  strcpy(unknown.model, "nowhere");
  strcpy(unknown.id, "nowhere");
  // An unknown speaker is no error to the caller: the call succeeds, leaves a log line, and the
  // tone stays on spk0. An unknown device type, as in the last check, does return an error.
  EXPECT_EQ(io_set_device(&io, IO_DEVICE_SPEAKER, &unknown), ERROR_SUCCESS);
  EXPECT_TRUE(log.has("set_device with invalid spk device: 'nowhere'"));
  EXPECT_TRUE(tone_on("spk0"));
  EXPECT_EQ(io_list_devices(&io, 5, &spk), ERROR_INVALID_ARGUMENT);
}

TEST_F(hollin_fixture, an_unplugged_chosen_speaker_falls_back_to_the_default) {
  start({"spk0", "spk1"});
  std::string module;
  // pactl prints the index of the loaded module with a newline; the index is trimmed because it is
  // passed back to unload-module later.
  ASSERT_TRUE(pulse_server::pactl({"load-module", "module-null-sink", "sink_name=plug"}, &module));
  while (!module.empty() && module.back() == '\n') module.pop_back();
  relist();
  ASSERT_EQ(spk.count, 3);
  ASSERT_EQ(io_new_open(&io), ERROR_SUCCESS);
  device_id_t plug{};
  memcpy(plug.model, spk.devices[2].model, sizeof(plug.model));
  memcpy(plug.id, spk.devices[2].id, sizeof(plug.id));
  // The new sink is expected last, after the two from start(). This stops the test if the order
  // differs, before it selects and unplugs the wrong speaker.
  ASSERT_STREQ(plug.id, "plug");
  log_capture log;
  ASSERT_EQ(io_set_device(&io, IO_DEVICE_SPEAKER, &plug), ERROR_SUCCESS);
  EXPECT_TRUE(tone_on("plug"));
  EXPECT_TRUE(silent("spk0"));
  ASSERT_TRUE(pulse_server::pactl({"unload-module", module}));
  // The chosen sink has just vanished. Once the devices are listed again, the log must name the
  // loss and the tone must be back on spk0.
  relist();
  EXPECT_TRUE(log.has("spk plug gone"));
  EXPECT_TRUE(tone_on("spk0"));
}

TEST(hollin_headless, the_seam_picks_the_null_device) {
  const char *before = io_hollin_device_io;
  io_hollin_device_io = "null_audio";
  io_t io{};
  tone_source tone;
  ASSERT_EQ(io_create(&io, IO_TYPE_AUDIO_DUPLEX, "hollin"), ERROR_SUCCESS);
  // The seam is a process-wide variable, read when the io is created, so it can be put back at
  // once; the listing below still shows the null device.
  io_hollin_device_io = before;
  ASSERT_EQ(io_attach_audio_callback(&io, tone_source::on_record, tone_source::on_play, &tone, nullptr),
            ERROR_SUCCESS);
  device_list_t spk{}, mic{};
  ASSERT_EQ(io_list_devices(&io, IO_DEVICE_SPEAKER, &spk), ERROR_SUCCESS);
  ASSERT_EQ(io_list_devices(&io, IO_DEVICE_MICROPHONE, &mic), ERROR_SUCCESS);
  EXPECT_STREQ(spk.devices[0].id, "Null-speaker");
  ASSERT_EQ(io_new_open(&io), ERROR_SUCCESS);
  // Both callbacks at 100 per second, from the device's clock.
  EXPECT_TRUE(wait_until([&] {
    // Each direction is checked by itself, which the sum from calls() could not do. Fifty
    // callbacks take about half a second.
    std::lock_guard<std::mutex> g(tone.lock);
    return tone.plays >= 50 && tone.records >= 50;
  }));
  ASSERT_EQ(io_new_close(&io), ERROR_SUCCESS);
  ASSERT_EQ(io_destroy(&io), ERROR_SUCCESS);
}

}  // namespace
