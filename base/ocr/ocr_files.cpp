/*
 * Gathers the paths of files to report into a fixed-size list and writes them, with a metadata
 * text, into one zip archive. The list must be zeroed first; it then grows by folder and name
 * pattern, and each path carries a mark telling whether its file may go once packed. Deleting the
 * marked files does not check for an archive, so the caller does it only after the zip step
 * returned 0.
 */
#include "base/ocr/ocr_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_file.h"
#include "base/qzc/wc/qz_wcs.h"
#include "base/zip/zip.h"

namespace {

// Carries the arguments of ocr_file_list_add through the user pointer of qz_listdir to
// add_matching; it owns none of them.
struct listing {
  ocr_file_list *list;
  const char *folder;
  const char *pattern;
  bool mark;
};

bool add_matching(const qz_wchar *wide, void *user) {
  auto *l = (listing *)user;
  char name[4096];
  if (qz_wcstombs(name, wide, sizeof name) < 0 || !ocr_pattern_matches(l->pattern, name)) return true;
  char full[OCR_FILE_PATH_MAX + 1];
  int n = snprintf(full, sizeof full, "%s/%s", l->folder, name);
  // A path of exactly 384 characters passes this test but is refused by ocr_file_list_add_entry,
  // which needs room for the terminator.
  if (n > 0 && (size_t)n < sizeof full) ocr_file_list_add_entry(l->list, full, l->mark);
  return true;
}

}  // namespace

void ocr_file_list_init(ocr_file_list *list) { memset(list, 0, sizeof *list); }

error_code ocr_file_list_add_entry(ocr_file_list *list, const char *path, bool mark) {
  if (list->count >= OCR_FILE_LIST_SLOTS - 1) return ERROR_OUT_OF_MEMORY;
  size_t length = strlen(path);
  if (length >= OCR_FILE_PATH_MAX) return ERROR_INVALID_ARGUMENT;
  memcpy(list->paths[list->count], path, length + 1);
  list->marked[list->count] = mark ? 1 : 0;
  list->count++;
  return ERROR_SUCCESS;
}

bool ocr_pattern_matches(const char *pattern, const char *name) {
  size_t p = strlen(pattern), n = strlen(name);
  // For "*.dmp" p is 5, so the last 4 characters of the name are compared with ".dmp"; the length
  // test keeps the pointer from falling before the start of a shorter name. A lone "*" matches
  // every name.
  if (p > 0 && pattern[0] == '*') return n >= p - 1 && strcmp(name + n - (p - 1), pattern + 1) == 0;
  if (p > 0 && pattern[p - 1] == '*') return strncmp(name, pattern, p - 1) == 0;
  return strcmp(name, pattern) == 0;
}

int ocr_file_list_add(ocr_file_list *list, const char *folder, const char *pattern, bool mark) {
  qz_wchar wide[1024];
  if (qz_mbstowcs(wide, folder, 1024) < 0) return -1;
  listing l{list, folder, pattern, mark};
  return qz_listdir(wide, add_matching, &l);
}

// A marked file that is already gone counts as deleted; other failures are logged and the loop
// goes on.
void ocr_file_list_delete_marked(ocr_file_list *list) {
  for (int i = 0; i < list->count; i++)
    if (list->marked[i] && unlink(list->paths[i]) != 0 && errno != ENOENT)
      QZ_WARN(DEBUG_BASE, "Failed to delete '%s': %m", list->paths[i]);
}

bool ocr_archive_path(const char *folder, char *out, size_t size) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[64];
  strftime(stamp, sizeof stamp, "dump-%Y-%m-%d-%H-%M-%S", &local);
  for (int suffix = 0; suffix < 1000; suffix++) {
    int n = suffix ? snprintf(out, size, "%s/%s-%d.zip", folder, stamp, suffix)
                   : snprintf(out, size, "%s/%s.zip", folder, stamp);
    if (n < 0 || (size_t)n >= size) return false;
    // Only ENOENT shows that the name is free; after another access error the next suffix is
    // tried.
    if (access(out, F_OK) != 0 && errno == ENOENT) return true;
  }
  return false;
}

int ocr_zip_files(const char *zip_path, const ocr_file_list *list, const char *metadata) {
  // The archive holds logs and the memory of a crashed process: it is the
  // user's alone, like every other file of the data folder.
  int fd = open(zip_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  FILE *stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  // The mode given to open applies only to a file it creates, so one already there needs fchmod.
  if (fd >= 0 && fchmod(fd, 0600) != 0) QZ_WARN(DEBUG_BASE, "Failed to close '%s' to others: %m", zip_path);
  if (fd >= 0 && !stream) close(fd);
  zip_handle *zip = stream ? zip_open_FILE(stream, 6, 'w') : nullptr;
  if (!zip) {
    QZ_ERROR(DEBUG_BASE, "zip_open(%s, ...) failed", zip_path);
    return 1;
  }
  for (int i = 0; i < list->count; i++) {
    const char *slash = strrchr(list->paths[i], '/');
    char name[257];
    // Entries are named by the last part of the path, so files from different folders end up side
    // by side.
    snprintf(name, sizeof name, "%.256s", slash ? slash + 1 : list->paths[i]);
    int rc = zip_entry_open(zip, name);
    if (rc != 0) {
      QZ_ERROR(DEBUG_BASE, "Error adding zip entry '%s': %d", name, rc);
      continue;
    }
    if ((rc = zip_entry_fwrite(zip, list->paths[i])) != 0)
      QZ_WARN(DEBUG_BASE, "Error writing zip entry '%s': %d", name, rc);
    if ((rc = zip_entry_close(zip)) != 0) QZ_WARN(DEBUG_BASE, "Error closing zip entry '%s': %d", name, rc);
  }
  // Listed files that failed above leave the result at 0; failing to open or close the metadata
  // entry makes it 1.
  int result = 0;
  int rc = zip_entry_open(zip, "metadata.txt");
  if (rc != 0) {
    QZ_ERROR(DEBUG_BASE, "Error adding zip entry metadata.txt: %d", rc);
    result = 1;
  } else {
    if ((rc = zip_entry_write(zip, metadata, strlen(metadata))) != 0)
      QZ_ERROR(DEBUG_BASE, "Error writing zip entry metadata.txt: %d", rc);
    if ((rc = zip_entry_close(zip)) != 0) {
      QZ_ERROR(DEBUG_BASE, "Error closing zip entry metadata.txt: %d", rc);
      result = 1;
    }
  }
  zip_close(zip);
  // A half-written report would be uploaded as if it were whole.
  if (result != 0) unlink(zip_path);
  return result;
}
