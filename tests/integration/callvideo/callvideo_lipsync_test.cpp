// Lip sync in a call through the real core (a test build whose sound
// devices are clock-paced without a sound system): the media peer sends the
// call's audio and video captured together, with sender reports whose NTP
// clocks put the video a known offset away from the audio, or let it drift.
// The stand-in engine takes the lip-sync targets the core hands it for the
// receiving stream; the core's log says how the target moved when the
// reports became its source, and which latency floor the audio took.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/integration/callvideo/looping_engine.h"
#include "tests/support/ffmpeg_rtp_receiver.h"
#include "tests/support/free_port.h"
#include "tests/support/test_process.h"

namespace {

using std::chrono::milliseconds;

struct offset_row {
  const char *name;
  double offset_ms;  // the video reports' NTP clock ahead of the audio's
  double drift_ms;   // and more at every report
  int floor_raised;  // the audio's latency floor rises above 30 ms (1), stays (0), either (-1)
  int alarm;         // the video is reported unreasonably offset (1), never (0), either (-1)
};
void PrintTo(const offset_row &r, std::ostream *os) { *os << r.name; }

class CallLipSync : public EngineCallFixture, public ::testing::WithParamInterface<offset_row> {
 protected:
  void SetUp() override {
    EngineCallFixture::SetUp();
    install("quorvane-c-audio");
  }
  std::string log_tail() const {
    std::string log = out();
    return log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  }
  std::string audio_hex(int peer_port, int local_port) const {
    const char *g711 = "[(s.PAYLOAD_TYPE, 8), (s.SAMPLE_RATE, 8000), (s.BITRATE, 64000), (s.FRAME_SIZE, 20)]";
    return split_lines(python_output(std::string("import sys\nsys.path.insert(0, '") + QZ_SOURCE_DIR +
                                         "/tools/service')\nimport scenarios_calls as s\n"
                                         "p = " + g711 + "\n"
                                         "print(s.audio_call('127.0.0.1', int(sys.argv[1]), int(sys.argv[2]), 2, p, p).hex())",
                                     {std::to_string(peer_port), std::to_string(local_port)}))
        .at(0);
  }
};

// The number that follows a text in a line.
double number_in(const std::string &line, const std::string &text) {
  const size_t at = line.find(text);
  return at == std::string::npos ? -99999 : std::stod(line.substr(at + text.size()));
}

TEST_P(CallLipSync, TheTargetFollowsTheReportedOffset) {
  const offset_row &r = GetParam();
  const int audio_local = free_rtp_port(), audio_peer = free_rtp_port(), tx_local = free_rtp_port(),
            tx_peer = free_rtp_port(), rx_local = free_rtp_port(), rx_peer = free_rtp_port();
  std::vector<int> pairs = {audio_local, audio_peer, tx_local, tx_peer, rx_local, rx_peer};
  std::sort(pairs.begin(), pairs.end());
  ASSERT_TRUE(pairs[0] > 0 && std::adjacent_find(pairs.begin(), pairs.end()) == pairs.end()) << "six port pairs";
  Service service = start_service({"--update-hex", audio_hex(audio_peer, audio_local), "--on-action",
                                   "ATTACH_DEVICE:" + streams_hex(tx_peer, tx_local, rx_peer, rx_local, "")});
  start_core(service.address, service, {"--debug", "ALL=3,PAUDIO=4", "--audio-device-io", "null_audio"}, "quorvane-c-audio");
  looping_engine engine;
  engine.loop = false;
  ASSERT_TRUE(attach(engine, 60));
  ASSERT_TRUE(wait_out("Receive audio on port " + std::to_string(audio_local), 60));

  test_process peer_role(peer("lipsync", {"--port", std::to_string(audio_local), "--source-port",
                                          std::to_string(audio_peer), "--video-port", std::to_string(rx_local),
                                          "--video-source-port", std::to_string(rx_peer), "--fps", "15",
                                          "--video-ntp-offset-ms", std::to_string(r.offset_ms), "--ntp-drift-ms",
                                          std::to_string(r.drift_ms), "--duration", "16"}));
  peer_role.close_input();
  ASSERT_TRUE(wait_for([&] {
    engine.step(milliseconds(20));
    peer_role.pump(0);
    return peer_role.output.find("\"done\"") != std::string::npos;
  }, 60, "the peer's call")) << peer_role.output;
  // Targets reach the engine for the receiving stream all along the call.
  ASSERT_GT(engine.targets.size(), 50u);
  EXPECT_GE(engine.targets.back().at - engine.targets.front().at, std::chrono::seconds(8));
  std::vector<std::string> changes, back, floors, alarms;
  for (const std::string &line : split_lines(out())) {
    if (line.find("Video unreasonably offset from audio") != std::string::npos) alarms.push_back(line);
    if (line.find("Lipsync source has changed from RX RTP to RTCP") != std::string::npos) changes.push_back(line);
    if (line.find("Lipsync source has changed from RTCP to RX RTP") != std::string::npos) back.push_back(line);
    if (line.find("Forcing a minimum audio latency of") != std::string::npos) floors.push_back(line);
  }
  if (r.alarm >= 0) {
    EXPECT_EQ(!alarms.empty(), r.alarm == 1) << log_tail();
  }
  if (r.alarm == 1) {
    // Reports that put the video too far behind are not followed. While no
    // audio came for a tenth of a second (a stall of a loaded machine) the
    // offset cannot be judged and the reports lead for that moment, so each
    // turn to them must be undone.
    EXPECT_EQ(changes.size(), back.size()) << log_tail();
    return;
  }
  // Once both streams' reports came, they are the source; the target moves
  // by the offset they carry from where arrival times put it (which counts
  // the engine's 75 ms of processing).
  ASSERT_FALSE(changes.empty()) << log_tail();
  const double jump = number_in(changes.front(), "jumped by ");
  EXPECT_NEAR(jump, -75 - r.offset_ms, 30) << changes.front();
  // The audio's latency floor follows what the video needs, which is how
  // far its reports put it behind the audio: above the 30 ms of audio
  // alone, in steps of ten, at most 400. Video in step or ahead needs
  // nothing, however long the audio waits in its jitter buffer.
  bool raised = false;
  for (const std::string &line : floors) {
    const double floor = number_in(line, "latency of ");
    EXPECT_EQ(static_cast<int>(floor) % 10, 0) << line;
    EXPECT_LE(floor, 400) << line;
    raised = raised || floor > 30;
  }
  if (r.floor_raised >= 0) {
    EXPECT_EQ(raised, r.floor_raised == 1) << log_tail();
  }
  if (r.drift_ms != 0) {
    // A video clock that runs away from the local one between two reports
    // is refused, and arrival times become the source again.
    EXPECT_NE(out().find("Invalid video RTCP NTP timestamps"), std::string::npos) << log_tail();
    EXPECT_FALSE(back.empty()) << log_tail();
  }
}

INSTANTIATE_TEST_SUITE_P(offsets, CallLipSync,
                         ::testing::Values(offset_row{"none", 0, 0, 0, 0}, offset_row{"ahead_200", 200, 0, 0, 0},
                                           offset_row{"behind_200", -200, 0, 1, 0},
                                           offset_row{"behind_300", -300, 0, -1, -1},
                                           offset_row{"behind_500", -500, 0, -1, 1},
                                           offset_row{"drifting_2s", 0, 2000, -1, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
