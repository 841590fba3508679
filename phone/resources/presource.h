#pragma once
// The sounds and images compiled into the core: archive images of gzip
// members, located by name hash and inflated as a stream into the caller's
// buffer, or handed out in their stored gzip form.

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

struct presource_member {
  uint32_t hash;
  uint32_t offset;
  uint32_t stored_size;
  uint32_t size;
  const char *name;  // inside the image
};

struct presource {
  const presource_member *member;
  const uint8_t *data;
  z_stream stream;
};

struct presource_iterator {
  int archive;
  int index;
};

// Puts an image into the first free slot; more than 16 is a programming error.
void presource_archive_register(const char *name, const void *image, uint64_t size);
error_code presource_load_archives();

error_code presource_open(presource *resource, const char *archive, const char *file);
uint64_t presource_size(const presource *resource);
// 1: every member is stored as gzip.
int presource_compression(const presource *resource);
// Bytes produced, 0 once the member is complete, -1 when inflating fails.
int64_t presource_read(presource *resource, void *buffer, size_t length);
error_code presource_raw_data(const presource *resource, const void **data, size_t *size);
void presource_close(presource *resource);

error_code presource_iterator_init(const char *archive, presource_iterator *iterator);
bool presource_iterator_valid(const presource_iterator *iterator);
bool presource_iterator_next(presource_iterator *iterator);
error_code presource_iterator_get_name(const presource_iterator *iterator, char *buffer, size_t size);
const char *presource_iterator_get_name_ptr(const presource_iterator *iterator);
void presource_iterator_deinit(presource_iterator *iterator);

// Jenkins' one-at-a-time hash; it names both archives and members.
uint32_t presource_hash(const char *name);
