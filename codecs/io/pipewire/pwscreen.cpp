// The screen back end "pwscreen": the newest picture of a PipeWire video
// node per input_image, converted once from the node's mapped buffer into
// the caller's I420 picture (scaled first only when larger than 1920x1088).
// Under Wayland a desktop portal picks the node and hands over the
// connection; nothing here talks to the portal.

#include "codecs/io/pipewire/pwscreen.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/image/image_convert.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/io/desktop/xscreen.h"
#include "codecs/io/io_backend.h"

namespace {

// Captures a PipeWire node through a thread loop that belongs to the handle.
// pwscreen_set_parameter names the node, then pwscreen_open starts the loop and connects a stream.
// From there the callbacks run on the loop's thread: on_param_changed records the format,
// on_process keeps the newest buffer, and pwscreen_input_image takes that buffer, converts it and
// gives it back. Both sides share pwscreen_t under the loop lock. disconnect undoes any stage of
// opening, so failed opens, close and destroy all go through it.
constexpr int kMaxWidth = 1920, kMaxHeight = 1088;

// Guards g_remote_fd, so that pwscreen_set_remote cannot close the descriptor while pwscreen_open
// duplicates it.
std::mutex g_remote_lock;
// The connection for later opens, shared by all handles; -1 means the default daemon.
int g_remote_fd = -1;

struct pwscreen_t {
  uint32_t node;
  // Kept apart from node, so that no id has to stand for "not set".
  bool node_set;
  // Non-null exactly while the handle is open; open, capture and disconnect all test it.
  pw_thread_loop *loop;
  pw_context *context;
  pw_core *core;
  pw_stream *stream;
  spa_hook core_listener;
  spa_hook stream_listener;
  spa_video_info_raw format;
  bool have_format;
  // The newest filled buffer, kept until input_image takes it.
  pw_buffer *held;
  // The stream or the daemon failed: no picture will come.
  bool failed;
  // I420 scratch picture at source size, used only when scaling. It grows on demand, survives a
  // close and is freed in pwscreen_destroy.
  uint8_t *full;
  size_t full_size;
};

pwscreen_t *state(io_t *io) { return io_priv<pwscreen_t>(io); }

void on_process(void *data) {
  auto *s = static_cast<pwscreen_t *>(data);
  pw_buffer *newest = nullptr;
  // Only the newest picture is worth converting: older ones go straight back.
  while (pw_buffer *b = pw_stream_dequeue_buffer(s->stream)) {
    // With A, B and C waiting, A and B go back to the stream and C remains.
    if (newest != nullptr) pw_stream_queue_buffer(s->stream, newest);
    newest = b;
  }
  if (newest == nullptr) return;
  // A picture that nobody fetched is replaced. Giving it back keeps the stream from running out of
  // buffers when input_image is called slowly.
  if (s->held != nullptr) pw_stream_queue_buffer(s->stream, s->held);
  s->held = newest;
  // Wakes the wait in pwscreen_input_image; false means that this thread does not wait for an
  // answer.
  pw_thread_loop_signal(s->loop, false);
}

void on_remove_buffer(void *data, pw_buffer *b) {
  auto *s = static_cast<pwscreen_t *>(data);
  // The stream is about to release this buffer, so it is forgotten rather than queued again.
  if (s->held == b) s->held = nullptr;
}

void on_state_changed(void *data, pw_stream_state, pw_stream_state now, const char *error) {
  auto *s = static_cast<pwscreen_t *>(data);
  // Being unconnected counts as the end only once a format has arrived; before that it may simply
  // be the state before connecting.
  if (now == PW_STREAM_STATE_ERROR || (now == PW_STREAM_STATE_UNCONNECTED && s->have_format)) {
    QZ_ERROR(DEBUG_IO, "PipeWire stream ended: %s", error != nullptr ? error : "unconnected");
    s->failed = true;
    pw_thread_loop_signal(s->loop, false);
  }
}

bool format_taken(uint32_t format) {
  // All four have 4 bytes per pixel, which convert relies on. A new entry must also be offered in
  // pwscreen_open and sorted into the BGR or RGB branch of convert.
  return format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA || format == SPA_VIDEO_FORMAT_RGBx ||
         format == SPA_VIDEO_FORMAT_RGBA;
}

void on_param_changed(void *data, uint32_t id, const spa_pod *param) {
  auto *s = static_cast<pwscreen_t *>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  uint32_t media_type = 0, media_subtype = 0;
  spa_video_info_raw raw{};
  // The lower bound of 2 keeps both sides above zero when convert rounds them down to even
  // numbers.
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &raw) < 0 ||
      !format_taken(raw.format) || raw.size.width < 2 || raw.size.height < 2 ||
      raw.size.width > IMAGE_MAX_WIDTH || raw.size.height > IMAGE_MAX_HEIGHT) {
    QZ_ERROR(DEBUG_IO, "PipeWire offered a picture format this back end cannot read");
    s->have_format = false;
    return;
  }
  s->format = raw;
  s->have_format = true;
  QZ_INFO(DEBUG_IO, "PipeWire stream of %ux%u, format %u", raw.size.width, raw.size.height, raw.format);
  // Mapped memory only: the conversion reads the pixels where they lie.
  uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod *params[1];
  params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  pw_stream_update_params(s->stream, params, 1);
}

void on_core_error(void *data, uint32_t id, int, int res, const char *message) {
  auto *s = static_cast<pwscreen_t *>(data);
  QZ_ERROR(DEBUG_IO, "PipeWire error on %u: %d %s", id, res, message != nullptr ? message : "");
  // An error on the core object ends the connection for good; errors on other objects are only
  // logged.
  if (id == PW_ID_CORE) {
    s->failed = true;
    pw_thread_loop_signal(s->loop, false);
  }
}

// Kept at file scope because the listener hook stores a pointer to this table for as long as it is
// attached. Callbacks not set here stay null.
const pw_stream_events stream_events = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  e.remove_buffer = on_remove_buffer;
  e.process = on_process;
  return e;
}();

const pw_core_events core_events = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = on_core_error;
  return e;
}();

void make_i420(image_t *im, uint8_t *memory, int w, int h) {
  // Rows are packed, so w and h must be even and memory must hold w * h * 3 / 2 bytes.
  const int pitches[3] = {w, w / 2, w / 2};
  image_make_helper(im, IMAGE_FORMAT_I420, w, h, memory, w * h * 3 / 2, 3, pitches);
}

// Converts the mapped buffer into the picture; called with the loop locked,
// so the buffer stays mapped while it is read.
error_code convert(pwscreen_t *s, pw_buffer *pb, image_t *picture) {
  spa_buffer *b = pb->buffer;
  // A buffer without usable data spoils one picture, not the stream, so the caller is told to try
  // again.
  if (b->n_datas < 1 || b->datas[0].data == nullptr || b->datas[0].chunk == nullptr) return ERROR_TRY_AGAIN;
  const spa_data &d = b->datas[0];
  if ((d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0 || d.chunk->size == 0) return ERROR_TRY_AGAIN;
  const int w = static_cast<int>(s->format.size.width), h = static_cast<int>(s->format.size.height);
  const int stride = d.chunk->stride != 0 ? d.chunk->stride : w * 4;
  // The daemon's numbers are checked against the mapping before a read.
  const uint64_t need = static_cast<uint64_t>(stride) * static_cast<uint64_t>(h - 1) + static_cast<uint64_t>(w) * 4;
  // The offset is compared with maxsize before the subtraction, which is unsigned and would
  // otherwise wrap to a huge number. The stride test also stops negative strides.
  if (stride < w * 4 || d.chunk->offset > d.maxsize || need > d.maxsize - d.chunk->offset) {
    QZ_ERROR(DEBUG_IO, "PipeWire buffer smaller than its picture");
    return ERROR_TRY_AGAIN;
  }
  uint8_t *pixels = static_cast<uint8_t *>(d.data) + d.chunk->offset;
  const bool bgr = s->format.format == SPA_VIDEO_FORMAT_BGRx || s->format.format == SPA_VIDEO_FORMAT_BGRA;
  // I420 halves both sides for chroma, so an odd last column or row is dropped: 1367x769 becomes
  // 1366x768. The stride stays that of the full row.
  const int ew = w & ~1, eh = h & ~1;
  image_t src{};
  image_make_helper(&src, bgr ? IMAGE_FORMAT_BGRA : IMAGE_FORMAT_RGBA, ew, eh, pixels, stride * eh, 1, &stride);
  auto to_i420 = [bgr](image_t *dst, const image_t *from) {
    return bgr ? image_bgr_to_i420(dst, from) : image_rgb_to_i420(dst, from);
  };
  if (picture->format == IMAGE_FORMAT_BLANK) picture->format = IMAGE_FORMAT_I420;
  if (picture->format != IMAGE_FORMAT_I420) {
    QZ_ERROR(DEBUG_IO, "Unsupported image type %d!", static_cast<int>(picture->format));
    return ERROR_NOT_SUPPORT;
  }
  int ow = ew, oh = eh;
  if (w > kMaxWidth || h > kMaxHeight) {
    // The side that exceeds its limit by more sets the scale, which keeps the proportions. For
    // 3840x2160 the ratios are 1.99 and 2, so the scale is 0.5 and the result 1920x1080.
    const float scale = 1.0f / std::max(static_cast<float>(h) / kMaxHeight, static_cast<float>(w) / kMaxWidth);
    ow = static_cast<int>(static_cast<float>(w) * scale) & ~1;
    oh = static_cast<int>(static_cast<float>(h) * scale) & ~1;
  }
  // The pitches are held against the output width, so a caller needs room for the scaled picture,
  // not for the source.
  if (picture->plane[0] == nullptr || picture->plane[1] == nullptr || picture->plane[2] == nullptr ||
      picture->pitch[0] < ow || picture->pitch[1] < ow / 2 || picture->pitch[2] < ow / 2)
    return ERROR_INVALID_ARGUMENT;
  picture->width = ow;
  picture->height = oh;
  // Without scaling the pixels go straight into the caller's planes, and the scratch picture is
  // not touched.
  if (ow == ew && oh == eh) return to_i420(picture, &src) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_UNKNOWN;
  const size_t full = static_cast<size_t>(ew) * eh * 3 / 2;
  if (full > s->full_size) {
    void *p = realloc(s->full, full);
    // When realloc fails the old block is still valid, and s->full still owns it.
    if (p == nullptr) return ERROR_OUT_OF_MEMORY;
    s->full = static_cast<uint8_t *>(p);
    s->full_size = full;
  }
  image_t whole{};
  make_i420(&whole, s->full, ew, eh);
  if (to_i420(&whole, &src) != ERROR_SUCCESS || image_scale(picture, &whole) != ERROR_SUCCESS) return ERROR_UNKNOWN;
  picture->width = ow;
  picture->height = oh;
  return ERROR_SUCCESS;
}

error_code pwscreen_input_image(io_t *io, image_t *picture, qz_time *capture_time) {
  pwscreen_t *s = state(io);
  if (capture_time != nullptr) *capture_time = time_internal_clock();
  if (s->loop == nullptr) {
    QZ_ERROR(DEBUG_IO, "Tried to capture from PipeWire before opening");
    return ERROR_NOT_SUPPORT;
  }
  pw_thread_loop_lock(s->loop);
  // One bounded wait: the capture process asks again on TRY_AGAIN.
  if (s->held == nullptr && !s->failed) pw_thread_loop_timed_wait(s->loop, 1);
  error_code r = ERROR_TRY_AGAIN;
  // A failure outranks a buffer still held, and it lasts until the handle is closed and opened
  // again.
  if (s->failed) r = ERROR_END_OF_FILE;
  else if (s->held != nullptr && s->have_format) {
    pw_buffer *b = s->held;
    // The buffer is taken out of held first and queued again whatever convert returns, so it goes
    // back exactly once.
    s->held = nullptr;
    r = convert(s, b, picture);
    pw_stream_queue_buffer(s->stream, b);
  }
  pw_thread_loop_unlock(s->loop);
  // On success the time is read again, so it excludes the wait for the picture.
  if (capture_time != nullptr && r == ERROR_SUCCESS) *capture_time = time_internal_clock();
  return r;
}

error_code pwscreen_create(io_t *io) {
  static std::once_flag once;
  // pw_init must run before other PipeWire calls, and once serves all handles in the process.
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  return io_priv_create<pwscreen_t>(io);
}

error_code pwscreen_set_parameter(io_t *io, const char *name, const char *value) {
  if (strcmp(name, "pipewire") != 0) return ERROR_NOT_SUPPORT;
  pwscreen_t *s = state(io);
  uint32_t id = 0;
  // Text that does not parse leaves the earlier node in place. A new node takes effect at the next
  // real open.
  if (!xscreen_parse_id(value, &id)) return ERROR_INVALID_ARGUMENT;
  s->node = id;
  s->node_set = true;
  return ERROR_SUCCESS;
}

error_code pwscreen_get_parameter(io_t *, const char *, void *, size_t) { return ERROR_NOT_SUPPORT; }
error_code pwscreen_set_parameter_pointer(io_t *, const char *, void *) { return ERROR_NOT_SUPPORT; }

// Takes down whatever exists, in the reverse order of pwscreen_open: stream, core, context, loop.
// Each part is tested for null, so a half-finished open can be undone too.
void disconnect(pwscreen_t *s) {
  if (s->loop == nullptr) return;
  pw_thread_loop_lock(s->loop);
  if (s->stream != nullptr) {
    if (s->held != nullptr) pw_stream_queue_buffer(s->stream, s->held);
    s->held = nullptr;
    // The listener goes first, so that the state changes of the teardown do not reach
    // on_state_changed and count as a failure.
    spa_hook_remove(&s->stream_listener);
    pw_stream_destroy(s->stream);
    s->stream = nullptr;
  }
  if (s->core != nullptr) {
    spa_hook_remove(&s->core_listener);
    pw_core_disconnect(s->core);
    s->core = nullptr;
  }
  // The lock must be free before the stop, which waits for the loop's thread to finish.
  pw_thread_loop_unlock(s->loop);
  pw_thread_loop_stop(s->loop);
  if (s->context != nullptr) pw_context_destroy(s->context);
  s->context = nullptr;
  pw_thread_loop_destroy(s->loop);
  s->loop = nullptr;
  // Reset once the thread is gone, so that the next open does not start with an old format or
  // failure.
  s->have_format = false;
  s->failed = false;
}

error_code pwscreen_open(io_t *io) {
  pwscreen_t *s = state(io);
  if (!s->node_set) {
    QZ_ERROR(DEBUG_IO, "Tried to start screen-share without setting a PipeWire node");
    return ERROR_NOT_SUPPORT;
  }
  // Opening an open handle changes nothing, even if another node has been set since.
  if (s->loop != nullptr) return ERROR_SUCCESS;
  s->loop = pw_thread_loop_new("pwscreen", nullptr);
  if (s->loop == nullptr) return ERROR_OUT_OF_MEMORY;
  s->context = pw_context_new(pw_thread_loop_get_loop(s->loop), nullptr, 0);
  if (s->context == nullptr || pw_thread_loop_start(s->loop) < 0) {
    disconnect(s);
    return ERROR_UNKNOWN;
  }
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(g_remote_lock);
    // PipeWire takes over and closes the descriptor it is given, so it gets a duplicate and the
    // original stays usable for later opens. The duplicate is numbered 3 or higher, clear of the
    // standard streams.
    if (g_remote_fd >= 0) fd = fcntl(g_remote_fd, F_DUPFD_CLOEXEC, 3);
  }
  pw_thread_loop_lock(s->loop);
  s->core = fd >= 0 ? pw_context_connect_fd(s->context, fd, nullptr, 0) : pw_context_connect(s->context, nullptr, 0);
  if (s->core == nullptr) {
    // Unlocked first, because disconnect does its own locking and then waits for the loop's
    // thread.
    pw_thread_loop_unlock(s->loop);
    QZ_ERROR(DEBUG_IO, "Cannot connect to PipeWire");
    disconnect(s);
    return ERROR_NOT_CONNECTED;
  }
  // Attached as soon as the core exists, since disconnect removes the hook whenever core is
  // non-null. The stream and its hook follow the same rule.
  pw_core_add_listener(s->core, &s->core_listener, &core_events, s);
  s->stream = pw_stream_new(s->core, "Quorvane screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  // Stays negative when no stream could be created, so both failures share one exit.
  int connected = -1;
  if (s->stream != nullptr) {
    pw_stream_add_listener(s->stream, &s->stream_listener, &stream_events, s);
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // The largest size offered equals the limit that on_param_changed enforces.
    const spa_rectangle def = SPA_RECTANGLE(1920, 1080), min = SPA_RECTANGLE(2, 2),
                        max = SPA_RECTANGLE(IMAGE_MAX_WIDTH, IMAGE_MAX_HEIGHT);
    const spa_fraction rate = SPA_FRACTION(30, 1), rate_min = SPA_FRACTION(0, 1), rate_max = SPA_FRACTION(144, 1);
    const spa_pod *params[1];
    // The first format in the choice is the preferred one and is repeated among the alternatives,
    // hence a count of 5 for four formats. A rate of 0/1 admits sources without a fixed rate.
    params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &rate_min, &rate_max)));
    // MAP_BUFFERS provides the data pointer that convert reads. Success here means only that the
    // request went out; until a format and a buffer arrive, input_image returns ERROR_TRY_AGAIN.
    connected = pw_stream_connect(s->stream, PW_DIRECTION_INPUT, s->node,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1);
  }
  pw_thread_loop_unlock(s->loop);
  if (connected < 0) {
    QZ_ERROR(DEBUG_IO, "Cannot connect a stream to PipeWire node %u", s->node);
    disconnect(s);
    return ERROR_NOT_CONNECTED;
  }
  QZ_INFO(DEBUG_IO, "Sharing PipeWire node %u", s->node);
  return ERROR_SUCCESS;
}

error_code pwscreen_close(io_t *io) {
  disconnect(state(io));
  return ERROR_SUCCESS;
}

error_code pwscreen_destroy(io_t *io) {
  pwscreen_t *s = state(io);
  // Comes before the frees, because the callbacks hold a pointer to this state until the loop has
  // stopped.
  disconnect(s);
  free(s->full);
  return io_priv_free(io);
}

}  // namespace

QZ_INITDATA(io_pwscreen_register) {
  const io_ops_t ops = {
      .nice_name = "PipeWire screen",
      .name = "pwscreen",
      .io_create = pwscreen_create,
      .io_open = pwscreen_open,
      .io_close = pwscreen_close,
      .io_destroy = pwscreen_destroy,
      .io_set_parameter = pwscreen_set_parameter,
      .io_get_parameter = pwscreen_get_parameter,
      .input_image = pwscreen_input_image,
      .io_set_parameter_pointer = pwscreen_set_parameter_pointer,
  };
  io_register(&ops);
}

bool pwscreen_source_text_valid(const char *text) {
  uint32_t id;
  // The prefix is 9 characters long, so "pipewire=57" hands "57" to the same parser that
  // pwscreen_set_parameter uses.
  return text != nullptr && strncmp(text, "pipewire=", 9) == 0 && xscreen_parse_id(text + 9, &id);
}

void pwscreen_set_remote(int fd) {
  std::lock_guard<std::mutex> g(g_remote_lock);
  // The descriptor now belongs to this code: a replaced one is closed, and setting the same one
  // again leaves it open. Open handles are not disturbed, since they use duplicates.
  if (g_remote_fd >= 0 && g_remote_fd != fd) close(g_remote_fd);
  g_remote_fd = fd;
}
