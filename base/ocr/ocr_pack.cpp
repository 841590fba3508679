/*
 * Turns the crash files waiting in a folder into one zip report with a metadata text about the
 * system and the build. The trigger files are listed first and decide whether there is a report at
 * all; logs, a settings copy and launcher.dat only join one. Just the trigger files are marked, so
 * the others stay in place after packing.
 */
#include "base/ocr/ocr_pack.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/ocr/hollin_ocr.h"
#include "base/ocr/ocr_files.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/platform_info.h"

namespace {

// A finished "dump-*.zip" must match none of these, or the next run would pack it again and delete
// it.
const char *const trigger_patterns[] = {"*.dmp", "adjunct_ocr.zip", "qzphone.pcap", "ocr_reason.txt", "maps.txt"};
const char *const log_patterns[] = {"phone_log.*", "ui_log.*", "bm_log.*", "vm.*"};

// The buffer must already hold a terminated string, since its length gives the place to write. A
// line that does not fit is cut off, and later ones then add nothing.
void append_line(char *buffer, size_t size, const char *key, const char *value) {
  if (!*value) return;
  size_t used = strlen(buffer);
  if (used < size) snprintf(buffer + used, size - used, "%s: %s\n", key, value);
}

}  // namespace

void ocr_metadata(char *buffer, size_t size, const hollin_ocr_hooks *hooks) {
  if (size == 0) return;
  buffer[0] = 0;
  os_system_description d;
  os_get_system_description(&d);
  char fqdn[256];
  localhost_fqdn(fqdn, sizeof fqdn);
  append_line(buffer, size, "operating_system", d.os);
  append_line(buffer, size, "system_user", d.user);
  append_line(buffer, size, "fqdn", fqdn);
  if (hooks && hooks->version) {
    char rev[16];
    snprintf(rev, sizeof rev, "%d", hooks->build_rev);
    append_line(buffer, size, "quorvane_version", hooks->version);
    // The revision is a number: written even when it is 0.
    size_t used = strlen(buffer);
    if (used < size) snprintf(buffer + used, size - used, "quorvane_build_rev: %s\n", rev);
    append_line(buffer, size, "quorvane_build_stamp", hooks->build_stamp ? hooks->build_stamp() : "");
  }
  append_line(buffer, size, "product", "hollin");
  // The platform this build runs on, not the one the format was made for.
  append_line(buffer, size, "platform", "Linux");
}

namespace {

// A private folder for the cleared settings copy, so that its entry keeps
// the name "settings.dat" and nothing else can swap it.
struct settings_copy_dir {
  char dir[1100] = "";
  char file[1200] = "";
  bool made(const char *folder, bool (*copy)(const char *file)) {
    if (!copy) return false;
    snprintf(dir, sizeof dir, "%s/.ocr-XXXXXX", folder);
    if (!mkdtemp(dir)) {
      // An empty dir tells the destructor that there is nothing to remove.
      dir[0] = 0;
      return false;
    }
    snprintf(file, sizeof file, "%s/settings.dat", dir);
    return copy(file);
  }
  ~settings_copy_dir() {
    if (!dir[0]) return;
    // The copy goes first because rmdir removes only an empty folder.
    unlink(file);
    rmdir(dir);
  }
};

}  // namespace

bool ocr_pack_reports(const char *folder, const hollin_ocr_hooks *hooks) {
  auto *list = (ocr_file_list *)small_alloc(sizeof(ocr_file_list));
  if (!list) return false;
  ocr_file_list_init(list);
  for (const char *pattern : trigger_patterns) ocr_file_list_add(list, folder, pattern, true);
  // This count has to come before the logs are added, or logs alone would make a report.
  if (list->count == 0) {
    small_free(list);
    return false;
  }
  char logs[1024];
  snprintf(logs, sizeof logs, "%s/Logs", folder);
  for (const char *pattern : log_patterns) ocr_file_list_add(list, logs, pattern, false);
  // settings.dat holds the account's token and PIN: only a copy with both
  // cleared goes.
  settings_copy_dir settings;
  // The copy must exist until ocr_zip_files has read it; settings is destroyed only when the
  // function returns.
  if (settings.made(folder, hooks ? hooks->settings_copy : nullptr)) ocr_file_list_add_entry(list, settings.file, false);
  ocr_file_list_add(list, folder, "launcher.dat", false);
  char archive[1100], metadata[4096];
  ocr_metadata(metadata, sizeof metadata, hooks);
  // Finding no free archive name counts as a failed packing, so the trigger files are kept.
  int result = ocr_archive_path(folder, archive, sizeof archive) ? ocr_zip_files(archive, list, metadata) : 1;
  if (result == 0) ocr_file_list_delete_marked(list);
  else QZ_ERROR(DEBUG_BASE, "zip_files: %d", result);
  small_free(list);
  return true;
}
