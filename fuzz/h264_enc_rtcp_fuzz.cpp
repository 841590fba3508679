// Random RTCP compounds handed to a "qzv" encoder between its frames: the
// queue, the parser and the QZV sender (with its consistency checks on)
// must survive anything a peer sends. Frames are packetised from sequence
// number 0, so small sequence numbers in ACKs and NACKs match pictures in
// flight.
//
// One encoder serves the process: creating one clears a block of several
// megabytes. Each input starts it over through its own path, an asked-for
// intra picture more than a second after the last one, which makes the
// sender forget every picture; its rate control, FEC level and counters go
// on from input to input.
//
// Input: records of {control byte, length byte, that many RTCP bytes}; the
// control byte's low two bits are the frames coded before the record is
// queued, bit 2 asks for "debug_stats" after it.
#include <vector>

#include "base/image/image_pool.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h264/encoder/h264_encoder.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_codec_memory.h"

namespace {

// One macroblock: the sender handles a picture the same whatever its
// size, and coding it is scaffolding here.
constexpr int kW = 16, kH = 16;
constexpr int kMaxFrames = 24;

// The buffers stay from run to run: under the address sanitizer's
// quarantine a fresh megabyte each run would be fresh pages each run.
std::vector<uint8_t> &ring_memory() {
  static std::vector<uint8_t> ring(1 << 20);
  return ring;
}
std::vector<lump_t> &lump_memory() {
  static std::vector<lump_t> lumps(1024);
  return lumps;
}
std::vector<uint8_t> &picture_memory() {
  static std::vector<uint8_t> pictures(1 << 16);
  return pictures;
}

// A picture that moves from frame to frame, so that each is coded.
FUZZ_UNTRACED void draw(image_t *im, int frame) {
  for (int p = 0; p < 3; p++)
    for (int y = 0; y < (p ? kH / 2 : kH); y++)
      for (int x = 0; x < (p ? kW / 2 : kW); x++) im->plane[p][y * im->pitch[p] + x] = uint8_t(x * 9 + y * 5 + frame * 3);
}

struct fuzz_encoder {
  video_codec_t codec{};
  std::vector<uint8_t> &ring = ring_memory();
  std::vector<lump_t> &lumps = lump_memory();
  lump_stream_t stream{};
  image_pool_t pool{};
  std::vector<uint8_t> &pool_memory = picture_memory();
  uint64_t announced = 0, next_to_send = 1;
  uint16_t seq = 0;
  int64_t clock = 0;
  int frames = 0;
  bool ready = false;

  // What a new input finds: the next picture an intra one, from sequence
  // number 0, past the encoder's one-second limit on intra pictures.
  bool start_over() {
    seq = 0;
    frames = 0;
    clock += qz_dur_from_secs(2);
    return video_encoder_set_parameter(&codec, "request_intra_frame", "1") == ERROR_SUCCESS;
  }

  static void on_ready(lump_stream_t *, uint64_t index, void *user) {
    static_cast<fuzz_encoder *>(user)->announced = index;
  }

  fuzz_encoder() {
    stream_init(&stream, ring.data(), uint32_t(ring.size()), 1 << 17, lumps.data(), lumps.size());
    image_pool_init(&pool);
    image_pool_setup_pics_generic(&pool, pool_memory.data(), pool_memory.size(), kW * 3, kH);
    if (video_encoder_create(&codec, VIDEO_CODEC_QZV) != ERROR_SUCCESS) return;
    video_encoder_set_parameter(&codec, "qp", "36");
    video_encoder_set_parameter(&codec, "max_frame_size_in_macroblocks", "99");
    // The frames only carry the RTCP under test: whole-pixel motion search
    // codes them in a fraction of the time quarter-pixel refinement takes.
    video_encoder_set_parameter(&codec, "me_qpel_refine", "0");
    if (video_encoder_init(&codec) != ERROR_SUCCESS) return;
    ready = video_encoder_attach_stream(&codec, &stream, on_ready, this) == ERROR_SUCCESS;
    // Every sender operation checks its lists and aborts on a broken one.
    if (ready) h264_encoder_context(&codec)->qzv.params.check_lists = true;
  }
  ~fuzz_encoder() {
    if (codec.priv) video_encoder_destroy(&codec);
    image_pool_deinit(&pool);
    stream_destroy(&stream);
  }
  fuzz_encoder(const fuzz_encoder &) = delete;
  fuzz_encoder &operator=(const fuzz_encoder &) = delete;

  void frame() {
    image_t *im = image_pool_alloc(&pool);
    FUZZ_CHECK(im != nullptr, "no picture");
    const int pitches[3] = {kW, kW / 2, kW / 2};
    image_make_aligned_helper(im, IMAGE_FORMAT_I420, kW, kH, 16, im->raw, im->raw_size, 3, pitches);
    draw(im, frames);
    clock += qz_dur_from_us(33333);
    error_code rc = video_encoder_attach_frame(&codec, im, clock);
    image_pool_dec_ref(im);
    FUZZ_CHECK(rc == ERROR_SUCCESS, "attach %d", int(rc));
    rc = h264_encoder_next(&codec, kH);
    FUZZ_CHECK(rc == ERROR_SUCCESS || rc == ERROR_NOT_ALLOWED, "next %d", int(rc));
    frames++;
    uint8_t buffer[1500];
    while (next_to_send <= announced) {
      rtp_lump_info_t info{};
      info.seq = seq;
      info.payload_type = 96;
      info.ssrc = 1;
      rtp_packet_t packet{int32_t(sizeof buffer), buffer, 0, 0};
      FUZZ_CHECK(lumps_to_rtp(&codec, &stream, next_to_send, announced, &packet, &info) == ERROR_SUCCESS, "rtp");
      if (info.produced) seq++;
      if (info.finished) {
        stream_release_lumps(&stream, info.finished_index);
        next_to_send = info.finished_index + 1;
      }
      if (!info.more) break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_codec_memory();
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz_encoder enc;
  FUZZ_CHECK(enc.ready, "encoder set-up");
  FUZZ_CHECK(enc.start_over(), "intra request");
  enc.frame();
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t control = data[at];
    size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    for (int f = 0; f < (control & 3) && enc.frames < kMaxFrames; f++) enc.frame();
    FUZZ_CHECK(video_encoder_rtcp_received(&enc.codec, data + at, length) == ERROR_SUCCESS, "queue");
    at += length;
    if (control & 4) {
      char text[2000];
      FUZZ_CHECK(video_encoder_get_parameter(&enc.codec, "debug_stats", text, sizeof text) == ERROR_SUCCESS, "stats");
    }
  }
  // The last records are read by one more frame.
  enc.frame();
  return 0;
}
