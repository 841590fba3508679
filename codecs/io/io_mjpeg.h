#pragma once
// One frame of a JPEG frame stream: the 16-byte header and the JPEG bytes.

#include <cstdio>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"

enum : int { MJPEG_HEADER_SIZE = 16 };

// Reads the next frame into the picture's raw buffer and makes it a JPEG
// picture. 9 at the end or on a short frame, 4 when the data would not fit.
error_code mjpeg_read_frame(FILE *file, image_t *image, qz_time *capture_time);
