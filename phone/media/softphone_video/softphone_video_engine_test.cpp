// The whole engine as the user interface creates it, against a recording
// fake of the core in another process (tests/support/pcomms_peer.py
// --listen) over the real pcomms sockets. The engine lives once per
// process, so one test walks the link through its life, and each case has
// a process of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codecs/video/generic/video_codec.h"
#include "phone/common/cpurates/cpu_rates.h"
#include "phone/media/softphone_video/softphone_video.h"
#include "phone/media/softphone_video/softphone_video_frame.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "phone/media/softphone_video/vm_engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_process.h"
#include "tests/support/v4l2_fake.h"
#include "tests/support/video_engine_first_camera.h"
#include "tests/support/video_fake_core.h"
#include "tests/support/wait.h"

namespace {

const auto hex = fake_core_hex;
const auto put32 = fake_core_put32;
const auto descriptor = [](uint32_t valid, uint32_t direction, uint32_t kind, uint32_t id, uint32_t started,
                           uint32_t codec, bool encrypted, uint32_t stated_size = UINT32_MAX) {
  return fake_core_descriptor(valid, direction, kind, id, started, codec, encrypted, stated_size);
};

// Whether a plain H.264 RTP packet (hex, fixed 12-byte header) carries the
// start of an IDR slice: alone, first in an aggregate, or in a first fragment.
bool h264_rtp_intra(const std::string &hex_packet) {
  if (hex_packet.size() < 2 * 14) return false;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(std::stoul(hex_packet.substr(2 * i, 2), nullptr, 16)); };
  const uint8_t nal = byte(12);
  if ((nal & 0x80) != 0 || (nal & 0x60) == 0) return false;
  switch (nal & 0x1F) {
    case 5: return true;
    case 24: {  // STAP-A: each unit behind its 16-bit size
      for (size_t at = 13; 2 * (at + 3) <= hex_packet.size();) {
        if ((byte(at + 2) & 0x1F) == 5) return true;
        at += 2 + (static_cast<size_t>(byte(at)) << 8 | byte(at + 1));
      }
      return false;
    }
    case 28: return (byte(13) & 0x80) != 0 && (byte(13) & 0x1F) == 5;
    default: return false;
  }
}

TEST(SoftphoneVideoEngine, LinkHandshakeControlFaultsLanesAndReconnection) {
  in_own_process([&] {
    fake_core core;
    ASSERT_FALSE(core.tmp.path.empty());
    ASSERT_TRUE(core.listening());
    log_capture logs(DEBUG_LEVEL_INFO);
    // A processor the CPU table does not know leaves the caller's rate.
    const char *unknown = "#9 processor of no table";
    int index = 0, length = 0;
    const char *prefix = nullptr;
    ASSERT_FALSE(cpu_pc_test_table_lookup(unknown, &index, &prefix, &length));
    cpu_rates_set_brand_for_tests(unknown);
    ASSERT_TRUE(softphone_video_create(2048, 2048));
    EXPECT_EQ(vm_capture_rate(vm_camera_capture), 2048);
    vm_capture_set_io_override(vm_camera_capture, "testcard", "type=random");
    int32_t levels[3] = {9, 9, 9};
    softphone_video_get_audio_levels(levels);
    EXPECT_EQ(levels[0] | levels[1] | levels[2], 0);
    ASSERT_TRUE(wait_until([&] { return core.events("connected") >= 1; }, std::chrono::seconds(30)));

    // Handshake: one hello for two resets, then the PC status. The hello and
    // the status travel on different sockets, so either may be recorded
    // first; the second reset is known handled once its line is logged.
    core.send("3 255 564d5f5245534554");
    core.send("3 255 564d5f5245534554");
    ASSERT_TRUE(core.wait_for(3));
    ASSERT_TRUE(core.wait_for(16));
    EXPECT_TRUE(wait_until([&] { return logs.has("Got unexpected PCOMMS_MSG_RAW, size 8"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(core.count(3), 1);
    std::vector<uint8_t> hello;
    for (uint32_t v : {0x00FBAF00u, 1u, 19u, 0x00010000u, 0xE1142D00u, 136821u}) put32(&hello, v);
    for (char ch : std::string("FAK3136821")) hello.push_back(static_cast<uint8_t>(ch));
    hello.resize(36, 0);
    for (const auto &f : core.frames()) {
      if (f.type == 3) {
        EXPECT_EQ(f.payload, hex(hello));
      }
      if (f.type == 16) {
        EXPECT_EQ(f.payload, "00000001");
      }
    }
    // The engine keeps its own log in the data folder, not on standard error.
    EXPECT_TRUE(wait_until([&] {
      std::ifstream in(core.data + "/Quorvane/Quorvane/Logs/vm.txt");
      std::stringstream text;
      text << in.rdbuf();
      return text.str().find("PComms ready.") != std::string::npos;
    })) << "vm.txt";

    // Control frames.
    core.send("1 255 0a0b0c0d");
    ASSERT_TRUE(core.wait_for(2));
    for (const auto &f : core.frames())
      if (f.type == 2) {
        EXPECT_EQ(f.payload, "0a0b0c0d");
      }
    core.send("33 255");
    ASSERT_TRUE(core.wait_for(34));
    for (const auto &f : core.frames())
      if (f.type == 34) {
        EXPECT_EQ(f.length, 48);
      }
    core.send("72 255 000000010000002a00000007");
    ASSERT_TRUE(wait_until([&] {
      softphone_video_get_audio_levels(levels);
      return levels[1] == 42;
    }));
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(levels[2], 7);
    core.send("19 255 " + std::string(2046, '1'));
    ASSERT_TRUE(wait_until([&] { return logs.has("Invalid device_id_t selected: size is 1023 < 1024"); }));

    // Faults: stated lengths past the frame, short frames, a configuration
    // past its payload, seven descriptors, a bare RTP header, unknown types.
    const int pongs = core.count(2);
    core.send("1 255 01 1517");
    core.send("1 255 01 65535");
    core.send("56 255 00");
    core.send("32 255 0000000100");
    core.send("72 255 0000");
    core.send("80 2 8060000100000001");
    core.send("200 255 00");
    core.send("48 255 " + hex(descriptor(1, 2, 2, 2, 1, VIDEO_CODEC_TRIVIAL, false, 5000)));
    std::vector<uint8_t> seven;
    for (int i = 0; i < 7; i++) {
      auto d = descriptor(1, 2, 2, 40 + i, 1, 99, false);
      seven.insert(seven.end(), d.begin(), d.end());
    }
    core.send("48 255 " + hex(seven));
    core.send("1 255 ff");
    ASSERT_TRUE(core.wait_for(2, pongs + 1)) << (core.peer->pump(100), core.peer->output);
    EXPECT_EQ(core.count(2), pongs + 1) << "the oversized pings were dropped";
    // Pings travel on their own socket, so the pong says nothing about the
    // configurations, which the engine may take later.
    EXPECT_TRUE(wait_until([&] { return logs.has("lane stays stopped"); }));

    // A call: camera send stream 1, receive stream 2 looped back by the core.
    std::vector<uint8_t> config = descriptor(1, 1, 2, 1, 1, VIDEO_CODEC_H264, true);
    auto rx = descriptor(1, 2, 2, 2, 1, VIDEO_CODEC_H264, true);
    config.insert(config.end(), rx.begin(), rx.end());
    config.resize(config.size() + 2 * 48, 0);
    core.send("48 255 " + hex(config));
    ASSERT_TRUE(core.wait_for(54, 1, 2)) << "the decoder lane acknowledges its stream";
    core.send("32 255 0000000100000002");
    ASSERT_TRUE(core.wait_for(80, 20, 1));
    exported_image e{};
    ASSERT_TRUE(wait_until([&] {
      e.serial = -1;
      if (softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e) != ERROR_SUCCESS) return false;
      softphone_video_release_frame(&e);
      return true;
    }));
    EXPECT_EQ(e.width, 352);
    EXPECT_EQ(e.height, 288);
    EXPECT_EQ(e.stream_id, 2);
    ASSERT_TRUE(core.wait_for(55, 1, 2)) << "receiving video";
    // The overseer's line names the running encoder, decoder and capture.
    ASSERT_TRUE(wait_until([&] { return logs.has("cap{352x288@") && logs.has("enc{352x288@") && logs.has("dec{352x288@"); },
                           std::chrono::seconds(20)));
    core.send("53 1");
    // A lip-sync target at the newest looped picture's RTP time: the decoder
    // lane then reports its video delay to the core.
    std::string newest_ts;
    for (const auto &f : core.frames())
      if (f.type == 80 && f.stream == 1 && f.payload.size() >= 24) newest_ts = f.payload.substr(8, 8);
    ASSERT_FALSE(newest_ts.empty());
    core.send("51 2 " + newest_ts);
    core.send("59 255 00000028");
    EXPECT_TRUE(core.wait_for(52, 1, 2)) << "video delay after the lip-sync target";

    // Mute: the far end sees the 1280x720 muted picture instead of the camera.
    core.send("56 255 00000001");
    ASSERT_TRUE(wait_until([&] {
      e.serial = -1;
      if (softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e) != ERROR_SUCCESS) return false;
      const bool muted = e.width == 1280 && e.height == 720;
      softphone_video_release_frame(&e);
      return muted;
    }, std::chrono::seconds(30)));
    core.send("56 255 00000000");

    // Plain again with the same streams: the lanes take the change without a restart.
    std::vector<uint8_t> plain = descriptor(1, 1, 2, 1, 1, VIDEO_CODEC_H264, false);
    auto plain_rx = descriptor(1, 2, 2, 2, 1, VIDEO_CODEC_H264, false);
    plain.insert(plain.end(), plain_rx.begin(), plain_rx.end());
    plain.resize(plain.size() + 2 * 48, 0);
    core.send("48 255 " + hex(plain));
    // Audio levels follow the configuration on its socket: once they show,
    // the configuration has been taken.
    core.send("72 255 000000010000002b00000007");
    ASSERT_TRUE(wait_until([&] {
      softphone_video_get_audio_levels(levels);
      return levels[1] == 43;
    }));
    // A fast update brings an intra picture on the camera stream.
    const size_t before_update = core.frames().size();
    core.send("53 1");
    EXPECT_TRUE(wait_until([&] {
      const auto frames = core.frames();
      for (size_t i = before_update; i < frames.size(); i++)
        if (frames[i].type == 80 && frames[i].stream == 1 && h264_rtp_intra(frames[i].payload)) return true;
      return false;
    })) << "no IDR slice after the fast update";
    const size_t served = core.count(80, 1);
    ASSERT_TRUE(core.wait_for(80, static_cast<int>(served) + 10, 1));
    EXPECT_EQ(core.count(54, 2), 1) << "the running decoder lane was reconfigured, not restarted";

    // A dropped link stops the lanes; the engine comes back, and attempts
    // begin at least a second apart.
    core.send("close");
    ASSERT_TRUE(wait_until([&] { return core.events("connected") >= 2; }, std::chrono::seconds(30)));
    core.send("close");
    ASSERT_TRUE(wait_until([&] { return core.events("connected") >= 3; }, std::chrono::seconds(30)));
    std::vector<double> connects;
    for (const auto &f : core.frames())
      if (f.event == "connected") connects.push_back(f.time);
    EXPECT_GE(connects[2] - connects[1], 0.9);
    ASSERT_TRUE(wait_until([&] { return vm_lane_idle(&vm_video_decoder) && vm_lane_idle(&vm_camera_encoder); }));
    e.serial = -1;
    EXPECT_EQ(softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e), ERROR_UNKNOWN) << "the lane no longer runs";

    // The link can be disabled and enabled again.
    softphone_video_set_link_allowed(false);
    ASSERT_TRUE(wait_until([&] { return core.events("closed") >= 3; }, std::chrono::seconds(30)));
    softphone_video_set_link_allowed(true);
    ASSERT_TRUE(wait_until([&] { return core.events("connected") >= 4; }, std::chrono::seconds(30)));
    core.send("3 255 564d5f5245534554");
    ASSERT_TRUE(core.wait_for(3, 2)) << "a new connection shakes hands again";
    EXPECT_EQ(softphone_video_set_screen_capture_source(":image_pool=0x1234"), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(softphone_video_set_screen_capture_source("window=0x1a2b"), ERROR_SUCCESS);
    core.peer->close_input();
  });
}

// A processor the CPU table knows sets the camera's rate in place of the
// caller's, and a positive one enables the link.
TEST(SoftphoneVideoEngine, KnownProcessorsRateReplacesTheArgument) {
  in_own_process([&] {
    fake_core core;
    ASSERT_FALSE(core.tmp.path.empty());
    cpu_rates_set_brand_for_tests("Intel(R) Core(TM)2 Quad CPU Q9550 @ 2.83GHz");
    int first = 0, second = 0;
    ASSERT_TRUE(cpu_get_media_rates(&first, &second));
    // The rate scales with this machine's cores and clock; a machine too
    // small for any rate counts as unknown and keeps the argument.
    const int expected = first > 0 || second > 0 ? first : 777;
    ASSERT_TRUE(softphone_video_create(777, 2048));
    EXPECT_EQ(vm_capture_rate(vm_camera_capture), expected);
    EXPECT_EQ(vm_capture_rate(vm_screen_capture), expected);
    EXPECT_TRUE(wait_until([&] { return core.events("connected") >= 1; }, std::chrono::seconds(30)));
    core.peer->close_input();
  });
}

// Sixteen cameras plugged in after start: the core's refresh gets the whole
// list in seventeen frames, a selection of exactly 1,024 bytes picks one,
// and a call starts the camera and its end stops it.
TEST(SoftphoneVideoEngine, DeviceListSelectionAndCallState) {
  in_own_process([&] {
    // The capture thread outlives the test body, like the engine: so does
    // the driver it reads.
    static v4l2_fake &driver = *new v4l2_fake;
    fake_core core;
    ASSERT_FALSE(core.tmp.path.empty());
    ASSERT_TRUE(core.listening());
    log_capture logs(DEBUG_LEVEL_INFO);
    ASSERT_TRUE(softphone_video_create(2048, 2048));
    ASSERT_TRUE(wait_until([&] { return core.events("connected") >= 1; }));
    core.send("3 255 564d5f5245534554");
    ASSERT_TRUE(core.wait_for(16));
    for (int i = 0; i < 16; i++)
      driver.add("Camera " + std::to_string(i), {{V4L2_PIX_FMT_YUYV, 352, 288, 30}}, 0x1234, 0x5600 + i);
    core.send("18 255");
    ASSERT_TRUE(core.wait_for(18, 17));
    std::vector<std::string> parts;
    for (const auto &f : core.frames())
      if (f.type == 18) parts.push_back(f.payload);
    // An earlier, empty list may have gone out first; the last seventeen
    // frames hold the new one.
    std::string joined;
    for (size_t i = parts.size() - 17; i < parts.size(); i++) joined += parts[i];
    ASSERT_EQ(joined.size(), 2 * (16 + 16 * sizeof(device_entry_t)));
    EXPECT_EQ(joined.substr(8, 8), "00000010") << "count";
    device_list_t list{};
    softphone_video_get_device_list(&list);
    ASSERT_EQ(list.count, 16);
    std::vector<uint8_t> selection(sizeof(device_id_t), 0);
    memcpy(selection.data(), list.devices[5].model, sizeof list.devices[5].model);
    memcpy(selection.data() + sizeof list.devices[5].model, list.devices[5].id, sizeof list.devices[5].id);
    core.send("19 255 " + hex(selection));
    ASSERT_TRUE(wait_until([&] { return logs.has("Select camera 5:'Camera 5'"); }));

    exported_image e{};
    core.send("32 255 0000000100000002");
    ASSERT_TRUE(wait_until([&] {
      e.serial = -1;
      if (softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &e) != ERROR_SUCCESS) return false;
      softphone_video_release_frame(&e);
      return true;
    })) << "the call started the camera";
    EXPECT_EQ(e.width, 352);
    core.send("32 255 0000000000000000");
    ASSERT_TRUE(wait_until([&] {
      e.serial = -1;
      return softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &e) == ERROR_UNKNOWN;
    })) << "the call's end stopped the camera";
    core.peer->close_input();
  });
}

// A camera plugged in before the engine starts: the list read at start
// goes out before the core's handshake, when the core cannot take it yet,
// so the handshake brings the same list again. The camera is already
// filming then, so that list is read while the camera streams: it still
// names the camera, and the pictures go on.
TEST(SoftphoneVideoEngine, TheHandshakeBringsTheUnchangedListAndTheFilmingCameraFilmsOn) {
  in_own_process([&] {
    static v4l2_fake &driver = *new v4l2_fake;
    driver.add("USB Camera", {{V4L2_PIX_FMT_YUYV, 352, 288, 30}});
    fake_core core;
    ASSERT_FALSE(core.tmp.path.empty());
    ASSERT_TRUE(core.listening());
    log_capture logs(DEBUG_LEVEL_INFO);
    ASSERT_TRUE(softphone_video_create(2048, 2048));
    ASSERT_TRUE(video_engine_select_first_camera());
    softphone_video_local_preview_start();
    // The newest picture's serial, -1 before the first.
    auto newest = [] {
      exported_image e{};
      e.serial = -1;
      if (softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &e) != ERROR_SUCCESS) return -1;
      const int32_t serial = e.serial;
      softphone_video_release_frame(&e);
      return static_cast<int>(serial);
    };
    ASSERT_TRUE(wait_until([&] { return newest() >= 0; })) << "the camera films";
    ASSERT_TRUE(wait_until([&] { return core.events("connected") >= 1; }));
    const int reads = logs.count("Video capture device list: 1 entries");
    core.send("3 255 564d5f5245534554");
    ASSERT_TRUE(wait_until([&] {
      bool ready = false;
      for (const frame_line &f : core.frames()) {
        ready = ready || f.type == 16;
        if (ready && f.type == 18 && f.payload.size() >= 24) return true;
      }
      return false;
    })) << "a list after the handshake";
    std::string after_handshake;
    bool ready = false;
    for (const frame_line &f : core.frames()) {
      ready = ready || f.type == 16;
      if (ready && f.type == 18 && after_handshake.empty()) after_handshake = f.payload;
    }
    EXPECT_EQ(after_handshake.substr(8, 16), "0000000100000000") << "one camera, the one selected";
    EXPECT_GT(logs.count("Video capture device list: 1 entries"), reads) << "read again while filming";
    const int before = newest();
    EXPECT_TRUE(wait_until([&] { return newest() >= before + 5; })) << "the camera films on after the list was read";
    softphone_video_local_preview_stop();
    core.peer->close_input();
  });
}

// A camera back end that hands JPEG on undecoded: none of its pictures
// reaches the self-view store (whose copy would end the process on them)
// or an encoder; each is counted as dropped and the engine carries on.
TEST(SoftphoneVideoEngine, JpegCameraPicturesAreDroppedAndCounted) {
  in_own_process([&] {
    fake_core core;
    ASSERT_FALSE(core.tmp.path.empty());
    // Three 352x288 pictures, each a bare JPEG start and end behind the
    // file's 16-byte little-endian header of width, height, time and length.
    const std::string file = core.tmp.path + "/camera.mjpeg";
    {
      std::ofstream out(file, std::ios::binary);
      const uint8_t picture[] = {0x60, 0x01, 0, 0, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xD8, 0xFF, 0xD9};
      for (int i = 0; i < 3; i++) out.write(reinterpret_cast<const char *>(picture), sizeof picture);
    }
    log_capture logs(DEBUG_LEVEL_WARNING);
    ASSERT_TRUE(softphone_video_create(2048, 2048));
    vm_capture_set_io_override(vm_camera_capture, "mjpeg", ("filename=" + file).c_str());
    softphone_video_local_preview_start();
    ASSERT_TRUE(wait_until([&] { return vm_capture_dropped_pictures(vm_camera_capture) >= 3; }))
        << vm_capture_dropped_pictures(vm_camera_capture);
    EXPECT_TRUE(logs.has("Unsupported image format"));
    exported_image e{};
    e.serial = -1;
    EXPECT_NE(softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &e), ERROR_SUCCESS) << "no JPEG in the store";
    softphone_video_local_preview_stop();
    EXPECT_TRUE(wait_until([&] { return core.events("connected") >= 1; }, std::chrono::seconds(30)));
    core.peer->close_input();
  });
}

}  // namespace
