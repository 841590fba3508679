// The device's HELLO, the service's firmware answers and the device's
// reports, each handed the bytes a device or server would send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qzloop/qzloop.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/controller_device_state.h"
#include "phone/common/controller/device/controller_device_internal.h"
#include "phone/common/controller/device/controller_device_test_support.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"

namespace {

// Six big-endian words take 24 bytes and the serial 10, so the resize pads 34 up to the size asked
// for, or cuts it down. At the accepted size of 36 that leaves two zeros after the serial, which
// end it as a string. Words four to six come back as sw_hw_ver, firmware and revision.
std::vector<uint8_t> hello_bytes(uint32_t magic, uint32_t version, uint32_t type, size_t size = DEVICE_HELLO_SIZE) {
  std::vector<uint8_t> b = be32_bytes({magic, version, type, 0x00020003, 0x00A10203, 7});
  const char serial[] = "SN12345678";
  b.insert(b.end(), serial, serial + 10);
  b.resize(size, 0);
  return b;
}

// The string's terminator is not copied, so a parser handed these bytes has only the length to
// stop it.
std::vector<uint8_t> text_bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Two forms are accepted: a binary hello of exactly 36 bytes with the right magic and version 1,
// and an old text hello whose prefix picks the type. VM_NEW_2 gives 18, VM_NEW_1 gives 13 and
// RS_NEW_1 gives 14. The text's 20003 is read as hex, so both forms yield 0x00020003.
TEST(DeviceHello, SizesMagicAndVersionDecideWhetherTheDeviceIsKnown) {
  struct row {
    const char *what;
    std::vector<uint8_t> payload;
    bool accepted;
    uint32_t type;
  } rows[] = {
      {"36 bytes", hello_bytes(DEVICE_HELLO_MAGIC, 1, 19), true, 19},
      {"35 bytes", hello_bytes(DEVICE_HELLO_MAGIC, 1, 19, 35), false, 0},
      {"37 bytes", hello_bytes(DEVICE_HELLO_MAGIC, 1, 19, 37), false, 0},
      {"1516 bytes", hello_bytes(DEVICE_HELLO_MAGIC, 1, 19, 1516), false, 0},
      {"empty", {}, false, 0},
      {"bad magic", hello_bytes(0x00FBAF01, 1, 19), false, 0},
      {"version 2", hello_bytes(DEVICE_HELLO_MAGIC, 2, 19), false, 0},
      {"old VM 2", text_bytes("VM_NEW_2_20003_SERIAL01"), true, 18},
      {"old VM 1", text_bytes("VM_NEW_1_20003_SERIAL01"), true, 13},
      {"old RS", text_bytes("RS_NEW_1_20003_SERIAL01"), true, 14},
      {"old other", text_bytes("XY_NEW_1_20003_SERIAL01"), false, 0},
      // The text fills the payload with no terminator after it.
      {"old, 1515 bytes", text_bytes("VM_NEW_1_20003_" + std::string(1500, 'S')), true, 13},
  };
  for (const auto &r : rows) {
    device_hello hello;
    EXPECT_EQ(device_hello_parse(r.payload.data(), r.payload.size(), &hello), r.accepted) << r.what;
    // A refused hello is not looked at further, since hello starts uninitialised and its fields
    // need not hold anything.
    if (!r.accepted) continue;
    EXPECT_EQ(hello.type, r.type) << r.what;
    EXPECT_EQ(hello.magic, DEVICE_HELLO_MAGIC) << r.what;
    EXPECT_EQ(hello.sw_hw_ver, 0x00020003u) << r.what;
    // The serial must end inside its own array even when the text is longer than the field. The
    // 1515-byte row, a 15-byte prefix and 1500 letters, is the one that strains this.
    EXPECT_LT(strnlen(hello.serial, sizeof hello.serial), sizeof hello.serial) << r.what;
  }
  // The table checks neither firmware, revision nor the serial's text, so one binary hello is
  // parsed again to pin them down.
  device_hello hello;
  auto binary = hello_bytes(DEVICE_HELLO_MAGIC, 1, 13);
  ASSERT_TRUE(device_hello_parse(binary.data(), binary.size(), &hello));
  EXPECT_EQ(hello.firmware, 0x00A10203u);
  EXPECT_EQ(hello.revision, 7u);
  EXPECT_STREQ(hello.serial, "SN12345678");
}

// Types 13, 14, 19 and 24 share 0x3E00. The next group lacks bit 0x0200, and 35 lacks 0x0800 as
// well. Type 99 gets the same masks as 35, and of the types tried only 30 sets anything in the
// second mask.
TEST(DeviceHello, CapabilityMasksFollowTheType) {
  struct row {
    int32_t type;
    uint32_t caps, caps2;
  } rows[] = {{13, 0x3E00, 0}, {14, 0x3E00, 0}, {19, 0x3E00, 0}, {24, 0x3E00, 0}, {18, 0x3C00, 0},
              {28, 0x3C00, 0}, {32, 0x3C00, 0}, {30, 0x3C00, 1},  {35, 0x3400, 0}, {99, 0x3400, 0}};
  for (const auto &r : rows) {
    // Starting caps2 at 9 shows that the call writes the second mask even when its value is zero.
    uint32_t caps = 0, caps2 = 9;
    device_caps_for_type(r.type, &caps, &caps2);
    EXPECT_EQ(caps, r.caps) << r.type;
    EXPECT_EQ(caps2, r.caps2) << r.type;
  }
}

// The firmware is hex in either letter case and the revision is decimal up to 4294967295. One more
// than that is refused, not wrapped round to 0, and a field that is missing or empty fails the
// whole answer.
TEST(DeviceFirmwareAnswers, RequirementsNeedBothFieldsWithinTheirRange) {
  struct row {
    const char *text;
    bool ok;
    uint32_t firmware, revision;
  } rows[] = {
      {"FIRMWARE=00A10203,FWREVISION=7", true, 0x00A10203, 7},
      {"FIRMWARE=00a10203,FWREVISION=4294967295", true, 0x00A10203, 4294967295u},
      {"FIRMWARE=00A10203,FWREVISION=4294967296", false, 0, 0},
      {"FIRMWARE=00A10203", false, 0, 0},
      {"FIRMWARE=00A10203,FWREVISION=", false, 0, 0},
      {"FIRMWARE=,FWREVISION=7", false, 0, 0},
      {"VERSION=1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto &r : rows) {
    device_hello hello{};
    EXPECT_EQ(device_parse_requirements(r.text, strlen(r.text), &hello), r.ok) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(hello.required_firmware, r.firmware) << r.text;
    EXPECT_EQ(hello.required_revision, r.revision) << r.text;
  }
  // The length bounds the reading: digits past it are not the answer's.
  const char cut[] = "FIRMWARE=00A10203,FWREVISION=71";
  // sizeof counts the terminator, so taking off 2 drops it and the final 1. The parser is told of
  // text ending in FWREVISION=7 while a further digit sits right behind it in memory; reading on
  // would give 71.
  device_hello hello{};
  ASSERT_TRUE(device_parse_requirements(cut, sizeof cut - 2, &hello));
  EXPECT_EQ(hello.required_revision, 7u);
}

// The result has three values: 1 for a valid interval, -1 for a chunk that has the prefix but a
// bad number, and 0 for image data. The shortest interval is 16 bytes, the 15-byte prefix and one
// digit.
TEST(DeviceFirmwareAnswers, RetryIntervalIsDigitsToTheEndOfTheChunk) {
  struct row {
    std::string chunk;
    int result;
    uint32_t seconds;
  } rows[] = {
      {"QUORVANE_RETRY=2", 1, 2},
      {"QUORVANE_RETRY=30", 1, 30},
      {"QUORVANE_RETRY=4294967295", 1, 4294967295u},
      {"QUORVANE_RETRY=4294967296", -1, 0},
      {"QUORVANE_RETRY=x", -1, 0},
      {"QUORVANE_RETRY=3x", -1, 0},
      {"QUORVANE_RETRY=", 0, 0},  // 15 bytes: too short to be one, so image data
      {"FIRMWARE IMAGE BYTES", 0, 0},
      {"QUORVANE_RETRY=" + std::string(1501, '1'), 0, 0},  // a whole 1516-byte chunk is image data
  };
  for (const auto &r : rows) {
    uint32_t seconds = 0;
    EXPECT_EQ(device_parse_retry(reinterpret_cast<const uint8_t *>(r.chunk.data()), r.chunk.size(), &seconds),
              r.result)
        << r.chunk.substr(0, 30);
    // Seconds are compared only after a valid interval; the 0 in the other rows is just a filler.
    if (r.result > 0) {
      EXPECT_EQ(seconds, r.seconds) << r.chunk;
    }
  }
}

class DeviceReports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { device_test_ploop(); }
  // Tests share the global world and the controller's record, so both are emptied first. The phone
  // model is not: only the two fields below are set, and a test that changes other parts of it has
  // to put them back.
  void SetUp() override {
    world = {};
    *controller_device_get_record() = {};
    model_phone_t *phone = model_get_phone();
    phone->attached_device = 3;
    phone->adjunct_pc_status = 0;
  }
  // The frame goes straight to the handler, without a device_frame_sane check first. With stated
  // left at -1 the header carries the payload's real length. The buffer is gone once this returns,
  // so a message delivered later from the loop cannot rely on it.
  void report(uint8_t type, const std::vector<uint8_t> &payload, int stated = -1) {
    auto frame = device_test_frame(type, payload, stated);
    device_handle_report(frame.data());
  }
  controller_device_record *record() { return controller_device_get_record(); }
};

// The payload is big-endian words: a status, then optionally a count and one word per input. A
// count of 2 therefore needs 8 + 2 * 4 = 16 bytes.
TEST_F(DeviceReports, PcAttachedTakesFourOrEightPlusFourPerInput) {
  report(DEVICE_FRAME_PC_ATTACHED, be32_bytes({2, 2, 1, 0}));
  EXPECT_EQ(model_get_phone()->adjunct_pc_status, 2u);
  EXPECT_EQ(record()->pc_input_count, 2u);
  EXPECT_EQ(record()->pc_inputs[0], 1u);
  report(DEVICE_FRAME_PC_ATTACHED, be32_bytes({1}));
  EXPECT_EQ(model_get_phone()->adjunct_pc_status, 1u);
  EXPECT_EQ(record()->pc_input_count, 2u);  // a bare status leaves the inputs
  // Unlike a bare status, eight bytes with a count of 0 do state the inputs, and so clear them.
  report(DEVICE_FRAME_PC_ATTACHED, be32_bytes({1, 0}));
  EXPECT_EQ(record()->pc_input_count, 0u);
  // Refused: a count of 7, a length that does not match the count, odd sizes.
  const std::vector<uint8_t> refused[] = {be32_bytes({2, 7, 1, 1, 1, 1, 1, 1, 1}), be32_bytes({2, 2, 1}),
                                          std::vector<uint8_t>(6, 0), {}, be32_bytes({2, 0xFFFFFFFF})};
  // The accepted reports above may have pushed state, so the list is emptied to make any push seen
  // below come from a refused one.
  world.pushes.clear();
  for (const auto &payload : refused) report(DEVICE_FRAME_PC_ATTACHED, payload);
  // Several of the refused payloads carry status 2, so a status still at 1 shows that the size and
  // count are checked before anything is stored.
  EXPECT_EQ(model_get_phone()->adjunct_pc_status, 1u);
  EXPECT_EQ(record()->pc_input_count, 0u);
  EXPECT_TRUE(world.pushes.empty());
}

TEST_F(DeviceReports, StatisticsGoToTheStreamWithTheirId) {
  model_phone_t *phone = model_get_phone();
  phone->streams[MODEL_STREAM_VIDEO_TX] = {};
  phone->streams[MODEL_STREAM_VIDEO_TX].valid = 1;
  phone->streams[MODEL_STREAM_VIDEO_TX].id = 40;
  phone->streams[MODEL_STREAM_VIDEO_RX] = {};
  phone->streams[MODEL_STREAM_VIDEO_RX].valid = 1;
  phone->streams[MODEL_STREAM_VIDEO_RX].id = 41;
  // Four words make an entry: stream id, width, height and frame rate times 256, so 30 frames is
  // sent as 7680. The receive stream's entry comes first here to show that the id, not the
  // position, picks the slot. Id 99 belongs to neither stream and is passed over.
  report(DEVICE_FRAME_STATISTICS, be32_bytes({41, 1280, 720, 30 * 256, 40, 640, 360, 15 * 256, 99, 1, 1, 1}));
  controller_device_resolution tx, rx, pc;
  controller_device_get_resolution(0, &tx);
  controller_device_get_resolution(1, &rx);
  controller_device_get_resolution(2, &pc);
  EXPECT_EQ(tx.width, 640u);
  EXPECT_EQ(rx.width, 1280u);
  EXPECT_EQ(rx.framerate, 30u * 256);
  EXPECT_EQ(pc.width, 0u);
  // Other sizes are ignored; a good empty report clears all three.
  report(DEVICE_FRAME_STATISTICS, std::vector<uint8_t>(20, 1));
  // Twenty bytes is not a whole number of 16-byte entries, so the earlier figures stay.
  EXPECT_EQ(record()->stats[1].width, 1280u);
  // Id 77 matches no stream, yet the report is well formed, so the old figures are cleared even
  // though nothing replaces them.
  report(DEVICE_FRAME_STATISTICS, be32_bytes({77, 1, 1, 1}));
  for (const auto &s : record()->stats) EXPECT_EQ(s.width, 0u);
  // A slot is filled again so that the empty report after it has something to clear.
  report(DEVICE_FRAME_STATISTICS, be32_bytes({40, 320, 180, 256}));
  EXPECT_EQ(record()->stats[0].width, 320u);
  report(DEVICE_FRAME_STATISTICS, {});
  EXPECT_EQ(record()->stats[0].width, 0u);
  // SetUp does not reset the streams, so they are cleared here to keep them from later tests.
  phone->streams[MODEL_STREAM_VIDEO_TX] = {};
  phone->streams[MODEL_STREAM_VIDEO_RX] = {};
}

TEST_F(DeviceReports, DisplaysCamerasAndTheActiveCamera) {
  report(DEVICE_FRAME_DISPLAYS, {1, 0, 1, 0});
  // Two of the four bytes are set, giving 2 screens. The three-byte report below would suggest 3,
  // but its size is refused and the 2 stays.
  EXPECT_EQ(record()->screens, 2u);
  EXPECT_EQ(world.requests, std::vector<std::string>{"UPDATE_VIDEO_DEVICE"});
  report(DEVICE_FRAME_DISPLAYS, {1, 1, 1});
  EXPECT_EQ(record()->screens, 2u);

  // Three records of status and a 256-byte name with no terminator.
  std::vector<uint8_t> cams(780, 0);
  // A record is 260 bytes, 4 of status and 256 of name, and three make 780. The status is set
  // through its first byte, unlike the big-endian words in other reports.
  cams[0] = 2;
  memset(cams.data() + 4, 'A', 256);
  cams[260 * 2] = 1;
  memcpy(cams.data() + 260 * 2 + 4, "Side", 4);
  report(DEVICE_FRAME_CAMERAS, cams);
  controller_device_attached attached;
  controller_device_get_attached(&attached);
  EXPECT_EQ(attached.cameras[0].state, 2u);
  // Building a string from the name reads up to a terminator, so the attached copy needs room for
  // 257 characters when the device fills all 256.
  EXPECT_EQ(std::string(attached.cameras[0].name), std::string(256, 'A'));
  EXPECT_STREQ(attached.cameras[2].name, "Side");
  // One byte short of three records, so nothing is taken from it; otherwise the zeros would have
  // wiped the status of 2.
  report(DEVICE_FRAME_CAMERAS, std::vector<uint8_t>(779, 0));
  EXPECT_EQ(record()->cameras[0].status, 2u);

  // The camera number travels in the machine's own byte order, hence the raw copy of the variable
  // in place of be32_bytes. With three cameras the valid numbers end at 2, so 3 is refused and the
  // earlier choice stays.
  uint32_t two = 2, three = 3;
  report(DEVICE_FRAME_ACTIVE_CAMERA, std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&two),
                                                          reinterpret_cast<uint8_t *>(&two) + 4));
  EXPECT_EQ(record()->active_camera, 2u);
  report(DEVICE_FRAME_ACTIVE_CAMERA, std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&three),
                                                          reinterpret_cast<uint8_t *>(&three) + 4));
  EXPECT_EQ(record()->active_camera, 2u);
}

// A latency equal to the last one is not sent on again, so 120, 120, 90 makes two requests.
// Comparing the whole request list also shows that nothing else was asked for.
TEST_F(DeviceReports, MuteLatencyStandbyAndPtzReachTheirPlaces) {
  report(DEVICE_FRAME_TOGGLE_MUTE, {});
  report(DEVICE_FRAME_AEC_LATENCY, be32_bytes({120}));
  report(DEVICE_FRAME_AEC_LATENCY, be32_bytes({120}));
  report(DEVICE_FRAME_AEC_LATENCY, be32_bytes({90}));
  EXPECT_EQ(world.requests, (std::vector<std::string>{"AUDIO_MUTE", "AEC_LATENCY 120", "AEC_LATENCY 90"}));
  report(DEVICE_FRAME_STANDBY, {1, 0, 0, 0});
  EXPECT_TRUE(record()->standby);
  EXPECT_EQ(world.pushes.back(), STATE_TYPE_ENDPOINT);
  // Two bytes is the wrong size for a standby report. Had it been read, its zeros would have ended
  // standby.
  report(DEVICE_FRAME_STANDBY, {0, 0});
  EXPECT_TRUE(record()->standby);
  report(DEVICE_FRAME_PTZ_SUPPORTED, be32_bytes({1}));
  EXPECT_TRUE(record()->ptz_supported);
}

// The message carries the frame's address in word1, and byte 4 of a frame is its type, as
// device_test_frame writes it.
void count_frame(qzloop_message *message, void *arg) {
  const auto *frame = reinterpret_cast<const uint8_t *>(message->word1);
  static_cast<std::vector<int> *>(arg)->push_back(frame[4]);
}

TEST_F(DeviceReports, FramesForThePhoneLoopArriveThereWhole) {
  std::vector<int> seen;
  ploop_message_listen_simple(PMSG_PCOMMS_FRAME, count_frame, &seen);
  for (uint8_t type : {224, 225, 226, 227}) report(type, {1, 2, 3});
  // The frames are delivered by the loop, so it has to be stepped before the listener sees them.
  // The limit of 20 steps makes a lost frame fail the test and not hang it.
  for (int i = 0; i < 20 && seen.size() < 3; i++) qzloop_step(ploop_get(), 10);
  EXPECT_EQ(seen, (std::vector<int>{224, 225, 226}));
}

// The list record holds 16 descriptors: a count above that, or bytes beyond
// what the list expects, drop the list until a new one starts.
TEST_F(DeviceReports, CaptureDeviceListsArriveOnlyWhole) {
  // A first frame opens with 16 bytes: the sequence, the descriptor count and two more words.
  // Descriptor bytes may follow at once, and later frames carry nothing but descriptor bytes.
  auto first = [](uint32_t sequence, uint32_t count) { return be32_bytes({sequence, count, 0, 0}); };
  std::vector<uint8_t> descriptor(1500, 0x5A);
  auto head = first(1, 16);
  head.insert(head.end(), descriptor.begin(), descriptor.end());
  report(DEVICE_FRAME_CAPTURE_DEVICES, head);
  size_t frames = 1;
  // Sixteen descriptors of 1536 bytes are 24576, and the first frame brought 1500 of them. The
  // 23076 left take 15 frames of 1500 and one of 576, which makes 17 frames in all.
  size_t left = 16 * 1536 - 1500;
  while (left > 0) {
    size_t n = left < 1500 ? left : 1500;
    // Checked before each further frame: no list may be handed on while bytes are still due. The
    // counter runs from the start of the program and SetUp does not reset it, so the exact numbers
    // here need no earlier test to have completed a list.
    EXPECT_EQ(device_test_camera_lists(), 0);
    report(DEVICE_FRAME_CAPTURE_DEVICES, std::vector<uint8_t>(descriptor.begin(), descriptor.begin() + n));
    left -= n;
    frames++;
  }
  EXPECT_EQ(frames, 17u);
  EXPECT_EQ(device_test_camera_lists(), 1);
  EXPECT_EQ(device_test_last_list_count(), 16u);

  report(DEVICE_FRAME_CAPTURE_DEVICES, first(2, 17));  // too many
  report(DEVICE_FRAME_CAPTURE_DEVICES, descriptor);    // ignored: no list under way
  EXPECT_EQ(device_test_camera_lists(), 1);
  // A count of 1 expects 1536 bytes, so the 1537 that follow are one too many and end this list.
  report(DEVICE_FRAME_CAPTURE_DEVICES, first(3, 1));
  report(DEVICE_FRAME_CAPTURE_DEVICES, std::vector<uint8_t>(1537, 1));  // more than expected
  // Read as a first frame, bytes of 1 give a count of 0x01010101, far above 16, so no list starts.
  // Had the old list survived, these would have been taken as part of it.
  report(DEVICE_FRAME_CAPTURE_DEVICES, std::vector<uint8_t>(36, 1));    // after the drop: a first frame
  EXPECT_EQ(device_test_camera_lists(), 1);
  // With no descriptors due, the first frame completes the list by itself, and an empty list is
  // still handed on.
  report(DEVICE_FRAME_CAPTURE_DEVICES, first(4, 0));
  EXPECT_EQ(device_test_camera_lists(), 2);
  EXPECT_EQ(device_test_last_list_count(), 0u);
}

// The check goes by the length in the header, not by the 4 bytes really sent: 1516, a full
// payload, passes and 1517 does not.
TEST_F(DeviceReports, FramesThatOverstateTheirLengthAreDropped) {
  auto frame = device_test_frame(DEVICE_FRAME_PC_ATTACHED, be32_bytes({2}), 1517);
  EXPECT_FALSE(device_frame_sane(frame.data()));
  frame = device_test_frame(DEVICE_FRAME_PC_ATTACHED, be32_bytes({2}), 1516);
  EXPECT_TRUE(device_frame_sane(frame.data()));
}

}  // namespace
