// Decoding a JPEG file into the cropped and reduced picture. The library's
// errors jump back with longjmp, so the decode keeps all its state in one
// plain record reached through a pointer and nothing with a destructor lives
// between the jump point and the library calls.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "phone/preview/image_helpers.h"
#include "phone/preview/jpeg_decode.h"

namespace {

// Allocated zeroed by image_from_jpeg, which also releases what it holds. Null pointers and false
// flags thus mean "not reached yet", wherever the decode stopped.
struct jpeg_decode {
  jpeg_error_mgr err;  // first: the library's error callbacks get its address
  jmp_buf jump;
  jpeg_progress_mgr progress;
  bool too_many_scans;
  // Set once the library's object exists, because destroying it is valid only from then on.
  bool created;
  jpeg_decompress_struct cinfo;
  FILE *file;
  // One running total per sample of an output row. It is kept here and not in a local so that it
  // can still be freed after a jump.
  uint32_t *sums;
  image_t picture;
  jpeg_parse_parameters params;
  error_code result;
};

// The library's err pointer is the address of the record's first member, so it is also the address
// of the record. Moving err within the struct would break this cast.
jpeg_decode *decode_of(j_common_ptr cinfo) { return reinterpret_cast<jpeg_decode *>(cinfo->err); }

void decode_error_exit(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  QZ_WARN(DEBUG_PHONE, "JPEG library: %s", text);
  // The library expects its error_exit not to return; the jump goes back to the setjmp in run.
  longjmp(decode_of(cinfo)->jump, 1);
}

// Drops the library's warnings and trace messages; damage that it merely warns about does not stop
// the decode.
void decode_quiet(j_common_ptr, int) {}

// Each progressive scan passes the whole picture again: a file of a few
// bytes a scan could keep the decoder busy for minutes.
void decode_progress(j_common_ptr cinfo) {
  auto *d = decode_of(cinfo);
  if (d->cinfo.input_scan_number > static_cast<int>(JPEG_MAX_SCANS)) {
    d->too_many_scans = true;
    longjmp(d->jump, 1);
  }
}

// Maps the file's own colour space to the picture format that holds the same samples, since run
// asks the library for no colour conversion.
error_code format_of(J_COLOR_SPACE space, uint32_t *format) {
  switch (space) {
    case JCS_GRAYSCALE: *format = IMAGE_FORMAT_PIXMAP; return ERROR_SUCCESS;
    case JCS_RGB: *format = IMAGE_FORMAT_RGB; return ERROR_SUCCESS;
    case JCS_YCbCr: *format = IMAGE_FORMAT_YUV_PACKED_FULL_RANGE; return ERROR_SUCCESS;
    case JCS_CMYK:
    case JCS_YCCK:
      QZ_WARN(DEBUG_PHONE, "CMYK/YCCK not supported: %d", static_cast<int>(space));
      return ERROR_NOT_IMPLEMENTED;
    default:
      QZ_WARN(DEBUG_PHONE, "Unknown color space: %d", static_cast<int>(space));
      return ERROR_UNKNOWN;
  }
}

uint32_t saved_orientation(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    // Other data such as XMP also uses APP1, so the signature is compared. The literal's own
    // terminator supplies the sixth byte, the second zero after "Exif".
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && memcmp(m->data, "Exif\0", 6) == 0) {
      const uint32_t orientation = jpeg_exif_orientation_from_app1(m->data, m->data_length);
      QZ_INFO(DEBUG_PHONE, "Found image EXIF orientation: %d", static_cast<int>(orientation));
      return orientation;
    }
  }
  // No Exif marker gives 0, which image_rotate_by_exif_orientation_inplace treats as nothing to
  // do.
  return 0;
}

// Fills the picture row by row. With a scale of 1 the cropped part of a scanline is copied;
// otherwise each output pixel is the mean of a square of scale by scale decoded pixels. The caller
// has already skipped the scanlines above the crop.
void read_rows(jpeg_decode *d, JSAMPARRAY row) {
  const jpeg_parse_parameters &p = d->params;
  const int comps = d->cinfo.output_components;
  const int scale = p.post_idct_scale, out_w = p.output_width;
  const size_t row_bytes = static_cast<size_t>(out_w) * comps;
  for (int y = 0; y < p.output_height; y++) {
    uint8_t *dst = d->picture.plane[0] + static_cast<ptrdiff_t>(y) * d->picture.pitch[0];
    if (scale == 1) {
      jpeg_read_scanlines(&d->cinfo, row, 1);
      memcpy(dst, row[0] + static_cast<ptrdiff_t>(p.skip_samples_left) * comps, row_bytes);
      continue;
    }
    // The totals belong to one output row and must start from zero for the next.
    memset(d->sums, 0, row_bytes * sizeof *d->sums);
    for (int k = 0; k < scale; k++) {
      jpeg_read_scanlines(&d->cinfo, row, 1);
      const uint8_t *src = row[0] + static_cast<ptrdiff_t>(p.skip_samples_left) * comps;
      for (int x = 0; x < out_w; x++) {
        uint32_t *sum = d->sums + static_cast<ptrdiff_t>(x) * comps;
        const uint8_t *block = src + static_cast<ptrdiff_t>(x) * scale * comps;
        // Walks the interleaved samples of one block row, with the remainder picking the
        // component: with scale 2 and 3 components, bytes 0 and 3 go to the first total, 1 and 4
        // to the second.
        for (int i = 0; i < scale * comps; i++) sum[i % comps] += block[i];
      }
    }
    const uint32_t area = static_cast<uint32_t>(scale * scale);
    // The division rounds down: the samples 10, 11, 11 and 11 add up to 43 and give 10. There is
    // one byte per sample, so row_bytes also counts the totals.
    for (size_t i = 0; i < row_bytes; i++) dst[i] = static_cast<uint8_t>(d->sums[i] / area);
  }
}

// Everything from the header to the finished decompression. The library's
// errors come back here through the jump and end the decode with 1.
void run(jpeg_decode *d, uint32_t mode, uint32_t size, jpeg_info *info, const jpeg_crop *crop) {
  // The library's errors resume here with a nonzero value. The pointer d is not changed after this
  // point, so it is still valid, and all that must survive the jump is reached through it.
  if (setjmp(d->jump)) {
    d->result = d->too_many_scans ? ERROR_INSUFFICIENT_RESOURCES : ERROR_UNKNOWN;
    if (d->too_many_scans) QZ_WARN(DEBUG_PHONE, "JPEG has more than %d scans", static_cast<int>(JPEG_MAX_SCANS));
    return;
  }
  jpeg_create_decompress(&d->cinfo);
  // If creating the object fails, the jump skips this line and the cleanup leaves the object
  // alone.
  d->created = true;
  // Creating the object clears the struct except for a few fields and sets up its memory manager,
  // so the limit and the progress hook have to come after it.
  d->cinfo.mem->max_memory_to_use = JPEG_MAX_MEMORY;
  d->progress.progress_monitor = decode_progress;
  d->cinfo.progress = &d->progress;
  jpeg_stdio_src(&d->cinfo, d->file);
  // Has to precede the reading of the header, or the APP1 markers would be skipped without being
  // kept. The limit of 0xFFFF keeps a marker whole.
  jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&d->cinfo, TRUE);
  const uint32_t width = d->cinfo.image_width, height = d->cinfo.image_height;
  // The header alone gives the size, so an oversized picture is turned away before decompression
  // starts.
  if (uint64_t{width} * height > JPEG_MAX_PIXELS) {
    QZ_WARN(DEBUG_PHONE, "JPEG of %ux%u is over %llu pixels", width, height,
            static_cast<unsigned long long>(JPEG_MAX_PIXELS));
    d->result = ERROR_INSUFFICIENT_RESOURCES;
    return;
  }
  const uint32_t orientation = saved_orientation(&d->cinfo);
  d->result = jpeg_generate_parse_parameters(width, height, orientation, mode, size, &d->params, crop);
  if (d->result != ERROR_SUCCESS) return;
  const jpeg_parse_parameters &p = d->params;
  *info = {width, height, orientation, static_cast<uint32_t>(p.display_width),
           static_cast<uint32_t>(p.display_height)};
  // The info record is filled by now, so a caller gets the dimensions even when one of the later
  // steps fails.
  uint32_t format = 0;
  d->result = format_of(d->cinfo.jpeg_color_space, &format);
  if (d->result != ERROR_SUCCESS) return;
  if (p.output_width < 1 || p.output_height < 1) {
    QZ_INFO(DEBUG_PHONE, "JPEG crop reduces to nothing");
    d->result = ERROR_INVALID_ARGUMENT;
    return;
  }
  // Equal input and output spaces switch off the library's colour conversion.
  d->cinfo.out_color_space = d->cinfo.jpeg_color_space;
  d->cinfo.scale_num = 1;
  // The library does this part of the reduction while decoding; read_rows does the rest by
  // averaging with post_idct_scale.
  d->cinfo.scale_denom = static_cast<unsigned int>(p.scale_denominator);
  jpeg_start_decompress(&d->cinfo);
  if (p.skip_scanlines > 0) jpeg_skip_scanlines(&d->cinfo, static_cast<JDIMENSION>(p.skip_scanlines));
  const int64_t out_h = d->cinfo.output_height, out_w = d->cinfo.output_width;
  // The real output size is known once decompression has started. The crop must fit into it, or
  // read_rows would ask for scanlines past the end.
  if (int64_t{p.skip_scanlines} + p.scanlines > out_h) {
    QZ_INFO(DEBUG_PHONE, "Expected %d scanlines, got %d", p.skip_scanlines + p.scanlines, static_cast<int>(out_h));
    d->result = ERROR_INVALID_ARGUMENT;
    return;
  }
  // The same for the width: the samples are taken from a row buffer that is out_w pixels wide.
  if (int64_t{p.skip_samples_left} + p.samples_per_scanline > out_w) {
    QZ_INFO(DEBUG_PHONE, "Expected %d samples per scanline, got %d", p.skip_samples_left + p.samples_per_scanline,
            static_cast<int>(out_w));
    d->result = ERROR_INVALID_ARGUMENT;
    return;
  }
  d->result = image_make_packed(&d->picture, format, p.output_width, p.output_height);
  if (d->result != ERROR_SUCCESS) return;
  // Holds a full decoded scanline, as the library writes the whole width and the crop is taken
  // afterwards. It belongs to the library's image pool and is released with it.
  JSAMPARRAY row = (*d->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d->cinfo), JPOOL_IMAGE,
                                                 static_cast<JDIMENSION>(out_w * d->cinfo.output_components), 1);
  d->sums = static_cast<uint32_t *>(calloc(static_cast<size_t>(p.output_width) * d->cinfo.output_components,
                                           sizeof *d->sums));
  if (!d->sums) {
    d->result = ERROR_OUT_OF_MEMORY;
    return;
  }
  char text[400];
  jpeg_summarise_parse_parameters(text, sizeof text, &p);
  QZ_INFO(DEBUG_PHONE, "Decompressing JPEG (w=%d,h=%d,cs=%d) with %s using fast_path=%d. Output w=%d,h=%d.",
          static_cast<int>(width), static_cast<int>(height), static_cast<int>(d->cinfo.out_color_space), text,
          p.post_idct_scale == 1, p.output_width, p.output_height);
  read_rows(d, row);
  // The library treats finishing with scanlines still unread as an error, so those below the crop
  // are skipped first.
  const JDIMENSION left = d->cinfo.output_height - d->cinfo.output_scanline;
  if (left > 0) jpeg_skip_scanlines(&d->cinfo, left);
  jpeg_finish_decompress(&d->cinfo);
  d->result = ERROR_SUCCESS;
}

}  // namespace

// Owns the file, the record and the totals and releases them on one path, whether run returned
// normally or after a jump. The picture's buffer passes to the caller on success.
error_code image_from_jpeg(const char *path, uint32_t mode, uint32_t size, jpeg_info *info, image_t *picture,
                           const jpeg_crop *crop) {
  *picture = image_t{};
  const qz_time started = time_internal_clock();
  auto *d = static_cast<jpeg_decode *>(calloc(1, sizeof(jpeg_decode)));
  if (!d) return ERROR_OUT_OF_MEMORY;
  d->file = fopen(path, "rbe");
  if (!d->file) {
    free(d);
    return ERROR_FILE_NOT_FOUND;
  }
  // The error handler must be in place before run creates the object, since creation can already
  // report errors.
  d->cinfo.err = jpeg_std_error(&d->err);
  d->err.error_exit = decode_error_exit;
  d->err.emit_message = decode_quiet;
  d->result = ERROR_UNKNOWN;
  // Lets run write the info without checking for a null pointer.
  jpeg_info ignored{};
  run(d, mode, size, info ? info : &ignored, crop);
  if (d->created) jpeg_destroy_decompress(&d->cinfo);
  fclose(d->file);
  free(d->sums);
  error_code err = d->result;
  // After a failure partway through the rows the picture already has a buffer, which is freed
  // here; if none was made, the reset has nothing to free.
  if (err == ERROR_SUCCESS)
    *picture = d->picture;
  else
    image_reset(&d->picture);
  free(d);
  QZ_INFO(DEBUG_PHONE, "JPEG -> image_t complete (%p{error}), duration = %lldms", static_cast<void *>(&err),
          static_cast<long long>(qz_dur_to_ms(time_internal_clock() - started)));
  return err;
}
