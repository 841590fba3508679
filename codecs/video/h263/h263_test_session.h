/*
 * Gives the H.263 tests their material and a way to run the decoder. ffmpeg encodes a test pattern
 * to a raw file and decodes it again as reference, while the session sends the same coded data
 * through the decoder and collects its pictures for a PSNR comparison. A session is constructed,
 * then started, then fed with lumps, RTP packets or a whole file. The input paths reserve room in
 * the session's stream, fill a lump, and pass its index to the decoder, whose image callback
 * appends to the pictures.
 */
#pragma once
// Test helpers: ffmpeg as the encoder and reference decoder, and the "h263"
// decoder driven through the codec registry over a lump stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/video/generic/util/video_lump_input.h"
#include "codecs/video/generic/video_codec.h"
#include "tests/support/ffmpeg_rtp_receiver.h"
#include "tests/support/test_process.h"
#include "tests/support/file_bytes.h"

// The planes follow one another as Y, U, V without row padding, chroma sizes rounded up for odd
// dimensions.
struct h263_picture {
  int width = 0, height = 0;
  std::vector<uint8_t> planes;  // I420, packed
};

// Pictures of a raw H.263 file, cut at byte-aligned picture start codes as
// the standard frames them.
inline std::vector<std::vector<uint8_t>> h263_pictures_of(const std::vector<uint8_t> &file) {
  std::vector<size_t> starts;
  // A picture start code is 16 zero bits, a one and five zeros; the mask ignores the two bits
  // after it. 00 00 80 and 00 00 82 match, while 00 00 84 is a GOB with number 1 and does not.
  // Bytes before the first match are dropped, and a file without one gives an empty list.
  for (size_t i = 0; i + 2 < file.size(); i++)
    if (file[i] == 0 && file[i + 1] == 0 && (file[i + 2] & 0xFC) == 0x80) starts.push_back(i);
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : file.size();
    out.emplace_back(file.begin() + static_cast<long>(starts[k]), file.begin() + static_cast<long>(end));
  }
  return out;
}

// An ffmpeg encode of the moving test pattern into a raw H.263 file.
inline bool h263_ffmpeg_encode(const std::string &path, int width, int height, int frames, const std::string &codec,
                               const std::vector<std::string> &options) {
  // The caller's options follow the codec, so they apply to the output. The pattern runs at
  // 30000/1001 pictures a second, and a single thread keeps the encode independent of the
  // machine's core count.
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                       ":rate=30000/1001",
                                   "-frames:v", std::to_string(frames), "-threads", "1", "-c:v", codec};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-f", "h263", path});
  std::string out;
  bool ok = test_run(args, &out);
  if (!ok) ADD_FAILURE() << out;
  return ok;
}

// ffmpeg's own decoding with its integer IDCT.
inline std::vector<h263_picture> h263_ffmpeg_decode(const std::string &path, const std::string &yuv, int width,
                                                    int height) {
  std::vector<h263_picture> pictures;
  std::string out;
  // "-fps_mode passthrough" keeps ffmpeg from repeating or dropping pictures to hold a rate, so
  // picture i here is picture i of the file. On failure the list returned is empty.
  if (!test_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1", "-idct", "int", "-i", path, "-fps_mode", "passthrough", "-f",
                 "rawvideo", "-pix_fmt", "yuv420p", yuv},
                &out)) {
    ADD_FAILURE() << out;
    return pictures;
  }
  std::vector<uint8_t> all = file_bytes(yuv);
  // For 352x288 this is 101376 + 2 * 25344 = 152064 bytes. An incomplete picture at the file's end
  // is left out.
  const size_t size = static_cast<size_t>(width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2));
  for (size_t at = 0; at + size <= all.size(); at += size) {
    h263_picture p;
    p.width = width;
    p.height = height;
    p.planes.assign(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + size));
    pictures.push_back(std::move(p));
  }
  return pictures;
}

// PSNR of one plane (0 Y, 1 U, 2 V) of two pictures of the same size.
inline double h263_psnr(const h263_picture &a, const h263_picture &b, int plane = 0) {
  // Pictures of different sizes score 0, which fails a minimum instead of reading beyond the
  // smaller one.
  if (a.width != b.width || a.height != b.height || a.planes.size() != b.planes.size()) return 0;
  const size_t luma = static_cast<size_t>(a.width * a.height);
  const size_t chroma = static_cast<size_t>(((a.width + 1) / 2) * ((a.height + 1) / 2));
  // Chroma planes lie behind luma: in a 352x288 picture U begins at 101376 and V at 126720.
  const size_t from = plane == 0 ? 0 : luma + (plane - 1) * chroma, n = plane == 0 ? luma : chroma;
  double sum = 0;
  for (size_t i = from; i < from + n; i++) {
    double d = static_cast<double>(a.planes[i]) - b.planes[i];
    sum += d * d;
  }
  // Identical planes would divide by zero, so they get 99 as a fixed high score. For scale, a mean
  // squared error of 1 gives about 48.1 dB.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// One decoder instance over its own lump stream.
struct h263_session {
  video_codec_t codec{};
  std::vector<uint8_t> ring;
  std::vector<lump_t> lumps;
  lump_stream_t stream{};
  std::mutex lock;
  std::vector<h263_picture> pictures;
  std::vector<error_code> results;
  uint64_t handed = 0;  // the last lump feed_packet handed to the decoder
  bool created = false;

  explicit h263_session(int max_width = 704, int max_height = 576, const char *packetisation = nullptr,
                        uint32_t max_lump = VIDEO_LUMP_INPUT_WINDOW + 16)
      : ring(max_lump * 3u), lumps(256) {
    stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), max_lump, lumps.data(), lumps.size());
    EXPECT_EQ(video_decoder_create(&codec, VIDEO_CODEC_H263), ERROR_SUCCESS);
    created = true;
    codec_config_t config{};
    config.count = 1;
    config.params[0].id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    config.params[0].type = CODEC_PARAM_UINT32;
    // Width goes in the upper 16 bits and height in the lower: 704x576 becomes 0x02C00240.
    config.params[0].value.u32 = static_cast<uint32_t>(max_width) << 16 | static_cast<uint32_t>(max_height);
    EXPECT_EQ(video_decoder_configure(&codec, &config), ERROR_SUCCESS);
    // A null packetisation leaves the decoder's own setting alone, which suits tests that feed
    // lumps rather than packets.
    if (packetisation) {
      EXPECT_EQ(video_decoder_set_parameter(&codec, "packetisation", packetisation), ERROR_SUCCESS);
    }
  }
  // Separate from construction, so a test can still set decoder parameters in between. Call it
  // once before feeding.
  void start() {
    EXPECT_EQ(video_decoder_init(&codec), ERROR_SUCCESS);
    EXPECT_EQ(video_decoder_attach_stream(&codec, &stream, on_image, nullptr, this), ERROR_SUCCESS);
  }
  // The decoder is attached to the stream, so it goes first. Both are gone before the ring and
  // lump vectors are freed, as members are destroyed after this body.
  ~h263_session() {
    if (created) video_decoder_destroy(&codec);
    stream_destroy(&stream);
  }
  static void on_image(image_t *image, int64_t, void *user) {
    auto *self = static_cast<h263_session *>(user);
    h263_picture p;
    p.width = image->width;
    p.height = image->height;
    for (int plane = 0; plane < 3; plane++) {
      const int w = plane ? (image->width + 1) / 2 : image->width, h = plane ? (image->height + 1) / 2 : image->height;
      for (int y = 0; y < h; y++) {
        // Copied row by row because the pitch may be larger than the visible width; the padding
        // must not get into the packed planes.
        const uint8_t *row = image->plane[plane] + y * image->pitch[plane];
        p.planes.insert(p.planes.end(), row, row + w);
      }
    }
    // The picture is assembled before the lock is taken, so the lock covers just the append.
    std::lock_guard<std::mutex> g(self->lock);
    self->pictures.push_back(std::move(p));
  }
  // Hands over one lump of bytes with the given flags and runs the decoder.
  error_code feed(const uint8_t *data, size_t size, uint32_t flags, uint32_t start_bit = 0, uint32_t end_bit = 0) {
    stream_wait_for_lump_space(&stream);
    uint64_t index = lump_next(&stream);
    lump_t *l = stream_lump(&stream, index);
    memcpy(l->data, data, size);
    // Clears eight bytes behind the data, so a reader that looks ahead finds zeros and not remains
    // of an earlier lump. The lump's room must therefore hold size + 8 bytes.
    memset(l->data + size, 0, 8);
    l->start_bit = start_bit;
    // An end_bit of 0 stands for the whole of the data, so a lump that ends at bit 0 cannot be
    // asked for here.
    l->end_bit = end_bit ? end_bit : static_cast<uint32_t>(size * 8);
    l->flags = flags;
    error_code rc = video_decoder_next(&codec, index);
    results.push_back(rc);
    return rc;
  }
  // One RTP packet through the depacketiser; the lumps it completes go to
  // the decoder at once.
  error_code feed_packet(std::vector<uint8_t> bytes) {
    rtp_packet_t packet{static_cast<int32_t>(bytes.size()), bytes.data(), 0, 0};
    uint64_t complete = 0;
    stream_wait_for_lump_space(&stream);
    error_code rc = rtp_to_lumps(&codec, &stream, &packet, &complete);
    if (rc != ERROR_SUCCESS || complete == 0 || complete == UINT64_MAX || complete <= handed) return rc;
    // Advanced before decoding, so a lump the decoder rejects is not offered again with the next
    // packet.
    handed = complete;
    rc = video_decoder_next(&codec, complete);
    results.push_back(rc);
    return rc;
  }
  // Every picture of a raw file, as the file splitter cuts it.
  size_t feed_file(const std::string &path) {
    auto reader = std::make_unique<video_lump_input_t>();
    EXPECT_EQ(video_lump_input_open(reader.get(), VIDEO_CODEC_H263, path.c_str(), 0), ERROR_SUCCESS);
    size_t count = 0;
    for (;;) {
      stream_wait_for_lump_space(&stream);
      uint64_t index = lump_next(&stream);
      lump_t *l = stream_lump(&stream, index);
      if (video_lump_input_read(reader.get(), l) != ERROR_SUCCESS) {
        // The lump was reserved before the reader was asked, so when the reader has nothing more,
        // or fails, the reservation is taken back.
        lump_rewind(&stream, index - 1);
        break;
      }
      l->flags = 3;
      // A decoding error does not stop the loop. The returned count includes failed pictures, and
      // their codes are in results.
      results.push_back(video_decoder_next(&codec, index));
      count++;
    }
    video_lump_input_close(reader.get());
    return count;
  }
};

