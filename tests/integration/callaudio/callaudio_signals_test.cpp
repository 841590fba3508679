// The real core in a call with the media peer, beyond the audio itself:
// keys pressed in the call, a stream that signals telephone events, and the
// media statistics the service asks for. The sound device is the
// clock-paced WAV io.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/integration/callaudio/callaudio_fixture.h"
#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/tone_snr.h"
#include "tests/support/wav_file.h"

namespace {

int16_t peak(const std::vector<int16_t> &samples, size_t from = 0) {
  int peak = 0;
  for (size_t i = from; i < samples.size(); i++) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  return static_cast<int16_t>(peak);
}

#define ALAW_PARAMS "[(s.PAYLOAD_TYPE, 8), (s.SAMPLE_RATE, 8000), (s.BITRATE, 64000), (s.FRAME_SIZE, 20)]"
const call_row ALAW_CALL{"alaw", 2, "alaw", 8000, 160, false, false, "quorvane-c-audio", ALAW_PARAMS, ALAW_PARAMS, -1, -1};

// Keys pressed in an established call go to the service as telephone
// events, start and end, and sound as the key sound on the core's own
// speaker. The far end gets the codec's packets only: no RFC 4733 event
// and no digit in the audio (the microphone is silent).
TEST_F(CallAudioFixture, KeysInACallGoToTheServiceAndSoundOnlyHere) {
  std::string mic = (root / "mic.wav").string(), speaker = (root / "speaker.wav").string();
  std::string heard = (root / "peer_heard.wav").string();
  wav_file_write(mic, std::vector<int16_t>(48000 * 20, 0), 48000);
  // An established active call whose phone may send keypad digits.
  extra_items = "s.call(101, 4, s.u64(0x309, 1700000000)) + s.u32(s.PHONE_ACTIVE_CALL, 101) + s.u32(0x118, 0x80)";
  std::string base;
  std::vector<std::string> core = {"--audio-device-io", "clock_wav", "--audio-wav-in", mic, "--audio-wav-out", speaker};
  for (const std::string &a : local_api_args(&base)) core.push_back(a);
  ASSERT_NE(start_call(ALAW_CALL, core, {"--duration", "8", "--received-wav", heard}), 0);
  ASSERT_TRUE(wait_out("PHONE_CAPABILITY_MASK_1", 30));
  ASSERT_TRUE(wait_for([&] { return wav_samples_so_far(read_file(speaker)).size() > 48000; }, 30, "a second played"));
  const size_t before_keys = wav_samples_so_far(read_file(speaker)).size();
  for (const char *digits : {"5", "#"}) {
    curl_result answer = run_curl({"-d", std::string(R"({"action":"keypad","digits":")") + digits + "\"}", base + "/action"});
    EXPECT_EQ(answer.exit_code, 0) << answer.output;
  }
  ASSERT_TRUE(wait_records(call_service, "TELEPHONY_EVENT_END", 2, 30));
  ASSERT_TRUE(wait_for([&] { return !peer_lines("\"done\"").empty(); }, 60, "the peer's end"));

  // Start and end of each digit (index 5, then 11 for the hash), the end
  // a digit's length after the start.
  EXPECT_EQ(record_values(call_service, "r['event'] == 'request' and r['name'].startswith('TELEPHONY_EVENT')",
                          "[r['name'], [i['value'] for i in r['items'] if i['key'] == 1538]]"),
            (std::vector<std::string>{R"(["TELEPHONY_EVENT_START", [5]])", R"(["TELEPHONY_EVENT_END", [5]])",
                                      R"(["TELEPHONY_EVENT_START", [11]])", R"(["TELEPHONY_EVENT_END", [11]])"}));
  std::vector<int16_t> played = wav_samples_so_far(read_file(speaker));
  EXPECT_LT(peak(std::vector<int16_t>(played.begin(), played.begin() + static_cast<long>(before_keys))), 64)
      << "nothing sounds before a key";
  EXPECT_GT(peak(played, before_keys), 2000) << "the key sound on the core's speaker";

  std::vector<std::string> packets = peer_lines("\"seq\"");
  ASSERT_GE(packets.size(), 100u);
  for (const std::string &p : packets)
    if (number_after(p, "pt") != 8) {
      ADD_FAILURE() << "a packet that is not the codec's: " << p;
      break;
    }
  EXPECT_LT(peak(wav_file_read(heard)), 64) << "no digit in the audio the far end got";
}

// A stream that also signals a telephone-event configuration is refused in
// the direction that carries it, while the other direction plays on.
TEST_F(CallAudioFixture, AStreamWithATelephoneEventConfigurationIsRefusedAndTheOtherPlays) {
  std::string mic = (root / "mic.wav").string(), speaker = (root / "speaker.wav").string();
  std::string peer_tone = (root / "peer_tone.wav").string();
  wav_file_write(mic, tone_sine(MIC_HZ, 48000, 60, 8000), 48000);
  wav_file_write(peer_tone, tone_sine(PEER_HZ, 8000, 4, 8000), 8000);
  stream_dtmf = "{1: [(s.PAYLOAD_TYPE, 101)]}";
  ASSERT_NE(start_call(ALAW_CALL, {"--audio-device-io", "clock_wav", "--audio-wav-in", mic, "--audio-wav-out", speaker},
                       {"--duration", "6", "--send-wav", peer_tone, "--send-delay", "1"}),
            0);
  ASSERT_TRUE(wait_for([&] { return !peer_lines("\"done\"").empty(); }, 60, "the peer's end"));
  EXPECT_NE(out().find("RFC-4733 DTMF encoder no longer supported"), std::string::npos);
  EXPECT_EQ(out().find("RFC-4733 DTMF decoder no longer supported"), std::string::npos);
  EXPECT_TRUE(peer_lines("\"seq\"").empty()) << "the refused direction sends nothing";
  EXPECT_GE(tone_snr_db(wav_samples_so_far(read_file(speaker)), PEER_HZ, 48000), 30.0)
      << "the receive direction plays\n" << log_tail();
}

// With MISC_MEDIA_STATS_INTERVAL at 2 s and 2 s the core reports the
// statistics of the call's audio to the service every 2 s: bit rates that
// add up to the G.711 payload the peer sent, loss scaled by 65356, and the
// jitter buffer's counters.
TEST_F(CallAudioFixture, MediaStatisticsReachTheServiceAtItsIntervals) {
  std::string mic = (root / "mic.wav").string(), speaker = (root / "speaker.wav").string();
  std::string peer_tone = (root / "peer_tone.wav").string();
  wav_file_write(mic, tone_sine(MIC_HZ, 48000, 60, 8000), 48000);
  wav_file_write(peer_tone, tone_sine(PEER_HZ, 8000, 14, 8000), 8000);
  extra_items = "s.item(0x905, struct.pack('>ii', 2, 2))";
  ASSERT_NE(start_call(ALAW_CALL, {"--audio-device-io", "clock_wav", "--audio-wav-in", mic, "--audio-wav-out", speaker},
                       {"--duration", "15", "--send-wav", peer_tone}),
            0);
  ASSERT_TRUE(wait_for([&] { return !peer_lines("\"done\"").empty(); }, 60, "the peer's end"));
  // [time, type, rate, loss, has the jitter counters] of each report.
  std::vector<std::string> reports =
      record_values(call_service, "r['event'] == 'request' and r['name'] == 'MEDIA_STATS'",
                    "(lambda t, d: [t, d.get(1282), d.get(1297), d.get(1299), d.get(1302)])"
                    "(r['time'], dict((i['key'], i.get('value')) for i in r['items']))");
  ASSERT_GE(reports.size(), 5u) << log_tail();
  std::vector<double> times;
  double bits = 0;
  for (const std::string &line : reports) {
    std::vector<std::string> f = split_lines(python_output(
        "import json, sys\nfor v in json.loads(sys.argv[1]): print(v)", {line}));
    ASSERT_EQ(f.size(), 5u) << line;
    EXPECT_EQ(f[1], "1") << "audio only: " << line;
    EXPECT_NE(f[4], "None") << "the audio report carries the jitter buffer's counters: " << line;
    EXPECT_LT(atof(f[3].c_str()), 0.05 * 65356) << line;
    // Each rate covers the time since the previous report (the first: since
    // the streams opened, one first interval before it).
    const double t = atof(f[0].c_str());
    bits += atof(f[2].c_str()) * (times.empty() ? 2.0 : t - times.back());
    times.push_back(t);
  }
  // The rates add up to the payload the peer sent. The service's arrival
  // times stand in for the core's windows, and a loaded pure-Python peer
  // sends in bursts, so single windows are not held to 64 kbit/s and the
  // sum gets a wide margin (a wrong scale or overflow is far outside it).
  const double sent = number_after(peer_lines("\"done\"").at(0), "sent");
  ASSERT_GT(sent, 100);
  EXPECT_NEAR(bits / (sent * 160 * 8), 1.0, 0.3) << "reports: " << reports.size();
  // The receive stream that plays is acknowledged once.
  EXPECT_EQ(records(call_service, "\"name\": \"MEDIA_STREAM_ACK\"").size(), 1u);
  // A loaded machine may run a step late; the schedule itself does not drift.
  EXPECT_NEAR((times.back() - times.front()) / static_cast<double>(times.size() - 1), 2.0, 0.3);
}

}  // namespace
