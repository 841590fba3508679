// Telephone events against programs that are not ours: tshark dissects the
// packets our encoder makes, a Python struct sender's packets decode to the
// right events, and spandsp's detector hears the tones the jitter buffer
// mixes in.

#include <gtest/gtest.h>
#include <spandsp.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/audio/g711/g711.h"
#include "codecs/audio/generic/rfc4733.h"
#include "tests/support/jitter_harness.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

constexpr uint8_t EVENT_PT = 101;

void put32le(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put16be(std::string *out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

// One RTP packet in Ethernet, IPv4 and UDP on loopback, as a pcap record.
void pcap_record(std::string *file, uint32_t usec, const std::vector<uint8_t> &rtp) {
  std::string frame(12, '\0');
  frame += std::string("\x08\x00", 2);
  const uint16_t ip_len = static_cast<uint16_t>(20 + 8 + rtp.size());
  frame += std::string("\x45\x00", 2);
  put16be(&frame, ip_len);
  frame += std::string("\x00\x00\x00\x00\x40\x11\x00\x00\x7f\x00\x00\x01\x7f\x00\x00\x01", 16);
  put16be(&frame, 40000);
  put16be(&frame, 5004);
  put16be(&frame, static_cast<uint16_t>(8 + rtp.size()));
  put16be(&frame, 0);
  frame.append(reinterpret_cast<const char *>(rtp.data()), rtp.size());
  put32le(file, 1);
  put32le(file, usec);
  put32le(file, static_cast<uint32_t>(frame.size()));
  put32le(file, static_cast<uint32_t>(frame.size()));
  *file += frame;
}

std::vector<uint8_t> event_packet(uint16_t seq, uint32_t ts, uint8_t marker, rfc4733_payload_t payload) {
  rtp_header_t h{};
  h.payload_type = EVENT_PT;
  h.sequence_number = seq;
  h.timestamp = ts;
  h.ssrc = 0xabcdef01;
  h.marker = marker;
  std::vector<uint8_t> out(16);
  size_t hl = 12;
  EXPECT_EQ(rtp_header_write(&h, out.data(), &hl), ERROR_SUCCESS);
  size_t pl = 4;
  EXPECT_EQ(rfc4733_payload_write(&payload, out.data() + 12, &pl), ERROR_SUCCESS);
  return out;
}

TEST(Rfc4733Peer, TsharkDissectsOurEventsWithTheirCodesVolumeEndAndDurations) {
  std::string out;
  if (!test_run({"tshark", "-v"}, &out)) GTEST_SKIP() << "tshark is missing";
  rfc4733_encoder_t *enc = rfc4733_encoder_new();
  ASSERT_EQ(rfc4733_encoder_configure_direct(enc, EVENT_PT, 8000), ERROR_SUCCESS);
  std::string file;
  put32le(&file, 0xa1b2c3d4);
  file += std::string("\x02\x00\x04\x00", 4);
  put32le(&file, 0);
  put32le(&file, 0);
  put32le(&file, 65535);
  put32le(&file, 1);
  struct sent {
    uint32_t event, volume, end, duration;
  };
  std::vector<sent> want;
  uint16_t seq = 500;
  uint32_t t = 8000;
  // '7' for 60 ms, then '#' for 40 ms, at volumes 10 and 25, 20 ms a packet.
  for (auto [code, volume, packets] : {std::tuple{7u, 10u, 3}, std::tuple{11u, 25u, 2}}) {
    for (int i = 0; i < packets; i++) {
      dtmf_event_t seg{code, 20, static_cast<uint8_t>(volume), static_cast<uint8_t>(i == 0),
                       static_cast<uint8_t>(i == packets - 1)};
      uint8_t marker = 0;
      uint32_t ts = t;
      rfc4733_payload_t p = 0;
      ASSERT_EQ(rfc4733_encoder_encode(enc, &seg, &marker, &ts, &p), ERROR_SUCCESS);
      pcap_record(&file, seq * 20000u % 1000000u, event_packet(seq, ts, marker, p));
      seq++;
      want.push_back({code, volume, seg.end, rfc4733_payload_duration(p)});
      t += 160;
    }
    t += 800;
  }
  rfc4733_encoder_destroy(enc);
  temp_dir dir;
  const std::string path = dir.path + "/events.pcap";
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  ASSERT_TRUE(test_run({"tshark", "-n", "-r", path, "-d", "udp.port==5004,rtp", "-o",
                        "rtpevent.event_payload_type_value:101", "-T", "fields", "-e", "rtp.p_type", "-e",
                        "rtpevent.event_id", "-e", "rtpevent.volume", "-e", "rtpevent.end_of_event", "-e",
                        "rtpevent.duration"},
                       &out))
      << out;
  std::vector<std::string> rows;
  for (const std::string &line : split_lines(out))
    if (line.find('\t') != std::string::npos) rows.push_back(line);
  ASSERT_EQ(rows.size(), want.size()) << out;
  for (size_t i = 0; i < rows.size(); i++) {
    std::ostringstream expect;
    expect << "101\t" << want[i].event << "\t" << want[i].volume << "\t" << (want[i].end ? "1" : "0") << "\t"
           << want[i].duration;
    EXPECT_EQ(rows[i], expect.str()) << "packet " << i;
  }
  EXPECT_EQ(want[2].duration, 480u);
}

// The sender, written from RFC 4733: each line is "hex" of one RTP packet.
const char *const SENDER = R"(
import struct
seq = 300
def packet(ts, event, end, volume, duration, marker=False):
    global seq
    seq += 1
    head = struct.pack('!BBHII', 0x80, (0x80 if marker else 0) | 101, seq & 0xffff, ts, 0x5151)
    body = struct.pack('!BBH', event, (0x80 if end else 0) | volume, duration)
    print((head + body).hex())
# '4': start, two updates, three end packets (the end is sent three times).
for i, d in enumerate([160, 320, 480]):
    packet(1000, 4, False, 10, d, marker=(i == 0))
for _ in range(3):
    packet(1000, 4, True, 10, 640)
# '8': the start packet is lost; updates and the end arrive.
for d in [320, 480]:
    packet(9000, 8, False, 12, d)
packet(9000, 8, True, 12, 800)
# '0' lasting 10 s at 8 kHz: past 65535 units the sender starts a new
# segment at start + 65535 (RFC 4733 section 2.5.1.3).
start = 20000
for d in range(400, 65535 + 1, 400):
    packet(start, 0, False, 8, min(d, 65535), marker=(d == 400))
packet(start, 0, False, 8, 65535)
rest = 80000 - 65535
for d in range(400, rest, 400):
    packet(start + 65535, 0, False, 8, d)
for _ in range(3):
    packet(start + 65535, 0, True, 8, rest)
)";

TEST(Rfc4733Peer, PacketsFromAPythonStructSenderDecodeToTheRightEvents) {
  const std::string text = python_output(SENDER);
  if (text.empty()) GTEST_SKIP() << "python3 is missing";
  rfc4733_decoder_t *d = rfc4733_decoder_new();
  ASSERT_EQ(rfc4733_decoder_configure_direct(d, 101, 8000), ERROR_SUCCESS);
  std::map<uint32_t, uint64_t> total_ms;
  std::map<uint32_t, int> starts, ends;
  std::map<uint32_t, uint8_t> volume;
  for (const std::string &line : split_lines(text)) {
    if (line.empty()) continue;
    const std::string bytes = from_hex(line);
    rtp_header_t h{};
    size_t hl = bytes.size();
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    ASSERT_EQ(rtp_header_read(&h, data, &hl), ERROR_SUCCESS);
    dtmf_event_t e;
    ASSERT_EQ(rfc4733_decoder_next(d, &h, data + hl, bytes.size() - hl, &e), ERROR_SUCCESS);
    if (e.event == DTMF_EVENT_NONE) continue;
    total_ms[e.event] += e.duration;
    starts[e.event] += e.start;
    ends[e.event] += e.end;
    volume[e.event] = e.volume;
  }
  rfc4733_decoder_destroy(d);
  EXPECT_EQ(total_ms[4], 80u);
  EXPECT_EQ(starts[4], 1);
  EXPECT_EQ(ends[4], 1) << "repeated end packets report nothing new";
  EXPECT_EQ(volume[4], 10);
  EXPECT_EQ(total_ms[8], 100u) << "a lost start costs nothing once the updates arrive";
  EXPECT_EQ(starts[8], 1);
  EXPECT_EQ(ends[8], 1);
  // 65535 + 14465 units: both segments, each starting once, one end.
  EXPECT_NEAR(static_cast<double>(total_ms[0]), 10000.0, 2.0);
  EXPECT_EQ(starts[0], 2);
  EXPECT_EQ(ends[0], 1);
}

std::string detect(const std::vector<int16_t> &audio) {
  dtmf_rx_state_t *rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  for (size_t i = 0; i + 80 <= audio.size(); i += 80) dtmf_rx(rx, audio.data() + i, 80);
  char digits[64] = {};
  const size_t n = dtmf_rx_get(rx, digits, sizeof(digits) - 1);
  dtmf_rx_free(rx);
  return std::string(digits, n);
}

// Silent G.711 in 20 ms packets with event packets for "159#" beside it:
// the mixed-in tones are what spandsp detects, and the event records tell
// the same keys.
TEST(Rfc4733Peer, TonesTheJitterBufferMixesInAreDetectedBySpandsp) {
  jitter_harness h(AUDIO_CODEC_G711U, 20);
  ASSERT_EQ(audio_jitter_buffer_enable_dtmf(h.jb, EVENT_PT, 8000), ERROR_SUCCESS);
  const uint32_t codes[] = {1, 5, 9, 11};
  std::vector<uint8_t> silence(160, 0xff);
  uint16_t seq = 10;
  uint32_t ts = 0;
  std::vector<int16_t> heard;
  std::string events;
  int audio_packets = 0;
  auto step = [&](bool with_events) {
    std::vector<int16_t> out;
    dtmf_event_t ev{};
    h.fetch(&out, nullptr, with_events ? &ev : nullptr);
    heard.insert(heard.end(), out.begin(), out.end());
    if (with_events && ev.event != DTMF_EVENT_NONE && ev.start) events += "0123456789*#"[ev.event];
  };
  for (bool with_events : {false, true}) {
    heard.clear();
    for (int key = 0; key < 5; key++) {
      // 160 ms of key, 160 ms of pause, in 20 ms packets.
      for (int i = 0; i < 16; i++) {
        const bool on = key < 4 && i < 8;
        if (on) {
          rfc4733_payload_t p;
          const bool end = i == 7;
          rfc4733_payload_make(&p, codes[key], end, 10, static_cast<uint32_t>((i % 8) + 1) * 160);
          std::vector<uint8_t> body(4);
          size_t n = 4;
          rfc4733_payload_write(&p, body.data(), &n);
          h.add(seq++, ts - static_cast<uint32_t>(i) * 160, body, EVENT_PT, h.ssrc, i == 0);
        }
        h.add(seq++, ts, silence);
        audio_packets++;
        ts += 160;
        step(with_events);
        step(with_events);
      }
    }
    for (int i = 0; i < 10; i++) step(with_events);
    if (with_events) {
      EXPECT_EQ(events, "159#");
      EXPECT_EQ(detect(heard), "") << "with an event out-parameter nothing is mixed in";
    } else {
      EXPECT_EQ(detect(heard), "159#");
    }
  }
}

}  // namespace
