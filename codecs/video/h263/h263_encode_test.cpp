// The encoder against the decoder here: every coded picture decodes to the
// encoder's own reconstruction, bit for bit; and the encoder's sizing,
// drops and intra pictures.

#include <gtest/gtest.h>

#include <zlib.h>

#include "codecs/video/h263/h263_encode_test_session.h"
#include "codecs/video/h263/h263_encoder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

struct round_trip_case {
  const char *name;
  int width, height, frames;
  const char *packetisation;
  int rate_kbps;
};

// Encodes the test pattern and decodes every lump with the "h263" decoder.
void round_trip(const round_trip_case &c) {
  temp_dir dir;
  auto source = h263_testsrc2(dir.path, c.width, c.height, c.frames);
  ASSERT_EQ(source.size(), static_cast<size_t>(c.frames));
  h263_encode_session enc;
  ASSERT_EQ(enc.set("packetisation", c.packetisation), ERROR_SUCCESS);
  codec_config_t config{};
  h263_config_add_alloc(&config, c.width, c.height);
  h263_config_add(&config, CODEC_P_VIDEO_MAX_BITRATE, static_cast<uint32_t>(c.rate_kbps) * 1000);
  h263_config_add_size(&config, c.width, c.height, 30);
  ASSERT_EQ(enc.start(&config), ERROR_SUCCESS);
  h263_input_pool input(c.width, c.height);
  for (int n = 0; n < c.frames; n++) enc.encode(input.take(source[static_cast<size_t>(n)].data()), enc.at(n, 30));
  ASSERT_GT(enc.coded.size(), static_cast<size_t>(c.frames) * 8 / 10) << c.name;

  h263_session dec(std::max(c.width, 704), std::max(c.height, 576));
  dec.start();
  for (const h263_coded &p : enc.coded) EXPECT_EQ(dec.feed(p.bytes.data(), p.bytes.size(), p.flags), ERROR_SUCCESS);
  ASSERT_EQ(dec.pictures.size(), enc.coded.size()) << c.name;
  double worst = 99;
  for (size_t i = 0; i < enc.coded.size(); i++) {
    ASSERT_EQ(dec.pictures[i].planes, enc.coded[i].reconstruction.planes) << c.name << " picture " << i;
    h263_picture src{c.width, c.height, source[i]};
    worst = std::min(worst, h263_psnr(src, enc.coded[i].reconstruction));
  }
  EXPECT_EQ(enc.coded[0].flags, 7u);
  printf("%s: %zu of %d pictures coded, worst PSNR-Y against the source %.2f dB\n", c.name, enc.coded.size(), c.frames,
         worst);
}

TEST(H263Encode, OurDecoderGivesBackTheReconstructionBitForBit) {
  const round_trip_case cases[] = {
      {"cif", 352, 288, 300, "rfc2190", 512},
      {"4cif", 704, 576, 300, "rfc2190", 1024},
      {"640x360_plus", 640, 360, 300, "rfc4629", 768},
  };
  for (const auto &c : cases) round_trip(c);
}

}  // namespace
