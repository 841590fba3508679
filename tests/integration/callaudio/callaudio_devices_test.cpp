// The product core's own sound path in a call: the desktop audio io over
// PulseAudio, a private server per test whose null sinks' monitors record
// what played. Missing devices and a speaker that refuses the stream show
// in the local API's "audio" state, the saved speaker is found by unique
// id, then by model id, a speaker removed mid-call gives way to the
// server's default, each ring tone sounds on every speaker, and `make run`
// with a call shows the call while it carries the media peer's tone and
// the microphone.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/callaudio/callaudio_fixture.h"
#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/private_netns.h"
#include "tests/support/pulse_server.h"
#include "tests/support/tone_snr.h"
#include "tests/support/wav_file.h"

namespace {

const call_row PULSE_CALL{"alaw", 2, "alaw", 8000, 160, false, false, "quorvane-c", G711(8), G711(8), -1, -1};

// A monitor that carries the call's tone, and one that carries nothing.
constexpr double HEARD_DB = 30, SILENT_DB = 10;

class CallAudioPulse : public CallAudioFixture {
 protected:
  void start_pulse(const std::vector<std::string> &sinks, const std::vector<std::string> &sources) {
    pulse = std::make_unique<pulse_server>(sinks, sources);
    ASSERT_TRUE(pulse->ok()) << "pulseaudio did not start";
    for (const char *name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"})
      extra_environment.push_back(std::string(name) + "=" + getenv(name));
    // The pipe source delivers only what is written: 10 ms of mic_piece
    // every 10 ms, never blocking the test when the server stops reading.
    if (!pulse->pipes.empty()) {
      // A server that went away must not end the test through its pipe.
      signal(SIGPIPE, SIG_IGN);
      int fd = pulse->pipes[0];
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      feeder = std::thread([this, fd] {
        while (feeding) {
          // A full pipe only drops this piece.
          [[maybe_unused]] ssize_t written = write(fd, mic_piece.data(), mic_piece.size() * 2);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
  }
  void TearDown() override {
    feeding = false;
    if (feeder.joinable()) feeder.join();
    CallAudioFixture::TearDown();
  }

  // The call with the peer sending a 500 Hz tone for most of a minute.
  void start_tone_call(std::string *base) {
    std::string tone = (root / "peer_tone.wav").string();
    wav_file_write(tone, tone_sine(PEER_HZ, 8000, 50, 8000), 8000);
    ASSERT_NE(start_call(PULSE_CALL, local_api_args(base), {"--duration", "55", "--send-wav", tone}), 0);
  }

  static int audio_error(const std::string &base) {
    std::string state = run_curl({base + "/state?filter=audio"}).output;
    size_t at = state.find("\"audio_error\"");
    if (at == std::string::npos) return -1;
    at = state.find(':', at);
    return at == std::string::npos ? -1 : atoi(state.c_str() + at + 1);
  }

  bool heard_on(const std::string &sink, int seconds = 60) {
    return wait_for([&] { return pulse_server::monitor_db(sink) > HEARD_DB; }, seconds, "sound on " + sink);
  }

  std::unique_ptr<pulse_server> pulse;
  std::vector<int16_t> mic_piece = std::vector<int16_t>(480);  // silence
  std::thread feeder;
  std::atomic<bool> feeding{true};
};

struct missing_row {
  const char *name;
  std::vector<std::string> sinks, sources;
  int state;
  const char *line;
  // A speaker that takes only AC-3 passthrough, so the server refuses the
  // core's PCM stream as pulseaudio itself would any such device.
  bool refusing_sink = false;
};
void PrintTo(const missing_row &r, std::ostream *os) { *os << r.name; }

class CallAudioMissingDevice : public CallAudioPulse, public ::testing::WithParamInterface<missing_row> {};

TEST_P(CallAudioMissingDevice, ShowsInTheAudioState) {
  const missing_row &m = GetParam();
  start_pulse(m.sinks, m.sources);
  if (m.refusing_sink) {
    ASSERT_TRUE(pulse_server::pactl({"load-module", "module-null-sink", "sink_name=spdif0", "rate=48000", "channels=1",
                                     "formats=ac3-iec61937", "sink_properties=device.description=spdif0_speaker"}));
    ASSERT_TRUE(pulse_server::pactl({"set-default-sink", "spdif0"}));
  }
  std::string base;
  start_tone_call(&base);
  EXPECT_TRUE(wait_for([&] { return audio_error(base) == m.state; }, 60, "audio state " + std::to_string(m.state)))
      << run_curl({base + "/state?filter=audio"}).output;
  EXPECT_TRUE(wait_out(m.line, 30));
  // The receive stream that cannot play is refused to the service, 15 s
  // after the media session first saw it fail.
  ASSERT_TRUE(wait_out("Audio RX stream has been NACKed", 30));
  const double failed_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(wait_records(call_service, "MEDIA_STREAM_NACK", 1, 60));
  std::vector<std::string> nacks = records(call_service, "\"name\": \"MEDIA_STREAM_NACK\"");
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_GE(number_after(nacks[0], "time") - failed_at, 14.0) << nacks[0];
  EXPECT_NE(nacks[0].find("1301:u32=1"), std::string::npos) << "reason 1: " << nacks[0];
}

INSTANTIATE_TEST_SUITE_P(devices, CallAudioMissingDevice,
                         ::testing::Values(missing_row{"no_microphone", {"spk0"}, {}, 1, "No microphone connected"},
                                           missing_row{"no_speaker", {}, {"mic0"}, 2, "No speaker connected"},
                                           missing_row{"refusing_speaker", {}, {"mic0"}, 4,
                                                       "Opened audio IO (err=[29]Playback error)", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The module that made a sink, as pactl lists it.
std::string module_of(const std::string &sink) {
  std::string list;
  pulse_server::pactl({"list", "short", "modules"}, &list);
  for (const std::string &line : split_lines(list))
    if (line.find("sink_name=" + sink + " ") != std::string::npos) return line.substr(0, line.find('\t'));
  return "";
}

TEST_F(CallAudioPulse, TheSavedSpeakerIsFoundByUniqueIdThenByModelIdAndAGoneOneGivesWay) {
  start_pulse({"spk0", "spk1"}, {"mic0"});
  std::string base;
  start_tone_call(&base);
  ASSERT_TRUE(heard_on("spk0")) << "the server's default first\n" << out();

  std::string answer = run_curl({"-d", R"({"action":"ds_speaker_select","id":"spk1"})", base + "/action"}).output;
  ASSERT_TRUE(wait_out("Use saved device 1 (based on unique id)", 30)) << answer;
  EXPECT_TRUE(heard_on("spk1"));
  EXPECT_LT(pulse_server::monitor_db("spk0"), SILENT_DB);

  // Unplugged mid-call: the default takes over.
  const std::string module = module_of("spk1");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(pulse_server::pactl({"unload-module", module}));
  ASSERT_TRUE(wait_out("Use preferred device 0", 30));
  EXPECT_TRUE(heard_on("spk0"));

  // Another sink of the same model (PulseAudio's description) but another
  // name: the saved model id finds it.
  ASSERT_TRUE(pulse_server::pactl({"load-module", "module-null-sink", "sink_name=spk9", "rate=48000", "channels=1",
                                   "sink_properties=device.description=spk1_speaker"}));
  ASSERT_TRUE(wait_out("(based on model id)", 30));
  EXPECT_TRUE(heard_on("spk9"));
  EXPECT_LT(pulse_server::monitor_db("spk0"), SILENT_DB);
}

// The service rings a call in: the ring tone plays on the chosen speaker
// and on every other one.
TEST_F(CallAudioPulse, ARingToneSoundsOnEverySpeaker) {
  start_pulse({"spk0", "spk1", "spk2"}, {"mic0"});
  Service service = start_service({"--calls-scenario", "incoming_call"});
  start_core(service.address, service, {"--debug", "ALL=3,PAUDIO=4"});
  ASSERT_TRUE(wait_out("MEDIA_TONE", 60));
  for (const char *sink : {"spk0", "spk1", "spk2"}) EXPECT_TRUE(heard_on(sink)) << out();
}

// `seconds` of each sink's monitor, recorded on all sinks at once from
// just before `meanwhile` runs.
std::vector<std::vector<int16_t>> record_monitors(const std::vector<std::string> &sinks, double seconds,
                                                  const std::function<void()> &meanwhile) {
  std::vector<std::unique_ptr<test_process>> recorders;
  for (const std::string &sink : sinks)
    recorders.push_back(std::make_unique<test_process>(std::vector<std::string>{
        "parec", "-d", sink + ".monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
        "--latency-msec=10"}));
  // Each recorder delivers before the sound is asked for.
  for (auto &r : recorders)
    wait_until([&] { return r->pump(10) || !r->output.empty(); }, test_wait_limit, std::chrono::milliseconds(1));
  for (auto &r : recorders) r->output.clear();
  meanwhile();
  const size_t want = static_cast<size_t>(seconds * 48000) * 2;
  std::vector<std::vector<int16_t>> recorded;
  for (auto &r : recorders) {
    wait_until([&] {
      r->pump(10);
      return r->output.size() >= want;
    }, test_wait_limit, std::chrono::milliseconds(1));
    std::vector<int16_t> s(std::min(r->output.size(), want) / 2);
    memcpy(s.data(), r->output.data(), s.size() * 2);
    recorded.push_back(std::move(s));
  }
  return recorded;
}

// The loudest 100 ms of each sink's monitor, in dB as monitor_db gives
// them, over `seconds` recorded as record_monitors does.
std::vector<double> loudest_db(const std::vector<std::string> &sinks, double seconds,
                               const std::function<void()> &meanwhile) {
  std::vector<double> loudest;
  for (const std::vector<int16_t> &s : record_monitors(sinks, seconds, meanwhile)) {
    double best = -100;
    for (size_t at = 0; at + 4800 <= s.size(); at += 2400) {
      double e = 0;
      for (size_t i = at; i < at + 4800; i++) e += static_cast<double>(s[i]) * s[i];
      best = std::max(best, 10 * std::log10(e / 4800 + 1e-9));
    }
    loudest.push_back(best);
  }
  return loudest;
}

class CallAudioPulseCodec : public CallAudioPulse, public ::testing::WithParamInterface<call_row> {};

// Each codec's call through the private sound server with the pass-through
// canceller: the tone written into the pipe source reaches the peer, and
// the peer's tone reaches the null sink's monitor, each above its bar. A
// peer that codes no AAC echoes the core's packets, so the pipe source's
// tone comes back to the monitor through the core's encoder and decoder.
TEST_P(CallAudioPulseCodec, ToneCrossesTheSoundServerBothWays) {
  const call_row &r = GetParam();
  mic_piece = tone_sine(MIC_HZ, 48000, 1, 8000);
  mic_piece.resize(480);  // ten whole cycles: the pieces join without a step
  start_pulse({"spk0"}, {"mic0"});
  std::string peer_tone = (root / "peer_tone.wav").string(), heard = (root / "peer_heard.wav").string();
  wav_file_write(peer_tone, tone_sine(PEER_HZ, r.rate, 6, 8000), r.rate);
  std::vector<std::string> peer = {"--duration", "7", "--received-wav", heard};
  if (!r.echo) peer.insert(peer.end(), {"--send-wav", peer_tone, "--send-delay", "1"});
  ASSERT_NE(start_call(r, {}, peer), 0);
  ASSERT_TRUE(heard_on("spk0")) << "the peer's tone on the speaker\n" << log_tail();
  const std::vector<int16_t> played = record_monitors({"spk0"}, 2, [] {}).at(0);
  const double from_peer = tone_snr_db(played, r.echo ? MIC_HZ : PEER_HZ, 48000);
  RecordProperty("from_peer_snr_db", std::to_string(from_peer));
  EXPECT_GE(from_peer, r.from_peer_db) << "the peer's tone on the monitor";
  ASSERT_TRUE(wait_for([&] { return !peer_lines("\"done\"").empty(); }, 90, "the peer's end"));
  EXPECT_TRUE(peer_lines("\"refused\"").empty()) << peer_lines("\"refused\"").at(0);
  if (r.to_peer_db < 0) return;
  const double to_peer = tone_snr_db(wav_file_read(heard), MIC_HZ, r.rate);
  RecordProperty("to_peer_snr_db", std::to_string(to_peer));
  EXPECT_GE(to_peer, r.to_peer_db) << "the pipe source's tone as the peer decoded it";
}

INSTANTIATE_TEST_SUITE_P(
    codecs, CallAudioPulseCodec,
    ::testing::Values(call_row{"alaw", 2, "alaw", 8000, 160, false, false, "quorvane-c-audio", G711(8),
                               G711(8), 39.9, 36.1},
                      call_row{"ulaw", 3, "ulaw", 8000, 160, false, false, "quorvane-c-audio", G711(0),
                               G711(0), 42.8, 42.2},
                      call_row{"g722", 4, "g722", 16000, 160, false, false, "quorvane-c-audio", G722,
                               G722, 46.3, 53.8},
                      call_row{"aac_eld", 12, "aac", 48000, 900, false, true, "quorvane-c-audio", AAC_ELD_TX,
                               AAC_ELD_RX, -1, 67.0}),
    [](const auto &info) { return std::string(info.param.name); });

// Each of the eight ringtones, previewed through the local API, plays as
// its own tone (9 to 16) on the chosen speaker and on the two ringers. Each
// preview starts after the one before has fallen silent, so what a sink
// carries is that ringtone's. A ringer opens its stream when the preview
// starts, which a loaded machine may delay past a second: the sinks are
// heard for 4 s.
TEST_F(CallAudioPulse, EachRingtoneSoundsOnEverySpeaker) {
  const std::vector<std::string> sinks = {"spk0", "spk1", "spk2"};
  start_pulse(sinks, {"mic0"});
  Service service = start_service({});
  std::string base;
  std::vector<std::string> args = {"--debug", "ALL=3,PAUDIO=4,PHONE=4"};
  for (const std::string &a : local_api_args(&base)) args.push_back(a);
  start_core(service.address, service, args);
  ASSERT_TRUE(wait_records(service, HELLO, 1, 60));
  ASSERT_TRUE(wait_out("Updating list of spks", 60));
  for (int ringtone = 0; ringtone <= 7; ringtone++) {
    ASSERT_TRUE(wait_for([&] {
      for (const std::string &sink : sinks)
        if (pulse_server::monitor_db(sink) > SILENT_DB) return false;
      return true;
    }, 30, "silence before ringtone " + std::to_string(ringtone)));
    const std::string tone = "tone=" + std::to_string(9 + ringtone) + " ";
    const size_t seen = split_lines(out()).size();
    std::vector<double> db = loudest_db(sinks, 4.0, [&] {
      curl_result answer =
          run_curl({"-d", R"({"action":"ringtone_preview","ringtone":)" + std::to_string(ringtone) + "}", base + "/action"});
      EXPECT_EQ(answer.exit_code, 0) << answer.output;
    });
    for (size_t i = 0; i < sinks.size(); i++)
      EXPECT_GT(db[i], HEARD_DB) << "ringtone " << ringtone << " on " << sinks[i];
    // The configuration that asked for it named this ringtone's tone.
    EXPECT_TRUE(wait_for([&] {
      std::vector<std::string> lines = split_lines(out());
      for (size_t i = seen; i < lines.size(); i++)
        if (lines[i].find("Update audio config") != std::string::npos && lines[i].find(tone) != std::string::npos)
          return true;
      return false;
    }, 30, tone));
  }
}

// The peer's packets that arrived, and how many 20 ms packets the time
// from the first to the last one holds.
struct arrivals {
  size_t received = 0, expected = 0;
};
arrivals packet_arrivals(const std::vector<std::string> &lines) {
  arrivals a;
  double first = -1, last = -1;
  for (const std::string &line : lines) {
    if (line.find("\"seq\"") == std::string::npos || line.find("\"refused\"") != std::string::npos) continue;
    const double at = number_after(line, "at");
    if (first < 0) first = at;
    last = at;
    a.received++;
  }
  if (a.received > 0) a.expected = static_cast<size_t>(std::lround((last - first) / 0.02)) + 1;
  return a;
}

// `make run` with a call, through the supervisor (its user interface a
// stand-in that draws nothing): the stand-in connects a G.711 call with
// Bea Example whose media peer plays a 500 Hz tone, and the microphone is
// a 1 kHz sine source, which hands the sound server two seconds at a time.
// Both tones cross the call clean, nearly every packet of the microphone
// reaches the peer, and the local API lists the call while its audio
// plays, and not once the service ended it. In a network namespace of its
// own: with a call, make run puts the stand-in on 127.0.0.1 at the fixed
// signalling port, which another make run on this machine may hold; with a
// default route so that networking counts as configured.
TEST_F(CallAudioPulse, MakeRunWithACallListsItWhileBothTonesCross) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzaudio0", "10.208.0.2/24", "10.208.0.1"));
  start_pulse({"spk0"}, {});
  ASSERT_TRUE(pulse_server::pactl(
      {"load-module", "module-sine-source", "source_name=sine0", "frequency=1000", "rate=48000"}));
  ASSERT_TRUE(pulse_server::pactl({"set-default-source", "sine0"}));
  install("quorvane");
  script(bin / "quorvane-u", "trap 'kill $!; wait; exit 0' TERM\nsleep 120 &\nwait");
  // A platform named, the script starts no Xvfb for the stand-in.
  extra_environment.push_back("QT_QPA_PLATFORM=offscreen");
  std::string base, command = "exec env QZ_RUN_BIN=" + bin.string() + " QZ_RUN_CALL=4 bash " +
                                  std::string(QZ_SOURCE_DIR) + "/scripts/run";
  for (const std::string &a : local_api_args(&base)) command += " " + a;
  script(bin / "run", command);
  start("run");
  ASSERT_TRUE(wait_out("make run: starting the supervisor", 60));
  auto listed = [&] {
    return run_curl({base + "/state?filter=calls"}).output.find("Bea Example") != std::string::npos;
  };
  const std::filesystem::path core_log = data / "Logs/phone_log.txt";
  ASSERT_TRUE(heard_on("spk0", 90)) << "the peer's tone on the default speaker\n" << read_file(core_log);
  EXPECT_TRUE(listed()) << "the call whose tone plays: " << run_curl({base + "/state?filter=calls"}).output;
  const double from_peer = tone_snr_db(record_monitors({"spk0"}, 2, [] {}).at(0), PEER_HZ, 48000);
  RecordProperty("from_peer_snr_db", std::to_string(from_peer));
  EXPECT_GE(from_peer, 30.0) << "the peer's tone on the speaker";

  // The peer writes what it received when its time is up, before the
  // service ends the call.
  std::filesystem::path folder;
  ASSERT_TRUE(wait_for([&] {
    for (const auto &entry : std::filesystem::directory_iterator(root / "tmp"))
      if (read_file(entry.path() / "peer.jsonl").find("\"done\"") != std::string::npos) folder = entry.path();
    return !folder.empty();
  }, 90, "the peer's end"));
  EXPECT_TRUE(listed()) << "the call when its audio ends";
  const arrivals a = packet_arrivals(read_lines(folder / "peer.jsonl"));
  RecordProperty("microphone_packets_at_peer", std::to_string(a.received) + " of " + std::to_string(a.expected));
  EXPECT_GE(a.received, 100u) << "two seconds of the microphone at least";
  EXPECT_GE(a.received * 100, a.expected * 95) << a.received << " of " << a.expected << " packets\n"
                                               << read_file(core_log);
  const double to_peer = tone_snr_db(wav_file_read((folder / "peer_heard.wav").string()), MIC_HZ, 8000);
  RecordProperty("microphone_at_peer_snr_db", std::to_string(to_peer));
  EXPECT_GE(to_peer, 30.0) << "the microphone's tone at the peer";

  EXPECT_TRUE(wait_for([&] { return !listed(); }, 30, "the call's end"));
  EXPECT_LT(pulse_server::monitor_db("spk0"), SILENT_DB) << "the speaker once the call ended";
}

}  // namespace
