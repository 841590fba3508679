// The statistics overseer: the newest statistics of the two encoder lanes,
// the two decoder lanes and the two captures, summarised in one log line
// about every five seconds while any of them is active.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "phone/media/softphone_video/vm_engine.h"

namespace {

enum : uint32_t {
  MSG_ENCODER_STATS = 0,
  MSG_DECODER_STATS = 2,
  MSG_CAPTURE_STATS = 4,
  MSG_ENCODER_ACTIVE = 6,
  MSG_DECODER_ACTIVE = 8,
  MSG_CAPTURE_ACTIVE = 10,
  MSG_ENCODER_STOPPED = 12,
  MSG_DECODER_STOPPED = 14,
  MSG_CAPTURE_STOPPED = 16,
};

constexpr int QUEUE = 10;

struct overseer_msg {
  uint32_t type;
  union {
    video_encode_stats_msg_t encoder;
    video_decode_stats_msg_t decoder;
    video_capture_stats_msg_t capture;
  } stats;
};

struct component {
  bool active;
  overseer_msg last;
};

struct overseer {
  os_cond cond;
  overseer_msg queue[QUEUE];
  int head, count;
  bool started;
  component parts[6];  // camera enc, PC enc, video dec, PC dec, camera cap, screen cap
  qz_time next_report;
} g;

void post(uint32_t type, const void *stats, size_t size) {
  if (!g.started) return;
  os_cond_obtain(&g.cond);
  while (g.count == QUEUE) os_cond_wait(&g.cond);
  overseer_msg *m = &g.queue[(g.head + g.count) % QUEUE];
  memset(static_cast<void *>(m), 0, sizeof *m);
  m->type = type;
  if (stats != nullptr) memcpy(&m->stats, stats, size);
  g.count++;
  os_cond_broadcast(&g.cond);
  os_cond_release(&g.cond);
}

void append(char *line, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void append(char *line, size_t size, const char *format, ...) {
  const size_t used = strlen(line);
  if (used >= size) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(line + used, size - used, format, ap);
  va_end(ap);
}

void apply(const overseer_msg *m) {
  const uint32_t t = m->type;
  if (t < 6) {
    g.parts[t].last = *m;
  } else if (t < 12) {
    g.parts[t - 6].active = true;
  } else if (t < 18) {
    g.parts[t - 12].active = false;
    memset(static_cast<void *>(&g.parts[t - 12].last), 0, sizeof(overseer_msg));
  }
}

void report() {
  char line[1024] = "";
  static const char *const names[6] = {"enc", "pc-enc", "dec", "pc-dec", "cap", "pc-cap"};
  for (int i = 0; i < 6; i++) {
    if (!g.parts[i].active) continue;
    const overseer_msg &m = g.parts[i].last;
    append(line, sizeof line, "%s{", names[i]);
    if (i < 2) {
      const auto &e = m.stats.encoder;
      append(line, sizeof line, "%dx%d@%6.3f,%lli f,%lli+%lli drp", e.width, e.height, static_cast<double>(e.fps),
             static_cast<long long>(e.frames), static_cast<long long>(e.process_drops),
             static_cast<long long>(e.encoder_drops));
    } else if (i < 4) {
      const auto &d = m.stats.decoder;
      append(line, sizeof line, "%dx%d@%6.3f,jb=%d,%lldms,%d drp", d.width, d.height, static_cast<double>(d.fps),
             d.jb_packets, static_cast<long long>(qz_dur_to_ms(d.rtp_time_buffered)), d.jb_overflows);
    } else {
      const auto &c = m.stats.capture;
      append(line, sizeof line, "%dx%d@%6.3f,%lli f,%6.3f tf", c.width, c.height, static_cast<double>(c.fps),
             static_cast<long long>(c.frames), static_cast<double>(c.mean_fps));
    }
    append(line, sizeof line, "} ");
  }
  QZ_INFO(DEBUG_VM, "%s", line);
}

void *overseer_main(void *) {
  for (;;) {
    os_cond_obtain(&g.cond);
    while (g.count == 0) os_cond_wait(&g.cond);
    overseer_msg m = g.queue[g.head];
    g.head = (g.head + 1) % QUEUE;
    g.count--;
    os_cond_broadcast(&g.cond);
    os_cond_release(&g.cond);
    apply(&m);
    bool any = false;
    for (const component &c : g.parts) any = any || c.active;
    const qz_time now = time_internal_clock();
    if (g.next_report == 0) {
      if (any) g.next_report = now + qz_dur_from_secs(5);
      continue;
    }
    if (now < g.next_report || !any) continue;
    report();
    g.next_report = now + qz_dur_from_secs(5);
  }
  return nullptr;
}

}  // namespace

void vm_overseer_start() {
  os_cond_init(&g.cond);
  g.started = true;
  qz_thread thread;
  const error_code err = qz_thread_create(&thread, overseer_main, nullptr, "Videomonitor overseer", -1);
  QZ_ASSERT(err == ERROR_SUCCESS, " ");
}

void vm_overseer_post_encoder_stats(bool is_pc, const video_encode_stats_msg_t *s) {
  post(MSG_ENCODER_STATS + is_pc, s, sizeof *s);
}
void vm_overseer_post_decoder_stats(bool is_pc, const video_decode_stats_msg_t *s) {
  post(MSG_DECODER_STATS + is_pc, s, sizeof *s);
}
void vm_overseer_post_capture_stats(bool is_pc, const video_capture_stats_msg_t *s) {
  post(MSG_CAPTURE_STATS + is_pc, s, sizeof *s);
}
void vm_overseer_encoder_started(bool is_pc) { post(MSG_ENCODER_ACTIVE + is_pc, nullptr, 0); }
void vm_overseer_decoder_started(bool is_pc) { post(MSG_DECODER_ACTIVE + is_pc, nullptr, 0); }
void vm_overseer_capture_started(bool is_pc) { post(MSG_CAPTURE_ACTIVE + is_pc, nullptr, 0); }
void vm_overseer_encoder_stopped(bool is_pc) { post(MSG_ENCODER_STOPPED + is_pc, nullptr, 0); }
void vm_overseer_decoder_stopped(bool is_pc) { post(MSG_DECODER_STOPPED + is_pc, nullptr, 0); }
void vm_overseer_capture_stopped(bool is_pc) { post(MSG_CAPTURE_STOPPED + is_pc, nullptr, 0); }
