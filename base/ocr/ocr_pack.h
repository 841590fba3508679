#pragma once
// Packing pending crash-report files of a data folder into a report archive.

#include <cstddef>

struct hollin_ocr_hooks;

// The metadata text of a report (at most `size` bytes, always terminated);
// the build lines come from the hooks when they name a version.
void ocr_metadata(char *buffer, size_t size, const hollin_ocr_hooks *hooks);
// Packs the trigger files of `folder` with the logs of `folder`/Logs into a
// new "dump-*.zip" there and deletes the trigger files once it is written;
// a failed packing keeps them for the next time. The hooks' settings copy
// (when there is one) is the only form in which the settings file joins the
// report. True when trigger files were found.
bool ocr_pack_reports(const char *folder, const hollin_ocr_hooks *hooks);
