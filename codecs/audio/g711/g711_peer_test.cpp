// G.711 against its peers: decoding matches spandsp, ffmpeg's pcm_alaw and
// pcm_mulaw decoders and Python's audioop for every code; A-law encoding
// matches spandsp for every input. Our mu-law encoder is the one's
// complement form of the law, spandsp's the two's complement form, so the
// inputs on 127 segment and step boundaries get the neighbouring code.

#include <gtest/gtest.h>
#include <spandsp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/audio/g711/g711.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

std::vector<uint8_t> every_code() {
  std::vector<uint8_t> codes(256);
  for (int c = 0; c < 256; c++) codes[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
  return codes;
}

std::string little_endian_hex(const std::vector<int16_t> &samples) {
  std::vector<uint8_t> bytes;
  for (int16_t v : samples) {
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF));
  }
  return hex_text(bytes.data(), bytes.size());
}

std::vector<int16_t> ours(bool alaw) {
  std::vector<uint8_t> codes = every_code();
  std::vector<int16_t> out(256);
  (alaw ? alaw_decode : ulaw_decode)(codes.data(), out.data(), 256);
  return out;
}

TEST(G711Peer, DecodingMatchesSpandsp) {
  std::vector<int16_t> a = ours(true), u = ours(false);
  for (int c = 0; c < 256; c++) {
    EXPECT_EQ(a[static_cast<size_t>(c)], alaw_to_linear(static_cast<uint8_t>(c))) << c;
    EXPECT_EQ(u[static_cast<size_t>(c)], ulaw_to_linear(static_cast<uint8_t>(c))) << c;
  }
}

TEST(G711Peer, EncodingAgainstSpandsp) {
  int ulaw_steps = 0;
  for (int s = -32768; s < 32768; s++) {
    const int16_t sample = static_cast<int16_t>(s);
    uint8_t a, u;
    alaw_encode(&sample, &a, 1);
    ulaw_encode(&sample, &u, 1);
    ASSERT_EQ(a, linear_to_alaw(s)) << s;
    const uint8_t theirs = linear_to_ulaw(s);
    if (u != theirs) {
      ulaw_steps++;
      EXPECT_EQ(std::abs(int{u} - int{theirs}), 1) << s;
    }
  }
  EXPECT_EQ(ulaw_steps, 127);
}

TEST(G711Peer, DecodingMatchesFfmpeg) {
  temp_dir dir("qz_g711_");
  ASSERT_FALSE(dir.path.empty());
  std::vector<uint8_t> codes = every_code();
  const std::string in = dir.path + "/codes.raw";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(codes.data()), 256);
  for (bool alaw : {true, false}) {
    const std::string out = dir.path + (alaw ? "/alaw.raw" : "/ulaw.raw");
    std::string log;
    ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", alaw ? "alaw" : "mulaw",
                          "-ar", "8000", "-ac", "1", "-i", in, "-f", "s16le", "-c:a", "pcm_s16le", "-y", out},
                         &log))
        << log;
    std::ifstream f(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 512u);
    EXPECT_EQ(hex_text(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), little_endian_hex(ours(alaw)))
        << (alaw ? "pcm_alaw" : "pcm_mulaw");
  }
}

TEST(G711Peer, DecodingMatchesPythonAudioop) {
  std::string text = python_output(R"(
import warnings
warnings.simplefilter('ignore')
import audioop, sys
codes = bytes(range(256))
print(audioop.alaw2lin(codes, 2).hex())
print(audioop.ulaw2lin(codes, 2).hex())
)");
  std::vector<std::string> lines = split_lines(text);
  ASSERT_EQ(lines.size(), 2u) << "python3 with audioop did not run";
  EXPECT_EQ(lines[0], little_endian_hex(ours(true)));
  EXPECT_EQ(lines[1], little_endian_hex(ours(false)));
}

}  // namespace
