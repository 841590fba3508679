#pragma once
// Packing pending crash-report files of a data folder into a report archive.

#include <cstddef>

// The metadata text of a report (at most `size` bytes, always terminated).
void ocr_metadata(char *buffer, size_t size);
// Packs the trigger files of `folder` with the logs of `folder`/Logs into a
// new "dump-*.zip" there and deletes the trigger files once it is written;
// a failed packing keeps them for the next time. True when trigger files
// were found.
bool ocr_pack_reports(const char *folder);
