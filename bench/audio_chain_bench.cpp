// A call's whole audio chain per 10 ms frame, G.722 with a media key, on
// one thread, as the Audio component runs it: 48 kHz capture, to the echo
// control's 32 kHz, "webrtc" echo control, to 16 kHz, encode (one packet
// per 20 ms), RTP header, AES encryption; then decryption, the jitter
// buffer with decoding, volume, to the device's 48 kHz and back to 32 kHz
// as the echo control's speaker reference. Each stage is also timed inside
// the chain, so that the parts' sum stands beside the whole in one run, and
// heap allocations are counted per frame.
//
//   taskset -c 2 build/release/bench/audio_chain_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/audio/audio.h"
#include "base/audio/audio_resampler.h"
#include "base/audio/phone_volume.h"
#include "base/qzc/time/qz_time.h"
#include "base/rtp/rtp.h"
#include "base/rtp/rtp_encryption.h"
#include "bench/allocation_counter.h"
#include "codecs/audio/econ/econ.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/generic/jitter_buffer.h"

namespace {

// Measures one simulated call looped back on itself: the packets that the send path seals are
// opened at once and fed to the receive path's own jitter buffer. A chain object must be opened
// before its first frame and closed after the last. Each frame moves a false clock on, runs
// capture through echo control, sends a packet on every second call, then pulls 10 ms of playback
// whose output becomes the echo reference. Packet buffers circulate between a fixed pool and the
// jitter buffer, while stage times add up in one array that the benchmark zeroes after warm-up.
constexpr int kDevice = 48000, kEcon = 32000, kCodec = 16000;
constexpr size_t kPacketBytes = 2048;
constexpr uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                              0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Time moves only when a frame adds 10 ms, so code reading this clock sees packets at call pace
// however fast the loop runs.
qz_time fake_now = 1000000000000;

enum stage { ECHO, RESAMPLE, ENCODE, SEAL, OPEN, JITTER_DECODE, VOLUME, STAGES };
const char *const kStageNames[STAGES] = {"echo_us", "resample_us", "encode_us", "encrypt_us",
                                         "decrypt_us", "jitter_decode_us", "volume_us"};

// The free list holds raw pointers into packets, so those inner vectors must never be resized, and
// a copied pool would still hand out the first one's buffers.
struct packet_pool {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t *> free_list;
  explicit packet_pool(size_t n) : packets(n, std::vector<uint8_t>(kPacketBytes)) {
    for (auto &p : packets) free_list.push_back(p.data());
  }
  // A static function, because the jitter buffer takes a plain callback; owner is the pool passed
  // with each packet. The list held every buffer once already, so returning one never makes it
  // grow and adds nothing to the allocation count.
  static void give_back(void *owner, uint8_t *packet) { static_cast<packet_pool *>(owner)->free_list.push_back(packet); }
};

struct chain {
  econ_t econ{};
  audio_resampler_dynamic_t device_to_econ{}, econ_to_codec{}, codec_to_device{}, device_to_ref{};
  audio_codec_t encoder{}, decoder{};
  audio_jitter_buffer_t *jb = nullptr;
  phone_volume_t volume{};
  rtp_header_t header{};
  // Each packet takes two buffers and gives one back at once, so the jitter buffer may hold at
  // most 126 when the next is sent; taking from an empty list is undefined.
  packet_pool pool{128};
  std::vector<int16_t> mic;
  size_t mic_pos = 0;
  int16_t econ_in[320], econ_out[320], codec_frame[160], accumulation[320], played[160], device_out[480], ref[320];
  int pending = 0;
  uint32_t ts_step = 0;  // RTP clock ticks of one 20 ms packet
  bool failed = false;   // a stage reported an error
  double stage_ns[STAGES] = {};

  bool open() {
    // Two seconds are 96000 samples, or 200 whole frames, and hold exactly 880 cycles of the 440
    // Hz tone, so wrapping to the start makes no click.
    mic.resize(kDevice * 2);
    for (size_t i = 0; i < mic.size(); i++)
      mic[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kDevice));
    if (econ_create(&econ, "webrtc") != ERROR_SUCCESS) return false;
    const int32_t params[][2] = {{ECON_PARAM_ECON_ENABLED, 1},   {ECON_PARAM_SAMPLE_RATE, kEcon},
                                 {ECON_PARAM_AGC_ENABLED, 1},    {ECON_PARAM_NOISE_SUPPRESSION_ENABLED, 1},
                                 {ECON_PARAM_EXTENDED_FILTER, 1}, {ECON_PARAM_DELAY_AGNOSTIC, 1}};
    for (const auto &p : params) econ_set_int_param(&econ, p[0], p[1]);
    if (econ_open(&econ) != ERROR_SUCCESS) return false;
    for (audio_resampler_dynamic_t *r : {&device_to_econ, &econ_to_codec, &codec_to_device, &device_to_ref})
      if (audio_resampler_dynamic_init(r, 3, 10) != ERROR_SUCCESS) return false;
    if (audio_encoder_create(&encoder, AUDIO_CODEC_G722) != ERROR_SUCCESS ||
        audio_encoder_set_parameter(&encoder, "bitrate", "64000") != ERROR_SUCCESS ||
        audio_encoder_init(&encoder) != ERROR_SUCCESS || audio_decoder_create(&decoder, AUDIO_CODEC_G722) != ERROR_SUCCESS ||
        audio_decoder_init(&decoder) != ERROR_SUCCESS)
      return false;
    char clock[16] = {0};
    if (audio_encoder_get_parameter(&encoder, "rtp_clock_rate", clock, sizeof clock) != ERROR_SUCCESS) return false;
    // The step comes from the codec's RTP clock, not its sample rate: RTP gives G.722 a clock of
    // 8000, which makes 160 ticks for a packet of 320 samples.
    ts_step = static_cast<uint32_t>(atoi(clock)) / 50;
    jb = audio_jitter_buffer_new(2, 100);
    audio_jitter_buffer_init(jb, &decoder, nullptr, packet_pool::give_back);
    audio_jitter_buffer_change_stats_duration(jb, 0);
    phone_volume_init(&volume);
    phone_volume_set_volume(&volume, 5);
    header.payload_type = 9;
    header.ssrc = 0x12345678;
    return true;
  }

  // The jitter buffer goes first, because it was given the decoder that is destroyed after it.
  void close() {
    if (jb != nullptr) audio_jitter_buffer_free(jb);
    audio_encoder_destroy(&encoder);
    audio_decoder_destroy(&decoder);
    for (audio_resampler_dynamic_t *r : {&device_to_econ, &econ_to_codec, &codec_to_device, &device_to_ref})
      audio_resampler_dynamic_destroy(r);
    econ_close(&econ);
    econ_destroy(&econ);
  }

  // Adds the time of f to its stage, so a stage entered several times in a frame reports the
  // total. Being a template, it calls the lambda directly and needs no wrapper that could
  // allocate.
  template <class F>
  void timed(stage s, F &&f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    stage_ns[s] += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
  }

  // One 10 ms frame through both paths.
  void frame() {
    fake_now += qz_dur_from_ms(10);
    if (mic_pos + 480 > mic.size()) mic_pos = 0;
    audio_frame_t capture, to_econ, cleaned, to_codec;
    audio_make(&capture, kDevice, 480, &mic[mic_pos]);
    mic_pos += 480;
    audio_make(&to_econ, kEcon, 320, econ_in);
    audio_make(&cleaned, kEcon, 320, econ_out);
    audio_make(&to_codec, kCodec, 160, codec_frame);
    timed(RESAMPLE, [&] { audio_resampler_dynamic_next(&device_to_econ, &capture, &to_econ); });
    timed(ECHO, [&] {
      econ_set_int_param(&econ, ECON_PARAM_DELAY, 30);
      // A refused frame is replaced by silence, so the encoder is not fed what econ_out held
      // before; this does not mark the run as failed.
      if (econ_process(&econ, &to_econ, nullptr, &cleaned) != ERROR_SUCCESS) audio_silence(&cleaned);
    });
    timed(RESAMPLE, [&] { audio_resampler_dynamic_next(&econ_to_codec, &cleaned, &to_codec); });
    // pending counts samples and is 0 or 160 here; sizeof gives the 320 bytes of 160 samples.
    memcpy(accumulation + pending, codec_frame, sizeof codec_frame);
    pending += 160;
    if (pending == 320) {
      pending = 0;
      send_packet();
    }
    receive_frame();
  }

  void send_packet() {
    uint8_t packet[kPacketBytes];
    // The header's room is kept free so that the payload is encoded in place behind it. payload
    // goes in as the space left and comes back as the encoded length.
    size_t header_size = rtp_header_get_size(&header), payload = kPacketBytes - header_size;
    audio_frame_t encode;
    audio_make(&encode, kCodec, 320, accumulation);
    timed(ENCODE, [&] { failed |= audio_encoder_encode(&encoder, &encode, packet + header_size, &payload) != ERROR_SUCCESS; });
    // The header is advanced before it is written, so the first packet carries sequence number 1
    // and a timestamp of one step.
    header.sequence_number++;
    header.timestamp += ts_step;
    uint8_t *arriving = pool.free_list.back();
    pool.free_list.pop_back();
    rtp_packet_t sealed{static_cast<int32_t>(kPacketBytes), arriving, 0, 0};
    timed(SEAL, [&] {
      size_t written = kPacketBytes;
      rtp_header_write(&header, packet, &written);
      rtp_packet_t plain{static_cast<int32_t>(header_size + payload), packet, 0, 0};
      rtp_crypt_t crypt;
      failed |= rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, kKey, sizeof kKey) != ERROR_SUCCESS ||
                rtp_packet_encrypt(&crypt, &plain, &sealed) != ERROR_SUCCESS;
    });
    // The far end's packet as the receive path takes it off the socket.
    uint8_t *clear = pool.free_list.back();
    pool.free_list.pop_back();
    rtp_packet_t opened{static_cast<int32_t>(kPacketBytes), clear, 0, 0};
    timed(OPEN, [&] {
      rtp_crypt_t crypt;
      failed |= rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, kKey, sizeof kKey) != ERROR_SUCCESS ||
                rtp_packet_decrypt(&crypt, &sealed, &opened) != ERROR_SUCCESS;
    });
    // The sealed bytes are no longer needed, while clear stays out of the pool until the jitter
    // buffer gives it back.
    pool.free_list.push_back(arriving);
    // A packet the buffer refuses comes back to the pool through give_back.
    timed(JITTER_DECODE, [&] { audio_jitter_buffer_add_packet(jb, clear, static_cast<size_t>(opened.length), &pool); });
  }

  void receive_frame() {
    audio_frame_t rx, device, reference;
    audio_make(&rx, kCodec, 160, played);
    audio_make(&device, kDevice, 480, device_out);
    audio_make(&reference, kEcon, 320, ref);
    timed(JITTER_DECODE, [&] { audio_jitter_buffer_fetch_audio(jb, &rx, nullptr, nullptr); });
    timed(VOLUME, [&] { phone_volume_process(&volume, &rx); });
    timed(RESAMPLE, [&] {
      audio_resampler_dynamic_next(&codec_to_device, &rx, &device);
      audio_resampler_dynamic_next(&device_to_ref, &device, &reference);
    });
    timed(ECHO, [&] { econ_process(&econ, nullptr, &reference, nullptr); });
  }
};

void BM_audio_chain_g722(benchmark::State &state) {
  time_init_with_time_clock([] { return fake_now; });
  chain c;
  if (!c.open()) {
    state.SkipWithError("the chain did not open");
    return;
  }
  // One second to fill the jitter buffer and settle the echo control.
  for (int i = 0; i < 100; i++) c.frame();
  for (double &ns : c.stage_ns) ns = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) c.frame();
  const double frames = static_cast<double>(state.iterations());
  state.counters["allocs_per_frame"] = static_cast<double>(allocations.load() - before) / frames;
  double sum = 0;
  for (int s = 0; s < STAGES; s++) {
    // Divided by frames, not packets: an encode of 20 us on every second frame shows as 10.
    state.counters[kStageNames[s]] = c.stage_ns[s] / frames / 1000;
    sum += c.stage_ns[s];
  }
  state.counters["parts_sum_us"] = sum / frames / 1000;
  state.SetLabel("per 10 ms frame, both paths");
  // failed is not cleared after the warm-up, so an error there also voids the run.
  if (c.failed) state.SkipWithError("a stage failed");
  c.close();
}
BENCHMARK(BM_audio_chain_g722)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
