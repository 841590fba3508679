#pragma once
// The registered H.264 decoders as the decoder-front fuzzers drive them:
// one byte of the input picks the codec id, Lync units, the threading
// method, asynchronous next(), the frame-check mode and scalable units.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/qzc/os/block_task.h"
#include "base/qzc/os/cpu_set.h"
#include "base/qzc/os/qz_thread.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h264/common/h264_processor_idle.h"
#include "codecs/video/h264/decoder/h264_decoder.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_codec_memory.h"

// The decoder's own limits, set low: a picture of at most 48 macroblocks
// (128x96, or QCIF's width or height with fewer rows or columns: 176x64,
// 64x144) and a few pictures per input reach every parser and every
// threading method as a full-size stream does, with four rows or more to
// share between workers, for far less time per input. Four pictures hold
// an intra picture, its references and a marking that drops one; beyond
// that a mutated input mostly repeats slices the first ones decoded.
constexpr int H264_FUZZ_MAX_WIDTH = 176;
constexpr int H264_FUZZ_MAX_HEIGHT = 144;
constexpr int H264_FUZZ_MAX_MACROBLOCKS = 48;
constexpr uint64_t H264_FUZZ_MAX_PICTURES = 4;
// Units per input, for inputs of many units that never end a picture
// (parameter sets, SEI, slices of one picture).
constexpr int H264_FUZZ_MAX_UNITS = 48;

// Decoders kept for the process, one for each settings an input asked
// for, the least recently used going first once all are taken: a change of
// flavour between inputs then takes a kept decoder, as a repeat does, and
// the decoder's construction neither costs every sixth input nor tells the
// fuzzer of new paths that only follow which input came before. Enough for
// every settings of one forced threading method in one session.
constexpr int H264_FUZZ_KEPT_DECODERS = 24;

// Threads the harness starts once and lends out: slot 0 is this thread,
// the block-task threads take the next two, and each kept decoder has two
// slots of its own for its workers. A worker is a thread parked between
// inputs, so no input pays for making and ending system threads.
constexpr int H264_FUZZ_WORKER_CPU = 3;
constexpr int H264_FUZZ_THREADS = H264_FUZZ_WORKER_CPU + 2 * H264_FUZZ_KEPT_DECODERS;

inline void h264_fuzz_threads() {
  qz_cpu_set cpus;
  qz_cpu_set_init(&cpus);
  for (int i = 0; i < H264_FUZZ_THREADS; i++) qz_cpu_set_set(&cpus, i, true);
  qz_thread_init_params params{QZ_THREAD_TYPE_PREFORK, false, H264_FUZZ_THREADS, &cpus, "fuzz"};
  const error_code err = qz_thread_init_ext(&params);
  qz_cpu_set_destroy(&cpus);
  if (err != ERROR_SUCCESS) {
    fprintf(stderr, "the harness's threads did not start (%d)\n", static_cast<int>(err));
    abort();
  }
}

inline void h264_fuzz_block_tasks();

// A decoder's block (7 MB at the harness's size, two to an arena's page)
// comes from the arenas, which are huge pages of their own: room for every
// kept decoder, and some more, so that the blocks of new decoders still
// fit among the holes that the ones they replace left. Within an input a
// decoder takes pages for its scalable layers and for pictures beyond its
// block, all back by its reset. No more than that: the leak check at the
// process's end reads the whole pool, a few seconds once it holds every
// kept decoder.
constexpr int H264_FUZZ_ARENA_PAGES = H264_FUZZ_KEPT_DECODERS / 2 + 4;
constexpr int H264_FUZZ_HUGE_PAGES = H264_FUZZ_ARENA_PAGES + 8;

// A fuzzer keeps its own processor busy, and a threaded decoder on busy
// processors decodes alone: unreadable times count as free, so every
// threading method runs its workers.
inline bool h264_fuzz_processors_unread(const cpu_set_t *, h264_processor_times_t *) { return false; }

// Each program includes this once: the pool must come before any block.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_codec_memory(H264_FUZZ_HUGE_PAGES, H264_FUZZ_ARENA_PAGES);
  // The decoder tells of every damaged picture and unit at information
  // level, which most inputs are: formatting those lines cost more than
  // parsing the units. Warnings and errors are still formatted.
  fuzz_log::quiet(DEBUG_LEVEL_WARNING);
  h264_set_processor_times_reader(h264_fuzz_processors_unread);
  h264_fuzz_threads();
  h264_fuzz_block_tasks();
  return 0;
}

// H264_FUZZ_METHOD (0 to 3) holds every input to one threading method, so
// that each method's faults and speed can be found on their own; unset,
// the input's flavour byte picks it.
inline int h264_fuzz_forced_method() {
  static const int forced = [] {
    const char *v = getenv("H264_FUZZ_METHOD");
    return v && v[0] >= '0' && v[0] <= '3' && !v[1] ? v[0] - '0' : -1;
  }();
  return forced;
}

// The threading method of an input: the forced one, else bits 2-3.
inline int h264_fuzz_method(uint8_t flavour) {
  const int forced = h264_fuzz_forced_method();
  return forced >= 0 ? forced : (flavour >> 2) & 3;
}

// What init fixes for an input's flavour: the codec id, Lync units,
// scalable units, the frame-check mode (1, which aborts in tests, reads as
// 3), the threading method and asynchronous next().
struct h264_fuzz_settings {
  uint32_t id;
  bool lync, svc;
  int frame_check;
  int method;
  bool async;
  bool operator==(const h264_fuzz_settings &) const = default;
};

// bit 0 "qzv", bit 1 Lync, bits 2-3 threading method, bit 4 asynchronous,
// bits 5-6 frame-check mode, bit 7 scalable units. `method` other than -1
// replaces bits 2-3.
inline h264_fuzz_settings h264_fuzz_settings_of(uint8_t flavour, int method = -1) {
  if (method < 0) method = h264_fuzz_method(flavour);
  const int frame_check = (flavour >> 5) & 3;
  return {flavour & 1 ? VIDEO_CODEC_QZV : VIDEO_CODEC_H264, (flavour & 2) != 0, (flavour & 128) != 0,
          frame_check == 1 ? 3 : frame_check, method, method == 3 && (flavour & 16) != 0};
}

struct h264_fuzz_decoder {
  video_codec_t codec{};
  h264_fuzz_settings settings;
  bool async = false;
  bool ready = false;

  // `workers`: the first of the two slots its workers take.
  h264_fuzz_decoder(const h264_fuzz_settings &s, int workers) : settings(s), async(s.async) {
    if (video_decoder_create(&codec, s.id) != ERROR_SUCCESS) return;
    if (s.lync) video_decoder_set_parameter(&codec, "lync", "1");
    if (s.svc) video_decoder_set_parameter(&codec, "svc_allowed", "1");
    const char check[] = {static_cast<char>('0' + s.frame_check), 0};
    video_decoder_set_parameter(&codec, "frame_check_sei", check);
    codec_config_t size{};
    codec_param_t &p = size.params[size.count++];
    p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    p.value.image_size = {uint32_t{H264_FUZZ_MAX_WIDTH} << 16 | H264_FUZZ_MAX_HEIGHT, 30, 0};
    video_decoder_configure(&codec, &size);
    // Before init the private record is the configuration: the frame size
    // limit has no parameter that lowers it.
    static_cast<h264_decoder_config_t *>(codec.priv)->alloc_frame_size_limit = H264_FUZZ_MAX_MACROBLOCKS;
    if (s.method == 3) {
      video_decoder_set_block_tasks(&codec, pool(), s.async ? 1 : 0);
    } else if (s.method != 0) {
      video_decoder_set_parameter(&codec, "threading_method", s.method == 1 ? "1" : "2");
      qz_cpu_set cpus;
      qz_cpu_set_init(&cpus);
      qz_cpu_set_set(&cpus, workers, true);
      qz_cpu_set_set(&cpus, workers + 1, true);
      video_decoder_set_cpus(&codec, &cpus);
      qz_cpu_set_destroy(&cpus);
    }
    if (video_decoder_init(&codec) != ERROR_SUCCESS) return;
    limit();
    ready = true;
  }
  ~h264_fuzz_decoder() { video_decoder_destroy(&codec); }
  h264_fuzz_decoder(const h264_fuzz_decoder &) = delete;
  h264_fuzz_decoder &operator=(const h264_fuzz_decoder &) = delete;

  h264_decode_context_t *ctx() { return reinterpret_cast<h264_decode_context_t *>(codec.priv); }

  // The picture size the context itself refuses beyond; a reset restores
  // the context's defaults.
  void limit() {
    ctx()->max_width = H264_FUZZ_MAX_WIDTH;
    ctx()->max_height = H264_FUZZ_MAX_HEIGHT;
  }

  // Ends an input as a new stream would: the picture in progress is
  // finished and shown, then nothing of the input is left.
  bool reset() {
    if (!ready || h264_decoder_reset(&codec) != ERROR_SUCCESS) return ready = false;
    limit();
    return true;
  }

  // Enough pictures for this input (read only where next() parsed them).
  bool pictures_done() { return !async && ctx()->pictures_finished >= H264_FUZZ_MAX_PICTURES; }

  // Asynchronous next() parses on block tasks: waits (at most 10 s) until
  // they have released every lump up to `last`, woken by each release.
  bool wait_consumed(lump_stream_t *stream, uint64_t last) {
    if (!async) return true;
    const qz_time deadline = time_internal_clock() + qz_dur_from_secs(10);
    os_cond_obtain(&stream->cond);
    bool done = stream->lump_start >= last;
    while (!done && os_cond_wait_timeout(&stream->cond, deadline) != ERROR_TIMEOUT) done = stream->lump_start >= last;
    done = stream->lump_start >= last;
    os_cond_release(&stream->cond);
    return done;
  }

  // Two block-task threads shared by every run.
  static block_task_pool *pool() {
    static std::vector<uint8_t> memory(1 << 16);
    static block_task_pool p{};
    static block_task_thread threads[2];
    static bool started = [] {
      block_task_init(&p, memory.data(), memory.size());
      for (auto &t : threads) block_task_thread_create(&p, &t, -1);
      return true;
    }();
    (void)started;
    return &p;
  }
};

// The process's kept decoders, each reset since its last input: one with
// the settings asked for, else a new one in the place of the least
// recently used (or of one whose reset failed). They live in place: a
// heap block kept past its input has libFuzzer run that input once more
// to look for a leak.
struct h264_fuzz_decoders {
  std::optional<h264_fuzz_decoder> kept[H264_FUZZ_KEPT_DECODERS];
  uint64_t used[H264_FUZZ_KEPT_DECODERS] = {};
  uint64_t clock = 0;

  static h264_fuzz_decoders &process() {
    static h264_fuzz_decoders decoders;
    return decoders;
  }

  // Where a new decoder goes: an empty place, or one whose reset failed,
  // else that of the least recently used.
  int free_place() const {
    int found = 0;
    for (int i = 0; i < H264_FUZZ_KEPT_DECODERS; i++) {
      if (!kept[i] || !kept[i]->ready) return i;
      if (used[i] < used[found]) found = i;
    }
    return found;
  }

  // The least recently used kept decoder other than the one at `but`; -1
  // if there is none.
  int oldest_other(int but) const {
    int found = -1;
    for (int i = 0; i < H264_FUZZ_KEPT_DECODERS; i++)
      if (i != but && kept[i] && (found < 0 || used[i] < used[found])) found = i;
    return found;
  }

  h264_fuzz_decoder *take(const h264_fuzz_settings &settings) {
    for (int i = 0; i < H264_FUZZ_KEPT_DECODERS; i++)
      if (kept[i] && kept[i]->ready && kept[i]->settings == settings) {
        used[i] = ++clock;
        return &*kept[i];
      }
    const int place = free_place();
    for (;;) {
      kept[place].reset();  // its workers go back before the new one takes their slots
      kept[place].emplace(settings, H264_FUZZ_WORKER_CPU + 2 * place);
      if (kept[place]->ready) break;
      // Blocks of other sizes can leave the arenas with room for this one
      // in none of their holes: the oldest others go until it fits.
      const int other = oldest_other(place);
      if (other < 0) break;
      kept[other].reset();
    }
    used[place] = ++clock;
    return &*kept[place];
  }
};

// A stream kept for the process: each input starts it anew and attaches
// it, with the input's own picture callback, to a kept decoder.
struct h264_fuzz_session {
  std::vector<uint8_t> ring;
  std::vector<lump_t> lumps;
  uint32_t max_lump;
  lump_stream_t stream{};
  h264_fuzz_decoder *decoder = nullptr;

  h264_fuzz_session(size_t ring_size, size_t count, uint32_t max) : ring(ring_size), lumps(count), max_lump(max) {}

  h264_fuzz_decoder *begin(const h264_fuzz_settings &settings, video_decoded_image_callback image = nullptr,
                           void *user = nullptr) {
    stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), max_lump, lumps.data(), lumps.size());
    decoder = h264_fuzz_decoders::process().take(settings);
    video_decoder_attach_stream(&decoder->codec, &stream, image, nullptr, user);
    return decoder->ready ? decoder : nullptr;
  }

  // The input's last picture reaches its callback here, and the decoder is
  // kept as a new stream finds it.
  void end() {
    if (decoder) decoder->reset();
    decoder = nullptr;
    stream_destroy(&stream);
  }
};

// The block-task threads take their slots before any decoder's workers.
inline void h264_fuzz_block_tasks() { h264_fuzz_decoder::pool(); }

// Where the unit from `pos` ends: the next start code, or the input's end.
// The harness's own scan, left untraced: its compares of every byte with
// 0 and 1 would fill the fuzzer's table of compares.
FUZZ_UNTRACED inline size_t h264_fuzz_unit_end(const uint8_t *data, size_t size, size_t pos) {
  size_t end = pos + 1;
  while (end + 2 < size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1)) end++;
  return end + 2 >= size ? size : end;
}

// Annex B bytes split at start codes into units of at most `max` bytes,
// each handed to `unit`, until it returns false.
template <typename Unit>
void h264_fuzz_units(const uint8_t *data, size_t size, size_t max, Unit unit) {
  size_t pos = 0;
  while (pos < size) {
    const size_t end = h264_fuzz_unit_end(data, size, pos);
    size_t length = end - pos;
    if (length > max) length = max;
    if (!unit(data + pos, length)) return;
    pos = end + 3;
  }
}

// One unit into the next lump of the stream; its index.
inline uint64_t h264_fuzz_put_lump(lump_stream_t *stream, const uint8_t *data, size_t length) {
  stream_wait_for_lump_space(stream);
  const uint64_t index = lump_next(stream);
  lump_t *lump = stream_lump(stream, index);
  memcpy(lump->data, data, length);
  lump->end_bit = static_cast<uint32_t>(length * 8);
  return index;
}
