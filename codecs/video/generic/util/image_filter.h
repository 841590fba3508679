#pragma once
// I420 picture filters: (dst, src), 0 or 2 (nothing written). The source
// must be I420; the destination is I420 of the source's size, or blank, in
// which case it is first made I420 over its own buffer.

#include <cstdint>

#include "base/image/image.h"

// Settings, from the command line.
extern bool opt_gamma_luma_only;
extern float opt_gamma_value;
extern int32_t opt_susan_brightness_threshold;

// The largest picture the gamma filters and the temporal median hold.
enum : int { IMAGE_FILTER_MAX_WIDTH = 1920, IMAGE_FILTER_MAX_HEIGHT = 1088 };

error_code image_filter_median_temporal(image_t *dst, const image_t *src);
error_code image_filter_gamma(image_t *dst, const image_t *src);
error_code image_filter_gamma_reverse(image_t *dst, const image_t *src);
error_code image_filter_gamma_both(image_t *dst, const image_t *src);
error_code image_filter_susan(image_t *dst, const image_t *src);
error_code image_filter_gauss5x5(image_t *dst, const image_t *src);
error_code image_filter_mean3x3(image_t *dst, const image_t *src);
error_code image_filter_conservative_smooth(image_t *dst, const image_t *src);
error_code image_filter_median3x3(image_t *dst, const image_t *src);
error_code image_filter_sobel(image_t *dst, const image_t *src);

// The tables the gamma filters use for a gamma value (709: the BT.709 curve).
void image_filter_gamma_tables(double gamma, uint8_t forward[256], uint8_t backward[256]);
// The temporal median forgets its history (a new stream starts).
void image_filter_median_temporal_reset();

// Shared by the filter sources: checks the pair and makes a blank
// destination I420 of the source's size.
error_code image_filter_prepare(image_t *dst, const image_t *src);
