// Our encoder's streams decoded by libavcodec and faad2, measured against
// the input after time alignment; our decoder plug-in against the library
// it uses; and our LATM taken apart by an independent reader.
//
// libavcodec 5.1 runs 480-sample AAC-LD frames through its 512-sample
// transform and window, so the 480-sample streams are measured through
// faad2 (which our plug-in uses for them) and the 512-sample ones through
// both.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/hash/hex.h"
#include "codecs/audio/aac/aac_config.h"
#include "codecs/audio/aac/latm.h"
#include "tests/support/aac_faad.h"
#include "tests/support/aac_peer.h"
#include "tests/support/ffmpeg_rtp_receiver.h"
#include "tests/support/signal_align.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace {

// libavcodec's decode of the packets: one LOAS frame per packet through its
// LATM decoder when packets hold one frame (its LATM decoder takes no
// more), else the access units our reader finds through its AAC decoder,
// configured as the in-band StreamMuxConfig says. Empty when it refused.
std::vector<int16_t> libavcodec_decode(const aac_peer_stream &stream) {
  std::vector<int16_t> out;
  uint8_t smc[64];
  stream_mux_config_t record;
  if (hex_string_to_binary(smc, sizeof smc, stream.config.c_str()) != ERROR_SUCCESS ||
      aac_parse_stream_mux_config(smc, stream.config.size() / 2, &record) != ERROR_SUCCESS)
    return out;
  const bool loas = record.frames_per_packet == 1;
  const AVCodec *codec = avcodec_find_decoder(loas ? AV_CODEC_ID_AAC_LATM : AV_CODEC_ID_AAC);
  AVCodecContext *context = avcodec_alloc_context3(codec);
  if (!loas) {
    uint8_t asc[16];
    size_t length = 0;
    aac_audio_specific_config(&record, asc, sizeof asc, &length);
    context->extradata = static_cast<uint8_t *>(av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(context->extradata, asc, length);
    context->extradata_size = static_cast<int>(length);
  }
  if (avcodec_open2(context, codec, nullptr) < 0) return out;
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  bool failed = false;
  auto decode = [&](const uint8_t *data, size_t size) {
    std::vector<uint8_t> padded(data, data + size);
    padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    packet->data = padded.data();
    packet->size = static_cast<int>(size);
    if (avcodec_send_packet(context, packet) < 0) failed = true;
    while (!failed && avcodec_receive_frame(context, frame) == 0) {
      const float *x = reinterpret_cast<const float *>(frame->extended_data[0]);
      for (int i = 0; i < frame->nb_samples; i++) {
        const long v = lrintf(x[i] * 32768.0f);
        out.push_back(static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v));
      }
    }
  };
  for (const auto &p : stream.packets) {
    if (loas) {
      const std::vector<uint8_t> frame_bytes = aac_peer_loas({p});
      decode(frame_bytes.data(), frame_bytes.size());
    } else {
      stream_mux_config_t in_band;
      bool has = false;
      std::vector<uint8_t> units(4096);
      latm_units_t where;
      if (latm_read_element(p.data(), p.size(), &record, &in_band, &has, units.data(), units.size(), &where) !=
          ERROR_SUCCESS)
        failed = true;
      for (uint32_t u = 0; !failed && u < where.count; u++) decode(units.data() + where.offset[u], where.length[u]);
    }
    if (failed) break;
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  if (failed) out.clear();
  return out;
}

struct coding_case {
  const char *frame_length;
  const char *bitrate;
  const char *frame_size;  // ms per packet
  double speech_bar;       // dB, the first run's figure less 1 dB
  double sweep_bar;
};

// Figures of the first runs: LD 512 speech 24k 16.9, 32k 21.2, 64k 32.0
// dB, the sweep 24k 49.7, 32k 55.1, 64k 66.8 dB; LD 480 (through faad2)
// speech 24k 16.3, 32k 21.0, 64k 31.8 dB, the sweep 24k 48.4, 32k 54.0,
// 64k 65.6 dB.
constexpr coding_case CASES[] = {
    {"512", "24000", "10", 15.9, 48.7}, {"512", "24000", "20", 15.9, 48.7}, {"512", "32000", "10", 20.2, 54.0},
    {"512", "32000", "20", 20.2, 54.0}, {"512", "64000", "10", 31.0, 65.7}, {"512", "64000", "20", 31.0, 65.7},
    {"480", "24000", "10", 15.3, 47.4}, {"480", "24000", "20", 15.3, 47.4}, {"480", "32000", "10", 20.0, 53.0},
    {"480", "32000", "20", 20.0, 53.0}, {"480", "64000", "10", 30.8, 64.6}, {"480", "64000", "20", 30.8, 64.6},
};

struct signals {
  std::vector<int16_t> speech, sweep;
};

signals make_signals(const std::string &dir) {
  return {aac_peer_speech(dir, 9), signal_sweep(48000, 100, 7000, 48000 * 4, 12000)};
}

// The ratio of `a` to its difference from `b`, over their common length.
double agreement_db(const std::vector<int16_t> &a, const std::vector<int16_t> &b, int *largest) {
  double signal = 0, noise = 0;
  *largest = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    const int d = a[i] - b[i];
    signal += static_cast<double>(a[i]) * a[i];
    noise += static_cast<double>(d) * d;
    if (std::abs(d) > *largest) *largest = std::abs(d);
  }
  return noise == 0 ? 200 : 10 * log10(signal / noise);
}

TEST(AacPeer, OurStreamsDecodeCloseToTheInputInLibavcodecAndFaad2) {
  temp_dir dir;
  const signals s = make_signals(dir.path);
  ASSERT_FALSE(s.speech.empty()) << "espeak-ng or sox made no speech";
  for (const auto &c : CASES) {
    const bool ld480 = strcmp(c.frame_length, "480") == 0;
    for (const auto *input : {&s.speech, &s.sweep}) {
      const bool speech = input == &s.speech;
      const aac_peer_stream stream = aac_peer_encode(
          AUDIO_CODEC_AAC,
          {{"samples_per_frame", c.frame_length}, {"bitrate", c.bitrate}, {"frame_size", c.frame_size}}, *input);
      ASSERT_EQ(stream.error, ERROR_SUCCESS) << c.bitrate;
      const aac_faad_result faad = aac_faad_decode(stream);
      ASSERT_EQ(faad.error, "") << c.frame_length << " " << c.bitrate << " refused by faad2";
      EXPECT_EQ(faad.frame_length, atoi(c.frame_length));
      std::vector<int16_t> theirs = faad.samples;
      if (!ld480) {
        // Both libraries decode the 512-sample streams alike.
        theirs = libavcodec_decode(stream);
        ASSERT_FALSE(theirs.empty()) << c.bitrate << " refused by libavcodec";
        int largest = 0;
        const double db = agreement_db(theirs, faad.samples, &largest);
        EXPECT_TRUE(largest <= 1 || db >= 60) << c.bitrate << ": " << db << " dB, " << largest << " LSB";
      }
      const signal_alignment a = signal_align(*input, theirs, 1200, 2400);
      size_t bytes = 0;
      for (const auto &p : stream.packets) bytes += p.size();
      const double kbps = 8.0 * static_cast<double>(bytes) / (static_cast<double>(input->size()) / 48000.0) / 1000;
      printf("LD %s %s bit/s, %s ms, %s: %.2f dB (delay %d), %.1f kbit/s\n", c.frame_length, c.bitrate,
             c.frame_size, speech ? "speech" : "sweep", a.snr_db, a.delay, kbps);
      EXPECT_EQ(a.delay, atoi(c.frame_length));
      EXPECT_GE(a.snr_db, speech ? c.speech_bar : c.sweep_bar) << c.frame_length << " " << c.bitrate << " "
                                                                << c.frame_size;
      // The bit rate is kept, LATM framing included, within 10 %.
      EXPECT_LT(kbps, atof(c.bitrate) / 1000 * 1.1) << c.bitrate;
    }
  }
}

// Our ELD encoder's streams decoded by libavcodec, beside our LD
// encoder's on the same clips at the same rates (48 kbit/s only through
// the encoder core: the plug-ins offer 24, 32 and 64), LD decoded as the
// test above does. ELD reaches at least LD's figure on every clip but the
// fixed tone at 480, where LD leads by 8 to 9 dB: 997 Hz lies 3 Hz from
// 1000 Hz, a point of LD 480's 50 Hz grid where the sine window's
// transform holds a tone in two lines (89 dB at 1000 Hz, 52 to 54 dB
// between the points; ELD 55 to 60 dB at every frequency). Bars: the
// first run's ELD figures less 1 dB. First run, LD then ELD, speech /
// sweep / tone in dB: 480 at 32k 21.8 / 52.8 / 65.6 and 22.8 / 55.5 /
// 56.5, at 48k 27.8 / 60.6 / 73.7 and 28.8 / 63.1 / 64.3, at 64k 32.6 /
// 66.4 / 77.4 and 33.1 / 68.3 / 69.4; 512 at 32k 21.8 / 53.6 / 56.1 and
// 23.2 / 56.5 / 58.3, at 48k 27.9 / 61.9 / 64.3 and 28.9 / 64.3 / 66.6,
// at 64k 32.6 / 67.3 / 69.0 and 32.8 / 69.1 / 72.1.
TEST(AacPeer, OurEldStreamsDecodeInLibavcodecBesideOurLdStreams) {
  temp_dir dir;
  const std::vector<int16_t> clips[] = {aac_peer_speech(dir.path, 1.5), signal_sweep(48000, 100, 7000, 48000, 12000),
                                        signal_tone(48000, 997, 24000, 8000)};
  const char *names[] = {"speech", "sweep", "tone"};
  ASSERT_FALSE(clips[0].empty()) << "espeak-ng or sox made no speech";
  struct {
    uint32_t frame_length, rate;
    double bars[3];  // ELD: speech, sweep, tone
  } cases[] = {{480, 32000, {21.8, 54.5, 55.5}}, {480, 48000, {27.8, 62.1, 63.3}}, {480, 64000, {32.1, 67.3, 68.4}},
               {512, 32000, {22.2, 55.5, 57.2}}, {512, 48000, {27.9, 63.3, 65.6}}, {512, 64000, {31.9, 68.1, 71.1}}};
  for (const auto &c : cases) {
    for (size_t clip = 0; clip < 3; clip++) {
      double db[2] = {};
      for (uint32_t type : {23u, 39u}) {
        const aac_peer_stream stream = aac_peer_encode_core(type, c.frame_length, c.rate, clips[clip]);
        ASSERT_EQ(stream.error, ERROR_SUCCESS) << type;
        const std::vector<int16_t> decoded =
            type == 23 && c.frame_length == 480 ? aac_faad_decode(stream).samples : libavcodec_decode(stream);
        ASSERT_FALSE(decoded.empty()) << type << " " << c.frame_length << " refused";
        const signal_alignment a = signal_align(clips[clip], decoded, 600, 2400, 4096);
        // ELD's filter bank delays by half a frame, LD's by a frame.
        EXPECT_EQ(a.delay, static_cast<int>(type == 39 ? c.frame_length / 2 : c.frame_length)) << type;
        db[type == 39] = a.snr_db;
      }
      printf("%u %u bit/s %s: LD %.2f dB, ELD %.2f dB\n", c.frame_length, c.rate, names[clip], db[0], db[1]);
      EXPECT_GE(db[1], c.bars[clip]) << c.frame_length << " " << c.rate << " " << names[clip];
      if (clip != 2 || c.frame_length != 480) {
        EXPECT_GE(db[1], db[0]) << c.frame_length << " " << c.rate << " " << names[clip] << ": ELD below LD";
      }
    }
  }
}

// Feeds the packets to our decoder plug-in, empty payloads for the later
// frames of a packet, as the jitter buffer does.
std::vector<int16_t> plugin_decode(const aac_peer_stream &stream, uint32_t frames_per_packet,
                                   uint32_t id = AUDIO_CODEC_AAC) {
  std::vector<int16_t> out;
  audio_codec_t codec{};
  if (audio_decoder_create(&codec, id) != ERROR_SUCCESS) return out;
  if (audio_decoder_set_parameter(&codec, "stream_mux_config", stream.config.c_str()) == ERROR_SUCCESS) {
    for (const auto &p : stream.packets) {
      for (uint32_t f = 0; f < frames_per_packet; f++) {
        int16_t samples[512];
        audio_frame_t frame{0, 512, samples, 0};
        size_t length = f == 0 ? p.size() : 0;
        if (audio_decoder_decode(&codec, f == 0 ? p.data() : nullptr, &length, &frame) != ERROR_SUCCESS) {
          out.clear();
          audio_decoder_destroy(&codec);
          return out;
        }
        out.insert(out.end(), samples, samples + frame.number_of_samples);
      }
    }
  }
  audio_decoder_destroy(&codec);
  return out;
}

// 480-sample AAC-LD streams are decoded by faad2 in the plug-in, the
// others by libavcodec.
TEST(AacPeer, OurDecoderGivesExactlyItsLibrarysOutput) {
  struct {
    uint32_t id;
    const char *frame_length;
    const char *frame_size;
    uint32_t frames;
    int16_t amplitude;  // full scale overshoots in decoding: the clipping and rounding of the edges
  } cases[] = {{AUDIO_CODEC_AAC, "480", "10", 1, 12000},     {AUDIO_CODEC_AAC, "480", "20", 2, 12000},
               {AUDIO_CODEC_AAC, "512", "10", 1, 12000},     {AUDIO_CODEC_AAC, "512", "20", 2, 12000},
               {AUDIO_CODEC_AAC, "512", "10", 1, 32767},     {AUDIO_CODEC_AAC_ELD, "480", "10", 1, 12000},
               {AUDIO_CODEC_AAC_ELD, "480", "20", 2, 12000}, {AUDIO_CODEC_AAC_ELD, "512", "10", 1, 12000},
               {AUDIO_CODEC_AAC_ELD, "480", "10", 1, 32767}, {AUDIO_CODEC_AAC, "480", "10", 1, 32767}};
  for (const auto &c : cases) {
    const std::vector<int16_t> sweep = signal_sweep(48000, 100, 12000, 48000 * 2, c.amplitude);
    const aac_peer_stream stream =
        aac_peer_encode(c.id, {{"samples_per_frame", c.frame_length}, {"frame_size", c.frame_size}}, sweep);
    ASSERT_EQ(stream.error, ERROR_SUCCESS);
    const bool faad = c.id == AUDIO_CODEC_AAC && strcmp(c.frame_length, "480") == 0;
    const std::vector<int16_t> theirs = faad ? aac_faad_decode(stream).samples : libavcodec_decode(stream);
    const std::vector<int16_t> ours = plugin_decode(stream, c.frames, c.id);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours.size(), theirs.size()) << c.frame_length << " " << c.frame_size;
    size_t first = 0;
    while (first < ours.size() && first < theirs.size() && ours[first] == theirs[first]) first++;
    EXPECT_EQ(first, theirs.size()) << c.frame_length << " " << c.frame_size << ": first difference";
    if (c.amplitude == 32767) {
      EXPECT_TRUE(std::any_of(theirs.begin(), theirs.end(), [](int16_t v) { return v == 32767 || v == -32768; }))
          << "the loud sweep reaches the clipping";
    }
  }
}

// ffmpeg as an RTP receiver of MP4A-LATM by an SDP file. ffmpeg 5.1 takes
// only the out-of-band form (cpresent=0: the StreamMuxConfig in the SDP,
// each payload a PayloadLengthInfo and its unit per sub-frame), so the
// units our reader finds in each of our packets are sent in that form.
// ffmpeg gives the AAC decoder the RTP clock (90 kHz) as its sample rate,
// as its decoder takes no rate from an error-resilient configuration (the
// same gap leaves a LOAS stream at rate 0); asetrate labels the samples
// with the stream's 48 kHz again, without resampling. 512-sample streams
// only: libavcodec decodes 480-sample AAC-LD wrongly.
TEST(AacPeer, FfmpegReceivesOurStreamAsRtpByAnSdpFile) {
  temp_dir dir;
  const std::vector<int16_t> speech = aac_peer_speech(dir.path, 9);
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox made no speech";
  struct {
    const char *bitrate;
    const char *frame_size;
    double bar;  // the speech bar of the library test above
  } cases[] = {{"64000", "10", 31.0}, {"24000", "20", 15.9}};
  for (const auto &c : cases) {
    const aac_peer_stream stream = aac_peer_encode(
        AUDIO_CODEC_AAC, {{"samples_per_frame", "512"}, {"bitrate", c.bitrate}, {"frame_size", c.frame_size}},
        speech);
    ASSERT_EQ(stream.error, ERROR_SUCCESS);
    uint8_t smc[64];
    stream_mux_config_t record;
    ASSERT_EQ(hex_string_to_binary(smc, sizeof smc, stream.config.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(aac_parse_stream_mux_config(smc, stream.config.size() / 2, &record), ERROR_SUCCESS);
    std::vector<std::vector<uint8_t>> payloads;
    size_t units_sent = 0;
    for (const auto &p : stream.packets) {
      stream_mux_config_t in_band;
      bool has = false;
      std::vector<uint8_t> units(4096);
      latm_units_t where;
      ASSERT_EQ(latm_read_element(p.data(), p.size(), &record, &in_band, &has, units.data(), units.size(), &where),
                ERROR_SUCCESS);
      std::vector<uint8_t> payload;
      for (uint32_t u = 0; u < where.count; u++) {
        size_t left = where.length[u];
        for (; left >= 255; left -= 255) payload.push_back(255);
        payload.push_back(static_cast<uint8_t>(left));
        payload.insert(payload.end(), units.begin() + where.offset[u],
                       units.begin() + where.offset[u] + where.length[u]);
      }
      units_sent += where.count;
      payloads.push_back(payload);
    }
    const std::string wav = dir.path + "/out.wav";
    const std::string encoding = "MP4A-LATM/90000\r\na=fmtp:96 profile-level-id=24;cpresent=0;config=" + stream.config;
    // It stops by itself after all but the first few units.
    const size_t expected = units_sent - 10;
    ffmpeg_rtp_receiver receiver(dir.path + "/in.sdp", 96, encoding.c_str(),
                                 {"-frames:a", std::to_string(expected), "-af", "asetrate=48000", "-y", wav}, "audio");
    ASSERT_TRUE(receiver) << receiver.failures;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(receiver.port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const uint32_t step = 900 * record.frames_per_packet;
    for (size_t i = 0; i < payloads.size(); i++) {
      std::vector<uint8_t> packet = {0x80, 0xE0,
                                     static_cast<uint8_t>(i >> 8),
                                     static_cast<uint8_t>(i),
                                     0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
      const uint32_t ts = static_cast<uint32_t>(i) * step;
      for (int b = 0; b < 4; b++) packet[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
      packet.insert(packet.end(), payloads[i].begin(), payloads[i].end());
      sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      usleep(1000);  // a datagram a millisecond keeps ffmpeg's socket from overflowing
    }
    close(fd);
    test_process &ffmpeg = *receiver.process;
    const int status = ffmpeg.wait_exit();
    ffmpeg.pump(100);
    ASSERT_EQ(status, 0) << ffmpeg.output;
    const std::vector<int16_t> heard = wav_file_read(wav);
    ASSERT_GE(heard.size(), expected * 512) << ffmpeg.output;
    const signal_alignment a = signal_align(speech, heard, 1200, 2400);
    printf("ffmpeg by SDP, LD 512 %s bit/s, %s ms: %.2f dB (delay %d)\n", c.bitrate, c.frame_size, a.snr_db, a.delay);
    EXPECT_GE(a.snr_db, c.bar) << c.bitrate << " " << c.frame_size;
  }
}

// A tone through our encoder and our decoder plug-in, its ratio taken
// only over the 16 samples either side of each decoded frame's boundary,
// where a transform or window that does not match the frame length breaks
// the signal (libavcodec 5.1's decode of 480-sample frames measures about
// 0 dB there). First run: 73.5 dB at 480, 63.6 dB at 512.
TEST(AacPeer, AToneCrossesFrameBoundariesIntact) {
  // Not a whole number of periods a frame, so no two frames code alike.
  const std::vector<int16_t> tone = signal_tone(48000, 997, 48000, 8000);
  struct {
    const char *frame_length;
    const char *frame_size;
    uint32_t frames;
  } cases[] = {{"480", "10", 1}, {"480", "20", 2}, {"512", "10", 1}};
  for (const auto &c : cases) {
    const aac_peer_stream stream = aac_peer_encode(
        AUDIO_CODEC_AAC, {{"samples_per_frame", c.frame_length}, {"frame_size", c.frame_size}}, tone);
    ASSERT_EQ(stream.error, ERROR_SUCCESS);
    const std::vector<int16_t> ours = plugin_decode(stream, c.frames);
    ASSERT_FALSE(ours.empty());
    const long n = atol(c.frame_length);  // the decoder's delay is one frame
    double signal = 0, noise = 0;
    for (long boundary = 4 * n; boundary + 16 < static_cast<long>(ours.size()) - n; boundary += n) {
      for (long j = boundary - 16; j < boundary + 16; j++) {
        const double x = tone[static_cast<size_t>(j - n)], d = ours[static_cast<size_t>(j)] - x;
        signal += x * x;
        noise += d * d;
      }
    }
    const double db = 10 * log10(signal / noise);
    printf("LD %s, %u frame(s) a packet: %.2f dB at frame boundaries\n", c.frame_length, c.frames, db);
    EXPECT_GE(db, 60) << c.frame_length << " " << c.frame_size;
  }
}

// An independent reader of AudioMuxElement(1) in Python: it checks the
// in-band StreamMuxConfig field by field and that the PayloadLengthInfo
// of every sub-frame accounts for the element up to its byte padding.
constexpr const char *LATM_READER = R"PY(
import sys
class Bits:
    def __init__(self, data): self.data, self.pos = data, 0
    def read(self, n):
        v = 0
        for _ in range(n):
            if self.pos >= 8 * len(self.data): raise ValueError("past the end")
            v = (v << 1) | ((self.data[self.pos // 8] >> (7 - self.pos % 8)) & 1)
            self.pos += 1
        return v
config = None
seen_config = 0
units = []
for line in open(sys.argv[1]):
    b = Bits(bytes.fromhex(line.strip()))
    if b.read(1) == 0:
        seen_config += 1
        assert b.read(1) == 0, "audioMuxVersion"
        same = b.read(1); subframes = b.read(6) + 1
        assert b.read(4) == 0 and b.read(3) == 0, "one program, one layer"
        aot = b.read(5)
        if aot == 31: aot = 32 + b.read(6)
        rate_index = b.read(4); channels = b.read(4)
        assert (aot, rate_index, channels) in [(23, 3, 1), (39, 3, 1)], (aot, rate_index, channels)
        short = b.read(1)
        if aot == 23:
            assert b.read(1) == 0, "dependsOnCoreCoder"
            assert b.read(1) == 1, "extensionFlag"
            assert b.read(3) == 0, "resilience flags"
            assert b.read(1) == 0, "extensionFlag3"
        else:
            assert b.read(3) == 0 and b.read(1) == 0 and b.read(4) == 0
        assert b.read(2) == 0, "epConfig"
        assert b.read(3) == 0, "frameLengthType"
        b.read(8)
        assert b.read(1) == 0 and b.read(1) == 0, "otherData, crc"
        config = (same, subframes, aot, 480 if short else 512)
    assert config is not None, "useSameStreamMux before any configuration"
    for _ in range(config[1]):
        length = 0
        while True:
            step = b.read(8); length += step
            if step != 255: break
        assert length > 0
        b.read(8 * length)
        units.append(length)
    left = 8 * len(b.data) - b.pos
    assert 0 <= left < 8, "bytes after the last sub-frame: %d bits" % left
print(seen_config, len(units), config[1], config[3])
)PY";

TEST(AacPeer, AnIndependentReaderTakesOurLatmApart) {
  temp_dir dir;
  const std::string script = dir.path + "/latm.py";
  std::ofstream(script) << LATM_READER;
  const std::vector<int16_t> sweep = signal_sweep(48000, 100, 12000, 48000 * 3, 12000);
  struct {
    const char *frame_length;
    const char *frame_size;
    const char *expected;  // configurations seen, units, sub-frames, frame length
  } cases[] = {{"480", "10", "6 300 1 480"}, {"480", "20", "3 300 2 480"}, {"512", "20", "3 280 2 512"}};
  for (const auto &c : cases) {
    const aac_peer_stream stream =
        aac_peer_encode(AUDIO_CODEC_AAC, {{"samples_per_frame", c.frame_length}, {"frame_size", c.frame_size}}, sweep);
    ASSERT_EQ(stream.error, ERROR_SUCCESS);
    const std::string packets = dir.path + "/packets.txt";
    {
      std::ofstream f(packets);
      for (const auto &p : stream.packets) {
        std::string hex(2 * p.size() + 1, '\0');
        binary_to_hex_string(hex.data(), hex.size(), p.data(), p.size());
        f << hex.c_str() << "\n";
      }
    }
    std::string output;
    ASSERT_TRUE(test_run({"python3", script, packets}, &output)) << output;
    EXPECT_EQ(output.substr(0, output.find('\n')), c.expected) << c.frame_length << " " << c.frame_size;
  }
}

}  // namespace

