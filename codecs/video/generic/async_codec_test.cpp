#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/image/image_pool.h"
#include "codecs/video/generic/video_codec.h"

namespace {

using namespace std::chrono_literals;

// A codec that records what reaches it and can hold its worker in next.
struct recorder_state {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;
  bool gate_open = true;

  void add(std::string call) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  void hold() {
    std::unique_lock<std::mutex> g(lock);
    changed.wait_for(g, 10s, [this] { return gate_open; });
  }
  void set_gate(bool open) {
    std::lock_guard<std::mutex> g(lock);
    gate_open = open;
    changed.notify_all();
  }
  bool wait_for(const std::string &call) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, 10s, [&] {
      for (const auto &c : calls)
        if (c == call) return true;
      return false;
    });
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

recorder_state rec;
const std::string kRecorderName(127, 'r');
constexpr uint32_t kRecorderId = 13;

void register_recorder() {
  static bool done = false;
  if (done) return;
  done = true;
  video_codec_ops_t ops{};
  ops.name = kRecorderName.c_str();
  ops.nice_name = "recorder";
  ops.encoder_create = [](video_codec_t *, uint32_t) { rec.add("create"); return ERROR_SUCCESS; };
  ops.decoder_create = ops.encoder_create;
  ops.encoder_set_parameter = [](video_codec_t *, const char *n, const char *v) {
    rec.add(std::string("param ") + n + "=" + v);
    return ERROR_SUCCESS;
  };
  ops.decoder_set_parameter = ops.encoder_set_parameter;
  ops.encoder_set_cpus = [](video_codec_t *, qz_cpu_set *) { rec.add("cpus"); return ERROR_SUCCESS; };
  ops.decoder_set_cpus = ops.encoder_set_cpus;
  ops.encoder_init = [](video_codec_t *) { rec.add("init"); return ERROR_SUCCESS; };
  ops.decoder_init = ops.encoder_init;
  ops.encoder_attach_stream = [](video_codec_t *, lump_stream_t *, video_lump_ready_callback,
                                 void *) {
    rec.add("attach");
    return ERROR_SUCCESS;
  };
  ops.decoder_attach_stream = [](video_codec_t *, lump_stream_t *, video_decoded_image_callback,
                                 video_feedback_callback, void *) {
    rec.add("attach");
    return ERROR_SUCCESS;
  };
  ops.encoder_attach_frame = [](video_codec_t *, image_t *, int64_t t) {
    rec.add("frame " + std::to_string(t));
    return ERROR_SUCCESS;
  };
  ops.encoder_next = [](video_codec_t *, int lines) {
    rec.add("next " + std::to_string(lines));
    rec.hold();
  };
  ops.encoder_rtcp_received = [](video_codec_t *, const uint8_t *, size_t n) {
    rec.add("rtcp " + std::to_string(n));
    return ERROR_SUCCESS;
  };
  ops.decoder_next = [](video_codec_t *, uint64_t last) {
    rec.add("next " + std::to_string(last));
    rec.hold();
    return ERROR_SUCCESS;
  };
  ops.encoder_destroy = [](video_codec_t *) { rec.add("destroy"); return ERROR_SUCCESS; };
  ops.decoder_destroy = ops.encoder_destroy;
  video_codec_register(kRecorderId, &ops);
}

struct pictures {
  std::vector<uint8_t> memory;
  image_pool_t pool{};
  pictures(int w, int h) : memory(8 * 3 * static_cast<size_t>(w) * h + 65536) {
    image_pool_init(&pool);
    image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), w, h);
  }
  ~pictures() { image_pool_deinit(&pool); }
  image_t *random(uint32_t seed) {
    image_t *im = image_pool_alloc(&pool);
    std::mt19937 rng(seed);
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < (p ? im->height / 2 : im->height); y++)
        for (int x = 0; x < (p ? im->width / 2 : im->width); x++)
          im->plane[p][y * im->pitch[p] + x] = static_cast<uint8_t>(rng());
    return im;
  }
};

struct stream_owner {
  std::vector<uint8_t> data;
  std::vector<lump_t> lumps;
  lump_stream_t stream{};
  stream_owner() : data(4 << 20), lumps(64) {
    stream_init(&stream, data.data(), 4 << 20, 1 << 20, lumps.data(), 64);
  }
  ~stream_owner() { stream_destroy(&stream); }
};

struct collected {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> items;
  void add(std::vector<uint8_t> v) {
    std::lock_guard<std::mutex> g(lock);
    items.push_back(std::move(v));
  }
};

// Encodes the same pictures with `codec` (made and inited by the caller);
// the lumps' bytes in order.
std::vector<std::vector<uint8_t>> encode(video_codec_t *codec, pictures *pics) {
  stream_owner out;
  collected lumps;
  video_encoder_attach_stream(
      codec, &out.stream,
      [](lump_stream_t *s, uint64_t index, void *user) {
        lump_t *l = stream_lump(s, index);
        static_cast<collected *>(user)->add(
            std::vector<uint8_t>(l->data, l->data + lump_byte_length(l)));
      },
      &lumps);
  for (uint32_t i = 0; i < 3; i++) {
    image_t *im = pics->random(i);
    video_encoder_attach_frame(codec, im, 1000 + i);
    image_pool_dec_ref(im);
    video_encoder_next(codec, im->height);
  }
  video_encoder_destroy(codec);
  EXPECT_EQ(image_pool_num_outstanding(&pics->pool), 0);
  return lumps.items;
}

TEST(AsyncCodec, EncoderGivesTheWrappedCodecsLumps) {
  pictures pics(64, 48);
  video_codec_t plain{}, wrapped{};
  ASSERT_EQ(video_encoder_create(&plain, VIDEO_CODEC_TRIVIAL), ERROR_SUCCESS);
  ASSERT_EQ(video_encoder_init(&plain), ERROR_SUCCESS);
  const auto expected = encode(&plain, &pics);
  ASSERT_EQ(expected.size(), 3u);
  ASSERT_EQ(video_encoder_create(&wrapped, VIDEO_CODEC_ASYNC), ERROR_SUCCESS);
  ASSERT_EQ(video_encoder_set_parameter(&wrapped, "codec", "trivial"), ERROR_SUCCESS);
  ASSERT_EQ(video_encoder_init(&wrapped), ERROR_SUCCESS);
  EXPECT_EQ(encode(&wrapped, &pics), expected);
}

void on_picture(image_t *im, int64_t, void *user) {
  std::vector<uint8_t> packed;
  for (int p = 0; p < 3; p++)
    for (int y = 0; y < (p ? im->height / 2 : im->height); y++) {
      const uint8_t *row = im->plane[p] + y * im->pitch[p];
      packed.insert(packed.end(), row, row + (p ? im->width / 2 : im->width));
    }
  static_cast<collected *>(user)->add(std::move(packed));
}

TEST(AsyncCodec, DecoderGivesTheWrappedCodecsPictures) {
  // Packets from the trivial encoder.
  pictures pics(64, 48);
  video_codec_t enc{};
  stream_owner coded;
  uint64_t ready = 0;
  std::vector<std::vector<uint8_t>> packets;
  video_encoder_create(&enc, VIDEO_CODEC_TRIVIAL);
  video_encoder_attach_stream(
      &enc, &coded.stream,
      [](lump_stream_t *, uint64_t i, void *u) { *static_cast<uint64_t *>(u) = i; }, &ready);
  std::vector<uint8_t> buffer(1308);
  for (uint32_t i = 0; i < 3; i++) {
    image_t *im = pics.random(10 + i);
    video_encoder_attach_frame(&enc, im, 2000 + i);
    image_pool_dec_ref(im);
    video_encoder_next(&enc, im->height);
    rtp_lump_info_t info{};
    do {
      rtp_packet_t pkt{1308, buffer.data(), 0, 0};
      ASSERT_EQ(lumps_to_rtp(&enc, &coded.stream, ready, ready, &pkt, &info), ERROR_SUCCESS);
      packets.emplace_back(buffer.begin(), buffer.begin() + pkt.length);
      info.seq++;
    } while (info.more);
  }
  video_encoder_destroy(&enc);

  // The same packets into a plain decoder and into the wrapper (the
  // depacketiser of a trivial instance fills the wrapper's stream).
  auto decode = [&](video_codec_t *codec, video_codec_t *depacketiser) {
    stream_owner in;
    collected out;
    EXPECT_EQ(video_decoder_init(codec), ERROR_SUCCESS);
    video_decoder_attach_stream(codec, &in.stream, on_picture, nullptr, &out);
    for (auto &p : packets) {
      rtp_packet_t pkt{static_cast<int32_t>(p.size()), p.data(), 0, 0};
      uint64_t index = 0;
      EXPECT_EQ(rtp_to_lumps(depacketiser, &in.stream, &pkt, &index), ERROR_SUCCESS);
      EXPECT_EQ(video_decoder_next(codec, index), ERROR_SUCCESS);
    }
    video_decoder_destroy(codec);
    return out.items;
  };
  video_codec_t plain{}, wrapped{}, depacketiser{};
  ASSERT_EQ(video_decoder_create(&plain, VIDEO_CODEC_TRIVIAL), ERROR_SUCCESS);
  const auto expected = decode(&plain, &plain);
  ASSERT_EQ(expected.size(), 3u);
  ASSERT_EQ(video_decoder_create(&depacketiser, VIDEO_CODEC_TRIVIAL), ERROR_SUCCESS);
  ASSERT_EQ(video_decoder_create(&wrapped, VIDEO_CODEC_ASYNC), ERROR_SUCCESS);
  ASSERT_EQ(video_decoder_set_parameter(&wrapped, "codec", "trivial"), ERROR_SUCCESS);
  EXPECT_EQ(decode(&wrapped, &depacketiser), expected);
  video_decoder_destroy(&depacketiser);
}

struct AsyncRecorder : ::testing::Test {
  void SetUp() override {
    register_recorder();
    rec.take();
    rec.set_gate(true);
  }
  void TearDown() override { rec.set_gate(true); }
  // Destroys on another thread; ends the process if it hangs.
  template <typename F>
  static void bounded(F destroy) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
      destroy();
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, 10s, [&] { return done; })) {
      fprintf(stderr, "destroy hangs\n");
      std::abort();
    }
    g.unlock();
    t.join();
  }
  static std::string long_name() { return kRecorderName + std::string(73, 'x'); }
};

TEST_F(AsyncRecorder, EncoderForwardsParametersFramesAndRtcpInOrder) {
  pictures pics(32, 32);
  video_codec_t c{};
  ASSERT_EQ(video_encoder_create(&c, VIDEO_CODEC_ASYNC), ERROR_SUCCESS);
  EXPECT_EQ(video_encoder_set_parameter(&c, "codec", long_name().c_str()), ERROR_SUCCESS);
  EXPECT_EQ(video_encoder_set_parameter(&c, "b", "2"), ERROR_SUCCESS);
  EXPECT_EQ(video_encoder_set_parameter(&c, "a", "1"), ERROR_SUCCESS);
  char out[8] = "keep";
  EXPECT_EQ(video_encoder_get_parameter(&c, "a", out, sizeof out), ERROR_SUCCESS);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(video_encoder_configure(&c, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(video_encoder_set_block_tasks(&c, nullptr, 0), ERROR_NOT_SUPPORTED);
  ASSERT_EQ(video_encoder_init(&c), ERROR_SUCCESS);
  EXPECT_EQ(video_encoder_set_parameter(&c, "late", "1"), ERROR_NOT_ALLOWED);
  stream_owner s;
  video_encoder_attach_stream(&c, &s.stream, nullptr, nullptr);
  video_encoder_next(&c, 32);  // no frame: passed over
  uint8_t rtcp[257] = {};
  EXPECT_EQ(video_encoder_rtcp_received(&c, rtcp, 256), ERROR_SUCCESS);
  EXPECT_EQ(video_encoder_rtcp_received(&c, rtcp, 257), ERROR_OUT_OF_MEMORY);
  // A second frame before next gives the first one's reference back.
  image_t *first = pics.random(1), *second = pics.random(2);
  video_encoder_attach_frame(&c, first, 7);
  video_encoder_attach_frame(&c, second, 8);
  image_pool_dec_ref(first);
  image_pool_dec_ref(second);
  video_encoder_next(&c, 32);
  bounded([&] { video_encoder_destroy(&c); });
  EXPECT_EQ(image_pool_num_outstanding(&pics.pool), 0);
  const std::vector<std::string> want = {"create", "param b=2", "param a=1", "cpus", "init",
                                         "attach", "rtcp 256", "frame 8",   "next 32", "destroy"};
  EXPECT_EQ(rec.take(), want);
}

TEST_F(AsyncRecorder, FifthMessageWaitsForTheStalledWorker) {
  pictures pics(32, 32);
  video_codec_t c{};
  video_encoder_create(&c, VIDEO_CODEC_ASYNC);
  video_encoder_set_parameter(&c, "codec", kRecorderName.c_str());
  ASSERT_EQ(video_encoder_init(&c), ERROR_SUCCESS);
  stream_owner s;
  video_encoder_attach_stream(&c, &s.stream, nullptr, nullptr);
  rec.set_gate(false);
  image_t *im = pics.random(1);
  video_encoder_attach_frame(&c, im, 1);
  video_encoder_next(&c, 32);
  ASSERT_TRUE(rec.wait_for("next 32"));  // the worker holds the first message
  for (int i = 0; i < 3; i++) {
    video_encoder_attach_frame(&c, im, 2 + i);
    video_encoder_next(&c, 32);
  }
  std::atomic<bool> fifth_done{false};
  std::thread fifth([&] {
    uint8_t rtcp[4] = {};
    video_encoder_rtcp_received(&c, rtcp, 4);
    fifth_done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fifth_done.load());
  rec.set_gate(true);
  fifth.join();
  EXPECT_TRUE(fifth_done.load());
  image_pool_dec_ref(im);
  bounded([&] { video_encoder_destroy(&c); });
  EXPECT_EQ(image_pool_num_outstanding(&pics.pool), 0);
  const auto calls = rec.take();
  EXPECT_EQ(calls.back(), "destroy");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "next 32"), 4);
}

TEST_F(AsyncRecorder, DecoderHandsOnTheLatestTargetAndCatchesUpBeforeDestroy) {
  video_codec_t c{};
  video_decoder_create(&c, VIDEO_CODEC_ASYNC);
  video_decoder_set_parameter(&c, "codec", kRecorderName.c_str());
  ASSERT_EQ(video_decoder_init(&c), ERROR_SUCCESS);
  EXPECT_EQ(video_decoder_set_parameter(&c, "late", "1"), ERROR_NOT_ALLOWED);
  stream_owner s;
  video_decoder_attach_stream(&c, &s.stream, nullptr, nullptr, nullptr);
  rec.set_gate(false);
  video_decoder_next(&c, 1);
  ASSERT_TRUE(rec.wait_for("next 1"));
  video_decoder_next(&c, 5);
  video_decoder_next(&c, 9);
  rec.set_gate(true);
  ASSERT_TRUE(rec.wait_for("next 9"));
  video_decoder_next(&c, 12);
  bounded([&] { video_decoder_destroy(&c); });
  const std::vector<std::string> want = {"create", "cpus",   "init",    "attach",
                                         "next 1", "next 9", "next 12", "destroy"};
  EXPECT_EQ(rec.take(), want);
}

TEST_F(AsyncRecorder, DestroyBeforeStreamOrWithoutInitEnds) {
  pictures pics(32, 32);
  {
    video_codec_t c{};
    video_encoder_create(&c, VIDEO_CODEC_ASYNC);
    video_encoder_set_parameter(&c, "codec", kRecorderName.c_str());
    ASSERT_EQ(video_encoder_init(&c), ERROR_SUCCESS);
    image_t *im = pics.random(1);
    video_encoder_attach_frame(&c, im, 1);
    image_pool_dec_ref(im);
    video_encoder_next(&c, 32);
    bounded([&] { video_encoder_destroy(&c); });
    EXPECT_EQ(image_pool_num_outstanding(&pics.pool), 0);
    const std::vector<std::string> want = {"create", "cpus", "init", "destroy"};
    EXPECT_EQ(rec.take(), want);
  }
  {
    video_codec_t c{};
    video_decoder_create(&c, VIDEO_CODEC_ASYNC);
    video_decoder_set_parameter(&c, "codec", kRecorderName.c_str());
    ASSERT_EQ(video_decoder_init(&c), ERROR_SUCCESS);
    video_decoder_next(&c, 3);
    bounded([&] { video_decoder_destroy(&c); });
    const std::vector<std::string> want = {"create", "cpus", "init", "destroy"};
    EXPECT_EQ(rec.take(), want);
  }
  // Never initialised: only the state goes; a held frame is given back.
  video_codec_t e{}, d{};
  video_encoder_create(&e, VIDEO_CODEC_ASYNC);
  video_encoder_set_parameter(&e, "x", "1");
  image_t *im = pics.random(1);
  video_encoder_attach_frame(&e, im, 1);
  image_pool_dec_ref(im);
  bounded([&] { video_encoder_destroy(&e); });
  video_decoder_create(&d, VIDEO_CODEC_ASYNC);
  video_decoder_set_parameter(&d, "x", "1");
  bounded([&] { video_decoder_destroy(&d); });
  EXPECT_EQ(image_pool_num_outstanding(&pics.pool), 0);
  EXPECT_TRUE(rec.take().empty());
}

TEST(AsyncCodec, SlotsThatRefuse) {
  video_codec_t c{};
  EXPECT_EQ(codec_list[VIDEO_CODEC_ASYNC].encoder_create(&c, VIDEO_CODEC_TRIVIAL),
            ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(codec_list[VIDEO_CODEC_ASYNC].decoder_create(&c, VIDEO_CODEC_H264),
            ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(video_codec_name_of_id(VIDEO_CODEC_ASYNC), "async");
  EXPECT_EQ(video_codec_id_by_name("async"), VIDEO_CODEC_ASYNC);
  video_codec_resources_t r{};
  EXPECT_EQ(video_encoder_resources_required(VIDEO_CODEC_ASYNC, 0, 0, nullptr, &r),
            ERROR_NOT_SUPPORTED);
  EXPECT_EQ(video_decoder_resources_required(VIDEO_CODEC_ASYNC, 0, 0, nullptr, &r),
            ERROR_NOT_SUPPORTED);
  ASSERT_EQ(video_decoder_create(&c, VIDEO_CODEC_ASYNC), ERROR_SUCCESS);
  EXPECT_EQ(video_decoder_set_block_tasks(&c, nullptr, 0), ERROR_NOT_SUPPORTED);
  uint8_t bytes[64] = {};
  rtp_packet_t pkt{64, bytes, 0, 0};
  rtp_lump_info_t info{};
  uint64_t index = 0;
  stream_owner s;
  EXPECT_EQ(rtp_to_lumps(&c, &s.stream, &pkt, &index), ERROR_NOT_SUPPORTED);
  video_decoder_destroy(&c);
  ASSERT_EQ(video_encoder_create(&c, VIDEO_CODEC_ASYNC), ERROR_SUCCESS);
  EXPECT_EQ(lumps_to_rtp(&c, &s.stream, 0, 0, &pkt, &info), ERROR_NOT_SUPPORTED);
  video_encoder_destroy(&c);
}

}  // namespace
