#include "phone/im/im_preview.h"

void crop_dimensions(int64_t *width, int64_t *height) {
  if (*height > *width) *height = *width;
  else if (*width > 3 * *height) *width = 3 * *height;
}
