#pragma once
// The AAC codecs against their peers: our encoder through the registry,
// LOAS framing for libavcodec's LATM decoder and ffmpeg's command, raw
// access units for faad2, and 48 kHz test signals.

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/audio/aac/aac_codec.h"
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
