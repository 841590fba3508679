#include "codecs/io/qzif/qzif.h"

int qzif_planes(uint32_t format, int64_t w, int64_t h, qzif_plane_rows planes[4]) {
  switch (format) {
    case IMAGE_FORMAT_I420:
    case IMAGE_FORMAT_I420A: {
      int n = 0;
      planes[n++] = {0, w, h};
      if (h >= 2) {
        planes[n++] = {1, w / 2, h / 2};
        planes[n++] = {2, w / 2, h / 2};
      }
      if (format == IMAGE_FORMAT_I420A) planes[n++] = {3, w, h};
      return n;
    }
    case IMAGE_FORMAT_YUV422:
      planes[0] = {0, w, h};
      planes[1] = {1, w / 2, h};
      planes[2] = {2, w / 2, h};
      return 3;
    case IMAGE_FORMAT_YUV444:
    case IMAGE_FORMAT_RGB_PLANAR:
      for (int i = 0; i < 3; i++) planes[i] = {i, w, h};
      return 3;
    case IMAGE_FORMAT_RGB:
      planes[0] = {0, 3 * w, h};
      return 1;
    default:
      return 0;
  }
}

int64_t qzif_rows_size(const qzif_plane_rows *planes, int count) {
  int64_t total = 0;
  for (int i = 0; i < count; i++) total += planes[i].bytes * planes[i].rows;
  return total;
}
