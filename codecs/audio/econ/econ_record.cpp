// The in-memory recording of the last stretch of speaker, microphone and
// output audio, and its dump as WAV files for diagnosis. Dumps hold a
// user's voice: they are created afresh with mode 0600 and never followed
// through a link. Only developer mode names a folder for them, inside the
// data folder, and a caller's directory is a relative path below it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/qzc/debug/debug.h"
#include "codecs/audio/econ/econ.h"

namespace {

// Captures native-rate frames into three ring buffers and writes them out as mono 16-bit WAV
// files. econ_set_recording allocates the rings and then raises `recording`; from there
// econ_record_frame fills them, overwriting the oldest audio once they are full. A dump raises
// `dumping`, so that later frames are skipped while the rings are drained, and each wanted ring
// goes through econ_dump_ringbuf into its own file. The two flags are the hand-over between the
// owner's thread and the audio threads.
bool load_flag(const bool *flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void store_flag(bool *flag, bool value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool has_dotdot(const char *path) {
  const char *p = path;
  while (*p != '\0') {
    const char *end = strchr(p, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    // Whole components are compared: "a/../b" is refused while "a..b" passes.
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

std::mutex dump_folder_lock;
std::string dump_folder;  // empty: recordings are not allowed

bool dump_folder_set() {
  std::lock_guard<std::mutex> g(dump_folder_lock);
  return !dump_folder.empty();
}

// Opens `directory` below the dump folder one component at a time, never
// through a link, so that no planted link leads a dump out of the folder.
// -1 with errno set on failure.
int open_dump_directory(const char *directory) {
  std::string root;
  {
    std::lock_guard<std::mutex> g(dump_folder_lock);
    root = dump_folder;
  }
  if (root.empty()) {
    // econ_dump_ringbuf recognises a missing dump folder by this value and reports
    // ERROR_NOT_SUPPORTED instead of ERROR_UNKNOWN.
    errno = EPERM;
    return -1;
  }
  // The result is ignored because the folder may exist already; if it could not be made, the open
  // below fails.
  mkdir(root.c_str(), 0700);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const char *p = directory;
  while (fd >= 0 && *p != '\0') {
    const char *end = strchr(p, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    // Empty and "." components are skipped, so "a//./b" opens a and then b, and an empty directory
    // ends at the dump folder itself. Subfolders are not created here and must already exist.
    if (n > 0 && !(n == 1 && p[0] == '.')) {
      char name[256];
      if (n >= sizeof(name)) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
      }
      memcpy(name, p, n);
      name[n] = '\0';
      const int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // close may change errno, and the caller needs the value from openat.
      const int saved = errno;
      close(fd);
      fd = next;
      errno = saved;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  return fd;
}

bool write_all(int fd, const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

error_code dump_to_fd(int fd, audio_sample_ringbuf_t *ring, uint32_t sample_rate, const char *path) {
  size_t n = 0;
  error_code err = audio_sample_ringbuf_n_readable(ring, &n);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_AUDIO, "audio_sample_ringbuf_n_readable(): %p{error}", &err);
    return err;
  }
  // At least ten seconds of audio are needed, which is 160000 samples at 16000 Hz. A ring sized
  // for less than that cannot be dumped.
  if (n < static_cast<size_t>(sample_rate) * 10) {
    QZ_DEBUG(DEBUG_AUDIO, "%s: not dumping ring-buffer, too few samples (%zd)", path,
             static_cast<ssize_t>(n));
    return ERROR_NO_DATA;
  }
  QZ_INFO(DEBUG_AUDIO, "%s: dumping ring-buffer (%zd sample(s) available)...", path,
          static_cast<ssize_t>(n));
  uint8_t h[44];
  memcpy(h, "RIFF", 4);
  // The sizes are fixed from `n` before any sample is written, so exactly `n` samples must follow.
  // For 160000 samples the data size is 320000 and this field is 36 more, 320036.
  put_le32(h + 4, static_cast<uint32_t>(36 + 2 * n));
  memcpy(h + 8, "WAVEfmt ", 8);
  put_le32(h + 16, 16);
  put_le16(h + 20, 1);
  put_le16(h + 22, 1);
  put_le32(h + 24, sample_rate);
  put_le32(h + 28, 2 * sample_rate);
  put_le16(h + 32, 2);
  put_le16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  put_le32(h + 40, static_cast<uint32_t>(2 * n));
  if (!write_all(fd, h, sizeof(h))) {
    QZ_WARN(DEBUG_AUDIO, "os_fwrite(..., %zd (WAV), %s)", sizeof(h), path);
    return ERROR_UNKNOWN;
  }
  int16_t chunk[1024];
  uint8_t bytes[2 * 1024];
  size_t done = 0;
  while (done < n) {
    // 2500 samples go out as 1024, 1024 and 452. Reading drains the ring, so the next dump begins
    // with newer audio.
    const size_t k = n - done < 1024 ? n - done : 1024;
    err = audio_sample_ringbuf_read_nonblocking(ring, chunk, k);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_AUDIO, "audio_sample_ringbuf_read_nonblocking(): %p{error}", &err);
      return err;
    }
    for (size_t i = 0; i < k; i++) put_le16(bytes + 2 * i, static_cast<uint16_t>(chunk[i]));
    if (!write_all(fd, bytes, 2 * k)) {
      QZ_WARN(DEBUG_AUDIO, "fwrite(..., %zd, %s): short", 2 * k, path);
      return ERROR_TRUNCATED;
    }
    done += k;
  }
  return ERROR_SUCCESS;
}

}  // namespace

void econ_record_frame(econ_t *econ, audio_sample_ringbuf_t *ring, const audio_frame_t *frame) {
  // The acquire load pairs with the release store in econ_set_recording, so a thread that sees
  // `recording` set also sees the initialised rings.
  if (!load_flag(&econ->recording) || load_flag(&econ->dumping)) return;
  if (frame == nullptr || frame->samples == nullptr) return;
  audio_sample_ringbuf_write_destructive(ring, frame->samples, frame->number_of_samples, nullptr);
}

void econ_free_recording(econ_t *econ) {
  // The rings exist only while `recording` is set, so this test keeps a repeated call, as from
  // close and then destroy, from destroying them twice.
  if (!econ->recording) return;
  store_flag(&econ->recording, false);
  audio_sample_ringbuf_destroy(&econ->rec_speaker);
  audio_sample_ringbuf_destroy(&econ->rec_microphone);
  audio_sample_ringbuf_destroy(&econ->rec_output);
}

error_code econ_set_dump_folder(const char *folder) {
  // Null or an empty string withdraws the folder, and a refused path leaves the previous setting.
  // A recording already running goes on after a withdrawal, but its dump is refused.
  if (folder != nullptr && folder[0] != '\0' && (folder[0] != '/' || has_dotdot(folder)))
    return ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(dump_folder_lock);
  dump_folder = folder != nullptr ? folder : "";
  return ERROR_SUCCESS;
}

error_code econ_set_recording(econ_t *econ, bool on) {
  if (!on) {
    econ_free_recording(econ);
    return ERROR_SUCCESS;
  }
  if (econ->recording) return ERROR_SUCCESS;
  // A recording holds the user's voice and the far end's: developer mode only.
  if (!dump_folder_set()) {
    QZ_WARN(DEBUG_AUDIO, "Echo-control recording is only for developer mode");
    return ERROR_NOT_SUPPORTED;
  }
  if (econ->priv.native_sample_rate == 0) {
    QZ_ERROR(DEBUG_AUDIO, "econ_set_recording() called, but sample rate not yet initialised!");
    return ERROR_NOT_INITIALISED;
  }
  if (econ->recording_length_ms <= 0) return ERROR_INVALID_ARGUMENT;
  // Widened before multiplying: 48000 Hz times the default 100000 ms is 4800000000, too large for
  // int32_t. Divided by 1000, that gives 4800000 samples for each ring.
  const size_t n = static_cast<size_t>(econ->priv.native_sample_rate) *
                   static_cast<size_t>(econ->recording_length_ms) / 1000;
  audio_sample_ringbuf_t *rings[] = {&econ->rec_speaker, &econ->rec_microphone, &econ->rec_output};
  for (int i = 0; i < 3; i++) {
    error_code err = audio_sample_ringbuf_init(rings[i], n);
    if (err != ERROR_SUCCESS) {
      for (int j = 0; j < i; j++) audio_sample_ringbuf_destroy(rings[j]);
      return err;
    }
  }
  store_flag(&econ->recording, true);
  return ERROR_SUCCESS;
}

error_code econ_dump_ringbuf(audio_sample_ringbuf_t *ring, uint32_t sample_rate,
                             const char *directory, const char *file_name) {
  if (directory == nullptr || directory[0] == '/' || has_dotdot(directory) || file_name == nullptr ||
      file_name[0] == '\0' || strchr(file_name, '/') != nullptr || has_dotdot(file_name)) {
    // Refusals and failures empty the ring as well, so the audio is not kept for another try.
    audio_sample_ringbuf_clear(ring);
    return ERROR_INVALID_ARGUMENT;
  }
  char path[4096];
  // Serves the log messages and the length limit; the file itself is opened relative to the
  // directory descriptor.
  const int len = snprintf(path, sizeof(path), "%s/%s", directory, file_name);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof(path)) {
    audio_sample_ringbuf_clear(ring);
    return ERROR_INVALID_ARGUMENT;
  }
  const int dir = open_dump_directory(directory);
  if (dir < 0) {
    // Read before the log call, which might change errno.
    const bool refused = errno == EPERM;
    QZ_WARN(DEBUG_AUDIO, "os_fopen failure (%s): %m", path);
    audio_sample_ringbuf_clear(ring);
    return refused ? ERROR_NOT_SUPPORTED : ERROR_UNKNOWN;
  }
  // Replacing an earlier dump: unlink removes a link itself, never its target.
  unlinkat(dir, file_name, 0);
  // O_EXCL makes this fail if the name has reappeared since the unlink, so the dump goes into a
  // new file or nowhere.
  const int fd = openat(dir, file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dir);
  if (fd < 0) {
    QZ_WARN(DEBUG_AUDIO, "os_fopen failure (%s): %m", path);
    audio_sample_ringbuf_clear(ring);
    return ERROR_UNKNOWN;
  }
  error_code err = dump_to_fd(fd, ring, sample_rate, path);
  if (err != ERROR_SUCCESS) audio_sample_ringbuf_clear(ring);
  close(fd);
  return err;
}

error_code econ_dump_recording(econ_t *econ, const char *directory) {
  return econ_dump_recording_ext(econ, directory, true, true, true);
}

error_code econ_dump_recording_ext(econ_t *econ, const char *directory, bool microphone,
                                   bool speaker, bool output) {
  if (!econ->recording) return ERROR_NOT_SUPPORTED;
  // Checked before any ring is touched, so a bad directory costs no audio here, whereas
  // econ_dump_ringbuf would clear the ring.
  if (directory == nullptr || directory[0] == '/' || has_dotdot(directory)) return ERROR_INVALID_ARGUMENT;
  const char *name = econ->plugin >= 0 && econ->plugin < num_econs ? econ_list[econ->plugin].name
                                                                    : "unknown";
  store_flag(&econ->dumping, true);
  struct {
    bool wanted;
    const char *pattern;
    audio_sample_ringbuf_t *ring;
  } rows[] = {{speaker, "econ-%s-spk.wav", &econ->rec_speaker},
              {microphone, "econ-%s-mic.wav", &econ->rec_microphone},
              {output, "econ-%s-out.wav", &econ->rec_output}};
  for (const auto &row : rows) {
    if (!row.wanted) continue;
    char filename[64];
    const int ret = snprintf(filename, sizeof(filename), row.pattern, name);
    // The fixed part of each pattern is 13 characters, so plug-in names of up to 50 fit the
    // 64-byte buffer with its terminator.
    QZ_ASSERT(ret > 0 && ret < static_cast<int>(sizeof(filename)));
    error_code err = econ_dump_ringbuf(row.ring, static_cast<uint32_t>(econ->priv.native_sample_rate),
                                       directory, filename);
    // A failed file is logged and the next one is still tried. ERROR_SUCCESS from this function
    // therefore does not tell the caller that every file was written.
    if (err != ERROR_SUCCESS)
      QZ_ERROR(DEBUG_IO, "econ_dump_recording: error writing %s, %p{error}", filename, &err);
  }
  store_flag(&econ->dumping, false);
  return ERROR_SUCCESS;
}
