#include "phone/media/softphone_video/softphone_video_frame.h"

#include "base/image/image_convert.h"
#include "base/image/image_kernels.h"
#include "base/qzc/debug/debug.h"
#include "phone/media/softphone_video/vm_display_store.h"

namespace {

// The image layer's converter takes even sizes only; a decoder may hand out
// odd ones (1281 x 721), whose last column and row have no chroma of their
// own. Those are copied the same way, chroma w/2 by h/2, rather than left
// unwritten behind a success.
void copy_i420_to_nv12(image_t *dst, const image_t *src) {
  if (image_i420_to_nv12(dst, src) == ERROR_SUCCESS) return;
  image_copy_plane(dst->plane[0], src->plane[0], src->width, src->height, dst->pitch[0], src->pitch[0]);
  const image_kernels *k = image_kernels_get();
  for (int y = 0; y < src->height / 2; y++)
    k->uv_merge_row(dst->plane[1] + static_cast<ptrdiff_t>(y) * dst->pitch[1],
                    src->plane[1] + static_cast<ptrdiff_t>(y) * src->pitch[1],
                    src->plane[2] + static_cast<ptrdiff_t>(y) * src->pitch[2], src->width / 2);
}

}  // namespace

error_code softphone_video_get_frame(uint32_t layout, exported_image *e) {
  vm_display_store *store = vm_display_store_for_layout(layout);
  if (store == nullptr || e == nullptr) return ERROR_INVALID_ARGUMENT;
  image_t *picture = nullptr;
  int32_t serial = 0, stream_id = -1;
  const error_code result = vm_display_store_get(store, &picture, &serial, &stream_id);
  if (result != ERROR_SUCCESS) return result;
  // Each caller is judged against the picture it last took itself, so two
  // views of one layout never answer each other's pictures with 15.
  if (e->serial != -1 && stream_id == e->stream_id && serial == e->serial) {
    vm_display_store_release(picture);
    return ERROR_NO_DATA_YET;
  }
  e->image = picture;
  e->stream_id = stream_id;
  e->serial = serial;
  e->format = picture->format;
  e->width = picture->width;
  e->height = picture->height;
  for (int i = 0; i < 4; i++) {
    e->plane[i] = picture->plane[i];
    e->pitch[i] = picture->pitch[i];
  }
  return ERROR_SUCCESS;
}

error_code softphone_video_copy_frame(exported_image *e) {
  const image_t *src = e->image;
  image_t dst{};
  dst.format = e->format;
  dst.width = src->width;
  dst.height = src->height;
  const int32_t pitch = softphone_video_copy_pitch(src->width);
  for (int i = 0; i < 4; i++) {
    dst.plane[i] = e->plane[i];
    dst.pitch[i] = pitch;
  }
  QZ_ASSERT(src->format == IMAGE_FORMAT_I420, "Unexpeced source image format %s (%d)",
            image_format_to_string(src->format), static_cast<int>(src->format));
  if (e->format == IMAGE_FORMAT_NV12)
    copy_i420_to_nv12(&dst, src);
  else if (e->format == IMAGE_FORMAT_I420)
    image_copy(&dst, src);
  softphone_video_release_frame(e);
  return ERROR_SUCCESS;
}

void softphone_video_release_frame(exported_image *e) { vm_display_store_release(e->image); }

error_code softphone_video_get_layout_frame(uint32_t layout, image_t **picture, int32_t *serial, int32_t *stream_id) {
  vm_display_store *store = vm_display_store_for_layout(layout);
  if (store == nullptr) return ERROR_INVALID_ARGUMENT;
  return vm_display_store_get(store, picture, serial, stream_id);
}
