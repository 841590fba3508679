// Per 10 ms frame, one thread: our G.711 (80 samples) and G.722 (160
// samples, each rate) through the codec registry, beside spandsp's coders
// on the same audio; iLBC per 20 or 30 ms block beside ffmpeg's decoder
// (no iLBC encoder is packaged, so ours runs alone); AAC-LD per frame (480
// or 512 samples, the argument), our plug-in's decoder beside the library
// it uses on the same access units (faad2 for 480, libavcodec for 512),
// and our encoder beside ffmpeg's native AAC (LC, 1024-sample frames,
// counted per 480 samples; no LD encoder is packaged). Every row counts
// heap allocations per frame after create.
#include <benchmark/benchmark.h>
#include <neaacdec.h>
#include <spandsp.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/audio/audio.h"
#include "bench/allocation_counter.h"
#include "codecs/audio/aac/aac_codec.h"
#include "codecs/audio/aac/aac_config.h"
#include "codecs/audio/aac/aac_er_pair.h"
#include "codecs/audio/aac/latm.h"
#include "codecs/audio/generic/audio_codec.h"

namespace {

// Times our codec wrappers against other libraries on the same synthetic audio, a sum of three
// sine tones, with input and codecs prepared before each loop starts. Most rows pass a lambda to
// each_frame, which runs it once per iteration and turns the change in the allocation counter into
// a per-frame figure. Except for G.711, decoders are fed payloads that our own encoder first makes
// from 16 frames; the loop cycles through them, so decoder state carries on from the last payload
// to the first. AAC packets are also parsed into bare access units for the libraries that are
// called directly.
std::vector<int16_t> voice_like(uint32_t rate, size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; i++) {
    double t = static_cast<double>(i) / rate;
    // The amplitudes add up to 12800 at most, well inside 16 bits. At a rate of 8000 the 5300 Hz
    // tone lies above half the rate and folds to 2700 Hz.
    v[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 1870 * t) +
                                800 * std::sin(2 * M_PI * 5300 * t));
  }
  return v;
}

// Runs `code` once per iteration and reports the allocations it made.
template <typename F>
void each_frame(benchmark::State &state, const void *output, F &&code) {
  // Read after the caller's set-up, so only what runs from here to the end of the loop is counted.
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    code();
    // The pointer escapes and memory counts as touched, so the compiler can't drop the writes to a
    // buffer nobody reads.
    benchmark::DoNotOptimize(output);
    benchmark::ClobberMemory();
  }
  state.counters["allocations_per_frame"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// The payloads an encoder makes of 16 frames of the same audio, to be fed
// to a decoder in turn.
std::vector<std::vector<uint8_t>> encoded_payloads(audio_codec_t *codec, uint32_t rate, size_t samples, size_t room) {
  auto pcm = voice_like(rate, samples * 16);
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < pcm.size(); at += samples) {
    audio_frame_t frame;
    audio_make(&frame, rate, samples, pcm.data() + at);
    std::vector<uint8_t> p(room);
    // length goes in as the room and comes back as the bytes written. A call that gives no packet
    // leaves an empty entry, which aac_packets removes later.
    size_t length = p.size();
    audio_encoder_encode(codec, &frame, p.data(), &length);
    p.resize(length);
    out.push_back(p);
  }
  return out;
}

// Decodes the payloads in turn, one per iteration, into a jitter-buffer
// sized frame.
void decode_in_turn(benchmark::State &state, audio_codec_t *codec, const std::vector<std::vector<uint8_t>> &payloads,
                    uint32_t rate) {
  std::vector<int16_t> pcm(4800);
  size_t next = 0;
  each_frame(state, pcm.data(), [&] {
    const std::vector<uint8_t> &p = payloads[next];
    // After the last payload the first follows again; a list of 16 gives indices 0 to 15 and then
    // 0. The list must not be empty, as the remainder would divide by zero.
    next = (next + 1) % payloads.size();
    // The frame is rebuilt each time so that every call is offered all 4800 samples, whatever the
    // last decode wrote into it; length is reset for the same reason.
    audio_frame_t frame;
    audio_make(&frame, rate, pcm.size(), pcm.data());
    size_t length = p.size();
    audio_decoder_decode(codec, p.data(), &length, &frame);
  });
}

// ---- G.711, 80 samples

void BM_g711_encode_ours(benchmark::State &state) {
  const uint32_t id = static_cast<uint32_t>(state.range(0));
  audio_codec_t codec{};
  audio_encoder_create(&codec, id);
  auto pcm = voice_like(8000, 80);
  std::vector<uint8_t> out(80);
  audio_frame_t frame;
  audio_make(&frame, 8000, 80, pcm.data());
  each_frame(state, out.data(), [&] {
    size_t length = out.size();
    audio_encoder_encode(&codec, &frame, out.data(), &length);
  });
  audio_encoder_destroy(&codec);
}
BENCHMARK(BM_g711_encode_ours)->Arg(AUDIO_CODEC_G711A)->Arg(AUDIO_CODEC_G711U);

void BM_g711_encode_spandsp(benchmark::State &state) {
  // With a null state spandsp allocates one, which g711_free releases below.
  g711_state_t *s = g711_init(nullptr, state.range(0) == AUDIO_CODEC_G711A ? G711_ALAW : G711_ULAW);
  auto pcm = voice_like(8000, 80);
  std::vector<uint8_t> out(80);
  each_frame(state, out.data(), [&] {
    g711_encode(s, out.data(), pcm.data(), 80);
  });
  g711_free(s);
}
BENCHMARK(BM_g711_encode_spandsp)->Arg(AUDIO_CODEC_G711A)->Arg(AUDIO_CODEC_G711U);

void BM_g711_decode_ours(benchmark::State &state) {
  const uint32_t id = static_cast<uint32_t>(state.range(0));
  audio_codec_t codec{};
  audio_decoder_create(&codec, id);
  std::vector<uint8_t> in(80);
  // A spread of code bytes without an encoder: 37 is odd, so the 80 values differ, and at i = 7
  // the product 259 wraps to 3. The spandsp row builds the same bytes.
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i * 37);
  std::vector<int16_t> pcm(80);
  each_frame(state, pcm.data(), [&] {
    audio_frame_t frame;
    audio_make(&frame, 8000, pcm.size(), pcm.data());
    size_t length = in.size();
    audio_decoder_decode(&codec, in.data(), &length, &frame);
  });
  audio_decoder_destroy(&codec);
}
BENCHMARK(BM_g711_decode_ours)->Arg(AUDIO_CODEC_G711A)->Arg(AUDIO_CODEC_G711U);

void BM_g711_decode_spandsp(benchmark::State &state) {
  g711_state_t *s = g711_init(nullptr, state.range(0) == AUDIO_CODEC_G711A ? G711_ALAW : G711_ULAW);
  std::vector<uint8_t> in(80);
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i * 37);
  std::vector<int16_t> pcm(80);
  each_frame(state, pcm.data(), [&] {
    g711_decode(s, pcm.data(), in.data(), 80);
  });
  g711_free(s);
}
BENCHMARK(BM_g711_decode_spandsp)->Arg(AUDIO_CODEC_G711A)->Arg(AUDIO_CODEC_G711U);

// ---- G.722, 160 samples, at 64, 56 and 48 kbit/s

void BM_g722_encode_ours(benchmark::State &state) {
  audio_codec_t codec{};
  audio_encoder_create(&codec, AUDIO_CODEC_G722);
  audio_encoder_set_parameter(&codec, "bitrate", std::to_string(state.range(0)).c_str());
  audio_encoder_init(&codec);
  auto pcm = voice_like(16000, 160);
  std::vector<uint8_t> out(160);
  audio_frame_t frame;
  audio_make(&frame, 16000, 160, pcm.data());
  each_frame(state, out.data(), [&] {
    size_t length = out.size();
    audio_encoder_encode(&codec, &frame, out.data(), &length);
  });
  audio_encoder_destroy(&codec);
}
BENCHMARK(BM_g722_encode_ours)->Arg(64000)->Arg(56000)->Arg(48000);

void BM_g722_encode_spandsp(benchmark::State &state) {
  // Packed output joins the shorter codes of the lower rates without gaps: 160 samples give 80
  // codes, so 80 bytes at 64000, 70 at 56000 and 60 at 48000.
  g722_encode_state_t *s = g722_encode_init(nullptr, static_cast<int>(state.range(0)), G722_PACKED);
  auto pcm = voice_like(16000, 160);
  std::vector<uint8_t> out(160);
  each_frame(state, out.data(), [&] {
    g722_encode(s, out.data(), pcm.data(), 160);
  });
  g722_encode_free(s);
}
BENCHMARK(BM_g722_encode_spandsp)->Arg(64000)->Arg(56000)->Arg(48000);

// The payloads our encoder makes of the same audio, fed in turn.
std::vector<std::vector<uint8_t>> g722_payloads(int bitrate) {
  audio_codec_t codec{};
  audio_encoder_create(&codec, AUDIO_CODEC_G722);
  audio_encoder_set_parameter(&codec, "bitrate", std::to_string(bitrate).c_str());
  audio_encoder_init(&codec);
  auto out = encoded_payloads(&codec, 16000, 160, 160);
  audio_encoder_destroy(&codec);
  return out;
}

void BM_g722_decode_ours(benchmark::State &state) {
  const int bitrate = static_cast<int>(state.range(0));
  auto payloads = g722_payloads(bitrate);
  audio_codec_t codec{};
  audio_decoder_create(&codec, AUDIO_CODEC_G722);
  audio_decoder_set_parameter(&codec, "bitrate", std::to_string(bitrate).c_str());
  audio_decoder_init(&codec);
  decode_in_turn(state, &codec, payloads, 16000);
  audio_decoder_destroy(&codec);
}
BENCHMARK(BM_g722_decode_ours)->Arg(64000)->Arg(56000)->Arg(48000);

void BM_g722_decode_spandsp(benchmark::State &state) {
  const int bitrate = static_cast<int>(state.range(0));
  auto payloads = g722_payloads(bitrate);
  // The payloads come from our encoder, so this relies on both sides packing the codes alike.
  g722_decode_state_t *s = g722_decode_init(nullptr, bitrate, G722_PACKED);
  std::vector<int16_t> pcm(4800);
  size_t next = 0;
  each_frame(state, pcm.data(), [&] {
    const std::vector<uint8_t> &p = payloads[next];
    next = (next + 1) % payloads.size();
    g722_decode(s, pcm.data(), p.data(), static_cast<int>(p.size()));
  });
  g722_decode_free(s);
}
BENCHMARK(BM_g722_decode_spandsp)->Arg(64000)->Arg(56000)->Arg(48000);

// ---- iLBC, one 20 ms (160 samples) or 30 ms (240 samples) block. Ours
// decodes through the plug-in, so with its enhancer; ffmpeg's decoder has none.

audio_codec_t ilbc_instance(bool encoder, int64_t ms) {
  // The instance is returned by value and the caller owns it: it must be destroyed with the
  // encoder or decoder call that matches the flag.
  audio_codec_t codec{};
  const std::string size = std::to_string(ms);
  if (encoder) {
    audio_encoder_create(&codec, AUDIO_CODEC_ILBC);
    audio_encoder_set_parameter(&codec, "frame_size", size.c_str());
    audio_encoder_init(&codec);
  } else {
    audio_decoder_create(&codec, AUDIO_CODEC_ILBC);
    audio_decoder_set_parameter(&codec, "frame_size", size.c_str());
    audio_decoder_init(&codec);
  }
  return codec;
}

std::vector<std::vector<uint8_t>> ilbc_payloads(int64_t ms) {
  audio_codec_t codec = ilbc_instance(true, ms);
  // At 8 samples per ms a block is 160 or 240 samples. iLBC codes them in 38 or 50 bytes, so the
  // room of 50 just holds the longer block.
  auto out = encoded_payloads(&codec, 8000, static_cast<size_t>(ms * 8), 50);
  audio_encoder_destroy(&codec);
  return out;
}

void BM_ilbc_encode_ours(benchmark::State &state) {
  const int64_t ms = state.range(0);
  audio_codec_t codec = ilbc_instance(true, ms);
  const size_t block = static_cast<size_t>(ms * 8);
  auto pcm = voice_like(8000, block * 16);
  std::vector<uint8_t> out(50);
  size_t next = 0;
  each_frame(state, out.data(), [&] {
    audio_frame_t frame;
    // Steps through 16 successive blocks, so that the encoder sees a running signal and not one
    // block repeated.
    audio_make(&frame, 8000, block, pcm.data() + next * block);
    next = (next + 1) % 16;
    size_t length = out.size();
    audio_encoder_encode(&codec, &frame, out.data(), &length);
  });
  audio_encoder_destroy(&codec);
}
BENCHMARK(BM_ilbc_encode_ours)->Arg(20)->Arg(30);

void BM_ilbc_decode_ours(benchmark::State &state) {
  const int64_t ms = state.range(0);
  auto payloads = ilbc_payloads(ms);
  audio_codec_t codec = ilbc_instance(false, ms);
  decode_in_turn(state, &codec, payloads, 8000);
  audio_decoder_destroy(&codec);
}
BENCHMARK(BM_ilbc_decode_ours)->Arg(20)->Arg(30);

void BM_ilbc_decode_ffmpeg(benchmark::State &state) {
  const int64_t ms = state.range(0);
  auto payloads = ilbc_payloads(ms);
  const AVCodec *decoder = avcodec_find_decoder(AV_CODEC_ID_ILBC);
  AVCodecContext *ctx = avcodec_alloc_context3(decoder);
  ctx->sample_rate = 8000;
  // The decoder tells the 20 ms mode from the 30 ms one by this size, 38 or 50 bytes, so it must
  // be set before opening.
  ctx->block_align = static_cast<int>(payloads[0].size());
  av_channel_layout_default(&ctx->ch_layout, 1);
  avcodec_open2(ctx, decoder, nullptr);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  size_t next = 0;
  each_frame(state, frame, [&] {
    std::vector<uint8_t> &p = payloads[next];
    next = (next + 1) % payloads.size();
    // The packet only borrows the vector's bytes and has no reference count, so libavcodec may
    // copy them; such a copy counts among this row's allocations.
    pkt->data = p.data();
    pkt->size = static_cast<int>(p.size());
    avcodec_send_packet(ctx, pkt);
    // Each receive first releases what the frame held, so one AVFrame serves the whole loop.
    avcodec_receive_frame(ctx, frame);
  });
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_ilbc_decode_ffmpeg)->Arg(20)->Arg(30);

// ---- AAC-LD and AAC-ELD, one 480-sample frame at 48 kHz, one frame per
// packet

audio_codec_t aac_encoder(int64_t bit_rate, int64_t frame_length = 480, uint32_t id = AUDIO_CODEC_AAC) {
  audio_codec_t codec{};
  audio_encoder_create(&codec, id);
  audio_encoder_set_parameter(&codec, "bitrate", std::to_string(bit_rate).c_str());
  // Bit rate and frame length are both in place before init; the default of 480 samples is 10 ms
  // at 48 kHz.
  aac_encoder_set_frame_length(&codec, static_cast<uint32_t>(frame_length));
  audio_encoder_init(&codec);
  return codec;
}

void aac_encode_ours(benchmark::State &state, uint32_t id) {
  audio_codec_t codec = aac_encoder(state.range(0), 480, id);
  auto pcm = voice_like(48000, 480 * 16);
  std::vector<uint8_t> out(1500);
  size_t next = 0;
  each_frame(state, out.data(), [&] {
    audio_frame_t frame;
    audio_make(&frame, 48000, 480, pcm.data() + next * 480);
    next = (next + 1) % 16;
    size_t length = out.size();
    audio_encoder_encode(&codec, &frame, out.data(), &length);
  });
  audio_encoder_destroy(&codec);
}
void BM_aac_encode_ours(benchmark::State &state) { aac_encode_ours(state, AUDIO_CODEC_AAC); }
BENCHMARK(BM_aac_encode_ours)->Arg(24000)->Arg(64000);
void BM_aac_eld_encode_ours(benchmark::State &state) { aac_encode_ours(state, AUDIO_CODEC_AAC_ELD); }
BENCHMARK(BM_aac_eld_encode_ours)->Arg(24000)->Arg(64000);

// ffmpeg's own AAC encoder codes 1024 samples a call: the time per call is
// scaled to 480 samples through the items counter.
void BM_aac_encode_ffmpeg_lc(benchmark::State &state) {
  // Asked for by name, as a build of libavcodec may hold other AAC encoders that a search by codec
  // id could return.
  const AVCodec *encoder = avcodec_find_encoder_by_name("aac");
  AVCodecContext *ctx = avcodec_alloc_context3(encoder);
  ctx->sample_rate = 48000;
  ctx->bit_rate = state.range(0);
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&ctx->ch_layout, 1);
  avcodec_open2(ctx, encoder, nullptr);
  AVFrame *frame = av_frame_alloc();
  // frame_size is known only once the encoder is open, and av_frame_get_buffer needs the sample
  // count, format and layout first.
  frame->nb_samples = ctx->frame_size;
  frame->format = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&frame->ch_layout, 1);
  av_frame_get_buffer(frame, 0);
  auto pcm = voice_like(48000, static_cast<size_t>(ctx->frame_size));
  // Dividing by 32768 brings 16-bit samples into the range from -1 to 1 that the float format
  // uses; mono has only plane 0.
  for (int i = 0; i < ctx->frame_size; i++) reinterpret_cast<float *>(frame->data[0])[i] = pcm[i] / 32768.0f;
  AVPacket *pkt = av_packet_alloc();
  int64_t pts = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    frame->pts = pts;
    pts += ctx->frame_size;
    // Every packet that is ready is taken before the next frame goes in; the encoder would
    // otherwise refuse input once its output is full. The first calls may give none, as the
    // encoder looks ahead.
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
  }
  // With 1024 samples a call, 1000 iterations count as 2133.3 frames, and 2133 items after the
  // cast.
  const double frames = static_cast<double>(state.iterations()) * ctx->frame_size / 480.0;
  state.counters["allocations_per_frame"] = static_cast<double>(allocations.load() - before) / frames;
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_aac_encode_ffmpeg_lc)->Arg(24000)->Arg(64000);

// packets and units run in parallel: units[i] is the access unit taken out of packets[i]. config
// is the last one read in band, config_hex the encoder's own text for a decoder set up out of
// band.
struct aac_stream {
  std::vector<std::vector<uint8_t>> packets, units;
  stream_mux_config_t config;
  std::string config_hex;
};

aac_stream aac_packets(int64_t frame_length, uint32_t id = AUDIO_CODEC_AAC) {
  aac_stream s{};
  audio_codec_t codec = aac_encoder(64000, frame_length, id);
  // The input comes in steps of 480 samples even for 512-sample frames: 16 calls bring 7680
  // samples, which fill only 15 such frames.
  s.packets = encoded_payloads(&codec, 48000, 480, 1500);
  char hex[64];
  audio_encoder_get_parameter(&codec, "stream_mux_config", hex, sizeof hex);
  s.config_hex = hex;
  audio_encoder_destroy(&codec);
  // 512-sample frames from 480-sample input leave some calls with no
  // packet: only real packets are decoded, by both sides.
  std::erase_if(s.packets, [](const std::vector<uint8_t> &p) { return p.empty(); });
  for (const auto &p : s.packets) {
    stream_mux_config_t in_band{};
    bool has = false;
    std::vector<uint8_t> units(4096);
    latm_units_t where{};
    // The first packet is read without a configuration, so it must carry its own; later ones may
    // lean on the last seen. Anything but one unit per packet ends the program, since packets and
    // units would no longer match.
    if (latm_read_element(p.data(), p.size(), s.units.empty() ? nullptr : &s.config, &in_band, &has, units.data(),
                          units.size(), &where) != ERROR_SUCCESS || where.count != 1)
      abort();
    if (has) s.config = in_band;
    s.units.emplace_back(units.data() + where.offset[0], units.data() + where.offset[0] + where.length[0]);
  }
  return s;
}

void aac_decode_ours(benchmark::State &state, uint32_t id) {
  aac_stream s = aac_packets(state.range(0), id);
  audio_codec_t codec{};
  audio_decoder_create(&codec, id);
  // Every packet after the first is decoded without its in-band
  // configuration, as the stream runs.
  audio_decoder_set_parameter(&codec, "stream_mux_config", s.config_hex.c_str());
  // Begins at the second packet, so at least two are needed. The temporary vector lives until
  // decode_in_turn returns, so the references taken inside stay valid.
  decode_in_turn(state, &codec, {s.packets.begin() + 1, s.packets.end()}, 48000);
  audio_decoder_destroy(&codec);
}
void BM_aac_decode_ours(benchmark::State &state) { aac_decode_ours(state, AUDIO_CODEC_AAC); }
BENCHMARK(BM_aac_decode_ours)->Arg(480)->Arg(512);
void BM_aac_eld_decode_ours(benchmark::State &state) { aac_decode_ours(state, AUDIO_CODEC_AAC_ELD); }
BENCHMARK(BM_aac_eld_decode_ours)->Arg(480)->Arg(512);

// faad2 on the same 480-sample units, each handed over as the channel pair
// faad2 2.10 needs to read a mono unit at all.
void BM_aac_decode_faad2(benchmark::State &state) {
  aac_stream s = aac_packets(480);
  NeAACDecHandle decoder = NeAACDecOpen();
  NeAACDecConfigurationPtr settings = NeAACDecGetCurrentConfiguration(decoder);
  settings->outputFormat = FAAD_FMT_16BIT;
  NeAACDecSetConfiguration(decoder, settings);
  uint8_t asc[16];
  size_t length = 0;
  // Rebuilds the decoder's set-up bytes from the configuration read in band, as faad2 gets bare
  // units with none attached.
  aac_audio_specific_config(&s.config, asc, sizeof asc, &length);
  unsigned long rate = 0;
  unsigned char channels = 0;
  NeAACDecInit2(decoder, asc, static_cast<unsigned long>(length), &rate, &channels);
  std::vector<uint8_t> pair(4096);
  // Unit 0 is skipped here and on wrapping, as our own row drops its first packet; this needs at
  // least two units.
  size_t next = 1;
  NeAACDecFrameInfo info;
  each_frame(state, &info, [&] {
    const std::vector<uint8_t> &u = s.units[next];
    next = next + 1 == s.units.size() ? 1 : next + 1;
    size_t size = 0;
    // The rewrite as a pair happens inside the timed call, so its cost is part of this row.
    aac_er_mono_as_pair(u.data(), u.size(), pair.data(), pair.size(), &size);
    benchmark::DoNotOptimize(NeAACDecDecode(decoder, &info, pair.data(), static_cast<unsigned long>(size)));
  });
  NeAACDecClose(decoder);
}
BENCHMARK(BM_aac_decode_faad2);

// Raw libavcodec on the units our decoder's rows take apart. Its 480 row is
// timed only: libavcodec 5.1 decodes those units wrongly, and our 480 row
// runs faad2, whose row above is that path's peer.
void BM_aac_decode_libavcodec(benchmark::State &state) {
  aac_stream s = aac_packets(state.range(0));
  const AVCodec *decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext *ctx = avcodec_alloc_context3(decoder);
  uint8_t asc[16];
  size_t length = 0;
  aac_audio_specific_config(&s.config, asc, sizeof asc, &length);
  // Extradata must come from FFmpeg's allocator, because avcodec_free_context frees it, and the
  // zeroed padding lets the parser read past the end.
  ctx->extradata = static_cast<uint8_t *>(av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(ctx->extradata, asc, length);
  ctx->extradata_size = static_cast<int>(length);
  avcodec_open2(ctx, decoder, nullptr);
  // libavcodec may read beyond the end of its input, so each unit grows by zeroed padding once,
  // before the loop, where it costs no timed allocation.
  for (auto &u : s.units) u.resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  size_t next = 1;
  each_frame(state, frame, [&] {
    std::vector<uint8_t> &u = s.units[next];
    next = next + 1 == s.units.size() ? 1 : next + 1;
    pkt->data = u.data();
    pkt->size = static_cast<int>(u.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    avcodec_send_packet(ctx, pkt);
    avcodec_receive_frame(ctx, frame);
  });
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_aac_decode_libavcodec)->Arg(480)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
