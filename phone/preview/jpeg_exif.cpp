// The EXIF orientation of a photo, read by libexif from the APP1 marker that
// the JPEG library saved while it read the header. libexif keeps no global
// state and reports damage through its log, so a damaged file yields 0.
#include <libexif/exif-data.h>
#include <libexif/exif-log.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "base/qzc/debug/debug.h"
#include "phone/preview/jpeg_decode.h"

namespace {

const unsigned char exif_header[6] = {'E', 'x', 'i', 'f', 0, 0};

// The reader's damage reports; its progress lines are left out.
void exif_log_line(ExifLog *, ExifLogCode code, const char *domain, const char *format, va_list args, void *) {
  if (code == EXIF_LOG_CODE_DEBUG) return;
  char text[256];
  vsnprintf(text, sizeof text, format, args);
  QZ_INFO(DEBUG_PHONE, "Error fetching EXIF data: \"%s: %s\" a1=%d a2=%d", domain ? domain : "", text,
          static_cast<int>(code), 0);
}

struct header_reader {
  jpeg_error_mgr err;
  jmp_buf jump;
};

void header_error_exit(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  QZ_INFO(DEBUG_PHONE, "Fatal error fetching EXIF data: \"%s\"", text);
  longjmp(reinterpret_cast<header_reader *>(cinfo->err)->jump, 1);
}

void header_quiet(j_common_ptr, int) {}

// Reads the header of an open file and the orientation of its first Exif
// APP1 marker. Nothing with a destructor lives here: the library's errors
// jump back into this frame.
uint32_t orientation_of_file(FILE *file) {
  jpeg_decompress_struct cinfo;
  header_reader reader;
  cinfo.err = jpeg_std_error(&reader.err);
  reader.err.error_exit = header_error_exit;
  reader.err.emit_message = header_quiet;
  if (setjmp(reader.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = JPEG_MAX_MEMORY;
  jpeg_stdio_src(&cinfo, file);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  uint32_t orientation = 0;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= sizeof exif_header &&
        memcmp(m->data, exif_header, sizeof exif_header) == 0) {
      orientation = jpeg_exif_orientation_from_app1(m->data, m->data_length);
      break;
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return orientation;
}

}  // namespace

uint32_t jpeg_exif_orientation_from_app1(const uint8_t *data, size_t length) {
  if (!data || length < sizeof exif_header || length > 0xFFFF || memcmp(data, exif_header, sizeof exif_header) != 0)
    return 0;
  ExifData *exif = exif_data_new();
  if (!exif) return 0;
  ExifLog *log = exif_log_new();
  if (log) {
    exif_log_set_func(log, exif_log_line, nullptr);
    exif_data_log(exif, log);
  }
  // Read what the file holds: no tags made up to follow the standard.
  exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif, data, static_cast<unsigned int>(length));
  uint32_t orientation = 0;
  ExifEntry *entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data && entry->size >= 2) {
    const uint32_t value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
    if (value >= 1 && value <= 8) orientation = value;
  }
  exif_data_unref(exif);
  if (log) exif_log_unref(log);
  return orientation;
}

uint32_t jpeg_read_exif_orientation(const char *path) {
  FILE *file = fopen(path, "rbe");
  if (!file) {
    QZ_INFO(DEBUG_PHONE, "Unable to read JPEG metadata, ret = %d", 0);
    return 0;
  }
  const uint32_t orientation = orientation_of_file(file);
  fclose(file);
  if (orientation)
    QZ_INFO(DEBUG_PHONE, "Found image EXIF orientation: %d", static_cast<int>(orientation));
  else
    QZ_INFO(DEBUG_PHONE, "Unable to read JPEG metadata, ret = %d", 0);
  return orientation;
}
