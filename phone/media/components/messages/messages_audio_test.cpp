// A video message's audio through the whole media session: the player
// fetches the file from an HTTP peer on 127.0.0.1:8181 (in a private
// network namespace, as the port is fixed), the Audio component takes its
// RTP on the loopback port and plays it on the clock-paced WAV device, and
// the played timestamps come back to the phone loop until the last one
// stops the audio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spandsp.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "codecs/audio/generic/audio_codec_configure.h"
#include "codecs/generic/codec_config.h"
#include "codecs/io/audio/io_clock_device.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/audio/audio_component.h"
#include "phone/media/components/messages/messages_component.h"
#include "phone/media/io/io_hollin.h"
#include "phone/media/phone_media.h"
#include "phone/net/http/http.h"
#include "phone/resources/presource.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_snr.h"
#include "tests/support/vvm_peer.h"
#include "tests/support/wav_file.h"

extern const char *audio_econ_name;

namespace {

constexpr int PACKETS = 150;  // 3 s of 20 ms

// A 500 Hz tone as G.711 mu-law in 20 ms packets.
vvm_file_spec tone_message() {
  codec_config_t set{};
  EXPECT_EQ(audio_codec_config_build(0, 8000, 64000, 20, &set), ERROR_SUCCESS);
  vvm_file_spec f;
  f.audio_params.resize(512);
  size_t n = f.audio_params.size();
  EXPECT_EQ(codec_config_blob(&set, f.audio_params.data(), &n), ERROR_SUCCESS);
  f.audio_params.resize(n);
  const std::vector<int16_t> pcm = tone_sine(500, 8000, PACKETS * 0.02, 8000);
  for (int i = 0; i < PACKETS; i++) {
    std::vector<uint8_t> coded(160);
    for (size_t k = 0; k < coded.size(); k++) coded[k] = linear_to_ulaw(pcm[static_cast<size_t>(i) * 160 + k]);
    f.packets.push_back({0x31, static_cast<uint64_t>(i) * 20000, coded});
  }
  for (int i = 0; i < 10; i++) f.index_packets.push_back(static_cast<uint32_t>(i * PACKETS / 10));
  return f;
}

TEST(MessagesAudio, TheMessagesAudioPlaysThroughTheAudioComponentUntilItsLastFrame) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  vvm_nginx peer;
  ASSERT_TRUE(peer.ok) << "nginx did not start on 127.0.0.1:8181";
  peer.put("m.vvm", vvm_build(tone_message()));
  temp_dir dir("qzvmaudio");
  const std::string speaker = dir.path + "/spk.wav";
  io_hollin_device_io = "clock_wav";
  io_clock_wav_input = nullptr;
  io_clock_wav_output = speaker.c_str();
  audio_econ_name = "trivial";
  ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
  ASSERT_TRUE(model_create_read_id_only());
  ASSERT_TRUE(http_create());
  ASSERT_EQ(presource_load_archives(), ERROR_SUCCESS);
  ASSERT_TRUE(phone_media_create());
  // What the media controller hands the session at every step.
  audio_config_t config{3, 0, AUDIO_TONE_NONE, 10};
  ASSERT_TRUE(phone_media_update_audio_config(&config));

  log_capture log;
  int events[2];
  ASSERT_EQ(pipe2(events, O_CLOEXEC | O_NONBLOCK), 0);
  phone_media_start_messages(htonl(INADDR_LOOPBACK), false, "/m.vvm", events[1]);
  std::vector<uint32_t> seen;
  std::vector<int64_t> played;
  bool was_playing = false, stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    qzloop_step(ploop_get(), 5);
    uint64_t address;
    while (read(events[0], &address, sizeof address) == static_cast<ssize_t>(sizeof address)) {
      const auto *e = reinterpret_cast<const messages_event *>(address);
      if (e->type != MESSAGES_EVENT_PICTURE) seen.push_back(e->type);
    }
    int64_t ts;
    while (phone_media_get_audio_playout_ts(&ts)) {
      played.push_back(ts);
      was_playing = true;
    }
    // The last played frame stopped the audio by itself.
    stopped = was_playing && !audio_get_open_status();
  }
  ASSERT_TRUE(stopped) << played.size() << " frames played";
  EXPECT_EQ(seen, (std::vector<uint32_t>{MESSAGES_EVENT_PLAYING, MESSAGES_EVENT_END}));
  // The frames came out in order up to the last packet's; the session's
  // mailbox keeps only the newest few, so some may go unseen here.
  ASSERT_FALSE(played.empty());
  for (size_t i = 1; i < played.size(); i++) EXPECT_GE(played[i], played[i - 1]) << i;
  // From its very first packet: the player waits for the Audio component's
  // socket before its first burst.
  EXPECT_TRUE(log.has("First audio packet received")) << "no audio reached lip sync";
  EXPECT_EQ(log.count("(Ts=160)"), 1) << "the message's first packet was lost";
  EXPECT_GE(played.back(), 160 * PACKETS);
  EXPECT_LE(played.back(), 160 * PACKETS + 160);

  // All of it sounds, with G.711's quality.
  const std::vector<int16_t> heard = wav_file_read(speaker);
  size_t loud_blocks = 0;
  for (size_t b = 0; b + 480 <= heard.size(); b += 480) {
    double energy = 0;
    for (size_t i = b; i < b + 480; i++) energy += static_cast<double>(heard[i]) * heard[i];
    if (energy / 480 > 2000.0 * 2000.0) loud_blocks++;
  }
  RecordProperty("loud_blocks", static_cast<int>(loud_blocks));
  EXPECT_GE(loud_blocks, static_cast<size_t>(PACKETS * 2 * 93 / 100));
  EXPECT_GE(tone_snr_db(heard, 500, 48000), 30.0);
  phone_media_stop_messages();
  close(events[0]);
  close(events[1]);
}

}  // namespace
