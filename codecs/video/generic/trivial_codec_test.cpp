/*
 * Tests the codec by running real packets from a sender to a receiver, each with its own stream,
 * and by feeding hand-made packets to the receiver. The sender encodes random pictures and also
 * returns their packed bytes, which are compared with what the receiver's callback collects. All
 * pictures from sender::send carry the same timestamp, so the receiver tells them apart by
 * completion and not by time.
 */
#include "codecs/video/generic/trivial_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "base/image/image_pool.h"
#include "tests/support/log_capture.h"

namespace {

using packet_bytes = std::vector<uint8_t>;

// Owns the memory a lump stream works in. The destructor body runs before the vectors are freed,
// so the stream is destroyed while its memory still exists.
struct stream_owner {
  std::vector<uint8_t> data;
  std::vector<lump_t> lumps;
  lump_stream_t stream{};
  stream_owner(uint32_t size, uint32_t max, uint64_t count) : data(size), lumps(count) {
    stream_init(&stream, data.data(), size, max, lumps.data(), count);
  }
  ~stream_owner() { stream_destroy(&stream); }
};

struct picture_source {
  std::vector<uint8_t> memory;
  image_pool_t pool{};
  // Packed I420 needs one and a half bytes per pixel. Three per pixel plus 4096 leaves slack for
  // the pool's own layout.
  picture_source(int w, int h) : memory(3 * static_cast<size_t>(w) * h + 4096) {
    image_pool_init(&pool);
    image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), w, h);
  }
  ~picture_source() { image_pool_deinit(&pool); }
};

struct sender {
  video_codec_t codec{};
  // The lump limit of 3200000 has room for the largest picture with its header, 3133440 + 16
  // bytes.
  stream_owner out{8 << 20, 3200000, 64};
  // Index of the latest lump, written by the callback through its user pointer. A sender must
  // therefore stay at one address.
  uint64_t ready = 0;
  sender() {
    EXPECT_EQ(video_encoder_create(&codec, VIDEO_CODEC_TRIVIAL), ERROR_SUCCESS);
    video_encoder_attach_stream(
        &codec, &out.stream,
        [](lump_stream_t *, uint64_t index, void *user) { *static_cast<uint64_t *>(user) = index; },
        &ready);
  }
  ~sender() { video_encoder_destroy(&codec); }

  // Encodes a random picture; returns its packed bytes and the packets.
  std::vector<packet_bytes> send(int w, int h, uint32_t seed, std::vector<uint8_t> *packed,
                                 int capacity = 1308) {
    // The pool lives only for this call, so the encoder must have let go of the picture by the end
    // of it.
    picture_source src(w, h);
    image_t *im = image_pool_alloc(&src.pool);
    std::mt19937 rng(seed);
    packed->clear();
    for (int p = 0; p < 3; p++) {
      // Plane 0 has full size, planes 1 and 2 half of it in both directions.
      int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      for (int y = 0; y < ph; y++)
        for (int x = 0; x < pw; x++) {
          uint8_t v = static_cast<uint8_t>(rng());
          im->plane[p][y * im->pitch[p] + x] = v;
          packed->push_back(v);
        }
    }
    video_encoder_attach_frame(&codec, im, 123456789);
    image_pool_dec_ref(im);
    uint64_t before = ready;
    video_encoder_next(&codec, h);
    std::vector<packet_bytes> packets;
    // An unchanged index means the encoder dropped the picture, and there is nothing to packetise.
    if (ready == before) return packets;
    rtp_lump_info_t info{};
    info.payload_type = 96;
    info.ssrc = 0x1234;
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
    do {
      // The length is set to the full capacity for each packet because lumps_to_rtp overwrites it
      // with the size used.
      rtp_packet_t pkt{capacity, buffer.data(), 0, 0};
      EXPECT_EQ(lumps_to_rtp(&codec, &out.stream, ready, ready, &pkt, &info), ERROR_SUCCESS);
      EXPECT_TRUE(info.produced);
      packets.emplace_back(buffer.begin(), buffer.begin() + pkt.length);
      // The codec copies the sequence number but does not advance it. It starts again at 0 for
      // each picture because info is local.
      info.seq++;
    } while (info.more);
    EXPECT_TRUE(info.finished);
    EXPECT_EQ(info.finished_index, ready);
    // Frees the lump, so a test can send many pictures through the 64 entries.
    stream_release_lumps(&out.stream, ready);
    image_pool_wait_for_outstanding(&src.pool);
    return packets;
  }
};

// Depacketises and decodes, and keeps each decoded picture as packed bytes in pictures.
struct receiver {
  video_codec_t codec{};
  stream_owner in{8 << 20, 3200000, 64};
  // Feeding goes through this pointer, so a test that attaches another stream has to change it
  // too.
  lump_stream_t *stream = &in.stream;  // the one attached
  std::vector<std::vector<uint8_t>> pictures;
  receiver() {
    EXPECT_EQ(video_decoder_create(&codec, VIDEO_CODEC_TRIVIAL), ERROR_SUCCESS);
    EXPECT_EQ(video_decoder_init(&codec), ERROR_SUCCESS);
    video_decoder_attach_stream(&codec, &in.stream, on_picture, nullptr, this);
  }
  ~receiver() { video_decoder_destroy(&codec); }
  static void on_picture(image_t *im, int64_t, void *user) {
    auto *self = static_cast<receiver *>(user);
    // Drops the row padding, which makes the result comparable with the bytes returned by
    // sender::send.
    std::vector<uint8_t> packed;
    for (int p = 0; p < 3; p++) {
      int pw = p ? im->width / 2 : im->width, ph = p ? im->height / 2 : im->height;
      for (int y = 0; y < ph; y++)
        packed.insert(packed.end(), im->plane[p] + y * im->pitch[p], im->plane[p] + y * im->pitch[p] + pw);
    }
    self->pictures.push_back(packed);
  }
  // Decodes after every packet, so a picture shows up in pictures as soon as the packet that
  // reaches its end is fed.
  void feed(packet_bytes packet) {
    rtp_packet_t pkt{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
    uint64_t index = 0;
    ASSERT_EQ(rtp_to_lumps(&codec, stream, &pkt, &index), ERROR_SUCCESS);
    ASSERT_EQ(video_decoder_next(&codec, index), ERROR_SUCCESS);
  }
};

// The same packet with two CSRCs and a one-word header extension.
packet_bytes with_csrcs_and_extension(const packet_bytes &in) {
  rtp_header_t h;
  // Becomes the length of the old header, where the payload to be copied starts.
  size_t length = in.size();
  EXPECT_EQ(rtp_header_read(&h, in.data(), &length), ERROR_SUCCESS);
  h.csrc_count = 2;
  h.csrc[0] = 7;
  h.csrc[1] = 8;
  h.extension = 1;
  h.extension_profile = 0xBEDE;
  h.extension_length = 1;
  packet_bytes out(64);
  // The new header takes 12 + 2 * 4 + 4 + 4 = 28 bytes. The payload thus starts 16 bytes later
  // than in the plain packet, which a receiver assuming 12 would miss.
  size_t size = out.size();
  EXPECT_EQ(rtp_header_write(&h, out.data(), &size), ERROR_SUCCESS);
  out.resize(size);  // the extension word itself is ours to fill
  std::fill(out.end() - 4, out.end(), 0xEE);
  out.insert(out.end(), in.begin() + static_cast<long>(length), in.end());
  return out;
}

TEST(TrivialCodec, PacketLayout) {
  sender s;
  std::vector<uint8_t> packed;
  auto packets = s.send(16, 16, 1, &packed);
  ASSERT_EQ(packets.size(), 1u);
  // 16x16 gives 256 + 2 * 64 = 384 picture bytes behind the 12-byte RTP header and the 16-byte
  // codec header.
  EXPECT_EQ(packets[0].size(), 12u + 16 + 384);
  EXPECT_EQ(packets[0][1] & 0x80, 0x80);  // marker

  packets = s.send(640, 480, 2, &packed);
  // A capacity of 1308 leaves 1280 picture bytes per packet, and 460800 / 1280 = 360.
  ASSERT_EQ(packets.size(), 360u);
  for (size_t i = 0; i < packets.size(); i++) {
    const uint8_t *p = packets[i].data() + 12;
    EXPECT_EQ((p[0] << 8) | p[1], 640);
    EXPECT_EQ((p[2] << 8) | p[3], 480);
    EXPECT_EQ(p[4], 3);
    EXPECT_EQ((uint32_t(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11]), i * 1280);
    EXPECT_EQ((uint32_t(p[12]) << 24 | p[13] << 16 | p[14] << 8 | p[15]), 460800u);
    // The marker bit belongs to the last packet of the picture alone.
    EXPECT_EQ((packets[i][1] & 0x80) != 0, i == 359);
  }

  log_capture logs(DEBUG_LEVEL_ERROR);
  // One byte less than the two headers need. The size is checked before the lump is looked up, so
  // the index passed below does not matter.
  std::vector<uint8_t> small(27);
  rtp_packet_t pkt{27, small.data(), 0, 0};
  rtp_lump_info_t info{};
  EXPECT_EQ(lumps_to_rtp(&s.codec, &s.out.stream, 1, 1, &pkt, &info), ERROR_OUT_OF_MEMORY);
  EXPECT_FALSE(info.produced);
  EXPECT_TRUE(logs.has("Packet size 27 too small to RTP lump"));
}

TEST(TrivialCodec, RefusesOtherFormatsAndFullStreams) {
  sender s;
  std::vector<uint8_t> memory(4096);
  image_pool_t pool{};
  image_pool_init(&pool);
  image_pool_entry_t entry{};
  // YUYV takes two bytes per pixel, so a row of 16 pixels is 32 bytes.
  const int pitch = 32;
  image_make_helper(&entry.image, IMAGE_FORMAT_YUYV, 16, 16, memory.data(), 4096, 1, &pitch);
  image_pool_append_image(&pool, &entry);
  image_t *im = image_pool_alloc(&pool);
  log_capture logs(DEBUG_LEVEL_WARNING);
  video_encoder_attach_frame(&s.codec, im, 0);
  // The encoder now holds the last reference. The outstanding count below reaches 0 only if it
  // releases the picture it refuses.
  image_pool_dec_ref(im);
  video_encoder_next(&s.codec, 16);
  EXPECT_TRUE(logs.has("invalid format 1"));
  EXPECT_EQ(s.ready, 0u);
  EXPECT_EQ(image_pool_num_outstanding(&pool), 0);
  image_pool_deinit(&pool);

  // A consumer that never releases: pictures are dropped, the process lives.
  std::vector<uint8_t> packed;
  // The stream has 64 lump entries. Eighty pictures of 384 bytes come nowhere near its 8 MB, so it
  // is the entries that run out.
  for (int i = 0; i < 80; i++) {
    picture_source src(16, 16);
    image_t *p = image_pool_alloc(&src.pool);
    video_encoder_attach_frame(&s.codec, p, i);
    image_pool_dec_ref(p);
    video_encoder_next(&s.codec, 16);
  }
  EXPECT_LT(s.ready, 80u);
  EXPECT_TRUE(logs.has("no room in the lump stream"));
}

TEST(TrivialCodec, RoundTripReorderedDuplicatedWithCsrcs) {
  sender s;
  receiver r;
  // A fixed seed makes the shuffling and duplication repeat from run to run.
  std::mt19937 rng(9);
  const int sizes[][2] = {{16, 16}, {176, 144}, {640, 480}, {1920, 1080}};
  uint32_t seed = 100;
  for (const auto &size : sizes) {
    std::vector<uint8_t> packed;
    auto packets = s.send(size[0], size[1], seed++, &packed);
    ASSERT_FALSE(packets.empty());
    // Held back because the packet that reaches the end completes the picture whatever else is
    // missing. It is not duplicated either, as a second copy would open a new lump.
    packet_bytes last = packets.back();
    packets.pop_back();
    std::shuffle(packets.begin(), packets.end(), rng);
    size_t before = r.pictures.size();
    for (const auto &p : packets) {
      r.feed(rng() % 2 ? with_csrcs_and_extension(p) : p);
      if (rng() % 5 == 0) r.feed(p);  // duplicate
    }
    // For 16x16 this holds trivially: its single packet is the one held back.
    EXPECT_EQ(r.pictures.size(), before);
    r.feed(with_csrcs_and_extension(last));
    ASSERT_EQ(r.pictures.size(), before + 1);
    EXPECT_TRUE(r.pictures.back() == packed) << size[0] << "x" << size[1];
  }
  // Duplicates are written over the same bytes again and do not count as dropped.
  EXPECT_EQ(trivial_decoder_dropped_packets(&r.codec), 0u);

  // A dropped packet leaves zeros in its place.
  std::vector<uint8_t> packed;
  auto packets = s.send(176, 144, 7, &packed);
  for (size_t i = 0; i < packets.size(); i++)
    if (i != 3) r.feed(packets[i]);
  ASSERT_EQ(r.pictures.back().size(), packed.size());
  for (size_t b = 0; b < packed.size(); b++) {
    // Packet 3 carries bytes 3840 to 5119. The later packets still complete the picture, with
    // zeros in that range.
    bool lost = b >= 3 * 1280 && b < 4 * 1280;
    ASSERT_EQ(r.pictures.back()[b], lost ? 0 : packed[b]) << b;
  }
}

// A stream attached anew starts with no picture in progress: the rest of a
// picture begun in the stream before (same RTP timestamp) must not be
// written into a lump of the new stream that was never opened.
TEST(TrivialCodec, AStreamAttachedAnewForgetsThePictureInProgress) {
  sender s;
  receiver r;
  std::vector<uint8_t> first, second;
  auto begun = s.send(176, 144, 11, &first);
  ASSERT_GT(begun.size(), 1u);
  // Opens a lump in the first stream and leaves it unfinished.
  r.feed(begun[0]);
  stream_owner fresh{8 << 20, 3200000, 64};
  video_decoder_attach_stream(&r.codec, &fresh.stream, receiver::on_picture, nullptr, &r);
  r.stream = &fresh.stream;
  // Timestamp, size and format match the unfinished picture, so just the reset on attaching makes
  // the first packet open a lump here.
  for (const auto &p : s.send(176, 144, 12, &second)) r.feed(p);
  ASSERT_EQ(r.pictures.size(), 1u);
  EXPECT_TRUE(r.pictures.back() == second);
}

// Packets a peer must not be able to use to write outside a lump or picture.
TEST(TrivialCodec, DepacketiserRefusesBadPackets) {
  receiver r;
  // Builds a packet with a plain RTP header and any picture description, consistent or not. The
  // data bytes are 0x55.
  auto make = [](uint16_t w, uint16_t h, uint8_t format, uint32_t offset, uint32_t total,
                 size_t data, uint32_t ts) {
    packet_bytes p(12 + 16 + data, 0x55);
    rtp_header_t rtp{};
    rtp.timestamp = ts;
    size_t size = 12;
    rtp_header_write(&rtp, p.data(), &size);
    uint8_t *q = p.data() + 12;
    q[0] = static_cast<uint8_t>(w >> 8); q[1] = static_cast<uint8_t>(w);
    q[2] = static_cast<uint8_t>(h >> 8); q[3] = static_cast<uint8_t>(h);
    q[4] = format; q[5] = q[6] = q[7] = 0;
    for (int i = 0; i < 4; i++) {
      q[8 + i] = static_cast<uint8_t>(offset >> (24 - 8 * i));
      q[12 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    }
    return p;
  };
  const uint32_t t16 = trivial_picture_bytes(16, 16);
  // Apart from the short packet, each case breaks one rule and keeps the others. The oversized and
  // odd pictures carry matching totals, so their dimensions are what gets them refused. In the
  // past total case, 379 + 10 = 389 exceeds 384.
  struct {
    const char *what;
    packet_bytes packet;
  } cases[] = {
      {"short", packet_bytes(20, 0x80)},
      {"format", make(16, 16, 1, 0, t16, 10, 1)},
      {"odd width", make(15, 16, 3, 0, trivial_picture_bytes(15, 16), 10, 1)},
      {"too wide", make(1922, 16, 3, 0, trivial_picture_bytes(1922, 16), 10, 1)},
      {"too high", make(16, 1090, 3, 0, trivial_picture_bytes(16, 1090), 10, 1)},
      {"wrong total", make(16, 16, 3, 0, 100000, 10, 1)},
      {"past total", make(16, 16, 3, t16 - 5, t16, 10, 1)},
      {"huge offset", make(16, 16, 3, 0xFFFFFFF0u, t16, 10, 1)},
  };
  for (const auto &c : cases) {
    uint64_t before = trivial_decoder_dropped_packets(&r.codec);
    r.feed(c.packet);
    EXPECT_EQ(trivial_decoder_dropped_packets(&r.codec), before + 1) << c.what;
  }
  // None of the refused packets may have opened a lump.
  EXPECT_EQ(r.in.stream.lump_end, 0u);

  // A second description under one timestamp is refused.
  r.feed(make(16, 16, 3, 0, t16, 10, 5));
  uint64_t before = trivial_decoder_dropped_packets(&r.codec);
  r.feed(make(32, 16, 3, 0, trivial_picture_bytes(32, 16), 10, 5));
  EXPECT_EQ(trivial_decoder_dropped_packets(&r.codec), before + 1);

  // Incomplete pictures with fresh timestamps fill the stream: dropped, no abort.
  for (uint32_t ts = 100; ts < 300; ts++) {
    packet_bytes p = make(16, 16, 3, 0, t16, 10, ts);
    rtp_packet_t pkt{static_cast<int32_t>(p.size()), p.data(), 0, 0};
    uint64_t index;
    ASSERT_EQ(rtp_to_lumps(&r.codec, &r.in.stream, &pkt, &index), ERROR_SUCCESS);
  }
  EXPECT_GT(trivial_decoder_dropped_packets(&r.codec), before + 100);
}

}  // namespace
