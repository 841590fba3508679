#pragma once
// What the crash handler needs of the user interface, kept ready at set-up
// so that the handler itself only calls fsync, open, write and rename: the
// raw log descriptor and the crash-reason path with its temporary beside.

extern "C" {
void ui_crash_set_reason_path(const char *path);
void ui_crash_set_log_file(int fd);
void ui_crash_callback();
}
