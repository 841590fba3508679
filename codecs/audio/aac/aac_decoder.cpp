// The AAC-LD and AAC-ELD decoder: LATM is taken apart here, and each raw
// access unit goes to libavcodec's AAC decoder, configured with the
// AudioSpecificConfig the StreamMuxConfig implies. Decoded audio carries
// the stream's own rate and frame length.
//
// AAC-LD with 480-sample frames goes to faad2 instead: libavcodec 5.1 runs
// those frames through its 512-sample transform and window, which breaks
// the signal at every frame boundary.

#include <neaacdec.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "base/hash/hex.h"
#include "base/qzc/debug/debug.h"
#include "codecs/audio/aac/aac_avcodec.h"
#include "codecs/audio/aac/aac_codec.h"
#include "codecs/audio/aac/aac_config.h"
#include "codecs/audio/aac/aac_er_pair.h"
#include "codecs/audio/aac/aac_pcm.h"
#include "codecs/audio/aac/latm.h"
#include "codecs/audio/generic/audio_codec_param.h"

namespace {

constexpr size_t INPUT_SIZE = 4096;
// The library's output plane: it asks for 2048 samples a frame, room for
// what SBR would make of it, and gives the frame its length after decoding.
constexpr size_t OUTPUT_SIZE = 2048 * sizeof(float);
constexpr uint32_t CONCEAL_FLAG = 1;
// A packet longer than this would not fit the receive path's buffering.
constexpr uint64_t MAX_PACKET_MS = 500;
// The receive frame holds 10 ms at 48 kHz at most.
constexpr uint32_t MAX_CORE_RATE = 48000;
// faad2's error numbers (below 256) become codes from here down, clear of
// libavcodec's (negated errno values, and four-character tags).
constexpr int FAAD_ERROR_BASE = -0x10000;

struct aac_decoder_state {
  const aac_avcodec *av;  // loaded with the first stream, not at create
  const AVCodec *codec;   // libavcodec's AAC decoder, looked up once
  bool opened;            // the unconfigured library decoder made once
  AVCodecContext *context;
  AVPacket *packet;
  AVFrame *frame;
  NeAACDecHandle faad;  // set while the stream is 480-sample AAC-LD
  // The configuration the library decoder was opened with, and whether it
  // has been handed data since.
  uint8_t open_asc[16];
  size_t open_asc_length;
  bool untouched;
  uint8_t pair[INPUT_SIZE + AAC_ER_PAIR_EXTRA];
  uint32_t flags;
  int32_t payload_type;
  bool has_properties;
  uint32_t sample_rate;   // of the configured stream
  uint32_t frame_length;  // samples per access unit
  stream_mux_config_t record;
  uint8_t config[64];
  size_t config_length;
  bool error_seen;
  bool filled;
  uint8_t units[INPUT_SIZE];
  // The unit being decoded, padded for libavcodec. A buffer of its own
  // that the library takes a reference to: a packet without one it copies
  // into a buffer it allocates, every unit.
  AVBufferRef *unit;
  // The planes the library decodes into (see frame_buffer).
  AVBufferRef *output[2];
  latm_units_t pending;
  uint32_t next_unit;
  int16_t last[512];
  uint32_t last_length;
  uint32_t concealed;  // frames concealed in a row
};

aac_decoder_state *state_of(audio_codec_t *codec) { return static_cast<aac_decoder_state *>(codec->state); }

const char *av_text(int error, char *buffer, size_t size) {
  if (error <= FAAD_ERROR_BASE && error > FAAD_ERROR_BASE - 256) {
    snprintf(buffer, size, "%s", NeAACDecGetErrorMessage(static_cast<unsigned char>(FAAD_ERROR_BASE - error)));
    return buffer;
  }
  if (const aac_avcodec *av = aac_avcodec_calls()) av->av_strerror(error, buffer, size);
  else snprintf(buffer, size, "error %d", error);
  return buffer;
}

// `format` takes the reason (ours, else libavcodec's text) and the number.
void log_refusal(const char *format, int error, const char *reason) {
  char text[128];
  QZ_WARN(DEBUG_AUDIO, format, reason ? reason : av_text(error, text, sizeof text), static_cast<unsigned>(-error));
}

// Whether a library decoder is there to take data: libavcodec's, or faad2's.
bool has_library(const aac_decoder_state *s) { return s->context != nullptr || s->faad != nullptr; }

// A pending concealment and its history go with the library decoder: a
// stream configured afresh must not conceal with the last stream's sound.
void forget_stream(aac_decoder_state *s) {
  s->filled = false;
  s->flags = 0;
  s->last_length = 0;
  s->concealed = 0;
}

void close_library(aac_decoder_state *s) {
  if (s->av != nullptr) s->av->avcodec_free_context(&s->context);
  if (s->faad != nullptr) NeAACDecClose(s->faad);
  s->faad = nullptr;
  s->untouched = false;
  forget_stream(s);
}

// A library decoder that has had no data since it opened is as a fresh one
// of its configuration, so a reopen with that configuration keeps it: each
// open costs the library over half a megabyte of channel state, and a
// stream of payloads that never reach the library reopens it at every
// second error.
bool keep_untouched(aac_decoder_state *s, bool faad, const uint8_t *asc, size_t length) {
  const bool open = faad ? s->faad != nullptr : s->context != nullptr;
  if (!open || !s->untouched || s->open_asc_length != length || memcmp(s->open_asc, asc, length) != 0) return false;
  forget_stream(s);
  return true;
}

void opened_with(aac_decoder_state *s, const uint8_t *asc, size_t length) {
  memcpy(s->open_asc, asc, length);
  s->open_asc_length = length;
  s->untouched = true;
}

bool decoded_by_faad(const stream_mux_config_t *record) {
  return record->audio_object_type == 23 && record->frame_length == 480;
}

// faad2 configured as `record` implies; the libavcodec error it stands for
// otherwise.
int open_faad(aac_decoder_state *s, const stream_mux_config_t *record) {
  uint8_t asc[16];
  size_t length = 0;
  if (aac_audio_specific_config(record, asc, sizeof asc, &length) != ERROR_SUCCESS) {
    close_library(s);
    return AVERROR_INVALIDDATA;
  }
  if (keep_untouched(s, true, asc, length)) return 0;
  // faad2 alone decodes such a stream: no libavcodec decoder beside it.
  close_library(s);
  s->faad = NeAACDecOpen();
  if (s->faad == nullptr) return AVERROR(ENOMEM);
  NeAACDecConfigurationPtr settings = NeAACDecGetCurrentConfiguration(s->faad);
  // Floats, made 16-bit here for the one channel kept: faad2's own 16-bit
  // output rounds both channels of the pair a call a sample.
  settings->outputFormat = FAAD_FMT_FLOAT;
  settings->downMatrix = 0;
  NeAACDecSetConfiguration(s->faad, settings);
  unsigned long rate = 0;
  unsigned char channels = 0;
  if (NeAACDecInit2(s->faad, asc, static_cast<unsigned long>(length), &rate, &channels) != 0) {
    NeAACDecClose(s->faad);
    s->faad = nullptr;
    return AVERROR_INVALIDDATA;
  }
  opened_with(s, asc, length);
  return 0;
}

// The library's output goes to one of our two planes that no frame holds:
// our frame keeps the last unit's until the library receives into it,
// after it has decoded the next unit. The library's own pool takes a lock
// to give a buffer and another to take it back. Any other frame, or one
// that comes while both are held, gets the library's.
int frame_buffer(AVCodecContext *context, AVFrame *frame, int flags) {
  auto *s = static_cast<aac_decoder_state *>(context->opaque);
  const size_t bytes = static_cast<size_t>(frame->nb_samples > 0 ? frame->nb_samples : 0) * sizeof(float);
  if (frame->format == AV_SAMPLE_FMT_FLTP && frame->ch_layout.nb_channels == 1 && bytes > 0 &&
      bytes <= OUTPUT_SIZE) {
    for (AVBufferRef *plane : s->output) {
      if (plane == nullptr || !s->av->av_buffer_is_writable(plane)) continue;
      frame->buf[0] = s->av->av_buffer_ref(plane);
      if (frame->buf[0] == nullptr) break;
      frame->data[0] = frame->buf[0]->data;
      frame->extended_data = frame->data;
      frame->linesize[0] = static_cast<int>(OUTPUT_SIZE);
      return 0;
    }
  }
  return s->av->avcodec_default_get_buffer2(context, frame, flags);
}

// A library decoder with no configuration (null `record`) or with the one
// `record` implies; the libavcodec error otherwise.
int open_library(aac_decoder_state *s, const stream_mux_config_t *record) {
  uint8_t asc[16];
  size_t length = 0;
  if (record != nullptr && aac_audio_specific_config(record, asc, sizeof asc, &length) != ERROR_SUCCESS) {
    close_library(s);
    return AVERROR_INVALIDDATA;
  }
  if (s->opened && keep_untouched(s, false, asc, length)) return 0;
  close_library(s);
  s->opened = true;
  if (s->av == nullptr) {
    s->av = aac_avcodec_calls();
    if (s->av == nullptr) return AVERROR(ENOSYS);
    s->packet = s->av->av_packet_alloc();
    s->frame = s->av->av_frame_alloc();
    // Without them the library's own buffers serve.
    for (AVBufferRef *&plane : s->output) plane = s->av->av_buffer_alloc(OUTPUT_SIZE);
    // The lookup walks every codec the library has.
    s->codec = s->av->avcodec_find_decoder(AV_CODEC_ID_AAC);
  }
  if (s->packet == nullptr || s->frame == nullptr) return AVERROR(ENOMEM);
  const AVCodec *aac = s->codec;
  if (aac == nullptr) return AVERROR_DECODER_NOT_FOUND;
  s->context = s->av->avcodec_alloc_context3(aac);
  if (s->context == nullptr) return AVERROR(ENOMEM);
  s->context->opaque = s;
  s->context->get_buffer2 = frame_buffer;
  if (record != nullptr) {
    s->context->extradata = static_cast<uint8_t *>(s->av->av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
    if (s->context->extradata == nullptr) return AVERROR(ENOMEM);
    memcpy(s->context->extradata, asc, length);
    s->context->extradata_size = static_cast<int>(length);
  }
  const int rc = s->av->avcodec_open2(s->context, aac, nullptr);
  if (rc < 0) s->av->avcodec_free_context(&s->context);
  else opened_with(s, asc, length);
  return rc;
}

// Hands the stored configuration to a fresh library decoder; false with
// `error` set when it is refused. ELD with low-delay SBR is refused before
// libavcodec sees it, as libavcodec cannot decode it.
bool configure_library(aac_decoder_state *s, int *error, const char **reason) {
  s->has_properties = false;
  *reason = nullptr;
  if (aac_smc_is_aac_eld_sbr(&s->record)) {
    close_library(s);
    *error = AVERROR_PATCHWELCOME;
    *reason = "Low Delay SBR is not implemented";
    open_library(s, nullptr);
    return false;
  }
  if (decoded_by_faad(&s->record)) {
    s->opened = true;
    *error = open_faad(s, &s->record);
  } else {
    *error = open_library(s, &s->record);
  }
  if (*error < 0) {
    open_library(s, nullptr);
    return false;
  }
  s->sample_rate = s->record.sampling_frequency;
  s->frame_length = s->record.frame_length;
  s->has_properties = true;
  return true;
}

void recover(aac_decoder_state *s) {
  if (!s->error_seen) {
    s->error_seen = true;
    return;
  }
  s->has_properties = false;
  s->pending.count = 0;
  if (s->config_length == 0) {
    if (open_library(s, nullptr) < 0) {
      QZ_ERROR(DEBUG_AUDIO, "Error opening decoder");
      return;
    }
    s->error_seen = false;
    return;
  }
  // The library takes its configuration as it opens, so one open serves
  // both; a refused one leaves an unconfigured decoder, if any opens.
  int error = 0;
  const char *reason = nullptr;
  if (!configure_library(s, &error, &reason)) {
    if (has_library(s)) log_refusal("Invalid AAC config: %s (0x%X)", error, reason);
    else QZ_ERROR(DEBUG_AUDIO, "Error opening decoder");
    return;
  }
  s->error_seen = false;
}

// The limits the receive path puts on a stream; 2 beyond them.
error_code check_limits(const stream_mux_config_t *record) {
  if (record->sampling_frequency > MAX_CORE_RATE) return ERROR_INVALID_ARGUMENT;
  const uint64_t ms = static_cast<uint64_t>(record->frames_per_packet) * record->frame_length * 1000 /
                      record->sampling_frequency;
  if (ms > MAX_PACKET_MS) return ERROR_INVALID_ARGUMENT;
  return ERROR_SUCCESS;
}

// Makes `record` (with its bytes) the stored configuration and configures
// a fresh library decoder with it.
error_code apply_config(aac_decoder_state *s, const stream_mux_config_t *record, const uint8_t *bytes,
                        size_t length) {
  s->record = *record;
  memcpy(s->config, bytes, length);
  s->config_length = length;
  s->pending.count = 0;
  int error = 0;
  const char *reason = nullptr;
  if (!configure_library(s, &error, &reason)) {
    log_refusal("Invalid AAC config %s (0x%X)", error, reason);
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

error_code set_stream_mux_config(aac_decoder_state *s, const char *value) {
  uint8_t bytes[128];
  const size_t digits = strlen(value);
  const error_code rc = hex_to_binary(bytes, sizeof bytes, value, digits);
  if (rc != ERROR_SUCCESS) return rc;
  const size_t length = digits / 2;
  if (length > sizeof s->config) return ERROR_OUT_OF_MEMORY;
  stream_mux_config_t record;
  if (aac_parse_stream_mux_config(bytes, length, &record) != ERROR_SUCCESS) {
    // The reader has logged why; the decoder is left without a stream.
    s->record = record;
    memcpy(s->config, bytes, length);
    s->config_length = length;
    s->has_properties = false;
    s->pending.count = 0;
    if (open_library(s, nullptr) < 0) QZ_WARN(DEBUG_AUDIO, "Error re-opening AAC decoder");
    log_refusal("Invalid AAC config %s (0x%X)", AVERROR_INVALIDDATA, nullptr);
    return ERROR_UNKNOWN;
  }
  if (check_limits(&record) != ERROR_SUCCESS) return ERROR_INVALID_ARGUMENT;
  return apply_config(s, &record, bytes, length);
}

bool same_stream(const stream_mux_config_t *a, const stream_mux_config_t *b) {
  return a->audio_object_type == b->audio_object_type && a->frames_per_packet == b->frames_per_packet &&
         a->sampling_frequency == b->sampling_frequency && a->frame_length == b->frame_length &&
         a->section_data_resilience == b->section_data_resilience &&
         a->scale_factor_data_resilience == b->scale_factor_data_resilience &&
         a->spectral_data_resilience == b->spectral_data_resilience && a->ld_sbr_present == b->ld_sbr_present &&
         a->frame_length_type == b->frame_length_type;
}

// Takes a payload apart into the pending access units, following an
// in-band configuration that differs from the stored one.
error_code fill(aac_decoder_state *s, const uint8_t *payload, size_t length) {
  stream_mux_config_t in_band;
  bool has_in_band = false;
  latm_units_t units;
  // The read writes over the units still pending from the packet before;
  // none of them may be played after it.
  s->pending.count = 0;
  s->next_unit = 0;
  const error_code rc = latm_read_element(payload, length, s->has_properties ? &s->record : nullptr, &in_band,
                                          &has_in_band, s->units, INPUT_SIZE, &units);
  if (rc != ERROR_SUCCESS) return rc;
  if (has_in_band && (!s->has_properties || !same_stream(&in_band, &s->record))) {
    if (check_limits(&in_band) != ERROR_SUCCESS) return ERROR_INVALID_ARGUMENT;
    uint8_t bytes[64];
    size_t written = 0;
    if (aac_write_stream_mux_config(&in_band, bytes, sizeof bytes, &written) != ERROR_SUCCESS)
      return ERROR_NOT_SUPPORTED;
    if (apply_config(s, &in_band, bytes, written) != ERROR_SUCCESS) return ERROR_NOT_SUPPORTED;
  }
  if (!has_library(s) || !s->has_properties) return ERROR_NOT_CONNECTED;
  // The units found, not the whole table.
  s->pending.count = units.count;
  memcpy(s->pending.offset, units.offset, units.count * sizeof units.offset[0]);
  memcpy(s->pending.length, units.length, units.count * sizeof units.length[0]);
  s->next_unit = 0;
  return ERROR_SUCCESS;
}

// One access unit through faad2 into `frame`.
int decode_faad(aac_decoder_state *s, const uint8_t *unit, size_t length, audio_frame_t *frame) {
  size_t size = 0;
  if (aac_er_mono_as_pair(unit, length, s->pair, sizeof s->pair, &size) != ERROR_SUCCESS) return AVERROR_INVALIDDATA;
  NeAACDecFrameInfo info;
  s->untouched = false;
  const auto *pcm =
      static_cast<const float *>(NeAACDecDecode(s->faad, &info, s->pair, static_cast<unsigned long>(size)));
  if (info.error != 0) return FAAD_ERROR_BASE - info.error;
  const uint64_t channels = info.channels == 0 ? 1 : info.channels;
  const uint64_t n = info.samples / channels;
  if (pcm == nullptr || n != s->frame_length || n > frame->number_of_samples) return AVERROR(ERANGE);
  aac_pcm_from_float(pcm, channels, frame->samples, n);
  frame->number_of_samples = n;
  frame->sample_rate = s->sample_rate;
  return 0;
}

// One access unit through libavcodec into `frame`; the libavcodec error
// otherwise.
int decode_unit(aac_decoder_state *s, audio_frame_t *frame) {
  if (!has_library(s)) return AVERROR(EINVAL);
  if (s->next_unit >= s->pending.count) return AVERROR_INVALIDDATA;
  const uint32_t unit = s->next_unit++;
  if (s->faad != nullptr) return decode_faad(s, s->units + s->pending.offset[unit], s->pending.length[unit], frame);
  // The library lets its reference go once it has decoded the unit; one
  // still held is never written to.
  if (s->unit != nullptr && !s->av->av_buffer_is_writable(s->unit)) s->av->av_buffer_unref(&s->unit);
  if (s->unit == nullptr) s->unit = s->av->av_buffer_alloc(INPUT_SIZE + AV_INPUT_BUFFER_PADDING_SIZE);
  if (s->unit == nullptr) return AVERROR(ENOMEM);
  memcpy(s->unit->data, s->units + s->pending.offset[unit], s->pending.length[unit]);
  memset(s->unit->data + s->pending.length[unit], 0, AV_INPUT_BUFFER_PADDING_SIZE);
  s->packet->buf = s->unit;
  s->packet->data = s->unit->data;
  s->packet->size = static_cast<int>(s->pending.length[unit]);
  s->untouched = false;
  int rc = s->av->avcodec_send_packet(s->context, s->packet);
  s->packet->buf = nullptr;
  s->packet->data = nullptr;
  s->packet->size = 0;
  if (rc < 0) return rc;
  rc = s->av->avcodec_receive_frame(s->context, s->frame);
  if (rc < 0) return rc;
  const uint64_t n = static_cast<uint64_t>(s->frame->nb_samples);
  if (n > frame->number_of_samples || n > 512 || s->frame->format != AV_SAMPLE_FMT_FLTP) {
    s->av->av_frame_unref(s->frame);
    return AVERROR(ERANGE);
  }
  // The frame keeps its buffers until the next unit: the library lets
  // them go as it receives into it, cheaper than a release of its own.
  aac_pcm_from_float(reinterpret_cast<const float *>(s->frame->extended_data[0]), 1, frame->samples, n);
  frame->number_of_samples = n;
  frame->sample_rate = s->sample_rate;
  return 0;
}

// Our own concealment: the last good frame once, fading out, then silence.
void conceal(aac_decoder_state *s, audio_frame_t *frame) {
  const uint32_t n = s->has_properties ? s->frame_length : 480;
  s->concealed++;
  for (uint32_t i = 0; i < n; i++) {
    int32_t v = 0;
    if (s->concealed == 1 && i < s->last_length)
      v = s->last[i] * static_cast<int32_t>(n - 1 - i) / static_cast<int32_t>(n - 1);
    frame->samples[i] = static_cast<int16_t>(v);
  }
  frame->number_of_samples = n;
  frame->sample_rate = s->has_properties ? s->sample_rate : 48000;
}

error_code decoder_create(audio_codec_t *codec, uint32_t) {
  auto *s = new (std::nothrow) aac_decoder_state{};
  if (s == nullptr) return ERROR_OUT_OF_MEMORY;
  s->payload_type = 116;
  codec->state = s;
  return ERROR_SUCCESS;
}

error_code decoder_set_parameter(audio_codec_t *codec, const char *name, const char *value) {
  aac_decoder_state *s = state_of(codec);
  if (strcmp(name, "conceal") == 0) {
    s->flags |= CONCEAL_FLAG;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_payload_type(value, -1, &s->payload_type);
  if (strcmp(name, "stream_mux_config") == 0) return set_stream_mux_config(s, value);
  return ERROR_NOT_SUPPORTED;
}

error_code decoder_get_parameter(audio_codec_t *codec, const char *name, char *buffer, size_t size) {
  const aac_decoder_state *s = state_of(codec);
  if (strcmp(name, "can_conceal") == 0) return audio_codec_param_print(buffer, size, "true");
  if (strcmp(name, "frame_size") == 0) return audio_codec_param_print(buffer, size, "10");
  if (strcmp(name, "rtp_clock_rate") == 0) return audio_codec_param_print(buffer, size, "90000");
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_print(buffer, size, "%d", s->payload_type);
  if (!s->has_properties) return ERROR_NOT_CONNECTED;
  if (strcmp(name, "stream_mux_config") == 0)
    return binary_to_hex_string(buffer, size, s->config, s->config_length);
  if (strcmp(name, "sample_rate") == 0)
    return audio_codec_param_print(buffer, size, "%lu", static_cast<unsigned long>(s->sample_rate));
  if (strcmp(name, "samples_per_frame") == 0)
    return audio_codec_param_print(buffer, size, "%lu", static_cast<unsigned long>(s->frame_length));
  if (strcmp(name, "frames_per_packet") == 0)
    return audio_codec_param_print(buffer, size, "%lu", static_cast<unsigned long>((s->config[0] & 0x3F) + 1));
  return ERROR_NOT_SUPPORTED;
}

error_code decoder_init(audio_codec_t *codec) {
  state_of(codec)->error_seen = false;
  return ERROR_SUCCESS;
}

error_code decode(audio_codec_t *codec, const uint8_t *payload, size_t *length, audio_frame_t *frame) {
  aac_decoder_state *s = state_of(codec);
  const uint64_t room = s->has_properties ? s->frame_length : 480;
  if (frame->number_of_samples < room) return ERROR_OUT_OF_MEMORY;
  const size_t bytes = payload == nullptr ? 0 : *length;
  if (bytes > INPUT_SIZE) {
    QZ_WARN(DEBUG_AUDIO, "Audio frame too large: %zd bytes", static_cast<ssize_t>(bytes));
    return ERROR_OUT_OF_MEMORY;
  }
  char text[128];
  if (s->flags & CONCEAL_FLAG) {
    s->flags = 0;
    if (!s->filled) {
      memset(frame->samples, 0, 480 * sizeof(int16_t));
      frame->number_of_samples = 480;
      frame->sample_rate = 48000;
      if (s->has_properties) {
        memset(frame->samples, 0, room * sizeof(int16_t));
        frame->number_of_samples = room;
        frame->sample_rate = s->sample_rate;
      }
      return ERROR_SUCCESS;
    }
    conceal(s, frame);
    return ERROR_SUCCESS;
  }
  if (!s->opened && open_library(s, nullptr) < 0) QZ_ERROR(DEBUG_AUDIO, "Error opening decoder");
  if (bytes > 0) {
    const error_code rc = has_library(s) ? fill(s, payload, bytes) : ERROR_NOT_CONNECTED;
    if (rc != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_AUDIO, "Error filling decoder: %s (0x%X)", av_text(AVERROR_INVALIDDATA, text, sizeof text),
              static_cast<unsigned>(-AVERROR_INVALIDDATA));
      recover(s);
      return ERROR_UNKNOWN;
    }
    s->filled = true;
  }
  const int rc = decode_unit(s, frame);
  s->flags = 0;
  if (rc < 0) {
    QZ_WARN(DEBUG_AUDIO, "Error decoding frame: %s (0x%X)", av_text(rc, text, sizeof text),
            static_cast<unsigned>(-rc));
    recover(s);
    return ERROR_UNKNOWN;
  }
  s->last_length = static_cast<uint32_t>(frame->number_of_samples);
  memcpy(s->last, frame->samples, s->last_length * sizeof(int16_t));
  s->concealed = 0;
  return ERROR_SUCCESS;
}

error_code decoder_destroy(audio_codec_t *codec) {
  aac_decoder_state *s = state_of(codec);
  close_library(s);
  if (s->av != nullptr) {
    s->av->av_packet_free(&s->packet);
    s->av->av_buffer_unref(&s->unit);
    for (AVBufferRef *&plane : s->output) s->av->av_buffer_unref(&plane);
    s->av->av_frame_free(&s->frame);
  }
  delete s;
  codec->state = nullptr;
  return ERROR_SUCCESS;
}

}  // namespace

void aac_decoder_ops(audio_codec_ops_t *ops) {
  ops->create = decoder_create;
  ops->set_parameter = decoder_set_parameter;
  ops->get_parameter = decoder_get_parameter;
  ops->init = decoder_init;
  ops->decode = ::decode;
  ops->destroy = decoder_destroy;
}
