#include "base/ocr/ocr_pack.h"

#include <cstdio>
#include <cstring>

#include "base/ocr/ocr_files.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/platform_info.h"

namespace {

const char *const trigger_patterns[] = {"*.dmp", "adjunct_ocr.zip", "qzphone.pcap", "ocr_reason.txt", "maps.txt"};
const char *const log_patterns[] = {"phone_log.*", "ui_log.*", "bm_log.*", "vm.*"};

void append_line(char *buffer, size_t size, const char *key, const char *value) {
  if (!*value) return;
  size_t used = strlen(buffer);
  if (used < size) snprintf(buffer + used, size - used, "%s: %s\n", key, value);
}

}  // namespace

void ocr_metadata(char *buffer, size_t size) {
  if (size == 0) return;
  buffer[0] = 0;
  os_system_description d;
  os_get_system_description(&d);
  char fqdn[256];
  localhost_fqdn(fqdn, sizeof fqdn);
  append_line(buffer, size, "operating_system", d.os);
  append_line(buffer, size, "system_user", d.user);
  append_line(buffer, size, "fqdn", fqdn);
  append_line(buffer, size, "product", "hollin");
  append_line(buffer, size, "platform", "Mac");
}

bool ocr_pack_reports(const char *folder) {
  auto *list = (ocr_file_list *)small_alloc(sizeof(ocr_file_list));
  if (!list) return false;
  ocr_file_list_init(list);
  for (const char *pattern : trigger_patterns) ocr_file_list_add(list, folder, pattern, true);
  if (list->count == 0) {
    small_free(list);
    return false;
  }
  char logs[1024];
  snprintf(logs, sizeof logs, "%s/Logs", folder);
  for (const char *pattern : log_patterns) ocr_file_list_add(list, logs, pattern, false);
  // settings.dat holds the account's token and PIN: it joins reports only
  // once a copy with both cleared can be made.
  ocr_file_list_add(list, folder, "launcher.dat", false);
  char archive[1100], metadata[4096];
  ocr_metadata(metadata, sizeof metadata);
  int result = ocr_archive_path(folder, archive, sizeof archive) ? ocr_zip_files(archive, list, metadata) : 1;
  if (result == 0) ocr_file_list_delete_marked(list);
  else QZ_ERROR(DEBUG_BASE, "zip_files: %d", result);
  small_free(list);
  return true;
}
