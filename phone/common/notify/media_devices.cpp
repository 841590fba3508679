// Camera and audio device changes from inotify on the device folders: video
// nodes in one, sound nodes in the other. A change waits a moment for the
// rest of its burst, so one camera (several nodes) is one call.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_thread.h"
#include "phone/common/notify/mac_notify.h"

namespace {

constexpr int SETTLE_MS = 250;

char video_folder[256] = "/dev";
char audio_folder[256] = "/dev/snd";
void (*media_callback)(bool video, bool audio);
int inotify_fd = -1;
int video_watch = -1, audio_watch = -1;

bool is_video_node(const char *name) { return strncmp(name, "video", 5) == 0; }

int count_video_nodes() {
  DIR *d = opendir(video_folder);
  if (!d) return 0;
  int n = 0;
  while (dirent *e = readdir(d)) n += is_video_node(e->d_name);
  closedir(d);
  return n;
}

// Reads what is pending; adds to the flags what it was about.
void read_events(bool *video, bool *audio) {
  alignas(inotify_event) char buffer[4096];
  ssize_t n;
  while ((n = read(inotify_fd, buffer, sizeof buffer)) > 0) {
    for (char *p = buffer; p < buffer + n;) {
      auto *e = reinterpret_cast<inotify_event *>(p);
      if (e->wd == audio_watch) *audio = true;
      else if (e->wd == video_watch && e->len && is_video_node(e->name)) *video = true;
      p += sizeof(inotify_event) + e->len;
    }
  }
}

void *watch_devices(void *) {
  for (;;) {
    pollfd p{inotify_fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      QZ_ERROR(DEBUG_NOTIFY, "Device watch failed: %m");
      return nullptr;
    }
    bool video = false, audio = false;
    read_events(&video, &audio);
    // The rest of the burst.
    while (poll(&p, 1, SETTLE_MS) > 0) read_events(&video, &audio);
    if (video || audio) media_callback(video, audio);
  }
}

}  // namespace

void mac_notify_set_device_folders(const char *video, const char *audio) {
  snprintf(video_folder, sizeof video_folder, "%s", video);
  snprintf(audio_folder, sizeof audio_folder, "%s", audio);
}

void mac_notify_register_media_device_change(void (*callback)(bool video, bool audio)) {
  media_callback = callback;
  QZ_INFO(DEBUG_NOTIFY, "Currently have %d devices", count_video_nodes());
  inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd < 0) {
    QZ_WARN(DEBUG_NOTIFY, "Failed to watch devices: %m");
    return;
  }
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  video_watch = inotify_add_watch(inotify_fd, video_folder, mask | IN_ONLYDIR);
  if (video_watch < 0) QZ_WARN(DEBUG_NOTIFY, "Failed to watch %s for cameras: %m", video_folder);
  audio_watch = inotify_add_watch(inotify_fd, audio_folder, mask | IN_ONLYDIR);
  if (audio_watch < 0) QZ_WARN(DEBUG_NOTIFY, "Failed to attach core audio listener: %s: %m", audio_folder);
  qz_thread thread;
  if (qz_thread_create(&thread, watch_devices, nullptr, "Device Notify", -1) != ERROR_SUCCESS)
    QZ_WARN(DEBUG_NOTIFY, "Failed to start watching devices");
}
