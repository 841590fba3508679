#pragma once
// The build store: downloaded builds unpacked into numbered chunk folders of
// the data folder, the boot hint that tells the launcher which one to start,
// and the crash history that falls back to another build after repeated
// crashes.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "phone/common/datafolder/data_folder.h"

enum : uint32_t {
  FIRMWARE_HEADER_SIZE = 512,
  FIRMWARE_HEADER_MIN = 32,
  FIRMWARE_CHUNKS = 2,
  FIRMWARE_BOOT_HISTORY = DATA_FOLDER_BOOT_HISTORY,
  // Crash reports in a row that switch to another build.
  FIRMWARE_OCR_THRESHOLD = DATA_FOLDER_CRASH_THRESHOLD,
  // The header's CRC-32 covers the image from here on.
  FIRMWARE_CRC_FROM = 24,
  FIRMWARE_CRC_AT = 20,
  // An Ed25519 signature of the image's SHA-256 with these bytes and the CRC
  // zeroed; no reader of the header looks at them.
  FIRMWARE_SIGNATURE_AT = 64,
  FIRMWARE_SIGNATURE_SIZE = 64,
  // Chunk types above this carry no layout a reader knows.
  FIRMWARE_TYPE_LAST_WITH_LAYOUT = 11,
};

// What one build may unpack to in all: a build is its programs and their
// resources, well under this; an archive that claims more is refused.
constexpr uint64_t FIRMWARE_UNPACKED_LIMIT = 1ull << 30;
// The build itself was refused (an unsafe or oversized archive, or one
// without its programs): no disk error, and fetching it again would not help.
constexpr error_code FIRMWARE_REFUSED = ERROR_NOT_ALLOWED;

struct firmware_chunk_record {
  bool empty;
  uint16_t header_version;
  uint16_t type;
  uint32_t size;
  uint8_t flag_v, flag_b, flag_g;
  uint32_t crc;
  uint32_t version;
  char version_text[256];
  uint32_t revision;  // 0 for a development build
  uint32_t build_time;  // development builds only
  // Offset and size pairs: file system (types 4, 7, 10), or boot loader,
  // kernel and file system (types 1, 11).
  uint32_t layout[6];
};

void firmware_chunk_get_count(uint32_t *recovery, uint32_t *firmware);
uint32_t firmware_bootloader_get_count();
uint32_t firmware_boot_history_get_count();
// Up to *size bytes of the chunk's header.dat; true when one byte was read.
bool firmware_chunk_read_header(bool recovery, uint32_t n, void *buffer, size_t *size);
// False for a header too short for its type or of another header version; a
// header of another magic is an empty (free) chunk and true.
bool firmware_chunk_parse_header(const void *data, size_t size, firmware_chunk_record *record);
// Unpacks the image (header, then a zip archive) into chunk n. The chunk is
// swapped in whole once every file is on disk and the build's programs are
// there, so an interrupted write leaves the old chunk; an archive with one
// unsafe entry, or that unpacks to more than FIRMWARE_UNPACKED_LIMIT or the
// free space, is refused before anything is written. FIRMWARE_REFUSED when
// the build itself is at fault.
error_code firmware_chunk_write(bool recovery, uint32_t n, const void *image, size_t size);
// Removes the chunk folder with everything in it; links are removed, never
// followed.
bool firmware_chunk_delete(bool recovery, uint32_t n);
// The chunk to write a new build into, leaving out the running one: the first
// empty chunk, else the oldest; 0 when there is none. records[i] is chunk i+1.
uint32_t firmware_chunk_choose(const firmware_chunk_record *records, uint32_t count, uint32_t running);

bool firmware_write_boot_hint(uint32_t n);
bool firmware_remove_boot_hint();

bool firmware_boot_history_read(uint32_t *records, uint32_t capacity, uint32_t *count);
void firmware_boot_history_clear();

// What the crash history decided after one more crash of the running chunk.
enum firmware_fallback : int {
  FIRMWARE_FALLBACK_NONE = 0,       // below the threshold, or nowhere to go
  FIRMWARE_FALLBACK_CHUNK = 1,      // the hint names *chunk
  FIRMWARE_FALLBACK_INSTALLED = 2,  // the hint is gone: the installed build starts
};
firmware_fallback firmware_boot_history_append(uint32_t running, uint32_t *chunk);
// Called after a crash report was packed at start-up; ends the process with
// code 42 when another build should start, the crashing build remembered as
// refused.
void firmware_ocr_zip_created();
// One more crash of the running chunk counted; true when another build
// should start, the crashing one then remembered as refused.
bool firmware_crash_counted(uint32_t running);

// The one build (version word and revision as the service names them) this
// installation refused: one that failed its checks after a good signature,
// or crashed until it was left. Remembering another replaces it.
bool firmware_refused_remember(uint32_t version, uint32_t revision, const char *why);
bool firmware_refused_is(uint32_t version, uint32_t revision);
// The build chunk n holds, from its header; false for an empty chunk.
bool firmware_chunk_build(uint32_t n, uint32_t *version, uint32_t *revision);

// The chunk number of a program at exe: N when it lies in the data folder's
// FirmwareChunk<N>/bin/, else 0 (the installed build).
uint32_t firmware_chunk_of_executable(const char *exe);
bool firmware_get_current_chunk(uint8_t *recovery, uint32_t *chunk, uint32_t *version, uint32_t *revision,
                                uint32_t *build_time);
bool firmware_version_is_ok(uint32_t version_a, uint32_t revision_a, uint32_t version_b, uint32_t revision_b);
bool firmware_is_pbx_managed();
bool firmware_read_and_clear_reset_by_watchdog();
