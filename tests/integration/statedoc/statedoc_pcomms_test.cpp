// The statistics request of the video poll, through the real pcomms link to
// a Python video engine: every 1.5 s while a video stream runs, none once it
// has ended. After each action pass a marker frame carrying the pass number
// follows on the same socket, so the engine's record shows which pass sent
// each request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/transport/pcomms.h"
#include "base/transport/pcomms_uds.h"
#include "phone/action/action_state.h"
#include "phone/common/model/model.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

// A link lives as long as its process.
pcomms engine_link;
bool linked;

}  // namespace

// The core's link to the attached engine (wrapped, see CMakeLists.txt).
extern "C" pcomms *__wrap__Z20phone_pcomms_contextv() { return linked ? &engine_link : nullptr; }

namespace {

constexpr uint8_t MARKER = 17;  // travels on the statistics request's socket

void send_marker(int pass) {
  uint8_t frame[PCOMMS_FRAME_SIZE] = {0, 0, 1, 0, MARKER, 255, 1, 0};
  frame[PCOMMS_FRAME_HEADER_SIZE] = static_cast<uint8_t>(pass);
  ASSERT_EQ(pcomms_send(&engine_link, frame, 1000), ERROR_SUCCESS);
}

// The frames the engine recorded: "33@<pass>" for a request sent in that
// pass, "bad" for any frame that is neither a bare request nor a marker.
std::string received(const std::string &record) {
  return python_output(
      "import json,sys\n"
      "out, last = [], -1\n"
      "for l in open(sys.argv[1]):\n"
      "  f = json.loads(l)\n"
      "  if f['type'] == 17 and f['length'] == 1: last = int(f['payload'], 16); continue\n"
      "  ok = f['type'] == 33 and f['stream'] == 255 and f['length'] == 0 and f['header_ok']\n"
      "  out.append('33@%d' % (last + 1) if ok else 'bad')\n"
      "print(' '.join(out), 'last=%d' % last)\n",
      {record});
}

TEST(VideoStatisticsRequests, ReachTheEngineEveryOneAndAHalfSecondsWhileVideoRuns) {
  temp_dir tmp("qzsr");
  ASSERT_FALSE(tmp.path.empty());
  std::string base = tmp.path + "/quorvanev", record = tmp.path + "/frames.jsonl";
  ASSERT_EQ(pcomms_create(&engine_link, "unix_domain_socket"), ERROR_SUCCESS);
  pcomms_uds_params params{};
  params.role = PCOMMS_UDS_ROLE_SERVER;
  for (int i = 0; i < PCOMMS_UDS_SOCKETS; i++)
    ASSERT_EQ(qz_sock_addr_construct_unix_path(&params.addresses[i], (base + std::to_string(i)).c_str()),
              ERROR_SUCCESS);
  ASSERT_EQ(pcomms_init(&engine_link, &params), ERROR_SUCCESS);
  pcomms_connect(&engine_link, 0);  // listening
  test_process engine({"python3", std::string(QZ_SOURCE_DIR) + "/tests/support/pcomms_peer.py", "--base", base,
                       "--record", record, "--seconds", "60"});
  ASSERT_TRUE(engine.wait_for("connected")) << engine.output;
  for (int i = 0; i < 100 && !linked; i++) linked = pcomms_connect(&engine_link, 100) == ERROR_SUCCESS;
  ASSERT_TRUE(linked);

  internal_test_clock clock;
  model_phone_t *phone = model_get_phone();
  phone->streams[MODEL_STREAM_VIDEO_RX].valid = 1;
  // Passes 100 ms apart: the stream runs for passes 0 to 30 (3 s), then ends.
  for (int pass = 0; pass <= 60; pass++) {
    if (pass == 31) phone->streams[MODEL_STREAM_VIDEO_RX].valid = 0;
    state_update_poll();
    send_marker(pass);
    clock.advance(qz_dur_from_ms(100));
  }
  std::string frames;
  wait_until(
      [&] {
        pcomms_update(&engine_link);
        frames = received(record);
        return frames.find("last=60") != std::string::npos;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  EXPECT_EQ(frames, "33@0 33@15 33@30 last=60\n") << engine.output;
}

}  // namespace
