// The capture process: pictures from one media input (a camera or the
// screen) stamped with their capture time and capture id, a device status
// on every change, and once-a-second statistics. Devices that call back
// push pictures through it as they come; others are polled by next.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/image/image_pool.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/rates.h"
#include "codecs/io/io.h"
#include "codecs/video/voodoo/video_process_messages.h"

namespace {

// Runs a capture device as a voodoo process and sends its pictures, status changes and statistics
// out as messages on one output pin. Parameters and pointers are gathered in a shared
// capture_state first; capture_init then builds the io from them, chooses between callbacks and
// polling, and opens the device. Device pictures from both modes pass through io_callback, which
// reports status, drops unwanted pictures, stamps the rest and sends them. An override image
// received on the input pin replaces the device pictures, and capture_next sends copies of it at
// the polling pace. Most settings are refused once the io exists, so they must come before
// capture_init.
constexpr size_t IO_TYPE_SIZE = 64;
constexpr size_t IO_PARAMS_SIZE = 256;

// Lives in p->priv from capture_create to capture_destroy. It is cleared with memset, so zero has
// to be a valid start for each field that capture_create does not set itself.
struct capture_state {
  io_t io;
  char io_type[IO_TYPE_SIZE];
  char io_params[IO_PARAMS_SIZE];
  // io_created is true from just before the open until init_fail or capture_destroy, and decides
  // which parameters are accepted. blocking makes capture_next sleep until the poll is due instead
  // of returning ERROR_TRY_AGAIN.
  bool io_created, blocking;
  voodoo_pin_t *pout;
  int32_t status;
  // Zero means no limit: due then lets every picture through and capture_next polls at 30 ms
  // intervals.
  qz_dur time_per_frame;
  qz_time last_poll;
  qz_time next_due;  // callback mode: when the next device picture may go
  bool callback_mode;
  image_pool_t *pool;
  // Guards override_on and override_image, which message_received writes and both io_callback and
  // capture_next read.
  os_lock lock;
  bool override_on;
  image_t *override_image;
  uint32_t format, width, height;
  int32_t orientation, bitrate;
  uint32_t capture_id;
  bool accounting;
  framerate meter;
  qz_time last_stats;
  bool have_device;
  device_id_t device;
};

capture_state *state_of(voodoo_process_t *p) { return static_cast<capture_state *>(p->priv); }

// Counts the picture in the meter and, once at least 1.001 s has passed since the last report,
// sends the statistics. It runs only for pictures about to be sent, so dropped ones do not count
// towards the rates. The width and height are those of the picture at hand, not the configured
// geometry.
void account(capture_state *s, const image_t *im) {
  if (!s->accounting) return;
  framerate_next(&s->meter);
  const qz_time now = time_internal_clock();
  if (qz_dur_to_us(now - s->last_stats) < 1001000) return;
  video_capture_stats_msg_t m{};
  video_process_msg_header(&m, VIDEO_CAPTURE_MSG_STATS);
  m.width = static_cast<uint32_t>(im->width);
  m.height = static_cast<uint32_t>(im->height);
  m.fps = static_cast<float>(framerate_rolling(&s->meter));
  m.frames = static_cast<uint64_t>(s->meter.frames);
  m.mean_fps = static_cast<float>(framerate_total_mean(&s->meter));
  if (s->pout != nullptr) voodoo_pin_send(s->pout, &m);
  s->last_stats = now;
}

void send_image(capture_state *s, image_t *im) {
  video_process_image_msg_t m{};
  video_process_msg_header(&m, VIDEO_CAPTURE_MSG_IMAGE);
  m.image = im;
  if (s->pout != nullptr) voodoo_pin_send(s->pout, &m);
}

// 12 is not a status: nothing is ready yet.
bool status_of(error_code code, int32_t *status) {
  // Many error codes fold into four statuses. A false return leaves *status unwritten, so the
  // caller must stop there and not use it.
  switch (code) {
    case ERROR_SUCCESS: *status = VIDEO_CAPTURE_STATUS_ACTIVE; return true;
    case ERROR_NOT_SUPPORTED:
    case ERROR_END_OF_FILE:
    case ERROR_NOT_SUPPORT: *status = VIDEO_CAPTURE_STATUS_INVALID; return true;
    case ERROR_NOT_FOUND:
    case ERROR_NO_DATA:
    case ERROR_NO_DATA_YET: *status = VIDEO_CAPTURE_STATUS_ASLEEP; return true;
    case ERROR_NOT_CONNECTED: *status = VIDEO_CAPTURE_STATUS_DISCONNECTED; return true;
    case ERROR_TRY_AGAIN: return false;
    default:
      // An unlisted code counts as disconnected, and it is logged each time it arrives, even when
      // the status does not change.
      QZ_ERROR(DEBUG_IO, "Unknown error code %d (%s)?", static_cast<int>(code), debug_error_string(code));
      *status = VIDEO_CAPTURE_STATUS_DISCONNECTED;
      return true;
  }
}

// A device that calls back may take the frame-rate limit and keep its own
// rate, so the limit is kept here as well: a picture earlier than its due
// time (less an eighth of a frame, for the device's jitter) is dropped. Due
// times advance a frame at a time, so the rate stays within the limit; after
// a gap longer than a frame they start again from the picture that came.
bool due(capture_state *s, qz_time capture_time) {
  const qz_dur frame = s->time_per_frame;
  if (!s->callback_mode || frame == 0) return true;
  // With a limit of 25 a second a frame is 40 ms and the tolerance 5 ms. After a picture at 1000
  // ms the next is due at 1040: one at 1034 is dropped, one at 1036 passes and moves the due time
  // to 1080, not 1076. One at 1130 is then 50 ms late, more than a frame, so the due time becomes
  // 1170.
  if (s->next_due != 0 && capture_time < s->next_due - frame / 8) return false;
  s->next_due = s->next_due == 0 || capture_time - s->next_due > frame ? capture_time + frame : s->next_due + frame;
  return true;
}

// Called by the device in callback mode and directly by capture_next in polled mode. A change of
// status is sent before the picture that came with it, so a receiver hears that capture is active
// first. An image is expected exactly when the status is active; either mismatch is only logged.
void io_callback(uint32_t code, image_t *image, qz_time capture_time, void *user) {
  auto *s = static_cast<capture_state *>(user);
  int32_t status = 0;
  if (!status_of(static_cast<error_code>(code), &status)) return;
  if (status != s->status) {
    QZ_INFO(DEBUG_IO, "Capture status changed: was %d now %d.", s->status, status);
    video_capture_status_msg_t m{};
    video_process_msg_header(&m, VIDEO_CAPTURE_MSG_STATUS);
    m.status = static_cast<uint32_t>(status);
    m.error = code;
    if (s->pout != nullptr) voodoo_pin_send(s->pout, &m);
    s->status = status;
  }
  if (status == VIDEO_CAPTURE_STATUS_ACTIVE) {
    if (image == nullptr) {
      QZ_WARN(DEBUG_IO, "Capture active but no image in callback?");
      return;
    }
    // The flag is copied out so that the lock is not held while the picture is sent. During an
    // override the device picture is dropped here, after the status was handled, so status changes
    // are still reported.
    os_lock_obtain(&s->lock);
    const bool overridden = s->override_on;
    os_lock_release(&s->lock);
    if (overridden) return;
    if (!due(s, capture_time)) return;
    // The device's capture time goes into timestamp and the configured id into user3, both before
    // the send, as the message carries only the image pointer.
    image->timestamp = static_cast<uint64_t>(capture_time);
    image->user3 = s->capture_id;
    account(s, image);
    send_image(s, image);
  } else if (image != nullptr) {
    QZ_WARN(DEBUG_IO, "Capture not active but image present in callback?");
  }
}

void message_received(voodoo_pin_t *, const void *message, void *context) {
  auto *s = static_cast<capture_state *>(context);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  if (h->type != VIDEO_CAPTURE_MSG_OVERRIDE) {
    QZ_WARN(DEBUG_IO, "Unknown message %d (size %d) received (ignoring).", static_cast<int>(h->type),
            static_cast<int>(h->length));
    return;
  }
  const auto *m = static_cast<const video_capture_override_msg_t *>(message);
  os_lock_obtain(&s->lock);
  // Enabling without an image counts as disabling, so override_on implies a non-null
  // override_image. Both are set under one lock, so a reader cannot pair a new flag with an old
  // pointer.
  s->override_on = m->enable != 0 && m->image != nullptr;
  s->override_image = m->image;
  os_lock_release(&s->lock);
}

error_code capture_create(voodoo_process_t *p, int32_t) {
  auto *s = static_cast<capture_state *>(small_alloc(sizeof(capture_state)));
  if (s == nullptr) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(s), 0, sizeof *s);
  // Stored before the pin calls, so that when one of them fails the state can still be found and
  // freed by capture_destroy.
  p->priv = s;
  // Differs from the zero left by memset, so a first status of zero would still be seen as a
  // change and reported.
  s->status = -1;
  s->width = 1920;
  s->height = 1080;
  os_lock_init(&s->lock);
  voodoo_pin_t *pin = nullptr;
  error_code err = voodoo_pin_get(p, 0, &pin);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IO, "voodoo_pin_get() failed: %d (%s).", static_cast<int>(err), debug_error_string(err));
    return err;
  }
  if ((err = voodoo_pin_register(pin, message_received, s)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IO, "voodoo_pin_register() failed: %d (%s).", static_cast<int>(err), debug_error_string(err));
    return err;
  }
  return ERROR_SUCCESS;
}

// Accepts a number only if it fills the whole text: "30" passes, "30fps" and "" fail. Base 0 also
// takes "0x10" as 16 and "010" as 8. *out is written even on failure, so callers test the result
// first.
bool parse_int(const char *value, long long *out) {
  char *end = nullptr;
  *out = strtoll(value, &end, 0);
  return end != value && *end == '\0';
}

error_code copy_text(char *dst, size_t size, const char *value) {
  // Too long a text is refused whole, not cut, and the old value stays. Room is kept for the
  // terminator, so a 64-byte buffer takes up to 63 characters.
  if (strlen(value) >= size) return ERROR_INVALID_ARGUMENT;
  strcpy(dst, value);
  return ERROR_SUCCESS;
}

// Names fall into three groups: those passed straight to the device, which need the io to exist;
// orientation, which is accepted at any time; and the rest, which are refused once the io exists
// because capture_init has already used them.
error_code capture_set_parameter(voodoo_process_t *p, const char *name, const char *value) {
  capture_state *s = state_of(p);
  if (name == nullptr || value == nullptr) return ERROR_INVALID_ARGUMENT;
  long long v = 0;
  if (strcmp(name, "power_line_frequency") == 0 || strcmp(name, "camera_index") == 0 || strcmp(name, "swap") == 0) {
    if (!s->io_created) return ERROR_NOT_ALLOWED;
    return io_set_parameter(&s->io, name, value);
  }
  if (strcmp(name, "orientation") == 0) {
    if (!parse_int(value, &v)) return ERROR_INVALID_ARGUMENT;
    // Worked out before the new value is stored, because it needs the old one. Setting 0 when the
    // orientation is already 0 is not forwarded, so a device without that parameter does not fail
    // on it; going from 90 back to 0 is. Before init the value is only kept, and capture_init
    // passes it on.
    const bool touch = s->io_created && (v != 0 || s->orientation != 0);
    s->orientation = static_cast<int32_t>(v);
    return touch ? io_set_parameter(&s->io, name, value) : ERROR_SUCCESS;
  }
  if (s->io_created) return ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "framerate") == 0) {
    if (!parse_int(value, &v) || v < 1 || v > 60) return ERROR_INVALID_ARGUMENT;
    // A value of 25 gives a fortieth of a second less than nothing to spare: 40 ms a frame.
    s->time_per_frame = qz_dur_from_secs(1) / v;
  } else if (strcmp(name, "blocking") == 0 || strcmp(name, "accounting") == 0 || strcmp(name, "bitrate") == 0 ||
             strcmp(name, "image_capture_id") == 0) {
    if (!parse_int(value, &v)) return ERROR_INVALID_ARGUMENT;
    if (strcmp(name, "blocking") == 0) s->blocking = v != 0;
    else if (strcmp(name, "accounting") == 0) s->accounting = v != 0;
    else if (strcmp(name, "bitrate") == 0) s->bitrate = static_cast<int32_t>(v);
    else s->capture_id = static_cast<uint32_t>(v);
  } else if (strcmp(name, "io_type") == 0) {
    return copy_text(s->io_type, sizeof s->io_type, value);
  } else if (strcmp(name, "io_params") == 0) {
    return copy_text(s->io_params, sizeof s->io_params, value);
  } else if (strcmp(name, "image_parameters") == 0) {
    unsigned f = 0, w = 0, h = 0;
    int consumed = 0;
    // %n stores how many characters were read without counting as a conversion, so three
    // conversions and a terminator at that place mean nothing follows the numbers. The fields are
    // set only after this test, so a bad text leaves the former geometry whole.
    if (sscanf(value, "%u %u %u%n", &f, &w, &h, &consumed) != 3 || value[consumed] != '\0')
      return ERROR_INVALID_ARGUMENT;
    s->format = f;
    s->width = w;
    s->height = h;
  } else {
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

// "image_pool" before init; "device_id" (a device_id_t) before or after.
error_code capture_set_pointer(voodoo_process_t *p, const char *name, void *pointer) {
  capture_state *s = state_of(p);
  if (strcmp(name, "device_id") == 0) {
    if (pointer == nullptr) return ERROR_INVALID_ARGUMENT;
    if (s->io_created) return io_set_parameter_pointer(&s->io, name, pointer);
    // The id is copied, so the caller's memory need not last until capture_init. After init the
    // pointer goes directly to the device and this copy is not updated.
    memcpy(&s->device, pointer, sizeof s->device);
    s->have_device = true;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "image_pool") == 0) {
    if (s->io_created) return ERROR_INVALID_ARGUMENT;
    s->pool = static_cast<image_pool_t *>(pointer);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code capture_get_parameter(voodoo_process_t *p, const char *name, void *buffer, size_t size) {
  capture_state *s = state_of(p);
  if (name == nullptr || !s->io_created || strcmp(name, "list_devices") != 0) return ERROR_INVALID_ARGUMENT;
  return io_get_parameter(&s->io, name, buffer, size);
}

// Undoes io_create for a failed capture_init and hands the error back. Clearing io_created keeps
// capture_destroy from closing and destroying the io a second time.
error_code init_fail(capture_state *s, error_code err) {
  io_destroy(&s->io);
  s->io_created = false;
  return err;
}

error_code capture_init(voodoo_process_t *p) {
  capture_state *s = state_of(p);
  QZ_INFO(DEBUG_IO, "Starting video capture voodoo: io %s(%s) mspf %lld.", s->io_type, s->io_params,
          static_cast<long long>(qz_dur_to_ms(s->time_per_frame)));
  error_code err = io_create_with_debug_prefix(&s->io, IO_TYPE_IMAGE_IN, s->io_type, p->debug_prefix);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IO, "io_create(%s) failed: %d (%s).", s->io_type, static_cast<int>(err), debug_error_string(err));
    return err;
  }
  if (s->io_params[0] != '\0' && (err = io_set_parameters_from_string(&s->io, s->io_params)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IO, "io_set_parameters_from_string(%s) failed: %d (%s)", s->io_params, static_cast<int>(err),
             debug_error_string(err));
    return init_fail(s, err);
  }
  if (s->pool != nullptr) {
    // Two names are tried in turn, and refusal of both is only traced: a pool is optional for a
    // device that calls back.
    if (io_set_parameter_pointer(&s->io, "image_callback_cc_image_pool", s->pool) != ERROR_SUCCESS &&
        io_set_parameter_pointer(&s->io, "image_pool", s->pool) != ERROR_SUCCESS)
      QZ_TRACE(DEBUG_IO, "IO does not support image_callback_cc_image_pool");
  }
  if (s->have_device && (err = io_set_parameter_pointer(&s->io, "device_id", &s->device)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IO, "io_set_parameter_pointer(\"device_id\") failed: %d (%s)", static_cast<int>(err),
             debug_error_string(err));
    return init_fail(s, err);
  }
  char text[32];
  if (s->orientation != 0) {
    snprintf(text, sizeof text, "%d", s->orientation);
    if ((err = io_set_parameter(&s->io, "orientation", text)) != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_IO, "io_set_parameter(\"orientation\", %d) failed: %d (%s)", s->orientation,
               static_cast<int>(err), debug_error_string(err));
      return init_fail(s, err);
    }
  }
  if (s->bitrate > 0) {
    snprintf(text, sizeof text, "%d", s->bitrate);
    if ((err = io_set_parameter(&s->io, "bitrate", text)) != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_IO, "io_set_parameter(\"bitrate\", %d) failed: %d (%s)", s->bitrate, static_cast<int>(err),
               debug_error_string(err));
      return init_fail(s, err);
    }
  }
  // The result picks the mode. ERROR_NOT_SUPPORTED is no failure but selects polling, where
  // capture_next takes each picture from the pool, so a missing pool is refused now. Any other
  // error ends the init.
  err = input_attach_image_callback(&s->io, io_callback, s);
  if (err == ERROR_SUCCESS) {
    s->callback_mode = true;
  } else if (err == ERROR_NOT_SUPPORTED) {
    if (s->pool == nullptr) {
      QZ_ERROR(DEBUG_IO, "Image pool is required for non-callbacking I/Os.");
      return init_fail(s, ERROR_INVALID_ARGUMENT);
    }
  } else {
    QZ_ERROR(DEBUG_IO, "input_attach_image_callback() failed: %d (%s).", static_cast<int>(err),
             debug_error_string(err));
    return init_fail(s, err);
  }
  if (s->time_per_frame != 0) {
    snprintf(text, sizeof text, "%lld", static_cast<long long>(s->time_per_frame));
    err = io_set_parameter(&s->io, "time_per_frame", text);
    // A polled device may refuse the limit, since capture_next spaces the polls itself; for a
    // device that calls back the refusal ends the init.
    if (err != ERROR_SUCCESS && s->callback_mode) {
      QZ_ERROR(DEBUG_IO,
               "Capture voodoo initialised with a framerate limit, but input is asynchronous and does not support "
               "'time_per_frame': %p{error}",
               &err);
      return init_fail(s, err);
    }
  }
  // The pin, meter and clocks are set before the open, so a picture delivered as soon as the
  // device opens finds them ready. The result is not checked; pout stays null if nothing was
  // stored, and the senders test for that.
  voodoo_pout_get(p, 0, &s->pout);
  framerate_start(&s->meter);
  s->last_stats = s->last_poll = time_internal_clock();
  s->io_created = true;
  if ((err = io_new_open(&s->io)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IO, "io_open() failed: %d (%s).", static_cast<int>(err), debug_error_string(err));
    return init_fail(s, err);
  }
  QZ_INFO(DEBUG_IO, "Video capture voodoo initialised using %s.", s->callback_mode ? "callbacks" : "non-callbacking IO");
  return ERROR_SUCCESS;
}

// Lays a pool picture out as the polled geometry when it has one and it fits.
void shape(capture_state *s, image_t *im) {
  if (s->format != IMAGE_FORMAT_I420) return;
  const int w = static_cast<int>(s->width), h = static_cast<int>(s->height);
  // Row lengths are rounded up to a multiple of 16: a width of 1000 gives 1008 for the first plane
  // and 512 for the two half-width ones.
  const int pitches[3] = {(w + 15) & ~15, (w / 2 + 15) & ~15, (w / 2 + 15) & ~15};
  const int need = image_expected_size_helper(s->format, w, h, 16, 3, pitches);
  if (w <= 0 || h <= 0 || need <= 0 || need > im->raw_size) return;
  image_t shaped{};
  image_make_aligned_helper(&shaped, s->format, w, h, 16, im->raw, im->raw_size, 3, pitches);
  // The whole struct is overwritten below, so the pool picture's own values are carried over
  // first. user3 is left out because io_callback sets it.
  shaped.user0 = im->user0;
  shaped.user1 = im->user1;
  shaped.user2 = im->user2;
  shaped.frame_check_marker = im->frame_check_marker;
  *im = shaped;
}

// The pool picture takes the override's layout over its own memory, when it fits.
error_code copy_into_pool_picture(image_t *im, const image_t *over) {
  // Uses the override's own size and pitches, not the configured geometry. When the result does
  // not fit in the pool picture's memory, the picture is left untouched and the caller releases
  // it.
  const int need = image_expected_size_helper(over->format, over->width, over->height, 4, 3, over->pitch);
  if (need <= 0 || need > im->raw_size) return ERROR_INVALID_ARGUMENT;
  image_t shaped{};
  image_make_aligned_helper(&shaped, over->format, over->width, over->height, 4, im->raw, im->raw_size, 3, over->pitch);
  shaped.user0 = im->user0;
  shaped.user1 = im->user1;
  shaped.user2 = im->user2;
  shaped.frame_check_marker = im->frame_check_marker;
  *im = shaped;
  return image_copy(im, over);
}

// Does one paced step: sends a copy of the override if there is one, otherwise polls the device.
// In callback mode without an override it only keeps the pace. The early error returns leave
// last_poll alone, so the next call tries again without waiting another interval.
error_code capture_next(voodoo_process_t *p) {
  capture_state *s = state_of(p);
  if (!s->io_created) return ERROR_NOT_INITIALISED;
  qz_time now = time_internal_clock();
  const qz_time due = s->last_poll + (s->time_per_frame != 0 ? s->time_per_frame : qz_dur_from_ms(30));
  if (now < due) {
    if (!s->blocking) return ERROR_TRY_AGAIN;
    time_sleep(due - now);
    // Takes the planned time rather than the real one, so oversleeping does not add up. With 40 ms
    // frames and a last poll at 1000, a call at 1025 sleeps 15 ms and records 1040. A call that
    // comes late, at 1055, records 1055, and the missed time is not made up.
    now = due;
  }
  os_lock_obtain(&s->lock);
  image_t *over = s->override_on ? s->override_image : nullptr;
  os_lock_release(&s->lock);
  if (over != nullptr) {
    // The override needs a pool even when the device calls back. Without one, or with none free,
    // the caller is told to try again.
    image_t *im = s->pool != nullptr ? image_pool_alloc(s->pool) : nullptr;
    if (im == nullptr) {
      QZ_TRACE(DEBUG_IO, "No images available in image pool %p to use for override.", static_cast<void *>(s->pool));
      return ERROR_TRY_AGAIN;
    }
    const error_code err = copy_into_pool_picture(im, over);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_IO, "image_clone() failed: %d (%s).", static_cast<int>(err), debug_error_string(err));
      image_pool_dec_ref(im);
      return ERROR_UNKNOWN;
    }
    im->timestamp = static_cast<uint64_t>(now);
    // Keeps the id the override image came with, instead of the configured capture_id that device
    // pictures get.
    im->user3 = over->user3;
    account(s, im);
    send_image(s, im);
    // Gives back the reference from image_pool_alloc; each way out after a successful alloc does
    // this once.
    image_pool_dec_ref(im);
  } else if (!s->callback_mode) {
    image_t *im = image_pool_alloc(s->pool);
    if (im == nullptr) {
      QZ_TRACE(DEBUG_IO, "No images available in image pool %p to use for input.", static_cast<void *>(s->pool));
      return ERROR_TRY_AGAIN;
    }
    shape(s, im);
    qz_time stamp = now;
    // stamp starts as the poll time, and the input can replace it with its own capture time.
    const error_code err = input_image(&s->io, im, &stamp);
    if (err == ERROR_TRY_AGAIN) {
      image_pool_dec_ref(im);
      return ERROR_TRY_AGAIN;
    }
    // On an error the image is withheld, since io_callback expects none unless capture is active.
    // The error reaches the receiver as a status change, and this function still returns success.
    io_callback(static_cast<uint32_t>(err), err == ERROR_SUCCESS ? im : nullptr, stamp, s);
    image_pool_dec_ref(im);
  }
  s->last_poll = now;
  return ERROR_SUCCESS;
}

error_code capture_destroy(voodoo_process_t *p) {
  capture_state *s = state_of(p);
  // Makes a second call, or one after a create that ran out of memory, do nothing.
  if (s == nullptr) return ERROR_SUCCESS;
  if (s->io_created) {
    // The io is closed and destroyed before the lock and the state go, because io_callback uses
    // both. Errors are logged and do not stop the rest of the teardown.
    error_code err = io_new_close(&s->io);
    if (err != ERROR_SUCCESS)
      QZ_ERROR(DEBUG_IO, "io_close() failed: %d (%s).", static_cast<int>(err), debug_error_string(err));
    if ((err = io_destroy(&s->io)) != ERROR_SUCCESS)
      QZ_ERROR(DEBUG_IO, "io_destroy() failed: %d (%s).", static_cast<int>(err), debug_error_string(err));
  }
  os_lock_deinit(&s->lock);
  p->priv = nullptr;
  small_free(s);
  return ERROR_SUCCESS;
}

}  // namespace

// Returns constant strings, never null, so the caller must not free them. A value outside the four
// statuses gives "unknown".
const char *video_capture_status_to_string(int32_t status) {
  switch (status) {
    case VIDEO_CAPTURE_STATUS_DISCONNECTED: return "disconnected";
    case VIDEO_CAPTURE_STATUS_ACTIVE: return "active";
    case VIDEO_CAPTURE_STATUS_ASLEEP: return "asleep";
    case VIDEO_CAPTURE_STATUS_INVALID: return "invalid";
    default: return "unknown";
  }
}

QZ_INITDATA(registration_constructor_voodoo_video_capture) {
  // The entries are matched by position, so their order must follow voodoo_ops_t. The pointer
  // setter is registered by a separate call for the same kind.
  const voodoo_ops_t ops = {"video_capture",      "Video capture process", capture_create, capture_get_parameter,
                            capture_set_parameter, capture_init,            capture_next,   capture_destroy};
  voodoo_register(VOODOO_KIND_CAPTURE, &ops);
  voodoo_register_pointer_setter(VOODOO_KIND_CAPTURE, capture_set_pointer);
}
