#pragma once
// faad2 as a second, independent decoder of our AAC streams: it is given
// the AudioSpecificConfig the StreamMuxConfig implies, then each raw access
// unit of every LATM element.
//
// faad2 2.10 reads a mono error-resilient unit only as a channel pair
// (see aac_er_pair.h): each unit goes to it as that pair, and the left
// channel of its output is ours.

#include <neaacdec.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/hash/hex.h"
#include "codecs/audio/aac/aac_config.h"
#include "codecs/audio/aac/aac_er_pair.h"
#include "codecs/audio/aac/latm.h"
#include "tests/support/aac_peer.h"

struct aac_faad_result {
  std::vector<int16_t> samples;  // the left channel
  std::string error;             // faad2's own words when it refused; empty otherwise
  unsigned long rate = 0;
  size_t frame_length = 0;  // samples per access unit it gave
};

inline aac_faad_result aac_faad_decode(const aac_peer_stream &stream) {
  aac_faad_result out;
  uint8_t smc[64];
  stream_mux_config_t record;
  if (hex_string_to_binary(smc, sizeof smc, stream.config.c_str()) != ERROR_SUCCESS ||
      aac_parse_stream_mux_config(smc, stream.config.size() / 2, &record) != ERROR_SUCCESS) {
    out.error = "bad StreamMuxConfig";
    return out;
  }
  uint8_t asc[16];
  size_t asc_length = 0;
  if (aac_audio_specific_config(&record, asc, sizeof asc, &asc_length) != ERROR_SUCCESS) {
    out.error = "no AudioSpecificConfig";
    return out;
  }
  NeAACDecHandle decoder = NeAACDecOpen();
  NeAACDecConfigurationPtr settings = NeAACDecGetCurrentConfiguration(decoder);
  settings->outputFormat = FAAD_FMT_16BIT;
  settings->downMatrix = 0;
  NeAACDecSetConfiguration(decoder, settings);
  unsigned long rate = 0;
  unsigned char channels = 0;
  if (NeAACDecInit2(decoder, asc, static_cast<unsigned long>(asc_length), &rate, &channels) != 0) {
    out.error = "NeAACDecInit2 refused the AudioSpecificConfig";
    NeAACDecClose(decoder);
    return out;
  }
  out.rate = rate;
  std::vector<uint8_t> units(4096);
  for (const auto &p : stream.packets) {
    stream_mux_config_t in_band;
    bool has = false;
    latm_units_t where;
    if (latm_read_element(p.data(), p.size(), &record, &in_band, &has, units.data(), units.size(), &where) !=
        ERROR_SUCCESS) {
      out.error = "LATM element not taken apart";
      break;
    }
    for (uint32_t u = 0; u < where.count; u++) {
      std::vector<uint8_t> pair(where.length[u] + AAC_ER_PAIR_EXTRA);
      size_t size = 0;
      aac_er_mono_as_pair(units.data() + where.offset[u], where.length[u], pair.data(), pair.size(), &size);
      NeAACDecFrameInfo info;
      auto *pcm = static_cast<int16_t *>(
          NeAACDecDecode(decoder, &info, pair.data(), static_cast<unsigned long>(pair.size())));
      if (info.error != 0) {
        out.error = NeAACDecGetErrorMessage(info.error);
        break;
      }
      const size_t step = info.channels == 0 ? 1 : info.channels;
      out.frame_length = info.samples / step;
      if (pcm != nullptr)
        for (size_t i = 0; i < info.samples; i += step) out.samples.push_back(pcm[i]);
    }
    if (!out.error.empty()) break;
  }
  NeAACDecClose(decoder);
  return out;
}
