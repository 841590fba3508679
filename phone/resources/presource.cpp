/*
 * Keeps a fixed table of archive images in memory and serves their gzip members by name.
 * Registration only notes where an image lies; presource_load_archives then parses the
 * directories, and lookups skip a slot until that has happened. A lookup goes by hash to the
 * archive and then to the member, and presource_open sets up an inflate stream directly over the
 * stored bytes, which presource_read drains piece by piece. Iterators are plain indexes into the
 * same table.
 */
#include "phone/resources/presource.h"

#include <cstring>

#include "base/hash/one_at_a_time.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/alloc.h"

namespace {

constexpr int max_archives = 16;
constexpr size_t record_header = 20;

// Free while name is null and size is 0, registered once those are set, loaded once members is
// non-null. Loading fills hash and count.
struct archive_slot {
  const char *name;
  uint32_t hash;
  const uint8_t *image;
  uint64_t size;
  uint32_t count;
  presource_member *members;
};

// Filled by start-up entries before any constructor runs: plain data only.
archive_slot archives[max_archives];
// One past the highest loaded slot, which bounds the search in find_archive.
int num_archives;

const char *zlib_error_name(int code) {
  switch (code) {
    case Z_VERSION_ERROR: return "Z_VERSION_ERROR";
    case Z_BUF_ERROR: return "Z_BUF_ERROR";
    case Z_MEM_ERROR: return "Z_MEM_ERROR";
    case Z_DATA_ERROR: return "Z_DATA_ERROR";
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
    case Z_ERRNO: return "Z_ERRNO";
    case Z_STREAM_END: return "Z_STREAM_END";
    case Z_NEED_DICT: return "Z_NEED_DICT";
    default: return "unknown";
  }
}

const archive_slot *find_archive(const char *name) {
  uint32_t hash = presource_hash(name);
  for (int i = 0; i < num_archives; i++)
    if (archives[i].members && archives[i].hash == hash && strcmp(archives[i].name, name) == 0) return &archives[i];
  return nullptr;
}

// Members sharing a hash sit side by side; start at the first of them.
const presource_member *find_member(const archive_slot *archive, const char *name) {
  uint32_t hash = presource_hash(name);
  // Lower-bound search, so the directory must be sorted by hash. For 9 among 5, 9, 9, 9, 12, mid
  // goes 2, 1, 0 and low ends at 1, the first 9.
  uint32_t low = 0, high = archive->count;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (archive->members[mid].hash < hash) low = mid + 1;
    else high = mid;
  }
  for (uint32_t i = low; i < archive->count && archive->members[i].hash == hash; i++)
    if (strcmp(archive->members[i].name, name) == 0) return &archive->members[i];
  return nullptr;
}

error_code load_archive(archive_slot *archive) {
  bytebuf b;
  bytebuf_init(&b, (void *)archive->image, archive->size < 8 ? archive->size : 8, BYTEBUF_LITTLE_ENDIAN);
  uint64_t dict_offset = bytebuf_read_4(&b);
  uint32_t num_entries = bytebuf_read_4(&b);
  // An empty archive is its header alone, so its directory offset 8 equals its size; otherwise the
  // directory must start inside the image.
  QZ_ASSERT(dict_offset < archive->size || ((8 == dict_offset) && (8 == archive->size) && (0 == num_entries)));
  archive->hash = presource_hash(archive->name);
  // The extra element keeps the request above zero for an empty archive, because non-null members
  // is what marks a slot as loaded.
  archive->members = (presource_member *)small_alloc(sizeof(presource_member) * (num_entries + 1));
  if (!archive->members) return ERROR_OUT_OF_MEMORY;
  uint64_t at = dict_offset, stored = 0, size = 0;
  uint32_t loaded = 0;
  while (loaded < num_entries && at + record_header < archive->size) {
    bytebuf_init(&b, (void *)(archive->image + at), record_header, BYTEBUF_LITTLE_ENDIAN);
    presource_member &m = archive->members[loaded];
    // Length of the whole record with header, name and terminator: 20 + 8 + 1 = 29 for "hold.wav".
    // Requiring more than 20 also keeps the walk moving forward.
    uint32_t length = bytebuf_read_4(&b);
    m.hash = bytebuf_read_4(&b);
    // Counted from the start of the image. The check below adds in 64 bits: in 32, 0xfffffff0 +
    // 0x20 would wrap to 0x10 and pass.
    m.offset = bytebuf_read_4(&b);
    m.stored_size = bytebuf_read_4(&b);
    m.size = bytebuf_read_4(&b);
    m.name = (const char *)archive->image + at + record_header;
    // A record that does not fit the image, or is unterminated, ends the walk.
    if (length <= record_header || at + length > archive->size || archive->image[at + length - 1] != 0 ||
        (uint64_t)m.offset + m.stored_size > archive->size)
      break;
    stored += m.stored_size;
    size += m.size;
    loaded++;
    at += length;
  }
  // Members read before a bad record stay usable.
  archive->count = loaded;
  QZ_INFO(DEBUG_BASE, "Loaded archive '%s': %d members, %lli/%lli bytes", archive->name, (int)loaded,
          (long long)stored, (long long)size);
  return ERROR_SUCCESS;
}

}  // namespace

// The hashes stored in the directories must come from this same function, or find_member misses
// the name.
uint32_t presource_hash(const char *name) { return one_at_a_time_hash(name); }

// Stores the pointers without copying, so name and image must live as long as the table is used.
void presource_archive_register(const char *name, const void *image, uint64_t size) {
  for (auto &slot : archives)
    if (!slot.name && slot.size == 0) {
      slot.name = name;
      slot.image = (const uint8_t *)image;
      slot.size = size;
      return;
    }
  QZ_ASSERT(0, "Attempted to register too many archives! Increase the size of archives[] and recompile.");
}

// May be called again after further registrations: loaded slots are skipped. A failure stops the
// loop, leaving earlier archives usable.
error_code presource_load_archives() {
  for (int i = 0; i < max_archives; i++) {
    archive_slot *archive = &archives[i];
    if (!archive->name || !archive->image || archive->members) continue;
    error_code result = load_archive(archive);
    if (result != ERROR_SUCCESS) return result;
    if (i + 1 > num_archives) num_archives = i + 1;
  }
  return ERROR_SUCCESS;
}

// Invalid arguments and unknown names return before *resource is touched, so it must not be passed
// on after those errors.
error_code presource_open(presource *resource, const char *archive_name, const char *file) {
  if (!resource || !archive_name || !file) return ERROR_INVALID_ARGUMENT;
  const archive_slot *archive = find_archive(archive_name);
  const presource_member *member = archive ? find_member(archive, file) : nullptr;
  if (!member) return ERROR_NOT_FOUND;
  // Zeroed allocator fields make zlib use its default ones.
  memset(resource, 0, sizeof *resource);
  resource->member = member;
  resource->data = archive->image + member->offset;
  resource->stream.next_in = (Bytef *)resource->data;
  resource->stream.avail_in = member->stored_size;
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer.
  int status = inflateInit2(&resource->stream, 15 + 16);
  if (status != Z_OK) {
    QZ_ERROR(DEBUG_BASE, "inflateInit() failed: error %s (%d)", zlib_error_name(status), status);
    resource->member = nullptr;
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

uint64_t presource_size(const presource *resource) { return resource->member ? resource->member->size : 0; }

int presource_compression(const presource *) { return 1; }

// May return fewer bytes than asked for, so callers repeat until 0 or -1.
int64_t presource_read(presource *resource, void *buffer, size_t length) {
  if (!resource->member) return -1;
  z_stream &s = resource->stream;
  // total_out runs over the whole stream; the difference is this call's share. If it goes from 777
  // to 1554, 777 is returned.
  uLong before = s.total_out;
  s.next_out = (Bytef *)buffer;
  // avail_out is narrower than size_t on 64-bit platforms, so a huge length is capped instead of
  // truncated.
  s.avail_out = (uInt)(length > UINT32_MAX ? UINT32_MAX : length);
  int status = inflate(&s, Z_SYNC_FLUSH);
  // A complete member asked for more gives "buffer error": nothing left, not a fault.
  if (status != Z_OK && status != Z_STREAM_END && !(status == Z_BUF_ERROR && s.total_out == before)) {
    QZ_WARN(DEBUG_BASE, "inflate() failed: error %s (%d)", zlib_error_name(status), status);
    return -1;
  }
  // No progress with compressed input left is a failure, not the end of the member.
  if (status == Z_BUF_ERROR && s.avail_in > 0) {
    QZ_WARN(DEBUG_BASE, "inflate() failed: error %s (%d)", zlib_error_name(status), status);
    return -1;
  }
  return (int64_t)(s.total_out - before);
}

// Hands out a pointer into the image: reads do not move it and the caller does not free it.
error_code presource_raw_data(const presource *resource, const void **data, size_t *size) {
  if (!resource->member || !data || !size) return ERROR_INVALID_ARGUMENT;
  *data = resource->data;
  *size = resource->member->stored_size;
  return ERROR_SUCCESS;
}

void presource_close(presource *resource) {
  if (!resource->member) return;
  inflateEnd(&resource->stream);
  // A null member makes a second close do nothing and later reads return -1.
  resource->member = nullptr;
  resource->data = nullptr;
}

error_code presource_iterator_init(const char *archive_name, presource_iterator *iterator) {
  const archive_slot *archive = archive_name ? find_archive(archive_name) : nullptr;
  if (!archive) return ERROR_NOT_FOUND;
  iterator->archive = (int)(archive - archives);
  iterator->index = 0;
  return ERROR_SUCCESS;
}

bool presource_iterator_valid(const presource_iterator *iterator) {
  return iterator->archive >= 0 && iterator->archive < max_archives && iterator->index >= 0 &&
         (uint32_t)iterator->index < archives[iterator->archive].count;
}

// Steps through the directory in stored order, which is by hash and not by name.
bool presource_iterator_next(presource_iterator *iterator) {
  iterator->index++;
  return presource_iterator_valid(iterator);
}

error_code presource_iterator_get_name(const presource_iterator *iterator, char *buffer, size_t size) {
  const char *name = presource_iterator_get_name_ptr(iterator);
  if (!name) return ERROR_NOT_FOUND;
  size_t length = strlen(name);
  // The terminator counts too: "hold.wav" needs 9 bytes. Nothing is written if it does not fit.
  if (!buffer || length + 1 > size) return ERROR_OUT_OF_MEMORY;
  memcpy(buffer, name, length + 1);
  return ERROR_SUCCESS;
}

const char *presource_iterator_get_name_ptr(const presource_iterator *iterator) {
  if (!presource_iterator_valid(iterator)) return nullptr;
  return archives[iterator->archive].members[iterator->index].name;
}

void presource_iterator_deinit(presource_iterator *iterator) {
  // With archive at -1 the iterator stays invalid even if a later step raises index to 0.
  iterator->archive = -1;
  iterator->index = -1;
}
