#pragma once
// Crash-report file lists and their packing into a report archive.

#include <cstddef>

#include "base/qzc/debug/error.h"

constexpr int OCR_FILE_LIST_SLOTS = 128;
constexpr size_t OCR_FILE_PATH_MAX = 384;

struct ocr_file_list {
  char paths[OCR_FILE_LIST_SLOTS][OCR_FILE_PATH_MAX];
  unsigned char marked[OCR_FILE_LIST_SLOTS];  // deleted after a successful packing
  int count;
};

void ocr_file_list_init(ocr_file_list *list);
// ERROR_OUT_OF_MEMORY once 127 paths are held; ERROR_INVALID_ARGUMENT for a
// path of 384 bytes or more.
error_code ocr_file_list_add_entry(ocr_file_list *list, const char *path, bool mark);
// Every name of the folder matching the pattern ("*x" ends with x, "x*"
// starts with x, else exact); names that do not fit are skipped. The result
// of listing the folder.
int ocr_file_list_add(ocr_file_list *list, const char *folder, const char *pattern, bool mark);
void ocr_file_list_delete_marked(ocr_file_list *list);
bool ocr_pattern_matches(const char *pattern, const char *name);

// A free name "dump-%Y-%m-%d-%H-%M-%S.zip" in the folder (local time); a
// report packed in the same second gets "-1", "-2"... before ".zip".
bool ocr_archive_path(const char *folder, char *out, size_t size);
// 0 when the archive with every listed file (files that fail are skipped)
// and "metadata.txt" was written; 1 otherwise, and then no archive is left.
int ocr_zip_files(const char *zip_path, const ocr_file_list *list, const char *metadata);
