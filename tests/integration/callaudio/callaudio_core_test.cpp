// The real core in a call whose audio streams the stand-in service signals,
// with the media peer's audio role at the far end. The core's sound device
// is the clock-paced WAV io: its microphone a 1 kHz tone, its speaker a WAV
// file. Both directions are measured as the signal-to-noise ratio of the
// tone: what the peer decoded (G.711 by itself, G.722 and iLBC by ffmpeg)
// and what the core played. Codecs the peer does not code travel both ways
// through its echo. The RTP the peer received is checked as it arrived.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/integration/callaudio/callaudio_fixture.h"
#include "tests/support/tone_snr.h"
#include "tests/support/wav_file.h"

namespace {

class CallAudio : public CallAudioFixture, public ::testing::WithParamInterface<call_row> {};

// The core's tone reaches the peer and the peer's reaches the core's
// speaker, each above its codec's bar; the packets the peer received carry
// consecutive sequence numbers, one SSRC, one payload type and timestamps
// that step by one packet's samples, and AAC marks every packet.
TEST_P(CallAudio, ToneCrossesTheCallBothWays) {
  const call_row &r = GetParam();
  std::string mic = (root / "mic.wav").string(), speaker = (root / "speaker.wav").string();
  std::string peer_tone = (root / "peer_tone.wav").string(), heard = (root / "peer_heard.wav").string();
  wav_file_write(mic, tone_sine(MIC_HZ, 48000, 120, 8000), 48000);
  wav_file_write(peer_tone, tone_sine(PEER_HZ, r.rate, 4, 8000), r.rate);

  std::vector<std::string> peer = {"--duration", "7", "--received-wav", heard};
  if (!r.echo) peer.insert(peer.end(), {"--send-wav", peer_tone, "--send-delay", "1"});
  ASSERT_NE(start_call(r, {"--audio-device-io", "clock_wav", "--audio-wav-in", mic, "--audio-wav-out", speaker}, peer),
            0);
  ASSERT_TRUE(wait_for([&] { return !peer_lines("\"done\"").empty(); }, 120, "the peer's end"));

  // The RTP as the peer received it.
  std::vector<std::string> packets = peer_lines("\"seq\"");
  ASSERT_GE(packets.size(), 100u) << read_file(root / "peer.jsonl");
  EXPECT_TRUE(peer_lines("\"refused\"").empty()) << peer_lines("\"refused\"").at(0);
  // A busy machine may drop a datagram on loopback; the numbering around a
  // gap still holds: the timestamp moves by one packet's step for each
  // sequence number.
  int breaks = 0;
  size_t lost = 0;
  for (size_t i = 1; i < packets.size(); i++) {
    const std::string &a = packets[i - 1], &b = packets[i];
    uint16_t seq_step = static_cast<uint16_t>(static_cast<uint16_t>(number_after(b, "seq")) -
                                              static_cast<uint16_t>(number_after(a, "seq")));
    uint32_t ts_step = static_cast<uint32_t>(number_after(b, "ts")) - static_cast<uint32_t>(number_after(a, "ts"));
    bool in_order = seq_step >= 1 && seq_step <= 50 && ts_step == seq_step * r.clock_step &&
                    number_after(a, "ssrc") == number_after(b, "ssrc") && number_after(a, "pt") == number_after(b, "pt");
    lost += seq_step > 1 && seq_step <= 50 ? seq_step - 1 : 0;
    if (!in_order && breaks++ < 3) ADD_FAILURE() << "after " << a << "\n came " << b;
    if (number_after(b, "marker") != (r.codec == 7 || r.codec == 12 ? 1 : 0) && breaks++ < 3) ADD_FAILURE() << "marker " << b;
  }
  RecordProperty("lost_on_loopback", std::to_string(lost));
  EXPECT_LT(lost, packets.size() / 5) << "most packets reach the peer";
  if (r.codec == 2 || r.codec == 3 || r.codec == 4) {
    EXPECT_EQ(number_after(packets[0], "pt"), r.codec == 2 ? 8 : r.codec == 3 ? 0 : 9);
  }
  // Sealed payloads are padded to whole blocks, and only those that need it.
  EXPECT_EQ(number_after(packets[0], "padding"), r.keyed && static_cast<int>(number_after(packets[0], "size")) % 16 != 0);

  if (r.to_peer_db > 0) {
    double to_peer = tone_snr_db(wav_file_read(heard), MIC_HZ, r.rate);
    RecordProperty("to_peer_snr_db", std::to_string(to_peer));
    EXPECT_GE(to_peer, r.to_peer_db) << "the core's tone as the peer decoded it";
  }
  double from_peer = tone_snr_db(wav_samples_so_far(read_file(speaker)), r.echo ? MIC_HZ : PEER_HZ, 48000);
  RecordProperty("from_peer_snr_db", std::to_string(from_peer));
  if (r.from_peer_db > 0) {
    EXPECT_GE(from_peer, r.from_peer_db) << "what the core played of the peer's audio\n" << log_tail();
  }
}

// Parameters as the service signals them.
#define ILBC "[(s.PAYLOAD_TYPE, 98), (s.FRAME_SIZE, 20)]"
#define AAC_TX "[(s.PAYLOAD_TYPE, 96), (s.BITRATE, 64000), (s.FRAME_SIZE, 10)]"
#define AAC_RX "[(s.PAYLOAD_TYPE, 96), (s.STREAM_MUX_CONFIG, bytes.fromhex('4001731a00ff00'))]"

INSTANTIATE_TEST_SUITE_P(
    codecs, CallAudio,
    ::testing::Values(
        call_row{"alaw", 2, "alaw", 8000, 160, false, false, "quorvane-c-audio", G711(8), G711(8), 39.9, 36.1},
        call_row{"alaw_keyed", 2, "alaw", 8000, 160, true, false, "quorvane-c-audio", G711(8), G711(8), 39.9, 36.1},
        call_row{"ulaw", 3, "ulaw", 8000, 160, false, false, "quorvane-c-audio", G711(0), G711(0), 42.8, 42.2},
        call_row{"ulaw_keyed", 3, "ulaw", 8000, 160, true, false, "quorvane-c-audio", G711(0), G711(0), 42.8, 42.2},
        call_row{"g722", 4, "g722", 16000, 160, false, false, "quorvane-c-audio", G722, G722, 46.3, 53.7},
        call_row{"g722_keyed", 4, "g722", 16000, 160, true, false, "quorvane-c-audio", G722, G722, 46.3, 53.7},
        call_row{"g722_webrtc", 4, "g722", 16000, 160, false, false, "quorvane-c-audio-webrtc", G722, G722, 43.1, 53.8},
        call_row{"ilbc", 9, "ilbc", 8000, 160, false, true, "quorvane-c-audio", ILBC, ILBC, 21.3, 23.3},
        call_row{"ilbc_keyed", 9, "ilbc", 8000, 160, true, true, "quorvane-c-audio", ILBC, ILBC, 21.3, 23.3},
        // The peer echoes the core's AAC-LD packets (it decodes no AAC), so
        // the core's own encoder and decoder carry the tone both ways.
        call_row{"aac_ld", 7, "aac", 48000, 900, false, true, "quorvane-c-audio", AAC_TX, AAC_RX, -1, 74.5}),
    [](const auto &info) { return std::string(info.param.name); });

// 20 ms blocks of the speaker's recording that carry sound.
size_t loud_blocks(const std::vector<int16_t> &x, uint32_t rate) {
  const size_t block = rate / 50;
  size_t loud = 0;
  for (size_t b = 0; b + block <= x.size(); b += block) {
    double energy = 0;
    for (size_t i = b; i < b + block; i++) energy += static_cast<double>(x[i]) * x[i];
    loud += energy / block > 1000.0 * 1000.0 ? 1 : 0;
  }
  return loud;
}

// The peer's A-law tone as plain RTP with padding, as an RFC 3550 sender
// may send it, through a network that loses, delays, reorders and
// duplicates, with a new source, a jump of the numbering and half a second
// of silence on the way. The padding never plays (played whole, its bytes
// are loud samples in every packet: -4 dB), and the tone plays on after
// each change of the stream, as cleanly as an unimpaired call's.
TEST_F(CallAudioFixture, ThePeersPaddedTonePlaysOnThroughItsStreamsFaults) {
  const call_row call{"alaw", 2, "alaw", 8000, 160, false, false, "quorvane-c-audio", G711(8), G711(8), -1, -1};
  std::string mic = (root / "mic.wav").string(), speaker = (root / "speaker.wav").string();
  std::string peer_tone = (root / "peer_tone.wav").string();
  wav_file_write(mic, tone_sine(MIC_HZ, 48000, 120, 8000), 48000);
  wav_file_write(peer_tone, tone_sine(PEER_HZ, 8000, 4, 8000), 8000);
  const std::vector<std::string> peer = {
      "--duration", "6", "--send-wav", peer_tone, "--send-delay", "1", "--pad", "7", "--seed", "5", "--loss", "0.03",
      "--jitter-ms", "30", "--duplicate", "20", "--duplicate", "21", "--swap", "40", "--silence-at", "60",
      "--seq-jump-at", "100", "--ssrc-change-at", "140"};
  ASSERT_NE(start_call(call, {"--audio-device-io", "clock_wav", "--audio-wav-in", mic, "--audio-wav-out", speaker},
                       peer),
            0);
  ASSERT_TRUE(wait_for([&] { return !peer_lines("\"done\"").empty(); }, 120, "the peer's end"));
  const std::vector<int16_t> played = wav_samples_so_far(read_file(speaker));
  const double from_peer = tone_snr_db(played, PEER_HZ, 48000);
  RecordProperty("from_peer_snr_db", std::to_string(from_peer));
  EXPECT_GE(from_peer, 36.1) << "the first run's figure less 1 dB\n" << log_tail();
  // 200 packets less the silence and the losses; a stream that stopped
  // playing at one of its changes leaves far fewer.
  const size_t sent_packets = static_cast<size_t>(number_after(peer_lines("\"done\"").at(0), "sent"));
  EXPECT_GE(loud_blocks(played, 48000), sent_packets * 8 / 10) << "of " << sent_packets << " sent\n" << log_tail();
}

}  // namespace
