// The "pulse" io against a private PulseAudio server per test: lists and
// defaults as pactl shows them, hot-plug messages, 48 kHz/480 callbacks,
// bit-exact capture from a pipe source, playback heard on a null sink's
// monitor, mute and volume as pactl reads them, reopening after a move or a
// server restart, and the answer without a microphone.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_message.h"
#include "codecs/io/io_audio.h"
#include "codecs/io/pulse/pulse_shared.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Column `col`, counted from 0, of each tab-separated line as pactl's short lists print them. With
// `col` 1 the line "3<tab>spk0<tab>module" gives "spk0". An empty line adds nothing, so the
// result's size can stand for the number of devices.
std::vector<std::string> column(const std::string &text, int col) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string field;
    // The body is empty on purpose: each pass overwrites `field`, which after `col` + 1 reads
    // holds the wanted column.
    for (int i = 0; i <= col && std::getline(l, field, '\t'); i++) {
    }
    if (!field.empty()) out.push_back(field);
  }
  return out;
}

// pactl ends its output with a newline, which would spoil a comparison with a device id or an
// argument handed back to pactl.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What the callbacks saw, filled on the PulseAudio thread.
struct recorder {
  // Guards what the callbacks change while the test thread reads it. The tone's pitch and level
  // are set without it, before the io is opened and callbacks start.
  std::mutex lock;
  std::vector<int16_t> captured;
  std::vector<std::chrono::steady_clock::time_point> record_times;
  // `first_flags` counts frames marked as a stream's first. initialise_device sets that mark anew,
  // so a reopened capture stream would add one more.
  int play_calls = 0, record_calls = 0, bad_format = 0, first_flags = 0;
  double tone_hz = 0, tone_amp = 0;
  // Runs on across callbacks so that the sine keeps its phase. At 1000 Hz a frame holds exactly
  // ten periods, but a pitch that is no multiple of 100 Hz would jump at frame edges if it began
  // again at 0.
  uint64_t tone_pos = 0;

  static void on_record(void *u, io_audio_frame_t *f) {
    auto *r = static_cast<recorder *>(u);
    std::lock_guard<std::mutex> g(r->lock);
    r->record_calls++;
    r->record_times.push_back(std::chrono::steady_clock::now());
    r->first_flags += f->first_frame;
    if (f->sample_rate != 48000 || f->number_of_samples != 480) r->bad_format++;
    r->captured.insert(r->captured.end(), f->samples, f->samples + f->number_of_samples);
  }
  static void on_play(void *u, io_audio_frame_t *f) {
    auto *r = static_cast<recorder *>(u);
    std::lock_guard<std::mutex> g(r->lock);
    r->play_calls++;
    if (f->sample_rate != 48000 || f->number_of_samples != 480) r->bad_format++;
    // With the default amplitude of 0 this writes silence; the buffer is filled in either case.
    for (uint64_t i = 0; i < f->number_of_samples; i++, r->tone_pos++)
      f->samples[i] = static_cast<int16_t>(r->tone_amp * std::sin(2 * M_PI * r->tone_hz * r->tone_pos / 48000));
  }
  // Takes the lock itself, so it must not be called with `lock` held: std::mutex does not nest.
  // The same goes for captured_size.
  int plays() {
    std::lock_guard<std::mutex> g(lock);
    return play_calls;
  }
  size_t captured_size() {
    std::lock_guard<std::mutex> g(lock);
    return captured.size();
  }
};

struct pulse_fixture : ::testing::Test {
  std::unique_ptr<pulse_server> server;
  io_t io{};
  bool created = false;
  recorder rec;
  io_audio_format_t format{};

  void start(const std::vector<std::string> &sinks, const std::vector<std::string> &sources) {
    server = std::make_unique<pulse_server>(sinks, sources);
    ASSERT_TRUE(server->ok()) << "pulseaudio did not start";
    ASSERT_EQ(io_create(&io, IO_TYPE_AUDIO_DUPLEX, "pulse"), ERROR_SUCCESS);
    created = true;
    // Has to come before any open, since pulse_open refuses to run without a play callback. It
    // also fills `format`.
    ASSERT_EQ(io_attach_audio_callback(&io, recorder::on_record, recorder::on_play, &rec, &format),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // False when the server or io_create failed, which leaves nothing to close. An io that was
    // never opened may still be closed, while pulse_destroy asserts that it is no longer open.
    if (created) {
      io_new_close(&io);
      io_destroy(&io);
    }
  }
};

// `size` counts the terminator. The euro sign after "a" needs four bytes and the terminator, so 5
// keeps it; with 4 the whole sign goes and "a" is left, never a part of a character.
TEST(pulse_text, device_names_are_cut_on_utf8_boundaries) {
  struct {
    const char *in;
    size_t size;
    const char *want;
  } cases[] = {{"plain", 16, "plain"},
               {"abcdef", 4, "abc"},
               {"ab\xc3\xa9", 4, "ab"},           // é would need bytes 2..3 of 3
               {"a\xe2\x82\xac", 5, "a\xe2\x82\xac"},
               {"a\xe2\x82\xac" "b", 5, "a\xe2\x82\xac"},
               {"a\xe2\x82\xac", 4, "a"},
               {"\xf0\x9f\x8e\xa7x", 4, ""}};
  for (const auto &c : cases) {
    char out[16];
    // A copy that left out its terminator would run on into the Z bytes and fail the comparison.
    memset(out, 'Z', sizeof(out));
    pulse_copy_utf8(out, c.size, c.in);
    EXPECT_STREQ(out, c.want) << c.in << " in " << c.size;
  }
  std::string long_name(600, 'x');
  long_name.replace(509, 3, "\xe2\x82\xac");  // a euro sign across byte 511
  char out[512];
  pulse_copy_utf8(out, sizeof(out), long_name.c_str());
  // 512 bytes leave 511 for text, positions 0 to 510. The euro sign takes 509 to 511, so its last
  // byte finds no room and the text ends after 509 bytes.
  EXPECT_EQ(strlen(out), 509u);
}

TEST_F(pulse_fixture, lists_and_defaults_match_pactl_and_the_format_is_48k_480) {
  start({"spk0", "spk1", "spk2"}, {"mic0", "mic1"});
  // Neither default is the first device of its list, so a `preferred_device` that just stayed 0
  // would be noticed.
  ASSERT_TRUE(pulse_server::pactl({"set-default-sink", "spk1"}));
  ASSERT_TRUE(pulse_server::pactl({"set-default-source", "mic1"}));
  EXPECT_EQ(format.input_rate, 48000u);
  EXPECT_EQ(format.input_samples, 480u);
  EXPECT_EQ(format.econ_bypass, 0u);
  EXPECT_EQ(format.output_rate, 48000u);
  EXPECT_EQ(format.output_samples, 480u);
  std::string sinks, sources, def_sink, def_source;
  ASSERT_TRUE(pulse_server::pactl({"list", "short", "sinks"}, &sinks));
  ASSERT_TRUE(pulse_server::pactl({"list", "short", "sources"}, &sources));
  ASSERT_TRUE(pulse_server::pactl({"get-default-sink"}, &def_sink));
  ASSERT_TRUE(pulse_server::pactl({"get-default-source"}, &def_source));
  std::vector<std::string> mics;
  // PulseAudio also lists each sink's monitor as a source; the io's microphone list is expected to
  // leave them out.
  for (const auto &s : column(sources, 1))
    if (s.find(".monitor") == std::string::npos) mics.push_back(s);
  struct {
    int type;
    std::vector<std::string> want;
    std::string def;
  } rows[] = {{IO_DEVICE_SPEAKER, column(sinks, 1), trimmed(def_sink)},
              {IO_DEVICE_MICROPHONE, mics, trimmed(def_source)}};
  for (const auto &r : rows) {
    device_list_t list{};
    ASSERT_EQ(io_list_devices(&io, r.type, &list), ERROR_SUCCESS);
    ASSERT_EQ(list.count, static_cast<int32_t>(r.want.size())) << r.type;
    for (int i = 0; i < list.count; i++) {
      EXPECT_EQ(r.want[static_cast<size_t>(i)], list.devices[i].id);
      EXPECT_STREQ(list.devices[i].name, list.devices[i].model);
      EXPECT_EQ(std::string(list.devices[i].name), std::string(list.devices[i].id) +
                                                       (r.type == IO_DEVICE_SPEAKER ? "_speaker" : "_mic"));
    }
    EXPECT_EQ(list.current_device, -1);
    EXPECT_EQ(list.devices[list.preferred_device].id, r.def) << r.type;
  }
  device_list_t bad{};
  EXPECT_EQ(io_list_devices(&io, 2, &bad), ERROR_INVALID_ARGUMENT);
}

struct loop_messages {
  qzloop *loop = nullptr;
  qzloop_message_queue queue{};
  int seen = 0;
  loop_messages() {
    qzloop_create(&loop);
    // The queue is made on the loop and therefore goes before it in the destructor.
    qzloop_message_queue_create(loop, 100, 0, &queue);
    int slot;
    qzloop_message_listen(&queue, 33, [](qzloop_message *, void *a) { (*static_cast<int *>(a))++; }, &seen, &slot);
  }
  // Steps the loop until `n` messages 33 came in all.
  bool wait_for(int n) {
    // The handler runs inside qzloop_step, on the test's own thread, so `seen` needs no lock. `n`
    // is a total since construction, which is why the test below asks for 1, 2 and 3.
    return wait_until([&] {
      qzloop_step(loop, 10);
      return seen >= n;
    });
  }
  ~loop_messages() {
    qzloop_message_queue_destroy(&queue);
    qzloop_destroy(loop);
  }
};

TEST_F(pulse_fixture, added_and_removed_devices_post_message_33_and_change_the_generation) {
  start({"spk0"}, {"mic0"});
  loop_messages msgs;
  // on_devices_changed posts nothing until both the id and the queue are set; the id must equal
  // the 33 that loop_messages listens for.
  ASSERT_EQ(io_set_parameter(&io, "ploop_message_id", "33"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter_pointer(&io, "ploop_message_queue", &msgs.queue), ERROR_SUCCESS);
  device_list_t spk{}, mic{};
  ASSERT_EQ(io_list_devices(&io, IO_DEVICE_SPEAKER, &spk), ERROR_SUCCESS);
  ASSERT_EQ(io_list_devices(&io, IO_DEVICE_MICROPHONE, &mic), ERROR_SUCCESS);
  // Only differences from these are checked, as the count may start anywhere.
  const uint32_t g_spk = spk.generation, g_mic = mic.generation;
  ASSERT_EQ(spk.count, 1);
  ASSERT_EQ(mic.count, 1);

  std::string sink_module, source_module;
  // pactl prints the new module's index, which unload-module needs later.
  ASSERT_TRUE(pulse_server::pactl({"load-module", "module-null-sink", "sink_name=plugged"}, &sink_module));
  ASSERT_TRUE(msgs.wait_for(1)) << "no message for a new sink";
  ASSERT_EQ(io_list_devices(&io, IO_DEVICE_SPEAKER, &spk), ERROR_SUCCESS);
  EXPECT_EQ(spk.count, 2);
  EXPECT_EQ(spk.generation, g_spk + 1);
  EXPECT_STREQ(spk.devices[1].id, "plugged");

  ASSERT_TRUE(pulse_server::pactl({"load-module", "module-null-source", "source_name=plugmic"}, &source_module));
  ASSERT_TRUE(msgs.wait_for(2)) << "no message for a new source";
  ASSERT_EQ(io_list_devices(&io, IO_DEVICE_MICROPHONE, &mic), ERROR_SUCCESS);
  EXPECT_EQ(mic.count, 2);
  // The null sink loaded above brought a source of its own, "plugged.monitor". One step and a
  // count of 2 show that it did not pass for a microphone.
  EXPECT_EQ(mic.generation, g_mic + 1);

  ASSERT_TRUE(pulse_server::pactl({"unload-module", trimmed(sink_module)}));
  ASSERT_TRUE(pulse_server::pactl({"unload-module", trimmed(source_module)}));
  // Two removals, but one more message is enough: io_list_devices refreshes the cache itself, so
  // both lists are current even if the second message is still on its way.
  ASSERT_TRUE(msgs.wait_for(3)) << "no message for removed devices";
  ASSERT_EQ(io_list_devices(&io, IO_DEVICE_SPEAKER, &spk), ERROR_SUCCESS);
  ASSERT_EQ(io_list_devices(&io, IO_DEVICE_MICROPHONE, &mic), ERROR_SUCCESS);
  EXPECT_EQ(spk.count, 1);
  EXPECT_EQ(mic.count, 1);
  EXPECT_EQ(spk.generation, g_spk + 2);
  // An unchanged list keeps its generation.
  const uint32_t g = spk.generation;
  ASSERT_EQ(io_list_devices(&io, IO_DEVICE_SPEAKER, &spk), ERROR_SUCCESS);
  EXPECT_EQ(spk.generation, g);
}

// The most record callbacks that fell within any `window`.
size_t most_calls_within(const std::vector<std::chrono::steady_clock::time_point> &times,
                         std::chrono::milliseconds window) {
  // A sliding window over ascending times, open at its end. For 0, 10, 99 and 100 ms and a window
  // of 100 ms the answer is 3: when 100 enters, 0 leaves. No times give 0.
  size_t most = 0;
  for (size_t first = 0, last = 0; last < times.size(); last++) {
    while (times[last] - times[first] >= window) first++;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// The record callback's user keeps only a few frames: two seconds written
// at once reach it at the pace of the clock, not in one go.
TEST_F(pulse_fixture, capture_is_bit_exact_and_callbacks_are_48k_480) {
  start({"spk0"}, {"mic0"});
  ASSERT_EQ(io_new_open(&io), ERROR_SUCCESS);
  // Two seconds of a pattern no device would make, written in uneven
  // pieces (one larger than the capture buffer) at once.
  std::vector<int16_t> pattern(96000);
  // A fixed seed makes each run feed the same samples. The upper 16 bits are used because the low
  // bits of such a generator repeat after few steps.
  uint32_t x = 12345;
  for (auto &s : pattern) {
    x = x * 1103515245 + 12345;
    s = static_cast<int16_t>(x >> 16);
  }
  // The pieces are 10000, 333 and 85667 samples, 96000 in all. None is a multiple of 480, so
  // frames have to be put together across the joints.
  ASSERT_TRUE(server->feed(0, pattern.data(), 10000));
  ASSERT_TRUE(server->feed(0, pattern.data() + 10000, 333));
  ASSERT_TRUE(server->feed(0, pattern.data() + 10333, pattern.size() - 10333));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(rec.lock);
    // Silence may come before the pattern, so it is searched for; one unbroken match proves that
    // no sample was lost, doubled or reordered. The callbacks wait for the lock during the search.
    return std::search(rec.captured.begin(), rec.captured.end(), pattern.begin(), pattern.end()) !=
           rec.captured.end();
  }, 30s, 20ms)) << "captured " << rec.captured_size() << " samples without the pattern";
  std::lock_guard<std::mutex> g(rec.lock);
  EXPECT_EQ(rec.bad_format, 0);
  EXPECT_EQ(rec.first_flags, 1);
  EXPECT_GT(rec.play_calls, 0);
  // Twenty frames a 100 ms while catching up, eight more after a pause,
  // and one for the edges.
  EXPECT_LE(most_calls_within(rec.record_times, 100ms), 29u);
}

std::vector<int16_t> samples_of(const std::string &bytes) {
  // An odd last byte, half a sample cut off by the pipe, is dropped: 5 bytes give 2 samples.
  std::vector<int16_t> s(bytes.size() / 2);
  if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Level in dB relative to one sample step, from sample `from` on, which must lie below the size.
// The mean of the squares needs 10 rather than 20 times the logarithm; the 1e-9 makes pure silence
// -90 dB instead of minus infinity.
double rms_db(const std::vector<int16_t> &s, size_t from) {
  double e = 0;
  for (size_t i = from; i < s.size(); i++) e += static_cast<double>(s[i]) * s[i];
  return 10 * std::log10(e / static_cast<double>(s.size() - from) + 1e-9);
}

TEST_F(pulse_fixture, playback_reaches_the_null_sinks_monitor_at_its_level) {
  start({"spk0", "spk1"}, {"mic0"});
  // Set before the open because on_play may run as soon as the stream is connected.
  rec.tone_hz = 1000;
  rec.tone_amp = 8000;
  ASSERT_EQ(io_new_open(&io), ERROR_SUCCESS);
  test_process parec({"parec", "-d", "spk0.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1"});
  test_process quiet({"parec", "-d", "spk1.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1"});
  ASSERT_TRUE(wait_until([&] {
    parec.pump(10);
    quiet.pump(0);
    // Each must reach 96000 bytes, one second of 2-byte samples. Both are pumped in every pass so
    // that neither recorder is left with a full pipe.
    return parec.output.size() >= 2 * 48000 && quiet.output.size() >= 2 * 48000;
  }, 30s, 1ms));
  const std::vector<int16_t> heard = samples_of(parec.output), other = samples_of(quiet.output);
  // A sine's rms is its amplitude over the root of 2: 8000 gives about 5657, or 75.05 dB.
  const double want = 20 * std::log10(8000 / std::sqrt(2.0));
  // The first 100 ms may hold the stream's start.
  EXPECT_NEAR(rms_db(heard, 4800), want, 1.0);
  EXPECT_LT(rms_db(other, 0), 1.0);  // the other speaker stays silent
}

std::string pactl_out(const std::vector<std::string> &args) {
  std::string out;
  pulse_server::pactl(args, &out);
  return out;
}

TEST_F(pulse_fixture, mute_and_volume_match_pactl) {
  start({"spk0"}, {"mic0"});
  uint8_t muted = 1;
  int32_t gain = 50;
  // The two refusals differ: reading checks whether the io is open, setting whether the device's
  // stream has started.
  EXPECT_EQ(io_get_parameter(&io, "speaker_system_mute", &muted, 1), ERROR_NOT_OPEN);
  EXPECT_EQ(io_set_parameter_pointer(&io, "microphone_gain", &gain), ERROR_NOT_INITIALISED);
  ASSERT_EQ(io_new_open(&io), ERROR_SUCCESS);

  ASSERT_EQ(io_set_parameter_pointer(&io, "speaker_system_mute", &muted), ERROR_SUCCESS);
  // No waiting is needed here, as set_mute returns only after pulse_finish has dealt with the
  // server's operation.
  EXPECT_NE(pactl_out({"get-sink-mute", "spk0"}).find("yes"), std::string::npos);
  ASSERT_EQ(io_set_parameter_pointer(&io, "microphone_system_mute", &muted), ERROR_SUCCESS);
  EXPECT_NE(pactl_out({"get-source-mute", "mic0"}).find("yes"), std::string::npos);
  // 50 percent becomes 50 * 65536 / 100 = 32768, half of PA_VOLUME_NORM, which pactl shows as 50%.
  ASSERT_EQ(io_set_parameter_pointer(&io, "microphone_gain", &gain), ERROR_SUCCESS);
  EXPECT_NE(pactl_out({"get-source-volume", "mic0"}).find("50%"), std::string::npos);

  // Changes made outside reach the cache through the server's events.
  ASSERT_TRUE(pulse_server::pactl({"set-source-mute", "mic0", "0"}));
  ASSERT_TRUE(pulse_server::pactl({"set-source-volume", "mic0", "73%"}));
  EXPECT_TRUE(wait_until([&] {
    // Reading looks only at the cache, so the new values may take a moment. The starting values
    // differ from the wanted ones, so a buffer left untouched cannot pass.
    uint8_t m = 1;
    int32_t v = 0;
    return io_get_parameter(&io, "microphone_system_mute", &m, 1) == ERROR_SUCCESS && m == 0 &&
           io_get_parameter(&io, "microphone_gain", &v, sizeof(v)) == ERROR_SUCCESS && v == 73;
  }));
  uint8_t spk_muted = 0;
  ASSERT_EQ(io_get_parameter(&io, "speaker_system_mute", &spk_muted, 1), ERROR_SUCCESS);
  EXPECT_EQ(spk_muted, 1);
  EXPECT_EQ(io_get_parameter(&io, "volume", &gain, sizeof(gain)), ERROR_NOT_SUPPORTED);
}

TEST_F(pulse_fixture, no_microphone_gives_30_and_playout_only_needs_none) {
  start({"spk0"}, {});
  // pulse_open picks both devices before it starts a stream, so this failure leaves nothing open
  // and the same io can be tried again.
  EXPECT_EQ(io_new_open(&io), ERROR_RECORDING);
  ASSERT_EQ(io_set_parameter(&io, "playout_only", "1"), ERROR_SUCCESS);
  ASSERT_EQ(io_new_open(&io), ERROR_SUCCESS);
  EXPECT_TRUE(wait_until([&] { return rec.plays() > 10; }));
}

TEST_F(pulse_fixture, an_unplugged_choice_gives_29) {
  start({"spk0"}, {"mic0"});
  device_id_t gone{};
  strcpy(gone.model, "gone");
  strcpy(gone.id, "gone");
  // Only stores the choice. The name is looked up at open, where a missing device is an error and
  // the default does not step in.
  ASSERT_EQ(io_set_device(&io, IO_DEVICE_SPEAKER, &gone), ERROR_SUCCESS);
  EXPECT_EQ(io_new_open(&io), ERROR_PLAYBACK);
}

// The session ids the log lines name, in order.
std::vector<long long> sessions(log_capture &log) {
  std::vector<long long> out;
  std::lock_guard<std::mutex> g(log.lock);
  for (const auto &l : log.lines) {
    // Matches the line initialise_device logs once a stream is running, so the number of ids is
    // the number of successful opens. The warnings say "(session_id = " and do not match; 9 is the
    // length of the text searched for.
    size_t p = l.find("(session ");
    if (p != std::string::npos) out.push_back(atoll(l.c_str() + p + 9));
  }
  return out;
}

struct reopen_fixture : pulse_fixture {
  qzloop *loop = nullptr;
  void attach_loop() {
    ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
    // Must come before the open, since attach_loop refuses an open io; without a loop
    // schedule_reopen only logs a warning.
    ASSERT_EQ(io_set_parameter_pointer(&io, "qzloop", loop), ERROR_SUCCESS);
  }
  bool step_until(const std::function<bool()> &done) {
    return wait_until([&] {
      // handle_reopen_msg runs in here. A plain wait_until would leave the reopen message in the
      // queue for good.
      qzloop_step(loop, 10);
      return done();
    });
  }
  void TearDown() override {
    // The io goes first, because pulse_destroy still has to destroy its message queue on this
    // loop.
    pulse_fixture::TearDown();
    if (loop != nullptr) qzloop_destroy(loop);
  }
};

TEST_F(reopen_fixture, a_moved_stream_reopens_with_a_new_session_id) {
  start({"spk0", "spk1"}, {"mic0"});
  attach_loop();
  log_capture log;
  ASSERT_EQ(io_new_open(&io), ERROR_SUCCESS);
  const std::vector<long long> before = sessions(log);
  ASSERT_EQ(before.size(), 2u);
  std::string inputs;
  ASSERT_TRUE(pulse_server::pactl({"list", "short", "sink-inputs"}, &inputs));
  const std::vector<std::string> ids = column(inputs, 0);
  ASSERT_EQ(ids.size(), 1u) << inputs;
  // The move triggers on_moved, which posts the reopen. The new stream asks for spk0 again, the
  // name kept in the device, and the microphone's stream stays, hence three sessions and not four.
  ASSERT_TRUE(pulse_server::pactl({"move-sink-input", ids[0], "spk1"}));
  ASSERT_TRUE(step_until([&] { return log.has("Attempting to reopen output device") && sessions(log).size() == 3; }));
  EXPECT_GT(sessions(log).back(), before.back());
  // Counted after the reopen, so the ten further calls must come from the new stream.
  const int plays = rec.plays();
  EXPECT_TRUE(wait_until([&] { return rec.plays() > plays + 10; }));
}

TEST_F(reopen_fixture, a_restarted_server_reopens_both_streams_with_new_session_ids) {
  start({"spk0"}, {"mic0"});
  attach_loop();
  log_capture log;
  ASSERT_EQ(io_new_open(&io), ERROR_SUCCESS);
  ASSERT_EQ(sessions(log).size(), 2u);
  server->kill_daemon();
  // The loop is deliberately not stepped here: a reopen handled while the server is down fails in
  // pulse_connect and is not posted again. The messages wait in the queue until the server is
  // back.
  ASSERT_TRUE(wait_until([&] { return log.has("Stream failed"); }));
  ASSERT_TRUE(server->start());
  ASSERT_TRUE(step_until([&] { return sessions(log).size() == 4; }));
  const std::vector<long long> s = sessions(log);
  // Both streams draw on one counter, so ids rise in the order of opening, whichever of the two is
  // reopened first.
  EXPECT_GT(s[2], s[1]);
  EXPECT_GT(s[3], s[2]);
  const int plays = rec.plays();
  EXPECT_TRUE(wait_until([&] { return rec.plays() > plays + 10; }));
  // Capture runs again on the new server.
  std::vector<int16_t> tone(4800, 1234);
  ASSERT_TRUE(server->feed(0, tone.data(), tone.size()));
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(rec.lock);
    // 4800 samples are ten frames. Counting is enough, since the value 1234 was not fed before the
    // restart.
    return std::count(rec.captured.begin(), rec.captured.end(), 1234) >= 4800;
  }));
}

}  // namespace
