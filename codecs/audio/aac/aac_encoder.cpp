// The AAC encoder plug-in: the buffering of the audio path around our
// encoder core, and LATM packets with the configuration in-band.

#include <cstring>
#include <new>

#include "base/hash/hex.h"
#include "base/qzc/debug/debug.h"
#include "codecs/audio/aac/aac_codec.h"
#include "codecs/audio/aac/aac_coder.h"
#include "codecs/audio/aac/aac_config.h"
#include "codecs/audio/aac/latm.h"
#include "codecs/audio/generic/audio_codec_param.h"

namespace {

// Room for four runs at either frame length: 4 * 512 fills it exactly, 4 * 480 leaves 128 samples.
constexpr int32_t BUFFER_SAMPLES = 2048;
// Also the number of slots for coded units; code_run lists them by hand, so a larger value needs
// more entries there.
constexpr uint32_t MAX_FRAMES_PER_PACKET = 2;
// Ample beside the average: 64000 bit/s over 480 samples at 48000 Hz is 80 bytes a unit.
constexpr size_t UNIT_BYTES = 1536;
// Receivers that join late (or lost the first packet) learn the stream
// from the configuration sent in-band in the first packet after init and
// then in every 50th packet: at most half a second at 10 ms per packet.
constexpr uint32_t CONFIG_PERIOD = 50;

// Narrow low rates keep their bits for the band speech needs.
constexpr int32_t NARROW_RATE = 24000;
constexpr uint32_t NARROW_BANDWIDTH = 7000;

// These numbers go to the log, mostly with the text of aac_encoder_error_name; callers of the
// plug-in get an error_code instead.
constexpr uint32_t AACENC_MEMORY_ERROR = 0x21;
constexpr uint32_t AACENC_UNSUPPORTED_PARAMETER = 0x22;
constexpr uint32_t AACENC_INVALID_CONFIG = 0x23;
constexpr uint32_t AACENC_ENCODE_ERROR = 0x60;

// One encoder from create to destroy. The parameters hold values from create on; the coder, the
// configuration and the counters are set up by a successful init, which then sets `open`.
struct aac_encoder_state {
  bool open;
  uint32_t object_type;
  bool sbr;
  int32_t bit_rate;
  int32_t sample_rate;
  int32_t frames_per_packet;
  int32_t payload_type;
  uint32_t bandwidth;     // Hz, set at init; 0: grows with the bit rate
  uint32_t frame_length;  // AAC frame: 480, or 512 through aac_encoder_set_frame_length
  int16_t buffer[BUFFER_SAMPLES];
  // Samples waiting at the start of `buffer`; after a successful encode fewer than one
  // frame_length.
  int32_t buffered;
  aac_coder_t coder;
  uint8_t unit[MAX_FRAMES_PER_PACKET][UNIT_BYTES];
  size_t unit_length[MAX_FRAMES_PER_PACKET];
  // Units coded for the packet being built, and so also the slot the next one goes to; below
  // frames_per_packet between runs.
  uint32_t units;
  uint8_t config[64];
  size_t config_length;
  // The length of `config` in bits, which the LATM writer takes; config_length counts its bytes,
  // for the hex dump.
  size_t config_bits;
  uint32_t packets;  // since init
};

// Does not test for null: valid only between create and destroy.
aac_encoder_state *state_of(audio_codec_t *codec) { return static_cast<aac_encoder_state *>(codec->state); }

error_code encoder_create(audio_codec_t *codec, uint32_t id) {
  // The braces zero every field, so the encoder starts closed, without SBR and with nothing
  // buffered; nothrow makes a failed allocation come back as null.
  auto *s = new (std::nothrow) aac_encoder_state{};
  // Making the state is all there is to opening our encoder: its tables
  // are fixed, so only this allocation can fail.
  if (s == nullptr) {
    QZ_ERROR(DEBUG_AUDIO, "Error opening encoder (0x%X)", AACENC_MEMORY_ERROR);
    return ERROR_OUT_OF_MEMORY;
  }
  // 39 for the ELD codec id, 23 for the other one; the coder and the in-band configuration both
  // take the type from here.
  s->object_type = id == AUDIO_CODEC_AAC_ELD ? 39 : 23;
  s->bit_rate = 64000;
  s->sample_rate = 48000;
  s->frames_per_packet = 1;
  s->payload_type = 116;
  s->frame_length = 480;
  codec->state = s;
  return ERROR_SUCCESS;
}

// Rebuilds s->config from the current parameters. It must run again whenever frames_per_packet
// changes, as receivers learn the number of units in a packet from it.
error_code write_config(aac_encoder_state *s) {
  stream_mux_config_t record{};
  record.audio_object_type = s->object_type;
  record.frames_per_packet = static_cast<uint32_t>(s->frames_per_packet);
  record.sampling_frequency = static_cast<uint32_t>(s->sample_rate);
  record.frame_length = s->frame_length;
  record.all_streams_same_time_framing = 1;
  record.frame_length_type = 0;
  record.buffer_fullness = 0xFF;  // variable rate
  return aac_stream_mux_config_bits(&record, s->config, sizeof s->config, &s->config_length, &s->config_bits);
}

// Our encoder core takes 48000 Hz only.
uint32_t sample_rate_error(int32_t sample_rate) { return sample_rate == 48000 ? 0 : AACENC_INVALID_CONFIG; }

// Brings the encoder core in line with the parameters; an error number of
// our encoder's (0 on success).
uint32_t configure_coder(aac_encoder_state *s, int32_t bit_rate, int32_t sample_rate) {
  // The plain checks stand before aac_coder_init, so a value they refuse leaves a running coder as
  // it was. The two rates come as arguments rather than from the state, so that a setter can try a
  // new value and store it only once it is taken.
  if (s->sbr) return AACENC_UNSUPPORTED_PARAMETER;
  if (bit_rate <= 0) return AACENC_INVALID_CONFIG;
  if (const uint32_t e = sample_rate_error(sample_rate)) return e;
  if (aac_coder_init(&s->coder, s->object_type, s->frame_length, static_cast<uint32_t>(sample_rate),
                     static_cast<uint32_t>(bit_rate), s->bandwidth) != ERROR_SUCCESS)
    return AACENC_INVALID_CONFIG;
  return 0;
}

error_code encoder_set_parameter(audio_codec_t *codec, const char *name, const char *value) {
  aac_encoder_state *s = state_of(codec);
  int64_t v = 0;
  // Parsed once for the numeric parameters; each of them tests `number` before it uses v. The
  // payload type takes the raw text instead.
  const bool number = audio_codec_param_number(value, &v);
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_payload_type(value, -1, &s->payload_type);
  if (strcmp(name, "bitrate") == 0) {
    if (!number || (v != 24000 && v != 32000 && v != 64000)) return ERROR_INVALID_ARGUMENT;
    // An open encoder tries the new rate at once, and a refusal keeps the old bit_rate; a closed
    // one only stores it for init.
    if (s->open) {
      const uint32_t e = configure_coder(s, static_cast<int32_t>(v), s->sample_rate);
      if (e != 0) {
        QZ_ERROR(DEBUG_AUDIO, "Error setting bitrate to %d: %s (0x%X)", static_cast<int>(v), aac_encoder_error_name(e), e);
        return ERROR_UNKNOWN;
      }
    }
    s->bit_rate = static_cast<int32_t>(v);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "frame_size") == 0) {
    if (!number || s->sample_rate <= 0) return ERROR_INVALID_ARGUMENT;
    // Milliseconds of one 480-sample frame: 480000 / 48000 = 10.
    const int64_t duration = 480000 / s->sample_rate;
    // The test for 0 comes first because a sample rate above 480000 makes the duration 0, which
    // the remainder would divide by. At 48000 Hz, 10 and 20 pass as one and two frames, 15 is no
    // whole number of frames and 30 would be three.
    if (duration == 0 || v <= 0 || v % duration != 0 || v / duration > MAX_FRAMES_PER_PACKET)
      return ERROR_INVALID_ARGUMENT;
    const int32_t frames = static_cast<int32_t>(v / duration);
    if (s->open) {
      // write_config reads the count from the state, so the new one is stored before the call and
      // the old one kept for going back.
      const int32_t before = s->frames_per_packet;
      s->frames_per_packet = frames;
      if (write_config(s) != ERROR_SUCCESS) {
        s->frames_per_packet = before;
        // Rebuilds the configuration for the restored count, whatever the failed call left in
        // s->config.
        write_config(s);
        QZ_ERROR(DEBUG_AUDIO, "Error setting subframes to %d: %s (0x%X)", frames,
                 aac_encoder_error_name(AACENC_INVALID_CONFIG), AACENC_INVALID_CONFIG);
        return ERROR_UNKNOWN;
      }
      // Units already coded for the unfinished packet are dropped. Going from two frames to one
      // with one unit waiting, the next run would otherwise fill slot 1 and send two units under a
      // configuration that states one.
      s->units = 0;
      s->packets = 0;  // the new configuration goes in-band at once
    }
    s->frames_per_packet = frames;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "sample_rate") == 0) {
    // While closed, any rate from 0 to INT32_MAX is stored; one the core cannot take is refused
    // only at init. While open it is refused here and the old rate stays.
    if (!number || v < 0 || v > INT32_MAX) return ERROR_INVALID_ARGUMENT;
    if (s->open) {
      const uint32_t e = configure_coder(s, s->bit_rate, static_cast<int32_t>(v));
      if (e != 0) {
        QZ_ERROR(DEBUG_AUDIO, "Error setting sample_rate to %d: %s (0x%X)", static_cast<int>(v),
                 aac_encoder_error_name(e), e);
        return ERROR_UNKNOWN;
      }
    }
    s->sample_rate = static_cast<int32_t>(v);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "sbr") == 0) {
    if (!number) return ERROR_INVALID_ARGUMENT;
    // Spectral band replication is not part of our encoder: low-delay SBR
    // is ELD's alone, and no decoder here (libavcodec refuses ELD with SBR,
    // faad2 reads no ELD) could check what it would send.
    if (v != 0) {
      QZ_ERROR(DEBUG_AUDIO, "Error setting SBR mode to %d: %s (0x%X)", static_cast<int>(v),
               aac_encoder_error_name(AACENC_UNSUPPORTED_PARAMETER), AACENC_UNSUPPORTED_PARAMETER);
      return ERROR_INVALID_ARGUMENT;
    }
    s->sbr = false;
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code encoder_get_parameter(audio_codec_t *codec, const char *name, char *buffer, size_t size) {
  const aac_encoder_state *s = state_of(codec);
  if (strcmp(name, "rtp_payload_type") == 0) return audio_codec_param_print(buffer, size, "%d", s->payload_type);
  if (strcmp(name, "bitrate") == 0) return audio_codec_param_print(buffer, size, "%d", s->bit_rate);
  if (strcmp(name, "sample_rate") == 0) return audio_codec_param_print(buffer, size, "%d", s->sample_rate);
  if (strcmp(name, "frame_size") == 0) {
    // A stored rate of 0 is possible before init and would divide by zero below.
    if (s->sample_rate <= 0) return ERROR_INVALID_ARGUMENT;
    return audio_codec_param_print(buffer, size, "%lu",
                                   static_cast<unsigned long>(static_cast<int64_t>(s->frames_per_packet) *
                                                              480000 / s->sample_rate));
  }
  if (strcmp(name, "samples_per_frame") == 0) return audio_codec_param_print(buffer, size, "%u", s->frame_length);
  if (strcmp(name, "rtp_clock_rate") == 0) return audio_codec_param_print(buffer, size, "90000");
  if (strcmp(name, "frames_per_packet") == 0)
    return audio_codec_param_print(buffer, size, "%d", s->frames_per_packet);
  if (strcmp(name, "stream_mux_config") == 0) {
    // The configuration is first written by init, so before that there is nothing to show.
    if (!s->open) return ERROR_NOT_SUPPORTED;
    return binary_to_hex_string(buffer, size, s->config, s->config_length);
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code encoder_init(audio_codec_t *codec) {
  aac_encoder_state *s = state_of(codec);
  // Cleared first, so that a failed init leaves the encoder closed even if it was open before.
  s->open = false;
  // Of the rates the setter accepts, only 24000 is narrow; 32000 and 64000 leave the bandwidth to
  // grow with the rate.
  const bool narrow = !s->sbr && s->bit_rate <= NARROW_RATE;
  // The settings in the order they are applied, each with our encoder's
  // error for it (0: taken); the first refused one ends the init.
  const struct {
    const char *name;
    int value;
    uint32_t error;
  } settings[] = {
      {"AACENC_AOT", static_cast<int>(s->object_type), 0},
      {"AACENC_SAMPLERATE", s->sample_rate, sample_rate_error(s->sample_rate)},
      {"AACENC_CHANNELMODE", 1, 0},
      {"AACENC_BITRATE", s->bit_rate, s->bit_rate > 0 ? 0 : AACENC_INVALID_CONFIG},
      {"AACENC_TRANSMUX", 6, 0},
      {"AACENC_SBR_MODE", s->sbr ? 1 : 0, s->sbr ? AACENC_UNSUPPORTED_PARAMETER : 0},
      {"AACENC_GRANULE_LENGTH", static_cast<int>(s->frame_length), 0},
      {"AACENC_TPSUBFRAMES", s->frames_per_packet, 0},
  };
  // Only the sample rate, the bit rate and SBR can carry an error here. Their tests match those of
  // configure_coder but run first, so that the log names the refused setting and its value.
  for (const auto &setting : settings) {
    if (setting.error == 0) continue;
    QZ_ERROR(DEBUG_AUDIO, "Failed to set param %s to %d: %d", setting.name, setting.value,
             static_cast<int>(setting.error));
    return ERROR_UNKNOWN;
  }
  // Must be set before configure_coder, which passes it to the coder.
  s->bandwidth = narrow ? NARROW_BANDWIDTH : 0;
  const uint32_t e = configure_coder(s, s->bit_rate, s->sample_rate);
  // The configuration is written only after the coder took the parameters; its failure has no
  // number of its own and is shown as an invalid configuration.
  if (e != 0 || write_config(s) != ERROR_SUCCESS) {
    const uint32_t shown = e != 0 ? e : AACENC_INVALID_CONFIG;
    QZ_ERROR(DEBUG_AUDIO, "Error initialising encoder: %s (0x%X)", aac_encoder_error_name(shown), shown);
    return ERROR_UNKNOWN;
  }
  // A second init starts afresh: waiting samples and units are dropped, and packet 0 carries the
  // configuration again.
  s->buffered = 0;
  s->units = 0;
  s->packets = 0;
  s->open = true;
  return ERROR_SUCCESS;
}

// Codes one run of frame_length samples; a packet goes to `output` once
// the run completes one.
error_code code_run(aac_encoder_state *s, const int16_t *samples, uint8_t *output, size_t capacity,
                    size_t *written) {
  *written = 0;
  // The index stays in range because `units` goes back to 0 as soon as it reaches
  // frames_per_packet, which is at most MAX_FRAMES_PER_PACKET.
  uint8_t *unit = s->unit[s->units];
  // On failure `units` does not move, so the next run codes into the same slot and the packet
  // still gets its full count.
  if (aac_coder_encode(&s->coder, samples, unit, UNIT_BYTES, &s->unit_length[s->units]) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_AUDIO, "Error encoding frame: %s (0x%X)", aac_encoder_error_name(AACENC_ENCODE_ERROR),
             AACENC_ENCODE_ERROR);
    return ERROR_UNKNOWN;
  }
  s->units++;
  // With two frames per packet the first run ends here with *written at 0, and the second goes on
  // to write the packet.
  if (s->units < static_cast<uint32_t>(s->frames_per_packet)) return ERROR_SUCCESS;
  // Both slots are listed whatever the count; s->units tells the writer how many of them hold a
  // unit.
  const uint8_t *units[MAX_FRAMES_PER_PACKET] = {s->unit[0], s->unit[1]};
  // True for packets 0, 50, 100 and so on; the others pass null in place of the configuration.
  const bool with_config = s->packets % CONFIG_PERIOD == 0;
  const error_code rc = latm_write_element(with_config ? s->config : nullptr, s->config_bits, units,
                                           s->unit_length, s->units, output, capacity, written);
  // Reset before the result is tested, so a packet that could not be written is dropped and the
  // next run starts a new one at slot 0.
  s->units = 0;
  if (rc != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_AUDIO, "Error encoding frame: %s (0x%X)", aac_encoder_error_name(AACENC_ENCODE_ERROR),
             AACENC_ENCODE_ERROR);
    return ERROR_OUT_OF_MEMORY;
  }
  // Counts written packets only: if one that was due to carry the configuration fails, the next
  // still carries it.
  s->packets++;
  return ERROR_SUCCESS;
}

error_code encode(audio_codec_t *codec, const audio_frame_t *frame, uint8_t *output, size_t *length) {
  aac_encoder_state *s = state_of(codec);
  // *length is the room in `output` on entry and the bytes written on success.
  const size_t capacity = *length;
  const int32_t run = static_cast<int32_t>(s->frame_length);
  const uint64_t n = frame->number_of_samples;
  const int16_t *source = frame->samples;
  int32_t available = 0;
  // With nothing waiting and a whole number of runs, the samples are coded straight from the
  // caller's memory. At a run of 480, 960 samples take this path; at 512 they go through the
  // buffer, which codes one run and keeps 448.
  const bool direct = s->buffered == 0 && n % static_cast<uint64_t>(run) == 0;
  if (direct) {
    available = static_cast<int32_t>(n);
  } else {
    // Tested before anything is copied, so a refused frame leaves the waiting samples intact. With
    // 448 waiting, up to 1600 more are taken.
    if (n > static_cast<uint64_t>(BUFFER_SAMPLES - s->buffered)) {
      QZ_ERROR(DEBUG_AUDIO,
               "Error: frame size too long / incorrect: %d buffered samples, %d frame size, %d buffer size max",
               s->buffered, static_cast<int>(n), BUFFER_SAMPLES);
      return ERROR_INVALID_ARGUMENT;
    }
    memcpy(s->buffer + s->buffered, frame->samples, n * sizeof(int16_t));
    s->buffered += static_cast<int32_t>(n);
    source = s->buffer;
    available = s->buffered;
  }
  size_t total = 0;
  int32_t used = 0;
  error_code rc = ERROR_SUCCESS;
  // Less than one run gives no pass at all: the call succeeds with *length 0 and the samples wait
  // for the next one.
  while (available - used >= run) {
    size_t written = 0;
    rc = code_run(s, source + used, output + total, capacity - total, &written);
    // Advanced before the result is tested, so a run that failed leaves the buffer too and is not
    // coded again by the next call.
    used += run;
    if (rc != ERROR_SUCCESS) break;
    total += written;
  }
  if (!direct) {
    // The rest moves to the front, where the next call appends. The ranges can overlap, as when
    // the first of several buffered runs fails, so memcpy would not do.
    memmove(s->buffer, s->buffer + used, static_cast<size_t>(s->buffered - used) * sizeof(int16_t));
    s->buffered -= used;
  }
  // On failure *length keeps the value the caller gave it.
  if (rc != ERROR_SUCCESS) return rc;
  *length = total;
  return ERROR_SUCCESS;
}

error_code encoder_destroy(audio_codec_t *codec) {
  delete state_of(codec);
  // With the pointer cleared, aac_encoder_set_frame_length refuses the codec and a second destroy
  // deletes null, which does nothing.
  codec->state = nullptr;
  return ERROR_SUCCESS;
}

}  // namespace

// Returns string literals, which the caller must not free; a number outside the list gives
// "unknown", so the result can go straight to a %s.
const char *aac_encoder_error_name(uint32_t error) {
  switch (error) {
    case 0x0: return "AACENC_OK";
    case 0x20: return "AACENC_INVALID_HANDLE";
    case 0x21: return "AACENC_MEMORY_ERROR";
    case 0x22: return "AACENC_UNSUPPORTED_PARAMETER";
    case 0x23: return "AACENC_INVALID_CONFIG";
    case 0x40: return "AACENC_INIT_ERROR";
    case 0x41: return "AACENC_INIT_AAC_ERROR";
    case 0x42: return "AACENC_INIT_SBR_ERROR";
    case 0x43: return "AACENC_INIT_TP_ERROR";
    case 0x44: return "AACENC_INIT_META_ERROR";
    case 0x45: return "AACENC_INIT_MPS_ERROR";
    case 0x60: return "AACENC_ENCODE_ERROR";
    case 0x80: return "AACENC_ENCODE_EOF";
    default: return "unknown";
  }
}

// Fills the table through which the codec layer reaches the file-local functions above. Create
// comes first, as the others work on the state it makes, and init must succeed before encode.
void aac_encoder_ops(audio_codec_ops_t *ops) {
  ops->create = encoder_create;
  ops->set_parameter = encoder_set_parameter;
  ops->get_parameter = encoder_get_parameter;
  ops->init = encoder_init;
  ops->encode = ::encode;
  ops->destroy = encoder_destroy;
}

error_code aac_encoder_set_frame_length(audio_codec_t *codec, uint32_t samples) {
  if ((codec->id != AUDIO_CODEC_AAC && codec->id != AUDIO_CODEC_AAC_ELD) || codec->state == nullptr)
    return ERROR_INVALID_ARGUMENT;
  if (samples != 480 && samples != 512) return ERROR_INVALID_ARGUMENT;
  // Only stored here, so call it before init: the coder and the configuration take the length
  // there, while encode cuts its runs by this field from the next call on.
  state_of(codec)->frame_length = samples;
  return ERROR_SUCCESS;
}
