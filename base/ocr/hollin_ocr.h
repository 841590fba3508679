#pragma once
// Crash capture and crash reports of the core.

struct path;
struct ocr_upload_server;

typedef void (*hollin_ocr_callback)();

// What only the core knows, handed in at start-up; any of them may be null.
struct hollin_ocr_hooks {
  // The crash-report server and how to trust it; false leaves the built-in
  // host (or, with builtin_forbidden set, none).
  bool (*upload_server)(ocr_upload_server *server);
  // Writes the settings file, its secrets cleared, to the path; false when
  // there is nothing to copy.
  bool (*settings_copy)(const char *file);
  // A report was packed at start-up.
  void (*zip_created)();
  // The build, for the report's metadata; null leaves those lines out.
  const char *version;
  int build_rev;
  const char *(*build_stamp)();
};

// The crash-dump folder (the core's data folder), named by the core at
// start-up before any other call here; the runtime knows no data folder.
void hollin_ocr_set_folder(const path *folder);
void hollin_ocr_set_hooks(const hollin_ocr_hooks *hooks);

// Set by the options "ocr_zip" and "ocr_upload".
extern bool hollin_ocr_zip_option;
extern bool hollin_ocr_upload_option;
// Set by "ocr_server": where reports go when no server is stored.
extern const char *hollin_ocr_server_option;

bool hollin_ocr_should_qz_handle_crash();
void hollin_ocr_start(hollin_ocr_callback callback);
void hollin_ocr_start_post_thread_init(hollin_ocr_callback callback);
// True when report files were found (whether or not packing worked).
bool hollin_ocr_zip_dump_files();
// 0 when every report archive went (or there was none), 1 otherwise.
int hollin_ocr_upload_dump_files();
// A minidump of the running process into the crash-dump folder.
bool hollin_ocr_generate_dmp();
// Writes "Startup failure." into the crash-reason file.
void hollin_startup_failure();
