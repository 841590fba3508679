#pragma once
// The one PulseAudio connection of the process: a threaded main loop and a
// context, made and connected by the first list or open (never by create:
// the desktop io creates sixteen instances), reconnected when the server
// went away. It keeps a cache of the sinks and sources with their volume
// and mute, refreshed from the server's subscription events, and tells
// registered listeners when the devices changed.
//
// Everything here but pulse_connect runs with the main-loop lock held
// (pulse_lock), or on the main-loop thread, where it is held already.

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/io/io.h"

enum : int {
  PULSE_MAX_CACHED = 32,
  PULSE_NAME_SIZE = IO_DEVICE_TEXT_SIZE,
};

struct pulse_device_info {
  char name[PULSE_NAME_SIZE];         // the sink or source name: the unique id
  char description[PULSE_NAME_SIZE];  // cut on a UTF-8 boundary
  int32_t volume_percent;
  bool muted;
  uint8_t channels;
};

struct pulse_snapshot {
  pulse_device_info sinks[PULSE_MAX_CACHED];
  int32_t sink_count;
  pulse_device_info sources[PULSE_MAX_CACHED];  // monitors left out
  int32_t source_count;
  char default_sink[PULSE_NAME_SIZE];
  char default_source[PULSE_NAME_SIZE];
};

typedef void (*pulse_change_listener)(void *arg);

// Makes the main loop (once) and a ready context; 0, or 1 when no server
// answers. Takes and releases the lock itself.
error_code pulse_connect();
void pulse_lock();
void pulse_unlock();
// Waits for a main-loop signal; never on the main-loop thread.
void pulse_wait();
void pulse_signal();
bool pulse_in_loop_thread();
// The main loop's interface, for timers and their release.
pa_mainloop_api *pulse_api();
// The ready context, or null when there is none (it failed or never was).
pa_context *pulse_context();
// Runs a fresh enumeration and waits for it; 1 when the server went away.
error_code pulse_refresh();
const pulse_snapshot *pulse_cache();
const pulse_device_info *pulse_find(bool sink, const char *name);
// Waits until the operation is done and releases it; 1 when it failed or
// the context went away.
error_code pulse_finish(pa_operation *op);
// Listeners hear of device-set changes on the main-loop thread.
void pulse_listen(pulse_change_listener callback, void *arg);
void pulse_unlisten(pulse_change_listener callback, void *arg);

// Copies at most `size` - 1 bytes of `src` into `dst`, cut so that no
// UTF-8 sequence is split, always NUL-terminated.
void pulse_copy_utf8(char *dst, size_t size, const char *src);
// Fills a device list from the cache: names, model ids and descriptions
// alike, unique ids the sink or source names, the server default as the
// preferred entry (0 when it is not listed).
void pulse_fill_list(bool sinks, device_list_t *list);
