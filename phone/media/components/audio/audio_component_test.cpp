// The Audio component in a call against a peer on loopback: the device is
// the clock-paced WAV io, the peer codes G.711 and G.722 with spandsp, and
// each direction's audio is measured as a signal-to-noise ratio.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spandsp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/cmdline/cmdline.h"
#include "base/lipsync/lipsync.h"
#include "base/qzc/ds/msg_bus.h"
#include "codecs/io/audio/io_clock_device.h"
#include "codecs/io/audio/io_wav.h"
#include "phone/common/model/model_types.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/audio/audio_private.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/io/io_hollin.h"
#include "phone/resources/presource.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/tone_snr.h"
#include "tests/support/wait.h"
#include "tests/support/wav_file.h"

extern const char *audio_econ_name;

namespace {

// The peer's side of one codec, coded by spandsp.
struct peer_codec {
  uint32_t id;
  uint8_t payload_type;
  uint32_t rate;
  // The first run's figures less 1 dB, towards the peer and from it.
  double tx_bar_db, rx_bar_db;
  const char *name;
};

void PrintTo(const peer_codec &c, std::ostream *os) { *os << c.name; }

std::vector<uint8_t> peer_encode(const peer_codec &c, const std::vector<int16_t> &pcm) {
  std::vector<uint8_t> out;
  if (c.id == AUDIO_CODEC_G722) {
    g722_encode_state_t *e = g722_encode_init(nullptr, 64000, 0);
    out.resize(pcm.size() / 2);
    out.resize(static_cast<size_t>(g722_encode(e, out.data(), pcm.data(), static_cast<int>(pcm.size()))));
    g722_encode_free(e);
    return out;
  }
  for (int16_t s : pcm) out.push_back(c.id == AUDIO_CODEC_G711A ? linear_to_alaw(s) : linear_to_ulaw(s));
  return out;
}

struct peer_decoder {
  const peer_codec &c;
  g722_decode_state_t *g722 = nullptr;
  explicit peer_decoder(const peer_codec &codec) : c(codec) {
    if (c.id == AUDIO_CODEC_G722) g722 = g722_decode_init(nullptr, 64000, 0);
  }
  ~peer_decoder() {
    if (g722) g722_decode_free(g722);
  }
  void decode(const uint8_t *p, size_t n, std::vector<int16_t> *out) {
    if (g722) {
      std::vector<int16_t> pcm(n * 2);
      int got = g722_decode(g722, pcm.data(), p, static_cast<int>(n));
      out->insert(out->end(), pcm.begin(), pcm.begin() + got);
      return;
    }
    for (size_t i = 0; i < n; i++) out->push_back(c.id == AUDIO_CODEC_G711A ? alaw_to_linear(p[i]) : ulaw_to_linear(p[i]));
  }
};

int udp_socket(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
  *port = ntohs(a.sin_port);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

uint16_t free_port() {
  uint16_t p = 0;
  close(udp_socket(&p));
  return p;
}

// One process, one component: every test of this file starts it the same
// way, with a 1 kHz tone as the microphone.
struct audio_call : ::testing::Test {
  static temp_dir *dir;
  static std::string wav_in, wav_out;
  static lipsync_t *lipsync;
  static msg_bus bus;

  // Once for this suite and those of its shape: the component takes no
  // second start in a process.
  static void SetUpTestSuite() {
    static bool started = false;
    if (started) return;
    started = true;
    set_up_suite("clock_wav");
  }

  static void set_up_suite(const char *device_io) {
    dir = new temp_dir("qzaudio");
    wav_in = dir->path + "/mic.wav";
    wav_out = dir->path + "/spk.wav";
    wav_file_write(wav_in, tone_sine(1000, 48000, 30, 8000), 48000);
    io_hollin_device_io = device_io;
    io_clock_wav_input = wav_in.c_str();
    io_clock_wav_output = wav_out.c_str();
    audio_econ_name = "trivial";
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    ASSERT_EQ(presource_load_archives(), ERROR_SUCCESS);
    lipsync = lipsync_create();
    ASSERT_TRUE(rtcp_init(lipsync, "audio test"));
    msg_bus_init(&bus);
    ASSERT_TRUE(audio_init(lipsync, &bus));
    started_here = true;
  }

  // Each case leaves the component idle, its devices closed: a microphone
  // left open runs on past the end of its tone into the next case.
  void TearDown() override {
    if (!started_here) return;
    audio_stop_streams();
    EXPECT_TRUE(wait_for([] { return !audio_get_open_status(); })) << "the devices stayed open";
  }
  static inline bool started_here = false;

  // Keeps the phone loop's queue drained while the test waits.
  template <class Condition>
  static bool wait_for(Condition done, std::chrono::milliseconds limit = test_wait_limit) {
    return wait_until(
        [&] {
          ploop_next();
          return done();
        },
        limit, std::chrono::milliseconds(2));
  }

  static media_stream_t stream(uint32_t id, uint32_t direction, uint32_t codec, uint16_t local, uint16_t peer) {
    media_stream_t s;
    model_reset_media_stream(&s);
    s.id = id;
    s.valid = 1;
    s.changed = 1;
    s.start = 1;
    s.direction = direction;
    s.codec = codec;
    s.port = local;
    qz_sock_addr_construct_addr4_port(&s.peer, htonl(INADDR_LOOPBACK), peer);
    codec_config_t c{};
    const bool g722 = codec == AUDIO_CODEC_G722;
    const uint32_t params[][2] = {
        {CODEC_P_PAYLOAD_TYPE, codec == AUDIO_CODEC_G711A ? 8u : codec == AUDIO_CODEC_G711U ? 0u : 9u},
        {CODEC_P_AUDIO_SAMPLE_RATE, g722 ? 16000u : 8000u},
        {CODEC_P_AUDIO_BITRATE, 64000},
        {CODEC_P_AUDIO_FRAME_SIZE, 20}};
    for (const auto &p : params) {
      codec_param_t &q = c.params[c.count++];
      q.id = p[0];
      q.type = CODEC_PARAM_UINT32;
      q.length = 4;
      q.value.u32 = p[1];
    }
    size_t size = sizeof s.config;
    EXPECT_EQ(codec_config_blob(&c, s.config, &size), ERROR_SUCCESS);
    s.config_length = static_cast<uint32_t>(size);
    return s;
  }

  static void start(media_stream_t *rx, media_stream_t *tx) {
    phone_media_config_t cfg{};
    cfg.audio_on = 1;
    cfg.audio_rx = rx;
    cfg.audio_tx = tx;
    ASSERT_TRUE(audio_start_streams(&cfg));
    audio_config_t ac{3, 0, AUDIO_TONE_NONE, 10};
    ASSERT_TRUE(audio_update_config(&ac));
  }
};
temp_dir *audio_call::dir;
std::string audio_call::wav_in, audio_call::wav_out;
lipsync_t *audio_call::lipsync;
msg_bus audio_call::bus;

struct rtp_in {
  rtp_header_t h;
  std::vector<uint8_t> payload;
};

bool receive(int fd, rtp_in *p) {
  uint8_t buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  size_t hl = static_cast<size_t>(n);
  if (rtp_header_read(&p->h, buf, &hl) != ERROR_SUCCESS) return false;
  p->payload.assign(buf + hl, buf + n);
  return true;
}

std::vector<uint8_t> rtp_packet(uint8_t pt, uint16_t seq, uint32_t ts, const uint8_t *payload, size_t n,
                                uint8_t padding = 0, uint8_t padding_count = 0) {
  // Sized once and filled: GCC 12 at -O2 takes an insert behind the
  // 12-byte header for a write past it.
  std::vector<uint8_t> p(12 + n + padding);
  p[0] = 0x80 | (padding ? 0x20 : 0);
  p[1] = pt;
  p[2] = seq >> 8, p[3] = seq & 0xFF;
  for (int i = 0; i < 4; i++) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
  std::copy(payload, payload + n, p.begin() + 12);
  for (int i = 0; i < padding; i++) p[12 + n + i] = i + 1 == padding ? padding_count : 0x7F;
  return p;
}

void send_to(int fd, uint16_t port, const std::vector<uint8_t> &p) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// The peer's media encryption, written from the wire format with OpenSSL:
// AES-128-CBC over the payload, padded with RTP padding to whole blocks,
// the IV the header's sequence number and timestamp bytes repeated.
void cbc_iv(const uint8_t *packet, uint8_t *iv) {
  memcpy(iv, packet + 2, 6);
  memcpy(iv + 6, packet + 2, 6);
  memcpy(iv + 12, packet + 2, 4);
}

bool cbc(bool encrypt, const uint8_t *key, const uint8_t *iv, std::vector<uint8_t> *data) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(data->size() + 16);
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, data->data(), static_cast<int>(data->size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  *data = out;
  return ok;
}

std::vector<uint8_t> seal(const std::vector<uint8_t> &packet, const uint8_t *key) {
  std::vector<uint8_t> payload(packet.begin() + 12, packet.end());
  uint8_t pad = static_cast<uint8_t>(16 - payload.size() % 16);
  for (int i = 1; i < pad; i++) payload.push_back(0);
  payload.push_back(pad);
  uint8_t iv[16];
  cbc_iv(packet.data(), iv);
  EXPECT_TRUE(cbc(true, key, iv, &payload));
  std::vector<uint8_t> out(12 + payload.size());
  std::copy(packet.begin(), packet.begin() + 12, out.begin());
  out[0] |= 0x20;
  std::copy(payload.begin(), payload.end(), out.begin() + 12);
  return out;
}

// The clear payload of a sealed packet, empty when it does not open.
std::vector<uint8_t> unseal(const rtp_in &p, const uint8_t *key) {
  uint8_t header[12] = {0x80, 0, static_cast<uint8_t>(p.h.sequence_number >> 8),
                        static_cast<uint8_t>(p.h.sequence_number)};
  for (int i = 0; i < 4; i++) header[4 + i] = static_cast<uint8_t>(p.h.timestamp >> (24 - 8 * i));
  uint8_t iv[16];
  cbc_iv(header, iv);
  std::vector<uint8_t> data = p.payload;
  if (data.empty() || data.size() % 16 != 0 || !cbc(false, key, iv, &data)) return {};
  // A payload of whole blocks travels without padding.
  if (!p.h.padding) return data;
  uint8_t pad = data.back();
  if (pad == 0 || pad > data.size()) return {};
  data.resize(data.size() - pad);
  return data;
}

struct codec_call : audio_call, ::testing::WithParamInterface<peer_codec> {
  void run_call(const peer_codec &c, const uint8_t *key);
};

// The microphone's tone reaches the peer with the codec's payload type,
// consecutive sequence numbers, a timestamp that steps by the samples in
// each packet and one SSRC; the peer's tone, sent in 20 ms packets with
// padding the component must strip, plays on the speaker. A few packets
// with impossible padding or too long for the component are dropped.
TEST_P(codec_call, SpeechCrossesBothWaysAboveTheCodecsBar) { run_call(GetParam(), nullptr); }

// With a key both directions are sealed; the bars stay.
TEST_P(codec_call, KeyedSpeechCrossesBothWaysAboveTheCodecsBar) {
  const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                           0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  run_call(GetParam(), key);
}

void codec_call::run_call(const peer_codec &c, const uint8_t *key) {
  uint16_t peer_port = 0;
  int fd = udp_socket(&peer_port);
  uint16_t local = free_port();
  media_stream_t rx = stream(11, 2, c.id, local, peer_port), tx = stream(12, 1, c.id, local, peer_port);
  if (key) {
    for (media_stream_t *s : {&rx, &tx}) {
      s->value16_present = 1;
      memcpy(s->value16, key, 16);
    }
  }
  start(&rx, &tx);

  std::vector<int16_t> heard;
  peer_decoder dec(c);
  int packets = 0;
  rtp_in first{}, prev{};
  bool order_ok = true;
  uint32_t clock = c.id == AUDIO_CODEC_G722 ? 8000 : c.rate;
  ASSERT_TRUE(wait_for([&] {
    rtp_in p;
    if (!receive(fd, &p)) return false;
    if (key) {
      p.payload = unseal(p, key);
      if (p.payload.empty()) {
        order_ok = false;
        return false;
      }
      p.h.padding = 0;
    }
    if (packets == 0) first = p;
    if (packets > 0) {
      order_ok = order_ok && p.h.sequence_number == static_cast<uint16_t>(prev.h.sequence_number + 1) &&
                 p.h.ssrc == first.h.ssrc && p.h.payload_type == c.payload_type && p.h.marker == 0;
      // One byte per RTP clock tick for both G.711 and 64 kbit/s G.722.
      order_ok = order_ok && p.h.timestamp - prev.h.timestamp == p.payload.size();
    }
    prev = p;
    dec.decode(p.payload.data(), p.payload.size(), &heard);
    return ++packets >= 150;
  }));
  EXPECT_TRUE(order_ok);
  EXPECT_EQ(first.h.payload_type, c.payload_type);
  double tx_snr = tone_snr_db(heard, 1000, c.rate);
  RecordProperty("tx_snr_db", std::to_string(tx_snr));
  EXPECT_GE(tx_snr, c.tx_bar_db) << c.name << " towards the peer";

  // The peer's 500 Hz tone: 2 s in 20 ms packets paced in real time.
  std::vector<int16_t> tone = tone_sine(500, c.rate, 2.0, 8000);
  std::vector<uint8_t> coded = peer_encode(c, tone);
  size_t per_packet = clock / 50;
  uint16_t seq = 1000;
  uint32_t ts = 5000;
  auto next = std::chrono::steady_clock::now();
  for (size_t off = 0; off + per_packet <= coded.size(); off += per_packet) {
    std::vector<uint8_t> packet = rtp_packet(c.payload_type, seq++, ts, &coded[off], per_packet, key ? 0 : 4, 4);
    send_to(fd, local, key ? seal(packet, key) : packet);
    ts += static_cast<uint32_t>(per_packet);
    if (off == per_packet * 20) {
      // Broken ones, each dropped whole: zero padding, padding longer than
      // the payload, and a datagram longer than the component reads.
      send_to(fd, local, rtp_packet(c.payload_type, seq, ts, &coded[off], per_packet, 1, 0));
      send_to(fd, local, rtp_packet(c.payload_type, seq, ts, &coded[off], 8, 2, 200));
      std::vector<uint8_t> big(3000, 0x55);
      send_to(fd, local, rtp_packet(c.payload_type, seq, ts, big.data(), big.size()));
    }
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
    ploop_next();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  audio_stop_streams();
  ASSERT_TRUE(wait_for([] { return !audio_get_open_status(); }));
  close(fd);
  std::vector<int16_t> played = wav_file_read(wav_out);
  double rx_snr = tone_snr_db(played, 500, 48000);
  RecordProperty("rx_snr_db", std::to_string(rx_snr));
  EXPECT_GE(rx_snr, c.rx_bar_db) << c.name << " from the peer";
}

INSTANTIATE_TEST_SUITE_P(codecs, codec_call,
                         ::testing::Values(peer_codec{AUDIO_CODEC_G711A, 8, 8000, 39.9, 36.1, "alaw"},
                                           peer_codec{AUDIO_CODEC_G711U, 0, 8000, 42.8, 42.2, "ulaw"},
                                           peer_codec{AUDIO_CODEC_G722, 9, 16000, 46.4, 53.6, "g722"}),
                         [](const auto &info) { return std::string(info.param.name); });

// True when this machine's kernel answers a datagram to a closed loopback
// port with a port-unreachable report that the connected sender then reads.
bool closed_ports_are_reported(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  auto reported = [&] {
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
  };
  bool refused = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && send(fd, "x", 1, 0) == 1 &&
                 wait_until(reported, std::chrono::milliseconds(2000));
  close(fd);
  return refused;
}

// While the peer does not listen yet, every packet comes back as such a
// report, which wakes the receive socket with nothing to read: that is no
// failure to receive.
TEST_F(audio_call, APeerNotListeningYetIsNoReceiveFailure) {
  uint16_t closed = free_port(), local = free_port();
  if (!closed_ports_are_reported(closed)) GTEST_SKIP() << "closed ports are not reported here";
  log_capture log;
  media_stream_t rx = stream(21, 2, AUDIO_CODEC_G711U, local, closed);
  media_stream_t tx = stream(22, 1, AUDIO_CODEC_G711U, local, closed);
  start(&rx, &tx);
  ASSERT_TRUE(wait_for([&] { return log.count("Sent audio packet") >= 20; }));
  audio_stop_streams();
  ASSERT_TRUE(wait_for([] { return !audio_get_open_status(); }));
  EXPECT_EQ(log.count("Failed to receive packet"), 0);
}

TEST_F(audio_call, ConfigurationRefusesLoudVolumesAndUnknownDevices) {
  audio_config_t ok{3, 0, AUDIO_TONE_NONE, 10};
  EXPECT_TRUE(audio_update_config(&ok));
  audio_config_t loud{3, 0, AUDIO_TONE_NONE, 11};
  EXPECT_FALSE(audio_update_config(&loud));
  EXPECT_EQ(sas.req_volume, 10u);
  for (uint32_t bad : {0u, 7u, 100u}) {
    audio_config_t c{bad, 0, AUDIO_TONE_NONE, 5};
    EXPECT_FALSE(audio_update_config(&c)) << bad;
  }
  // The video device's speaker needs its option; without it the speaker.
  audio_config_t vm{5, 0, AUDIO_TONE_NONE, 5};
  EXPECT_TRUE(audio_update_config(&vm));
  EXPECT_EQ(sas.req_device, 3u);
}

// With the option the video device's speakers are taken as asked. The
// option stays given for the rest of the process: ctest runs each test in
// a process of its own.
TEST_F(audio_call, TheVideoDevicesSpeakersAreTakenWithTheirOption) {
  static bool enabled;
  if (!cmdline_option_storage("enable_vm_audio"))
    cmdline_option_register("enable_vm_audio", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT, &enabled,
                            "the video device's speakers", nullptr);
  char program[] = "media_test", option[] = "--enable_vm_audio";
  char *arguments[] = {program, option};
  ASSERT_EQ(cmdline_parse(2, arguments), ERROR_SUCCESS);
  for (uint32_t device : {5u, 6u, 3u}) {
    audio_config_t c{device, 0, AUDIO_TONE_NONE, 5};
    EXPECT_TRUE(audio_update_config(&c)) << device;
    EXPECT_EQ(sas.req_device, device);
  }
}

// A tone alone opens the device and plays; with no stream, tone or key the
// component closes the device again.
TEST_F(audio_call, ATonePlaysAloneAndTheDeviceClosesAfterIt) {
  audio_config_t busy{3, 0, 4, 10};
  ASSERT_TRUE(audio_update_config(&busy));
  ASSERT_TRUE(wait_for([] { return audio_get_open_status(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  audio_config_t none{3, 0, AUDIO_TONE_NONE, 10};
  ASSERT_TRUE(audio_update_config(&none));
  ASSERT_TRUE(wait_for([] { return !audio_get_open_status(); }));
  std::vector<int16_t> played = wav_file_read(wav_out);
  ASSERT_GT(played.size(), 48000u / 4);
  double energy = 0;
  for (int16_t s : played) energy += static_cast<double>(s) * s;
  EXPECT_GT(std::sqrt(energy / played.size()), 100.0);
}

// The speaker file's samples so far, behind its 44-byte header.
std::vector<int16_t> played_so_far(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
  if (!s.empty()) memcpy(s.data(), bytes.data() + 44, s.size() * 2);
  return s;
}

// Each of the 17 tone files sounds when its tone is set: half a second of
// the speaker from the change on, as sox's stats see it, peaks well above
// silence. The last tone's successor closes the device.
TEST_F(audio_call, EveryToneSoundsOnTheSpeaker) {
  for (uint32_t tone = 1; tone <= 17; tone++) {
    const size_t from = played_so_far(wav_out).size();
    audio_config_t c{3, 0, tone, 10};
    ASSERT_TRUE(audio_update_config(&c));
    ASSERT_TRUE(wait_for([&] { return played_so_far(wav_out).size() >= from + 24000; }));
    std::vector<int16_t> played = played_so_far(wav_out);
    const std::string piece = dir->path + "/tone.wav";
    wav_file_write(piece, std::vector<int16_t>(played.begin() + static_cast<long>(from),
                                               played.begin() + static_cast<long>(from + 24000)),
                   48000);
    std::string stats;
    ASSERT_TRUE(test_run({"sox", piece, "-n", "stats"}, &stats));
    const size_t at = stats.find("Pk lev dB");
    ASSERT_NE(at, std::string::npos) << stats;
    EXPECT_GT(atof(stats.c_str() + at + 9), -30.0) << "tone " << tone << "\n" << stats;
  }
  audio_config_t none{3, 0, AUDIO_TONE_NONE, 10};
  ASSERT_TRUE(audio_update_config(&none));
  ASSERT_TRUE(wait_for([] { return !audio_get_open_status(); }));
}

// Playout runs in 10 ms frames: an AAC stream at 22050 Hz, whose 10 ms are
// no whole number of samples, is refused when it opens (once), and the
// speaker goes on playing instead of the first frame ending the process.
TEST_F(audio_call, AReceiveRateWithoutWholeTenMillisecondFramesIsRefused) {
  uint16_t peer_port = 0;
  int fd = udp_socket(&peer_port);
  uint16_t local = free_port();
  media_stream_t rx = stream(31, 2, AUDIO_CODEC_AAC, local, peer_port),
                 tx = stream(32, 1, AUDIO_CODEC_G711A, local, peer_port);
  codec_config_t c{};
  codec_param_t &pt = c.params[c.count++];
  pt = {CODEC_P_PAYLOAD_TYPE, CODEC_PARAM_UINT32, 4, {}};
  pt.value.u32 = 116;
  // AAC-LD, sampling frequency index 7 (22050 Hz), one channel.
  const uint8_t smc[] = {0x40, 0x01, 0x77, 0x1A, 0x00, 0x00, 0x00};
  codec_param_t &mux = c.params[c.count++];
  mux = {CODEC_P_AAC_STREAM_MUX_CONFIG, CODEC_PARAM_BYTES, sizeof smc, {}};
  memcpy(mux.value.bytes, smc, sizeof smc);
  size_t size = sizeof rx.config;
  ASSERT_EQ(codec_config_blob(&c, rx.config, &size), ERROR_SUCCESS);
  rx.config_length = static_cast<uint32_t>(size);
  start(&rx, &tx);
  uint32_t refused = 0;
  ASSERT_TRUE(wait_for([&] { return audio_take_refused_stream(&refused); }));
  EXPECT_EQ(refused, 31u);
  rtp_in p;
  ASSERT_TRUE(wait_for([&] { return receive(fd, &p); })) << "the sending direction stopped";
  EXPECT_FALSE(audio_take_refused_stream(&refused));
  close(fd);
}

error_code failing_create(audio_codec_t *, uint32_t) { return ERROR_UNKNOWN; }

// A build whose iLBC cannot be made: the component still starts, refuses a
// stream of that codec once, and the other direction plays.
struct failing_codec_call : audio_call {
  // The component lives once per process: this start of it is made in the
  // case's own.
  static void SetUpTestSuite() {
    if (!own_process_copy()) return;
    audio_codec_ops_t ops{};
    ops.nice_name = "failing";
    ops.name = "failing";
    ops.create = failing_create;
    audio_encoder_register(AUDIO_CODEC_ILBC, &ops);
    audio_decoder_register(AUDIO_CODEC_ILBC, &ops);
    audio_call::SetUpTestSuite();
  }
};

TEST_F(failing_codec_call, AStreamOfAMissingCodecIsRefusedAndTheOtherDirectionPlays) {
  in_own_process([&] {
    EXPECT_FALSE(sas.codecs[4].usable);
    uint16_t peer_port = 0;
    int fd = udp_socket(&peer_port);
    uint16_t local = free_port();
    media_stream_t rx = stream(21, 2, AUDIO_CODEC_G711A, local, peer_port),
                   tx = stream(22, 1, AUDIO_CODEC_ILBC, local, peer_port);
    start(&rx, &tx);
    uint32_t refused = 0;
    ASSERT_TRUE(wait_for([&] { return audio_take_refused_stream(&refused); }));
    EXPECT_EQ(refused, 22u);
    EXPECT_FALSE(audio_take_refused_stream(&refused));
    std::vector<uint8_t> payload(160, linear_to_alaw(1000));
    uint32_t received = 0;
    ASSERT_TRUE(wait_for([&] {
      static uint16_t seq = 1;
      send_to(fd, local, rtp_packet(8, seq, seq * 160u, payload.data(), payload.size()));
      seq++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      audio_jitter_buffer_stats_t st{};
      if (audio_get_jitter_buffer_stats(&st)) received += st.pkts;
      return received >= 10;
    }));
    rtp_in p;
    EXPECT_FALSE(receive(fd, &p)) << "the refused direction sent";
    close(fd);
  });
}

// A key click is the only thing that wants the devices: when they do not
// open, the click is dropped and the component goes idle, with no audio
// error for the user's call window and no retry every second. A call's
// streams that cannot open still report it.
struct unopenable_call : audio_call {
  // A sound server that is not there: every open fails.
  static void SetUpTestSuite() {
    if (!own_process_copy()) return;
    setenv("PULSE_SERVER", "unix:/nonexistent/qz-no-sound-server", 1);
    set_up_suite("pulse");
  }
  static bool running() {
    os_cond_obtain(&sas.lock);
    const bool r = sas.running;
    os_cond_release(&sas.lock);
    return r;
  }
};

TEST_F(unopenable_call, AKeyClickThatCannotOpenIsNoErrorAndIsNotRetried) {
  in_own_process([&] {
    log_capture log;
    ASSERT_TRUE(audio_play_dtmf(5));
    ASSERT_TRUE(wait_for([&] { return log.has("Failed to open IO for a key click"); }));
    ASSERT_TRUE(wait_for([] { return !running(); }));
    EXPECT_EQ(audio_get_error(nullptr), 0);
    // The fault would be a retry within its second, or an error set.
    EXPECT_FALSE(wait_for([&] { return log.count("Failed to open IO") > 1 || audio_get_error(nullptr) != 0; },
                          std::chrono::milliseconds(2500)));
  });
}

TEST_F(unopenable_call, ACallWhoseMicrophoneCannotOpenReportsIt) {
  in_own_process([&] {
    uint16_t local = free_port(), peer = free_port();
    media_stream_t rx = stream(41, 2, AUDIO_CODEC_G711U, local, peer), tx = stream(42, 1, AUDIO_CODEC_G711U, local, peer);
    start(&rx, &tx);
    ASSERT_TRUE(wait_for([] { return audio_get_error(nullptr) != 0; }));
    EXPECT_TRUE(running());
  });
}

}  // namespace
