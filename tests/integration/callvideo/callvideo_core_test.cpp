// The real core in a video call the stand-in service signals once a video
// engine is attached: the engine is a stand-in on the core's own sockets
// that takes both streams up and sends every received packet back as the
// sending stream, and the media peer plays an x264 clip as RTP, receives
// the core's stream into an Annex B file and sends a receiver's feedback.
// ffmpeg decodes what came back; the feedback and the requests for intra
// pictures of each side reach the other unchanged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/integration/callvideo/looping_engine.h"
#include "tests/integration/callvideo/video_call_fixture.h"
#include "tests/support/fake_video_engine.h"
#include "tests/support/ffmpeg_frames.h"
#include "tests/support/ffmpeg_rtp_receiver.h"
#include "tests/support/free_port.h"
#include "tests/support/hex_text.h"
#include "tests/support/test_process.h"

namespace {

using std::chrono::milliseconds;

// Peer roles' JSON lines that hold a text.
std::vector<std::string> lines_with(const std::string &output, const std::string &text) {
  std::vector<std::string> found;
  for (const std::string &line : split_lines(output))
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

struct loss_row {
  const char *name;
  double loss;
  bool keyed;  // the streams carry a media key: the peer cannot decode them
};
constexpr const char *KEY = "2b7e151628aed2a6abf7158809cf4f3c";
void PrintTo(const loss_row &r, std::ostream *os) { *os << r.name; }

class CallVideo : public EngineCallFixture, public ::testing::WithParamInterface<loss_row> {};

// The clip crosses the core both ways: with no loss ffmpeg decodes every
// picture of the source from what the peer received; with the peer's
// seeded loss the packets that were played reach the peer and no others,
// and the engine's picture requests reach the peer's RTCP port; with a
// media key the engine's descriptors carry it and the core's log does not.
// Every time a PLI, an old FIR and a feedback FIR of the peer about the
// core's stream reach the engine byte for byte on the sending stream, the
// engine's acknowledgements and fast update reach the service, and the
// service's fast update reaches the engine.
TEST_P(CallVideo, H264CrossesTheCoreBothWaysWithFeedback) {
  const loss_row &r = GetParam();
  const std::string source = (root / "source.264").string(), arrived = (root / "arrived.264").string();
  std::string said;
  ASSERT_TRUE(ffmpeg_x264_clip(source, 30, &said)) << said;
  std::vector<std::string> expected = ffmpeg_picture_hashes(source);
  ASSERT_EQ(expected.size(), 30u);

  // Each side's RTP port has a free odd neighbour for its RTCP.
  const int tx_local = free_rtp_port(), tx_peer = free_rtp_port(), rx_local = free_rtp_port(),
            rx_peer = free_rtp_port(), control = free_udp_port();
  ASSERT_TRUE(tx_local && tx_peer && rx_local && rx_peer && control > 0);
  std::vector<int> pairs = {tx_local, tx_peer, rx_local, rx_peer};
  std::sort(pairs.begin(), pairs.end());
  ASSERT_EQ(std::adjacent_find(pairs.begin(), pairs.end()), pairs.end()) << "four port pairs";
  // The streams come once the engine is attached, and the service asks for
  // an intra picture once the engine took them up.
  Service service = start_service(
      {"--on-action", "ATTACH_DEVICE:" + streams_hex(tx_peer, tx_local, rx_peer, rx_local, r.keyed ? KEY : ""),
       "--on-action", "MEDIA_STREAM_ACK:" + fast_update_hex()});
  start_core(service.address, service, {"--debug", "ALL=3"});

  looping_engine engine;
  ASSERT_TRUE(attach(engine, 120));
  EXPECT_FALSE(engine.lost);
  // The descriptor carries the codec, the key (or says there is none) and
  // the parameters; the key is in no line of the core's log.
  EXPECT_EQ(be32(&engine.last_config[20]), CODEC_H264);
  EXPECT_EQ(be32(&engine.last_config[24]), r.keyed ? 1u : 0u);
  if (r.keyed) {
    EXPECT_EQ(hex_text(std::vector<uint8_t>(&engine.last_config[28], &engine.last_config[44])), KEY);
  }
  EXPECT_GT(be32(&engine.last_config[44]), 0u);

  test_process receiver(peer("receive", {"--port", std::to_string(tx_peer), "--output", arrived, "--duration", "120",
                                         "--control-port", std::to_string(control)}));
  ASSERT_TRUE(receiver.wait_for("listening")) << receiver.output;
  std::vector<std::string> play_args = {"--port",      std::to_string(rx_local), "--source-port",
                                        std::to_string(rx_peer), "--rtcp-port", std::to_string(rx_peer + 1),
                                        "--annexb",    source,                   "--fps",
                                        "15",          "--gap-ms",               "2",
                                        "--rtcp-linger", "4"};
  if (r.loss > 0) play_args.insert(play_args.end(), {"--loss", std::to_string(r.loss), "--seed", "11"});
  test_process player(peer("play", play_args));
  player.close_input();
  auto run_engine = [&](const std::function<bool()> &done, int seconds, const std::string &what) {
    return wait_for([&] {
      engine.step(milliseconds(20));
      player.pump(0);
      receiver.pump(0);
      return done();
    }, seconds, what);
  };
  ASSERT_TRUE(run_engine([&] { return player.output.find("\"done\"") != std::string::npos; }, 120, "the played clip"))
      << player.output;

  // The peer's feedback about the core's stream, from its RTCP port to the
  // core's.
  test_process feedback(peer("feedback", {"--port", std::to_string(tx_local + 1), "--source-port",
                                          std::to_string(tx_peer + 1)}));
  ASSERT_TRUE(feedback.wait_for("feedback_ready")) << feedback.output;
  for (const char *kind : {"pli", "fir", "psfb_fir"}) {
    size_t before = engine.rtcp.size();
    feedback.send(std::string("{\"compound\": [{\"kind\": \"") + kind + "\"}]}\n");
    const size_t said_before = lines_with(feedback.output, "rtcp_sent").size();
    ASSERT_TRUE(feedback.pump_until([&] { return lines_with(feedback.output, "rtcp_sent").size() > said_before; },
                                    std::chrono::seconds(30)))
        << "the peer never said it sent the " << kind << ": " << feedback.output;
    std::string sent = lines_with(feedback.output, "rtcp_sent").back();
    sent = sent.substr(sent.find(": \"") + 3);
    sent = sent.substr(0, sent.find('"'));
    bool found = false;
    ASSERT_TRUE(run_engine([&] {
      for (size_t i = before; i < engine.rtcp.size() && !found; i++)
        found = engine.rtcp[i].first == engine.tx_id && hex_text(engine.rtcp[i].second) == sent;
      return found;
    }, 30, std::string("the peer's ") + kind + " at the engine"));
  }

  // Intra pictures asked for both ways: the service's request for the
  // sending stream reaches the engine, the engine's for the receiving one
  // reaches the service, as do its acknowledgements of both streams.
  ASSERT_TRUE(run_engine([&] {
    return std::find(engine.fast_updates.begin(), engine.fast_updates.end(), engine.tx_id) != engine.fast_updates.end();
  }, 60, "the service's fast update at the engine"));
  EXPECT_TRUE(wait_records(service, "1795 MEDIA_STREAM_ACK", 2, 30));
  engine.send_empty(FRAME_FAST_UPDATE, engine.rx_id);
  EXPECT_TRUE(wait_records(service, "1794 MEDIA_VIDEO_FAST_UPDATE", 1, 30));
  for (const std::string &line : split_lines(out())) {
    std::string upper = KEY;
    for (char &c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(line.find(KEY), std::string::npos) << line;
    EXPECT_EQ(line.find(upper), std::string::npos) << line;
  }

  // Everything looped has reached the peer.
  send_udp(control, "{\"stop\": true}");
  ASSERT_TRUE(run_engine([&] { return receiver.output.find("\"done\"") != std::string::npos; }, 60,
                         "the receiver's end"))
      << receiver.output;
  EXPECT_FALSE(engine.lost);
  std::vector<std::string> sent = lines_with(player.output, "\"sent\""),
                           received = lines_with(receiver.output, "\"received\"");
  ASSERT_GT(sent.size(), 30u);
  EXPECT_EQ(engine.looped, sent.size()) << "every played packet reached the engine";
  EXPECT_EQ(received.size(), sent.size()) << "every looped packet reached the peer";
  if (r.keyed) {
    // Sealed payloads, passed on as they came.
  } else if (r.loss == 0) {
    EXPECT_EQ(ffmpeg_picture_hashes(arrived), expected);
    EXPECT_EQ(engine.plis_sent, 0u);
  } else {
    // The sequence gaps the peer saw are the packets it dropped itself.
    double gaps = 0;
    for (const std::string &line : lines_with(receiver.output, "\"gap\"")) gaps += number_after(line, "gap");
    double first = number_after(sent.front(), "seq"), last = number_after(sent.back(), "seq");
    EXPECT_EQ(gaps, last - first + 1 - static_cast<double>(sent.size()));
    ASSERT_GT(engine.plis_sent, 0u);
    // The engine's requests come out of the receiving stream's RTCP port.
    std::vector<std::string> asked = lines_with(player.output, "\"fmt\": 1");
    EXPECT_FALSE(asked.empty()) << player.output;
    for (const std::string &line : asked) EXPECT_NE(line.find("\"pt\": 206"), std::string::npos) << line;
  }
  EXPECT_EQ(player.wait_exit(), 0) << player.output;
}

class CallVideoOrder : public EngineCallFixture {};

// The service may signal the video streams before an engine attaches (the
// user interface starts, or starts again, during a call). Once the engine
// attaches it gets both streams and their acknowledgements reach the
// service, though no stream changed after the attach.
TEST_F(CallVideoOrder, StreamsSignalledBeforeTheEngineStartOnAttach) {
  const int tx_local = free_rtp_port(), tx_peer = free_rtp_port(), rx_local = free_rtp_port(),
            rx_peer = free_rtp_port();
  ASSERT_TRUE(tx_local && tx_peer && rx_local && rx_peer);
  // A tone item after the streams: its log line says the core has read them.
  const std::string tone_null = "000005800000000400000000";
  Service service = start_service({"--update-hex", streams_hex(tx_peer, tx_local, rx_peer, rx_local, "") + tone_null});
  start_core(service.address, service, {"--debug", "ALL=3"});
  ASSERT_TRUE(wait_out("MEDIA_TONE: NULL", 60));
  // A few of the core's steps go by with the streams and no engine.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  looping_engine engine;
  ASSERT_TRUE(attach(engine, 60));
  EXPECT_FALSE(engine.lost);
  EXPECT_EQ(be32(&engine.last_config[20]), CODEC_H264);
  ASSERT_TRUE(wait_acks(engine, service, 2));
}

// An engine that goes during the call (the user interface restarting)
// leaves the video to the next one: it gets both streams and takes them up.
TEST_F(CallVideoOrder, AnEngineThatAttachesAgainGetsTheStreams) {
  Service service = start_video_call();
  {
    looping_engine first;
    ASSERT_TRUE(attach(first, 60));
    ASSERT_TRUE(wait_acks(first, service, 2));
  }
  ASSERT_TRUE(wait_out("Softclient-video is disconnected", 30));
  looping_engine again;
  ASSERT_TRUE(attach(again, 60));
  EXPECT_EQ(be32(&again.last_config[20]), CODEC_H264);
  ASSERT_TRUE(wait_acks(again, service, 4));
}

// The time of day of a core's log line, in seconds; -1 without one.
double log_seconds(const std::string &line) {
  for (size_t i = 0; i + 20 <= line.size(); i++) {
    int y, mo, d, h, mi;
    double sec;
    int used = 0;
    if (line[i + 4] == '-' && line[i + 7] == '-' && line[i + 10] == ' ' &&
        sscanf(line.c_str() + i, "%4d-%2d-%2d %2d:%2d:%lf%n", &y, &mo, &d, &h, &mi, &sec, &used) == 6 && used >= 20)
      return h * 3600.0 + mi * 60.0 + sec;
  }
  return -1;
}

class CallVideoControl : public EngineCallFixture {};

// A burst of the engine's control frames is taken at most five a step of
// the core's phone loop (a hundred milliseconds apart): the rest wait for
// the next steps and none is lost. A frame about a stream the call does not
// have is logged and dropped.
TEST_F(CallVideoControl, ABurstGoesFiveAStepAndAStaleStreamIsDropped) {
  Service service = start_video_call();
  looping_engine engine;
  ASSERT_TRUE(attach(engine, 60));
  ASSERT_TRUE(wait_acks(engine, service, 2));

  constexpr size_t BURST = 12;
  constexpr int STALE = 200;
  ASSERT_NE(engine.rx_id, STALE);
  ASSERT_NE(engine.tx_id, STALE);
  for (size_t i = 0; i < BURST; i++) {
    if (i == BURST / 2) engine.send_empty(FRAME_FAST_UPDATE, STALE);
    engine.send_empty(FRAME_FAST_UPDATE, engine.rx_id);
  }
  ASSERT_TRUE(wait_for([&] {
    engine.step(milliseconds(20));
    return records(service, "1794 MEDIA_VIDEO_FAST_UPDATE").size() >= BURST;
  }, 60, "every fast update of the burst at the service"));
  EXPECT_TRUE(wait_out("Received control message for stale stream (id=200, type=53)", 30));
  EXPECT_EQ(records(service, "1794 MEDIA_VIDEO_FAST_UPDATE").size(), BURST);

  // The core's lines about the burst, grouped by the steps that took them:
  // lines of one step follow each other closely, steps are far apart. A
  // slow step may look like two groups, never like one larger than five.
  std::vector<double> at;
  for (const std::string &line : split_lines(out()))
    if (line.find("stream requires a fast update request") != std::string::npos) at.push_back(log_seconds(line));
  ASSERT_EQ(at.size(), BURST) << out().substr(0, 20000);
  std::vector<size_t> groups = {1};
  for (size_t i = 1; i < at.size(); i++) {
    ASSERT_GE(at[i], 0) << "a time on every line";
    if (at[i] - at[i - 1] > 0.005)
      groups.push_back(1);
    else
      groups.back()++;
  }
  for (size_t g : groups) EXPECT_LE(g, 5u) << "lines of one step";
  EXPECT_GE(groups.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(loss, CallVideo, ::testing::Values(loss_row{"none", 0, false}, loss_row{"seeded", 0.05, false},
                                                           loss_row{"keyed", 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
