// The encode, decode and capture processes driven as the engine drives
// them: through pins, pouts and their registered kinds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "base/image/image_pool.h"
#include "base/rtp/rtp_encryption.h"
#include "codecs/io/io.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/voodoo/video_process_messages.h"
#include "tests/support/log_capture.h"
#include "tests/support/rtp_crypt_test_util.h"
#include "tests/support/v4l2_fake.h"
#include "tests/support/wait.h"

namespace {

using bytes = std::vector<uint8_t>;
// The encoder, the decoder and the openssl check share this key. config() copies it into the
// configuration message even when encryption is off; only the `encrypted` flag differs then.
const uint8_t KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Packet buffers handed out and taken back, as the engine's frames.
struct packet_account {
  // Buffers alive right now: raised by alloc_packet and decode_process::packet, lowered by
  // free_packet. Zero at the end of a test means the process gave back each buffer it was handed.
  // It is atomic because the decoder frees on its runner thread while the test thread adds more.
  std::atomic<int> outstanding{0};
  // While set, alloc_packet fails before it touches the counter, so a refused request leaves
  // nothing to free.
  std::atomic<bool> refuse{false};
} g_packets;

// The usable part starts 20 bytes into a 1536-byte frame and is 1516 bytes long, since 20 + 1516 =
// 1536. The handle is the vector itself, because the data pointer does not point at the start of
// the allocation and cannot be used to free it.
error_code alloc_packet(uint8_t **data, uint32_t *size, void **handle) {
  if (g_packets.refuse) return ERROR_OUT_OF_MEMORY;
  auto *frame = new bytes(1536);
  *data = frame->data() + 20;
  *size = 1516;
  *handle = frame;
  g_packets.outstanding++;
  return ERROR_SUCCESS;
}

// Works from the handle alone and ignores the data pointer. Each handle must come back exactly
// once: a second call would delete the vector twice and push the count below zero.
void free_packet(uint8_t *, void *handle) {
  delete static_cast<bytes *>(handle);
  g_packets.outstanding--;
}

// A pool of `n` pictures together with the memory behind it. The destructor body runs before the
// members are destroyed, so the pool is taken down while `memory` still exists.
struct pictures {
  std::vector<uint8_t> memory;
  image_pool_t pool{};
  // Each picture gets its three planes, w * h * 3 / 2 bytes, plus 8192 spare bytes. For 64x48 that
  // is 4608 + 8192 = 12800 bytes per picture.
  pictures(int w, int h, int n) : memory(static_cast<size_t>(n) * (w * h * 3 / 2 + 8192)) {
    image_pool_init(&pool);
    image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), w, h);
  }
  ~pictures() { image_pool_deinit(&pool); }
  // Fills a picture with a pattern whose very first sample equals `seed`, which is how the tests
  // recognise a picture after coding and decoding. With seed 90 the sample at x = 2, y = 1 of
  // plane 0 is 90 + 2 + 3 = 95; sums above 255 wrap. The caller holds the reference and has to
  // drop it.
  image_t *make(uint8_t seed, int64_t ts) {
    image_t *im = image_pool_alloc(&pool);
    for (int p = 0; p < 3; p++) {
      // Planes 1 and 2 have half the width and height, so a 64x48 picture has two 32x24 planes
      // after the full one. Rows are addressed through the pitch, which may be wider than the row.
      const int w = p ? im->width / 2 : im->width, h = p ? im->height / 2 : im->height;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) im->plane[p][y * im->pitch[p] + x] = static_cast<uint8_t>(seed + x + y * 3 + p);
    }
    im->timestamp = static_cast<uint64_t>(ts);
    return im;
  }
};

// Serves both directions: the default type configures an encoder, and decode_process passes the
// decoder's type. The single codec parameter sets payload type 96, which the first encoder test
// looks for in the packets.
video_process_config_msg_t config(uint32_t codec, bool encrypted, uint32_t type = VIDEO_ENCODE_MSG_CONFIGURE) {
  video_process_config_msg_t m{};
  video_process_msg_header(&m, type);
  m.codec_id = codec;
  m.config.count = 1;
  m.config.params[0].id = CODEC_P_PAYLOAD_TYPE;
  m.config.params[0].type = CODEC_PARAM_UINT32;
  m.config.params[0].length = 4;
  m.config.params[0].value.u32 = 96;
  m.encrypted = encrypted ? 1 : 0;
  memcpy(m.key, KEY, 16);
  return m;
}

// The message is passed on by address and lives on this stack frame only. That works because
// voodoo_pin_send runs the receiver's callback before it returns, on the calling thread. A failed
// ASSERT_EQ leaves just this function, not the test that called it.
template <typename T>
void send(voodoo_process_t *p, T msg) {
  voodoo_pin_t *pin = nullptr;
  ASSERT_EQ(voodoo_pin_get(p, 0, &pin), ERROR_SUCCESS);
  voodoo_pin_send(pin, &msg);
}

void send_empty(voodoo_process_t *p, uint32_t type) {
  video_process_empty_msg_t m{};
  video_process_msg_header(&m, type);
  send(p, m);
}

// There is no lock here, unlike decoder_out: the tests step the encoder themselves and read these
// lists after voodoo_process_next has returned, so they count on packets being delivered during
// that call.
struct encoder_out {
  std::vector<bytes> packets;
  std::vector<video_encode_stats_msg_t> stats;
};

void encoder_out_cb(voodoo_pin_t *, const void *message, void *context) {
  auto *out = static_cast<encoder_out *>(context);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  if (h->type == VIDEO_ENCODE_MSG_PACKET) {
    const auto *m = static_cast<const video_encode_packet_msg_t *>(message);
    // The bytes are copied before free_packet deletes the buffer; in the other order the copy
    // would read freed memory.
    out->packets.emplace_back(m->data, m->data + m->length);
    free_packet(m->data, m->handle);
  } else if (h->type == VIDEO_ENCODE_MSG_STATS) {
    out->stats.push_back(*static_cast<const video_encode_stats_msg_t *>(message));
  }
}

// An encoder ready for its start message. The order matters: the packet functions and the
// configuration go in before init, and the callback is registered before init too, because
// voodoo_pin_send drops whatever is sent to an end without a callback.
struct encode_process {
  voodoo_process_t p{};
  encoder_out out;
  explicit encode_process(bool encrypted, uint32_t codec = VIDEO_CODEC_TRIVIAL) {
    EXPECT_EQ(voodoo_process_create_with_debug_prefix(&p, VOODOO_KIND_ENCODE, "Camera-encoder"), ERROR_SUCCESS);
    EXPECT_EQ(voodoo_process_set_parameter_pointer(&p, "alloc_packet_func", reinterpret_cast<void *>(alloc_packet)),
              ERROR_SUCCESS);
    EXPECT_EQ(voodoo_process_set_parameter_pointer(&p, "free_packet_func", reinterpret_cast<void *>(free_packet)),
              ERROR_SUCCESS);
    EXPECT_EQ(voodoo_process_set_parameter(&p, "accounting", "1"), ERROR_SUCCESS);
    // The same name given as text is refused: a function address is only taken through the pointer
    // call.
    EXPECT_EQ(voodoo_process_set_parameter(&p, "alloc_packet_func", "0x1234"), ERROR_INVALID_ARGUMENT);
    send(&p, config(codec, encrypted));
    voodoo_pin_t *pout = nullptr;
    voodoo_pout_get(&p, 0, &pout);
    voodoo_pin_register(pout, encoder_out_cb, &out);
    EXPECT_EQ(voodoo_process_init(&p), ERROR_SUCCESS);
  }
  ~encode_process() { voodoo_process_destroy(&p); }
  // One picture of `pics`, starting with `seed`, taken `ms` into the clock, and the step that codes it.
  error_code code(pictures &pics, uint8_t seed, int64_t ms) {
    image_t *im = pics.make(seed, qz_dur_from_ms(ms));
    send(&p, video_process_image_msg_t{{VIDEO_ENCODE_MSG_IMAGE, sizeof(video_process_image_msg_t)}, im});
    // The test's own reference goes before the step that codes the picture, so the process must
    // hold a reference of its own from the message until the coding is done.
    image_pool_dec_ref(im);
    return voodoo_process_next(&p);
  }
};

// RTP fields are big-endian. The top byte is widened before the shift because a plain byte becomes
// a signed int, which 0x80 << 24 would overflow. Bytes 00 01 5F 90 give 90000, one second of the
// 90 kHz clock.
uint32_t rtp_ts(const bytes &p) { return uint32_t(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7]; }
uint32_t rtp_ssrc(const bytes &p) { return uint32_t(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11]; }
uint16_t rtp_seq(const bytes &p) { return uint16_t(p[2] << 8 | p[3]); }

TEST(VideoEncodeProcess, NewestPictureWinsWithNinetyKilohertzTimesAndFreshSsrc) {
  pictures pics(64, 48, 4);
  encode_process a(false);
  // Both pictures wait for the start; only the newer is coded.
  const int64_t t1 = qz_dur_from_ms(1000), t2 = qz_dur_from_ms(1040);
  // The seeds 10 and 90 tell the two pictures apart in the coded samples, and their times, 40 ms
  // apart, tell them apart in the RTP timestamps.
  image_t *im1 = pics.make(10, t1), *im2 = pics.make(90, t2);
  send(&a.p, video_process_image_msg_t{{VIDEO_ENCODE_MSG_IMAGE, sizeof(video_process_image_msg_t)}, im1});
  send(&a.p, video_process_image_msg_t{{VIDEO_ENCODE_MSG_IMAGE, sizeof(video_process_image_msg_t)}, im2});
  image_pool_dec_ref(im1);
  image_pool_dec_ref(im2);
  EXPECT_EQ(voodoo_process_next(&a.p), ERROR_SUCCESS);
  EXPECT_TRUE(a.out.packets.empty()) << "nothing is coded before the start";
  send_empty(&a.p, VIDEO_ENCODE_MSG_START);
  EXPECT_EQ(voodoo_process_next(&a.p), ERROR_SUCCESS);
  ASSERT_FALSE(a.out.packets.empty());
  for (const bytes &pk : a.out.packets) {
    EXPECT_EQ(rtp_ts(pk), video_rtp_timestamp(t2));
    // The mask removes the top bit of the second header byte, the marker, which may differ between
    // packets of one picture.
    EXPECT_EQ(pk[1] & 0x7F, 96);
  }
  // The sample sits behind the 12-byte RTP header and the 16 bytes the trivial codec puts before
  // its samples, so at offset 28. The value 90 is the seed of the second picture.
  EXPECT_EQ(a.out.packets[0][12 + 16], 90) << "the second picture's first sample";
  for (size_t i = 1; i < a.out.packets.size(); i++)
    EXPECT_EQ(rtp_seq(a.out.packets[i]), uint16_t(rtp_seq(a.out.packets[i - 1]) + 1));
  ASSERT_EQ(a.out.stats.size(), 1u);
  // The one drop is the first picture, replaced by the second while both waited. The next check
  // shows that the dropped picture went back to its pool as well as the coded one.
  EXPECT_EQ(a.out.stats[0].process_drops, 1u);
  EXPECT_EQ(image_pool_num_outstanding(&pics.pool), 0);

  char ssrc_a[16];
  ASSERT_EQ(voodoo_process_get_parameter(&a.p, "ssrc", ssrc_a, sizeof ssrc_a), ERROR_SUCCESS);
  EXPECT_EQ(std::to_string(rtp_ssrc(a.out.packets[0])), ssrc_a);
  // Three bytes hold two digits and the terminator, too few for an SSRC of 100 or more, so the
  // call reports the short buffer instead of cutting the number off.
  EXPECT_EQ(voodoo_process_get_parameter(&a.p, "ssrc", ssrc_a, 3), ERROR_OUT_OF_MEMORY);

  // RTCP: 256 bytes pass, 257 are refused with the rate-limited line.
  log_capture logs(DEBUG_LEVEL_ERROR);
  // Both messages point into the same 257 bytes and differ only in the length they state, so the
  // limit is tested on its two sides. One log line for two messages shows that 256 bytes passed
  // without complaint.
  bytes rtcp(257, 0x80);
  send(&a.p, video_process_rtcp_msg_t{{VIDEO_ENCODE_MSG_RTCP, sizeof(video_process_rtcp_msg_t)}, rtcp.data(), 257});
  send(&a.p, video_process_rtcp_msg_t{{VIDEO_ENCODE_MSG_RTCP, sizeof(video_process_rtcp_msg_t)}, rtcp.data(), 256});
  EXPECT_TRUE(logs.has("RTCP too large! RTCP size 257 > 256"));
  EXPECT_EQ(logs.count("RTCP too large!"), 1);

  // After the stop nothing more happens; next ends with 9.
  send_empty(&a.p, VIDEO_ENCODE_MSG_STOP);
  EXPECT_EQ(voodoo_process_next(&a.p), ERROR_END_OF_FILE);
}

// Decrypts with the openssl program rather than the project's own code, so an error made alike in
// encrypting and decrypting would still show.
TEST(VideoEncodeProcess, EncryptedPacketsFitTheirFrameAndDecryptWithOpenssl) {
  pictures pics(320, 240, 2);
  encode_process e(true);
  send_empty(&e.p, VIDEO_ENCODE_MSG_START);
  EXPECT_EQ(e.code(pics, 7, 500), ERROR_SUCCESS);
  ASSERT_GT(e.out.packets.size(), 10u);
  size_t checked = 0;
  for (const bytes &pk : e.out.packets) {
    EXPECT_LE(pk.size(), 1516u) << "padding must fit the frame";
    // AES in CBC mode works on whole 16-byte blocks, and the 12-byte RTP header stays outside the
    // encryption. A full frame keeps the rule: 1516 - 12 = 1504, which is 94 blocks.
    EXPECT_EQ((pk.size() - 12) % 16, 0u);
    if (checked >= 3) continue;  // openssl for a few is enough
    // The 16-byte initialisation vector is built from the packet's own header: sequence number and
    // timestamp, 6 bytes, then the same 6 again, then the first 4 of them. 6 + 6 + 4 = 16, so
    // nothing besides the key has to be known to decrypt.
    bytes iv(pk.begin() + 2, pk.begin() + 8);
    iv.insert(iv.end(), pk.begin() + 2, pk.begin() + 8);
    iv.insert(iv.end(), pk.begin() + 2, pk.begin() + 6);
    bytes plain;
    ASSERT_TRUE(crypt_test_openssl({"-d", "-aes-128-cbc", "-nopad", "-K", crypt_test_hex(KEY, 16), "-iv",
                                    crypt_test_hex(iv.data(), 16)},
                                   bytes(pk.begin() + 12, pk.end()), &plain));
    // The padding bit of the RTP header stays readable, but the padding length is the last byte of
    // the payload and is encrypted with it, so it can be taken off only after decryption. A last
    // byte of 5 removes five bytes, itself included.
    if (pk[0] & 0x20) plain.resize(plain.size() - plain.back());
    // The trivial payload: width and height, then format 3.
    ASSERT_GE(plain.size(), 16u);
    EXPECT_EQ((plain[0] << 8 | plain[1]), 320);
    EXPECT_EQ((plain[2] << 8 | plain[3]), 240);
    EXPECT_EQ(plain[4], 3);
    checked++;
  }
  // Makes sure the loop really decrypted three packets and did not pass by checking nothing.
  EXPECT_EQ(checked, 3u);
}

// A 16x16 picture fits one packet, so packets and pictures can be counted one to one. With N as
// the first sequence number, the picture without a buffer uses up N + 1 and the next one goes out
// as N + 2, so a receiver sees the gap as a loss.
TEST(VideoEncodeProcess, NoPacketBufferSkipsExactlyOneSequenceNumber) {
  pictures pics(16, 16, 4);
  encode_process e(false);
  send_empty(&e.p, VIDEO_ENCODE_MSG_START);
  auto code = [&](uint8_t seed, int64_t ms) { EXPECT_EQ(e.code(pics, seed, ms), ERROR_SUCCESS); };
  code(1, 100);
  ASSERT_EQ(e.out.packets.size(), 1u);
  // The step still has to return success while no buffer can be had: a lost packet is not an error
  // that ends the encoder.
  g_packets.refuse = true;
  code(2, 140);
  g_packets.refuse = false;
  code(3, 180);
  ASSERT_EQ(e.out.packets.size(), 2u);
  EXPECT_EQ(rtp_seq(e.out.packets[1]), uint16_t(rtp_seq(e.out.packets[0]) + 2));
  EXPECT_EQ(g_packets.outstanding, 0);
}

// The SSRC and first sequence number of a process's first packet.
std::pair<uint32_t, uint16_t> first_packet_ids() {
  pictures pics(16, 16, 1);
  encode_process e(false);
  send_empty(&e.p, VIDEO_ENCODE_MSG_START);
  e.code(pics, 1, 100);
  // {0, 0} stands for no packet at all. The parent checks its own SSRC against 0, so this case
  // fails the test there instead of being compared as a real pair.
  if (e.out.packets.empty()) return {0, 0};
  return {rtp_ssrc(e.out.packets[0]), rtp_seq(e.out.packets[0])};
}

// Two programs that start alike (a forked child and its parent, with every
// random state the library keeps copied) still draw their own SSRC and
// first sequence number, as two clients in one call must.
TEST(VideoEncodeProcess, SsrcAndFirstSequenceDifferBetweenPrograms) {
  int fds[2];
  // The pipe is made before the fork so that both programs hold its ends; the child sends its two
  // numbers back through it.
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    const auto ids = first_packet_ids();
    const uint32_t out[2] = {ids.first, ids.second};
    // _exit ends the child at once, without exit handlers and without returning into the test
    // runner, which would otherwise go on with the remaining tests a second time. A short write
    // becomes exit status 1, which the parent checks.
    _exit(write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  // The parent closes its copy of the write end, so that a child that dies early gives end of file
  // on the pipe rather than a wait for data that cannot come.
  close(fds[1]);
  const auto mine = first_packet_ids();
  uint32_t theirs[2] = {0, 0};
  // The wait is bounded at 30 s, so a child that hangs fails the test instead of blocking it in
  // read.
  pollfd pfd{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 30000), 1);
  ASSERT_EQ(read(fds[0], theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  close(fds[0]);
  EXPECT_EQ(wait_child(pid), 0);
  ASSERT_NE(mine.first, 0u) << "the parent coded a packet";
  EXPECT_NE(mine.first, theirs[0]) << "SSRC";
  EXPECT_NE(mine.second, theirs[1]) << "first sequence number";
}

// Decoding.

struct decoder_out {
  // The callback runs on the decoder's thread while the test reads, so the fields below are
  // touched only under this lock once the process runs.
  std::mutex lock;
  std::vector<uint8_t> first_samples;
  std::vector<int64_t> video_delays;
  int fast_updates = 0;
  std::vector<uint32_t> receiving;
  int images = 0;
};

void decoder_out_cb(voodoo_pin_t *, const void *message, void *context) {
  auto *out = static_cast<decoder_out *>(context);
  std::lock_guard<std::mutex> g(out->lock);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  switch (h->type) {
    case VIDEO_DECODE_MSG_IMAGE:
      out->first_samples.push_back(static_cast<const video_process_image_msg_t *>(message)->image->plane[0][0]);
      out->images++;
      break;
    case VIDEO_DECODE_MSG_VIDEO_DELAY:
      // The message field is unsigned but carries a signed delay. Going through int32_t first
      // keeps the sign: 0xFFFFFFF6 becomes -10, where widening it directly would give 4294967286.
      out->video_delays.push_back(static_cast<int32_t>(static_cast<const video_decode_u32_msg_t *>(message)->value));
      break;
    case VIDEO_DECODE_MSG_FAST_UPDATE: out->fast_updates++; break;
    case VIDEO_DECODE_MSG_RECEIVING:
      out->receiving.push_back(static_cast<const video_decode_u32_msg_t *>(message)->value);
      break;
    default: break;
  }
}

// A decoder that runs on its own thread for as long as the object lives. The thread, the pout
// callback and the process's pins hold addresses inside this object, so it must stay where it was
// built.
struct decode_process {
  voodoo_process_t p{};
  decoder_out out;
  std::thread runner;
  // Written by the runner when its step ends and read only after the join, so it needs no lock.
  // The starting value differs from the expected one, so a step that never finished its work
  // cannot pass the check.
  error_code result = ERROR_UNKNOWN;
  decode_process(uint32_t codec, bool encrypted, bool jitter_buffer = true) {
    EXPECT_EQ(voodoo_process_create_with_debug_prefix(&p, VOODOO_KIND_DECODE, "Video-decoder"), ERROR_SUCCESS);
    EXPECT_EQ(voodoo_process_set_parameter_pointer(&p, "free_packet_func", reinterpret_cast<void *>(free_packet)),
              ERROR_SUCCESS);
    EXPECT_EQ(voodoo_process_set_parameter(&p, "run_until_stopped", "1"), ERROR_SUCCESS);
    EXPECT_EQ(voodoo_process_set_parameter(&p, "use_jitter_buffer", jitter_buffer ? "1" : "0"), ERROR_SUCCESS);
    send(&p, config(codec, encrypted, VIDEO_DECODE_MSG_CONFIGURE));
    voodoo_pin_t *pout = nullptr;
    voodoo_pout_get(&p, 0, &pout);
    voodoo_pin_register(pout, decoder_out_cb, &out);
    EXPECT_EQ(voodoo_process_init(&p), ERROR_SUCCESS);
    // Started last, after init: with run_until_stopped this one call keeps decoding until the stop
    // message arrives.
    runner = std::thread([this] { result = voodoo_process_next(&p); });
  }
  void packet(const bytes &pk) {
    // Lays the packet out as alloc_packet does, 20 bytes into a 1536-byte frame, so it may be at
    // most 1516 bytes long. The process owns the frame from the send on and returns it through
    // free_packet.
    auto *frame = new bytes(1536);
    memcpy(frame->data() + 20, pk.data(), pk.size());
    // Counted before the send: the runner may free the packet at once, and counting afterwards
    // could show a total below zero.
    g_packets.outstanding++;
    send(&p, video_decode_packet_msg_t{{VIDEO_DECODE_MSG_PACKET, sizeof(video_decode_packet_msg_t)},
                                       frame->data() + 20, static_cast<uint32_t>(pk.size()), frame});
  }
  int images() {
    std::lock_guard<std::mutex> g(out.lock);
    return out.images;
  }
  // The order is fixed. The stop makes the running step return, the join waits for it so that
  // destroy does not take the process away under it and `result` can be read, and the packet count
  // is checked last, when packets still queued at the stop have had their chance to be returned.
  ~decode_process() {
    send_empty(&p, VIDEO_DECODE_MSG_STOP);
    runner.join();
    EXPECT_EQ(result, ERROR_END_OF_FILE);
    voodoo_process_destroy(&p);
    EXPECT_EQ(g_packets.outstanding, 0) << "every packet goes back";
  }
};

// Packets of `n` 64x48 pictures 40 ms apart, each starting with `seed + i`.
std::vector<std::vector<bytes>> coded_pictures(int n, bool encrypted, uint8_t seed = 0) {
  pictures pics(64, 48, 2);
  encode_process e(encrypted);
  send_empty(&e.p, VIDEO_ENCODE_MSG_START);
  std::vector<std::vector<bytes>> out;
  for (int i = 0; i < n; i++) {
    // The encoder keeps adding to one list, so the length before the step marks where this
    // picture's packets begin. If the list held 8 packets and now holds 12, the picture is entries
    // 8 to 11.
    const size_t before = e.out.packets.size();
    EXPECT_EQ(e.code(pics, static_cast<uint8_t>(seed + i), 1000 + 40 * i), ERROR_SUCCESS);
    out.emplace_back(e.out.packets.begin() + static_cast<long>(before), e.out.packets.end());
  }
  return out;
}

TEST(VideoDecodeProcess, ReorderedDuplicatedAndLatePacketsGiveOrderedPictures) {
  auto coded = coded_pictures(6, false);
  std::vector<bytes> wire;
  for (auto &pic : coded) wire.insert(wire.end(), pic.begin(), pic.end());
  // Swap neighbours, repeat one and send one far too late.
  std::swap(wire[1], wire[2]);
  // The copy goes in right behind its original, so the same sequence number arrives twice in a
  // row.
  wire.insert(wire.begin() + 4, wire[3]);
  bytes late = wire[0];
  log_capture logs(DEBUG_LEVEL_INFO);
  decode_process d(VIDEO_CODEC_TRIVIAL, false);
  for (const bytes &pk : wire) d.packet(pk);
  // The late packet is sent only when all six pictures are out, so its place in the order is
  // certain to have passed. Sent earlier, it might be taken as just another duplicate in the
  // queue.
  ASSERT_TRUE(wait_until([&] { return d.images() >= 6; }));
  d.packet(late);
  // The repeat and the late packet are both old: released, never decoded.
  EXPECT_TRUE(wait_until([&] { return logs.count("dropping it.") >= 2; })) << logs.count("dropping it.");
  EXPECT_TRUE(wait_until([&] { return g_packets.outstanding == 0; }));
  // Declared after `d` and therefore released before d's destructor runs. That destructor joins
  // the runner, which would never finish if its callback waited for this lock.
  std::lock_guard<std::mutex> g(d.out.lock);
  EXPECT_EQ(d.out.first_samples, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
  ASSERT_FALSE(d.out.receiving.empty());
  EXPECT_EQ(d.out.receiving[0], 1u);
}

TEST(VideoDecodeProcess, WrongKeyPacketsAreReleasedAndGoodOnesStillDecode) {
  auto good = coded_pictures(2, true, 40);
  decode_process d(VIDEO_CODEC_TRIVIAL, true);
  log_capture logs(DEBUG_LEVEL_WARNING);
  // 2,000 packets that cannot decrypt, more than the 1,281 slots, numbered
  // just before the good ones so the jitter buffer takes both as one run.
  bytes bad = good[0][0];
  // A payload of 17 bytes is not a whole number of 16-byte blocks, so decryption fails whatever
  // the key.
  bad.resize(12 + 17);
  const uint16_t first_good = rtp_seq(good[0][0]);
  for (int i = 0; i < 2000; i++) {
    // The cast wraps the number into 16 bits. With a first good number of 500 the run starts at
    // 500 - 2000 = -1500, sent as 64036, and its last packet is 499, directly before the good
    // ones.
    const uint16_t seq = static_cast<uint16_t>(first_good - 2000 + i);
    bad[2] = uint8_t(seq >> 8);
    bad[3] = uint8_t(seq);
    d.packet(bad);
    // Every hundred packets the sender waits until fewer than 200 are out, so that it does not
    // simply outrun the decoder and fill its slots with waiting packets.
    if (i % 100 == 99) {
      ASSERT_TRUE(wait_until([&] { return g_packets.outstanding < 200; }));
    }
  }
  ASSERT_TRUE(wait_until([&] { return logs.has("decryption failed: error"); }));
  ASSERT_TRUE(wait_until([&] { return g_packets.outstanding == 0; }));
  // If a packet that failed to decrypt kept its slot, 2,000 of them would use up the 1,281 slots
  // and this line would appear.
  EXPECT_FALSE(logs.has("Failed to allocate RTP message"));
  EXPECT_LE(logs.count("decryption failed: error"), 3) << "rate-limited";
  for (auto &pic : good)
    for (const bytes &pk : pic) d.packet(pk);
  ASSERT_TRUE(wait_until([&] { return d.images() >= 2; })) << "good packets decode after the bad ones";
  std::lock_guard<std::mutex> g(d.out.lock);
  EXPECT_EQ(d.out.first_samples, (std::vector<uint8_t>{40, 41}));
}

// A codec that decodes like the trivial one but always asks for an intra picture.
video_codec_ops_t intra_codec;
// Decodes through the trivial codec first and ignores its result, so pictures still come out while
// each step reports that an intra picture is needed.
error_code intra_next(video_codec_t *codec, uint64_t lump) {
  codec_list[VIDEO_CODEC_TRIVIAL].decoder_next(codec, lump);
  return ERROR_INTRA_NEEDED;
}
// Leaves its own id unused and names the trivial codec to the trivial create function.
error_code intra_create(video_codec_t *codec, uint32_t) {
  return codec_list[VIDEO_CODEC_TRIVIAL].decoder_create(codec, VIDEO_CODEC_TRIVIAL);
}

// While every picture asks for an intra picture, the requests go out at
// most one per 2 s, and again once 2 s have passed.
TEST(VideoDecodeProcess, FastUpdatesAtMostOncePerTwoSeconds) {
  // Starts from a copy of the trivial codec, so each operation not replaced below stays the
  // trivial one. Registration under id 14 has to come before the decoder that is configured with
  // it.
  intra_codec = codec_list[VIDEO_CODEC_TRIVIAL];
  intra_codec.decoder_next = intra_next;
  intra_codec.decoder_create = intra_create;
  intra_codec.name = "intra_test";
  ASSERT_EQ(video_codec_register(14, &intra_codec), ERROR_SUCCESS);
  constexpr int PICTURES = 50;  // 5 s at 100 ms
  auto coded = coded_pictures(PICTURES, false);
  decode_process d(14, false);
  std::vector<std::chrono::steady_clock::time_point> requests;
  int seen = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < PICTURES; i++) {
    for (const bytes &pk : coded[i]) d.packet(pk);
    // Waits for fixed points counted from the start, so that the time spent sending does not add
    // up: picture 49 always ends its turn at 5 s or later.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (i + 1)));
    // Taken after the sleep and released at the end of each round; held across the sleep it would
    // block the decoder's callback.
    std::lock_guard<std::mutex> g(d.out.lock);
    for (; seen < d.out.fast_updates; seen++) requests.push_back(std::chrono::steady_clock::now());
  }
  ASSERT_TRUE(wait_until([&] { return d.images() >= PICTURES; }));
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> g(d.out.lock);
  ASSERT_GE(d.out.fast_updates, 2) << "still asked for after 2 s";
  // Each request is seen within 100 ms of being sent.
  for (size_t i = 1; i < requests.size(); i++)
    EXPECT_GE(std::chrono::duration<double>(requests[i] - requests[i - 1]).count(), 2.0 - 0.1) << i;
  // One request at once and one more per full 2 s. A span of 5.05 s allows 2 + 1 = 3, at about 0,
  // 2 and 4 s.
  EXPECT_LE(d.out.fast_updates, static_cast<int>(span / 2.0) + 1) << span << " s";
}

// The receiving state goes out on its edges only: started with the first
// picture, stopped after 10 s without pictures, started again when they
// come back.
TEST(VideoDecodeProcess, ReceivingEdgesStartAndAfterTenQuietSeconds) {
  auto coded = coded_pictures(4, false);
  decode_process d(VIDEO_CODEC_TRIVIAL, false);
  for (const bytes &pk : coded[0]) d.packet(pk);
  // Taken before the last picture goes in, so that it is no later than the
  // process's own time of that picture: the test sees the picture only at
  // its next poll, which a loaded machine delays.
  const auto last_picture = std::chrono::steady_clock::now();
  for (const bytes &pk : coded[1]) d.packet(pk);
  ASSERT_TRUE(wait_until([&] { return d.images() >= 2; }));
  // Returns a copy made under the lock, so the comparisons below do not hold up the decoder.
  auto receiving = [&] {
    std::lock_guard<std::mutex> g(d.out.lock);
    return d.out.receiving;
  };
  // Two pictures have arrived but only one report went out: the second picture is not an edge.
  EXPECT_EQ(receiving(), std::vector<uint32_t>{1});
  // The stop report needs at least 10 quiet seconds, so this wait is given 25 s.
  ASSERT_TRUE(wait_until([&] { return receiving().size() >= 2; }, std::chrono::seconds(25)));
  const double quiet = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_picture).count();
  EXPECT_GE(quiet, 10.0);
  EXPECT_EQ(receiving(), (std::vector<uint32_t>{1, 0}));
  for (int i = 2; i < 4; i++)
    for (const bytes &pk : coded[i]) d.packet(pk);
  ASSERT_TRUE(wait_until([&] { return d.images() >= 4; }));
  EXPECT_EQ(receiving(), (std::vector<uint32_t>{1, 0, 1}));
}

// The video delay says how late pictures are against the lip-sync target:
// positive when the target lies ahead of the pictures (they are late),
// negative when the pictures are held for a target still to come.
struct lipsync_case {
  const char *name;
  int64_t target_ahead_ms;  // the target's RTP time past the first picture's
  // The sign each reported delay must have, 1 or -1.
  int sign;
};

// ctest names the case by this, not by its bytes.
void PrintTo(const lipsync_case &c, std::ostream *os) { *os << c.name; }

class VideoDecodeLipSync : public ::testing::TestWithParam<lipsync_case> {};

TEST_P(VideoDecodeLipSync, DelaySignFollowsTheTarget) {
  const lipsync_case &c = GetParam();
  auto coded = coded_pictures(20, false);
  decode_process d(VIDEO_CODEC_TRIVIAL, false);
  // The jitter buffer takes targets once it has timed its first packet.
  for (const bytes &pk : coded[0]) d.packet(pk);
  ASSERT_TRUE(wait_until([&] { return d.images() >= 1; }));
  // The target is given in RTP time, 90 ticks per millisecond: 1000 ms ahead adds 90000 ticks, 500
  // ms behind takes away 45000. The sum is made in 64 bits, so a negative offset is not turned
  // into a huge unsigned one.
  send(&d.p, video_process_value_msg_t{{VIDEO_DECODE_MSG_TARGET, sizeof(video_process_value_msg_t)},
                                       static_cast<int64_t>(rtp_ts(coded[0][0]) + c.target_ahead_ms * 90)});
  for (int i = 1; i < 20; i++) {
    for (const bytes &pk : coded[i]) d.packet(pk);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(wait_until([&] { return d.images() >= 20; }));
  std::lock_guard<std::mutex> g(d.out.lock);
  ASSERT_FALSE(d.out.video_delays.empty());
  // A delay of exactly 0 counts as negative here, so it fails the late case and passes the early
  // one.
  for (int64_t delay : d.out.video_delays) EXPECT_EQ(delay > 0 ? 1 : -1, c.sign) << delay;
}

INSTANTIATE_TEST_SUITE_P(Targets, VideoDecodeLipSync,
                         ::testing::Values(lipsync_case{"late", 1000, 1}, lipsync_case{"early", -500, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The third argument turns the jitter buffer off. Both timing messages are then refused with a
// warning, yet decoding goes on.
TEST(VideoDecodeProcess, RingModeRefusesTargetsAndKeepsArrivalOrder) {
  auto coded = coded_pictures(3, false);
  log_capture logs(DEBUG_LEVEL_WARNING);
  decode_process d(VIDEO_CODEC_TRIVIAL, false, false);
  send(&d.p, video_process_value_msg_t{{VIDEO_DECODE_MSG_TARGET, sizeof(video_process_value_msg_t)}, 1});
  send(&d.p, video_process_value_msg_t{{VIDEO_DECODE_MSG_AUDIO_DELAY, sizeof(video_process_value_msg_t)}, 10});
  // Whole pictures change places while the packets inside each stay in order. With the jitter
  // buffer they would come out sorted; here they must come out as 0, 2, 1.
  for (int i : {0, 2, 1})
    for (const bytes &pk : coded[i]) d.packet(pk);
  ASSERT_TRUE(wait_until([&] { return d.images() >= 3; }));
  EXPECT_TRUE(logs.has("Cannot set target timestamp on video decoder without jitter buffer"));
  EXPECT_TRUE(logs.has("Cannot set audio delay on video decoder without jitter buffer"));
  std::lock_guard<std::mutex> g(d.out.lock);
  EXPECT_EQ(d.out.first_samples, (std::vector<uint8_t>{0, 2, 1}));
}

TEST(VideoDecodeProcess, NegativeAudioDelayIsRefused) {
  log_capture logs(DEBUG_LEVEL_WARNING);
  decode_process d(VIDEO_CODEC_TRIVIAL, false);
  send(&d.p, video_process_value_msg_t{{VIDEO_DECODE_MSG_AUDIO_DELAY, sizeof(video_process_value_msg_t)}, -1});
  EXPECT_TRUE(wait_until([&] { return logs.has("Set audio delay to -1ms failed"); }));
}

// Capture.

struct capture_out {
  // Needed because the fake camera driver delivers on a thread of its own; the test card test
  // takes it too, as it shares the callback.
  std::mutex lock;
  std::vector<uint32_t> statuses;
  std::vector<uint32_t> capture_ids;
  std::vector<qz_time> times;
  std::vector<video_capture_stats_msg_t> stats;
};

void capture_out_cb(voodoo_pin_t *, const void *message, void *context) {
  auto *out = static_cast<capture_out *>(context);
  std::lock_guard<std::mutex> g(out->lock);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  if (h->type == VIDEO_CAPTURE_MSG_STATUS) {
    out->statuses.push_back(static_cast<const video_capture_status_msg_t *>(message)->status);
  } else if (h->type == VIDEO_CAPTURE_MSG_IMAGE) {
    const image_t *im = static_cast<const video_process_image_msg_t *>(message)->image;
    // The capture id travels in the picture's user3 field. The override picture brings its own
    // value there, which is how the tests tell it from a captured one.
    out->capture_ids.push_back(im->user3);
    out->times.push_back(static_cast<qz_time>(im->timestamp));
  } else if (h->type == VIDEO_CAPTURE_MSG_STATS) {
    out->stats.push_back(*static_cast<const video_capture_stats_msg_t *>(message));
  }
}

// Sets each parameter, every one expected to be taken.
void set_parameters(voodoo_process_t *p, std::initializer_list<std::pair<const char *, const char *>> params) {
  for (const auto &[name, value] : params) EXPECT_EQ(voodoo_process_set_parameter(p, name, value), ERROR_SUCCESS) << name;
}

TEST(VideoCaptureProcess, TestCardAtItsRateWithOverrideAndStatus) {
  pictures pool(352, 288, 6);
  // The override picture comes from a separate pool, so the count of outstanding pictures at the
  // end covers the capture process's own pool alone.
  pictures muted(352, 288, 1);
  voodoo_process_t p{};
  capture_out out;
  ASSERT_EQ(voodoo_process_create_with_debug_prefix(&p, VOODOO_KIND_CAPTURE, "Camera-capture"), ERROR_SUCCESS);
  // 0 and 61 are refused and 20 is taken; a refused value leaves the process usable.
  EXPECT_EQ(voodoo_process_set_parameter(&p, "framerate", "0"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(voodoo_process_set_parameter(&p, "framerate", "61"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(voodoo_process_set_parameter(&p, "framerate", "20"), ERROR_SUCCESS);
  EXPECT_EQ(voodoo_process_set_parameter(&p, "image_parameters", "3 352"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(voodoo_process_set_parameter(&p, "image_parameters", "3 352 288"), ERROR_SUCCESS);
  set_parameters(&p, {{"io_type", "testcard"}, {"io_params", "type=random"}, {"blocking", "1"}, {"accounting", "1"},
                      {"image_capture_id", "77"}});
  EXPECT_EQ(voodoo_process_set_parameter(&p, "power_line_frequency", "50"), ERROR_NOT_ALLOWED);
  EXPECT_EQ(voodoo_process_get_parameter(&p, "list_devices", nullptr, 0), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(voodoo_process_set_parameter_pointer(&p, "image_pool", &pool.pool), ERROR_SUCCESS);
  voodoo_pin_t *pout = nullptr;
  voodoo_pout_get(&p, 0, &pout);
  voodoo_pin_register(pout, capture_out_cb, &out);
  ASSERT_EQ(voodoo_process_init(&p), ERROR_SUCCESS);
  EXPECT_EQ(voodoo_process_set_parameter(&p, "framerate", "10"), ERROR_INVALID_ARGUMENT) << "refused after init";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 25; i++) ASSERT_EQ(voodoo_process_next(&p), ERROR_SUCCESS);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 25 pictures have 24 gaps of 50 ms between them, 1.2 s in all, and 5 percent is allowed for
  // timing, which gives 1.14 s.
  EXPECT_GE(seconds, 24 * 0.05 * 0.95) << "20 pictures a second at most";
  image_t *m = muted.make(200, 0);
  m->user3 = 0x80000100u;
  send(&p, video_capture_override_msg_t{{VIDEO_CAPTURE_MSG_OVERRIDE, sizeof(video_capture_override_msg_t)}, 1, m});
  for (int i = 0; i < 3; i++) ASSERT_EQ(voodoo_process_next(&p), ERROR_SUCCESS);
  send(&p, video_capture_override_msg_t{{VIDEO_CAPTURE_MSG_OVERRIDE, sizeof(video_capture_override_msg_t)}, 0, nullptr});
  ASSERT_EQ(voodoo_process_next(&p), ERROR_SUCCESS);
  EXPECT_EQ(voodoo_process_destroy(&p), ERROR_SUCCESS);
  // The test keeps its reference until the process is destroyed, so the override picture stays
  // valid however long the process uses it.
  image_pool_dec_ref(m);
  std::lock_guard<std::mutex> g(out.lock);
  EXPECT_EQ(out.statuses, std::vector<uint32_t>{VIDEO_CAPTURE_STATUS_ACTIVE}) << "one report per change";
  // 25 pictures from the test card, 3 from the override and 1 after it was switched off, one for
  // each step.
  ASSERT_EQ(out.capture_ids.size(), 29u);
  for (size_t i = 0; i < 25; i++) EXPECT_EQ(out.capture_ids[i], 77u);
  for (size_t i = 25; i < 28; i++) EXPECT_EQ(out.capture_ids[i], 0x80000100u);
  EXPECT_EQ(out.capture_ids[28], 77u);
  ASSERT_GE(out.stats.size(), 1u);
  EXPECT_EQ(out.stats[0].width, 352u);
  EXPECT_EQ(image_pool_num_outstanding(&pool.pool), 0);
  EXPECT_STREQ(video_capture_status_to_string(2), "asleep");
  EXPECT_STREQ(video_capture_status_to_string(9), "unknown");
}

// A capture process on one 30-pictures-a-second camera of the fake driver,
// with capture id 5 and the given frame-rate limit, started.
struct fake_camera_capture {
  v4l2_fake driver;
  device_id_t camera{};
  pictures pool{640, 480, 8};
  voodoo_process_t p{};
  capture_out out;

  // Returns void because the ASSERT macros need it. They leave only this function, so callers wrap
  // the call in ASSERT_NO_FATAL_FAILURE to stop their test as well.
  void start(const char *framerate) {
    driver.add("Fake camera", {{V4L2_PIX_FMT_YUYV, 352, 288, 30}});
    snprintf(camera.id, sizeof camera.id, "%s", driver.cams[0].bus.c_str());
    ASSERT_EQ(voodoo_process_create_with_debug_prefix(&p, VOODOO_KIND_CAPTURE, "Camera-capture"), ERROR_SUCCESS);
    // The size asked for is 1920x1088, but the camera offers only 352x288, which fits the pool's
    // 640x480 pictures.
    set_parameters(&p, {{"framerate", framerate},
                        {"image_parameters", "0 1920 1088"},
                        {"io_type", "v4l2"},
                        {"io_params", "input=1:method=mmap:buffer_count=8:buffer_queue=4:jpeg_allowed=0"},
                        {"blocking", "1"},
                        {"image_capture_id", "5"}});
    EXPECT_EQ(voodoo_process_set_parameter_pointer(&p, "image_pool", &pool.pool), ERROR_SUCCESS);
    EXPECT_EQ(voodoo_process_set_parameter_pointer(&p, "device_id", &camera), ERROR_SUCCESS);
    voodoo_pin_t *pout = nullptr;
    voodoo_pout_get(&p, 0, &pout);
    voodoo_pin_register(pout, capture_out_cb, &out);
    // Pictures may arrive on the driver's thread from here on, so the callback is already
    // registered; an end without one would lose them.
    ASSERT_EQ(voodoo_process_init(&p), ERROR_SUCCESS);
  }
};

// The same from the fake camera driver, which delivers on its own thread:
// pictures carry the capture id, the status goes active with the first and
// disconnected when the camera is lost, and while the override is on the
// override's pictures stand in for the camera's.
TEST(VideoCaptureProcess, FakeCameraDriverOverrideAndLoss) {
  fake_camera_capture cam;
  ASSERT_NO_FATAL_FAILURE(cam.start("20"));
  voodoo_process_t &p = cam.p;
  capture_out &out = cam.out;
  pictures muted(352, 288, 1);
  auto pictures_seen = [&] {
    std::lock_guard<std::mutex> g(out.lock);
    return out.capture_ids.size();
  };
  ASSERT_TRUE(wait_until([&] { return pictures_seen() >= 5; })) << "the driver's pictures";
  image_t *m = muted.make(200, 0);
  m->user3 = 0x80000100u;
  send(&p, video_capture_override_msg_t{{VIDEO_CAPTURE_MSG_OVERRIDE, sizeof(video_capture_override_msg_t)}, 1, m});
  // Each of these steps puts out one override picture, while the camera's pictures come from the
  // driver's thread without any step.
  for (int i = 0; i < 3; i++) ASSERT_EQ(voodoo_process_next(&p), ERROR_SUCCESS);
  send(&p, video_capture_override_msg_t{{VIDEO_CAPTURE_MSG_OVERRIDE, sizeof(video_capture_override_msg_t)}, 0, nullptr});
  // Counted after the override is off, so that three more pictures can only come from the camera.
  const size_t after_override = pictures_seen();
  ASSERT_TRUE(wait_until([&] { return pictures_seen() >= after_override + 3; })) << "the camera again";
  cam.driver.unplug(0, true);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(out.lock);
    return out.statuses.size() >= 2;
  })) << "the loss is reported";
  // Destroyed before the lock is taken below: the driver's thread needs that lock in the callback,
  // and destroying the process while holding it could wait forever.
  EXPECT_EQ(voodoo_process_destroy(&p), ERROR_SUCCESS);
  image_pool_dec_ref(m);
  std::lock_guard<std::mutex> g(out.lock);
  EXPECT_EQ(out.statuses, (std::vector<uint32_t>{VIDEO_CAPTURE_STATUS_ACTIVE, VIDEO_CAPTURE_STATUS_DISCONNECTED}));
  // The override's three pictures went out in a row, the camera's around them.
  const auto &ids = out.capture_ids;
  const auto first = std::find(ids.begin(), ids.end(), 0x80000100u);
  ASSERT_NE(first, ids.end());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x80000100u), 3);
  EXPECT_TRUE(std::all_of(first, first + 3, [](uint32_t id) { return id == 0x80000100u; }));
  // The ids that are not the override's must all be 5, so no picture slipped through without a
  // capture id.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 5u), static_cast<long>(ids.size()) - 3);
  EXPECT_EQ(image_pool_num_outstanding(&cam.pool.pool), 0);
}

// A camera that keeps its 30 pictures a second although the driver took
// the limit of 10: the process passes at most one picture per tenth of a
// second of the driver's capture times.
TEST(VideoCaptureProcess, FasterCameraIsHeldToTheFrameRateLimit) {
  fake_camera_capture cam;
  ASSERT_NO_FATAL_FAILURE(cam.start("10"));
  voodoo_process_t &p = cam.p;
  capture_out &out = cam.out;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(out.lock);
    return out.times.size() >= 16;
  })) << "the driver's pictures";
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(voodoo_process_destroy(&p), ERROR_SUCCESS);
  std::lock_guard<std::mutex> g(out.lock);
  const std::vector<qz_time> &t = out.times;
  const qz_dur frame = qz_dur_from_ms(100);
  // Each picture is measured from the first one, not from its neighbour, so small errors cannot
  // add up to a faster rate. Picture 15 may come no earlier than 1500 - 12.5 = 1487.5 ms after the
  // first.
  for (size_t n = 1; n < t.size(); n++)
    EXPECT_GE(t[n] - t[0], static_cast<qz_dur>(n) * frame - frame / 8) << "picture " << n;
  // In waiting time too: sixteen pictures take a second and a half.
  EXPECT_GE(waited, 1.4);
  EXPECT_EQ(image_pool_num_outstanding(&cam.pool.pool), 0);
}

}  // namespace
