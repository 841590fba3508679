// The video-mail player against real HTTP peers (nginx, and a Python server
// that stalls or closes early) on the fixed port 8181, each test in its own
// network namespace; the message audio is caught on the fixed loopback
// ports where the Audio component would take it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/lipsync/lipsync.h"
#include "base/qzloop/qzloop.h"
#include "codecs/audio/generic/audio_codec_configure.h"
#include "codecs/generic/codec_config.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/messages/messages_component.h"
#include "phone/net/http/http.h"
#include "tests/support/h264/h264_annexb.h"
#include "tests/support/h264/h264_encode_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vvm_peer.h"

namespace {

struct datagram {
  uint16_t port;
  std::chrono::steady_clock::time_point at;
  uint16_t seq;
  uint32_t ts;
  uint8_t pt;
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> g711_params() {
  codec_config_t set{};
  EXPECT_EQ(audio_codec_config_build(0, 8000, 64000, 20, &set), ERROR_SUCCESS);
  std::vector<uint8_t> blob(512);
  size_t n = blob.size();
  EXPECT_EQ(codec_config_blob(&set, blob.data(), &n), ERROR_SUCCESS);
  blob.resize(n);
  return blob;
}

// 100 audio packets of 20 ms, packet i filled with byte i; ten seek points.
vvm_file_spec audio_message(int packets = 100) {
  vvm_file_spec f;
  f.audio_params = g711_params();
  for (int i = 0; i < packets; i++)
    f.packets.push_back({0x31, static_cast<uint64_t>(i) * 20000, std::vector<uint8_t>(160, static_cast<uint8_t>(i))});
  for (int i = 0; i < 10; i++) f.index_packets.push_back(static_cast<uint32_t>(i * packets / 10));
  return f;
}

class MessagesPlayer : public ::testing::Test {
 public:
  int pipe_fds[2] = {-1, -1};
  int audio_socks[2] = {-1, -1};
  std::vector<uint32_t> events;
  std::vector<uint64_t> first_ts;
  std::vector<datagram> datagrams;
  std::unique_ptr<log_capture> logs;
  h264_frames pictures;
  std::vector<int64_t> picture_ts;

  // The process-wide parts, once per namespace child.
  void bring_up() {
    static bool up = false;
    if (!up) {
      ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
      ASSERT_TRUE(model_create_read_id_only());
      ASSERT_TRUE(http_create());
      ASSERT_TRUE(messages_init(lipsync_create(), nullptr));
      up = true;
    }
    logs = std::make_unique<log_capture>();
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    const uint16_t ports[2] = {MESSAGES_AUDIO_PORT_A, MESSAGES_AUDIO_PORT_B};
    for (int i = 0; i < 2; i++) {
      audio_socks[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int size = 1 << 20;
      setsockopt(audio_socks[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(ports[i]);
      ASSERT_EQ(bind(audio_socks[i], reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
  }
  void TearDown() override {
    for (int fd : {pipe_fds[0], pipe_fds[1], audio_socks[0], audio_socks[1]})
      if (fd >= 0) close(fd);
  }

  void pump() {
    qzloop_step(ploop_get(), 5);
    uint64_t address;
    while (read(pipe_fds[0], &address, sizeof address) == static_cast<ssize_t>(sizeof address)) {
      const auto *e = reinterpret_cast<const messages_event *>(address);
      if (e->type == MESSAGES_EVENT_PICTURE) {
        // The client shows the picture, then hands it back.
        auto *record = reinterpret_cast<messages_picture *>(address);
        h264_keep_frame(record->picture, 0, &pictures);
        picture_ts.push_back(record->timestamp);
        record->release(record);
        continue;
      }
      events.push_back(e->type);
      first_ts.push_back(e->type == MESSAGES_EVENT_PLAYING ? e->first_timestamp_us : 0);
    }
    for (int i = 0; i < 2; i++) {
      uint8_t buf[2048];
      ssize_t n;
      while ((n = recv(audio_socks[i], buf, sizeof buf, 0)) > 0) {
        if (n < 12) continue;
        datagram d{i ? MESSAGES_AUDIO_PORT_B : MESSAGES_AUDIO_PORT_A, std::chrono::steady_clock::now(),
                   static_cast<uint16_t>(buf[2] << 8 | buf[3]),
                   static_cast<uint32_t>(buf[4]) << 24 | static_cast<uint32_t>(buf[5]) << 16 |
                       static_cast<uint32_t>(buf[6]) << 8 | buf[7],
                   static_cast<uint8_t>(buf[1] & 0x7f), std::vector<uint8_t>(buf + 12, buf + n)};
        datagrams.push_back(std::move(d));
      }
    }
  }
  bool run_until(const std::function<bool()> &done, int ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < deadline) pump();
    return done();
  }
  bool saw(uint32_t type) {
    for (uint32_t e : events)
      if (e == type) return true;
    return false;
  }
  void start(const char *path) {
    events.clear();
    first_ts.clear();
    datagrams.clear();
    messages_start(htonl(INADDR_LOOPBACK), false, path, pipe_fds[1]);
  }
  // The state changes the player logged, as "a->b".
  std::vector<std::string> transitions() {
    std::vector<std::string> out;
    for (const auto &l : logs->take()) {
      int a, b;
      if (sscanf(l.c_str(), "State %d -> %d", &a, &b) == 2) out.push_back(std::to_string(a) + "->" + std::to_string(b));
    }
    return out;
  }
};

TEST_F(MessagesPlayer, AudioOnlyMessageFromNginxPlaysInOrderAtItsPace) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  vvm_nginx peer;
  ASSERT_TRUE(peer.ok) << "nginx did not start on 127.0.0.1:8181";
  bring_up();
  vvm_file_spec f = audio_message();
  f.packets[0].timestamp_us = 0;
  peer.put("m.vvm", vvm_build(f));
  start("/m.vvm");
  ASSERT_TRUE(run_until([&] { return saw(MESSAGES_EVENT_END) || saw(MESSAGES_EVENT_ERROR); }));
  ASSERT_EQ(events, (std::vector<uint32_t>{MESSAGES_EVENT_PLAYING, MESSAGES_EVENT_END}));
  EXPECT_EQ(first_ts[0], 0u);
  // The player tells its end before it takes the state, from its own thread.
  EXPECT_TRUE(run_until([] { return messages_state() == MESSAGES_STATE_ENDED; }, 2000)) << messages_state();
  EXPECT_EQ(transitions(), (std::vector<std::string>{"-1->0", "0->1", "1->2", "2->3", "3->4", "4->6"}));
  run_until([&] { return datagrams.size() >= 100; }, 2000);
  ASSERT_EQ(datagrams.size(), 100u);
  for (size_t i = 0; i < datagrams.size(); i++) {
    const datagram &d = datagrams[i];
    EXPECT_EQ(d.port, MESSAGES_AUDIO_PORT_A);
    EXPECT_EQ(d.pt, 0);
    EXPECT_EQ(static_cast<uint16_t>(d.seq - datagrams[0].seq), i);
    // The first already carries one step of 160 samples.
    EXPECT_EQ(d.ts, 160 * (i + 1));
    ASSERT_EQ(d.payload.size(), 160u);
    EXPECT_EQ(d.payload[0], static_cast<uint8_t>(i));
  }
  auto ms = [&](size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(datagrams[i].at - datagrams[0].at).count();
  };
  // Fifteen at once; then one frame at a time. Each arrival is stamped
  // where the test reads it, so on a loaded machine any of them, the first
  // included, can be stamped late and make a later one look early: the
  // spans are checked at half their frames, which a player that does not
  // pace (all 100 at once) still fails by far.
  EXPECT_LT(ms(14), 14 * 20);
  for (size_t n : {50u, 99u}) EXPECT_GE(ms(n), static_cast<int64_t>(n - 15) * 20 / 2) << n;
}

TEST_F(MessagesPlayer, SecondPeerServesRangesThroughStallsAndReportsAnEarlyClose) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  bring_up();
  const std::string file = vvm_build(audio_message(200));  // beyond the header download
  {
    vvm_python_peer peer(QZ_SOURCE_DIR, "stall", 1);
    ASSERT_TRUE(peer.ok) << "the Python peer did not start";
    peer.put("m.vvm", file);
    start("/m.vvm");
    ASSERT_TRUE(run_until([&] { return saw(MESSAGES_EVENT_END) || saw(MESSAGES_EVENT_ERROR); }));
    EXPECT_EQ(events, (std::vector<uint32_t>{MESSAGES_EVENT_PLAYING, MESSAGES_EVENT_END}));
    run_until([&] { return datagrams.size() >= 200; }, 2000);
    EXPECT_EQ(datagrams.size(), 200u);
  }
  {
    vvm_python_peer peer(QZ_SOURCE_DIR, "close", 1);
    ASSERT_TRUE(peer.ok) << "the Python peer did not start";
    peer.put("m.vvm", file);
    logs->take();
    start("/m.vvm");
    ASSERT_TRUE(run_until([&] { return saw(MESSAGES_EVENT_ERROR); }));
    EXPECT_EQ(events, (std::vector<uint32_t>{MESSAGES_EVENT_STOPPED, MESSAGES_EVENT_PLAYING, MESSAGES_EVENT_ERROR}));
    EXPECT_TRUE(run_until([] { return messages_state() == MESSAGES_STATE_ERROR; }, 2000)) << messages_state();
    EXPECT_TRUE(logs->has("HTTP download failed"));
    EXPECT_TRUE(datagrams.empty());
  }
}

TEST_F(MessagesPlayer, BadFilesGiveTheErrorEventAndNothingElse) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  vvm_nginx peer;
  ASSERT_TRUE(peer.ok) << "nginx did not start on 127.0.0.1:8181";
  bring_up();
  struct bad {
    const char *name;
    std::function<void(vvm_file_spec &)> spoil;
    const char *log;
    bool plays_first;  // the header is sound; the packet is not
  };
  const bad cases[] = {
      {"magic", [](vvm_file_spec &f) { f.magic = 0x5A; }, "Invalid vvm magic (expected=0xA5, actual=0x5A)", false},
      {"version", [](vvm_file_spec &f) { f.version = 2; }, "Invalid vvm version (expected=0x01, actual=0x02)", false},
      {"audio params", [](vvm_file_spec &f) { f.audio_params.resize(513); }, "Audio params larger than expected",
       false},
      {"no index", [](vvm_file_spec &f) { f.index_packets.clear(); }, "Invalid vvm index size", false},
      {"index over 1000",
       [](vvm_file_spec &f) { f.index_packets.assign(1001, 0); }, "Invalid vvm index size", false},
      {"offset in the header", [](vvm_file_spec &f) { f.offsets_override = {5}; }, "Invalid vvm index entry", false},
      {"offset past the end", [](vvm_file_spec &f) { f.offsets_override = {1u << 30}; }, "Invalid vvm index entry",
       false},
      {"huge audio packet", [](vvm_file_spec &f) { f.packets[3].length_override = 3u << 20; },
       "Invalid vvm packet length", true},
      {"audio over 2036", [](vvm_file_spec &f) { f.packets[0].length_override = 2037; }, "Invalid vvm packet length",
       false},
      {"empty header", [](vvm_file_spec &f) { f.packets.clear(), f.index_packets.clear(), f.audio_params.clear(); },
       "Invalid vvm index size", false},
  };
  bool first = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vvm_file_spec f = audio_message(20);
    c.spoil(f);
    peer.put("bad.vvm", vvm_build(f));
    logs->take();
    start("/bad.vvm");
    ASSERT_TRUE(run_until([&] { return saw(MESSAGES_EVENT_ERROR); }, 10000));
    std::vector<uint32_t> want;
    if (!first) want.push_back(MESSAGES_EVENT_STOPPED);
    if (c.plays_first) want.push_back(MESSAGES_EVENT_PLAYING);
    want.push_back(MESSAGES_EVENT_ERROR);
    EXPECT_EQ(events, want);
    EXPECT_TRUE(logs->has(c.log));
    EXPECT_TRUE(run_until([] { return messages_state() == MESSAGES_STATE_ERROR; }, 2000)) << messages_state();
    run_until([] { return false; }, 100);
    EXPECT_EQ(datagrams.size(), c.plays_first ? 3u : 0u);
    first = false;
  }
}

TEST_F(MessagesPlayer, SeekLandsOnTheIndexEntryAndPauseHoldsTheAudio) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  vvm_nginx peer;
  ASSERT_TRUE(peer.ok) << "nginx did not start on 127.0.0.1:8181";
  bring_up();
  peer.put("long.vvm", vvm_build(audio_message(1000)));  // 20 s, entries every 2 s
  start("/long.vvm");
  ASSERT_TRUE(run_until([&] { return datagrams.size() >= 20; }));
  // Each seek restarts the message audio on the other port, from the entry's
  // packet: entry percent x 10 / 100, the last one for 100.
  struct {
    int percent;
    uint32_t packet;
  } seeks[] = {{50, 500}, {100, 900}, {0, 0}, {-5, 0}, {57, 500}};
  uint16_t port = MESSAGES_AUDIO_PORT_A;
  for (const auto &s : seeks) {
    SCOPED_TRACE(s.percent);
    size_t mark = datagrams.size();
    port = port == MESSAGES_AUDIO_PORT_A ? MESSAGES_AUDIO_PORT_B : MESSAGES_AUDIO_PORT_A;
    messages_seek(s.percent);
    const datagram *got = nullptr;
    ASSERT_TRUE(run_until([&] {
      for (size_t i = mark; i < datagrams.size() && !got; i++)
        if (datagrams[i].port == port) got = &datagrams[i];
      return got != nullptr;
    }));
    EXPECT_EQ(got->ts, s.packet * 160 + 160);
    EXPECT_EQ(got->payload[0], static_cast<uint8_t>(s.packet));
  }
  messages_pause();
  // The player's thread sends each event just before it takes the state
  // the event names, so the test waits for the state as well.
  ASSERT_TRUE(run_until([&] { return saw(MESSAGES_EVENT_PAUSED); }));
  EXPECT_TRUE(run_until([] { return messages_state() == MESSAGES_STATE_PAUSED; })) << messages_state();
  run_until([] { return false; }, 100);
  size_t held = datagrams.size();
  run_until([] { return false; }, 300);
  EXPECT_EQ(datagrams.size(), held);
  messages_resume();
  ASSERT_TRUE(run_until([&] { return datagrams.size() > held; }));
  EXPECT_EQ(messages_state(), MESSAGES_STATE_PLAYING);
  messages_stop();
  ASSERT_TRUE(run_until([&] { return saw(MESSAGES_EVENT_STOPPED); }));
  EXPECT_TRUE(run_until([] { return messages_state() == MESSAGES_STATE_IDLE; })) << messages_state();
}

// Audio with H.264 video coded by our encoder, one NAL unit per packet: the
// pictures reach the client identical to the encoder's own reconstruction
// (so at the encoder's PSNR), in order, with their 90 kHz time stamps.
TEST_F(MessagesPlayer, VideoFromOurEncoderDecodesToTheEncodersPictures) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  vvm_nginx peer;
  ASSERT_TRUE(peer.ok) << "nginx did not start on 127.0.0.1:8181";
  bring_up();
  temp_dir dir("qzvvmvideo");
  const int w = 176, h = 144, count = 12;
  auto source = h264_source_frames(dir.path, "testsrc2", w, h, count);
  ASSERT_EQ(source.size(), static_cast<size_t>(count)) << "ffmpeg made no source frames";
  h264_encode_session enc(VIDEO_CODEC_H264, {{"qp", "26"}});
  ASSERT_TRUE(enc.open_ok);
  for (const auto &frame : source) ASSERT_EQ(enc.encode(frame, w, h), ERROR_SUCCESS);
  auto nals = h264_split_annexb(enc.annexb);
  ASSERT_EQ(nals.size(), enc.units.size());
  ASSERT_EQ(enc.frame_ends.size(), static_cast<size_t>(count));
  vvm_file_spec f = audio_message(0);
  f.video_codec = 3;
  size_t nal = 0;
  for (int k = 0; k < count; k++) {
    const uint64_t ts = static_cast<uint64_t>(k) * 40000;
    f.packets.push_back({0x31, ts, std::vector<uint8_t>(160, 0x55)});
    f.packets.push_back({0x31, ts + 20000, std::vector<uint8_t>(160, 0x55)});
    for (; nal < enc.frame_ends[k]; nal++) f.packets.push_back({0x32, ts, nals[nal]});
  }
  f.index_packets = {0};
  peer.put("v.vvm", vvm_build(f));
  start("/v.vvm");
  ASSERT_TRUE(run_until([&] { return saw(MESSAGES_EVENT_END) || saw(MESSAGES_EVENT_ERROR); }));
  EXPECT_EQ(events, (std::vector<uint32_t>{MESSAGES_EVENT_PLAYING, MESSAGES_EVENT_END}));
  run_until([&] { return pictures.frames.size() >= static_cast<size_t>(count); }, 1000);
  // The last picture may wait for a following one that never comes.
  ASSERT_GE(pictures.frames.size(), static_cast<size_t>(count - 1));
  ASSERT_EQ(enc.recon.frames.size(), static_cast<size_t>(count));
  for (size_t k = 0; k < pictures.frames.size(); k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(pictures.frames[k] == enc.recon.frames[k], true);
    EXPECT_EQ(picture_ts[k], static_cast<int64_t>(k) * 3600);
  }
  EXPECT_EQ(datagrams.size(), static_cast<size_t>(2 * count));
}

}  // namespace
