// vcopy SOURCE TARGET [name=value ...]: copies pictures from an image
// source to an image target, or coded units between .h264/.qzv files.
// "frames=N" stops after N (0, the default: at the source's end) and
// "size=WxH" sizes test-card pictures (640x480); other parameters go to
// the source.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/image/image.h"
#include "base/qzc/os/alloc.h"
#include "codecs/io/io.h"
#include "codecs/io/io_harness.h"
#include "codecs/video/generic/util/codec_harness.h"
#include "codecs/video/generic/util/kv_list.h"
#include "codecs/video/generic/util/video_lump_input.h"

namespace {

// Filled by main and only read by the copy functions. The list has no initializer here, so
// dlist_init must run on it before anything is added or walked.
struct options {
  long frames = 0;
  int width = 640, height = 480;
  kv_list source_params;
};

// Ends the process with status 1, so callers carry on without an else branch and nothing after the
// failing call is closed by hand.
[[noreturn]] void fail(const char *what, int code) {
  fprintf(stderr, "vcopy: %s: %s (%d)\n", what, debug_error_string(code), code);
  exit(1);
}

// Runs between creating and opening the source in both copy functions. The first parameter the
// source refuses ends the program, with that parameter's name in the message.
void apply(io_t *io, const kv_list *params) {
  for (void *e = dlist_head(params); e != nullptr; e = dlist_next_i(e)) {
    const auto *kv = static_cast<const kv_list_entry *>(e);
    const error_code r = io_set_parameter(io, kv->name, kv->value);
    if (r != ERROR_SUCCESS) fail(kv->name, r);
  }
}

// The extension alone decides. Null means the name isn't a coded-unit file, which main takes as
// the sign to copy pictures.
const char *lump_backend(const char *name) {
  if (file_extension_is(name, ".h264")) return "h264";
  if (file_extension_is(name, ".qzv")) return "qzv";
  return nullptr;
}

// main calls this only when the source has a lump backend, so just the target's extension needs
// checking here. The size option has no effect on this path.
int copy_lumps(const char *source, const char *target, const options &o) {
  const char *out_backend = lump_backend(target);
  if (out_backend == nullptr) {
    fprintf(stderr, "vcopy: coded units go to a .h264 or .qzv file, not '%s'\n", target);
    return 1;
  }
  io_t in{}, out{};
  error_code r = io_create(&in, IO_TYPE_LUMP_IN, lump_backend(source));
  if (r != ERROR_SUCCESS) fail("source", r);
  apply(&in, &o.source_params);
  if ((r = io_open(&in, source)) != ERROR_SUCCESS) fail(source, r);
  if ((r = io_create(&out, IO_TYPE_LUMP_OUT, out_backend)) != ERROR_SUCCESS) fail("target", r);
  if ((r = io_set_parameter(&out, "filename", target)) != ERROR_SUCCESS ||
      (r = io_new_open(&out)) != ERROR_SUCCESS)
    fail(target, r);
  // One buffer and one lump serve the whole loop, so each unit is written out before the next is
  // read.
  std::vector<uint8_t> buffer(VIDEO_LUMP_INPUT_WINDOW + 8);
  lump_t lump{buffer.data()};
  long copied = 0;
  // With frames=3 the loop ends once copied is 3, without a fourth read; with 0 only the end of
  // the source stops it.
  while (o.frames == 0 || copied < o.frames) {
    r = input_lump(&in, &lump);
    if (r == ERROR_END_OF_FILE) break;
    if (r != ERROR_SUCCESS) fail("reading", r);
    if ((r = output_lump(&out, &lump)) != ERROR_SUCCESS) fail("writing", r);
    copied++;
  }
  io_close(&in);
  io_close(&out);
  return 0;
}

// Only the name "testcard" uses the size option. Other sources get a picture set up at the largest
// size, and the output takes its dimensions from what was actually read.
int copy_pictures(const char *source, const char *target, const options &o) {
  const bool card = strcmp(source, "testcard") == 0;
  const int w = card ? o.width : IMAGE_MAX_WIDTH, h = card ? o.height : IMAGE_MAX_HEIGHT;
  if (w < 2 || h < 2 || w > IMAGE_MAX_WIDTH || h > IMAGE_MAX_HEIGHT) {
    fprintf(stderr, "vcopy: size %dx%d is outside 2x2 to %dx%d\n", w, h, IMAGE_MAX_WIDTH,
            IMAGE_MAX_HEIGHT);
    return 1;
  }
  // Room for the largest picture of any file source (32-bit RGB at the
  // largest size); file sources get a BLANK picture they lay out themselves.
  std::vector<uint8_t> buffer(IMAGE_MAX_RAW_SIZE);
  image_t picture{};
  // Row lengths of the three I420 planes, chroma at half width: 640 gives 640, 320 and 320.
  const int pitches[3] = {w, w / 2, w / 2};
  image_make_helper(&picture, IMAGE_FORMAT_I420, w, h, buffer.data(), IMAGE_MAX_RAW_SIZE, 3, pitches);
  if (!card) picture.format = IMAGE_FORMAT_BLANK;
  io_t in{}, out{};
  error_code r = create_input(&in, source, nullptr);
  if (r != ERROR_SUCCESS) fail(source, r);
  apply(&in, &o.source_params);
  if ((r = io_new_open(&in)) != ERROR_SUCCESS) fail(source, r);
  bool opened = false;
  long copied = 0;
  while (o.frames == 0 || copied < o.frames) {
    qz_time when = 0;
    // ERROR_NOT_FOUND on the very first read is still a failure, because copied is 0 then.
    r = input_image(&in, &picture, &when);
    // A numbered series of files ends at the first one missing.
    if (r == ERROR_END_OF_FILE || (r == ERROR_NOT_FOUND && copied > 0)) break;
    if (r != ERROR_SUCCESS) fail("reading", r);
    // The target is opened only after a picture has arrived, since its size isn't known earlier. A
    // source that ends at once therefore opens no target and still returns 0.
    if (!opened) {
      if ((r = start_output(target, &out, picture.width, picture.height, "vcopy")) != ERROR_SUCCESS)
        fail(target, r);
      opened = true;
    }
    if ((r = output_image(&out, &picture)) != ERROR_SUCCESS) fail("writing", r);
    copied++;
  }
  io_close(&in);
  if (opened) io_close(&out);
  return 0;
}

}  // namespace

// Returns 2 for bad arguments, 1 when a copy fails and 0 on success. The source's extension picks
// the kind of copy.
int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: vcopy SOURCE TARGET [frames=N] [size=WxH] [name=value ...]\n");
    return 2;
  }
  options o;
  dlist_init(&o.source_params);
  kv_list all;
  dlist_init(&all);
  for (int i = 3; i < argc; i++) add_set_param(&all, argv[i]);
  for (void *e = dlist_head(&all); e != nullptr; e = dlist_next_i(e)) {
    const auto *kv = static_cast<const kv_list_entry *>(e);
    if (strcmp(kv->name, "frames") == 0) {
      char *end = nullptr;
      o.frames = strtol(kv->value, &end, 10);
      // An empty value needs its own test: strtol would give 0 with end at the terminator, which
      // would pass as "no limit". A value such as "12x" is caught by end stopping at the x.
      if (*kv->value == '\0' || *end != '\0' || o.frames < 0) {
        fprintf(stderr, "vcopy: frames must be a count, not '%s'\n", kv->value);
        return 2;
      }
    } else if (strcmp(kv->name, "size") == 0) {
      // Only the form is checked here; copy_pictures checks the range, so size=1x1 passes this
      // point and is refused there for a test card.
      if (sscanf(kv->value, "%dx%d", &o.width, &o.height) != 2) {
        fprintf(stderr, "vcopy: size must be WxH, not '%s'\n", kv->value);
        return 2;
      }
    } else {
      kv_list_add(&o.source_params, kv->name, kv->value);
    }
  }
  kv_list_delete(&all);
  const int status = lump_backend(argv[1]) != nullptr ? copy_lumps(argv[1], argv[2], o)
                                                      : copy_pictures(argv[1], argv[2], o);
  kv_list_delete(&o.source_params);
  return status;
}
