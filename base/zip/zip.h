#pragma once
// Zip archives written and read one entry at a time, in files and in memory.
// Written archives are plain zip (no zip64, no data descriptors, no extra
// fields); archives read may be zip64 (more than 65,535 entries, 64-bit
// sizes and offsets). Every operation returns 0 or -1 unless said otherwise, and a null
// handle always gives -1.

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct zip_handle;

// The level word's low four bits: 0 stores, 1 to 10 deflate; below 0 means 6.
// Modes: 'r' read, 'a' append, 'w' create or truncate.
zip_handle *zip_open(const char *path, int level, char mode);
// Reads an archive in the caller's memory, which must outlive the handle.
zip_handle *zip_open_mem_read(const void *buffer, size_t size);
// Only mode 'w'; the stream is the archive's from then on (closed on failure too).
zip_handle *zip_open_FILE(FILE *stream, int level, char mode);
// Commits any open entry, finishes a written archive and frees the handle.
void zip_close(zip_handle *zip);

int zip_total_entries(zip_handle *zip);

int zip_entry_open(zip_handle *zip, const char *name);
int zip_entry_openbyindex(zip_handle *zip, int index);
int zip_entry_close(zip_handle *zip);
const char *zip_entry_name(zip_handle *zip);
int zip_entry_index(zip_handle *zip);
int zip_entry_isdir(zip_handle *zip);
unsigned zip_entry_unix_mode(zip_handle *zip);
int zip_entry_set_unix_mode(zip_handle *zip, unsigned mode);
uint64_t zip_entry_size(zip_handle *zip);
uint32_t zip_entry_crc32(zip_handle *zip);

int zip_entry_write(zip_handle *zip, const void *data, size_t length);
int zip_entry_fwrite(zip_handle *zip, const char *path);
int zip_entry_FILE_write(zip_handle *zip, FILE *stream);

int zip_entry_noallocread(zip_handle *zip, void *buffer, size_t size);
// The buffer is the caller's to free with small_free.
int zip_entry_read(zip_handle *zip, void **buffer, size_t *size);
int zip_entry_fread(zip_handle *zip, const char *path);
typedef size_t (*zip_extract_callback)(void *argument, uint64_t offset, const void *data, size_t length);
int zip_entry_extract(zip_handle *zip, zip_extract_callback callback, void *argument);

// Every file under its last path component, at level 6.
int zip_create(const char *path, const char *const *names, size_t count);
// Every file entry below `directory`; refuses the whole archive, before
// writing anything, when one entry is unsafe (zip_entry_is_safe).
int zip_extract(const char *archive, const char *directory, int (*on_file)(const char *path, void *argument),
                void *argument);

// The one check every unpack of an outside archive makes: false for an
// absolute name, a ".." component, a backslash, NUL or other control
// character in the stored name, and for link, device, pipe or socket entries.
bool zip_entry_is_safe(zip_handle *zip);
bool zip_name_is_safe(const char *name, size_t length);
// Why the entry (or name) is refused, as a short text; null when it is safe.
const char *zip_entry_refusal(zip_handle *zip);
const char *zip_name_refusal(const char *name, size_t length);
bool zip_mode_is_safe(unsigned unix_mode);
// The permission bits to apply: at most 0777, never set-id or sticky.
unsigned zip_safe_permissions(unsigned unix_mode);
