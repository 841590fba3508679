/*
 * Reads and writes ZIP archives through a handle that is either a reader or a writer and has one
 * current entry at a time. A reader loads and checks the central directory when it is opened;
 * opening an entry copies its record into the handle, and extract_current streams the data to a
 * callback. A writer reserves room for the local header, streams data behind it, and fills the
 * header in when the entry is closed, once sizes and CRC are known. Central records gather in
 * memory until zip_close writes them with the end record, so a new archive cannot be read before
 * that call.
 */
#include "base/zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/hash/crc32.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/alloc.h"

namespace {

constexpr uint32_t local_signature = 0x04034b50;
constexpr uint32_t central_signature = 0x02014b50;
constexpr uint32_t end_signature = 0x06054b50;
constexpr uint32_t zip64_locator_signature = 0x07064b50;
constexpr uint32_t zip64_end_signature = 0x06064b50;
constexpr uint16_t zip64_extra_id = 0x0001;
constexpr size_t local_size = 30;
constexpr size_t central_size = 46;
constexpr size_t end_size = 22;
// A bit of the level argument above the four that hold the compression level; open_for_writing
// refuses a handle that carries it.
constexpr int compressed_data_flag = 0x0400;
// The end record counts entries in 16 bits, and the writer produces no zip64 records.
constexpr int max_entries = 65535;
// Offsets and sizes are 32-bit fields in what the writer produces, so its archives must stay below
// this.
constexpr uint64_t four_gib = 0x100000000ull;
constexpr uint32_t default_attributes = 0x01A40000;  // 0644, no type bits
constexpr uint32_t dos_directory = 0x10;
// extract_current keeps two buffers of this size on the stack, so raising it costs stack space
// twice over.
constexpr size_t piece = 65536;

// One central-directory record as read.
struct zip_record {
  uint32_t name_at;  // in the central-directory copy
  uint16_t name_length;
  uint16_t flags;
  uint16_t method;
  uint32_t crc;
  uint64_t compressed;
  uint64_t size;
  uint64_t local_offset;
  uint32_t attributes;
};

// Holds the writer's central records until finish_writer puts them behind the last entry.
struct growable {
  uint8_t *data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
};

// Doubles the capacity, starting at 4096, and moves the content to a new block: 4090 bytes used
// plus 100 more leads to 8192. When the allocation fails, the old content stays as it was.
bool growable_append(growable *g, const void *bytes, size_t n) {
  if (g->used + n > g->capacity) {
    size_t want = g->capacity ? g->capacity * 2 : 4096;
    while (want < g->used + n) want *= 2;
    auto *grown = (uint8_t *)small_alloc(want);
    if (!grown) return false;
    if (g->used) memcpy(grown, g->data, g->used);
    small_free(g->data);
    g->data = grown;
    g->capacity = want;
  }
  memcpy(g->data + g->used, bytes, n);
  g->used += n;
  return true;
}

}  // namespace

// new_handle zeroes all of it, so free_handle can be called at any stage of opening. An opened
// handle works from either stream or memory, and writers always have a stream.
struct zip_handle {
  int level;
  bool reader;
  bool writer;
  FILE *stream;  // null for an archive in memory
  const uint8_t *memory;
  uint64_t archive_size;  // bytes of the archive (reader) or where the next entry goes (writer)

  // Reader: the central directory and its records.
  uint8_t *directory;
  zip_record *records;
  // Entries in the directory for a reader; a writer adds one for each entry committed, on top of
  // those an appended archive already had.
  int count;

  // Writer: the central records written so far.
  growable central;

  // The current entry. An index of -1 means there is none, since 0 is a real entry.
  struct {
    int index;
    char *name;
    bool writing;
    uint64_t size;
    uint64_t compressed;
    uint32_t crc;
    // For a writer, the archive offset where the next piece of data goes, moving on with every
    // write. load_entry stores the place of the central record in the directory copy instead.
    uint64_t data_offset;
    uint64_t local_offset;
    uint16_t method;
    uint32_t attributes;
    // True while the deflate state is live and needs deflateEnd.
    bool deflating;
    z_stream deflate;
  } entry;
};

namespace {

bool read_at(zip_handle *zip, uint64_t offset, void *buffer, size_t n) {
  // Subtracting rather than adding keeps a huge offset from wrapping. With 100 bytes in the
  // archive, 20 bytes at offset 90 fail because 20 exceeds the 10 left.
  if (offset > zip->archive_size || n > zip->archive_size - offset) return false;
  if (zip->memory) {
    memcpy(buffer, zip->memory + offset, n);
    return true;
  }
  size_t done = 0;
  while (done < n) {
    // pread may deliver less than asked, hence the loop; 0 means the file ended earlier than its
    // recorded size.
    ssize_t got = pread(fileno(zip->stream), (uint8_t *)buffer + done, n - done, (off_t)(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += (size_t)got;
  }
  return true;
}

// Writes at an absolute offset without touching archive_size, which lets commit_entry go back to
// fill in a header.
bool write_at(zip_handle *zip, uint64_t offset, const void *data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t put = pwrite(fileno(zip->stream), (const uint8_t *)data + done, n - done, (off_t)(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += (size_t)put;
  }
  return true;
}

// Returns a new string the caller must free. It stops at a NUL or at length and turns backslashes
// into slashes, so "a\b" and "a/b" match when zip_entry_open compares names.
char *copy_name(const char *name, size_t length) {
  auto *copy = (char *)small_alloc(length + 1);
  if (!copy) return nullptr;
  size_t n = 0;
  for (; n < length && name[n]; n++) copy[n] = name[n] == '\\' ? '/' : name[n];
  copy[n] = 0;
  return copy;
}

// Releases what the current entry owns without writing anything, and may be called with no entry
// open. An entry being written must go through commit_entry first or it is lost.
void forget_entry(zip_handle *zip) {
  if (zip->entry.deflating) deflateEnd(&zip->entry.deflate);
  zip->entry.deflating = false;
  small_free(zip->entry.name);
  zip->entry.name = nullptr;
  zip->entry.writing = false;
  zip->entry.index = -1;
}

// The zip64 end record that the locator in front of the end record points
// to: its entry count and directory; false when it is not sound.
bool read_zip64_end(zip_handle *zip, uint64_t locator_at, uint64_t *entries, uint64_t *directory_size,
                    uint64_t *directory_offset) {
  uint8_t locator[20], end64[56];
  if (!read_at(zip, locator_at, locator, sizeof locator)) return false;
  bytebuf b;
  // The offset of the zip64 end record follows the locator's signature and a disk number, 4 bytes
  // each.
  bytebuf_init(&b, locator + 8, 8, BYTEBUF_LITTLE_ENDIAN);
  uint64_t end64_at = bytebuf_read_8(&b);
  // The whole record must lie in front of the locator. The first test comes first so that the
  // subtraction cannot wrap.
  if (end64_at > locator_at || locator_at - end64_at < sizeof end64 || !read_at(zip, end64_at, end64, sizeof end64))
    return false;
  bytebuf_init(&b, end64, sizeof end64, BYTEBUF_LITTLE_ENDIAN);
  if (bytebuf_read_4(&b) != zip64_end_signature) return false;
  // Record size, two versions and two disk numbers: 8 + 2 + 2 + 4 + 4 bytes.
  bytebuf_skip(&b, 20);
  uint64_t on_disk = bytebuf_read_8(&b);
  *entries = bytebuf_read_8(&b);
  *directory_size = bytebuf_read_8(&b);
  *directory_offset = bytebuf_read_8(&b);
  // The two counts differ only in an archive split over several disks, which is refused. The
  // directory must also end before this record begins.
  return on_disk == *entries && *directory_offset <= end64_at && *directory_size <= end64_at - *directory_offset;
}

// The 64-bit values of a record whose 32-bit fields say they are in its
// zip64 extra field, in the order size, compressed size, local offset.
bool read_zip64_extra(const uint8_t *extra, uint16_t length, zip_record *r) {
  // A 32-bit field full of ones says that the real value is in the extra field; the others keep
  // what was read.
  uint64_t *wanted[3] = {r->size == 0xFFFFFFFF ? &r->size : nullptr,
                         r->compressed == 0xFFFFFFFF ? &r->compressed : nullptr,
                         r->local_offset == 0xFFFFFFFF ? &r->local_offset : nullptr};
  if (!wanted[0] && !wanted[1] && !wanted[2]) return true;
  for (uint16_t at = 0; length - at >= 4;) {
    bytebuf b;
    bytebuf_init(&b, const_cast<uint8_t *>(extra + at), 4, BYTEBUF_LITTLE_ENDIAN);
    uint16_t id = bytebuf_read_2(&b), size = bytebuf_read_2(&b);
    // Keeps at from passing length, so the loop's subtraction stays at zero or above.
    if (size > length - at - 4) return false;
    if (id == zip64_extra_id) {
      bytebuf_init(&b, const_cast<uint8_t *>(extra + at + 4), size, BYTEBUF_LITTLE_ENDIAN);
      uint16_t used = 0;
      // Only the marked values are present, packed without gaps: if just the local offset is
      // marked, it is the first 8 bytes.
      for (uint64_t *field : wanted) {
        if (!field) continue;
        if (size - used < 8) return false;
        *field = bytebuf_read_8(&b);
        used += 8;
      }
      return true;
    }
    at = static_cast<uint16_t>(at + 4 + size);
  }
  // A marked value without a zip64 field to supply it makes the whole archive unreadable.
  return false;
}

// Reads the end record (and a zip64 end record where the archive has one)
// and the central directory; false for an archive that is not one.
bool load_directory(zip_handle *zip) {
  uint64_t size = zip->archive_size;
  if (size < end_size) return false;
  // The archive comment is at most 65535 bytes long, so the end record starts within the last
  // 65557 bytes.
  size_t tail = (size_t)(size < end_size + 65535 ? size : end_size + 65535);
  auto *buffer = (uint8_t *)small_alloc(tail);
  if (!buffer || !read_at(zip, size - tail, buffer, tail)) {
    small_free(buffer);
    return false;
  }
  long at = -1;
  // Searches from the back, so the last record that fits wins.
  for (long i = (long)(tail - end_size); i >= 0; i--) {
    bytebuf b;
    bytebuf_init(&b, buffer + i, end_size, BYTEBUF_LITTLE_ENDIAN);
    if (bytebuf_read_4(&b) != end_signature) continue;
    bytebuf_skip(&b, 16);
    // A signature that merely occurs in other data rarely passes this. In a tail of 122 bytes, a
    // record found at 100 must have a comment length of 122 - 22 - 100 = 0.
    if (bytebuf_read_2(&b) == tail - end_size - (size_t)i) {  // its comment reaches the end
      at = i;
      break;
    }
  }
  bool zip64 = false;
  // The zip64 locator is 20 bytes long and sits directly in front of the end record.
  if (at >= 20) {
    bytebuf b;
    bytebuf_init(&b, buffer + at - 20, 4, BYTEBUF_LITTLE_ENDIAN);
    zip64 = bytebuf_read_4(&b) == zip64_locator_signature;
  }
  uint64_t entries = 0, entries_total = 0, directory_size = 0, directory_offset = 0;
  if (at >= 0) {
    bytebuf b;
    bytebuf_init(&b, buffer + at + 8, 12, BYTEBUF_LITTLE_ENDIAN);
    entries = bytebuf_read_2(&b);
    entries_total = bytebuf_read_2(&b);
    directory_size = bytebuf_read_4(&b);
    directory_offset = bytebuf_read_4(&b);
  }
  small_free(buffer);
  if (at < 0) return false;
  // From here on the position counts from the start of the archive, not of the tail.
  uint64_t end_at = size - tail + (uint64_t)at;
  if (zip64) {
    if (!read_zip64_end(zip, end_at - 20, &entries, &directory_size, &directory_offset)) return false;
    entries_total = entries;
  }
  // Every entry has a record of central_size bytes at least, so the count is
  // bounded by the archive itself.
  if (entries != entries_total || directory_offset > end_at || directory_size > end_at - directory_offset ||
      directory_size >= 0xFFFFFFFF || entries > directory_size / central_size || entries >= (uint64_t)INT32_MAX)
    return false;
  // The extra byte and the extra record keep both requests above zero for an archive without
  // entries.
  zip->directory = (uint8_t *)small_alloc(directory_size + 1);
  zip->records = (zip_record *)small_alloc(sizeof(zip_record) * (entries + 1));
  // What was allocated stays in the handle on failure; the callers release it with free_handle.
  if (!zip->directory || !zip->records || !read_at(zip, directory_offset, zip->directory, directory_size))
    return false;
  uint32_t pos = 0;
  for (uint64_t i = 0; i < entries; i++) {
    // The check on next below keeps pos within directory_size, so this cannot wrap.
    if (directory_size - pos < central_size) return false;
    bytebuf b;
    bytebuf_init(&b, zip->directory + pos, central_size, BYTEBUF_LITTLE_ENDIAN);
    if (bytebuf_read_4(&b) != central_signature) return false;
    zip_record &r = zip->records[i];
    bytebuf_skip(&b, 4);
    r.flags = bytebuf_read_2(&b);
    r.method = bytebuf_read_2(&b);
    bytebuf_skip(&b, 4);
    r.crc = bytebuf_read_4(&b);
    r.compressed = bytebuf_read_4(&b);
    r.size = bytebuf_read_4(&b);
    r.name_length = bytebuf_read_2(&b);
    uint16_t extra = bytebuf_read_2(&b);
    uint16_t comment = bytebuf_read_2(&b);
    bytebuf_skip(&b, 4);
    r.attributes = bytebuf_read_4(&b);
    r.local_offset = bytebuf_read_4(&b);
    r.name_at = pos + (uint32_t)central_size;
    // Added in 64 bits so that the sum cannot wrap. As directory_size is below 0xFFFFFFFF, a next
    // that passes the test also fits the 32-bit pos.
    uint64_t next = (uint64_t)r.name_at + r.name_length + extra + comment;
    if (next > directory_size) return false;
    // Must follow the bounds test, which proves that the extra field lies inside the directory
    // copy.
    if (!read_zip64_extra(zip->directory + r.name_at + r.name_length, extra, &r)) return false;
    pos = (uint32_t)next;
  }
  // Set last, so the handle counts no entries until every record has been checked.
  zip->count = (int)entries;
  return true;
}

zip_handle *new_handle(int level) {
  auto *zip = (zip_handle *)small_alloc(sizeof(zip_handle));
  if (!zip) return nullptr;
  memset((void *)zip, 0, sizeof *zip);
  zip->level = level;
  zip->entry.index = -1;
  return zip;
}

// Closes the stream but writes nothing, so a writer needs finish_writer first. Memory given to
// zip_open_mem_read stays the caller's.
void free_handle(zip_handle *zip) {
  forget_entry(zip);
  if (zip->stream) fclose(zip->stream);
  small_free(zip->directory);
  small_free(zip->records);
  small_free(zip->central.data);
  small_free(zip);
}

// Replaces a negative level by 6, then checks only the low four bits: 0x0406 passes as level 6
// with a flag, 11 fails.
bool level_valid(int *level) {
  if (*level < 0) *level = 6;
  return (*level & 0xF) <= 10;
}

zip_handle *open_reader(const char *path, int level) {
  // The e asks for close-on-exec, so a program started later does not inherit the file.
  FILE *stream = fopen(path, "rbe");
  if (!stream) return nullptr;
  zip_handle *zip = new_handle(level);
  if (!zip) {
    fclose(stream);
    return nullptr;
  }
  zip->stream = stream;
  zip->reader = true;
  struct stat st;
  // Only for a regular file is st_size the length that the offset checks rely on.
  if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) {
    free_handle(zip);
    return nullptr;
  }
  zip->archive_size = (uint64_t)st.st_size;
  if (!load_directory(zip)) {
    free_handle(zip);
    return nullptr;
  }
  return zip;
}

// Writes the 46 fixed bytes; the caller appends the name. Their order is the file format and must
// not change.
void put_central_record(bytebuf *b, uint16_t method, uint16_t dos_time, uint16_t dos_date, uint32_t crc,
                        uint32_t compressed, uint32_t size, uint16_t name_length, uint32_t attributes,
                        uint32_t local_offset) {
  bytebuf_write_4(b, central_signature);
  bytebuf_write_2(b, 0);                     // made by
  // 20 means version 2.0 of the format, which deflate needs.
  bytebuf_write_2(b, method == 8 ? 20 : 0);  // needed
  bytebuf_write_2(b, 0);
  bytebuf_write_2(b, method);
  bytebuf_write_2(b, dos_time);
  bytebuf_write_2(b, dos_date);
  bytebuf_write_4(b, crc);
  bytebuf_write_4(b, compressed);
  bytebuf_write_4(b, size);
  bytebuf_write_2(b, name_length);
  // From here four zeros: extra length, comment length, disk number and internal attributes.
  bytebuf_write_2(b, 0);
  bytebuf_write_2(b, 0);
  bytebuf_write_2(b, 0);
  bytebuf_write_2(b, 0);
  bytebuf_write_4(b, attributes);
  bytebuf_write_4(b, local_offset);
}

// Turns a reader into a writer that appends after its last entry, keeping
// the entries' central records.
bool reader_to_writer(zip_handle *zip, const char *path) {
  // Opens for update without truncating. The reading stream is closed only after this succeeds, so
  // that the handle keeps a stream free_handle can close.
  FILE *update = fopen(path, "r+be");
  if (!update) return false;
  fclose(zip->stream);
  zip->stream = update;
  // New entries go behind the entry that reaches furthest, whatever the order of the directory.
  // They overwrite the old central directory, which is why its records are copied to memory first.
  uint64_t end = 0;
  for (int i = 0; i < zip->count; i++) {
    const zip_record &r = zip->records[i];
    uint8_t header[local_size];
    if (!read_at(zip, r.local_offset, header, local_size)) return false;
    bytebuf b;
    // The name and extra lengths come from the local header, as its extra field may differ from
    // the central one. An entry at 0 with a 5-byte name, no extra field and 100 bytes of data ends
    // at 135.
    bytebuf_init(&b, header + 26, 4, BYTEBUF_LITTLE_ENDIAN);
    uint64_t local_name = bytebuf_read_2(&b);
    uint64_t local_extra = bytebuf_read_2(&b);
    uint64_t entry_end = r.local_offset + local_size + local_name + local_extra + r.compressed;
    if (entry_end > end) end = entry_end;
    uint8_t *record = zip->directory + r.name_at - central_size;
    // The extra and comment lengths, needed to copy the record whole.
    bytebuf_init(&b, record + 30, 4, BYTEBUF_LITTLE_ENDIAN);
    size_t length = central_size + r.name_length + bytebuf_read_2(&b);
    length += bytebuf_read_2(&b);
    if (!growable_append(&zip->central, record, length)) return false;
  }
  // Changed only after the loop, because read_at checks against the old file size until then.
  zip->archive_size = end;
  zip->reader = false;
  zip->writer = true;
  return true;
}

// Writes the central directory where the next entry would have gone, then the end record behind
// it. The entry being written must be committed before this, or the directory will not list it.
bool finish_writer(zip_handle *zip) {
  uint8_t end[end_size];
  bytebuf b;
  bytebuf_init(&b, end, sizeof end, BYTEBUF_LITTLE_ENDIAN);
  bytebuf_write_4(&b, end_signature);
  bytebuf_write_2(&b, 0);
  bytebuf_write_2(&b, 0);
  bytebuf_write_2(&b, (uint16_t)zip->count);
  bytebuf_write_2(&b, (uint16_t)zip->count);
  bytebuf_write_4(&b, (uint32_t)zip->central.used);
  bytebuf_write_4(&b, (uint32_t)zip->archive_size);
  bytebuf_write_2(&b, 0);
  uint64_t at = zip->archive_size;
  bool ok = write_at(zip, at, zip->central.data, zip->central.used) &&
            write_at(zip, at + zip->central.used, end, sizeof end);
  // An appended archive may have been longer before.
  if (ok) ok = ftruncate(fileno(zip->stream), (off_t)(at + zip->central.used + sizeof end)) == 0;
  return ok;
}

// Finishes the compressed data, fills in the local header and adds the central record. Each
// failure returns before count and archive_size change, so the next entry is written over the
// failed one.
int commit_entry(zip_handle *zip) {
  auto &e = zip->entry;
  if (e.deflating) {
    uint8_t out[piece];
    for (;;) {
      // There is no input left; Z_FINISH is repeated with an emptied buffer until zlib reports the
      // end of the stream.
      e.deflate.next_in = nullptr;
      e.deflate.avail_in = 0;
      e.deflate.next_out = out;
      e.deflate.avail_out = sizeof out;
      int status = deflate(&e.deflate, Z_FINISH);
      if (status != Z_OK && status != Z_STREAM_END) return -1;
      size_t produced = sizeof out - e.deflate.avail_out;
      if (!write_at(zip, e.data_offset, out, produced)) return -1;
      e.data_offset += produced;
      e.compressed += produced;
      if (status == Z_STREAM_END) break;
    }
    e.method = 8;
  }
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // Hours start at bit 11, minutes at bit 5, and seconds are halved: 13:45:30 gives 26624 + 1440 +
  // 15 = 28079.
  auto dos_time = (uint16_t)(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
  // tm_year counts from 1900 and DOS years from 1980, so the year 2000 is stored as 20; tm_mon
  // starts at 0 but the DOS month at 1.
  auto dos_date = (uint16_t)((local.tm_year + 1900 - 1980) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
  if (e.compressed > 0xFFFFFFFFull || e.size > 0xFFFFFFFFull || e.data_offset >= four_gib) return -1;
  size_t name_length = strlen(e.name);
  uint8_t header[local_size];
  bytebuf b;
  bytebuf_init(&b, header, sizeof header, BYTEBUF_LITTLE_ENDIAN);
  bytebuf_write_4(&b, local_signature);
  bytebuf_write_2(&b, e.method == 8 ? 20 : 0);
  bytebuf_write_2(&b, 0);
  bytebuf_write_2(&b, e.method);
  bytebuf_write_2(&b, dos_time);
  bytebuf_write_2(&b, dos_date);
  bytebuf_write_4(&b, e.crc);
  bytebuf_write_4(&b, (uint32_t)e.compressed);
  bytebuf_write_4(&b, (uint32_t)e.size);
  bytebuf_write_2(&b, (uint16_t)name_length);
  bytebuf_write_2(&b, 0);
  // Replaces the zeros that open_for_writing left here. With sizes and CRC in the header, no data
  // descriptor is needed after the data.
  if (!write_at(zip, e.local_offset, header, sizeof header)) return -1;
  uint8_t record[central_size];
  bytebuf_init(&b, record, sizeof record, BYTEBUF_LITTLE_ENDIAN);
  put_central_record(&b, e.method, dos_time, dos_date, e.crc, (uint32_t)e.compressed, (uint32_t)e.size,
                     (uint16_t)name_length, e.attributes, (uint32_t)e.local_offset);
  // If the name cannot be appended, the fixed part is taken back too, as half a record would spoil
  // the directory.
  size_t before = zip->central.used;
  if (!growable_append(&zip->central, record, sizeof record) ||
      !growable_append(&zip->central, e.name, name_length)) {
    zip->central.used = before;
    return -1;
  }
  zip->count++;
  zip->archive_size = e.data_offset;
  return 0;
}

int open_for_writing(zip_handle *zip, const char *name) {
  size_t name_length = strlen(name);
  if (!zip->writer || (zip->level & compressed_data_flag) || zip->count >= max_entries || name_length > 0xFFFF)
    return -1;
  // Room for this entry without its data, both its headers, the directory so far and the end
  // record. The data is not known yet; commit_entry checks it.
  if (zip->archive_size + local_size + central_size + name_length + zip->central.used + end_size >= four_gib)
    return -1;
  auto &e = zip->entry;
  e.name = copy_name(name, name_length);
  if (!e.name) return -1;
  e.index = zip->count;
  e.size = e.compressed = 0;
  e.crc = 0;
  e.attributes = default_attributes;
  e.method = 0;
  e.local_offset = zip->archive_size;
  // Zeros hold the header's place until the sizes and the CRC are known.
  uint8_t zeros[local_size] = {};
  name_length = strlen(e.name);
  if (!write_at(zip, e.local_offset, zeros, sizeof zeros) ||
      !write_at(zip, e.local_offset + local_size, e.name, name_length)) {
    forget_entry(zip);
    return -1;
  }
  e.data_offset = e.local_offset + local_size + name_length;
  // Level 0 leaves deflating false, and the data is stored as it is.
  int level = zip->level & 0xF;
  if (level > 0) {
    memset(&e.deflate, 0, sizeof e.deflate);
    // Negative window bits give raw deflate without the zlib wrapper, as ZIP requires. Level 10 is
    // accepted but becomes 9, zlib's highest.
    if (deflateInit2(&e.deflate, level > 9 ? 9 : level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      forget_entry(zip);
      return -1;
    }
    e.deflating = true;
  }
  // Set last, so that an entry whose opening failed is not committed by zip_entry_close.
  e.writing = true;
  return 0;
}

// Leaves the name alone; both callers set it before calling, and index must be in range.
void load_entry(zip_handle *zip, int index) {
  const zip_record &r = zip->records[index];
  auto &e = zip->entry;
  e.index = index;
  e.size = r.size;
  e.compressed = r.compressed;
  e.crc = r.crc;
  e.local_offset = r.local_offset;
  e.data_offset = r.name_at - central_size;
  e.method = r.method;
  e.attributes = r.attributes;
}

// Guards every use of records: a null handle, a writer or a handle without a current entry gives
// false.
bool reader_entry(zip_handle *zip) {
  return zip && zip->reader && zip->entry.index >= 0 && zip->entry.index < zip->count;
}

const zip_record *current_record(zip_handle *zip) {
  return reader_entry(zip) ? &zip->records[zip->entry.index] : nullptr;
}

// Either sign is enough: a name ending in a slash, or the DOS directory bit.
bool record_is_dir(zip_handle *zip, const zip_record *r) {
  return (r->name_length > 0 && zip->directory[r->name_at + r->name_length - 1] == '/') ||
         (r->attributes & dos_directory);
}

// Streams the current entry's data through `callback`, checking its size and CRC.
int extract_current(zip_handle *zip, zip_extract_callback callback, void *argument) {
  const zip_record *r = current_record(zip);
  // Bit 0 of the flags marks an encrypted entry; method 0 is stored data and 8 is deflate.
  if (!r || (r->flags & 1) || (r->method != 0 && r->method != 8)) return -1;
  uint8_t header[local_size];
  if (!read_at(zip, r->local_offset, header, sizeof header)) return -1;
  bytebuf b;
  bytebuf_init(&b, header, sizeof header, BYTEBUF_LITTLE_ENDIAN);
  if (bytebuf_read_4(&b) != local_signature) return -1;
  // Together with the signature this skips 26 bytes, up to the name length.
  bytebuf_skip(&b, 22);
  uint64_t at = r->local_offset + local_size + bytebuf_read_2(&b);
  at += bytebuf_read_2(&b);
  if (at > zip->archive_size || r->compressed > zip->archive_size - at) return -1;
  uint8_t in[piece], out[piece];
  uint64_t left = r->compressed, produced = 0;
  uint32_t crc = 0;
  z_stream inflater{};
  bool inflating = r->method == 8;
  if (inflating && inflateInit2(&inflater, -15) != Z_OK) return -1;
  int result = -1;
  // Stored data has no end mark of its own, so it counts as ended from the start.
  bool ended = !inflating;
  for (;;) {
    // An empty entry gives n = 0 and still passes once through the loop, to reach the final test.
    size_t n = left < sizeof in ? (size_t)left : sizeof in;
    if (n && !read_at(zip, at, in, n)) break;
    at += n;
    left -= n;
    bool failed = false;
    if (!inflating) {
      // Data beyond the recorded size stops the extraction before the callback sees it.
      if (produced + n > r->size) break;
      crc = crc32_iter(crc, in, (int64_t)n);
      // The callback must accept the whole piece; any other return value ends the extraction with
      // -1.
      if (n && callback(argument, produced, in, n) != n) break;
      produced += n;
    } else {
      inflater.next_in = in;
      inflater.avail_in = (uInt)n;
      // A full output buffer may mean that more is waiting inside zlib, so the loop goes on even
      // with the input used up.
      do {
        inflater.next_out = out;
        inflater.avail_out = sizeof out;
        int status = inflate(&inflater, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that nothing could be done with the input at
        // hand, as when a piece of input ran out just as a piece of output
        // filled; damage shows as another status, or at the end as a short
        // or mismatched entry.
        if (status == Z_STREAM_END) ended = true;
        else if (status != Z_OK && status != Z_BUF_ERROR) failed = true;
        size_t got = sizeof out - inflater.avail_out;
        if (!failed && produced + got > r->size) failed = true;
        if (!failed && got) {
          crc = crc32_iter(crc, out, (int64_t)got);
          if (callback(argument, produced, out, got) != got) failed = true;
          produced += got;
        }
        if (failed || ended || (status == Z_BUF_ERROR)) break;
      } while (inflater.avail_in > 0 || inflater.avail_out == 0);
    }
    if (failed) break;
    if (left == 0) {
      // The CRC is known only after the callback has had the data, so a receiver must discard what
      // it got when the result is -1.
      if (ended && produced == r->size && crc == r->crc) result = 0;
      break;
    }
  }
  if (inflating) inflateEnd(&inflater);
  return result;
}

struct memory_target {
  uint8_t *buffer;
  size_t size;
};

// Places each piece by its offset and returns 0 when it would not fit, which extract_current takes
// as a failure.
size_t copy_to_memory(void *argument, uint64_t offset, const void *data, size_t length) {
  auto *t = (memory_target *)argument;
  if (offset > t->size || length > t->size - offset) return 0;
  memcpy(t->buffer + offset, data, length);
  return length;
}

// Ignores the offset because extract_current delivers the pieces in order.
size_t write_to_fd(void *argument, uint64_t, const void *data, size_t length) {
  int fd = *(int *)argument;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, (const uint8_t *)data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += (size_t)n;
  }
  return length;
}

int write_stream(zip_handle *zip, FILE *stream) {
  auto *data = (uint8_t *)small_alloc(piece);
  if (!data) return -1;
  int result = 0;
  size_t n;
  while ((n = fread(data, 1, piece, stream)) > 0)
    if (zip_entry_write(zip, data, n) != 0) {
      result = -1;
      break;
    }
  // fread returns 0 both at the end and on an error, and only ferror tells them apart.
  if (ferror(stream)) result = -1;
  small_free(data);
  return result;
}

// Creates the parents of path by ending the string at each slash in turn: "out/a/b.txt" makes
// "out" and "out/a" but not the file. The string is restored afterwards, so it must be writable.
bool make_directories(char *path) {
  // Starts at the second character, as an absolute path would otherwise be cut to an empty string.
  for (char *p = path + 1; *p; p++) {
    if (*p != '/') continue;
    *p = 0;
    bool ok = mkdir(path, 0755) == 0 || errno == EEXIST;
    *p = '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Mode a needs an existing archive that can be read, whereas w starts a new file and truncates one
// already there.
zip_handle *zip_open(const char *path, int level, char mode) {
  if (!path || !*path || !level_valid(&level)) return nullptr;
  if (mode == 'r' || mode == 'a') {
    zip_handle *zip = open_reader(path, level);
    if (zip && mode == 'a' && !reader_to_writer(zip, path)) {
      free_handle(zip);
      return nullptr;
    }
    return zip;
  }
  if (mode != 'w') return nullptr;
  FILE *stream = fopen(path, "wbe");
  return stream ? zip_open_FILE(stream, level, 'w') : nullptr;
}

// The buffer is used in place, not copied, so it must outlive the handle.
zip_handle *zip_open_mem_read(const void *buffer, size_t size) {
  if (!buffer) return nullptr;
  zip_handle *zip = new_handle(0);
  if (!zip) return nullptr;
  zip->memory = (const uint8_t *)buffer;
  zip->archive_size = size;
  zip->reader = true;
  if (!load_directory(zip)) {
    free_handle(zip);
    return nullptr;
  }
  return zip;
}

// Takes over the stream in every case, closing it even when no handle results, and accepts only
// mode w.
zip_handle *zip_open_FILE(FILE *stream, int level, char mode) {
  if (!stream) return nullptr;
  zip_handle *zip = mode == 'w' && level_valid(&level) ? new_handle(level) : nullptr;
  if (!zip) {
    fclose(stream);
    return nullptr;
  }
  zip->stream = stream;
  zip->writer = true;
  return zip;
}

void zip_close(zip_handle *zip) {
  if (!zip) return;
  // The current entry has to be committed first, since finish_writer writes the count and
  // directory it adds to.
  zip_entry_close(zip);
  if (zip->writer) finish_writer(zip);
  free_handle(zip);
}

int zip_total_entries(zip_handle *zip) { return zip ? zip->count : -1; }

// Closes the current entry first, even when the new one cannot be opened. A reader takes the first
// entry whose name matches regardless of case.
int zip_entry_open(zip_handle *zip, const char *name) {
  if (!zip) return -1;
  zip_entry_close(zip);
  if (!name || !*name) return -1;
  if (zip->writer) return open_for_writing(zip, name);
  if (!zip->reader) return -1;
  char *wanted = copy_name(name, strlen(name));
  if (!wanted) return -1;
  for (int i = 0; i < zip->count; i++) {
    const zip_record &r = zip->records[i];
    char *stored = copy_name((const char *)zip->directory + r.name_at, r.name_length);
    bool same = stored && strcasecmp(stored, wanted) == 0;
    small_free(stored);
    if (same) {
      zip->entry.name = wanted;
      load_entry(zip, i);
      return 0;
    }
  }
  small_free(wanted);
  return -1;
}

int zip_entry_openbyindex(zip_handle *zip, int index) {
  if (!zip) return -1;
  zip_entry_close(zip);
  if (!zip->reader || index < 0 || index >= zip->count) return -1;
  const zip_record &r = zip->records[index];
  zip->entry.name = copy_name((const char *)zip->directory + r.name_at, r.name_length);
  if (!zip->entry.name) return -1;
  load_entry(zip, index);
  return 0;
}

// For a writer this is where an entry's header and record are made, so the result tells whether
// the entry was kept; with none being written it is -1.
int zip_entry_close(zip_handle *zip) {
  if (!zip) return -1;
  int result = -1;
  if (zip->reader) result = 0;
  else if (zip->entry.writing) result = commit_entry(zip);
  forget_entry(zip);
  return result;
}

// The string belongs to the handle and is freed when the entry is closed or another one is opened.
const char *zip_entry_name(zip_handle *zip) { return zip ? zip->entry.name : nullptr; }

int zip_entry_index(zip_handle *zip) { return zip ? zip->entry.index : -1; }

// An entry being written has no record to look at and so counts as no directory.
int zip_entry_isdir(zip_handle *zip) {
  if (!zip || zip->entry.index < 0) return -1;
  const zip_record *r = current_record(zip);
  return r && record_is_dir(zip, r) ? 1 : 0;
}

// The Unix mode is the upper half of the attributes: 0x01A40000 gives 0x1A4, which is 0644.
unsigned zip_entry_unix_mode(zip_handle *zip) { return zip ? zip->entry.attributes >> 16 : 0; }

int zip_entry_set_unix_mode(zip_handle *zip, unsigned mode) {
  if (!zip || zip->entry.index < 0) return -1;
  zip->entry.attributes |= (uint32_t)mode << 16;
  return 0;
}

uint64_t zip_entry_size(zip_handle *zip) { return zip ? zip->entry.size : 0; }

uint32_t zip_entry_crc32(zip_handle *zip) { return zip ? zip->entry.crc : 0; }

int zip_entry_write(zip_handle *zip, const void *data, size_t length) {
  if (!zip) return -1;
  if (!data || length == 0) return 0;
  auto &e = zip->entry;
  if (!e.writing) return -1;
  // Size and CRC describe the data before compression.
  e.size += length;
  e.crc = crc32_iter(e.crc, data, (int64_t)length);
  if (!e.deflating) {
    if (!write_at(zip, e.data_offset, data, length)) return -1;
    e.data_offset += length;
    e.compressed += length;
    return 0;
  }
  uint8_t out[piece];
  e.deflate.next_in = (Bytef *)data;
  e.deflate.avail_in = (uInt)length;
  do {
    e.deflate.next_out = out;
    e.deflate.avail_out = sizeof out;
    int status = deflate(&e.deflate, Z_NO_FLUSH);
    // Z_BUF_ERROR means only that zlib had nothing to do, as when the last call exactly filled the
    // output.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return -1;
    size_t produced = sizeof out - e.deflate.avail_out;
    if (!write_at(zip, e.data_offset, out, produced)) return -1;
    e.data_offset += produced;
    e.compressed += produced;
  } while (e.deflate.avail_in > 0 || e.deflate.avail_out == 0);
  return 0;
}

int zip_entry_fwrite(zip_handle *zip, const char *path) {
  if (!zip || !path) return -1;
  FILE *stream = fopen(path, "rbe");
  if (!stream) return -1;
  int result = write_stream(zip, stream);
  fclose(stream);
  return result;
}

// Reads from the stream's current position and leaves closing it to the caller.
int zip_entry_FILE_write(zip_handle *zip, FILE *stream) {
  if (!zip || !stream) return -1;
  return write_stream(zip, stream);
}

int zip_entry_noallocread(zip_handle *zip, void *buffer, size_t size) {
  const zip_record *r = current_record(zip);
  if (!r || !buffer || size < r->size) return -1;
  memory_target target{(uint8_t *)buffer, size};
  return extract_current(zip, copy_to_memory, &target);
}

// On success the caller owns the buffer, which comes from small_alloc; on failure it is set to
// null. An empty entry still gets a buffer of one byte.
int zip_entry_read(zip_handle *zip, void **buffer, size_t *size) {
  if (!buffer || !size) return -1;
  *buffer = nullptr;
  const zip_record *r = current_record(zip);
  if (!r || record_is_dir(zip, r)) return -1;
  auto *data = (uint8_t *)small_alloc(r->size ? r->size : 1);
  if (!data) return -1;
  memory_target target{data, r->size};
  if (extract_current(zip, copy_to_memory, &target) != 0) {
    small_free(data);
    return -1;
  }
  *buffer = data;
  *size = r->size;
  return 0;
}

int zip_entry_fread(zip_handle *zip, const char *path) {
  const zip_record *r = current_record(zip);
  if (!r || !path || record_is_dir(zip, r)) return -1;
  // O_NOFOLLOW makes the open fail when the last part of path is a symbolic link.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  int result = extract_current(zip, write_to_fd, &fd);
  // A write error may show only at close, so that counts as a failure too.
  if (close(fd) != 0) result = -1;
  return result;
}

int zip_entry_extract(zip_handle *zip, zip_extract_callback callback, void *argument) {
  if (!callback) return -1;
  return extract_current(zip, callback, argument);
}

int zip_create(const char *path, const char *const *names, size_t count) {
  zip_handle *zip = zip_open(path, 6, 'w');
  if (!zip) return -1;
  int result = 0;
  for (size_t i = 0; i < count && result == 0; i++) {
    const char *name = names[i];
    if (!name) {
      result = -1;
      break;
    }
    const char *slash = strrchr(name, '/');
    // Entries are stored without their directories: "dir/a.txt" becomes "a.txt".
    const char *base = slash ? slash + 1 : name;
    if (zip_entry_open(zip, base) != 0 || zip_entry_fwrite(zip, name) != 0 || zip_entry_close(zip) != 0)
      result = -1;
  }
  zip_close(zip);
  return result;
}

int zip_extract(const char *archive, const char *directory, int (*on_file)(const char *path, void *argument),
                void *argument) {
  if (!directory) return -1;
  zip_handle *zip = zip_open(archive, 0, 'r');
  if (!zip) return -1;
  int result = 0;
  // A pass over all entries before anything is written, so that one refused name or mode leaves
  // the target directory untouched.
  for (int i = 0; i < zip->count && result == 0; i++)
    if (zip_entry_openbyindex(zip, i) != 0 || !zip_entry_is_safe(zip)) result = -1;
  constexpr size_t path_limit = 32768;
  auto *target = (char *)small_alloc(path_limit);
  if (!target) result = -1;
  for (int i = 0; i < zip->count && result == 0; i++) {
    if (zip_entry_openbyindex(zip, i) != 0) {
      result = -1;
      break;
    }
    // Directories come into being only as parents of files, so empty ones are not created.
    if (zip_entry_isdir(zip) == 1) continue;
    size_t dir_length = strlen(directory);
    bool slash = dir_length > 0 && directory[dir_length - 1] == '/';
    int n = snprintf(target, path_limit, "%s%s%s", directory, slash ? "" : "/", zip_entry_name(zip));
    // The order matters: parents before the file, and on_file only once the file is complete. A
    // negative return from on_file ends the extraction.
    if (n < 0 || (size_t)n >= path_limit || !make_directories(target) || zip_entry_fread(zip, target) != 0 ||
        (on_file && on_file(target, argument) < 0))
      result = -1;
  }
  small_free(target);
  zip_close(zip);
  return result;
}

const char *zip_name_refusal(const char *name, size_t length) {
  if (!name || length == 0) return "empty name";
  if (name[0] == '/') return "absolute name";
  size_t start = 0;
  // Runs one step past the last character so that the final part of the name is checked like the
  // others.
  for (size_t i = 0; i <= length; i++) {
    if (i < length && name[i] == 0) return "NUL in the name";
    if (i < length && name[i] == '\\') return "backslash in the name";
    // A newline or another control character would forge log lines and
    // confuse every tool that lists the files.
    if (i < length && ((unsigned char)name[i] < 0x20 || name[i] == 0x7f)) return "control character in the name";
    if (i == length || name[i] == '/') {
      // In "a/../b" the slash at 4 ends a part that started at 2, two characters long and both
      // dots. A part such as "..." is longer and passes.
      if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return "\"..\" in the name";
      start = i + 1;
    }
  }
  return nullptr;
}

bool zip_name_is_safe(const char *name, size_t length) { return zip_name_refusal(name, length) == nullptr; }

bool zip_mode_is_safe(unsigned unix_mode) {
  // Type 0 means that none was recorded, as in the entries this writer makes by default.
  unsigned type = unix_mode & S_IFMT;
  return type == 0 || type == S_IFREG || type == S_IFDIR;
}

// Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
unsigned zip_safe_permissions(unsigned unix_mode) { return unix_mode & 0777; }

const char *zip_entry_refusal(zip_handle *zip) {
  const zip_record *r = current_record(zip);
  if (!r) return "no such entry";
  // Checks the name as stored, not the copy in the entry, because copy_name has already turned
  // backslashes into slashes and stopped at a NUL.
  const char *why = zip_name_refusal((const char *)zip->directory + r->name_at, r->name_length);
  if (why) return why;
  return zip_mode_is_safe(r->attributes >> 16) ? nullptr : "a link, device, pipe or socket";
}

bool zip_entry_is_safe(zip_handle *zip) { return zip_entry_refusal(zip) == nullptr; }
