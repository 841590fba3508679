#pragma once
// Crash capture and crash reports of the core.

struct path;

typedef void (*hollin_ocr_callback)();

// The crash-dump folder (the core's data folder), named by the core at
// start-up before any other call here; the runtime knows no data folder.
void hollin_ocr_set_folder(const path *folder);

// Set by the options "ocr_zip" and "ocr_upload".
extern bool hollin_ocr_zip_option;
extern bool hollin_ocr_upload_option;

bool hollin_ocr_should_qz_handle_crash();
void hollin_ocr_start(hollin_ocr_callback callback);
void hollin_ocr_start_post_thread_init(hollin_ocr_callback callback);
// True when report files were found (whether or not packing worked).
bool hollin_ocr_zip_dump_files();
void hollin_ocr_upload_dump_files();
// A minidump of the running process into the crash-dump folder.
bool hollin_ocr_generate_dmp();
// Writes "Startup failure." into the crash-reason file.
void hollin_startup_failure();
