// The device controller against a Python video engine on the real pcomms
// sockets, and against loopback HTTP servers for the firmware: identifying,
// attaching and removing the device, the error path that drops the link,
// pings, and the firmware check and download.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/qzloop/qzloop.h"
#include "base/transport/pcomms_uds.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/controller_device_state.h"
#include "phone/common/controller/device/controller_device.h"
#include "phone/common/controller/device/controller_device_internal.h"
#include "phone/common/controller/device/controller_device_test_support.h"
#include "phone/common/controller/device/options/controller_device_options.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/dictionary/dictionary.h"
#include "phone/net/http/http.h"
#include "tests/support/hex_text.h"
#include "tests/support/nginx_server.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

// Reads two hex digits at a time, so "0a10" gives {10, 16}. The bound i + 1 < size leaves a single
// digit at the end out, and empty text gives an empty vector.
std::vector<uint8_t> unhex(const std::string &text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string text_of(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

// Six big-endian words come first, 24 bytes, then ten serial characters without a terminator, then
// zeros up to DEVICE_HELLO_SIZE. The tests meet two of the words again: 0x00020003 in the path of
// the firmware request, and 0x00A10200 as fw=a10200 in the attach request.
std::vector<uint8_t> hello(uint32_t type) {
  std::vector<uint8_t> b = be32_bytes({DEVICE_HELLO_MAGIC, 1, type, 0x00020003, 0x00A10200, 6});
  const char serial[] = "SN00000001";
  b.insert(b.end(), serial, serial + 10);
  b.resize(DEVICE_HELLO_SIZE, 0);
  return b;
}

// The length is taken from the body itself, so a body may hold zero bytes and line breaks. The
// firmware images are served this way.
std::string ok(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct frame_seen {
  int type;
  std::vector<uint8_t> payload;
};

// The Python engine: frames it is told to send, and its record of the
// frames it received.
struct engine {
  std::string record;
  test_process process;
  engine(const std::string &base, const std::string &record)
      : record(record),
        process({"python3", std::string(QZ_SOURCE_DIR) + "/tests/support/pcomms_peer.py", "--base", base, "--record",
                 record, "--seconds", "120"}) {}
  // One command per line: the frame type, 255, and the payload in hex, with "-" standing for an
  // empty payload. send(2, {}) therefore writes "2 255 -" and a newline.
  void send(int type, const std::vector<uint8_t> &payload) {
    process.send(std::to_string(type) + " 255 " + (payload.empty() ? "-" : hex_text(payload)) + "\n");
  }
  void send_text(const std::string &text) { send(DEVICE_FRAME_TEXT, {text.begin(), text.end()}); }
  void close() { process.send("close\n"); }
  // Reads the whole record from its beginning at each call, in file order, so a condition that
  // polls this sees frames written since its last look. Nothing is remembered between calls.
  std::vector<frame_seen> frames() const {
    std::vector<frame_seen> out;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      size_t t = line.find("\"type\": "), p = line.find("\"payload\": \"");
      // Lines without both keys are passed over. The two offsets step past the keys themselves: 8
      // characters for the type, 12 for the payload with its opening quote.
      if (t == std::string::npos || p == std::string::npos) continue;
      p += 12;
      out.push_back({std::stoi(line.substr(t + 8)), unhex(line.substr(p, line.find('"', p) - p))});
    }
    return out;
  }
  // Firmware travels in text frames too, so the list mixes protocol texts with binary pieces. In a
  // download, entry 0 is the reset, 1 the requirement, 2 the 4-byte total, and the image starts at
  // entry 3.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto &f : frames())
      if (f.type == DEVICE_FRAME_TEXT) out.push_back(text_of(f.payload));
    return out;
  }
  int count(int type) const {
    auto all = frames();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const frame_seen &f) { return f.type == type; }));
  }
};

class DeviceLink : public ::testing::Test {
 protected:
  // One link for the whole run: a pcomms instance lives as long as its process.
  static inline std::unique_ptr<temp_dir> dir;
  static inline pcomms link;
  static inline std::string base;

  static void SetUpTestSuite() {
    device_test_ploop();
    // DeviceFirmware derives from this fixture and shares its static members, so this set-up runs
    // once for each of the two suites. The second time dir is already there and the link, model
    // and dictionary are kept as they are.
    if (dir) return;
    // Requests carry the model's user agent.
    ASSERT_TRUE(model_create_read_id_only());
    ASSERT_TRUE(dictionary_create());
    dir = std::make_unique<temp_dir>("qzdev");
    base = dir->path + "/quorvanev";
    ASSERT_EQ(pcomms_create(&link, "unix_domain_socket"), ERROR_SUCCESS);
    pcomms_uds_params params{};
    // The controller side is the server. Each of its sockets has the path base plus an index, and
    // the engine is given the same base on its command line, which is how the two sides meet.
    params.role = PCOMMS_UDS_ROLE_SERVER;
    for (int i = 0; i < PCOMMS_UDS_SOCKETS; i++)
      ASSERT_EQ(qz_sock_addr_construct_unix_path(&params.addresses[i], (base + std::to_string(i)).c_str()),
                ERROR_SUCCESS);
    ASSERT_EQ(pcomms_init(&link, &params), ERROR_SUCCESS);
    pcomms_connect(&link, 0);
  }
  static void TearDownTestSuite() { world.link = nullptr; }

  void SetUp() override {
    // Resetting the whole of world also clears its link pointer, so the link has to be set after
    // this line. The recorded requests and debug records of the test before go with it.
    world = {};
    world.link = &link;
    dictionary_set_language(DICTIONARY_LANGUAGE_EN_GB);
    opt_device_type = 0;
    opt_device_file = "";
    model_get_phone()->phone_status = 1;
    model_get_phone()->attached_device = 0;
    ASSERT_TRUE(http_create());
    ASSERT_TRUE(controller_device_create());
  }
  void TearDown() override {
    // Whatever engine the test left is gone: the link goes back to listening.
    step_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }, 100);
    http_destroy();
    qzloop_run_outstanding(ploop_get(), 20, nullptr);
  }

  // The counter is static and rises with each call: frames0.jsonl, frames1.jsonl and so on. A name
  // used twice would let one engine's frames count for the next, since frames() reads the file
  // from its start.
  std::string record_path() { return dir->path + "/frames" + std::to_string(records++) + ".jsonl"; }

  // One phone-loop step of 100 ms.
  void step() {
    // The clock moves first, so that the loop and the controller both see the new time. The
    // controller runs last and can act in the same step on what the loop has just brought in.
    clock.advance(qz_dur_from_ms(100));
    qzloop_step(ploop_get(), 2);
    controller_device_update();
  }
  template <class Condition>
  bool step_until(Condition done, int steps = 400) {
    // The condition is tested before each step and once more after the last. The step count is
    // thus a limit on controller time: 70 steps allow 7 s, and the default of 400 allows 40 s.
    for (int i = 0; i < steps; i++) {
      if (done()) return true;
      step();
    }
    return done();
  }
  // Steps on while the engine gets the frames there are: wall-clock waits,
  // the controller's clock standing still.
  template <class Condition>
  bool settle_until(Condition done) {
    // Waits at most 20 s of real time, looking every 2 ms. As clock.advance is not called here, a
    // slow start of the Python process cannot use up the controller's own time limits.
    return wait_until(
        [&] {
          qzloop_step(ploop_get(), 2);
          controller_device_update();
          return done();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(2));
  }
  // Compares whole strings over everything recorded since the list was last cleared. Tests that
  // run several rounds clear world.requests first, or an earlier round's request would satisfy the
  // check.
  bool has_request(const std::string &r) {
    return std::find(world.requests.begin(), world.requests.end(), r) != world.requests.end();
  }
  bool reset_seen(const engine &e, const char *text = "VM_RESET") {
    auto t = e.texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  // Runs to the reset and answers it with the HELLO.
  void identify(engine &e, uint32_t type, const char *reset = "VM_RESET") {
    // A fatal assertion returns from this helper and not from the test. If the reset is not seen,
    // the HELLO is not sent, and the caller's next wait for a state then fails as well.
    ASSERT_TRUE(settle_until([&] { return reset_seen(e, reset); })) << e.process.output;
    e.send(DEVICE_FRAME_TEXT, hello(type));
  }

  internal_test_clock clock;
  static inline int records = 0;  // one record file per engine in the whole run
};

TEST_F(DeviceLink, TheVideoEngineIsAttachedAndRemovedWithItsLink) {
  engine e(base, record_path());
  identify(e, 19);
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_CONNECTED; }));
  EXPECT_TRUE(has_request("ATTACH_DEVICE 19 fw=a10200 caps=3e00/0"));
  controller_device_attached attached;
  controller_device_get_attached(&attached);
  EXPECT_EQ(attached.type, 3u);
  EXPECT_EQ(attached.version, 0x00A10200u);
  EXPECT_EQ(attached.screens, 1u);
  // The local engine is never pinged, and gets the screen texts once.
  for (int i = 0; i < 30; i++) step();
  ASSERT_TRUE(settle_until([&] { return e.count(DEVICE_FRAME_LAYOUT_STRING) == 6; }));
  // The thirty steps above move the clock by 3 s. A pinged device would have had its first ping at
  // once, so a count of zero shows that this class is left out.
  EXPECT_EQ(e.count(DEVICE_FRAME_PING), 0);
  std::vector<int32_t> ids;
  for (const auto &f : e.frames())
    if (f.type == DEVICE_FRAME_LAYOUT_STRING) {
      int32_t id;
      // The id goes out in the machine's own byte order, as send_layout_string copies it with
      // memcpy, so it is copied back the same way and not read as big-endian.
      memcpy(&id, f.payload.data(), 4);
      ids.push_back(id);
    }
  // Five texts in the order of the table in send_layout_strings, then -1, which closes the set.
  // That makes the six frames counted above.
  EXPECT_EQ(ids, (std::vector<int32_t>{48, 49, 50, 51, 19, -1}));
  // Each text is terminated inside its frame; the end of the set is the id alone.
  for (const auto &f : e.frames())
    if (f.type == DEVICE_FRAME_LAYOUT_STRING && f.payload.size() > 4) {
      // Four bytes of id and the terminator make 5, so a size above 5 means that the dictionary
      // gave a text that is not empty.
      EXPECT_EQ(f.payload.back(), 0);
      EXPECT_GT(f.payload.size(), 5u);
    }
  // A new language sends the whole set again.
  ASSERT_TRUE(dictionary_set_language(DICTIONARY_LANGUAGE_DE_DE));
  step();
  // The count runs over the whole record: six frames for the first language and six for the
  // second.
  ASSERT_TRUE(settle_until([&] { return e.count(DEVICE_FRAME_LAYOUT_STRING) == 12; }));

  e.close();
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }));
  EXPECT_TRUE(has_request("REMOVE_DEVICE 19"));
  controller_device_get_attached(&attached);
  EXPECT_EQ(attached.type, 0u);
  EXPECT_EQ(model_get_phone()->attached_device, 0u);
}

TEST_F(DeviceLink, TypeAndOverrideDecideTheMasksAndTheClass) {
  struct row {
    uint32_t hello_type;
    int32_t option;
    const char *attach;
    uint32_t device_class;
  } rows[] = {
      {30, 0, "ATTACH_DEVICE 30 fw=a10200 caps=3c00/1", 3},
      // The override changes the type used from then on, not the masks.
      {19, 24, "ATTACH_DEVICE 24 fw=a10200 caps=3e00/0", 3},
  };
  for (const auto &r : rows) {
    // The requests of the row before must go, because has_request looks through the whole list.
    world.requests.clear();
    opt_device_type = r.option;
    engine e(base, record_path());
    identify(e, r.hello_type);
    ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_CONNECTED; })) << r.attach;
    // The second row says HELLO type 19 and option 24. The request carries type 24 but caps
    // 3e00/0, the same masks that type 19 gets in the test above without an override.
    EXPECT_TRUE(has_request(r.attach)) << r.attach << " " << (world.requests.empty() ? "" : world.requests[0]);
    EXPECT_EQ(model_get_phone()->attached_device, r.device_class);
    e.close();
    // The next row opens a new engine on the same socket paths, so the controller must first have
    // seen this one leave.
    ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }));
  }
}

TEST_F(DeviceLink, FiveReportsAStepAndTheCameraChosenForTheDevice) {
  engine e(base, record_path());
  identify(e, 19);
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_CONNECTED; }));
  // Camera 0 absent, camera 2 connected: camera 2 is chosen and sent.
  std::vector<uint8_t> cameras(780, 0);
  // The 780 bytes are three camera records of 260 bytes each, so byte 520 is the first of camera
  // 2's record. The other two records stay zero and count as absent.
  cameras[260 * 2] = 2;
  e.send(DEVICE_FRAME_CAMERAS, cameras);
  for (uint32_t input = 1; input <= 6; input++) e.send(DEVICE_FRAME_ACTIVE_PC_INPUT, be32_bytes({input}));
  // Every frame waits in the link's queues before the step.
  for (int i = 0; i < 50; i++) {
    // Updates the link alone, without controller_device_update, so the seven frames arrive and
    // queue up but none is handled yet. With ordinary steps the limit of five could not be told
    // apart from slow delivery.
    pcomms_update(&link);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  step();
  // The first step takes five reports: the camera list and inputs 1 to 4. The second takes inputs
  // 5 and 6, which leaves 6 as the active input.
  EXPECT_EQ(controller_device_get_record()->active_pc_input, 4u);
  step();
  EXPECT_EQ(controller_device_get_record()->active_pc_input, 6u);
  EXPECT_EQ(controller_device_get_record()->active_camera, 2u);
  ASSERT_TRUE(settle_until([&] { return e.count(DEVICE_FRAME_ACTIVE_CAMERA) == 1; }));
  for (const auto &f : e.frames()) {
    if (f.type == DEVICE_FRAME_ACTIVE_CAMERA) {
      // The camera number is sent as a 32-bit word in the machine's byte order, hence the low byte
      // first.
      EXPECT_EQ(f.payload, (std::vector<uint8_t>{2, 0, 0, 0}));
    }
  }
  e.close();
}

// A HELLO that comes too late: the phone is marked unavailable while the
// error shows, the link is dropped, and the engine's next connection
// identifies it again.
TEST_F(DeviceLink, ALateHelloEndsInADroppedLinkAndAFreshStart) {
  {
    engine e(base, record_path());
    ASSERT_TRUE(settle_until([&] { return reset_seen(e); }));
    // The engine stays silent after the reset. The wait has to be step_until, since the time limit
    // runs on the controller's clock and settle_until would leave that standing; 70 steps allow it
    // 7 s.
    ASSERT_TRUE(step_until([] { return controller_device_get_state() == DEVICE_ERROR_MSG; }, 70));
    EXPECT_TRUE(has_request("STATUS 2"));
    e.send(DEVICE_FRAME_TEXT, hello(19));  // 6 s late
    // The HELLO that has just been sent must not rescue the connection: within 8 s of controller
    // time the link is still dropped.
    ASSERT_TRUE(step_until([&] { return has_request("DISCONNECT"); }, 80));
    ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }));
    EXPECT_TRUE(has_request("STATUS 1"));
    // The comma expression takes in more of the engine's output before each search, so the text
    // "closed" is found even when it is printed after the controller has already changed state.
    EXPECT_TRUE(wait_until([&] { return e.process.pump(10), e.process.output.find("closed") != std::string::npos; },
                           std::chrono::seconds(10)));
  }
  world.requests.clear();
  engine again(base, record_path());
  identify(again, 19);
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_CONNECTED; }));
  EXPECT_TRUE(has_request("ATTACH_DEVICE 19 fw=a10200 caps=3e00/0"));
  again.close();
}

// With error messages suppressed (a window of the user interface is busy
// elsewhere) an error leaves the phone's status alone and the link up; it
// ends only when the link goes.
TEST_F(DeviceLink, SuppressedErrorMessagesKeepTheErrorUntilTheLinkGoes) {
  // The setting is made before the engine connects, so it is in force when the time limit for the
  // HELLO runs out. It is taken back below, before the second engine is started.
  controller_device_prevent_error_messages(true);
  {
    engine e(base, record_path());
    ASSERT_TRUE(settle_until([&] { return reset_seen(e); }));
    ASSERT_TRUE(step_until([] { return controller_device_get_state() == DEVICE_ERROR; }, 70));
    // 150 steps are 15 s of controller time, twice as long as the test above allows for the drop,
    // and the state must not move in all that time.
    EXPECT_FALSE(step_until([&] { return controller_device_get_state() != DEVICE_ERROR; }, 150));
    EXPECT_FALSE(has_request("STATUS 2"));
    EXPECT_FALSE(has_request("DISCONNECT"));
    e.close();
    ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }));
  }
  controller_device_prevent_error_messages(false);
  world.requests.clear();
  engine again(base, record_path());
  // The same silence as before, now with messages allowed, ends in DEVICE_ERROR_MSG and STATUS 2.
  // This shows that the setting made the difference and not the engine.
  ASSERT_TRUE(settle_until([&] { return reset_seen(again); }));
  EXPECT_TRUE(step_until([] { return controller_device_get_state() == DEVICE_ERROR_MSG; }, 70));
  EXPECT_TRUE(has_request("STATUS 2"));
  again.close();
}

// Debug records the device sends on its debug socket go to the remote log
// under the source of the device's class.
TEST_F(DeviceLink, DebugRecordsGoToTheRemoteLogUnderTheDevicesSource) {
  engine e(base, record_path());
  identify(e, 19);
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_CONNECTED; }));
  std::vector<uint8_t> record(48, 0x5A);
  e.send(4, record);  // the debug socket's type
  // The first record must have been logged before the class is changed below, or it could be
  // counted under the second source.
  ASSERT_TRUE(settle_until([&] { return world.debug_records.size() == 1; }));
  model_get_phone()->attached_device = 5;  // as a room system would be
  // The sink keeps a source and a size for each record. Class 3, the video engine, is logged under
  // source 0, and class 5 under 5, though the link has not been set up again in between.
  record.resize(1000, 0x33);
  e.send(4, record);
  ASSERT_TRUE(settle_until([&] { return world.debug_records.size() == 2; }));
  EXPECT_EQ(world.debug_records, (std::vector<std::pair<int, size_t>>{{0, 48}, {5, 1000}}));
  e.close();
}

// A Lync room system (class 8) is pinged like a monitor but has 15 s, not
// 5 s, to answer before its link is dropped.
TEST_F(DeviceLink, ALyncRoomSystemHasFifteenSecondsToAnswerAPing) {
  engine e(base, record_path());
  identify(e, 36);
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_CONNECTED; }));
  EXPECT_EQ(model_get_phone()->attached_device, 8u);
  // The first ping goes out as soon as the device is connected. The clock stands still during this
  // wait, so the steps below count from the moment of the ping.
  ASSERT_TRUE(settle_until([&] { return e.count(DEVICE_FRAME_PING) == 1; }));
  // 145 steps are 14.5 s, just short of the 15 s limit, and ten more pass it. A limit of 5 s would
  // fail the first of the two checks.
  EXPECT_FALSE(step_until([&] { return has_request("DISCONNECT"); }, 145));
  EXPECT_TRUE(step_until([&] { return has_request("DISCONNECT"); }, 10));
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }));
}

class DeviceFirmware : public DeviceLink {
 protected:
  void serve(raw_http_server &server) {
    // Points the model's service address at the loopback server. Tests call this before their
    // engine identifies itself, because the HELLO is what leads to the firmware request.
    qz_sock_addr a;
    qz_sock_addr_construct_addr4_port(&a, htonl(INADDR_LOOPBACK), server.port);
    model_get_phone()->stbc_address = a;
  }
  // A type-13 monitor through its reset, HELLO and the requirement request.
  void to_requirements(engine &e) {
    identify(e, 13);
    // Ends on the second text or on a state from DEVICE_ERROR upwards, so the helper serves good
    // and bad answers alike. A caller that depends on the outcome has to look at the texts or the
    // state itself.
    ASSERT_TRUE(settle_until([&] { return e.texts().size() >= 2 || controller_device_get_state() >= DEVICE_ERROR; }));
  }
  // On to the download: the monitor asks for new firmware.
  void to_download(engine &e) {
    to_requirements(e);
    e.send_text("VM_REQ_00a10200");
  }
  bool ends_in_error() {
    // The state is waited for first, up to 6 s of controller time, and the status request is
    // looked for once it is reached.
    return step_until([] { return controller_device_get_state() == DEVICE_ERROR_MSG; }, 60) && has_request("STATUS 2");
  }
};

TEST_F(DeviceFirmware, ARightFirmwareMonitorIsCheckedAndPinged) {
  raw_http_server server({{ok("FIRMWARE=00A10203,FWREVISION=7")}});
  serve(server);
  engine e(base, record_path());
  to_requirements(e);
  ASSERT_EQ(e.texts(), (std::vector<std::string>{"VM_RESET", "VM_FW_00a10203_7"}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The search for a space starts at 4, past "GET ", and so finds the end of the path. Keeping
  // that space in the comparison proves that nothing follows AUTH_ in the path.
  EXPECT_EQ(seen[0][0].substr(0, seen[0][0].find(' ', 4) + 1), "GET /VIDEOMONITOR_13_00020003_AUTH_ ");
  // The acknowledgement names the version that the service requires, 00a10203, and not the
  // 00a10200 of the HELLO. The attach request then reports the acknowledged one.
  e.send_text("VM_ACK_00a10203");
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_CONNECTED; }));
  EXPECT_TRUE(has_request("ATTACH_DEVICE 13 fw=a10203 caps=3e00/0"));
  EXPECT_EQ(model_get_phone()->attached_device, 1u);

  // A ping each second while the answers come.
  for (int n = 1; n <= 3; n++) {
    ASSERT_TRUE(settle_until([&] { return e.count(DEVICE_FRAME_PING) == n; })) << n;
    // An empty frame of type 2 is the engine's answer to a ping. Its contents do not matter, since
    // heartbeat only looks for a frame on the ping channel.
    e.send(2, {});
    ASSERT_TRUE(settle_until([&] { return pcomms_is_connected(&link) && clock.now > 0; }));
    // Twelve steps are 1.2 s, enough to pass the one second that lies between an answer and the
    // next ping.
    for (int i = 0; i < 12; i++) {
      step();
      qzloop_step(ploop_get(), 5);
    }
  }
  auto frames = e.frames();
  auto ping = std::find_if(frames.begin(), frames.end(), [](const frame_seen &f) { return f.type == DEVICE_FRAME_PING; });
  ASSERT_NE(ping, frames.end());
  EXPECT_EQ(ping->payload, be32_bytes({1500}));
  // Then silence: five seconds later the link is dropped.
  ASSERT_TRUE(settle_until([&] { return e.count(DEVICE_FRAME_PING) == 4; }));
  // The fourth ping may have gone out during the last of the steps above, so the check stops at
  // 4.5 s to stay clear of the 5 s limit. Ten more steps reach 5.5 s, past it in either case.
  EXPECT_FALSE(step_until([&] { return has_request("DISCONNECT"); }, 45));
  EXPECT_TRUE(step_until([&] { return has_request("DISCONNECT"); }, 10));
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }));
  EXPECT_TRUE(has_request("REMOVE_DEVICE 13"));
}

// The monitor says an audio unit hangs behind it: the unit is reset,
// identified and checked in its turn, and attached as well. The type option
// replaces the monitor's type only.
TEST_F(DeviceFirmware, AnAudioUnitBehindTheMonitorIsCheckedAndAttachedToo) {
  opt_device_type = 13;
  raw_http_server server({{ok("FIRMWARE=00A10203,FWREVISION=7")}, {ok("FIRMWARE=00000105,FWREVISION=3")}});
  serve(server);
  engine e(base, record_path());
  identify(e, 18);
  ASSERT_TRUE(settle_until([&] { return e.texts().size() >= 2; }));
  // The AA in this acknowledgement announces the second unit. Instead of connecting, the
  // controller now sends AA_RESET, which the next identify waits for.
  e.send_text("VM_ACK_AA_00a10203");
  identify(e, 35, "AA_RESET");
  ASSERT_TRUE(settle_until([&] { return e.texts().size() >= 4; }));
  EXPECT_EQ(e.texts(), (std::vector<std::string>{"VM_RESET", "VM_FW_00a10203_7", "AA_RESET", "AA_FW_00000105_3"}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The HELLO said type 18, yet the monitor is looked up as 13 because of the option. The audio
  // unit keeps its own type, 35.
  EXPECT_EQ(seen[0][0].substr(0, 21), "GET /VIDEOMONITOR_13_");
  EXPECT_EQ(seen[1][0].substr(0, 14), "GET /AUDIO_35_");
  e.send_text("AA_ACK_00000105");
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_CONNECTED; }));
  // The whole list is compared, so the order counts, monitor before audio unit, and so does the
  // absence of further requests such as a change of status.
  EXPECT_EQ(world.requests,
            (std::vector<std::string>{"ATTACH_DEVICE 13 fw=a10203 caps=3c00/0", "ATTACH_AUDIO_DEVICE 35"}));
  e.close();
}

// With a firmware file named, the image comes from that address by plain
// HTTP, while the service still names what the device must run.
TEST_F(DeviceFirmware, ANamedFileComesFromTheNamedServer) {
  test_pki certificates;
  ASSERT_TRUE(certificates.ok);
  nginx_server web(certificates, "127.0.0.3");
  ASSERT_TRUE(web.ok);
  std::string image(4000, 0);
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<char>(i * 31 + 7);
  mkdir((web.www + "/images").c_str(), 0755);
  write_file(web.www + "/images/vm.img", image);
  opt_device_file = "images/vm.img";
  opt_device_ip = "127.0.0.3";
  opt_device_port = web.port;
  raw_http_server server({{ok("FIRMWARE=00A10203,FWREVISION=7")}});
  serve(server);
  engine e(base, record_path());
  to_download(e);
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_EXPECTING_DISCONNECT; }));
  // The service saw one request, the one for the requirement. The image request went to the other
  // server.
  EXPECT_EQ(server.seen().size(), 1u);
  std::vector<uint8_t> got;
  ASSERT_TRUE(settle_until([&] {
    auto texts = e.texts();
    got.clear();
    // Starts at 3 to leave out the reset, the requirement and the total. The list is rebuilt from
    // the record at each poll, so got is emptied first.
    for (size_t i = 3; i < texts.size(); i++) got.insert(got.end(), texts[i].begin(), texts[i].end());
    return got.size() >= image.size();
  }));
  EXPECT_TRUE(got == std::vector<uint8_t>(image.begin(), image.end()));
  // SetUp resets the type and file options but not these two, so they are put back here for the
  // tests that follow.
  opt_device_ip = "10.0.0.2";
  opt_device_port = 80;
  e.close();
}

// A room system takes the service's settings blob when it connects; the
// service's time and a serial text reach it too, the text in pieces.
TEST_F(DeviceFirmware, SettingsTimeAndSerialTextReachARoomSystem) {
  model_phone_t *phone = model_get_phone();
  const uint8_t blob[] = {9, 8, 7, 6, 5};
  // The blob has to be in the model before the device connects, because device_connected_enter
  // sends it on entry.
  memcpy(phone->attached_device_settings, blob, sizeof blob);
  phone->attached_device_settings_length = sizeof blob;
  raw_http_server server({{ok("FIRMWARE=00A10203,FWREVISION=7")}});
  serve(server);
  engine e(base, record_path());
  identify(e, 14);
  ASSERT_TRUE(settle_until([&] { return e.texts().size() >= 2; }));
  e.send_text("VM_ACK_00a10203");
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_CONNECTED; }));
  EXPECT_EQ(model_get_phone()->attached_device, 4u);
  controller_device_send_time_message(1700000000, 1234);
  // 2000 characters are more than the 1515 that a piece holds, so they go as 1515 and 485. The
  // empty text on the next line sends no frame, and the count stays at 2.
  serial_action_callback(std::string(2000, 's').c_str());
  serial_action_callback("");
  ASSERT_TRUE(settle_until([&] { return e.count(DEVICE_FRAME_SERIAL) == 2; }));
  std::vector<size_t> serial;
  for (const auto &f : e.frames()) {
    if (f.type == DEVICE_FRAME_SETTINGS) {
      EXPECT_EQ(f.payload, std::vector<uint8_t>(blob, blob + sizeof blob));
    } else if (f.type == DEVICE_FRAME_TIME) {
      ASSERT_EQ(f.payload.size(), 24u);
      int64_t values[3];
      memcpy(values, f.payload.data(), sizeof values);
      EXPECT_EQ(values[0], 1700000000);
      EXPECT_EQ(values[1], 1234);
      EXPECT_EQ(values[2], 0);
    } else if (f.type == DEVICE_FRAME_SERIAL) {
      serial.push_back(f.payload.size());
    }
  }
  EXPECT_EQ(e.count(DEVICE_FRAME_SETTINGS), 1);
  EXPECT_EQ(e.count(DEVICE_FRAME_TIME), 1);
  EXPECT_EQ(serial, (std::vector<size_t>{1515, 485}));
  // The model outlives the test, so the length is cleared to keep later devices from being sent
  // this blob.
  phone->attached_device_settings_length = 0;
  e.close();
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }));
  EXPECT_EQ(world.networking_restarts, 1);  // a room system's going restarts networking
}

TEST_F(DeviceFirmware, ARequestedImageReachesTheDeviceWhole) {
  std::string image;
  // The i / 13 term keeps the bytes from simply repeating every 256, so pieces that are swapped or
  // shifted show up in the comparison.
  for (int i = 0; i < 5000; i++) image += static_cast<char>((i * 7919 + i / 13) & 0xFF);
  raw_http_server server({{ok("FIRMWARE=00A10203,FWREVISION=7")}, {ok(image)}});
  serve(server);
  engine e(base, record_path());
  to_download(e);
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_EXPECTING_DISCONNECT; }));
  EXPECT_TRUE(has_request("STATUS 2"));
  EXPECT_TRUE(has_request("STATUS 1"));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1][0].substr(0, 36), "GET /FIRMWARE_VIDEOMONITOR_13_000200");
  EXPECT_NE(seen[1][0].find("_00A10203_7 HTTP/1.1"), std::string::npos) << seen[1][0];
  // The device's record: the texts, the 4-byte total, then the image.
  std::vector<uint8_t> got;
  ASSERT_TRUE(settle_until([&] {
    auto frames = e.frames();
    got.clear();
    // Counts the text frames so that the first three, which are the reset, the requirement and the
    // total, stay out of the image.
    int texts = 0;
    for (const auto &f : frames)
      if (f.type == DEVICE_FRAME_TEXT && ++texts > 3) got.insert(got.end(), f.payload.begin(), f.payload.end());
    return got.size() >= image.size();
  }));
  auto texts = e.texts();
  ASSERT_GE(texts.size(), 3u);
  uint32_t total;
  memcpy(&total, texts[2].data(), 4);
  EXPECT_EQ(texts[2].size(), 4u);
  EXPECT_EQ(total, image.size());
  EXPECT_TRUE(got == std::vector<uint8_t>(image.begin(), image.end()));
  e.close();
}

TEST_F(DeviceFirmware, BadRequirementAnswersEndInTheErrorState) {
  const std::string good = "FIRMWARE=00A10203,FWREVISION=7";
  // The good answer is 30 bytes long and is padded with spaces. With 481 of them it has 511 bytes
  // and is accepted; one more makes 512, which is refused though it says the same.
  struct row {
    const char *what;
    std::string reply;
    bool accepted;
  } rows[] = {
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
      {"511 bytes", ok(good + std::string(511 - good.size(), ' ')), true},
      {"512 bytes", ok(good + std::string(512 - good.size(), ' ')), false},
      {"600 bytes", ok(good + std::string(600 - good.size(), ' ')), false},
      {"no revision", ok("FIRMWARE=00A10203"), false},
  };
  for (const auto &r : rows) {
    world.requests.clear();
    raw_http_server server({{r.reply}});
    serve(server);
    engine e(base, record_path());
    to_requirements(e);
    auto texts = e.texts();
    if (r.accepted) {
      EXPECT_EQ(texts.back(), "VM_FW_00a10203_7") << r.what;
      e.send_text("VM_ACK_00a10203");
      EXPECT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_CONNECTED; })) << r.what;
    } else {
      // After a refused answer the device has been sent its reset and nothing more.
      EXPECT_EQ(texts.size(), 1u) << r.what;
      EXPECT_TRUE(ends_in_error()) << r.what;
    }
    e.close();
    // The error is shown for a time measured on the controller's clock, so the way back needs
    // steps that move it, here up to 12 s.
    ASSERT_TRUE(step_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }, 120)) << r.what;
  }
}

TEST_F(DeviceFirmware, DownloadsThatCannotBeTrustedNeverFinish) {
  const std::string requirement = ok("FIRMWARE=00A10203,FWREVISION=7");
  struct row {
    const char *what;
    std::string reply;
    bool total_sent;
  } rows[] = {
      {"retry x", ok("QUORVANE_RETRY=x"), false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n", false},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(3000, 'x'), true},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto &r : rows) {
    world.requests.clear();
    raw_http_server::step body{r.reply};
    // Closing the connection is what ends the short body, which announces 5000 bytes and brings
    // 3000.
    body.close_after = true;
    raw_http_server server({{requirement}, body});
    serve(server);
    engine e(base, record_path());
    to_download(e);
    EXPECT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_ERROR_MSG; })) << r.what;
    // Reset and requirement, then the total and a chunk only where a length was announced.
    size_t texts = r.total_sent ? 4u : 2u;
    // The result is not checked here, because the next line compares the exact count and so also
    // catches a text too many.
    settle_until([&] { return e.texts().size() >= texts; });
    EXPECT_EQ(e.texts().size(), texts) << r.what;
    e.close();
    ASSERT_TRUE(step_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }, 120)) << r.what;
  }
}

TEST_F(DeviceFirmware, ARetryAnswerDelaysTheDownloadAndStartsAgain) {
  raw_http_server server({{ok("FIRMWARE=00A10203,FWREVISION=7")}, {ok("QUORVANE_RETRY=2")}});
  serve(server);
  engine e(base, record_path());
  to_download(e);
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_DELAY_DOWNLOAD; }));
  EXPECT_EQ(e.texts().size(), 2u);
  // The answer asks for a wait of 2. After 18 steps, 1.8 s, the link must still be up, and four
  // more steps take the clock to 2.2 s, past the two seconds.
  EXPECT_FALSE(step_until([&] { return has_request("DISCONNECT"); }, 18));
  EXPECT_TRUE(step_until([&] { return has_request("DISCONNECT"); }, 4));
  ASSERT_TRUE(settle_until([] { return controller_device_get_state() == DEVICE_NOT_CONNECTED; }));
  EXPECT_TRUE(has_request("STATUS 1"));
}

}  // namespace
