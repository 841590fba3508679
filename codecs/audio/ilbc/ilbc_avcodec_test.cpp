// ffmpeg's iLBC decoder linked as a library (test only): block by block it
// must agree with our decoder as the command does, and give the command's
// samples, so the two peers are one.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <vector>

#include "codecs/audio/ilbc/ilbc_decoder.h"
#include "codecs/audio/ilbc/ilbc_encoder.h"
#include "tests/support/ilbc_peer.h"
#include "tests/support/temp_dir.h"

namespace {

// Decodes the stream block by block; empty when libavcodec refuses.
std::vector<int16_t> avcodec_decode(const ilbc_mode_t *mode, const std::vector<uint8_t> &stream) {
  std::vector<int16_t> out;
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ILBC);
  if (!codec) return out;
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 8000;
  ctx->block_align = mode->bytes;
  av_channel_layout_default(&ctx->ch_layout, 1);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    for (size_t at = 0; at + mode->bytes <= stream.size(); at += mode->bytes) {
      if (av_new_packet(pkt, mode->bytes) < 0) break;
      std::memcpy(pkt->data, stream.data() + at, mode->bytes);
      if (avcodec_send_packet(ctx, pkt) < 0) break;
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        const int16_t *s = reinterpret_cast<const int16_t *>(frame->data[0]);
        if (frame->format == AV_SAMPLE_FMT_S16) out.insert(out.end(), s, s + frame->nb_samples);
        av_frame_unref(frame);
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

TEST(IlbcAvcodec, LibraryAgreesWithOurDecoderAndWithTheCommand) {
  temp_dir dir("qz_ilbc_av_");
  auto speech = ilbc_peer_speech(dir.path, 9);
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox made no speech";
  for (const ilbc_mode_t *mode : {&ilbc_mode_20, &ilbc_mode_30}) {
    ilbc_encoder_t enc;
    ilbc_encoder_init(&enc, mode);
    ilbc_decoder_t dec;
    ilbc_decoder_init(&dec, mode, false);
    std::vector<uint8_t> stream, block(mode->bytes);
    std::vector<int16_t> ours, pcm(mode->block);
    for (size_t at = 0; at + mode->block <= speech.size(); at += mode->block) {
      ilbc_encode_block(&enc, speech.data() + at, block.data());
      stream.insert(stream.end(), block.begin(), block.end());
      ilbc_decode_block(&dec, block.data(), pcm.data());
      ours.insert(ours.end(), pcm.begin(), pcm.end());
    }
    auto lib = avcodec_decode(mode, stream);
    ASSERT_EQ(lib.size(), ours.size()) << mode->ms;
    std::string header = mode->ms == 20 ? "#!iLBC20\n" : "#!iLBC30\n";
    std::vector<uint8_t> file(header.begin(), header.end());
    file.insert(file.end(), stream.begin(), stream.end());
    EXPECT_EQ(ilbc_peer_ffmpeg_decode(dir.path, file), lib) << mode->ms;
    // The library's first two blocks start from another filter history.
    const size_t skip = 2 * mode->block;
    std::vector<int16_t> a(lib.begin() + skip, lib.end()), b(ours.begin() + skip, ours.end());
    double snr = ilbc_peer_snr(a, b);
    printf("%d ms: ours against libavcodec %.2f dB\n", mode->ms, snr);
    // About 40 dB when the bar was set (fixed point there, floating point
    // here); the bar is that figure less 1 dB.
    EXPECT_GE(snr, 39.0) << mode->ms;
  }
}

}  // namespace
