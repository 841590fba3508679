// The shared main loop, context, device cache and change listeners.

#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/io/pulse/pulse_shared.h"

namespace {

enum : int { MAX_LISTENERS = 64 };

struct listener {
  pulse_change_listener callback;
  void *arg;
};

// Constant-initialised: the first user may come from a start-up entry.
pa_threaded_mainloop *g_loop;
pa_context *g_context;
pulse_snapshot g_cache;
pulse_snapshot g_building;
bool g_building_failed;
int g_pending;             // queries of the running refresh still out
bool g_refresh_again;      // an event came while one ran
uint64_t g_commits;        // finished refreshes
listener g_listeners[MAX_LISTENERS];

bool same_devices(const pulse_snapshot &a, const pulse_snapshot &b) {
  if (a.sink_count != b.sink_count || a.source_count != b.source_count ||
      strcmp(a.default_sink, b.default_sink) != 0 || strcmp(a.default_source, b.default_source) != 0)
    return false;
  for (int32_t i = 0; i < a.sink_count; i++)
    if (strcmp(a.sinks[i].name, b.sinks[i].name) != 0 ||
        strcmp(a.sinks[i].description, b.sinks[i].description) != 0)
      return false;
  for (int32_t i = 0; i < a.source_count; i++)
    if (strcmp(a.sources[i].name, b.sources[i].name) != 0 ||
        strcmp(a.sources[i].description, b.sources[i].description) != 0)
      return false;
  return true;
}

void start_refresh();

void query_done() {
  if (--g_pending > 0) return;
  if (!g_building_failed) {
    const bool changed = !same_devices(g_cache, g_building);
    g_cache = g_building;
    g_commits++;
    if (changed)
      for (const listener &l : g_listeners)
        if (l.callback != nullptr) l.callback(l.arg);
  }
  pulse_signal();
  if (g_refresh_again) {
    g_refresh_again = false;
    start_refresh();
  }
}

void fill_info(pulse_device_info *d, const char *name, const char *description,
               const pa_cvolume *volume, int mute, uint8_t channels) {
  pulse_copy_utf8(d->name, sizeof(d->name), name);
  pulse_copy_utf8(d->description, sizeof(d->description),
                  description != nullptr && description[0] != '\0' ? description : name);
  d->volume_percent = static_cast<int32_t>((static_cast<uint64_t>(pa_cvolume_avg(volume)) * 100 +
                                            PA_VOLUME_NORM / 2) / PA_VOLUME_NORM);
  d->muted = mute != 0;
  d->channels = channels;
}

void on_sink(pa_context *, const pa_sink_info *info, int eol, void *) {
  if (eol < 0) g_building_failed = true;
  if (eol != 0) return query_done();
  if (g_building.sink_count >= PULSE_MAX_CACHED) return;
  fill_info(&g_building.sinks[g_building.sink_count++], info->name, info->description,
            &info->volume, info->mute, info->channel_map.channels);
}

void on_source(pa_context *, const pa_source_info *info, int eol, void *) {
  if (eol < 0) g_building_failed = true;
  if (eol != 0) return query_done();
  // A monitor records a sink; it is no microphone.
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  if (g_building.source_count >= PULSE_MAX_CACHED) return;
  fill_info(&g_building.sources[g_building.source_count++], info->name, info->description,
            &info->volume, info->mute, info->channel_map.channels);
}

void on_server(pa_context *, const pa_server_info *info, void *) {
  if (info == nullptr) {
    g_building_failed = true;
  } else {
    pulse_copy_utf8(g_building.default_sink, PULSE_NAME_SIZE, info->default_sink_name);
    pulse_copy_utf8(g_building.default_source, PULSE_NAME_SIZE, info->default_source_name);
  }
  query_done();
}

void start_refresh() {
  if (g_context == nullptr) return;
  if (g_pending > 0) {
    g_refresh_again = true;
    return;
  }
  memset(&g_building, 0, sizeof(g_building));
  g_building_failed = false;
  pa_operation *ops[] = {pa_context_get_server_info(g_context, on_server, nullptr),
                         pa_context_get_sink_info_list(g_context, on_sink, nullptr),
                         pa_context_get_source_info_list(g_context, on_source, nullptr)};
  for (pa_operation *op : ops) {
    if (op == nullptr) {
      g_building_failed = true;
      continue;
    }
    g_pending++;
    pa_operation_unref(op);
  }
}

void on_event(pa_context *, pa_subscription_event_type_t, uint32_t, void *) { start_refresh(); }

void on_context_state(pa_context *, void *) { pulse_signal(); }

// The loop thread runs the call's capture and playback: it must not wait
// behind ordinary work (the Audio thread waits for its lock), so it takes
// the Audio thread's realtime scheduling where the system allows it.
void raise_loop_priority(pa_threaded_mainloop *, void *) {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) QZ_INFO(DEBUG_IO, "The PulseAudio loop keeps its ordinary priority: %s", strerror(rc));
}

bool context_usable() {
  if (g_context == nullptr) return false;
  const pa_context_state_t st = pa_context_get_state(g_context);
  return st != PA_CONTEXT_FAILED && st != PA_CONTEXT_TERMINATED;
}

void drop_context() {
  if (g_context == nullptr) return;
  pa_context_set_state_callback(g_context, nullptr, nullptr);
  pa_context_set_subscribe_callback(g_context, nullptr, nullptr);
  pa_context_disconnect(g_context);
  pa_context_unref(g_context);
  g_context = nullptr;
  g_pending = 0;
  g_refresh_again = false;
}

}  // namespace

void pulse_lock() { pa_threaded_mainloop_lock(g_loop); }
void pulse_unlock() { pa_threaded_mainloop_unlock(g_loop); }
void pulse_wait() { pa_threaded_mainloop_wait(g_loop); }
void pulse_signal() { pa_threaded_mainloop_signal(g_loop, 0); }
pa_mainloop_api *pulse_api() { return pa_threaded_mainloop_get_api(g_loop); }
bool pulse_in_loop_thread() { return g_loop != nullptr && pa_threaded_mainloop_in_thread(g_loop); }

pa_context *pulse_context() {
  return g_context != nullptr && pa_context_get_state(g_context) == PA_CONTEXT_READY ? g_context
                                                                                     : nullptr;
}

error_code pulse_connect() {
  static pa_threaded_mainloop *made = [] {
    pa_threaded_mainloop *ml = pa_threaded_mainloop_new();
    if (ml != nullptr) {
      pa_threaded_mainloop_set_name(ml, "pulse");
      if (pa_threaded_mainloop_start(ml) < 0) {
        pa_threaded_mainloop_free(ml);
        ml = nullptr;
      } else {
        // The request adds an event to the running loop: like every other
        // change to it, only under its lock.
        pa_threaded_mainloop_lock(ml);
        pa_threaded_mainloop_once_unlocked(ml, raise_loop_priority, nullptr);
        pa_threaded_mainloop_unlock(ml);
      }
    }
    return ml;
  }();
  if (made == nullptr) {
    QZ_ERROR(DEBUG_IO, "Failed to start the PulseAudio main loop");
    return ERROR_UNKNOWN;
  }
  g_loop = made;
  pulse_lock();
  if (pulse_context() != nullptr) {
    pulse_unlock();
    return ERROR_SUCCESS;
  }
  if (!context_usable()) drop_context();
  if (g_context == nullptr) {
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(g_loop);
    g_context = pa_context_new(api, "Quorvane");
    if (g_context == nullptr) {
      pulse_unlock();
      return ERROR_OUT_OF_MEMORY;
    }
    pa_context_set_state_callback(g_context, on_context_state, nullptr);
    // Never start a server of the user's: only one that runs answers.
    if (pa_context_connect(g_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      QZ_WARN(DEBUG_IO, "pa_context_connect: %s", pa_strerror(pa_context_errno(g_context)));
      drop_context();
      pulse_unlock();
      return ERROR_UNKNOWN;
    }
  }
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(g_context);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      QZ_WARN(DEBUG_IO, "PulseAudio connection failed: %s", pa_strerror(pa_context_errno(g_context)));
      drop_context();
      pulse_unlock();
      return ERROR_UNKNOWN;
    }
    pulse_wait();
  }
  pa_context_set_subscribe_callback(g_context, on_event, nullptr);
  pa_operation *op = pa_context_subscribe(
      g_context,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER),
      nullptr, nullptr);
  if (op != nullptr) pa_operation_unref(op);
  pulse_unlock();
  return ERROR_SUCCESS;
}

error_code pulse_refresh() {
  if (pulse_context() == nullptr) return ERROR_UNKNOWN;
  // A refresh already running may have missed what the caller wants seen.
  const uint64_t target = g_commits + (g_pending > 0 ? 2 : 1);
  start_refresh();
  while (g_commits < target) {
    if (pulse_context() == nullptr) return ERROR_UNKNOWN;
    if (g_pending == 0 && g_building_failed) return ERROR_UNKNOWN;
    pulse_wait();
  }
  return ERROR_SUCCESS;
}

const pulse_snapshot *pulse_cache() { return &g_cache; }

const pulse_device_info *pulse_find(bool sink, const char *name) {
  const pulse_device_info *list = sink ? g_cache.sinks : g_cache.sources;
  const int32_t n = sink ? g_cache.sink_count : g_cache.source_count;
  for (int32_t i = 0; i < n; i++)
    if (strcmp(list[i].name, name) == 0) return &list[i];
  return nullptr;
}

namespace {
void on_op_state(pa_operation *, void *) { pulse_signal(); }
}  // namespace

error_code pulse_finish(pa_operation *op) {
  if (op == nullptr) return ERROR_UNKNOWN;
  pa_operation_set_state_callback(op, on_op_state, nullptr);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && pulse_context() != nullptr) pulse_wait();
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done ? ERROR_SUCCESS : ERROR_UNKNOWN;
}

void pulse_listen(pulse_change_listener callback, void *arg) {
  for (listener &l : g_listeners)
    if (l.callback == nullptr) {
      l = {callback, arg};
      return;
    }
  QZ_ERROR(DEBUG_IO, "Too many PulseAudio device listeners");
}

void pulse_unlisten(pulse_change_listener callback, void *arg) {
  for (listener &l : g_listeners)
    if (l.callback == callback && l.arg == arg) l = {nullptr, nullptr};
}

void pulse_fill_list(bool sinks, device_list_t *list) {
  const pulse_device_info *src = sinks ? g_cache.sinks : g_cache.sources;
  const int32_t n = sinks ? g_cache.sink_count : g_cache.source_count;
  const char *preferred = sinks ? g_cache.default_sink : g_cache.default_source;
  list->count = 0;
  list->current_device = -1;
  list->preferred_device = 0;
  memset(list->devices, 0, sizeof(list->devices));
  bool found = false;
  for (int32_t i = 0; i < n; i++) {
    if (list->count >= IO_MAX_DEVICES) {
      QZ_WARN(DEBUG_IO, "%s device list will be truncated", sinks ? "Output" : "Input");
      break;
    }
    device_entry_t &e = list->devices[list->count];
    pulse_copy_utf8(e.name, sizeof(e.name), src[i].description);
    pulse_copy_utf8(e.model, sizeof(e.model), src[i].description);
    pulse_copy_utf8(e.id, sizeof(e.id), src[i].name);
    if (!found && strcmp(src[i].name, preferred) == 0) {
      list->preferred_device = list->count;
      found = true;
    }
    list->count++;
  }
  if (!found && list->count > 0)
    QZ_WARN(DEBUG_IO, "Default device could not be found in device list");
}
