// The LATM reader against its writer: units of every length around the
// steps the reader copies in, one to three to an element, come back byte
// for byte though each starts a bit into a byte, and at other bits after
// an in-band configuration.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "codecs/audio/aac/aac_config.h"
#include "codecs/audio/aac/latm.h"

namespace {

// `count` units of about `length` noise bytes, the last one byte shorter
// (when `shorter`) so that lengths differ in an element.
std::vector<std::vector<uint8_t>> noise_units(uint32_t count, size_t length, bool shorter, uint32_t seed) {
  std::vector<std::vector<uint8_t>> units(count);
  uint32_t noise = static_cast<uint32_t>(length * 2654435761u + seed);
  for (auto &u : units) {
    u.resize(shorter && &u == &units.back() && length > 0 ? length - 1 : length);
    for (auto &b : u) b = static_cast<uint8_t>((noise = noise * 1103515245u + 12345u) >> 24);
  }
  return units;
}

// The element of `units`, the configuration's first `bits` bits in-band
// when `config` is set: exactly its bytes, so that a read past its end
// shows.
std::vector<uint8_t> element_of(const std::vector<std::vector<uint8_t>> &units, const uint8_t *config, size_t bits) {
  std::vector<const uint8_t *> pointers;
  std::vector<size_t> lengths;
  for (const auto &u : units) {
    pointers.push_back(u.data());
    lengths.push_back(u.size());
  }
  std::vector<uint8_t> element(4096);
  size_t written = 0;
  EXPECT_EQ(latm_write_element(config, bits, pointers.data(), lengths.data(), static_cast<uint32_t>(units.size()),
                               element.data(), element.size(), &written),
            ERROR_SUCCESS);
  element.resize(written);
  return element;
}

// Reads `element` under `current` and checks it gives `units` back, with
// an in-band configuration or without.
void expect_units_back(const std::vector<uint8_t> &element, const stream_mux_config_t *current,
                       const std::vector<std::vector<uint8_t>> &units, bool in_band_expected) {
  std::vector<uint8_t> out(4096, 0xA5);
  stream_mux_config_t in_band{};
  bool has = !in_band_expected;
  latm_units_t where{};
  ASSERT_EQ(latm_read_element(element.data(), element.size(), current, &in_band, &has, out.data(), out.size(), &where),
            ERROR_SUCCESS);
  EXPECT_EQ(has, in_band_expected);
  ASSERT_EQ(where.count, units.size());
  for (uint32_t i = 0; i < where.count; i++) {
    ASSERT_EQ(where.length[i], units[i].size());
    EXPECT_TRUE(std::equal(units[i].begin(), units[i].end(), out.begin() + where.offset[i])) << "unit " << i;
  }
}

TEST(Latm, UnitsOfAnyLengthComeBackWhole) {
  stream_mux_config_t config{};
  config.all_streams_same_time_framing = 1;
  config.frame_length_type = 0;
  for (uint32_t count = 1; count <= 3; count++) {
    config.frames_per_packet = count;
    for (size_t length = 0; length <= 300; length++) {
      SCOPED_TRACE(testing::Message() << count << " units of " << length << " bytes");
      const auto units = noise_units(count, length, true, count);
      const std::vector<uint8_t> exact = element_of(units, nullptr, 0);
      expect_units_back(exact, &config, units, false);
      // A cut element is refused rather than read past.
      if (exact.size() > 1) {
        stream_mux_config_t in_band{};
        bool has = true;
        latm_units_t where{};
        std::vector<uint8_t> out(4096);
        EXPECT_NE(latm_read_element(exact.data(), exact.size() - 1, &config, &in_band, &has, out.data(), out.size(),
                                    &where),
                  ERROR_SUCCESS);
      }
    }
  }
}

// An in-band configuration ahead of the units starts them at other bits
// of a byte than the first one: the units still come back whole.
TEST(Latm, UnitsAfterAnInBandConfigurationComeBackWhole) {
  std::set<size_t> starts;
  for (uint32_t type : {23u, 39u}) {
    for (uint8_t sbr = 0; sbr <= (type == 39 ? 1 : 0); sbr++) {
      for (uint8_t extra = 0; extra <= sbr; extra++) {
        stream_mux_config_t config{};
        config.audio_object_type = type;
        config.frames_per_packet = 2;
        config.sampling_frequency = sbr ? 24000 : 48000;
        config.frame_length = 480;
        config.all_streams_same_time_framing = 1;
        config.buffer_fullness = 0xFF;
        config.ld_sbr_present = sbr;
        config.header_extra_1 = extra;
        config.header_extra_2 = extra;
        uint8_t bytes[64];
        size_t length = 0, bits = 0;
        ASSERT_EQ(aac_stream_mux_config_bits(&config, bytes, sizeof bytes, &length, &bits), ERROR_SUCCESS);
        starts.insert((1 + bits) % 8);
        for (size_t size = 0; size <= 80; size++) {
          SCOPED_TRACE(testing::Message() << "type " << type << " sbr " << int{sbr} << " extra " << int{extra}
                                          << ", units of " << size << " bytes");
          const auto units = noise_units(2, size, false, static_cast<uint32_t>(bits));
          expect_units_back(element_of(units, bytes, bits), nullptr, units, true);
        }
      }
    }
  }
  // The case is worth its name only when the units start at several bits.
  EXPECT_GE(starts.size(), 3u) << "units started at " << starts.size() << " bits of a byte";
}

}  // namespace
