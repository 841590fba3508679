/*
 * Defines the contract between callers that want pictures, coded units or audio and the back ends
 * that supply or take them. An io_t holds one instance's state, and every operation in io_ops_t
 * receives it, so a back end needs no globals. The create slot runs first because the later slots
 * read the private state it sets up; parameters follow, then open, transfers, close and destroy.
 * Parameters go in as text and come back as bytes in a caller's buffer of stated size.
 */
#pragma once
// The media io registry: named back ends that produce or consume pictures,
// coded units and audio, created by name and kind and driven through one
// operation table. Every call runs under the instance's log prefix.

#include <cstddef>
#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/video/generic/util/lump_stream.h"

// Values start at 1, so a zeroed io_t carries no valid type.
enum IO_TYPE : uint32_t {
  IO_TYPE_IMAGE_IN = 1,
  IO_TYPE_IMAGE_OUT = 2,
  IO_TYPE_LUMP_IN = 3,
  IO_TYPE_LUMP_OUT = 4,
  IO_TYPE_AUDIO_IN = 5,
  IO_TYPE_AUDIO_OUT = 6,
  IO_TYPE_AUDIO_DUPLEX = 7,
};

enum : int {
  IO_MAX_BACKENDS = 128,
  IO_PREFIX_SIZE = 128,
  IO_MAX_DEVICES = 16,
  IO_DEVICE_TEXT_SIZE = 512,
  // Names and values of a parameter list are shorter than this.
  IO_PARAM_TEXT_LIMIT = 64,
};

struct io_t {
  uint32_t backend;
  uint32_t type;
  char debug_prefix[IO_PREFIX_SIZE];
  // Owned by the back end: io_priv_create stores a zeroed block here and io_priv_free releases it
  // and nulls the pointer.
  void *priv;
};

struct device_entry_t {
  char name[IO_DEVICE_TEXT_SIZE];
  char model[IO_DEVICE_TEXT_SIZE];
  char id[IO_DEVICE_TEXT_SIZE];
};

// Large for a local variable: 16 entries of 3 * 512 bytes plus four 32-bit words make 24592 bytes.
// A buffer passed to fetch the list as a parameter must hold all of it, even when count is 1.
struct device_list_t {
  uint32_t generation;
  int32_t count;
  device_entry_t devices[IO_MAX_DEVICES];
  int32_t current_device;
  int32_t preferred_device;
};

struct device_id_t {
  char model[IO_DEVICE_TEXT_SIZE];
  char id[IO_DEVICE_TEXT_SIZE];
};
// Two texts of 512 bytes each; changing IO_DEVICE_TEXT_SIZE stops the build here.
static_assert(sizeof(device_id_t) == 1024);

// The audio records belong to the audio layers; the registry only passes
// them through.
struct io_audio_frame_t;
// Declared but not defined here, because io_audio.h includes this header; pointers need no more
// than the declaration.
struct io_audio_format_t;
typedef void (*io_audio_callback_t)(void *user, io_audio_frame_t *frame);

typedef void (*io_image_callback_t)(uint32_t status, image_t *image, qz_time capture_time,
                                    void *user);

// Back ends fill this with designated initialisers, which must follow the declaration order, so
// moving a member breaks their build. Slots they leave out are null and must not be called.
struct io_ops_t {
  const char *nice_name;
  const char *name;
  error_code (*io_create)(io_t *io);
  error_code (*io_open)(io_t *io);
  error_code (*io_close)(io_t *io);
  error_code (*io_destroy)(io_t *io);
  error_code (*io_set_parameter)(io_t *io, const char *name, const char *value);
  error_code (*io_get_parameter)(io_t *io, const char *name, void *buffer, size_t size);
  // A null capture_time means the caller does not want the time, so a back end tests it before
  // writing.
  error_code (*input_image)(io_t *io, image_t *image, qz_time *capture_time);
  error_code (*input_lump)(io_t *io, lump_t *lump);
  error_code (*input_audio)(io_t *io, io_audio_frame_t *frame);
  error_code (*output_image)(io_t *io, image_t *image);
  error_code (*output_lump)(io_t *io, lump_t *lump);
  error_code (*output_audio)(io_t *io, io_audio_frame_t *frame);
  error_code (*input_attach_image_callback)(io_t *io, io_image_callback_t callback, void *user);
  error_code (*io_attach_audio_callback)(io_t *io, io_audio_callback_t record,
                                         io_audio_callback_t play, void *user,
                                         io_audio_format_t *format);
  error_code (*io_list_devices)(io_t *io, int direction, device_list_t *list);
  error_code (*io_set_device)(io_t *io, int direction, const device_id_t *device);
  // Pointers handed over inside the process; they never travel as text.
  error_code (*io_set_parameter_pointer)(io_t *io, const char *name, void *pointer);
};

extern io_ops_t io_list[IO_MAX_BACKENDS];
extern int io_num;

// 5 when the table is full (the back end is not registered).
error_code io_register(const io_ops_t *descriptor);
int io_print_registered();

error_code io_create(io_t *io, uint32_t type, const char *name);
error_code io_create_with_debug_prefix(io_t *io, uint32_t type, const char *name,
                                       const char *prefix);
error_code io_set_parameters_from_string(io_t *io, const char *text);
error_code io_set_parameter(io_t *io, const char *name, const char *value);
error_code io_set_parameter_pointer(io_t *io, const char *name, void *pointer);
error_code io_get_parameter(io_t *io, const char *name, void *buffer, size_t size);
error_code io_new_open(io_t *io);
error_code io_new_close(io_t *io);
error_code io_destroy(io_t *io);
error_code io_open(io_t *io, const char *text);
void io_close(io_t *io);

error_code input_image(io_t *io, image_t *image, qz_time *capture_time);
error_code input_lump(io_t *io, lump_t *lump);
error_code input_audio(io_t *io, io_audio_frame_t *frame);
error_code output_image(io_t *io, image_t *image);
error_code output_lump(io_t *io, lump_t *lump);
error_code output_audio(io_t *io, io_audio_frame_t *frame);
error_code input_attach_image_callback(io_t *io, io_image_callback_t callback, void *user);
error_code io_attach_audio_callback(io_t *io, io_audio_callback_t record, io_audio_callback_t play,
                                    void *user, io_audio_format_t *format);
error_code io_list_devices(io_t *io, int direction, device_list_t *list);
error_code io_set_device(io_t *io, int direction, const device_id_t *device);
