// Tones, key sounds and the mixed-in source: the embedded WAV tones mixed
// into what the speaker plays, and an outside 16 kHz source mixed into
// both directions.

#include <cstring>

#include "base/audio/audio_resample.h"
#include <cstdlib>
#include "phone/media/components/audio/audio_private.h"
#include "phone/resources/presource.h"

namespace {

// Mixes the embedded 48 kHz tones into the 10 ms receive frame and feeds an outside 16 kHz source
// into two rings, one per direction. The tone in sas.cur_tone loops for as long as it stays set,
// while a key sound plays once on top of it. Tone numbers start at 1, so tone n takes its file
// from entry n - 1 here and keeps its state in sas.tones[n].
const char *const TONE_FILES[AUDIO_TONE_COUNT] = {
    "offhook.wav",      "secondary.wav",         "waiting.wav",        "busy.wav",
    "failed.wav",       "hold.wav",              "call_waiting.wav",   "digit.wav",
    "ringing.wav",      "ringing_slow.wav",      "ringing_fast.wav",   "ringing_triple.wav",
    "ringing_long.wav", "ringing_traditional.wav", "ringing_beep.wav", "ringing_percussive.wav",
    "pink_noise.wav"};
constexpr uint64_t WAV_HEADER = 44;
constexpr uint32_t TONE_FRAME = 480;  // 10 ms at the files' 48 kHz

// Count is set only after a complete read, so a tone that fails to load keeps its earlier count;
// add_tone_to_frame takes a zero count as nothing to play.
bool open_wav(audio_tone *tone, const char *file) {
  presource r;
  error_code err = presource_open(&r, "wavs", file);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PAUDIO, "Failed to open %s (%d)", file, err);
    return false;
  }
  uint64_t size = presource_size(&r);
  QZ_ASSERT(size > WAV_HEADER, "size > 0");
  // The header is 44 bytes and samples are 16-bit, so an even size means whole samples: 1004 bytes
  // give (1004 - 44) / 2 = 480, exactly one frame.
  QZ_ASSERT(size % 2 == 0, "0: Invalid WAV file");
  tone->samples = static_cast<int16_t *>(malloc(size - WAV_HEADER));
  if (!tone->samples) {
    QZ_ERROR(DEBUG_PAUDIO, "Out of memory opening %s", file);
    presource_close(&r);
    return false;
  }
  uint8_t header[WAV_HEADER];
  if (presource_read(&r, header, sizeof header) != static_cast<int64_t>(sizeof header)) {
    QZ_ERROR(DEBUG_PAUDIO, "Failed to skip WAV header (%s)", file);
    presource_close(&r);
    return false;
  }
  if (presource_read(&r, tone->samples, size - WAV_HEADER) != static_cast<int64_t>(size - WAV_HEADER)) {
    QZ_ERROR(DEBUG_PAUDIO, "Failed to read WAV (%s)", file);
    presource_close(&r);
    return false;
  }
  presource_close(&r);
  QZ_DEBUG(DEBUG_PAUDIO, "Opened %s", file);
  tone->count = static_cast<uint32_t>((size - WAV_HEADER) / 2);
  tone->position = 0;
  return true;
}

// Mixes 10 ms of the tone into the receive frame; false once a key sound
// has played to its end.
bool add_tone_to_frame(uint32_t n) {
  audio_tone *t = &sas.tones[n];
  if (!t->read) {
    // Set before the load, so a file that fails is tried once and not again on each frame.
    t->read = true;
    open_wav(t, TONE_FILES[n - 1]);
  }
  audio_frame_t *frame = &sas.rx.frame;
  QZ_LOG(DEBUG_PAUDIO, 5, "Add tone %ti (sr=%lu)", static_cast<ptrdiff_t>(n),
         static_cast<unsigned long>(frame->sample_rate));
  int16_t buffer[TONE_FRAME] = {0};
  if (t->count == 0) return false;
  uint32_t filled = 0;
  if (n == AUDIO_TONE_KEY) {
    // A key sound does not wrap within a frame; the rest of the buffer stays silent. With 1200
    // samples the takes are 480, 480 and 240, and the last brings the position back to 0, which
    // the return value reads as the end.
    uint32_t take = t->count - t->position < TONE_FRAME ? t->count - t->position : TONE_FRAME;
    memcpy(buffer, t->samples + t->position, take * 2);
    t->position = (t->position + take) % t->count;
  } else {
    // Wraps as often as needed to fill the frame: a 1000-sample tone at position 960 gives 40
    // samples, then 440 from its start.
    while (filled < TONE_FRAME) {
      uint32_t left = t->count - t->position;
      uint32_t take = TONE_FRAME - filled < left ? TONE_FRAME - filled : left;
      memcpy(buffer + filled, t->samples + t->position, take * 2);
      filled += take;
      t->position = (t->position + take) % t->count;
    }
  }
  audio_frame_t src;
  audio_make(&src, 48000, TONE_FRAME, buffer);
  if (frame->sample_rate != 48000) {
    int16_t converted[AUDIO_RX_FRAME_SAMPLES] = {0};
    audio_frame_t out;
    audio_make(&out, frame->sample_rate, frame->number_of_samples, converted);
    // If resampling fails, this frame goes without the tone, but the position has already moved
    // on.
    if (audio_resample(&out, &src) == ERROR_SUCCESS) audio_mix(frame, &out);
  } else {
    audio_mix(frame, &src);
  }
  return n != AUDIO_TONE_KEY || t->position != 0;
}

}  // namespace

// Only found at start; each is read in at its first play: the seventeen
// files held 5 MB of a client that had played none of them.
bool audio_load_tones() {
  for (uint32_t i = 0; i < AUDIO_TONE_COUNT; i++) {
    presource r;
    const error_code err = presource_open(&r, "wavs", TONE_FILES[i]);
    if (err != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_PAUDIO, "Failed to open %s (%d)", TONE_FILES[i], err);
      return false;
    }
    presource_close(&r);
  }
  return true;
}

void audio_rewind_tone(uint32_t tone) {
  if (tone >= 1 && tone <= AUDIO_TONE_COUNT) sas.tones[tone].position = 0;
}

// A key passed in only restarts the key sound, cutting off one still playing; its first samples
// are mixed by the next call that brings AUDIO_KEY_NONE.
void audio_main_play_tone(int32_t key) {
  uint32_t tone = sas.cur_tone;
  if (tone >= 1 && tone <= AUDIO_TONE_COUNT) add_tone_to_frame(tone);
  if (key != AUDIO_KEY_NONE) {
    sas.key_playing = true;
    audio_rewind_tone(AUDIO_TONE_KEY);
    return;
  }
  if (!sas.key_playing) return;
  sas.key_playing = add_tone_to_frame(AUDIO_TONE_KEY);
  if (sas.key_playing) return;
  // Stream setup decides whether the component may now go idle.
  os_cond_obtain(&sas.lock);
  // Tested under the lock because audio_play_dtmf queues keys and sets running under it, so a key
  // arriving now is either seen here or queued afterwards.
  if (!sas.tx.open.valid && !sas.rx.open.valid && sas.cur_tone == AUDIO_TONE_NONE && audio_key_queue_empty() &&
      sas.running) {
    sas.streams_changed = true;
    audio_wake_locked();
  }
  os_cond_release(&sas.lock);
}

bool audio_play_dtmf(int32_t key) {
  os_cond_obtain(&sas.lock);
  auto *item = static_cast<audio_key_item *>(audio_queue_alloc(&sas.key_queue));
  if (item) {
    item->key = key;
    ts_queue_push_i(&sas.key_queue, item);
    sas.running = true;
    audio_wake_locked();
  } else {
    QZ_WARN(DEBUG_PAUDIO, "Failed to write to DTMF pipe");
  }
  os_cond_release(&sas.lock);
  return true;
}

void audio_zav_set_streaming(bool on) {
  os_cond_obtain(&sas.lock);
  sas.zav_on = on;
  sas.streams_changed = true;
  // Emptied on each switch, so samples left from an earlier run are not mixed in later.
  audio_sample_ringbuf_clear(&sas.zav_local);
  audio_sample_ringbuf_clear(&sas.zav_remote);
  audio_wake_locked();
  os_cond_release(&sas.lock);
}

void audio_zav_write(const int16_t *samples, size_t count) {
  os_cond_obtain(&sas.lock);
  size_t dropped = 0;
  if (audio_sample_ringbuf_write_destructive(&sas.zav_local, samples, count, &dropped) != ERROR_SUCCESS)
    QZ_WARN(DEBUG_PAUDIO, "Zav write local ringbuf error");
  // Each ring gets its own copy, since reading a ring uses up its samples and the two are drained
  // separately.
  if (audio_sample_ringbuf_write_destructive(&sas.zav_remote, samples, count, &dropped) != ERROR_SUCCESS)
    QZ_WARN(DEBUG_PAUDIO, "Zav write remote ringbuf error");
  audio_wake_locked();
  os_cond_release(&sas.lock);
}

void audio_mix_zav_output(audio_frame_t *frame, audio_sample_ringbuf_t *ring, audio_resampler_dynamic_t *resampler) {
  if (!sas.zav_on || frame->number_of_samples == 0) return;
  size_t readable = 0;
  // A block is 160 samples, 10 ms at 16 kHz. With only 100 readable nothing is taken, and they
  // wait in the ring for more.
  if (audio_sample_ringbuf_n_readable(ring, &readable) != ERROR_SUCCESS || readable < 160) return;
  int16_t in_samples[160];
  if (audio_sample_ringbuf_read_nonblocking(ring, in_samples, 160) != ERROR_SUCCESS) return;
  audio_frame_t in;
  audio_make(&in, 16000, 160, in_samples);
  int16_t out_samples[AUDIO_RX_FRAME_SAMPLES * 4] = {0};
  audio_frame_t out;
  audio_make(&out, frame->sample_rate, frame->number_of_samples, out_samples);
  error_code err = audio_resampler_dynamic_next(resampler, &in, &out);
  if (err != ERROR_SUCCESS) {
    QZ_LOG_RATELIMIT(&sas.rl_receive, DEBUG_PHONE, 2, "Zav resampler error: %d", err);
    return;
  }
  err = audio_mix(frame, &out);
  if (err != ERROR_SUCCESS) QZ_LOG_RATELIMIT(&sas.rl_receive, DEBUG_PHONE, 2, "Zav mix error: %d", err);
}
