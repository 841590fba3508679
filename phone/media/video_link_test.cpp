// The video link against a stand-in engine that connects to the seven
// sockets on its own: lanes, frame headers, payload layouts, and who may
// connect. The link lives once per process: each case makes it in its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/transport/pcomms.h"
#include "phone/media/phone_media.h"
#include "phone/media/video_link.h"
#include "tests/support/fake_video_engine.h"
#include "tests/support/own_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

// Runs the video link over real sockets in a temporary folder and checks the frame functions on
// plain buffers. A socket case runs its body through in_own_process, calls create() to make the
// sockets, then connect() to join a fake engine, and only then exchanges frames. SetUp has to
// point XDG_RUNTIME_DIR at the temporary folder before create(), as the sockets are looked for
// there. The VideoLinkFrames cases need neither sockets nor a process of their own.
struct link_fixture : ::testing::Test {
  temp_dir runtime{"qzvl"};
  std::string base;

  void SetUp() override {
    ASSERT_FALSE(runtime.path.empty());
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    // A prefix, not a file: the lane number is appended, giving quorvanev0 to quorvanev6.
    base = runtime.path + "/quorvane/quorvanev";
  }

  // A case in a copy of its own leaves no run-time folder behind.
  void in_own_process(const std::function<void()> &body) {
    ::in_own_process(body, [this] { std::filesystem::remove_all(runtime.path); });
  }
  void create() { ASSERT_EQ(phone_pcomms_create(), ERROR_SUCCESS); }

  // The engine connects, then the core accepts it as the device controller does.
  void connect(fake_video_engine &engine) {
    // The engine connects first because both ends are driven from the same thread; pcomms_connect
    // then finds the connections waiting.
    ASSERT_TRUE(engine.connect_all(base));
    ASSERT_EQ(pcomms_connect(phone_pcomms_context(), 10000), ERROR_SUCCESS);
    ASSERT_TRUE(phone_pcomms_is_connected());
  }

  // The next frame of `lane` that the core received.
  static std::vector<uint8_t> core_receive(int lane) {
    std::vector<uint8_t> f(PCOMMS_FRAME_SIZE);
    bool got = wait_until([&] {
      // Each attempt pumps the link before it looks for a frame, and any result but success means
      // try again until wait_until gives up.
      phone_pcomms_update();
      return pcomms_recv(phone_pcomms_context(), f.data(), lane, 0) == ERROR_SUCCESS;
    });
    // ASSERT macros need a void function, so a timeout is reported as an empty vector, which the
    // callers check.
    if (!got) f.clear();
    return f;
  }
};

TEST_F(link_fixture, NothingBeforeCreationThenSevenSocketsInThePrivateFolder) {
  in_own_process([&] {
    EXPECT_EQ(phone_pcomms_context(), nullptr);
    EXPECT_FALSE(phone_pcomms_is_connected());
    // Neither call has a result to test; the case passes this point if they simply return while
    // there is no context.
    phone_pcomms_update();
    phone_pcomms_disconnect();
    create();
    ASSERT_NE(phone_pcomms_context(), nullptr);
    for (int n = 0; n < 7; n++) {
      struct stat st {};
      ASSERT_EQ(stat((base + std::to_string(n)).c_str(), &st), 0) << n;
      EXPECT_TRUE(S_ISSOCK(st.st_mode)) << n;
    }
    struct stat folder {};
    ASSERT_EQ(stat((runtime.path + "/quorvane").c_str(), &folder), 0);
    // The mask drops the file type bits and leaves the permissions: the owner has full access,
    // group and others none.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_FALSE(phone_pcomms_is_connected());
  });
}

TEST_F(link_fixture, PathsOverTheSocketLimitAreRefused) {
  in_own_process([&] {
    // The folder name alone is valid, so mkdir succeeds. With its slash it takes 101 characters,
    // and "/quorvane/quorvanev0" adds 20 more, which is past the 108 bytes Linux allows for a
    // socket path.
    std::string deep = runtime.path + "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    EXPECT_NE(phone_pcomms_create(), ERROR_SUCCESS);
    EXPECT_EQ(phone_pcomms_context(), nullptr);
    EXPECT_FALSE(phone_pcomms_is_connected());
  });
}

// One frame for the core to send, with the values its header must show on arrival; length counts
// payload bytes only.
struct outgoing {
  uint8_t type;
  uint8_t stream;
  size_t length;
  bool stamped;
};

TEST_F(link_fixture, CoreFramesReachTheEngineOnTheirLanes) {
  in_own_process([&] {
    create();
    fake_video_engine engine;
    connect(engine);
    const outgoing table[] = {
        {PCOMMS_MSG_RAW, 255, 8, false},           {PCOMMS_MSG_REFRESH_DEVICES, 255, 0, false},
        {PCOMMS_MSG_SET_CAMERA, 255, 1024, false}, {PCOMMS_MSG_LIPSYNC_TARGET, 7, 4, true},
        {PCOMMS_MSG_FAST_UPDATE, 9, 0, false},     {PCOMMS_MSG_AUDIO_STATUS, 255, 12, false},
        {PCOMMS_MSG_RTP, 5, 1516, false},          {PCOMMS_MSG_RTCP, 6, 52, false},
    };
    // Paired with the table by position, so a new row there needs its lane at the same place here.
    // The lanes are written out so that video_link_lane is compared with something other than
    // itself.
    const int lanes[] = {0, 1, 1, 1, 4, 1, 3, 3};
    int k = 0;
    for (const outgoing &o : table) {
      SCOPED_TRACE(static_cast<int>(o.type));
      std::vector<uint8_t> payload(o.length);
      // Seven is odd, so the bytes run through all 256 values before repeating, and the type
      // shifts the start: type 80 gives 80, 87, 94. A moved or truncated payload would show.
      for (size_t i = 0; i < o.length; i++) payload[i] = static_cast<uint8_t>(i * 7 + o.type);
      uint8_t f[PCOMMS_FRAME_SIZE];
      ASSERT_EQ(video_link_frame_init(f, o.type, o.stream, payload.data(), o.length, o.stamped), ERROR_SUCCESS);
      EXPECT_EQ(video_link_lane(o.type), lanes[k]);
      ASSERT_EQ(pcomms_send(phone_pcomms_context(), f, 0), ERROR_SUCCESS);
      // The index advances only here, after the lane check above has used the same row.
      std::vector<uint8_t> got = engine.receive(lanes[k++]);
      ASSERT_EQ(got.size(), PCOMMS_FRAME_SIZE);
      EXPECT_EQ(got[0], 0);
      EXPECT_EQ(got[1], 0);
      EXPECT_EQ(got[2], 1);
      EXPECT_EQ(got[3], 0);
      EXPECT_EQ(got[4], o.type);
      EXPECT_EQ(got[5], o.stream);
      EXPECT_EQ(got[6] | got[7] << 8, static_cast<int>(o.length));
      uint32_t secs, micros, zero;
      // Copied in host byte order, which matches the header's little-endian words on a
      // little-endian machine.
      memcpy(&secs, &got[8], 4);
      memcpy(&micros, &got[12], 4);
      memcpy(&zero, &got[16], 4);
      EXPECT_EQ(zero, 0u);
      if (o.stamped) {
        // The second word is the remainder below one second, so it stays under a million.
        EXPECT_LT(micros, 1000000u);
        EXPECT_NE(secs | micros, 0u);
      } else {
        EXPECT_EQ(secs | micros, 0u);
      }
      if (o.length) {
        EXPECT_EQ(memcmp(got.data() + 20, payload.data(), o.length), 0);
      }
    }
  });
}

TEST_F(link_fixture, EngineFramesReachTheCoreOnTheirLanes) {
  in_own_process([&] {
    create();
    fake_video_engine engine;
    connect(engine);
    const uint8_t types[] = {PCOMMS_MSG_VIDEO_DELAY, PCOMMS_MSG_FAST_UPDATE, PCOMMS_MSG_STREAM_ACK,
                             PCOMMS_MSG_RECEIVING_VIDEO, PCOMMS_MSG_RTP, PCOMMS_MSG_RTCP, PCOMMS_MSG_DECODER_STATS};
    for (uint8_t type : types) {
      SCOPED_TRACE(static_cast<int>(type));
      // 0xFFFFFF9C is 2^32 - 100, which reads as -100 when signed. Four bytes also meet the
      // minimum length that the check sets for types 52 and 55.
      const uint8_t delay[4] = {0xFF, 0xFF, 0xFF, 0x9C};
      ASSERT_TRUE(engine.send(fake_video_engine::frame(type, 17, delay, 4)));
      std::vector<uint8_t> got = core_receive(fake_video_engine::lane_of(type));
      ASSERT_EQ(got.size(), PCOMMS_FRAME_SIZE);
      EXPECT_EQ(video_link_frame_type(got.data()), type);
      EXPECT_EQ(video_link_frame_stream(got.data()), 17);
      ASSERT_TRUE(video_link_frame_check(got.data()));
      if (type == PCOMMS_MSG_VIDEO_DELAY) {
        EXPECT_EQ(static_cast<int32_t>(video_link_frame_u32(got.data())), -100);
      }
    }
  });
}

TEST_F(link_fixture, ASecondEngineIsNotServedWhileTheFirstIsConnected) {
  in_own_process([&] {
    create();
    fake_video_engine first, second;
    connect(first);
    // The kernel may queue the second connection; the core never reads it.
    second.connect_all(base);
    const uint8_t on[4] = {0, 0, 0, 1};
    // The second engine may have failed to connect, hence the test of its lane 4 socket. It sends
    // before the first one does, so a core that served both could deliver its frame first.
    if (second.fds[4] >= 0) second.send(fake_video_engine::frame(PCOMMS_MSG_RECEIVING_VIDEO, 2, on, 4));
    ASSERT_TRUE(first.send(fake_video_engine::frame(PCOMMS_MSG_RECEIVING_VIDEO, 1, on, 4)));
    std::vector<uint8_t> got = core_receive(4);
    ASSERT_FALSE(got.empty());
    // The stream byte tells the senders apart: 1 is the first engine, 2 the second.
    EXPECT_EQ(video_link_frame_stream(got.data()), 1);
    phone_pcomms_update();
    uint8_t f[PCOMMS_FRAME_SIZE];
    // After one more update the lane is empty, so the second engine's frame was not merely late.
    EXPECT_EQ(pcomms_recv(phone_pcomms_context(), f, 4, 0), ERROR_TRY_AGAIN);
    EXPECT_TRUE(phone_pcomms_is_connected());
  });
}

// A child of another user tries the seven sockets. Its exit status: 0 it
// connected and the core dropped it, 1 it could not connect, 2 it was kept.
pid_t start_other_user_engine(const std::string &base) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group is changed first, because a process that has given up root may no longer change
    // it. Status 3 marks a failed switch.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    fake_video_engine engine;
    if (!engine.connect_all(base)) _exit(1);
    // _exit ends the forked child without running the exit handlers it copied from the test
    // process.
    _exit(engine.closed_by_peer(0, std::chrono::seconds(10)) ? 0 : 2);
  }
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status; -1 matches none of the expected values.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(link_fixture, AnEngineOfAnotherUserIsRefused) {
  in_own_process([&] {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    create();
    // The private folder keeps other users out.
    EXPECT_EQ(exit_status(start_other_user_engine(base)), 1);
    // Opened up, the sockets still check the peer's credentials.
    ASSERT_EQ(chmod((runtime.path + "/quorvane").c_str(), 0755), 0);
    // Reaching a socket needs search permission on every folder above it, so the outer folder is
    // opened as well.
    ASSERT_EQ(chmod(runtime.path.c_str(), 0755), 0);
    for (int n = 0; n < 7; n++) chmod((base + std::to_string(n)).c_str(), 0777);
    // Started before the core begins to wait, and collected only afterwards, because the child
    // itself waits for the core to close its connection.
    pid_t pid = start_other_user_engine(base);
    // The core accepts and drops the stranger; the wait ends without a link.
    pcomms_connect(phone_pcomms_context(), 2000);
    EXPECT_FALSE(phone_pcomms_is_connected());
    EXPECT_EQ(exit_status(pid), 0);
  });
}

TEST(VideoLinkFrames, EngineFramesThatDoNotFitAreDropped) {
  struct row {
    uint8_t type;
    size_t length;
    bool ok;
  } rows[] = {
      {PCOMMS_MSG_RTP, 1516, true},           {PCOMMS_MSG_RTP, 1517, false},
      {PCOMMS_MSG_RTCP, 65535, false},        {PCOMMS_MSG_VIDEO_DELAY, 3, false},
      {PCOMMS_MSG_VIDEO_DELAY, 4, true},      {PCOMMS_MSG_RECEIVING_VIDEO, 0, false},
      {PCOMMS_MSG_RECEIVING_VIDEO, 4, true},  {PCOMMS_MSG_STREAM_ACK, 0, true},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> f = fake_video_engine::frame(r.type, 1, nullptr, 0);
    // Only the length claimed in the header changes; the buffer stays a normal frame. A length of
    // 65535 sets both bytes to 0xFF, the most they can express.
    f[6] = static_cast<uint8_t>(r.length);
    f[7] = static_cast<uint8_t>(r.length >> 8);
    EXPECT_EQ(video_link_frame_check(f.data()), r.ok) << int(r.type) << " " << r.length;
  }
  uint8_t f[PCOMMS_FRAME_SIZE];
  std::vector<uint8_t> big(1517);
  EXPECT_EQ(video_link_frame_init(f, PCOMMS_MSG_RTP, 1, big.data(), big.size(), false), ERROR_INVALID_ARGUMENT);
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

media_stream_t video_stream(uint32_t id, uint32_t direction, uint32_t config_length) {
  media_stream_t s{};
  s.valid = 1;
  s.id = id;
  s.direction = direction;
  s.codec = 3;
  s.start = 1;
  s.value16_present = 1;
  for (int i = 0; i < 16; i++) s.value16[i] = static_cast<uint8_t>(0xA0 + i);
  s.config_length = config_length;
  // The id shifts the pattern, so streams with different ids carry different bytes and a swapped
  // configuration is noticed.
  for (uint32_t i = 0; i < config_length; i++) s.config[i] = static_cast<uint8_t>(i + id);
  return s;
}

TEST(VideoLinkFrames, ConfigurationWithoutVideoHasFourDescriptors) {
  uint8_t f[PCOMMS_FRAME_SIZE];
  video_link_position none[3] = {};
  ASSERT_EQ(video_link_build_video_config(f, none), ERROR_SUCCESS);
  EXPECT_EQ(video_link_frame_length(f), 192u);
  EXPECT_EQ(video_link_frame_type(f), PCOMMS_MSG_VIDEO_CONFIG);
  EXPECT_EQ(video_link_frame_stream(f), 255);
  const uint8_t *p = f + 20;
  // The kind at offset 8 is present even where no stream ever ran; the fourth entry is the
  // all-zero terminator.
  const uint32_t kinds[4] = {2, 2, 6, 0};
  for (int d = 0; d < 4; d++) {
    for (int off = 0; off < 48; off += 4) EXPECT_EQ(be32(p + d * 48 + off), off == 8 ? kinds[d] : 0u) << d << off;
  }
}

TEST(VideoLinkFrames, ConfigurationCarriesRunningStreamsAndRemembersStoppedOnes) {
  media_stream_t rx = video_stream(12, 2, 10), stopped = video_stream(40, 1, 20);
  video_link_position positions[3] = {{&stopped, false}, {&rx, true}, {nullptr, false}};
  uint8_t f[PCOMMS_FRAME_SIZE];
  ASSERT_EQ(video_link_build_video_config(f, positions), ERROR_SUCCESS);
  // The stopped stream holds 20 configuration bytes, but only the running stream's 10 are counted.
  EXPECT_EQ(video_link_frame_length(f), 192u + 10);
  const uint8_t *p = f + 20;
  // The stopped sending stream keeps its id and codec but runs no more.
  EXPECT_EQ(be32(p + 0), 0u);
  EXPECT_EQ(be32(p + 12), 40u);
  EXPECT_EQ(be32(p + 20), 3u);
  EXPECT_EQ(be32(p + 44), 0u);
  // The second descriptor follows directly, as the stopped stream left no configuration bytes
  // between them.
  const uint8_t *r = p + 48;
  EXPECT_EQ(be32(r + 0), 1u);
  EXPECT_EQ(be32(r + 4), 2u);
  EXPECT_EQ(be32(r + 8), 2u);
  EXPECT_EQ(be32(r + 12), 12u);
  EXPECT_EQ(be32(r + 16), 1u);
  EXPECT_EQ(be32(r + 20), 3u);
  EXPECT_EQ(be32(r + 24), 1u);
  EXPECT_EQ(memcmp(r + 28, rx.value16, 16), 0);
  EXPECT_EQ(be32(r + 44), 10u);
  EXPECT_EQ(memcmp(r + 48, rx.config, 10), 0);
  // The screen descriptor comes after the receiving stream's 10 bytes, at payload offset 48 + 48 +
  // 10 = 106. The terminator fills 154 to 201, the end of the 202 byte payload.
  const uint8_t *screen = r + 48 + 10;
  EXPECT_EQ(be32(screen + 8), 6u);
  for (int i = 0; i < 48; i++) EXPECT_EQ(screen[48 + i], 0) << i;
}

TEST(VideoLinkFrames, ConfigurationsThatDoNotFitAreNotWritten) {
  // 192 + 700 + 700 + 100 = 1692 bytes, over the limit of 1516.
  media_stream_t a = video_stream(1, 1, 700), b = video_stream(2, 2, 700), c = video_stream(3, 1, 100);
  video_link_position positions[3] = {{&a, true}, {&b, true}, {&c, true}};
  // The 64 extra bytes lie behind the frame, and the fill value reveals any write, either into a
  // refused frame or past the end of a full one.
  std::vector<uint8_t> guarded(PCOMMS_FRAME_SIZE + 64, 0x5A);
  EXPECT_EQ(video_link_build_video_config(guarded.data(), positions), ERROR_TRUNCATED);
  for (uint8_t byte : guarded) ASSERT_EQ(byte, 0x5A);
  // The largest configuration that fits fills the frame exactly.
  a.config_length = b.config_length = 600;
  // This leaves 124 bytes, and 192 + 600 + 600 + 124 is exactly 1516.
  c.config_length = 1516 - 192 - 1200;
  ASSERT_EQ(video_link_build_video_config(guarded.data(), positions), ERROR_SUCCESS);
  EXPECT_EQ(video_link_frame_length(guarded.data()), 1516u);
  for (size_t i = PCOMMS_FRAME_SIZE; i < guarded.size(); i++) ASSERT_EQ(guarded[i], 0x5A);
}

}  // namespace
