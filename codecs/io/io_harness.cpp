/*
 * Turns a device, file or target name from a command line into an opened io. Names are compared
 * with fixed device names, file endings and prefixes to find a back end, then the io is created,
 * given its parameters and opened, in that order, stopping at the first error. An error after
 * creation leaves the io to the caller, as nothing here closes or destroys it. An unknown output
 * is returned as an error, while an unknown input ends the process.
 */
#include "codecs/io/io_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/video/generic/util/codec_harness.h"

namespace {

bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Creates, sets "filename" when given, opens; each step's error at once.
error_code start(io_t *io, uint32_t type, const char *backend, const char *filename) {
  error_code r = io_create(io, type, backend);
  if (r != ERROR_SUCCESS) return r;
  if (filename != nullptr && (r = io_set_parameter(io, "filename", filename)) != ERROR_SUCCESS)
    return r;
  return io_new_open(io);
}

}  // namespace

error_code start_xv_window(io_t *io, int width, int height, const char *title) {
  error_code r = io_create(io, IO_TYPE_IMAGE_OUT, "xv");
  if (r != ERROR_SUCCESS) return r;
  char text[512];
  // The size is fixed at 3840x2160 and only the window follows the arguments. A long title is cut
  // to fit the 512 bytes.
  snprintf(text, sizeof text, "size=3840x2160:winsize=%dx%d:name=%s", width, height, title);
  if ((r = io_set_parameters_from_string(io, text)) != ERROR_SUCCESS) return r;
  return io_new_open(io);
}

error_code start_output(const char *target, io_t *io, int width, int height, const char *title) {
  if (strcmp(target, "xv") == 0) return start_xv_window(io, width, height, title);
  static const char *const kPlain[] = {"vaapi", "opengl", "blackmagic"};
  for (const char *name : kPlain)
    if (strcmp(target, name) == 0) return start(io, IO_TYPE_IMAGE_OUT, name, nullptr);
  if (strcmp(target, "fb") == 0) {
    error_code r = io_create(io, IO_TYPE_IMAGE_OUT, "fb");
    if (r != ERROR_SUCCESS) return r;
    if ((r = io_set_parameters_from_string(io, "device=/dev/fb0")) != ERROR_SUCCESS) return r;
    return io_new_open(io);
  }
  if (strlen(target) < 4) return ERROR_INVALID_ARGUMENT;
  static const struct {
    const char *ending, *backend;
  } kEndings[] = {{".y4m", "yuv4mpeg"}, {".mjpeg", "mjpeg"}, {".bmp", "bitmap"},
                  {".yuv", "yuv"},      {".md5", "md5"},     {".hash", "md5"}};
  // The whole target, ending included, becomes the file name, so a numbered pattern such as
  // f%d.bmp passes through unchanged.
  for (const auto &e : kEndings)
    if (file_extension_is(target, e.ending)) return start(io, IO_TYPE_IMAGE_OUT, e.backend, target);
  if (starts_with(target, "tcp://")) return start(io, IO_TYPE_IMAGE_OUT, "tcp", target);
  return ERROR_INVALID_ARGUMENT;
}

error_code create_input(io_t *io, const char *source, const char *filename) {
  const char *backend = nullptr;
  const char *name = filename;
  static const char *const kDevices[] = {"uvc",   "webrtc_video", "dm365",
                                         "blackmagic", "xscreen", "testcard"};
  static const struct {
    const char *ending, *backend;
  } kEndings[] = {{".bmp", "bitmap"}, {".qzif", "qzif"}, {".y4m", "yuv4mpeg"}, {".mjpeg", "mjpeg"}};
  if (starts_with(source, "/dev/video")) backend = "camera";
  else if (starts_with(source, "v4l2")) backend = "v4l2";
  // The first match wins: each later test runs only while no back end has been chosen.
  for (const char *d : kDevices)
    if (backend == nullptr && strcmp(source, d) == 0) backend = d;
  if (backend == nullptr && strlen(source) >= 4)
    for (const auto &e : kEndings)
      if (backend == nullptr && file_extension_is(source, e.ending)) {
        backend = e.backend;
        // A source that is itself a file replaces the filename argument, which matters only for
        // devices.
        name = source;
      }
  if (backend == nullptr && starts_with(source, "tcp://")) {
    backend = "tcp";
    name = source;
  }
  if (backend == nullptr && strcmp(source, "directshow") == 0) backend = "dshow_video";
  if (backend == nullptr && strcmp(source, "mediafoundation") == 0) backend = "mf_video";
  if (backend == nullptr) {
    fprintf(stderr, "Bad input file: '%s'\n", source);
    exit(1);
  }
  error_code r = io_create(io, IO_TYPE_IMAGE_IN, backend);
  // Without a name there is no parameter to set, and the new io is returned unopened so the caller
  // can set more before opening.
  if (r != ERROR_SUCCESS || name == nullptr) return r;
  return io_set_parameter(io, "filename", name);
}

error_code start_input(io_t *io, const char *source, const char *filename) {
  error_code r = create_input(io, source, filename);
  if (r != ERROR_SUCCESS) return r;
  return io_new_open(io);
}
