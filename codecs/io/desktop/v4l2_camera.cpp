// The camera back end "v4l2": picks a camera and its mode, streams it
// with mmap buffers on a capture thread per open io, converts each frame
// into a pool picture for the attached callback and reports unplugging
// once.

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/image/image_convert.h"
#include "base/image/image_pool.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_thread.h"
#include "codecs/io/desktop/v4l2_camera.h"
#include "codecs/io/desktop/v4l2_system.h"
#include "codecs/io/io_backend.h"

namespace {

// Streams a V4L2 device and hands out I420 pictures. v4l2_open runs choose, teardown and start
// under the lock; start sets the format, maps and queues the buffers, turns streaming on and
// launches capture_thread. That thread dequeues a buffer, passes it to deliver if it gets the lock
// at the first try, and queues it again. The lock is held during the callback too, and the atomic
// stop flag is how teardown, itself running under the lock, ends the thread it joins.
enum : uint32_t { MAX_BUFFERS = 32, MAX_WIDTH = 1280, MAX_HEIGHT = 720 };
// How long the capture thread waits for a frame before it looks at `stop`.
constexpr int kPollMs = 20;

struct mapped_buffer {
  void *start;
  size_t length;
};

struct v4l2_context_t {
  io_image_callback_t cb;
  void *cb_data;
  uint32_t format;  // YUYV or RGB
  // Borrowed from the caller: destroy frees the context but leaves the pool alone.
  image_pool_t *pool;
  os_lock lock;
  bool is_open;
  int max_bitrate_kbps;
  device_id_t camera_id;
  bool camera_id_valid;
  // Cleared by each successful start, so the "First frame" line is logged once per capture at
  // most.
  bool got_first_frame;
  // Step e's settings.
  uint32_t buffer_count, buffer_queue;
  // The open device and its node.
  int fd;
  char node[64];
  uint32_t width, height, bytes_per_line;
  mapped_buffer buffers[MAX_BUFFERS];
  // Number of leading entries in buffers that are really mapped; teardown unmaps just these, which
  // also covers a start that failed halfway.
  uint32_t mapped;
  qz_thread thread;
  // Says that a thread must still be joined, not that it is still looping: it stays true when the
  // thread has returned by itself after a disconnect.
  bool thread_running;
  std::atomic<bool> stop;
};

v4l2_context_t *ctx_of(io_t *io) { return static_cast<v4l2_context_t *>(io->priv); }

int xioctl(int fd, unsigned long request, void *arg) {
  return v4l2_system->ioctl(fd, request, arg);
}

error_code v4l2_create(io_t *io) {
  auto *c = static_cast<v4l2_context_t *>(calloc(1, sizeof(v4l2_context_t)));
  if (c == nullptr) return ERROR_OUT_OF_MEMORY;
  // calloc only supplies zeroed bytes, so the atomic is constructed in place here and destroyed by
  // hand in v4l2_destroy.
  new (&c->stop) std::atomic<bool>(false);
  QZ_ASSERT(ERROR_SUCCESS == os_lock_init(&c->lock), "ERROR_SUCCESS == os_lock_init(lock)");
  // Zero is a valid descriptor, so the zeroed field would make teardown close a file this io never
  // opened.
  c->fd = -1;
  c->buffer_count = 8;
  c->buffer_queue = 4;
  io->priv = c;
  return ERROR_SUCCESS;
}

// Strict decimal in 0..limit.
bool read_number(const char *value, long limit, long *out) {
  if (value == nullptr || *value == '\0') return false;
  char *end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so an old value has to
  // be removed first.
  errno = 0;
  const long v = strtol(value, &end, 10);
  // The test of *end refuses trailing text such as "12x", which strtol alone would read as 12.
  if (errno != 0 || *end != '\0' || v < 0 || v > limit) return false;
  *out = v;
  return true;
}

error_code v4l2_set_parameter(io_t *io, const char *name, const char *value) {
  v4l2_context_t *c = ctx_of(io);
  long v = 0;
  // Pointers only come through the typed setter.
  if (strcmp(name, "image_pool") == 0 || strcmp(name, "device_id") == 0)
    return ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "bitrate") == 0) {
    // Only stored here; it takes part in the choice of camera at the next open or device listing.
    if (!read_number(value, 1000000, &v)) return ERROR_SYNTAX;
    c->max_bitrate_kbps = static_cast<int>(v);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "method") == 0)
    return value != nullptr && strcmp(value, "mmap") == 0 ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
  // Both names share one range, 1 to 32. The character at index 7 tells them apart: 'c' in
  // buffer_count, 'q' in buffer_queue.
  if (strcmp(name, "buffer_count") == 0 || strcmp(name, "buffer_queue") == 0) {
    if (!read_number(value, MAX_BUFFERS, &v) || v < 1) return ERROR_INVALID_ARGUMENT;
    (name[7] == 'c' ? c->buffer_count : c->buffer_queue) = static_cast<uint32_t>(v);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "input") == 0 || strcmp(name, "jpeg_allowed") == 0)
    return read_number(value, 64, &v) ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
  QZ_WARN(DEBUG_IO, "Invalid set parameter %s with value %s", name, value != nullptr ? value : "");
  return ERROR_SUCCESS;
}

// ---- capture

void lock_or_die(os_lock *lock) {
  QZ_ASSERT(ERROR_SUCCESS == os_lock_obtain(lock), "ERROR_SUCCESS == os_lock_obtain(ctx.lock)");
}
void unlock_or_die(os_lock *lock) {
  QZ_ASSERT(ERROR_SUCCESS == os_lock_release(lock), "ERROR_SUCCESS == os_lock_release(ctx.lock)");
}

// Reports the camera's loss once, waiting for the lock unless close is
// already joining this thread.
void report_disconnected(v4l2_context_t *c) {
  QZ_WARN(DEBUG_IO, "Current camera disconnected");
  // Polls with try, 1 ms apart, because teardown holds the lock while it joins this thread; a
  // blocking wait would leave both stuck. Once stop is set the loss goes unreported, as the
  // capture is being ended anyway.
  while (os_lock_try(&c->lock) != ERROR_SUCCESS) {
    if (c->stop.load()) return;
    struct timespec t = {0, 1000000};
    nanosleep(&t, nullptr);
  }
  if (c->cb != nullptr) c->cb(ERROR_NOT_CONNECTED, nullptr, time_internal_clock(), c->cb_data);
  unlock_or_die(&c->lock);
}

// Converts one dequeued buffer for the callback. Runs with the lock held.
void deliver(v4l2_context_t *c, const v4l2_buffer &buf) {
  if (!c->is_open) {
    QZ_INFO(DEBUG_IO, "Discarding frame due to IO not being open");
    return;
  }
  if (buf.flags & V4L2_BUF_FLAG_ERROR) {
    QZ_WARN(DEBUG_IO, "Discarding frame flagged as broken by the driver");
    return;
  }
  const uint32_t full_w = c->width, full_h = c->height, bpl = c->bytes_per_line;
  // Larger frames are cropped to their top left part, not scaled: 1920x1080 becomes 1280x720.
  // Clearing the lowest bit keeps both sides even, since I420 stores one chroma sample for each
  // 2x2 block.
  const int w = static_cast<int>((full_w < MAX_WIDTH ? full_w : MAX_WIDTH) & ~1u);
  const int h = static_cast<int>((full_h < MAX_HEIGHT ? full_h : MAX_HEIGHT) & ~1u);
  const bool first = !c->got_first_frame;
  c->got_first_frame = true;
  // The index comes from the driver and must lie within the mapped buffers before it is used on
  // the array.
  if (buf.index >= c->mapped || w < 2 || h < 2) return;
  const mapped_buffer &m = c->buffers[buf.index];
  image_t *im = image_pool_alloc(c->pool);
  if (im == nullptr) {
    QZ_WARN(DEBUG_IO, "Could not allocate image");
    return;
  }
  // Rows are rounded up to multiples of 16 bytes: a width of 642 gives 656 for luma and, from 321,
  // 336 for each chroma plane.
  const int pitches[3] = {(w + 15) & ~15, (w / 2 + 15) & ~15, (w / 2 + 15) & ~15};
  // The pool's pictures have a fixed raw size, so the layout is measured first and the frame
  // dropped if it would not fit.
  const int need = image_expected_size_helper(IMAGE_FORMAT_I420, w, h, 4, 3, pitches);
  if (need <= 0 || need > im->raw_size) {
    QZ_WARN(DEBUG_IO, "Could not allocate image");
    image_pool_dec_ref(im);
    return;
  }
  image_make_helper(im, IMAGE_FORMAT_I420, w, h, im->raw, im->raw_size, 3, pitches);
  im->timestamp = static_cast<uint64_t>(time_internal_clock());
  if (first)
    QZ_INFO(DEBUG_IO, "First frame: %ux%u base %p bytes_per_row %u buffer_format 0x%x", full_w,
            full_h, m.start, bpl, c->format);
  // Uses the full height of the driver's frame, not the cropped one: 640x480 with rows of 1280
  // bytes needs 614400. That many bytes must be both filled by the driver and inside the mapping.
  const uint64_t bytes = static_cast<uint64_t>(bpl) * full_h;
  if (m.start == nullptr) {
    QZ_WARN(DEBUG_IO, "Discarding frame as base address is NULL");
  } else if (bpl < 2u * static_cast<uint32_t>(w) || bpl > 32u * static_cast<uint32_t>(w)) {
    QZ_WARN(DEBUG_IO, "Discarding frame as bytes_per_row is insane (%u, width %d)", bpl, w);
  } else if (buf.bytesused < bytes || bytes > m.length) {
    QZ_WARN(DEBUG_IO, "Discarding frame as it holds %u bytes of %llu", buf.bytesused,
            static_cast<unsigned long long>(bytes));
  } else {
    image_t src{};
    const int src_pitch = static_cast<int>(bpl);
    // Describes the mapped memory without copying it. The cropped width goes with the driver's
    // full row length, so the conversion skips the rest of each row.
    image_make_helper(&src, c->format, w, h, static_cast<uint8_t *>(m.start),
                      static_cast<int>(m.length), 1, &src_pitch);
    const error_code r = c->format == IMAGE_FORMAT_YUYV ? image_yuyv_to_i420(im, &src)
                                                         : image_rgb_to_i420(im, &src);
    QZ_ASSERT(r == ERROR_SUCCESS, "ret == ERROR_SUCCESS");
    if (c->cb != nullptr) c->cb(ERROR_SUCCESS, im, static_cast<qz_time>(im->timestamp), c->cb_data);
  }
  // Gives up this function's reference on every path after the allocation; a callback that wants
  // the picture longer needs a reference of its own.
  image_pool_dec_ref(im);
}

void *capture_thread(void *argument) {
  auto *c = static_cast<v4l2_context_t *>(argument);
  while (!c->stop.load()) {
    pollfd p{c->fd, POLLIN, 0};
    // The timeout bounds how long teardown waits in its join, since stop is looked at only between
    // rounds.
    const int n = v4l2_system->poll(&p, 1, kPollMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      report_disconnected(c);
      return nullptr;
    }
    if (n == 0 || !(p.revents & POLLIN)) continue;
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(c->fd, VIDIOC_DQBUF, &buf) < 0) {
      // EAGAIN is possible because the device was opened non-blocking; it means no frame is ready
      // yet, not that the camera is gone.
      if (errno == EAGAIN || errno == EINTR) continue;
      report_disconnected(c);
      return nullptr;
    }
    if (c->cb != nullptr) {
      // Never waits here: whoever holds the lock may be in teardown, joining this thread. A frame
      // that meets a taken lock is dropped.
      if (os_lock_try(&c->lock) == ERROR_SUCCESS) {
        deliver(c, buf);
        unlock_or_die(&c->lock);
      } else {
        QZ_DEBUG(DEBUG_IO, "Discarding frame due to not being able to obtain the lock");
      }
    }
    // Runs whether the frame was delivered or dropped, because a buffer that is not given back is
    // lost to the driver and the stream would run dry. It comes after deliver, as the driver may
    // overwrite the memory from then on.
    if (xioctl(c->fd, VIDIOC_QBUF, &buf) < 0 && errno == ENODEV) {
      report_disconnected(c);
      return nullptr;
    }
  }
  return nullptr;
}

// ---- open and close, with the lock held

void teardown(v4l2_context_t *c) {
  // Needs the lock held and may be called in any state: with no thread and no open device both
  // blocks are skipped. start relies on this to undo a partial setup.
  c->is_open = false;
  if (c->thread_running) {
    // The thread never blocks on the lock while `stop` is set.
    c->stop.store(true);
    // The thread has to be gone before the buffers are unmapped and the descriptor closed, since
    // it uses both.
    qz_thread_join(c->thread, nullptr);
    c->thread_running = false;
  }
  if (c->fd >= 0) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The order matters: streaming stops before the memory goes away, and the mappings go before
    // the request for zero buffers, which frees them in the driver.
    xioctl(c->fd, VIDIOC_STREAMOFF, &type);
    for (uint32_t i = 0; i < c->mapped; i++)
      v4l2_system->munmap(c->buffers[i].start, c->buffers[i].length);
    c->mapped = 0;
    v4l2_requestbuffers none{};
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    xioctl(c->fd, VIDIOC_REQBUFS, &none);
    v4l2_system->close(c->fd);
    c->fd = -1;
    v4l2_hold_node(c->node, false);
  }
}

error_code no_device() {
  QZ_ERROR(DEBUG_IO, "No device");
  return ERROR_NOT_FOUND;
}

// Picks the camera: the named one, or the best usable one.
error_code choose(v4l2_context_t *c, v4l2_found_t *out) {
  if (c->camera_id_valid) {
    // A local copy with a forced final zero, as the stored id may fill its array without one.
    char id[IO_DEVICE_TEXT_SIZE];
    memcpy(id, c->camera_id.id, sizeof id);
    id[sizeof id - 1] = '\0';
    if (!v4l2_find_camera(c->max_bitrate_kbps, id, out)) {
      QZ_ERROR(DEBUG_TEST, "Couldn't find device with given ID");
      return no_device();
    }
    // A blacklisted or integrated camera named by the caller is still used.
    if (out->camera.caps.unusable || out->camera.caps.in_use) return no_device();
    return ERROR_SUCCESS;
  }
  struct best_t {
    v4l2_found_t *best;
    bool any;
  } b{out, false};
  const int seen = v4l2_walk_cameras(
      c->max_bitrate_kbps,
      [](const v4l2_found_t *f, void *user) {
        auto *s = static_cast<best_t *>(user);
        // The first usable camera is taken without a comparison, because out holds nothing to
        // compare with yet. After that a camera replaces the best only if the best ranks below it,
        // so the earlier one wins a tie.
        if (!s->any || camera_capability_less_than_comparator(&s->best->camera.caps,
                                                                &f->camera.caps))
          *s->best = *f;
        s->any = true;
        return true;
      },
      &b);
  // seen counts capture devices and any tells whether one was usable, hence two different messages
  // for the same result.
  if (seen == 0) {
    QZ_ERROR(DEBUG_IO, "No cameras!");
    return no_device();
  }
  QZ_INFO(DEBUG_IO, "Found %d cameras", seen);
  if (!b.any) {
    QZ_ERROR(DEBUG_IO, "Could not find a camera");
    return no_device();
  }
  const camera_mode_t &m = out->camera.caps.mode;
  QZ_WARN(DEBUG_IO, "Chose camera (%s) (%dx%d@%d)", out->camera.name, static_cast<int>(m.width),
          static_cast<int>(m.height), static_cast<int>(m.fps));
  return ERROR_SUCCESS;
}

error_code start(v4l2_context_t *c, const v4l2_found_t &cam) {
  char path[80];
  snprintf(path, sizeof path, "/dev/%s", cam.node);
  // Non-blocking, so that VIDIOC_DQBUF returns EAGAIN instead of holding the capture thread where
  // it cannot see stop.
  c->fd = v4l2_system->open(path, O_RDWR | O_NONBLOCK);
  if (c->fd < 0) {
    if (errno == EBUSY) QZ_WARN(DEBUG_IO, "Camera in use by another application");
    QZ_ERROR(DEBUG_IO, "Failed to lock camera");
    return no_device();
  }
  snprintf(c->node, sizeof c->node, "%s", cam.node);
  // Marked as held from here on; teardown clears the mark along with the descriptor, so each
  // failure below must go through teardown.
  v4l2_hold_node(c->node, true);
  const camera_mode_t &m = cam.camera.caps.mode;
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = m.width;
  f.fmt.pix.height = m.height;
  f.fmt.pix.pixelformat = cam.pixelformat;
  f.fmt.pix.field = V4L2_FIELD_NONE;
  if (xioctl(c->fd, VIDIOC_S_FMT, &f) < 0) {
    if (errno == EBUSY) QZ_WARN(DEBUG_IO, "Camera in use by another application");
    QZ_ERROR(DEBUG_IO, "Failed to lock camera");
    teardown(c);
    return no_device();
  }
  // VIDIOC_S_FMT may change what was asked for and writes back what the driver really uses. The
  // format, size and row length are therefore taken from f and not from the chosen mode.
  if (f.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV && f.fmt.pix.pixelformat != V4L2_PIX_FMT_RGB24) {
    teardown(c);
    return ERROR_UNKNOWN;
  }
  c->format = f.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV ? IMAGE_FORMAT_YUYV : IMAGE_FORMAT_RGB;
  c->width = f.fmt.pix.width;
  c->height = f.fmt.pix.height;
  c->bytes_per_line = f.fmt.pix.bytesperline;
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The time per frame is a fraction in seconds: 30 frames per second is 1/30.
  parm.parm.capture.timeperframe = {1, m.fps};
  xioctl(c->fd, VIDIOC_S_PARM, &parm);  // a driver without frame rates keeps its own
  v4l2_requestbuffers rb{};
  rb.count = c->buffer_count;
  rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  rb.memory = V4L2_MEMORY_MMAP;
  if (xioctl(c->fd, VIDIOC_REQBUFS, &rb) < 0 || rb.count == 0) {
    teardown(c);
    return ERROR_UNKNOWN;
  }
  // The driver may grant another number than requested, so the granted one counts, cut to the size
  // of the buffers array.
  const uint32_t count = rb.count < MAX_BUFFERS ? rb.count : MAX_BUFFERS;
  for (uint32_t i = 0; i < count; i++) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (xioctl(c->fd, VIDIOC_QUERYBUF, &b) < 0) break;
    void *p = v4l2_system->mmap(b.length, c->fd, static_cast<long>(b.m.offset));
    if (p == nullptr) break;
    c->buffers[c->mapped++] = {p, b.length};
  }
  const uint32_t queued = c->buffer_queue < c->mapped ? c->buffer_queue : c->mapped;
  // A break in the loop above leaves mapped below count, and the start then fails as a whole
  // instead of running with fewer buffers.
  bool ok = c->mapped == count && queued > 0;
  // Buffers are queued before streaming is turned on, so the driver has somewhere to put the first
  // frames.
  for (uint32_t i = 0; ok && i < c->mapped; i++) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    ok = xioctl(c->fd, VIDIOC_QBUF, &b) == 0;
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (!ok || xioctl(c->fd, VIDIOC_STREAMON, &type) < 0) {
    teardown(c);
    return ERROR_UNKNOWN;
  }
  c->got_first_frame = false;
  // A teardown that joined an earlier thread left this set; it must be cleared before the new
  // thread starts, or that thread would return at once.
  c->stop.store(false);
  c->is_open = true;
  if (qz_thread_create(&c->thread, capture_thread, c, "camera capture", -1) != ERROR_SUCCESS) {
    teardown(c);
    return ERROR_UNKNOWN;
  }
  // Set only after the thread exists, so the teardown on the failure path above does not join a
  // thread that was never created.
  c->thread_running = true;
  return ERROR_SUCCESS;
}

// Chooses before the running capture stops: its frames meanwhile find the
// lock taken and are dropped, not queued.
error_code open_locked(v4l2_context_t *c) {
  auto *cam = static_cast<v4l2_found_t *>(calloc(1, sizeof(v4l2_found_t)));
  if (cam == nullptr) return ERROR_OUT_OF_MEMORY;
  error_code r = choose(c, cam);
  // Runs even when choose failed, so an unsuccessful reopen leaves the earlier capture closed. It
  // has to precede start, which overwrites the descriptor and appends to the mapped buffers.
  teardown(c);
  if (r == ERROR_SUCCESS) r = start(c, *cam);
  free(cam);
  return r;
}

error_code v4l2_open(io_t *io) {
  v4l2_context_t *c = ctx_of(io);
  lock_or_die(&c->lock);
  const error_code r = open_locked(c);
  unlock_or_die(&c->lock);
  return r;
}

error_code v4l2_close(io_t *io) {
  v4l2_context_t *c = ctx_of(io);
  lock_or_die(&c->lock);
  teardown(c);
  unlock_or_die(&c->lock);
  return ERROR_SUCCESS;
}

error_code v4l2_destroy(io_t *io) {
  v4l2_context_t *c = ctx_of(io);
  lock_or_die(&c->lock);
  teardown(c);
  // The lock has to be released before it can be deinitialised and the memory that holds it freed.
  unlock_or_die(&c->lock);
  QZ_ASSERT(ERROR_SUCCESS == os_lock_deinit(&c->lock), "ERROR_SUCCESS == os_lock_deinit(lock)");
  c->stop.~atomic();
  free(c);
  io->priv = nullptr;
  return ERROR_SUCCESS;
}

error_code v4l2_set_pointer(io_t *io, const char *name, void *pointer) {
  v4l2_context_t *c = ctx_of(io);
  if (strcmp(name, "image_pool") == 0) {
    c->pool = static_cast<image_pool_t *>(pointer);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "device_id") != 0) return ERROR_INVALID_ARGUMENT;
  if (pointer == nullptr) return ERROR_SYNTAX;
  lock_or_die(&c->lock);
  // Copies a whole device_id_t, so the pointer must lead to a complete one; the caller may release
  // it afterwards.
  memcpy(&c->camera_id, pointer, sizeof c->camera_id);
  c->camera_id_valid = true;
  error_code r = ERROR_SUCCESS;
  // An open camera is switched right away. If that fails the error is returned, but the new id
  // stays stored for the next open.
  if (c->is_open) r = open_locked(c);
  unlock_or_die(&c->lock);
  return r;
}

error_code v4l2_get_parameter(io_t *io, const char *name, void *buffer, size_t size) {
  if (strcmp(name, "list_devices") != 0) return ERROR_NOT_SUPPORTED;
  // The caller's buffer is filled as a device_list_t, so a smaller one is refused.
  if (buffer == nullptr || size < sizeof(device_list_t)) return ERROR_INVALID_ARGUMENT;
  v4l2_list_cameras(ctx_of(io)->max_bitrate_kbps, static_cast<device_list_t *>(buffer));
  return ERROR_SUCCESS;
}

error_code v4l2_attach(io_t *io, io_image_callback_t callback, void *user) {
  v4l2_context_t *c = ctx_of(io);
  c->cb = callback;
  c->cb_data = user;
  return ERROR_SUCCESS;
}

error_code v4l2_input_image(io_t *, image_t *, qz_time *) { return ERROR_NOT_SUPPORTED; }

}  // namespace

QZ_INITDATA(io_v4l2_register) {
  const io_ops_t ops = {
      .nice_name = "V4L2 camera",
      .name = "v4l2",
      .io_create = v4l2_create,
      .io_open = v4l2_open,
      .io_close = v4l2_close,
      .io_destroy = v4l2_destroy,
      .io_set_parameter = v4l2_set_parameter,
      .io_get_parameter = v4l2_get_parameter,
      .input_image = v4l2_input_image,
      .input_attach_image_callback = v4l2_attach,
      .io_set_parameter_pointer = v4l2_set_pointer,
  };
  io_register(&ops);
}
