#pragma once
// The AAC codecs against their peers: our encoder through the registry,
// LOAS framing for libavcodec's LATM decoder and ffmpeg's command, raw
// access units for faad2, and 48 kHz test signals.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/hash/hex.h"
#include "codecs/audio/aac/aac_codec.h"
#include "codecs/audio/aac/aac_coder.h"
#include "codecs/audio/aac/aac_config.h"
#include "codecs/audio/aac/latm.h"
#include "codecs/audio/generic/audio_codec.h"
#include "tests/support/ilbc_peer.h"
#include "tests/support/test_process.h"

// seconds of espeak-ng speech at 48000 Hz; empty when espeak-ng or sox
// failed.
inline std::vector<int16_t> aac_peer_speech(const std::string &dir, double seconds) {
  return ilbc_peer_speech(dir, seconds, 48000);
}

struct aac_peer_stream {
  std::vector<std::vector<uint8_t>> packets;  // LATM AudioMuxElements
  std::string config;                        // the encoder's StreamMuxConfig, hexadecimal
  error_code error = ERROR_SUCCESS;
};

// Encodes `input` in 10 ms frames through codec `id` (its whole frames
// only); parameters are name/value pairs set before init.
inline aac_peer_stream aac_peer_encode(uint32_t id, const std::vector<std::pair<std::string, std::string>> &params,
                                       const std::vector<int16_t> &input) {
  aac_peer_stream out;
  audio_codec_t codec{};
  out.error = audio_encoder_create(&codec, id);
  if (out.error != ERROR_SUCCESS) return out;
  for (const auto &p : params) {
    // The frame length is no parameter of the plug-in.
    out.error = p.first == "samples_per_frame"
                    ? aac_encoder_set_frame_length(&codec, static_cast<uint32_t>(std::stoul(p.second)))
                    : audio_encoder_set_parameter(&codec, p.first.c_str(), p.second.c_str());
    if (out.error != ERROR_SUCCESS) break;
  }
  if (out.error == ERROR_SUCCESS) out.error = audio_encoder_init(&codec);
  if (out.error == ERROR_SUCCESS) {
    char text[200];
    if (audio_encoder_get_parameter(&codec, "stream_mux_config", text, sizeof text) == ERROR_SUCCESS)
      out.config = text;
    std::vector<int16_t> block(480);
    for (size_t at = 0; at + 480 <= input.size(); at += 480) {
      std::copy(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + 480), block.begin());
      audio_frame_t frame{48000, 480, block.data(), 0};
      uint8_t packet[4096];
      size_t length = sizeof packet;
      out.error = audio_encoder_encode(&codec, &frame, packet, &length);
      if (out.error != ERROR_SUCCESS) break;
      if (length > 0) out.packets.emplace_back(packet, packet + length);
    }
  }
  audio_encoder_destroy(&codec);
  return out;
}

// Encodes `input` with our encoder core alone, one frame a packet with
// the configuration in-band in each: for rates the plug-in does not offer.
inline aac_peer_stream aac_peer_encode_core(uint32_t object_type, uint32_t frame_length, uint32_t bit_rate,
                                            const std::vector<int16_t> &input) {
  aac_peer_stream out;
  auto coder = std::make_unique<aac_coder_t>();
  out.error = aac_coder_init(coder.get(), object_type, frame_length, 48000, bit_rate);
  stream_mux_config_t record{};
  record.audio_object_type = object_type;
  record.frames_per_packet = 1;
  record.sampling_frequency = 48000;
  record.frame_length = frame_length;
  record.all_streams_same_time_framing = 1;
  record.buffer_fullness = 0xFF;
  uint8_t config[64];
  size_t config_length = 0, config_bits = 0;
  if (out.error == ERROR_SUCCESS)
    out.error = aac_stream_mux_config_bits(&record, config, sizeof config, &config_length, &config_bits);
  if (out.error != ERROR_SUCCESS) return out;
  std::string hex(2 * config_length + 1, '\0');
  binary_to_hex_string(hex.data(), hex.size(), config, config_length);
  out.config = hex.c_str();
  for (size_t at = 0; at + frame_length <= input.size() && out.error == ERROR_SUCCESS; at += frame_length) {
    uint8_t unit[1536], packet[2048];
    size_t unit_length = 0, length = 0;
    out.error = aac_coder_encode(coder.get(), input.data() + at, unit, sizeof unit, &unit_length);
    const uint8_t *units[1] = {unit};
    if (out.error == ERROR_SUCCESS)
      out.error = latm_write_element(config, config_bits, units, &unit_length, 1, packet, sizeof packet, &length);
    if (out.error == ERROR_SUCCESS) out.packets.emplace_back(packet, packet + length);
  }
  return out;
}

// The packets as a LOAS stream (AudioSyncStream), for decoders of LATM.
inline std::vector<uint8_t> aac_peer_loas(const std::vector<std::vector<uint8_t>> &packets) {
  std::vector<uint8_t> out;
  for (const auto &p : packets) {
    out.push_back(0x56);
    out.push_back(static_cast<uint8_t>(0xE0 | (p.size() >> 8)));
    out.push_back(static_cast<uint8_t>(p.size() & 0xFF));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}
