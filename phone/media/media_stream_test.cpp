// Signalled streams against the model: which changes restart a stream
// under a new id, how ids are given, the names for logs, and the fast
// update that reaches the video engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/qzc/os/qz_sock_addr.h"
#include "codecs/generic/codec_config.h"
#include "phone/common/model/model.h"
#include "phone/media/media_stream.h"
#include "phone/media/phone_media.h"
#include "phone/media/video_link.h"
#include "tests/support/fake_video_engine.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs signalled streams through the public calls and checks the outcome in the phone model, or in
// a fake video engine for the fast update. The helpers build one good stream, and each case
// changes a single thing in it, so a failure points at one rule. The model is reset between cases,
// but the id counters are static in the tested code and run on, so the tests compare ids with each
// other and do not expect fixed values for a first id. add_param appends to a configuration
// without checking for room.
void add_param(codec_config_t *c, uint32_t id, uint32_t value) {
  codec_param_t &p = c->params[c->count++];
  p.id = id;
  p.type = CODEC_PARAM_UINT32;
  p.length = 4;
  p.value.u32 = value;
}

// Payload type 96, maximum bit rate and FEC level, plus `extra` when given.
void set_config(media_stream_t *s, uint32_t bitrate = 512000, uint32_t extra_id = 0, uint32_t extra = 0,
                uint32_t payload_type = 96) {
  // The three base parameters cover both sides of the comparison: the payload type counts for a
  // restart, the bit rate and the FEC level do not.
  codec_config_t c{};
  add_param(&c, CODEC_P_PAYLOAD_TYPE, payload_type);
  add_param(&c, CODEC_P_VIDEO_MAX_BITRATE, bitrate);
  add_param(&c, CODEC_P_QZV_FEC_LEVEL, 2);
  if (extra_id) add_param(&c, extra_id, extra);
  // Goes in as the room available and comes back as the bytes written, which then become the
  // stream's config_length.
  size_t size = sizeof s->config;
  ASSERT_EQ(codec_config_blob(&c, s->config, &size), ERROR_SUCCESS);
  s->config_length = static_cast<uint32_t>(size);
}

// A stream that passes every validation check and is marked changed. Two calls with the same
// arguments give equal streams, which is what lets the row that changes nothing expect no restart.
media_stream_t signalled(uint32_t direction, uint32_t codec = 3) {
  media_stream_t s;
  model_reset_media_stream(&s);
  s.valid = 1;
  s.changed = 1;
  s.direction = direction;
  s.seq = 10;
  s.codec = codec;
  s.port = 6000;
  qz_sock_addr_construct_addr4_port(&s.peer, 0x0A000001, 5000);
  s.key_length = 3;
  memcpy(s.key, "\x01\x02\x03", 3);
  s.value16_present = 1;
  memset(s.value16, 0x11, 16);
  set_config(&s);
  return s;
}

// Shared by the tests that store into the model. The model is global to the program, so each test
// starts by resetting its records.
struct streams : ::testing::Test {
  void SetUp() override {
    for (media_stream_t &s : model_get_phone()->streams) model_reset_media_stream(&s);
  }
  // Finds the record in the same way as the tested code, with the single screen record for
  // MEDIA_TYPE_PC and a lookup by direction on device 0 for the rest.
  static media_stream_t *model(uint32_t type, uint32_t direction) {
    return type == MEDIA_TYPE_PC ? &model_get_phone()->streams[MODEL_STREAM_PC]
                                 : model_find_media_stream(0, type, direction);
  }
  // Stores the candidate; the id the model holds afterwards.
  static uint32_t store(uint32_t type, media_stream_t s) {
    // The stream is taken by value, so the new id and the cleared flags land in this copy and in
    // the model, not in the caller's stream.
    EXPECT_TRUE(media_stream_update(0, type, &s));
    return model(type, s.direction)->id;
  }
};

// Each row changes one field of a stream that is already running. The last three rows hold the
// changes that must keep the id: the bit rate, the tunnel index and the start flag.
TEST_F(streams, RestartChecksInTheirOrder) {
  struct row {
    const char *change;
    std::function<void(media_stream_t *)> apply;
    bool restarts;
  } rows[] = {
      {"nothing", [](media_stream_t *) {}, false},
      {"tunnel use", [](media_stream_t *s) { s->use_stbc = 1; }, true},
      {"sequence number", [](media_stream_t *s) { s->seq = 11; }, true},
      {"peer address", [](media_stream_t *s) { qz_sock_addr_construct_addr4_port(&s->peer, 0x0A000002, 5000); },
       true},
      {"peer port", [](media_stream_t *s) { qz_sock_addr_construct_addr4_port(&s->peer, 0x0A000001, 5002); }, true},
      {"local port", [](media_stream_t *s) { s->port = 6002; }, true},
      {"codec", [](media_stream_t *s) { s->codec = 5; }, true},
      {"DTMF config size", [](media_stream_t *s) { s->key_length = 2; }, true},
      {"DTMF config bytes", [](media_stream_t *s) { s->key[2] = 9; }, true},
      {"encryption off", [](media_stream_t *s) { s->value16_present = 0; }, true},
      {"media key", [](media_stream_t *s) { s->value16[15] = 0x12; }, true},
      {"configuration that does not parse", [](media_stream_t *s) { s->config_length = 3; }, true},
      {"parameter added", [](media_stream_t *s) { set_config(s, 512000, CODEC_P_H264_LEVEL, 31); }, true},
      {"parameter value", [](media_stream_t *s) { set_config(s, 512000, 0, 0, 97); }, true},
      {"maximum bit rate only", [](media_stream_t *s) { set_config(s, 128000); }, false},
      {"tunnel index only", [](media_stream_t *s) { s->tunnel_index = 3; }, false},
      {"start flag only", [](media_stream_t *s) { s->start = 1; }, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.change);
    // Resets the model for each row, so that the first store is a new stream and the second one is
    // compared with that alone.
    SetUp();
    media_stream_t first = signalled(MEDIA_DIRECTION_TX);
    uint32_t id = store(MEDIA_TYPE_VIDEO, first);
    // Set by hand, as the engine's answer would set it, so that the end of the row can tell a
    // cleared flag from one that was never set.
    model(MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_TX)->acknowledged = 1;
    // The parser starts its candidate from the model's record.
    media_stream_t again = signalled(MEDIA_DIRECTION_TX);
    // Without the id and the acknowledgement carried over, a row that does not restart would store
    // the candidate's reset values and fail.
    again.id = id;
    again.acknowledged = 1;
    r.apply(&again);
    // Must come before the store: afterwards the model holds the candidate and nothing would
    // differ any more.
    EXPECT_EQ(media_stream_needs_restarting(0, MEDIA_TYPE_VIDEO, &again), r.restarts);
    uint32_t after = store(MEDIA_TYPE_VIDEO, again);
    EXPECT_EQ(after != id, r.restarts);
    EXPECT_EQ(model(MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_TX)->acknowledged, r.restarts ? 0 : 1);
  }
}

// Each row breaks one field of a good stream. Codec 0 appears twice, because it is refused for
// audio and accepted for video.
TEST_F(streams, ValidationRefusesStreamsThatCannotRun) {
  struct row {
    const char *fault;
    uint32_t type;
    std::function<void(media_stream_t *)> apply;
    bool accepted;
  } rows[] = {
      {"not valid", MEDIA_TYPE_AUDIO, [](media_stream_t *s) { s->valid = 0; }, false},
      {"direction 3", MEDIA_TYPE_AUDIO, [](media_stream_t *s) { s->direction = 3; }, false},
      {"no address", MEDIA_TYPE_AUDIO, [](media_stream_t *s) { qz_sock_addr_construct_addr4_port(&s->peer, 0, 5000); },
       false},
      {"no peer port", MEDIA_TYPE_AUDIO,
       [](media_stream_t *s) { qz_sock_addr_construct_addr4_port(&s->peer, 0x0A000001, 0); }, false},
      {"no local port", MEDIA_TYPE_AUDIO, [](media_stream_t *s) { s->port = 0; }, false},
      {"audio without codec", MEDIA_TYPE_AUDIO, [](media_stream_t *s) { s->codec = 0; }, false},
      {"video without codec", MEDIA_TYPE_VIDEO, [](media_stream_t *s) { s->codec = 0; }, true},
      {"no configuration", MEDIA_TYPE_VIDEO, [](media_stream_t *s) { s->config_length = 0; }, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.fault);
    SetUp();
    media_stream_t s = signalled(MEDIA_DIRECTION_RX, 4);
    r.apply(&s);
    EXPECT_EQ(media_stream_update(0, r.type, &s), r.accepted);
    // The model was reset for this row, so a valid record can only come from this update, and a
    // refused stream must leave it not valid.
    EXPECT_EQ(model(r.type, MEDIA_DIRECTION_RX)->valid, r.accepted ? 1 : 0);
  }
  // Not marked changed: accepted, and nothing is stored.
  media_stream_t unchanged = signalled(MEDIA_DIRECTION_RX);
  unchanged.changed = 0;
  // Made invalid as well, to show that the changed flag is looked at first: validation would have
  // refused this stream, yet the update answers true.
  unchanged.valid = 0;
  SetUp();
  EXPECT_TRUE(media_stream_update(0, MEDIA_TYPE_AUDIO, &unchanged));
  EXPECT_EQ(model(MEDIA_TYPE_AUDIO, MEDIA_DIRECTION_RX)->valid, 0);
}

TEST_F(streams, IdsCycleThroughTheirClassAndSkipHeldOnes) {
  // Every restart gives a new id; the two ids of a restarted stream differ.
  media_stream_t tx = signalled(MEDIA_DIRECTION_TX);
  uint32_t previous = store(MEDIA_TYPE_VIDEO, tx);
  std::vector<uint32_t> seen{previous};
  // 300 restarts take the counter past 127 at least twice, wherever the earlier tests left it.
  for (int i = 0; i < 300; i++) {
    // A new sequence number is enough to force a restart on each pass.
    tx.seq++;
    tx.id = previous;
    uint32_t id = store(MEDIA_TYPE_VIDEO, tx);
    ASSERT_NE(id, previous);
    ASSERT_GE(id, 1u);
    ASSERT_LE(id, 127u);
    seen.push_back(id);
    previous = id;
  }
  // 127 is followed by 1 (the id the stream itself holds is skipped).
  for (size_t i = 1; i < seen.size(); i++) {
    // The first id depends on earlier tests, so the wrap is looked for in the recorded ids and not
    // at a fixed place.
    if (seen[i - 1] == 127) {
      EXPECT_EQ(seen[i], 1u);
    }
  }
  // The screen stream skips the id the video send stream holds.
  uint32_t held = model(MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_TX)->id;
  media_stream_t pc = signalled(MEDIA_DIRECTION_TX);
  // 130 new ids are more than the 127 there are, so the shared counter has to pass the held one at
  // least once and skip it.
  for (int i = 0; i < 130; i++) {
    pc.seq++;
    ASSERT_NE(store(MEDIA_TYPE_PC, pc), held);
  }
  // Audio has its own counter: its ids do not move the video ones.
  media_stream_t a = signalled(MEDIA_DIRECTION_RX);
  uint32_t audio_first = store(MEDIA_TYPE_AUDIO, a);
  EXPECT_GE(audio_first, 1u);
  EXPECT_EQ(model(MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_TX)->id, held);
}

TEST_F(streams, NewIdsClearTheEngineState) {
  media_stream_t s = signalled(MEDIA_DIRECTION_RX);
  // Both values are set to something other than their cleared state, so that a store which forgot
  // to clear them would be seen.
  s.receiving_video = 1;
  s.updated = 77;
  store(MEDIA_TYPE_VIDEO, s);
  const media_stream_t *m = model(MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_RX);
  EXPECT_EQ(m->receiving_video, 0);
  EXPECT_EQ(m->updated, -1);
  EXPECT_GT(m->created, 0);
  EXPECT_EQ(m->changed, 1);
}

TEST(MediaNames, KindsDirectionsAndCodecs) {
  EXPECT_STREQ(media_stream_type_to_string(1), "Audio");
  EXPECT_STREQ(media_stream_type_to_string(2), "Video");
  EXPECT_STREQ(media_stream_type_to_string(6), "PC");
  EXPECT_STREQ(media_stream_type_to_string(3), "UNKNOWN");
  EXPECT_STREQ(media_stream_direction_to_string(1), "TX");
  EXPECT_STREQ(media_stream_direction_to_string(2), "RX");
  EXPECT_STREQ(media_stream_direction_to_string(0), "UNKNOWN");
  codec_config_t h263{};
  add_param(&h263, CODEC_P_H263_PACKETISATION, 4629);
  uint8_t plus[64];
  size_t plus_size = sizeof plus;
  ASSERT_EQ(codec_config_blob(&h263, plus, &plus_size), ERROR_SUCCESS);
  // The same configuration with only the packetisation value changed, which shows that this value
  // alone separates H263+ from H263.
  h263.params[0].value.u32 = 2190;
  uint8_t plain[64];
  size_t plain_size = sizeof plain;
  ASSERT_EQ(codec_config_blob(&h263, plain, &plain_size), ERROR_SUCCESS);
  // Three bytes that do not parse as a configuration, so codec 5 has to fall back to Unknown.
  const uint8_t broken[3] = {1, 2, 3};
  struct row {
    uint32_t type, codec;
    const uint8_t *config;
    size_t size;
    const char32_t *name;
  } rows[] = {
      {1, 0, nullptr, 0, U"n/a"},          {1, 2, nullptr, 0, U"G711 (a-law)"}, {1, 3, nullptr, 0, U"G711 (μ-law)"},
      {1, 4, nullptr, 0, U"G722"},         {1, 7, nullptr, 0, U"AAC-LD"},       {1, 9, nullptr, 0, U"iLBC"},
      {1, 12, nullptr, 0, U"AAC-ELD"},     {1, 13, nullptr, 0, U"Unknown"},     {1, 5, nullptr, 0, U"Unknown"},
      {2, 0, nullptr, 0, U"n/a"},          {2, 3, nullptr, 0, U"H264"},         {6, 4, nullptr, 0, U"SVC"},
      {2, 5, plus, plus_size, U"H263+"},   {6, 5, plain, plain_size, U"H263"},  {2, 5, broken, 3, U"Unknown"},
      {2, 9, nullptr, 0, U"Unknown"},      {3, 3, nullptr, 0, U"Unknown"},
  };
  for (const row &r : rows) {
    const qz_wchar *got = media_codec_to_string(r.type, r.codec, r.config, static_cast<uint32_t>(r.size));
    // Compared by content as UTF-32 text, since the returned pointer belongs to the tested code
    // and differs from the literal in the row.
    std::u32string text(reinterpret_cast<const char32_t *>(got));
    EXPECT_EQ(text, std::u32string(r.name)) << r.type << "/" << r.codec;
  }
}

TEST(MediaFastUpdate, OnlySendingVideoStreamsReachTheEngine) {
  temp_dir runtime("qzfu");
  ASSERT_FALSE(runtime.path.empty());
  // Set before the link is created, because the fake engine connects to a socket below this
  // directory.
  setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
  // Without a link the request is only logged.
  media_stream_t tx = signalled(MEDIA_DIRECTION_TX);
  tx.id = 42;
  media_send_fast_update(MEDIA_TYPE_VIDEO, &tx);
  ASSERT_EQ(phone_pcomms_create(), ERROR_SUCCESS);
  fake_video_engine engine;
  ASSERT_TRUE(engine.connect_all(runtime.path + "/quorvane/quorvanev"));
  ASSERT_EQ(pcomms_connect(phone_pcomms_context(), 10000), ERROR_SUCCESS);
  media_stream_t rx = signalled(MEDIA_DIRECTION_RX);
  // A different id from the 42 of the sending stream, so that a frame sent for the receiving
  // stream by mistake would show in byte 5.
  rx.id = 43;
  media_send_fast_update(MEDIA_TYPE_VIDEO, &rx);
  media_stream_t audio = tx;
  media_send_fast_update(MEDIA_TYPE_AUDIO, &audio);
  media_stream_t invalid = tx;
  invalid.valid = 0;
  media_send_fast_update(MEDIA_TYPE_PC, &invalid);
  // The only call of the four that may send. The refused audio and invalid streams also carry id
  // 42, so it is the final check for silence that proves they sent nothing.
  media_send_fast_update(MEDIA_TYPE_PC, &tx);
  std::vector<uint8_t> f = engine.receive(4);
  ASSERT_EQ(f.size(), PCOMMS_FRAME_SIZE);
  EXPECT_EQ(f[4], PCOMMS_MSG_FAST_UPDATE);
  EXPECT_EQ(f[5], 42);
  EXPECT_EQ(f[6] | f[7], 0);
  // The request has no payload, so the bytes after the type and the id are zero.
  for (int i = 8; i < 20; i++) EXPECT_EQ(f[i], 0) << i;
  // Nothing else was sent.
  EXPECT_TRUE(engine.receive(4, std::chrono::milliseconds(300)).empty());
}

}  // namespace
