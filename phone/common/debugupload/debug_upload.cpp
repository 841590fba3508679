#include "phone/common/debugupload/debug_upload.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ocr/hollin_ocr.h"
#include "base/ocr/ocr_upload.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_socket.h"
#include "base/qzc/os/path.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/time/qz_time.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/logging/logging.h"
#include "phone/common/watchdog/watchdog.h"

debug_upload_timing debug_upload_retry = {11000, 1000, 600000};

namespace {

enum : char {
  MSG_UPLOAD = 1,
  MSG_PAUSE = 2,
  MSG_RESUME = 3,
};

struct {
  qz_thread thread;
  bool started;
  int pipe_read = -1;
  std::atomic<int> pipe_write{-1};
  std::atomic<int> state{DEBUG_UPLOAD_WAITING};
  bool paused;
} g_du_state;

void move_to(int next) {
  int now = g_du_state.state.load();
  QZ_INFO(DEBUG_PHONE, "debug_upload: moving from state %s to %s", debug_upload_state_name(now),
          debug_upload_state_name(next));
  g_du_state.state.store(next);
}

void close_pipe() {
  if (g_du_state.pipe_read >= 0) os_close_pipe(g_du_state.pipe_read);
  int w = g_du_state.pipe_write.exchange(-1);
  if (w >= 0) os_close_pipe(w);
  g_du_state.pipe_read = -1;
}

bool make_pipe() {
  int fds[2];
  if (os_pipe(fds) != 0) return false;
  if (os_pipe_set_blocking(fds[0], false) != 0 || os_pipe_set_blocking(fds[1], false) != 0) {
    os_close_pipe(fds[0]);
    os_close_pipe(fds[1]);
    return false;
  }
  g_du_state.pipe_read = fds[0];
  g_du_state.pipe_write.store(fds[1]);
  return true;
}

// Reads every waiting byte; false when the pipe broke (it is closed then).
bool read_messages() {
  for (;;) {
    char msg;
    ssize_t ret = os_pipe_read(g_du_state.pipe_read, &msg, sizeof msg);
    if (ret < 0 && errno == EINTR) continue;
    if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (ret == 0) {
      QZ_ERROR(DEBUG_PHONE, "Error reading from debug_thread pipe: closed");
      close_pipe();
      return false;
    }
    if (ret < 0) {
      QZ_ERROR(DEBUG_PHONE, "Error reading from debug_thread pipe: %m");
      close_pipe();
      return false;
    }
    QZ_ASSERT(ret == sizeof(msg));
    switch (msg) {
      case MSG_UPLOAD:
        if (g_du_state.state.load() != DEBUG_UPLOAD_MAKE_ZIP) move_to(DEBUG_UPLOAD_MAKE_ZIP);
        break;
      case MSG_PAUSE:
        g_du_state.paused = true;
        break;
      case MSG_RESUME:
        g_du_state.paused = false;
        break;
      default:
        QZ_WARN(DEBUG_PHONE, "Invalid msg on debug_thread pipe: %d", msg);
    }
  }
}

void wait_for_requests() {
  if (g_du_state.pipe_read < 0 || g_du_state.pipe_write.load() < 0) {
    close_pipe();
    if (!make_pipe()) {
      QZ_ERROR(DEBUG_PHONE, "debug_thread failed to initialise pipe: %m. Sleeping for 10 seconds.");
      close_pipe();
      time_sleep(qz_dur_from_secs(10));
      return;
    }
  }
  // poll, not select: the core's descriptors can pass FD_SETSIZE.
  pollfd p{g_du_state.pipe_read, POLLIN, 0};
  int n = poll(&p, 1, -1);
  if (n < 0) {
    if (errno != EINTR) QZ_ERROR(DEBUG_PHONE, "debug thread select error: %m");
    return;
  }
  if (p.revents) read_messages();
}

void make_zip() {
  int slot = watchdog_disable("Flush log files");
  logging_flush();
  QZ_ERROR(DEBUG_PHONE, "Forcing log file flush...");
  if (slot < WATCHDOG_REASONS) watchdog_enable(slot);
  hollin_ocr_zip_dump_files();
  move_to(DEBUG_UPLOAD_UPLOADING);
}

void upload() {
  qz_time start = time_internal_clock();
  int wait_ms = debug_upload_retry.first_retry_ms;
  while (hollin_ocr_upload_dump_files() != 0) {
    time_sleep(qz_dur_from_ms(wait_ms));
    wait_ms += debug_upload_retry.retry_step_ms;
    if (time_internal_clock() - start > qz_dur_from_ms(debug_upload_retry.give_up_ms)) {
      QZ_ERROR(DEBUG_PHONE, "Uploading zip files has taken too long: baling out.");
      break;
    }
  }
  move_to(DEBUG_UPLOAD_WAITING);
}

void *debug_upload_thread(void *) {
  for (;;) {
    int state = g_du_state.state.load();
    if (state == DEBUG_UPLOAD_MAKE_ZIP) {
      make_zip();
    } else if (state == DEBUG_UPLOAD_UPLOADING && !g_du_state.paused) {
      upload();
    } else {
      wait_for_requests();
    }
  }
  return nullptr;
}

void send_message(char msg) {
  int fd = g_du_state.pipe_write.load();
  if (fd < 0) {
    QZ_ERROR(DEBUG_PHONE, "Request to send message 0x%x failed: pipe invalid?", msg);
    return;
  }
  if (os_pipe_write(fd, &msg, 1) != 1)
    QZ_ERROR(DEBUG_PHONE, "Request to send message 0x%x failed: os_pipe_write error: %d - %m", msg, errno);
}

void write_reason(const char *text) {
  path p;
  char file[1100];
  if (!path_init_crash_dumps(&p) || path_append_c(&p, "ocr_reason.txt") != ERROR_SUCCESS ||
      !path_cstr(&p, file, sizeof file))
    return;
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char line[300];
  int n = snprintf(line, sizeof line, "%s\n", text);
  if (n > 0) {
    ssize_t written = write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    (void)written;
  }
  close(fd);
}

}  // namespace

const char *debug_upload_state_name(int state) {
  static const char *const names[] = {"waiting", "make_zip", "receive_tcp", "uploading"};
  return state >= 0 && state < 4 ? names[state] : "UNKNOWN";
}

error_code debug_upload_start(bool device_report_support) {
  if (g_du_state.started) return ERROR_SUCCESS;
  // Device reports come through the local API instead; no port is opened.
  if (device_report_support) QZ_WARN(DEBUG_PHONE, "Device reports over TCP are not supported");
  // The pipe exists before the first request can be sent.
  if (!make_pipe()) QZ_ERROR(DEBUG_PHONE, "debug_thread failed to initialise pipe: %m. Sleeping for 10 seconds.");
  error_code err = qz_thread_create(&g_du_state.thread, debug_upload_thread, nullptr, "Debug Upload", -1);
  if (err != ERROR_SUCCESS) {
    close_pipe();
    return err;
  }
  g_du_state.started = true;
  return ERROR_SUCCESS;
}

void debug_upload_logs(bool, bool keep_reason) {
  QZ_INFO(DEBUG_PHONE, "Start local log upload");
  if (!keep_reason) write_reason("Debug upload: logs");
  send_message(MSG_UPLOAD);
}

void debug_upload_pcap() {
  write_reason("Debug upload: PCAP");
  send_message(MSG_UPLOAD);
}

void debug_upload_with_reason(const char *reason) {
  char text[300];
  snprintf(text, sizeof text, "Debug upload: %.256s", reason ? reason : "");
  write_reason(text);
  send_message(MSG_UPLOAD);
}

void debug_upload_pause() { send_message(MSG_PAUSE); }

void debug_upload_unpause() { send_message(MSG_RESUME); }

void debug_upload_get_state(int *state, int *percent) {
  *state = g_du_state.state.load();
  *percent = *state == DEBUG_UPLOAD_UPLOADING ? ocr_upload_percent.load() : 0;
}

bool debug_upload_is_running() { return g_du_state.started; }
