// The real core with a Python video engine on its pcomms sockets, against
// the stand-in service: the engine is identified and attached, gets the
// video call's state, layouts, mutes and slow tracking, moves its camera
// for the local API, asks once to stop screen sharing when its PC input
// goes, and is removed with its link.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/fake_video_engine.h"
#include "tests/support/free_port.h"
#include "tests/support/hex_text.h"
#include "tests/support/process_fixture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

class DeviceVideo : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install("quorvane-c");
    script(bin / "service", std::string("exec python3 ") + QZ_SOURCE_DIR + "/tools/service/service.py \"$@\"");
  }

  std::string address() const {
    pid_t pid = getpid();
    return "127." + std::to_string(64 | ((pid >> 8) & 0x3f)) + "." + std::to_string(pid & 0xff) + ".5";
  }

  void run_core(const std::vector<std::string> &service_extra = {"--calls-scenario", "video_call"}) {
    fs::path folder = root / "service";
    std::vector<std::string> args = {"--address", address(), "--folder", folder.string(), "--ready-file",
                                     (folder / "ready.json").string()};
    args.insert(args.end(), service_extra.begin(), service_extra.end());
    start("service", args);
    ASSERT_TRUE(wait_file(folder / "ready.json"));
    record = folder / "record.jsonl";
    int port = free_tcp_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    pid_t pid = start("quorvane-c",
                      {"--pbx-ip", address(), "--http-ip", "127.0.0.1", "--log-to-stderr", "--debug", "ALL=3,PHONE=4",
                       "--service-ca-file", (folder / "ca.pem").string(), "--client-cert-file",
                       (folder / "client.pem").string(), "--client-key-file", (folder / "client.key").string(),
                       "--control-bind-address", "127.0.0.1", "--control-ports",
                       std::to_string(port) + "," + std::to_string(free_tcp_port())});
    ASSERT_TRUE(wait_for([&] { return alive(pid) && run_curl({base + "/version"}).output.rfind("Version ", 0) == 0; }))
        << out();
  }

  // The engine connects to the core's sockets and answers its reset.
  void attach_engine() {
    frames = root / "frames.jsonl";
    engine = std::make_unique<test_process>(std::vector<std::string>{
        "python3", std::string(QZ_SOURCE_DIR) + "/tests/support/pcomms_peer.py", "--base",
        (root / "run" / "quorvane" / "quorvanev").string(), "--record", frames.string(), "--seconds", "200"});
    ASSERT_TRUE(wait_for([&] { return read_file(frames).find(hex_text({'V', 'M', '_', 'R', 'E', 'S', 'E', 'T'})) !=
                                      std::string::npos; },
                         60))
        << out() << engine->output;
    send(3, fake_video_engine::hello());
  }
  void send(int type, const std::vector<uint8_t> &payload) {
    engine->send(std::to_string(type) + " 255 " + (payload.empty() ? "-" : hex_text(payload)) + "\n");
  }

  std::string out() const { return read_file(root / "out.txt"); }
  bool wait_for(const std::function<bool()> &done, int seconds = 30) {
    return wait_until(done, std::chrono::seconds(seconds), std::chrono::milliseconds(100));
  }
  bool recorded(const std::string &text, int seconds = 30) {
    return wait_for([&] { return read_file(record).find(text) != std::string::npos; }, seconds);
  }
  int recorded_count(const std::string &text) {
    std::string all = read_file(record);
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }
  std::string action(const std::string &json) { return run_curl({"-d", json, base + "/action"}).output; }

  // What the engine received, read by Python: "<type>:<payload words>" for
  // the frames of the given types, in order.
  std::string engine_frames(const std::string &types) {
    return python_output(
        "import json, struct, sys\n"
        "want = set(int(t) for t in sys.argv[2].split(','))\n"
        "out = []\n"
        "for line in open(sys.argv[1]):\n"
        "    f = json.loads(line)\n"
        "    if f.get('type') not in want: continue\n"
        "    p = bytes.fromhex(f['payload'])\n"
        "    words = struct.unpack('>%dI' % (len(p) // 4), p[:len(p) // 4 * 4])\n"
        "    out.append('%d:%s' % (f['type'], ','.join(map(str, words))))\n"
        "print(' '.join(out))\n",
        {frames.string(), types});
  }

  std::string base;
  fs::path record, frames;
  std::unique_ptr<test_process> engine;
};

TEST_F(DeviceVideo, AVideoCallReachesTheEngineItsCameraMovesAndItGoesWithItsLink) {
  ASSERT_NO_FATAL_FAILURE(run_core());
  ASSERT_NO_FATAL_FAILURE(attach_engine());
  ASSERT_TRUE(recorded("1536 ATTACH_DEVICE 4:u32=19")) << read_file(record);
  EXPECT_TRUE(wait_for([&] { return run_curl({base + "/state?filter=video"}).output.find("\"adjunct\"") !=
                                    std::string::npos; }))
      << run_curl({base + "/state?filter=video"}).output;

  // The call's states arrive each once per change, ending established with
  // video; its layouts, the mutes and slow tracking follow.
  ASSERT_TRUE(wait_for([&] { return engine_frames("32").find("32:4,2") != std::string::npos; }))
      << engine_frames("32") << out();
  std::string states = engine_frames("32");
  std::string shown = python_output(
      "import sys\nw = sys.argv[1].split()\nprint(all(a != b for a, b in zip(w, w[1:])), w[-1])\n", {states});
  EXPECT_EQ(shown, "True 32:4,2\n") << states;
  EXPECT_TRUE(wait_for([&] { return engine_frames("144").find("144:1") != std::string::npos; })) << out();
  std::string mutes = engine_frames("56,70");
  EXPECT_NE(mutes.find("70:0"), std::string::npos) << mutes;
  EXPECT_NE(mutes.find("56:0"), std::string::npos) << mutes;
  EXPECT_FALSE(engine_frames("50").empty());

  // A held camera movement repeats with one sequence number and ends with
  // duration 0.
  EXPECT_EQ(action(R"({"action": "camera_control", "direction": "left", "duration": 60000})"), "null");
  ASSERT_TRUE(wait_for([&] {
    std::string f = engine_frames("99");
    return std::count(f.begin(), f.end(), ' ') >= 3;
  }));
  EXPECT_EQ(action(R"({"action": "camera_control", "stop": true})"), "null");
  std::string moves;
  ASSERT_TRUE(wait_for([&] {
    moves = engine_frames("99");
    // a frame whose last word, its duration, is 0
    return moves.find(",0 ") != std::string::npos ||
           (moves.size() >= 3 && moves.compare(moves.size() - 3, 3, ",0\n") == 0);
  }));
  std::string checked = python_output(
      "import sys\n"
      "w = [m.split(':')[1].split(',') for m in sys.argv[1].split()]\n"
      "# container 1344, its length, then key, length, value triples\n"
      "items = [dict((int(x[i]), int(x[i + 2])) for i in range(2, len(x), 3)) for x in w]\n"
      "seqs = set(i[1346] for i in items)\n"
      "print(len(seqs), [i[1347] for i in items][-1], all(i[1347] == 200 for i in items[:-1]), items[0][1345])\n",
      {moves});
  EXPECT_EQ(checked, "1 0 True 1\n") << moves;

  // The engine's PC input goes away while the call shares it: the service
  // is asked once to stop screen sharing.
  send(16, {0, 0, 0, 1});
  ASSERT_TRUE(wait_for([&] { return out().find("VM Layout (main=LOCAL_PC") != std::string::npos; })) << out();
  send(16, {0, 0, 0, 0});
  ASSERT_TRUE(recorded("1793 MEDIA_SHARE_SCREEN_STOP")) << read_file(record);
  ::usleep(1500 * 1000);  // several steps: none asks again
  EXPECT_EQ(recorded_count("1793 MEDIA_SHARE_SCREEN_STOP"), 1);

  // The engine's link goes: the device is removed.
  engine->close_input();
  EXPECT_TRUE(recorded("1537 REMOVE_DEVICE 4:u32=19")) << read_file(record);
}

// Python reads the core's log: when each preview was dispatched, and each
// run of the ringtone's tone in the "Update audio config" lines; then checks
// the runs' ends against the preview rule for ringtone 4 (a 4.5 s cycle
// ringing 2.85 s, the stop 100 ms before a cycle ends, a repeat after the
// stop starting afresh), allowing the phone loop's steps and a loaded
// machine. Prints one line a pair of previews: the delay of its repeat,
// what the rule made of it, and whether the tone's runs agree.
const char preview_rule[] = R"(
import re, sys
from datetime import datetime
def when(line):
    return datetime.strptime(line[3:29], '%Y-%m-%d %H:%M:%S.%f').timestamp()
dispatched, runs, start = {}, [], None
for line in open(sys.argv[1], errors='replace'):
    m = re.search(r'finished synchronous action "ringtone_preview" \(request_tag=(\w+)', line)
    if m:
        dispatched[m.group(1)] = when(line)
    m = re.search(r'Update audio config \(device=.speaker. volume=\d+ tone=(\d+) muted=\w+\)', line)
    if m:
        if m.group(1) == '13' and start is None:
            start = when(line)
        elif m.group(1) != '13' and start is not None:
            runs.append((start, when(line)))
            start = None
for n in range(2):
    begun, again = dispatched['p%da' % n], dispatched['p%db' % n]
    delay = again - begun
    if delay <= 2.85:
        branch, ends = 'nothing', [begun + 4.4]
    elif delay < 4.4:
        branch, ends = 'extended', [begun + 8.9]
    else:
        branch, ends = 'afresh', [begun + 4.4, again + 4.4]
    mine = [end for first, end in runs if begun - 0.5 < first < again + 1.5]
    agree = len(mine) == len(ends) and all(-0.15 < got - want < 1.5 for got, want in zip(mine, ends))
    print('%.2f %s %s' % (delay, branch, agree))
)";

// Tones and mutes asked for through the local API: a ringtone preview
// repeated within its ring changes nothing, repeated after it rings one
// cycle longer; the test tone only logs here; each mute reaches the engine
// once.
TEST_F(DeviceVideo, PreviewsTheTestToneAndMutesFromTheLocalApi) {
  ASSERT_NO_FATAL_FAILURE(run_core({"--answer-phone-state"}));
  ASSERT_NO_FATAL_FAILURE(attach_engine());
  ASSERT_TRUE(recorded("1536 ATTACH_DEVICE 4:u32=19")) << read_file(record);
  ASSERT_TRUE(wait_for([&] { return engine_frames("56,70") == "56:0 70:0\n" || engine_frames("56,70") == "70:0 56:0\n"; }))
      << engine_frames("56,70");

  // Ringtone 4 previewed, and again after 2 s, then after 3 s; each run
  // ends before the next starts.
  auto preview = [&](const std::string &tag) {
    EXPECT_EQ(action(R"({"action": "ringtone_preview", "ringtone": 4, "request_tag": ")" + tag + "\"}"), "null");
  };
  auto audio_config_lines = [&] {
    std::string log = out();
    int n = 0;
    for (size_t at = log.find("Update audio config"); at != std::string::npos; at = log.find("Update audio config", at + 1))
      n++;
    return n;
  };
  for (int run = 0; run < 2; run++) {
    int before = audio_config_lines();
    std::string tag = "p" + std::to_string(run);
    preview(tag + "a");
    ::usleep((run == 0 ? 2000 : 3000) * 1000);
    preview(tag + "b");
    ASSERT_TRUE(wait_for([&] { return audio_config_lines() >= before + 2; })) << out();
    // Both tones of a repeat that came after the first had ended.
    ::usleep(4500 * 1000);
  }
  // Whichever side of the ring each repeat landed on under load, the tone
  // ended as the rule says; aimed at, the first repeat changes nothing and
  // the second extends.
  std::string runs = python_output(preview_rule, {(root / "out.txt").string()});
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << runs;
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 'T'), 2) << runs << out();

  // The test tone: logged, and no tone plays without a cloud room system.
  int lines = audio_config_lines();
  EXPECT_EQ(action(R"({"action": "play_test_tone", "on": true})"), "null");
  ASSERT_TRUE(wait_for([&] { return out().find("Play test tone") != std::string::npos; })) << out();
  EXPECT_EQ(action(R"({"action": "play_test_tone", "on": false})"), "null");
  ::usleep(500 * 1000);
  EXPECT_EQ(audio_config_lines(), lines);
  EXPECT_EQ(out().find("Stop local tone", out().find("Play test tone")), std::string::npos);

  // Mutes: the service confirms each, and the engine gets each new value once.
  EXPECT_EQ(action(R"({"action": "video_mute", "on": true})"), "null");
  EXPECT_EQ(action(R"({"action": "audio_mute", "on": true})"), "null");
  ASSERT_TRUE(wait_for([&] {
    std::string f = engine_frames("56,70");
    return f.find("56:1") != std::string::npos && f.find("70:1") != std::string::npos;
  })) << engine_frames("56,70") << out();
  ::usleep(1000 * 1000);  // several steps: nothing is sent again
  std::string mutes = engine_frames("56,70");
  for (const char *value : {"56:0", "70:0", "56:1", "70:1"}) {
    size_t first = mutes.find(value);
    EXPECT_TRUE(first != std::string::npos && mutes.find(value, first + 1) == std::string::npos) << value << " in " << mutes;
  }
  EXPECT_EQ(std::count(mutes.begin(), mutes.end(), ' '), 3) << mutes;
  EXPECT_EQ(recorded_count("517 VIDEO_MUTE"), 1);
  EXPECT_EQ(recorded_count("516 AUDIO_MUTE"), 1);
  EXPECT_NE(out().find("muted=true"), std::string::npos);
}


// Sharing in a call that the service answers: "share_pc" on and off from
// the local API reach the service, and the service's content stream sets
// the video state's share status: 1 while the client's screen goes out,
// 0 once it is removed, 2 while a far end's content comes in.
TEST_F(DeviceVideo, TheShareStatusFollowsTheCallsContentStream) {
  const fs::path updates = root / "updates.hex";
  ASSERT_NO_FATAL_FAILURE(
      run_core({"--answer-dials", "--dial-step", "0.1", "--dial-sharing", "--updates-control", updates.string()}));
  ASSERT_NO_FATAL_FAILURE(attach_engine());
  ASSERT_TRUE(recorded("1536 ATTACH_DEVICE 4:u32=19")) << read_file(record);
  send(16, {0, 0, 0, 1});  // the engine has a screen to share
  // The member's value in the state document, or -1 without it.
  auto share_status = [&] {
    const std::string video = run_curl({base + "/state?filter=video"}).output;
    const size_t at = video.find("\"pc_share_status\"");
    if (at == std::string::npos) return -1;
    return atoi(video.c_str() + video.find(':', at) + 1);
  };
  auto becomes = [&](int status) { return wait_for([&] { return share_status() == status; }); };
  ASSERT_TRUE(becomes(0)) << run_curl({base + "/state?filter=video"}).output;
  action(R"({"action": "dial", "number": "2002"})");
  ASSERT_TRUE(recorded("\"state\": 4, \"time\"")) << read_file(record);
  ASSERT_TRUE(wait_for([&] { return action(R"({"action": "share_pc", "on": true})") == "null"; })) << out();
  ASSERT_TRUE(recorded("1792 MEDIA_SHARE_SCREEN_START")) << read_file(record);
  EXPECT_TRUE(becomes(1)) << run_curl({base + "/state?filter=video"}).output << out();
  EXPECT_EQ(action(R"({"action": "share_pc", "off": true})"), "null");
  ASSERT_TRUE(recorded("1793 MEDIA_SHARE_SCREEN_STOP")) << read_file(record);
  EXPECT_TRUE(becomes(0)) << run_curl({base + "/state?filter=video"}).output;
  const std::string far_end = python_output(std::string("import sys\nsys.path.insert(0, '") + QZ_SOURCE_DIR +
                                            "/tools/service')\nimport scenarios_calls as s\n"
                                            "print(s.stream(6, 2, 20010, 3).hex())");
  write_file(updates, far_end);
  EXPECT_TRUE(becomes(2)) << run_curl({base + "/state?filter=video"}).output << read_file(record);
}

}  // namespace
