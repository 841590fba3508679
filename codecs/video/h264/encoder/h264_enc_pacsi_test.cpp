// The PACSI unit read back byte by byte by a reader written from the unit's
// layout: header fields, DONC, the aggregated SEI units and their payloads.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/video/h264/encoder/h264_enc_ctx.h"
#include "codecs/video/h264/encoder/h264_enc_pacsi.h"
#include "tests/support/h264/h264_bit_sink.h"
#include "tests/support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t be16(const bytes &b, size_t at) { return uint32_t{b.at(at)} << 8 | b.at(at + 1); }
uint32_t be32(const bytes &b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

struct pacsi {
  int nri = -1, type = -1, svc = -1, idr = -1, priority = -1, no_inter_layer = -1, dependency = -1, quality = -1,
      temporal = -1, use_ref_base = -1, discardable = -1, output = -1, reserved = -1, flags = -1;
  uint32_t donc = 0;
  std::vector<bytes> units;
  bool complete = false;  // the units filled the rest exactly
};

pacsi read_pacsi(const bytes &b) {
  pacsi p;
  if (b.size() < 7) return p;
  p.nri = b[0] >> 5 & 3;
  p.type = b[0] & 31;
  p.svc = b[1] >> 7;
  p.idr = b[1] >> 6 & 1;
  p.priority = b[1] & 63;
  p.no_inter_layer = b[2] >> 7;
  p.dependency = b[2] >> 4 & 7;
  p.quality = b[2] & 15;
  p.temporal = b[3] >> 5;
  p.use_ref_base = b[3] >> 4 & 1;
  p.discardable = b[3] >> 3 & 1;
  p.output = b[3] >> 2 & 1;
  p.reserved = b[3] & 3;
  p.flags = b[4];
  p.donc = be16(b, 5);
  size_t at = 7;
  while (at + 2 <= b.size()) {
    const size_t n = be16(b, at);
    if (at + 2 + n > b.size()) return p;
    p.units.emplace_back(b.begin() + static_cast<long>(at + 2), b.begin() + static_cast<long>(at + 2 + n));
    at += 2 + n;
  }
  p.complete = at == b.size();
  return p;
}

// A user-data SEI unit: its header byte, UUID and payload; false when the
// unit holds anything else or anything after the message.
bool read_user_data_sei(const bytes &u, int *header, bytes *uuid, bytes *payload) {
  if (u.size() < 3 || u[1] != 5 || u[2] == 255) return false;
  const size_t size = u[2];
  if (size < 16 || u.size() != 3 + size) return false;
  *header = u[0];
  uuid->assign(u.begin() + 3, u.begin() + 19);
  payload->assign(u.begin() + 19, u.end());
  return true;
}

struct layer {
  uint32_t priority, width, height, rate, fps_index;
  bool operator==(const layer &) const = default;
};

// Stream layout payload: presence bytes, the descriptions, and whether
// every fixed bit held its value.
bool read_layout(const bytes &p, bytes *presence, std::vector<layer> *layers) {
  if (p.size() < 10 || p[8] != 1 || p[9] != 16 || (p.size() - 10) % 16 != 0) return false;
  presence->assign(p.begin(), p.begin() + 8);
  for (size_t at = 10; at < p.size(); at += 16) {
    const uint32_t w = be16(p, at), h = be16(p, at + 2);
    if (be16(p, at + 4) != w || be16(p, at + 6) != h) return false;
    if ((p[at + 12] & 7) != 0 || (p[at + 13] & 3) != 2 || be16(p, at + 14) != 0) return false;
    layers->push_back({uint32_t{p[at + 13]} >> 2, w, h, be32(p, at + 8), uint32_t{p[at + 12]} >> 3});
  }
  return true;
}

struct encoder {
  std::unique_ptr<h264_encoder_ctx_t> ctx = std::make_unique<h264_encoder_ctx_t>();
  bytes write() {
    h264_bit_sink sink;
    h264_write_lync_pacsi_nal_unit(&sink.bs, ctx.get());
    return sink.bytes();
  }
};

TEST(H264EncPacsi, HeaderFieldsAndDonc) {
  struct {
    bool idr;
    int nal_ref_idc, priority;
    uint16_t don;
    bytes expected;
  } cases[] = {
      {false, 3, 5, 0x1234, {0x7E, 0x85, 0x80, 0x07, 0x20, 0x12, 0x34}},
      {false, 0, 0, 0, {0x1E, 0x80, 0x80, 0x07, 0x20, 0x00, 0x00}},
      {false, 2, 63, 0xFFFF, {0x5E, 0xBF, 0x80, 0x07, 0x20, 0xFF, 0xFF}},
  };
  for (auto &c : cases) {
    encoder e;
    e.ctx->is_idr = c.idr;
    e.ctx->nal_ref_idc = c.nal_ref_idc;
    e.ctx->active_config.lync_stream_priority_id = c.priority;
    e.ctx->don_counter = c.don;
    const bytes unit = e.write();
    EXPECT_EQ(unit, c.expected) << "priority " << c.priority;
    const pacsi p = read_pacsi(unit);
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(p.type, 30);
    EXPECT_EQ(p.nri, c.nal_ref_idc);
    EXPECT_EQ(p.svc, 1);
    EXPECT_EQ(p.idr, 0);
    EXPECT_EQ(p.priority, c.priority);
    EXPECT_EQ(p.no_inter_layer, 1);
    EXPECT_EQ(p.dependency + p.quality + p.temporal + p.use_ref_base + p.discardable, 0);
    EXPECT_EQ(p.output, 1);
    EXPECT_EQ(p.reserved, 3);
    EXPECT_EQ(p.flags, 0x20);  // only T: DONC present
    EXPECT_EQ(p.donc, c.don);
    EXPECT_TRUE(p.units.empty());
  }
}

TEST(H264EncPacsi, LayerDescriptionBytesAndFrameRateIndex) {
  h264_bit_sink sink;
  h264_write_lync_layer_description(&sink.bs, 37, 1920, 1080, 2500000, 30);
  EXPECT_EQ(sink.bytes(), (bytes{0x07, 0x80, 0x04, 0x38, 0x07, 0x80, 0x04, 0x38, 0x00, 0x26, 0x25, 0xA0, 0x20, 0x96,
                                 0x00, 0x00}));
  const uint32_t fps_index[][2] = {{0, 0},  {7, 0},  {8, 1},  {12, 1}, {13, 2}, {15, 2}, {16, 3},
                                   {25, 3}, {26, 4}, {30, 4}, {31, 5}, {50, 5}, {51, 6}, {120, 6}};
  for (auto &f : fps_index) {
    h264_bit_sink one;
    h264_write_lync_layer_description(&one.bs, 0, 16, 16, 0, f[0]);
    EXPECT_EQ(one.bytes().at(12) >> 3, f[1]) << f[0] << " fps";
  }
}

struct peer {
  int priority;
  uint32_t width, height, fps, rate;
};

TEST(H264EncPacsi, IdrCarriesStreamLayoutAndCroppingInfo) {
  struct {
    int own;
    std::vector<peer> peers;
    bytes presence;
    std::vector<layer> layers;
    bool out_of_range;
  } cases[] = {
      // Alone: the own layer last, at the preferred size.
      {0, {}, {0x01, 0, 0, 0, 0, 0, 0, 0}, {{0, 1280, 720, 1500000, 3}}, false},
      // Configured out of order; the own layer before the first larger id
      // takes the size in coding.
      {3,
       {{9, 640, 360, 30, 300000}, {1, 320, 180, 15, 100000}},
       {0x0A, 0x02, 0, 0, 0, 0, 0, 0},
       {{1, 320, 180, 100000, 2}, {3, 960, 544, 1500000, 3}, {9, 640, 360, 300000, 4}},
       false},
      // An equal id does not push the own layer ahead of the peer.
      {12,
       {{12, 424, 240, 50, 200000}, {5, 160, 96, 60, 64000}},
       {0x20, 0x10, 0, 0, 0, 0, 0, 0},
       {{5, 160, 96, 64000, 6}, {12, 424, 240, 200000, 5}, {12, 1280, 720, 1500000, 3}},
       false},
      // Ids of 64 and more stay out of the presence bytes, not the list.
      {40,
       {{2, 320, 180, 7, 50000}, {70, 640, 360, 30, 250000}},
       {0x04, 0, 0, 0, 0, 0x01, 0, 0},
       {{2, 320, 180, 50000, 0}, {40, 960, 544, 1500000, 3}, {70 & 63, 640, 360, 250000, 4}},
       true},
  };
  for (auto &c : cases) {
    log_capture log(DEBUG_LEVEL_ERROR);
    encoder e;
    h264_encoder_ctx_t &ctx = *e.ctx;
    ctx.is_idr = true;
    ctx.nal_ref_idc = 3;
    ctx.don_counter = 7;
    ctx.coding_width = 960;
    ctx.coding_height = 544;
    ctx.preferred_width = 1280;
    ctx.preferred_height = 720;
    ctx.preferred_fps = 25;
    ctx.active_config.rate_kbps = 1500;
    ctx.active_config.lync_stream_priority_id = c.own;
    for (const peer &p : c.peers)
      ctx.active_config.lync_peer_streams[ctx.active_config.lync_peer_stream_count++] = {
          p.priority, {p.width << 16 | p.height, p.fps, p.rate}};
    const pacsi p = read_pacsi(e.write());
    SCOPED_TRACE("own priority " + std::to_string(c.own));
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.idr, 1);
    EXPECT_EQ(p.donc, 7u);
    ASSERT_EQ(p.units.size(), 2u);

    int header = 0;
    bytes uuid, payload, presence;
    ASSERT_TRUE(read_user_data_sei(p.units[0], &header, &uuid, &payload));
    EXPECT_EQ(header, 0x66);  // the frame's nal_ref_idc, type 6
    EXPECT_EQ(uuid, (bytes{0x13, 0x9F, 0xB1, 0xA9, 0x44, 0x6A, 0x4D, 0xEC, 0x8C, 0xBF, 0x65, 0xB1, 0xE1, 0x2D, 0x2C,
                           0xFD}));
    std::vector<layer> layers;
    ASSERT_TRUE(read_layout(payload, &presence, &layers));
    EXPECT_EQ(presence, c.presence);
    EXPECT_EQ(layers, c.layers);

    ASSERT_TRUE(read_user_data_sei(p.units[1], &header, &uuid, &payload));
    EXPECT_EQ(header, 0x66);
    EXPECT_EQ(uuid, (bytes{0xBB, 0x7F, 0xC1, 0xA0, 0x69, 0x86, 0x40, 0x52, 0x90, 0xF0, 0x09, 0x29, 0x21, 0x75, 0x39,
                           0xCF}));
    EXPECT_EQ(payload, (bytes{0x01, 0x00, 0x64, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log.has("Lync priority ID out of range (0 <= 70 < 64)"), c.out_of_range);
  }
}

}  // namespace
