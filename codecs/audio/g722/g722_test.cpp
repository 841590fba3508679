// The G.722 plug-in: defaults, parameters, the room it asks for, and the
// limits that keep the jitter buffer's arithmetic sound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/audio/generic/audio_codec.h"
#include "tests/support/audio_codec_instance.h"

namespace {

struct instance : audio_codec_instance {
  explicit instance(bool enc, const char *bitrate = "64000") : audio_codec_instance(AUDIO_CODEC_G722, enc) {
    EXPECT_EQ(set("bitrate", bitrate), ERROR_SUCCESS);
    EXPECT_EQ(init(), ERROR_SUCCESS);
  }
  error_code encode(size_t samples, uint64_t rate, std::vector<uint8_t> *out, size_t capacity) {
    std::vector<int16_t> pcm(samples);
    for (size_t i = 0; i < samples; i++) pcm[i] = static_cast<int16_t>((i * 2654435761u) >> 18);
    audio_frame_t frame;
    audio_make(&frame, rate, samples, pcm.data());
    out->assign(capacity, 0);  // exactly the room given, so that ASan sees a write past it
    size_t length = capacity;
    error_code rc = audio_encoder_encode(&codec, &frame, out->data(), &length);
    if (rc == ERROR_SUCCESS) out->resize(length);
    return rc;
  }
  // Decodes into a frame of exactly `room` samples.
  error_code decode(const std::vector<uint8_t> &payload, size_t room, size_t *produced) {
    std::vector<int16_t> pcm(room, 0x5555);
    audio_frame_t frame;
    audio_make(&frame, 8000, room, pcm.data());
    size_t length = payload.size();
    error_code rc = audio_decoder_decode(&codec, payload.data(), &length, &frame);
    EXPECT_EQ(length, payload.size());
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(frame.number_of_samples, room);
      EXPECT_EQ(frame.sample_rate, 8000u);
      EXPECT_EQ(pcm[0], 0x5555);
    } else {
      EXPECT_EQ(frame.sample_rate, 16000u);
    }
    *produced = frame.number_of_samples;
    return rc;
  }
};

TEST(G722Plugin, DefaultsAndParameters) {
  for (bool encoder : {true, false}) {
    audio_codec_t codec{};
    ASSERT_EQ(encoder ? audio_encoder_create(&codec, 4) : audio_decoder_create(&codec, 4), ERROR_SUCCESS);
    instance fresh(encoder);
    EXPECT_EQ(fresh.get("bitrate"), "64000");
    EXPECT_EQ(fresh.get("frame_size"), "10");
    EXPECT_EQ(fresh.get("samples_per_frame"), "160");
    EXPECT_EQ(fresh.get("sample_rate"), "16000");
    EXPECT_EQ(fresh.get("rtp_clock_rate"), "8000");
    EXPECT_EQ(fresh.get("rtp_payload_type"), "9");
    EXPECT_EQ(fresh.get("can_conceal"), "error 2");
    struct {
      const char *name, *value;
      error_code rc;
    } sets[] = {{"bitrate", "32000", ERROR_INVALID_ARGUMENT}, {"bitrate", "56000", ERROR_SUCCESS},
                {"bitrate", "48000", ERROR_SUCCESS},          {"rtp_payload_type", "9", ERROR_SUCCESS},
                {"rtp_payload_type", "8", ERROR_INVALID_ARGUMENT}, {"rtp_payload_type", "96", ERROR_SUCCESS},
                {"rtp_payload_type", "128", ERROR_INVALID_ARGUMENT}, {"sample_rate", "16000", ERROR_SUCCESS},
                {"sample_rate", "8000", ERROR_INVALID_ARGUMENT}, {"samples_per_frame", "160", ERROR_INVALID_ARGUMENT},
                {"rtp_clock_rate", "8000", ERROR_INVALID_ARGUMENT}, {"conceal", "1", ERROR_INVALID_ARGUMENT},
                {"sbr", "1", ERROR_INVALID_ARGUMENT}};
    for (const auto &s : sets) EXPECT_EQ(fresh.set(s.name, s.value), s.rc) << s.name << "=" << s.value;
    EXPECT_EQ(fresh.get("bitrate"), "48000");
    EXPECT_EQ(fresh.get("rtp_payload_type"), "96");
    char small[4];
    EXPECT_EQ(audio_encoder_get_parameter(&fresh.codec, "bitrate", small, sizeof small), ERROR_OUT_OF_MEMORY);
    if (encoder)
      audio_encoder_destroy(&codec);
    else
      audio_decoder_destroy(&codec);
  }
}

// The jitter buffer derives its slots (500 / ms per packet) and frames from
// the frame size: 1 to 300 ms, at most 4800 samples, else 2 and no change.
TEST(G722Plugin, FrameSizeStaysWithinWhatTheJitterBufferHolds) {
  struct {
    const char *value;
    error_code rc;
  } cases[] = {{"1", ERROR_SUCCESS},         {"300", ERROR_SUCCESS},        {"0", ERROR_INVALID_ARGUMENT},
               {"301", ERROR_INVALID_ARGUMENT}, {"501", ERROR_INVALID_ARGUMENT}, {"536870912", ERROR_INVALID_ARGUMENT},
               {"-20", ERROR_INVALID_ARGUMENT}, {"2O", ERROR_INVALID_ARGUMENT}};
  instance dec(false);
  for (const auto &c : cases) {
    ASSERT_EQ(dec.set("frame_size", "20"), ERROR_SUCCESS);
    EXPECT_EQ(dec.set("frame_size", c.value), c.rc) << c.value;
    EXPECT_EQ(dec.get("frame_size"), c.rc == ERROR_SUCCESS ? c.value : "20") << c.value;
  }
  ASSERT_EQ(dec.set("frame_size", "300"), ERROR_SUCCESS);
  EXPECT_EQ(dec.get("samples_per_frame"), "4800");
}

TEST(G722Plugin, EncodeRoomAndRate) {
  instance enc(true);
  std::vector<uint8_t> out;
  EXPECT_EQ(enc.encode(160, 16000, &out, 80), ERROR_SUCCESS);
  EXPECT_EQ(out.size(), 80u);
  EXPECT_EQ(enc.encode(160, 16000, &out, 79), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(enc.encode(320, 32000, &out, 400), ERROR_INVALID_ARGUMENT);
  // The coder takes samples in pairs; an odd one would be read past.
  EXPECT_EQ(enc.encode(161, 16000, &out, 400), ERROR_INVALID_ARGUMENT);
  instance slow(true, "48000");
  EXPECT_EQ(slow.encode(160, 16000, &out, 59), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(slow.encode(160, 16000, &out, 60), ERROR_SUCCESS);
  EXPECT_EQ(out.size(), 60u);
}

// At 48 kbit/s two samples make one 6-bit code, and bits wait for the next
// call: the second pair completes a byte. Room of samples × rate / 128000
// (0 bytes) would let that byte be written past the buffer.
TEST(G722Plugin, EncodeCountsBitsWaitingFromTheCallBefore) {
  instance enc(true, "48000");
  std::vector<uint8_t> out;
  ASSERT_EQ(enc.encode(2, 16000, &out, 1), ERROR_SUCCESS);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(enc.encode(2, 16000, &out, 0), ERROR_OUT_OF_MEMORY);
  ASSERT_EQ(enc.encode(2, 16000, &out, 1), ERROR_SUCCESS);
  EXPECT_EQ(out.size(), 1u);
}

TEST(G722Plugin, DecodeRoom) {
  instance dec(false);
  std::vector<uint8_t> payload(80, 0x3C);
  size_t produced = 0;
  EXPECT_EQ(dec.decode(payload, 159, &produced), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(dec.decode(payload, 4800, &produced), ERROR_SUCCESS);
  EXPECT_EQ(produced, 160u);
  EXPECT_EQ(dec.decode(payload, 160, &produced), ERROR_SUCCESS);
  EXPECT_EQ(produced, 160u);
}

// At 48 kbit/s a 60-byte payload yields 158 samples and leaves a code
// waiting; the next payload then yields one pair more than its own bits
// give. A 61-byte payload after that makes 164 samples, two more than
// length × 128000 / bit rate (162) allows for: a frame sized by that
// formula would be written past. 56 kbit/s alike with 70 and 71 bytes.
TEST(G722Plugin, DecodeCountsTheCodeWaitingFromTheCallBefore) {
  struct {
    const char *bitrate;
    size_t first, first_samples, second, tight, needed;
  } cases[] = {{"48000", 60, 158, 61, 162, 164}, {"56000", 70, 158, 71, 162, 164}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bitrate);
    instance dec(false, c.bitrate);
    size_t produced = 0;
    ASSERT_EQ(dec.decode(std::vector<uint8_t>(c.first, 0xA7), 4800, &produced), ERROR_SUCCESS);
    EXPECT_EQ(produced, c.first_samples);
    EXPECT_EQ(dec.decode(std::vector<uint8_t>(c.second, 0xA7), c.tight, &produced), ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(dec.decode(std::vector<uint8_t>(c.second, 0xA7), c.needed, &produced), ERROR_SUCCESS);
    EXPECT_EQ(produced, c.needed);
  }
}

TEST(G722Plugin, InitAgainResetsTheCoder) {
  instance enc(true, "56000");
  std::vector<uint8_t> first, again;
  ASSERT_EQ(enc.encode(160, 16000, &first, 70), ERROR_SUCCESS);
  ASSERT_EQ(audio_encoder_init(&enc.codec), ERROR_SUCCESS);
  ASSERT_EQ(enc.encode(160, 16000, &again, 70), ERROR_SUCCESS);
  EXPECT_EQ(first, again);
  // A bit-rate change waits for init.
  ASSERT_EQ(enc.set("bitrate", "64000"), ERROR_SUCCESS);
  ASSERT_EQ(enc.encode(160, 16000, &again, 80), ERROR_SUCCESS);
  EXPECT_EQ(again.size(), 70u);
  ASSERT_EQ(audio_encoder_init(&enc.codec), ERROR_SUCCESS);
  ASSERT_EQ(enc.encode(160, 16000, &again, 80), ERROR_SUCCESS);
  EXPECT_EQ(again.size(), 80u);
}

}  // namespace
