// The real core in a call with the media peer, beyond the audio itself:
// keys pressed in the call, a stream that signals telephone events, a
// volume out of range, a codec that cannot be made, the polled DTMF io's
// digits echoed back to it, and the media statistics the service asks for.
// The sound device is the clock-paced WAV io unless a test says otherwise.

#include <spandsp.h>

#include <algorithm>
#include <chrono>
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

const call_row ALAW_CALL{"alaw", 2, "alaw", 8000, 160, false, false, "quorvane-c-audio", G711(8), G711(8), -1, -1};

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

// A volume above the top step of 10, as the service may push it in the
// settings, is kept to 10. The audio refuses any configuration whose
// volume is above 10, mute included, so a volume taken as pushed would
// leave the microphone sending while the service has muted the call; here
// the mute in the same update holds, and the peer's tone plays. The local
// API keeps a volume to the top step too.
TEST_F(CallAudioFixture, APushedVolumeAboveTenIsKeptToTenAndTheMuteHolds) {
  std::string mic = (root / "mic.wav").string(), speaker = (root / "speaker.wav").string();
  std::string peer_tone = (root / "peer_tone.wav").string(), heard = (root / "peer_heard.wav").string();
  wav_file_write(mic, tone_sine(MIC_HZ, 48000, 60, 8000), 48000);
  wav_file_write(peer_tone, tone_sine(PEER_HZ, 8000, 6, 8000), 8000);
  // HOLLIN_VOLUME 15 in the sound group of the current settings version,
  // and PHONE_AUDIO_MUTE.
  extra_items = "s.item(0xC00, s.item(0xC03, s.item(6, s.u32(4006, 15)) + s.u32(9, 2))) + s.u32(0x10D, 1)";
  std::string base;
  std::vector<std::string> core = {"--audio-device-io", "clock_wav", "--audio-wav-in", mic, "--audio-wav-out", speaker,
                                   "--debug", "ALL=3,PAUDIO=4,PHONE=4"};
  for (const std::string &a : local_api_args(&base)) core.push_back(a);
  ASSERT_NE(start_call(ALAW_CALL, core,
                       {"--duration", "8", "--send-wav", peer_tone, "--send-delay", "1", "--received-wav", heard}),
            0);
  ASSERT_TRUE(wait_out("HOLLIN_VOLUME: 15", 30));
  EXPECT_TRUE(wait_out("Update audio config (device='speaker' volume=10 ", 30));
  ASSERT_TRUE(wait_for([&] { return !peer_lines("\"done\"").empty(); }, 60, "the peer's end"));
  curl_result answer = run_curl({"-d", R"({"action":"volume","absolute":25})", base + "/action"});
  EXPECT_EQ(answer.exit_code, 0) << answer.output;
  EXPECT_TRUE(wait_out(" volume to 10.", 30));

  EXPECT_EQ(out().find("Invalid volume"), std::string::npos) << "no configuration refused";
  std::vector<int16_t> sent = wav_file_read(heard);
  ASSERT_GT(sent.size(), 8000u) << "the muted microphone still sends packets";
  int16_t loudest = 0;
  for (int16_t v : sent) loudest = std::max<int16_t>(loudest, static_cast<int16_t>(std::abs(v)));
  EXPECT_LT(loudest, 64) << "the muted microphone's tone reached the peer";
  EXPECT_GE(tone_snr_db(wav_samples_so_far(read_file(speaker)), PEER_HZ, 48000), 30.0)
      << "the peer's tone plays\n" << log_tail();
}

// A test build whose G.722 cannot be made: the core starts all the same,
// refuses the send stream that names G.722 to the service at once (reason
// 1), and the A-law receive stream of the same call plays.
TEST_F(CallAudioFixture, AStreamOfACodecThatCannotBeMadeIsRefusedAtOnceAndTheOtherPlays) {
  std::string mic = (root / "mic.wav").string(), speaker = (root / "speaker.wav").string();
  std::string peer_tone = (root / "peer_tone.wav").string();
  wav_file_write(mic, tone_sine(MIC_HZ, 48000, 60, 8000), 48000);
  wav_file_write(peer_tone, tone_sine(PEER_HZ, 8000, 5, 8000), 8000);
  tx_codec = "4";
  send_opens = false;
  call_row r = ALAW_CALL;
  r.tx_params = "[(s.PAYLOAD_TYPE, 9), (s.SAMPLE_RATE, 16000), (s.BITRATE, 64000), (s.FRAME_SIZE, 20)]";
  ASSERT_NE(start_call(r, {"--audio-failing-codec", "4", "--audio-device-io", "clock_wav", "--audio-wav-in", mic,
                           "--audio-wav-out", speaker},
                       {"--duration", "7", "--send-wav", peer_tone, "--send-delay", "1"}),
            0);
  EXPECT_NE(out().find("Failed to create G722 encoder"), std::string::npos);
  ASSERT_TRUE(wait_out("Invalid Audio TX codec", 30));
  const double signalled = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(wait_records(call_service, "MEDIA_STREAM_NACK", 1, 30));
  ASSERT_TRUE(wait_for([&] { return !peer_lines("\"done\"").empty(); }, 60, "the peer's end"));

  std::vector<std::string> nacks = records(call_service, "\"name\": \"MEDIA_STREAM_NACK\"");
  ASSERT_EQ(nacks.size(), 1u) << "refused once";
  EXPECT_NE(nacks[0].find("1301:u32=1"), std::string::npos) << "reason 1: " << nacks[0];
  EXPECT_LT(number_after(nacks[0], "time") - signalled, 10.0) << "at once, not after the 15 s of a failing device";
  EXPECT_NE(out().find("Audio TX stream has been NACKed"), std::string::npos);
  EXPECT_EQ(out().find("Audio RX stream has been NACKed"), std::string::npos);
  EXPECT_TRUE(peer_lines("\"seq\"").empty()) << "the refused direction sends nothing";
  EXPECT_GE(tone_snr_db(wav_samples_so_far(read_file(speaker)), PEER_HZ, 48000), 30.0)
      << "the receive direction plays\n" << log_tail();
  EXPECT_EQ(records(call_service, "\"name\": \"MEDIA_STREAM_ACK\"").size(), 1u) << "the receive stream is acknowledged";
}

// The digits spandsp's DTMF receiver finds in 8000 Hz audio.
std::string dtmf_digits(const std::vector<int16_t> &samples) {
  dtmf_rx_state_t *rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  std::string digits;
  char got[128];
  for (size_t at = 0; at < samples.size(); at += 160) {
    dtmf_rx(rx, samples.data() + at, static_cast<int>(std::min<size_t>(160, samples.size() - at)));
    const int n = dtmf_rx_get(rx, got, sizeof got - 1);
    digits.append(got, static_cast<size_t>(n));
  }
  dtmf_rx_free(rx);
  return digits;
}

// The Audio component driving the polled DTMF io "simple": the digits 1 to
// 9 of its microphone go out as A-law, the media peer echoes them, and the
// io's detector logs each as it comes back. spandsp's DTMF receiver finds
// the same digits in what the peer received.
TEST_F(CallAudioFixture, DigitsOfTheDtmfIoComeBackThroughTheCall) {
  std::string heard = (root / "peer_heard.wav").string();
  call_row r = ALAW_CALL;
  r.echo = true;
  ASSERT_NE(start_call(r, {"--audio-simple-io"}, {"--duration", "12", "--received-wav", heard}), 0);
  EXPECT_NE(out().find("Audio IO is poll based"), std::string::npos);
  for (char digit = '1'; digit <= '9'; digit++)
    EXPECT_TRUE(wait_out(std::string("Detected DTMF digit (") + digit + ")", 30));
  ASSERT_TRUE(wait_for([&] { return !peer_lines("\"done\"").empty(); }, 60, "the peer's end"));
  // The peer joins a little after the digits start; a whole round of them
  // follows in order.
  const std::string sent = dtmf_digits(wav_file_read(heard));
  EXPECT_NE(sent.find("123456789"), std::string::npos) << sent;
  EXPECT_EQ(sent.find_first_not_of("123456789"), std::string::npos) << sent;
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
