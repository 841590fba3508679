// The desktop audio io with ringers.

#include "phone/media/io/io_hollin.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/audio/audio_resampler.h"
#include "base/audio/audio_ringbuf.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io_audio.h"
#include "codecs/io/io_backend.h"

// Presents several backend devices as one audio io. The primary slot serves the owner's record and
// play callbacks; while playout_only_all_devices is on, a ringer thread opens other speakers, and
// the primary's play callback copies its sound into their ring buffers. Device lists come in
// through hollin_list_devices, which has to run before hollin_open can succeed. A lost primary or
// a newly chosen device is handled by closing and reopening. `lock` guards the open and free
// lists, which the owner's, ringer and device threads share, and the closing paths join the ringer
// thread first.
const char *io_hollin_device_io = "pulse";

namespace {

// At 48000 Hz a FRAME of 480 samples is 10 ms, so a RING holds ten frames or 100 ms.
enum : int { SLOTS = IO_MAX_DEVICES, RATE = 48000, FRAME = 480, RING = 4800 };

struct hollin_ctx;

// One backend device. Apart from the primary, a slot is in the free list, in the open list, or
// held by the one thread that is opening or closing it. Its ring is filled by the primary's play
// callback and emptied by its own; its resampler exists from before the open until after the
// close.
struct slot_t {
  int index;
  io_t io;
  io_audio_format_t format;
  audio_sample_ringbuf_t ring;
  bool mic_open, spk_open;
  device_id_t mic_sel, spk_sel;
  audio_resampler_dynamic_t resampler;
  bool has_resampler;
  hollin_ctx *ctx;
};

struct hollin_ctx {
  slot_t slots[SLOTS];
  slot_t *free_list[SLOTS];
  int n_free;
  slot_t *open_devices[SLOTS];  // the primary, when open, first
  int n_open;
  std::mutex lock;
  slot_t *primary;
  bool opened;
  std::atomic<bool> playout_only_all_devices, muted, ringer_muted;
  std::thread *ringer;
  std::atomic<bool> ringer_finished;
  // The ringer thread works on these copies, so it does not read spk_list, which belongs to the
  // owner's thread.
  device_list_t job_speakers;
  device_id_t job_primary_spk;
  io_audio_callback_t record_cb, play_cb;
  void *arg;
  bool spk_chosen, mic_chosen;
  device_id_t chosen_spk, chosen_mic;
  device_list_t spk_list, mic_list;
};

hollin_ctx *ctx_of(io_t *io) { return static_cast<hollin_ctx *>(io->priv); }

bool same_device(const device_id_t &a, const char *model, const char *id) {
  return strncmp(a.model, model, IO_DEVICE_TEXT_SIZE) == 0 && strncmp(a.id, id, IO_DEVICE_TEXT_SIZE) == 0;
}

int find_in(const device_list_t &list, const device_id_t &sel) {
  for (int i = 0; i < list.count && i < IO_MAX_DEVICES; i++)
    if (same_device(sel, list.devices[i].model, list.devices[i].id)) return i;
  return -1;
}

device_id_t selection_of(const device_entry_t &e) {
  device_id_t s{};
  memcpy(s.model, e.model, sizeof(s.model));
  memcpy(s.id, e.id, sizeof(s.id));
  s.model[sizeof(s.model) - 1] = s.id[sizeof(s.id) - 1] = '\0';
  return s;
}

// "io{N mic{...} spk{...}}" for log lines.
void describe(const hollin_ctx *c, const slot_t *s, bool closing, char *out, size_t size) {
  int n = snprintf(out, size, "io{%d", s->index);
  auto part = [&](const char *kind, bool open, const device_id_t &sel, const device_list_t &list) {
    if (!open || n < 0 || static_cast<size_t>(n) >= size) return;
    const int i = closing ? -1 : find_in(list, sel);
    if (i >= 0)
      n += snprintf(out + n, size - static_cast<size_t>(n), " %s{name='%s',uniq='%s'}", kind, list.devices[i].name,
                    sel.id);
    else
      n += snprintf(out + n, size - static_cast<size_t>(n), " %s{uniq='%s'}", kind, sel.id);
  };
  part("mic", s->mic_open || (!closing && s == c->primary), s->mic_sel, c->mic_list);
  part("spk", s->spk_open || !closing, s->spk_sel, c->spk_list);
  if (n >= 0 && static_cast<size_t>(n) + 2 <= size) strcat(out, "}");
}

// ---- callbacks (device threads)

void slot_record(void *arg, io_audio_frame_t *f) {
  auto *s = static_cast<slot_t *>(arg);
  hollin_ctx *c = s->ctx;
  if (s != c->primary) return;
  // Muting silences the frame but still delivers it, so the owner keeps receiving frames at the
  // same pace.
  if (c->muted.load()) audio_silence(f);
  c->record_cb(c->arg, f);
}

// The primary asks the owner for sound and, while ringing, spreads a 48000 Hz copy; another slot
// plays what the copies left in its ring. Each resampler therefore works in one direction: from
// the device's rate to 48000 Hz on the primary, the reverse on a ringer.
void slot_play(void *arg, io_audio_frame_t *f) {
  auto *s = static_cast<slot_t *>(arg);
  hollin_ctx *c = s->ctx;
  const bool ringing = c->playout_only_all_devices.load();
  if (s == c->primary) {
    c->play_cb(c->arg, f);
    // Done before the copy is taken, so the ringers receive silence as well.
    if (ringing && c->ringer_muted.load()) audio_silence(f);
    if (!ringing) return;
    int16_t mirror[FRAME];
    audio_frame_t m;
    audio_make(&m, RATE, FRAME, mirror);
    if (f->sample_rate == RATE && f->number_of_samples == FRAME)
      memcpy(mirror, f->samples, sizeof(mirror));
    else if (!s->has_resampler || audio_resampler_dynamic_next(&s->resampler, f, &m) != ERROR_SUCCESS ||
             m.number_of_samples != FRAME) {
      // A failed conversion may have changed `m`, so it is built anew and filled with silence; the
      // rings then still gain 480 samples per frame.
      audio_make(&m, RATE, FRAME, mirror);
      audio_silence(&m);
    }
    // Holding the lock keeps a slot from leaving the open list, and then being cleared by
    // close_slot, while its ring is written.
    std::lock_guard<std::mutex> g(c->lock);
    for (int i = 0; i < c->n_open; i++)
      if (c->open_devices[i] != s)
        audio_sample_ringbuf_write_destructive(&c->open_devices[i]->ring, mirror, FRAME, nullptr);
    return;
  }
  if (!ringing) {
    audio_silence(f);
    return;
  }
  int16_t tone[FRAME];
  size_t have = 0;
  // Takes a whole frame or none: with 300 samples waiting the output is silent, and they stay in
  // the ring until 480 are there.
  audio_sample_ringbuf_n_readable(&s->ring, &have);
  if (have < FRAME || audio_sample_ringbuf_read_nonblocking(&s->ring, tone, FRAME) != ERROR_SUCCESS) {
    audio_silence(f);
    return;
  }
  audio_frame_t t;
  audio_make(&t, RATE, FRAME, tone);
  if (f->sample_rate == RATE && f->number_of_samples == FRAME)
    memcpy(f->samples, tone, sizeof(tone));
  else if (!s->has_resampler || audio_resampler_dynamic_next(&s->resampler, &t, f) != ERROR_SUCCESS)
    audio_silence(f);
  // The ring may still hold sound written before the muting, so the flag is tested again here.
  if (c->ringer_muted.load()) audio_silence(f);
}

// ---- slots and lists (owner's thread unless said)

void setup_resampler(slot_t *s) {
  QZ_ASSERT(audio_resampler_dynamic_init(&s->resampler, AUDIO_RESAMPLER_SPEEX, 3) == ERROR_SUCCESS);
  s->has_resampler = true;
}

void release_resampler(slot_t *s) {
  if (!s->has_resampler) return;
  audio_resampler_dynamic_destroy(&s->resampler);
  s->has_resampler = false;
}

// Must be called without `lock`: the ringer thread takes it too, and the join would wait forever.
void wait_for_ringer(hollin_ctx *c) {
  if (c->ringer == nullptr) return;
  if (!c->ringer_finished.load()) QZ_INFO(DEBUG_IO, "Waiting for ringer thread...");
  c->ringer->join();
  delete c->ringer;
  c->ringer = nullptr;
}

// The caller holds the lock. Later entries move down one place, which keeps the primary first;
// taking index 1 out of 4 moves 2 pointers.
void remove_open(hollin_ctx *c, slot_t *s) {
  for (int i = 0; i < c->n_open; i++)
    if (c->open_devices[i] == s) {
      memmove(&c->open_devices[i], &c->open_devices[i + 1], sizeof(slot_t *) * static_cast<size_t>(c->n_open - i - 1));
      c->n_open--;
      return;
    }
}

// Closes one slot's device with the lock released; the slot is already
// out of the open list.
void close_slot(hollin_ctx *c, slot_t *s) {
  char d[1200];
  describe(c, s, true, d, sizeof(d));
  QZ_INFO(DEBUG_PAUDIO, "Closing %s", d);
  // The primary's play callback also takes `lock`, so holding it here could deadlock a close that
  // waits for running callbacks.
  error_code err = io_new_close(&s->io);
  io_set_parameter(&s->io, "ringing", "0");
  release_resampler(s);
  audio_sample_ringbuf_clear(&s->ring);
  std::lock_guard<std::mutex> g(c->lock);
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_PAUDIO, "Error closing device: %p{error}", &err);
  s->mic_open = s->spk_open = false;
  // The primary stays out of the free list, or the ringer thread could take it.
  if (s != c->primary) c->free_list[c->n_free++] = s;
}

// Takes slots from the end of the list, so the ringers close before the primary that feeds them.
// The lock is held just to pick one, and the list is read again after each close.
void close_devices(hollin_ctx *c, bool keep_primary) {
  wait_for_ringer(c);
  for (;;) {
    slot_t *s = nullptr;
    {
      std::lock_guard<std::mutex> g(c->lock);
      for (int i = c->n_open - 1; i >= 0; i--)
        if (!(keep_primary && c->open_devices[i] == c->primary)) {
          s = c->open_devices[i];
          remove_open(c, s);
          break;
        }
    }
    if (s == nullptr) return;
    close_slot(c, s);
  }
}

// Needs an empty open list and device lists already filled. A choice that is no longer listed is
// dropped and reported as an error, so the next attempt falls back to the preferred device.
// Speaker trouble gives ERROR_PLAYBACK and microphone trouble ERROR_RECORDING in these checks.
error_code open_primary(hollin_ctx *c) {
  QZ_ASSERT(c->n_open == 0 && c->primary != nullptr);
  if (c->spk_list.count == 0) {
    QZ_WARN(DEBUG_PAUDIO, "Trying to open primary device, but there are no speaker devices!");
    return ERROR_PLAYBACK;
  }
  if (c->mic_list.count == 0) {
    QZ_WARN(DEBUG_PAUDIO, "Trying to open primary device, but there are no microphone devices!");
    return ERROR_RECORDING;
  }
  if (c->spk_chosen && find_in(c->spk_list, c->chosen_spk) < 0) {
    QZ_WARN(DEBUG_PAUDIO, "Trying to open primary device, but the configured speaker device is invalid ('%s')!",
            c->chosen_spk.id);
    c->spk_chosen = false;
    return ERROR_PLAYBACK;
  }
  if (c->mic_chosen && find_in(c->mic_list, c->chosen_mic) < 0) {
    QZ_WARN(DEBUG_PAUDIO, "Trying to open primary device, but the configured capture device is invalid ('%s')!",
            c->chosen_mic.id);
    c->mic_chosen = false;
    return ERROR_RECORDING;
  }
  if (!c->spk_chosen) {
    c->chosen_spk = selection_of(c->spk_list.devices[c->spk_list.preferred_device]);
    c->spk_chosen = true;
  }
  if (!c->mic_chosen) {
    c->chosen_mic = selection_of(c->mic_list.devices[c->mic_list.preferred_device]);
    c->mic_chosen = true;
  }
  slot_t *p = c->primary;
  p->spk_sel = c->chosen_spk;
  p->mic_sel = c->chosen_mic;
  error_code err = io_set_parameter(&p->io, "playout_only", "0");
  if (err != ERROR_SUCCESS) return err;
  io_set_parameter(&p->io, "ringing", c->playout_only_all_devices.load() ? "1" : "0");
  err = io_set_device(&p->io, IO_DEVICE_SPEAKER, &p->spk_sel);
  if (err == ERROR_SUCCESS) err = io_set_device(&p->io, IO_DEVICE_MICROPHONE, &p->mic_sel);
  if (err != ERROR_SUCCESS) return err;
  // The callbacks may run as soon as the device opens, so the resampler has to exist first.
  setup_resampler(p);
  char d[1200];
  describe(c, p, false, d, sizeof(d));
  QZ_INFO(DEBUG_PAUDIO, "Opening primary audio IO: %s", d);
  err = io_new_open(&p->io);
  if (err != ERROR_SUCCESS) {
    release_resampler(p);
    return err;
  }
  std::lock_guard<std::mutex> g(c->lock);
  p->mic_open = p->spk_open = true;
  c->open_devices[c->n_open++] = p;
  return ERROR_SUCCESS;
}

// Runs on its own thread, so opening several speakers does not hold up the owner. A speaker that
// fails to open is logged and skipped, and the loop stops when no free slot is left.
void ringer_main(hollin_ctx *c) {
  pthread_setname_np(pthread_self(), "Ringer");
  int opened = 0;
  for (int i = 0; i < c->job_speakers.count && i < IO_MAX_DEVICES; i++) {
    const device_entry_t &e = c->job_speakers.devices[i];
    if (same_device(c->job_primary_spk, e.model, e.id)) continue;
    slot_t *s;
    {
      std::lock_guard<std::mutex> g(c->lock);
      if (c->n_free == 0) break;
      // Until it is put in a list again the slot belongs to this thread alone, so it can be set up
      // without the lock.
      s = c->free_list[--c->n_free];
    }
    error_code err = io_set_parameter(&s->io, "playout_only", "1");
    QZ_ASSERT(err == ERROR_SUCCESS, "Setting 'playout_only' failed: %p{error}", &err);
    io_set_parameter(&s->io, "ringing", "1");
    s->spk_sel = selection_of(e);
    err = io_set_device(&s->io, IO_DEVICE_SPEAKER, &s->spk_sel);
    QZ_ASSERT(err == ERROR_SUCCESS, "Setting speaker failed: %p{error}", &err);
    s->mic_open = s->spk_open = false;
    setup_resampler(s);
    char d[1200];
    snprintf(d, sizeof(d), "io{%d spk{name='%s',uniq='%s'}}", s->index, e.name, e.id);
    QZ_INFO(DEBUG_PAUDIO, "Opening ringer audio IO: %s", d);
    err = io_new_open(&s->io);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_IO, "Failed to open device %d '%s': %p{error}", i, e.name, &err);
      release_resampler(s);
    } else {
      s->spk_open = true;
      opened++;
    }
    std::lock_guard<std::mutex> g(c->lock);
    if (s->spk_open)
      c->open_devices[c->n_open++] = s;
    else
      c->free_list[c->n_free++] = s;
  }
  c->ringer_finished = true;
  QZ_INFO(DEBUG_PAUDIO, "Finished opening %d ringer devices", opened);
}

// Expects the primary to be the sole open device. With a single speaker there is nothing to do, as
// the primary already uses it. The thread keeps adding to the open list after this returns, so
// later changes to the devices must go through wait_for_ringer.
void open_ringers(hollin_ctx *c) {
  wait_for_ringer(c);
  QZ_ASSERT(c->primary->spk_open);
  QZ_ASSERT(c->n_open == 1);
  if (c->spk_list.count < 2) return;
  c->job_speakers = c->spk_list;
  c->job_primary_spk = c->primary->spk_sel;
  c->ringer_finished = false;
  c->ringer = new (std::nothrow) std::thread(ringer_main, c);
  if (c->ringer == nullptr) {
    const error_code err = ERROR_OUT_OF_MEMORY;
    QZ_ERROR(DEBUG_IO, "Failed to create ringer thread: %p{error}", &err);
  }
}

// On failure nothing is left open, but `opened` stays as it was, so hollin_list_devices can try
// again.
error_code reopen_all(hollin_ctx *c) {
  close_devices(c, false);
  error_code err = open_primary(c);
  if (err == ERROR_SUCCESS && c->playout_only_all_devices.load()) open_ringers(c);
  return err;
}

// Closes the open slots whose device of `type` left the list.
void drop_vanished(hollin_ctx *c, int type, const device_list_t &old_list, const device_list_t &new_list) {
  // Without this the ringer thread could add a slot for a vanished speaker after the search.
  wait_for_ringer(c);
  const bool spk = type == IO_DEVICE_SPEAKER;
  for (int i = 0; i < old_list.count && i < IO_MAX_DEVICES; i++) {
    const device_id_t gone = selection_of(old_list.devices[i]);
    if (find_in(new_list, gone) >= 0) continue;
    slot_t *s = nullptr;
    {
      std::lock_guard<std::mutex> g(c->lock);
      for (int k = 0; k < c->n_open; k++) {
        slot_t *o = c->open_devices[k];
        if (spk ? (o->spk_open && same_device(o->spk_sel, gone.model, gone.id))
                : (o->mic_open && same_device(o->mic_sel, gone.model, gone.id))) {
          s = o;
          remove_open(c, s);
          break;
        }
      }
    }
    if (s == nullptr) continue;
    char d[1200];
    describe(c, s, true, d, sizeof(d));
    QZ_INFO(DEBUG_PAUDIO, "Closing %s: %s %s gone", d, spk ? "spk" : "mic", gone.id);
    io_new_close(&s->io);
    release_resampler(s);
    std::lock_guard<std::mutex> g(c->lock);
    // One io carries both directions, so losing either device closes both; the cleared spk_open
    // then makes hollin_list_devices reopen the primary.
    s->mic_open = s->spk_open = false;
    if (s != c->primary) {
      c->free_list[c->n_free++] = s;
    } else if (spk) {
      // The choice is forgotten so that the reopening takes the new list's preferred device.
      c->spk_chosen = false;
    } else {
      c->mic_chosen = false;
    }
  }
}

// ---- operations

error_code hollin_destroy(io_t *io);

error_code hollin_create(io_t *io) {
  // The parentheses zero the counts, flags and pointers, which the code below relies on.
  auto *c = new (std::nothrow) hollin_ctx();
  if (c == nullptr) return ERROR_OUT_OF_MEMORY;
  io->priv = c;
  int made = 0;
  error_code err = ERROR_SUCCESS;
  for (; made < SLOTS; made++) {
    slot_t *s = &c->slots[made];
    s->index = made;
    s->ctx = c;
    err = io_create(&s->io, IO_TYPE_AUDIO_DUPLEX, io_hollin_device_io);
    if (err != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_PAUDIO, "io_create(%s): %p{error}", io_hollin_device_io, &err);
      break;
    }
    err = io_attach_audio_callback(&s->io, slot_record, slot_play, s, &s->format);
    if (err == ERROR_SUCCESS) {
      err = audio_sample_ringbuf_init(&s->ring, RING);
      if (err != ERROR_SUCCESS) QZ_ERROR(DEBUG_PAUDIO, "audio_sample_ringbuf_init: %p{error}", &err);
    } else {
      QZ_ERROR(DEBUG_PAUDIO, "io_attach_audio_callback: %p{error}", &err);
    }
    if (err != ERROR_SUCCESS) {
      // The failing slot cleans up after itself, because the loop below covers only the `made`
      // complete ones: a failure at index 3 leaves 0, 1 and 2 to it.
      io_destroy(&s->io);
      break;
    }
    c->free_list[c->n_free++] = s;
  }
  if (err != ERROR_SUCCESS) {
    for (int i = 0; i < made; i++) {
      io_destroy(&c->slots[i].io);
      audio_sample_ringbuf_destroy(&c->slots[i].ring);
    }
    delete c;
    io->priv = nullptr;
    return err;
  }
  // Slot 0 is the primary for good.
  for (int i = 0; i < c->n_free; i++)
    if (c->free_list[i] == &c->slots[0]) {
      c->free_list[i] = c->free_list[--c->n_free];
      break;
    }
  c->primary = &c->slots[0];
  return ERROR_SUCCESS;
}

error_code hollin_attach(io_t *io, io_audio_callback_t record, io_audio_callback_t play, void *arg,
                         io_audio_format_t *format) {
  hollin_ctx *c = ctx_of(io);
  // slot_record and slot_play call these pointers without a test, so they must be set before
  // hollin_open.
  c->record_cb = record;
  c->play_cb = play;
  c->arg = arg;
  if (format != nullptr) *format = c->primary->format;
  return ERROR_SUCCESS;
}

error_code hollin_open(io_t *io) {
  hollin_ctx *c = ctx_of(io);
  error_code err = open_primary(c);
  if (err == ERROR_SUCCESS && c->playout_only_all_devices.load()) open_ringers(c);
  // Set even when the open failed, so a later hollin_list_devices tries again with the new list.
  c->opened = true;
  return err;
}

error_code hollin_close(io_t *io) {
  hollin_ctx *c = ctx_of(io);
  close_devices(c, false);
  QZ_ASSERT(c->n_open == 0, "dlist_empty(&ctx->open_devices): ");
  c->opened = false;
  return ERROR_SUCCESS;
}

error_code hollin_destroy(io_t *io) {
  hollin_ctx *c = ctx_of(io);
  if (c == nullptr) return ERROR_SUCCESS;
  wait_for_ringer(c);
  // Goes over the slots and not the lists, so the primary and the free slots are included. Each io
  // goes first, since its callbacks use the ring and the resampler.
  for (slot_t &s : c->slots) {
    io_destroy(&s.io);
    audio_sample_ringbuf_destroy(&s.ring);
    release_resampler(&s);
  }
  delete c;
  io->priv = nullptr;
  return ERROR_SUCCESS;
}

error_code hollin_list_devices(io_t *io, int type, device_list_t *list) {
  hollin_ctx *c = ctx_of(io);
  if (type != IO_DEVICE_SPEAKER && type != IO_DEVICE_MICROPHONE) return ERROR_INVALID_ARGUMENT;
  error_code err = io_list_devices(&c->primary->io, type, list);
  if (err != ERROR_SUCCESS) return err;
  device_list_t &stored = type == IO_DEVICE_SPEAKER ? c->spk_list : c->mic_list;
  // Compares with the stored list, so it comes before the overwrite; the reopening comes after it,
  // since open_primary reads the new list.
  if (c->primary->spk_open) drop_vanished(c, type, stored, *list);
  stored = *list;
  if (c->opened && !c->primary->spk_open) reopen_all(c);
  return ERROR_SUCCESS;
}

error_code hollin_set_device(io_t *io, int type, const device_id_t *sel) {
  hollin_ctx *c = ctx_of(io);
  if (type != IO_DEVICE_SPEAKER && type != IO_DEVICE_MICROPHONE) return ERROR_INVALID_ARGUMENT;
  const bool spk = type == IO_DEVICE_SPEAKER;
  if (find_in(spk ? c->spk_list : c->mic_list, *sel) < 0) {
    QZ_WARN(DEBUG_PAUDIO, spk ? "set_device with invalid spk device: '%s'" : "set_device with invalid mic device: '%s'",
            sel->id);
    return ERROR_SUCCESS;
  }
  bool &chosen = spk ? c->spk_chosen : c->mic_chosen;
  device_id_t &current = spk ? c->chosen_spk : c->chosen_mic;
  const bool open = spk ? c->primary->spk_open : c->primary->mic_open;
  // Repeating the current choice does nothing only while the device is open; a closed one goes on
  // to the reopening.
  if (chosen && same_device(current, sel->model, sel->id) && open) return ERROR_SUCCESS;
  current = *sel;
  chosen = true;
  if (c->opened) return reopen_all(c);
  return ERROR_SUCCESS;
}

bool primary_only(const char *name) {
  static const char *const names[] = {"microphone_system_mute", "speaker_system_mute", "clipping_stats",
                                      "qzloop", "ploop_message_queue", "ploop_message_id"};
  for (const char *n : names)
    if (strcmp(name, n) == 0) return true;
  return false;
}

// A parameter for the devices: the primary's alone, or every open one's
// while ringing.
template <typename Set>
error_code to_devices(hollin_ctx *c, const char *name, Set set) {
  if (primary_only(name) || !c->playout_only_all_devices.load()) return set(&c->primary->io);
  // The io pointers are copied under the lock and used after it, so a slow device does not block
  // the primary's play callback.
  io_t *targets[SLOTS];
  int n;
  {
    std::lock_guard<std::mutex> g(c->lock);
    n = c->n_open;
    for (int i = 0; i < n; i++) targets[i] = &c->open_devices[i]->io;
  }
  if (n == 0) return ERROR_NOT_OPEN;
  for (int i = 0; i < n; i++) {
    error_code err = set(targets[i]);
    if (err != ERROR_SUCCESS) return err;
  }
  return ERROR_SUCCESS;
}

// "1" and "2" are true; null, "0" and text without a leading number, such as "true", are false, as
// atoi gives 0.
bool truth(const char *value) { return value != nullptr && atoi(value) != 0; }

error_code hollin_set_parameter(io_t *io, const char *name, const char *value) {
  hollin_ctx *c = ctx_of(io);
  if (strcmp(name, "microphone") == 0 || strcmp(name, "speaker") == 0) QZ_ASSERT(0, "must use io_set_device()");
  if (strcmp(name, "playout_only_all_devices") == 0) {
    const bool on = truth(value);
    // A repeated value stops here, since open_ringers asserts that only the primary is open.
    if (on == c->playout_only_all_devices.load()) return ERROR_SUCCESS;
    c->playout_only_all_devices = on;
    io_set_parameter(&c->primary->io, "ringing", on ? "1" : "0");
    // Turning it off closes the ringers and keeps the primary running. Turning it on with the
    // primary closed only sets the flag; hollin_open or reopen_all then starts the ringers.
    if (!on)
      close_devices(c, true);
    else if (c->primary->spk_open)
      open_ringers(c);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "ringer_muted") == 0) {
    c->ringer_muted = truth(value);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "muted") == 0) {
    c->muted = truth(value);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "sample_rate") == 0) return ERROR_SUCCESS;
  return to_devices(c, name, [&](io_t *d) { return io_set_parameter(d, name, value); });
}

error_code hollin_set_parameter_pointer(io_t *io, const char *name, void *pointer) {
  return to_devices(ctx_of(io), name, [&](io_t *d) { return io_set_parameter_pointer(d, name, pointer); });
}

// While several devices may be open there is no single answer, so only the primary_only names can
// be read then.
error_code hollin_get_parameter(io_t *io, const char *name, void *buffer, size_t size) {
  hollin_ctx *c = ctx_of(io);
  if (primary_only(name) || !c->playout_only_all_devices.load())
    return io_get_parameter(&c->primary->io, name, buffer, size);
  if (strcmp(name, "speakers") == 0 || strcmp(name, "microphones") == 0) QZ_ASSERT(0, "must use io_list_devices()");
  return ERROR_NOT_SUPPORTED;
}

}  // namespace

// The slots' own backend is created by the name in io_hollin_device_io, which must not be
// "hollin", or hollin_create would end up calling itself.
QZ_INITDATA(io_hollin_register) {
  io_ops_t ops{};
  ops.nice_name = "Hollin audio wrapper";
  ops.name = "hollin";
  ops.io_create = hollin_create;
  ops.io_open = hollin_open;
  ops.io_close = hollin_close;
  ops.io_destroy = hollin_destroy;
  ops.io_set_parameter = hollin_set_parameter;
  ops.io_get_parameter = hollin_get_parameter;
  ops.io_attach_audio_callback = hollin_attach;
  ops.io_list_devices = hollin_list_devices;
  ops.io_set_device = hollin_set_device;
  ops.io_set_parameter_pointer = hollin_set_parameter_pointer;
  io_register(&ops);
}
