#pragma once
// One audio codec instance for a test: created through the registry,
// destroyed at the end of the scope, parameters set and read as text.

#include <gtest/gtest.h>

#include <string>

#include "codecs/audio/generic/audio_codec.h"

struct audio_codec_instance {
  audio_codec_t codec{};
  bool encoder;
  error_code created;

  audio_codec_instance(uint32_t id, bool is_encoder) : encoder(is_encoder) {
    created = encoder ? audio_encoder_create(&codec, id) : audio_decoder_create(&codec, id);
    EXPECT_EQ(created, ERROR_SUCCESS) << "codec " << id;
  }
  ~audio_codec_instance() {
    if (created != ERROR_SUCCESS) return;
    if (encoder)
      audio_encoder_destroy(&codec);
    else
      audio_decoder_destroy(&codec);
  }
  audio_codec_instance(const audio_codec_instance &) = delete;
  audio_codec_instance &operator=(const audio_codec_instance &) = delete;

  error_code set(const char *name, const char *value) {
    return encoder ? audio_encoder_set_parameter(&codec, name, value) : audio_decoder_set_parameter(&codec, name, value);
  }
  error_code init() { return encoder ? audio_encoder_init(&codec) : audio_decoder_init(&codec); }
  // The text, or "error <code>".
  std::string get(const char *name) {
    char buffer[64];
    error_code rc = encoder ? audio_encoder_get_parameter(&codec, name, buffer, sizeof buffer)
                            : audio_decoder_get_parameter(&codec, name, buffer, sizeof buffer);
    return rc == ERROR_SUCCESS ? std::string(buffer) : "error " + std::to_string(rc);
  }
};
