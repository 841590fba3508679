// Intra-base resampling. Samples of macroblocks the prediction may not use
// (inter ones, or another slice's with constrained resampling) are rebuilt
// from the intra samples just across their macroblock quadrant's outer
// edges, so that the upsampling filter never mixes in inter samples.

#include "codecs/video/h264/svc/h264_svc_intra_resample.h"

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/svc/h264_svc.h"

namespace {

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

int32_t sample_at(const h264_svc_intra_ref_t *ref, int32_t x, int32_t y) { return ref->data[y * ref->pitch + x]; }

// Whether the sample (x, y) may be predicted from: inside the picture, in an
// intra macroblock, and in the slice when one is set.
bool available(const h264_svc_intra_ref_t *ref, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= ref->width || y >= ref->height) return false;
  int32_t s;
  bool intra;
  h264_svc_derive_ref_layer_slice_and_intra_mb_id(ref, x, y, &s, &intra);
  return intra && (ref->slice < 0 || s == ref->slice);
}

// One axis of the area: its first sample and length, the macroblocks within
// the filter's reach and half a macroblock around them.
void area_span(const h264_svc_axis_t *a, int32_t first, int32_t size, int32_t mb_size, int32_t *min,
               int32_t *length) {
  const int32_t r_first = h264_svc_ref_position16(a, first);
  const int32_t r_last = h264_svc_ref_position16(a, first + size - 1);
  *min = ((r_first - 64) >> 8) * 16 - mb_size / 2;
  *length = 3 * (mb_size / 2) + ((r_last + 79) >> 8) * 16 - *min;
}

// A not available sample at (x, y) inside the picture.
int32_t construct(const h264_svc_intra_ref_t *ref, int32_t x, int32_t y) {
  const int32_t mw = ref->mb_width, mh = ref->mb_height;
  const int32_t ix = x % mw, iy = y % mh;
  // The quadrant's outer edges: the column and row just outside its
  // macroblock, and the steps from them into the quadrant.
  const bool left = ix < mw / 2, top = iy < mh / 2;
  const int32_t bx = left ? x - ix - 1 : x - ix + mw, dx = left ? 1 : -1;
  const int32_t by = top ? y - iy - 1 : y - iy + mh, dy = top ? 1 : -1;
  const bool side = available(ref, bx, y), vertical = available(ref, x, by);
  const bool corner = available(ref, bx, by);
  if (side && vertical) {
    const int32_t u = left ? ix : mw - 1 - ix, v = top ? iy : mh - 1 - iy;
    return h264_svc_construct_diagonal_not_avail_samples(ref, bx, by, dx, dy, u, v, corner);
  }
  if (side) return sample_at(ref, bx, y);
  if (vertical) return sample_at(ref, x, by);
  if (corner) return sample_at(ref, bx, by);
  return H264_SVC_SAMPLE_NOT_CONSTRUCTED;
}

}  // namespace

int32_t h264_svc_ref_layer_intra_slice(const h264_svc_intra_ref_t *luma, const h264_svc_axis_t *ax,
                                       const h264_svc_axis_t *ay, int32_t x0, int32_t y0) {
  const int32_t x_first = clamp(h264_svc_ref_position(ax, x0), 0, luma->width - 1);
  const int32_t x_last = clamp(h264_svc_ref_position(ax, x0 + 15), 0, luma->width - 1);
  const int32_t y_first = clamp(h264_svc_ref_position(ay, y0), 0, luma->height - 1);
  const int32_t y_last = clamp(h264_svc_ref_position(ay, y0 + 15), 0, luma->height - 1);
  for (int32_t y = y_first - y_first % 16; y <= y_last; y += 16)
    for (int32_t x = x_first - x_first % 16; x <= x_last; x += 16) {
      int32_t slice;
      bool intra;
      h264_svc_derive_ref_layer_slice_and_intra_mb_id(luma, x, y, &slice, &intra);
      if (intra) return slice;
    }
  return -1;
}

void h264_svc_derive_ref_layer_slice_and_intra_mb_id(const h264_svc_intra_ref_t *ref, int32_t x, int32_t y,
                                                     int32_t *slice, bool *intra) {
  const int32_t addr = (y / ref->mb_height) * ref->width_in_mbs + x / ref->mb_width;
  const h264_svc_macroblock_t *r = ref->macroblocks[addr].svc_mb;
  *slice = r->slice_index;
  *intra = r->intra != 0;
}

int32_t h264_svc_construct_diagonal_not_avail_samples(const h264_svc_intra_ref_t *ref, int32_t bx, int32_t by,
                                                      int32_t dx, int32_t dy, int32_t u, int32_t v,
                                                      bool corner_available) {
  // The edge samples as one line through the corner: k > 0 along the row,
  // k < 0 down the column, k = 0 the corner (or, when its macroblock may
  // not be read, the mean of its two neighbours on the line).
  auto edge = [&](int32_t k) {
    if (k > 0) return sample_at(ref, bx + dx * k, by);
    if (k < 0) return sample_at(ref, bx, by - dy * k);
    if (corner_available) return sample_at(ref, bx, by);
    return (sample_at(ref, bx + dx, by) + sample_at(ref, bx, by + dy) + 1) >> 1;
  };
  const int32_t k = u - v;
  return (edge(k - 1) + 2 * edge(k) + edge(k + 1) + 2) >> 2;
}

void h264_svc_construct_not_avail_samples_prior_to_resample(const h264_svc_intra_ref_t *ref,
                                                            h264_svc_intra_area_t *area) {
  for (int32_t j = area->read_top; j < area->read_bottom; j++) {
    const int32_t y = clamp(area->y_min + j, 0, ref->height - 1);
    int32_t *row = &area->samples[j * area->width];
    for (int32_t i = area->read_left; i < area->read_right; i++)
      if (row[i] == H264_SVC_SAMPLE_NOT_AVAILABLE)
        row[i] = construct(ref, clamp(area->x_min + i, 0, ref->width - 1), y);
  }
}

error_code h264_svc_construct_ref_layer_samples_prior_to_resample(const h264_svc_intra_ref_t *ref,
                                                                  const h264_svc_axis_t *ax,
                                                                  const h264_svc_axis_t *ay, int32_t x0, int32_t y0,
                                                                  int32_t size, bool luma,
                                                                  h264_svc_intra_area_t *area) {
  if (size < 1 || size > 16) return ERROR_NOT_SUPPORTED;
  area_span(ax, x0, size, ref->mb_width, &area->x_min, &area->width);
  area_span(ay, y0, size, ref->mb_height, &area->y_min, &area->height);
  // The filter's taps: from one before the first position to two after the
  // last for luma, the position and the next for chroma.
  const int32_t first = luma ? -1 : 0, taps = luma ? 4 : 2;
  area->read_left = (h264_svc_ref_position16(ax, x0) >> 4) + first - area->x_min;
  area->read_right = (h264_svc_ref_position16(ax, x0 + size - 1) >> 4) + first + taps - area->x_min;
  area->read_top = (h264_svc_ref_position16(ay, y0) >> 4) + first - area->y_min;
  area->read_bottom = (h264_svc_ref_position16(ay, y0 + size - 1) >> 4) + first + taps - area->y_min;
  if (area->width > H264_SVC_INTRA_AREA_COLUMNS || area->height > H264_SVC_INTRA_AREA_COLUMNS ||
      area->read_left < 0 || area->read_top < 0 || area->read_right > area->width ||
      area->read_bottom > area->height || area->read_left >= area->read_right || area->read_top >= area->read_bottom)
    return ERROR_NOT_SUPPORTED;
  bool missing = false;
  for (int32_t j = area->read_top; j < area->read_bottom; j++) {
    const int32_t y = clamp(area->y_min + j, 0, ref->height - 1);
    int32_t *row = &area->samples[j * area->width];
    // One lookup per macroblock run of the row.
    int32_t run_end = -1;
    bool run_ok = false;
    for (int32_t i = area->read_left; i < area->read_right; i++) {
      const int32_t x = clamp(area->x_min + i, 0, ref->width - 1);
      if (x > run_end) {  // clamped columns never go back
        run_end = x - x % ref->mb_width + ref->mb_width - 1;
        run_ok = available(ref, x, y);
      }
      row[i] = run_ok ? sample_at(ref, x, y) : H264_SVC_SAMPLE_NOT_AVAILABLE;
      missing |= !run_ok;
    }
  }
  if (missing) h264_svc_construct_not_avail_samples_prior_to_resample(ref, area);
  return ERROR_SUCCESS;
}

error_code h264_svc_interpolate_intra_base(const h264_svc_intra_area_t *area, const h264_svc_axis_t *ax,
                                           const h264_svc_axis_t *ay, int32_t x0, int32_t y0, int32_t size,
                                           bool luma, uint8_t *dst, int32_t dst_pitch) {
  int32_t xr[16], yr[16];
  if (size < 1 || size > 16) return ERROR_NOT_SUPPORTED;
  const int32_t taps = luma ? 4 : 2, first = luma ? -1 : 0;
  for (int32_t i = 0; i < size; i++) {
    xr[i] = h264_svc_ref_position16(ax, x0 + i);
    yr[i] = h264_svc_ref_position16(ay, y0 + i);
  }
  // Every tap inside the part of the area gathered.
  const int32_t left = (xr[0] >> 4) + first - area->x_min, right = (xr[size - 1] >> 4) + first + taps - area->x_min;
  const int32_t top = (yr[0] >> 4) + first - area->y_min, bottom = (yr[size - 1] >> 4) + first + taps - area->y_min;
  if (left < area->read_left || top < area->read_top || right > area->read_right || bottom > area->read_bottom)
    return ERROR_NOT_SUPPORTED;
  // The samples of one output row share their vertical phase, and
  // neighbours share columns: each column a row reads is filtered
  // vertically once, unrounded, so the horizontal pass sees the same sums.
  int32_t xi[16], p[16];
  const int32_t *weights[16];
  bool used[H264_SVC_INTRA_AREA_COLUMNS] = {};
  for (int32_t i = 0; i < size; i++) {
    xi[i] = (xr[i] >> 4) + first - area->x_min;
    p[i] = xr[i] & 15;
    weights[i] = h264_svc_intra_filter_taps(p[i]);
    for (int32_t k = 0; k < taps; k++) used[xi[i] + k] = true;
  }
  int32_t columns[H264_SVC_INTRA_AREA_COLUMNS], count = 0;
  for (int32_t c = left; c < right; c++)
    if (used[c]) columns[count++] = c;
  int32_t vertical[H264_SVC_INTRA_AREA_COLUMNS];
  int32_t read = 0;  // the OR of every sample read: negative when one was not built
  const int32_t w = area->width;
  for (int32_t j = 0; j < size; j++) {
    const int32_t q = yr[j] & 15;
    const int32_t *s = &area->samples[((yr[j] >> 4) + first - area->y_min) * w];
    uint8_t *out = &dst[j * dst_pitch];
    if (luma) {
      const int32_t *e = h264_svc_intra_filter_taps(q);
      for (int32_t n = 0; n < count; n++) {
        const int32_t c = columns[n];
        const int32_t a = s[c], b = s[w + c], d = s[2 * w + c], f = s[3 * w + c];
        read |= a | b | d | f;
        vertical[c] = e[0] * a + e[1] * b + e[2] * d + e[3] * f;
      }
      for (int32_t i = 0; i < size; i++) {
        const int32_t *h = weights[i], *v = &vertical[xi[i]];
        const int32_t sum = h[0] * v[0] + h[1] * v[1] + h[2] * v[2] + h[3] * v[3];
        out[i] = static_cast<uint8_t>(clamp((sum + 512) >> 10, 0, 255));
      }
    } else {
      for (int32_t n = 0; n < count; n++) {
        const int32_t c = columns[n];
        const int32_t a = s[c], b = s[w + c];
        read |= a | b;
        vertical[c] = (16 - q) * a + q * b;
      }
      for (int32_t i = 0; i < size; i++) {
        const int32_t *v = &vertical[xi[i]];
        out[i] = static_cast<uint8_t>(clamp(((16 - p[i]) * v[0] + p[i] * v[1] + 128) >> 8, 0, 255));
      }
    }
  }
  return read < 0 ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
}

error_code h264_svc_resample_intra_component(const h264_svc_intra_ref_t *ref, const h264_svc_axis_t *ax,
                                             const h264_svc_axis_t *ay, int32_t x0, int32_t y0, int32_t size,
                                             bool luma, h264_svc_intra_area_t *area, uint8_t *dst,
                                             int32_t dst_pitch) {
  const error_code rc =
      h264_svc_construct_ref_layer_samples_prior_to_resample(ref, ax, ay, x0, y0, size, luma, area);
  if (rc != ERROR_SUCCESS) return rc;
  return h264_svc_interpolate_intra_base(area, ax, ay, x0, y0, size, luma, dst, dst_pitch);
}
