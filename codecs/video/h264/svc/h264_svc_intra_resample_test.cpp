// Intra-base resampling over reference layers with inter macroblocks and
// several slices: every macroblock of a 2:1 and a 3:2 upper layer through
// the decoder's area, construction and upsampling, against a per-sample
// statement of the same rules written here.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/video/h264/svc/h264_svc.h"
#include "codecs/video/h264/svc/h264_svc_intra_resample.h"
#include "tests/support/h264/h264_svc_resample_ref.h"

namespace {

constexpr int kMbsX = 4, kMbsY = 3;

// A reference layer of 4x3 macroblocks: per macroblock 'I' (intra) or 'P',
// and its slice.
struct layer_pattern {
  std::string kinds;
  std::vector<int> slices;  // empty: one slice
  int slice_of(int mb) const { return slices.empty() ? 0 : slices[static_cast<size_t>(mb)]; }
};

// One component of the reference picture.
struct plane {
  int width, height, mb;  // mb: the macroblock's size in this component
  std::vector<uint8_t> pix;
};

// How each constructed sample the filter read was built.
enum rule { kSide, kVertical, kDiagonal, kDiagonalWithoutCorner, kCorner, kNothing, kRules };

// The rules, sample by sample: a sample of an inter macroblock (or, with
// constrained resampling, of another slice than the one given) is built
// from the samples just outside the nearer vertical and horizontal edges
// of its macroblock: a copy from the one side that may be read, the
// diagonal [1, 2, 1] average where both may, the corner sample where only
// it may.
struct expectation {
  const layer_pattern &layer;
  const plane &p;
  bool constrained;
  int slice = -1;  // with constrained resampling
  int counts[kRules] = {};  // over the macroblocks predicted, and every kNothing
  int pending[kRules] = {};

  bool readable(int x, int y) const {
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return false;
    const int mb = (y / p.mb) * kMbsX + x / p.mb;
    return layer.kinds[static_cast<size_t>(mb)] == 'I' && (!constrained || layer.slice_of(mb) == slice);
  }
  int pix(int x, int y) const { return p.pix[static_cast<size_t>(y * p.width + x)]; }

  // -1 when the sample cannot be built.
  int value(int x, int y) {
    x = std::clamp(x, 0, p.width - 1);
    y = std::clamp(y, 0, p.height - 1);
    if (readable(x, y)) return pix(x, y);
    const int mx = x / p.mb * p.mb, my = y / p.mb * p.mb, half = p.mb / 2;
    const bool left = x - mx < half, top = y - my < half;
    const int ex = left ? mx - 1 : mx + p.mb, sx = left ? 1 : -1;  // the edge column, the step inwards
    const int ey = top ? my - 1 : my + p.mb, sy = top ? 1 : -1;
    const bool side = readable(ex, y), vertical = readable(x, ey), corner = readable(ex, ey);
    if (side && vertical) {
      pending[corner ? kDiagonal : kDiagonalWithoutCorner]++;
      auto edge = [&](int qx, int qy) {
        if (qx == ex && qy == ey) return corner ? pix(ex, ey) : (pix(ex + sx, ey) + pix(ex, ey + sy) + 1) >> 1;
        return pix(qx, qy);
      };
      // Back along the diagonal until it leaves the macroblock.
      int px = x, py = y;
      while (px != ex && py != ey) px -= sx, py -= sy;
      int a, b;
      if (px == ex && py == ey)
        a = edge(ex, ey + sy), b = edge(ex + sx, ey);
      else if (py == ey)
        a = edge(px - sx, ey), b = edge(px + sx, ey);
      else
        a = edge(ex, py - sy), b = edge(ex, py + sy);
      return (a + 2 * edge(px, py) + b + 2) >> 2;
    }
    if (side) return pending[kSide]++, pix(ex, y);
    if (vertical) return pending[kVertical]++, pix(x, ey);
    if (corner) return pending[kCorner]++, pix(ex, ey);
    counts[kNothing]++;
    return -1;
  }

  // The macroblock of `size` samples from (x0, y0) of a window of `scaled`
  // samples; false when a sample it reads cannot be built.
  bool predict(int x0, int y0, int size, int scaled_w, int scaled_h, bool luma, std::vector<int> *out) {
    std::fill(pending, pending + kRules, 0);
    if (!predict_samples(x0, y0, size, scaled_w, scaled_h, luma, out)) return false;
    for (int r = 0; r < kNothing; r++) counts[r] += pending[r];
    return true;
  }
  bool predict_samples(int x0, int y0, int size, int scaled_w, int scaled_h, bool luma, std::vector<int> *out) {
    auto rx = [&](int x) { return svc_ref16(x, p.width, scaled_w, 0); };
    auto ry = [&](int y) { return svc_ref16(y, p.height, scaled_h, 0); };
    out->assign(static_cast<size_t>(size * size), 0);
    for (int y = 0; y < size; y++)
      for (int x = 0; x < size; x++) {
        const int xr = rx(x0 + x), yr = ry(y0 + y), xi = xr >> 4, yi = yr >> 4, px = xr & 15, py = yr & 15;
        int v = 0;
        if (luma) {
          int sum = 0;
          for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++) {
              const int s = value(xi - 1 + i, yi - 1 + j);
              if (s < 0) return false;
              sum += kSvcPhaseFilter[py][j] * kSvcPhaseFilter[px][i] * s;
            }
          v = (sum + 512) >> 10;
        } else {
          const int a = value(xi, yi), b = value(xi + 1, yi), c = value(xi, yi + 1), d = value(xi + 1, yi + 1);
          if (a < 0 || b < 0 || c < 0 || d < 0) return false;
          v = ((16 - py) * ((16 - px) * a + px * b) + py * ((16 - px) * c + px * d) + 128) >> 8;
        }
        (*out)[static_cast<size_t>(y * size + x)] = std::clamp(v, 0, 255);
      }
    return true;
  }
};

struct outcome {
  int predicted = 0, refused = 0;
  int counts[kRules] = {};
};

// With constrained resampling, the slice of the first intra macroblock met,
// row by row, under the luma macroblock at (x0, y0) (its samples' reference
// locations rounded to the nearest sample); -1 when there is none.
int first_intra_slice(const layer_pattern &layer, int x0, int y0, int scaled_w, int scaled_h) {
  auto at = [](int x, int ref, int scaled) {
    const int64_t scale = ((int64_t{ref} << 16) + scaled / 2) / scaled;
    return std::clamp(static_cast<int>((x * scale + (1 << 15)) >> 16), 0, ref - 1);
  };
  for (int y = at(y0, 16 * kMbsY, scaled_h) / 16; y <= at(y0 + 15, 16 * kMbsY, scaled_h) / 16; y++)
    for (int x = at(x0, 16 * kMbsX, scaled_w) / 16; x <= at(x0 + 15, 16 * kMbsX, scaled_w) / 16; x++)
      if (layer.kinds[static_cast<size_t>(y * kMbsX + x)] == 'I') return layer.slice_of(y * kMbsX + x);
  return -1;
}

// Whether every reference macroblock under the luma macroblock at (x0, y0)
// is intra (and, constrained, of one slice): the only place a conforming
// stream puts an intra-base macroblock.
bool wholly_intra_below(const layer_pattern &layer, bool constrained, int x0, int y0, int scaled_w, int scaled_h) {
  auto at = [](int x, int ref, int scaled) {
    const int64_t scale = ((int64_t{ref} << 16) + scaled / 2) / scaled;
    return std::clamp(static_cast<int>((x * scale + (1 << 15)) >> 16), 0, ref - 1);
  };
  int slice = -1;
  for (int y = at(y0, 16 * kMbsY, scaled_h) / 16; y <= at(y0 + 15, 16 * kMbsY, scaled_h) / 16; y++)
    for (int x = at(x0, 16 * kMbsX, scaled_w) / 16; x <= at(x0 + 15, 16 * kMbsX, scaled_w) / 16; x++) {
      const int a = y * kMbsX + x;
      if (layer.kinds[static_cast<size_t>(a)] != 'I') return false;
      if (slice < 0) slice = layer.slice_of(a);
      if (constrained && layer.slice_of(a) != slice) return false;
    }
  return true;
}

// Every macroblock of an upper layer of `scaled_w` x `scaled_h` luma
// samples over the pattern, luma and one chroma component.
void compare_layer(const layer_pattern &layer, bool constrained, int scaled_w, int scaled_h, std::mt19937 *rng,
                   outcome *result) {
  std::vector<h264_svc_macroblock_t> records(kMbsX * kMbsY);
  std::vector<h264_macroblock_t> mbs(kMbsX * kMbsY);
  for (size_t a = 0; a < mbs.size(); a++) {
    records[a].intra = layer.kinds[a] == 'I';
    records[a].slice_index = layer.slice_of(static_cast<int>(a));
    mbs[a].svc_mb = &records[a];
  }
  struct component {
    plane p;
    h264_svc_axis_t ax, ay;
    int scaled_w, scaled_h;
  } components[2];
  for (int c = 0; c < 2; c++) {
    const int mb = c ? 8 : 16;
    component &k = components[c];
    k.p = {kMbsX * mb, kMbsY * mb, mb, {}};
    for (int i = 0; i < k.p.width * k.p.height; i++) k.p.pix.push_back(static_cast<uint8_t>((*rng)()));
    k.scaled_w = scaled_w >> c, k.scaled_h = scaled_h >> c;
    h264_svc_axis_init(&k.ax, k.p.width, k.scaled_w, 0, 30);
    h264_svc_axis_init(&k.ay, k.p.height, k.scaled_h, 0, 30);
  }
  auto area = std::make_unique<h264_svc_intra_area_t>();
  for (int y0 = 0; y0 < scaled_h; y0 += 16)
    for (int x0 = 0; x0 < scaled_w; x0 += 16) {
      SCOPED_TRACE(testing::Message() << "macroblock at " << x0 << "," << y0);
      const int slice = constrained ? first_intra_slice(layer, x0, y0, scaled_w, scaled_h) : -1;
      h264_svc_intra_ref_t luma{components[0].p.pix.data(), components[0].p.width, components[0].p.width,
                                components[0].p.height, 16, 16, kMbsX, mbs.data(), -1};
      if (constrained) {
        ASSERT_EQ(h264_svc_ref_layer_intra_slice(&luma, &components[0].ax, &components[0].ay, x0, y0), slice);
        if (slice < 0) {
          result->refused++;
          continue;
        }
      }
      for (int c = 0; c < 2; c++) {
        SCOPED_TRACE(c ? "chroma" : "luma");
        const component &k = components[c];
        const int size = k.p.mb;
        const h264_svc_intra_ref_t ref{k.p.pix.data(), k.p.width, k.p.width, k.p.height, size, size, kMbsX,
                                       mbs.data(), slice};
        uint8_t got[16 * 16];
        const error_code rc = h264_svc_resample_intra_component(&ref, &k.ax, &k.ay, x0 >> c, y0 >> c, size, c == 0,
                                                                area.get(), got, 16);
        expectation want{layer, k.p, constrained, slice};
        std::vector<int> expected;
        const bool predicted = want.predict(x0 >> c, y0 >> c, size, k.scaled_w, k.scaled_h, c == 0, &expected);
        for (int r = 0; r < kRules; r++) result->counts[r] += want.counts[r];
        ASSERT_EQ(rc == ERROR_SUCCESS, predicted);
        // What cannot be built lies only below macroblocks no conforming
        // stream predicts from the layer below.
        if (wholly_intra_below(layer, constrained, x0, y0, scaled_w, scaled_h)) {
          ASSERT_TRUE(predicted) << "refused over a wholly intra reference";
        }
        if (!predicted) {
          result->refused++;
          continue;
        }
        result->predicted++;
        for (int y = 0; y < size; y++)
          for (int x = 0; x < size; x++)
            ASSERT_EQ(got[y * 16 + x], expected[static_cast<size_t>(y * size + x)]) << "sample " << x << "," << y;
      }
    }
}

TEST(H264SvcIntraResample, InterAndSliceNeighboursAreBuiltFromIntraSamples) {
  const std::vector<int> two_slices = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
  struct {
    const char *name;
    layer_pattern layer;
    bool constrained;
    rule shows;  // a rule the case must use; kRules for none
  } cases[] = {
      {"wholly intra", {"IIII" "IIII" "IIII"}, false, kRules},
      {"inter column: copies from the side", {"IPII" "IPII" "IPII"}, false, kSide},
      {"inter row: copies from above and below", {"IIII" "PPPP" "IIII"}, false, kVertical},
      {"inter among intra: diagonal", {"IIII" "IPII" "IIII"}, false, kDiagonal},
      {"diagonal without its corner", {"PIPP" "IPPP" "PPPP"}, false, kDiagonalWithoutCorner},
      {"only the corner", {"IPPP" "PPPP" "PPPP"}, false, kCorner},
      {"inter at the picture's edges", {"PIIP" "IIII" "PIIP"}, false, kNothing},
      {"two slices, constrained", {"IIII" "IIII" "IIII", two_slices}, true, kDiagonal},
      {"two slices and inter, constrained", {"IIPI" "IPII" "IIIP", two_slices}, true, kSide},
      {"two slices, not constrained", {"IIII" "IIII" "IIII", two_slices}, false, kRules},
      {"no intra macroblock", {"PPPP" "PPPP" "PPPP"}, false, kNothing},
      {"no intra macroblock, constrained", {"PPPP" "PPPP" "PPPP"}, true, kRules},
  };
  std::mt19937 rng(42);
  int rules[kRules] = {};
  for (const auto &c : cases)
    for (auto [w, h] : {std::pair{128, 96}, std::pair{96, 72}}) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << w << "x" << h);
      outcome o;
      compare_layer(c.layer, c.constrained, w, h, &rng, &o);
      if (HasFatalFailure()) return;
      for (int r = 0; r < kRules; r++) rules[r] += o.counts[r];
      if (c.shows != kRules) {
        EXPECT_GT(o.counts[c.shows], 0);
      }
      const bool built = std::any_of(o.counts, o.counts + kNothing, [](int n) { return n > 0; });
      if (c.layer.kinds.find('P') == std::string::npos && !c.constrained) {
        EXPECT_FALSE(built) << "nothing to build";
        EXPECT_EQ(o.refused, 0);
      }
      if (c.layer.kinds.find('I') == std::string::npos) {
        EXPECT_EQ(o.predicted, 0);
      } else {
        EXPECT_GT(o.predicted, 0);
      }
    }
  for (int r = 0; r < kRules; r++) EXPECT_GT(rules[r], 0) << "rule " << r;
}

// Random patterns of intra and inter macroblocks in three slices.
TEST(H264SvcIntraResample, RandomPatterns) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; round++) {
    layer_pattern layer;
    for (int a = 0; a < kMbsX * kMbsY; a++) {
      layer.kinds += rng() % 3 ? 'I' : 'P';
      layer.slices.push_back(a < 4 ? 0 : a < 7 ? 1 : 2);
    }
    const bool constrained = round % 2;
    SCOPED_TRACE(testing::Message() << layer.kinds << (constrained ? " constrained" : ""));
    outcome o;
    compare_layer(layer, constrained, round % 4 < 2 ? 128 : 96, round % 4 < 2 ? 96 : 72, &rng, &o);
    if (HasFatalFailure()) return;
  }
}

// The upsampling as first written, every output sample's taps filtered
// from scratch: the statement the faster form must match bit for bit.
error_code interpolate_per_sample(const h264_svc_intra_area_t *area, const h264_svc_axis_t *ax,
                                  const h264_svc_axis_t *ay, int32_t x0, int32_t y0, int32_t size, bool luma,
                                  uint8_t *dst, int32_t dst_pitch) {
  int32_t xr[16], yr[16];
  if (size < 1 || size > 16) return ERROR_NOT_SUPPORTED;
  const int32_t taps = luma ? 4 : 2, first = luma ? -1 : 0;
  for (int32_t i = 0; i < size; i++) {
    xr[i] = h264_svc_ref_position16(ax, x0 + i);
    yr[i] = h264_svc_ref_position16(ay, y0 + i);
  }
  const int32_t left = (xr[0] >> 4) + first - area->x_min, right = (xr[size - 1] >> 4) + first + taps - area->x_min;
  const int32_t top = (yr[0] >> 4) + first - area->y_min, bottom = (yr[size - 1] >> 4) + first + taps - area->y_min;
  if (left < area->read_left || top < area->read_top || right > area->read_right || bottom > area->read_bottom)
    return ERROR_NOT_SUPPORTED;
  int32_t read = 0;
  for (int32_t j = 0; j < size; j++) {
    const int32_t yi = (yr[j] >> 4) + first - area->y_min, q = yr[j] & 15;
    for (int32_t i = 0; i < size; i++) {
      const int32_t xi = (xr[i] >> 4) + first - area->x_min, p = xr[i] & 15;
      int32_t column[4];
      for (int32_t k = 0; k < taps; k++) {
        int32_t s[4] = {0, 0, 0, 0};
        for (int32_t m = 0; m < taps; m++) s[m] = area->samples[(yi + m) * area->width + xi + k];
        read |= s[0] | s[1] | s[2] | s[3];
        column[k] = luma ? h264_svc_intra_filter(s, q) : (16 - q) * s[0] + q * s[1];
      }
      const int32_t v = luma ? (h264_svc_intra_filter(column, p) + 512) >> 10
                             : ((16 - p) * column[0] + p * column[1] + 128) >> 8;
      dst[j * dst_pitch + i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return read < 0 ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
}

// Every size, component and a spread of phases over plain and odd ratios,
// on areas fully built, with one sample not built (read or not), and with a
// gathered part one column or row short.
TEST(H264SvcIntraResample, UpsamplingMatchesPerSampleFilter) {
  struct {
    const char *name;
    int ref, scaled, offset, level;
  } ratios[] = {
      {"1:1", 32, 32, 0, 30},          {"3:2", 32, 48, 0, 30},        {"2:1", 32, 64, 0, 30},
      {"2:1 high level", 32, 64, 0, 40}, {"odd crop", 27, 41, 3, 30}, {"odd crop high level", 45, 67, 5, 51},
      {"reduced", 40, 16, 0, 30},
  };
  enum mode { kBuilt, kOneNotBuilt, kShortColumn, kShortRow, kModes };
  std::mt19937 rng(11);
  auto area = std::make_unique<h264_svc_intra_area_t>();
  int outcomes[kModes][2] = {};  // by mode: refused, succeeded
  for (const auto &r : ratios)
    for (bool luma : {true, false})
      for (int size = 1; size <= 16; size++)
        for (int x0 : {0, 5, r.scaled / 2, r.scaled - size})
          for (int y0 : {0, 3, r.scaled - size})
            for (int m = 0; m < kModes; m++) {
              SCOPED_TRACE(testing::Message() << r.name << (luma ? " luma" : " chroma") << " size " << size << " at "
                                              << x0 << "," << y0 << " mode " << m);
              h264_svc_axis_t ax, ay;
              h264_svc_axis_init(&ax, r.ref, r.scaled, r.offset, r.level);
              h264_svc_axis_init(&ay, r.ref, r.scaled, r.offset, r.level);
              // The area: the taps' reach and a margin of a few samples.
              const int margin = static_cast<int>(rng() % 3);
              area->x_min = (h264_svc_ref_position16(&ax, x0) >> 4) - 1 - margin;
              area->y_min = (h264_svc_ref_position16(&ay, y0) >> 4) - 1 - margin;
              area->width = (h264_svc_ref_position16(&ax, x0 + size - 1) >> 4) + 3 + margin - area->x_min;
              area->height = (h264_svc_ref_position16(&ay, y0 + size - 1) >> 4) + 3 + margin - area->y_min;
              ASSERT_LE(area->width, H264_SVC_INTRA_AREA_COLUMNS);
              ASSERT_LE(area->height, H264_SVC_INTRA_AREA_COLUMNS);
              area->read_left = 0, area->read_top = 0;
              area->read_right = area->width, area->read_bottom = area->height;
              for (int k = 0; k < area->width * area->height; k++) area->samples[k] = static_cast<int32_t>(rng() % 256);
              if (m == kOneNotBuilt)
                area->samples[rng() % static_cast<unsigned>(area->width * area->height)] =
                    rng() % 2 ? H264_SVC_SAMPLE_NOT_AVAILABLE : H264_SVC_SAMPLE_NOT_CONSTRUCTED;
              // Short by one where the last taps lie: those reading the margin.
              if (m == kShortColumn) area->read_right -= margin + (luma ? 1 : 2);
              if (m == kShortRow) area->read_bottom -= margin + (luma ? 1 : 2);
              uint8_t want[16 * 16], got[16 * 16];
              std::fill(want, want + 256, 0xa5);
              std::fill(got, got + 256, 0xa5);
              const error_code rc_want = interpolate_per_sample(area.get(), &ax, &ay, x0, y0, size, luma, want, 16);
              const error_code rc_got =
                  h264_svc_interpolate_intra_base(area.get(), &ax, &ay, x0, y0, size, luma, got, 16);
              ASSERT_EQ(rc_got, rc_want);
              ASSERT_TRUE(std::equal(got, got + 256, want));
              outcomes[m][rc_got == ERROR_SUCCESS]++;
            }
  EXPECT_GT(outcomes[kOneNotBuilt][0], 0);
  EXPECT_GT(outcomes[kOneNotBuilt][1], 0);
  EXPECT_GT(outcomes[kShortColumn][0], 0);
  EXPECT_GT(outcomes[kShortRow][0], 0);
  EXPECT_EQ(outcomes[kBuilt][0], 0);
}

}  // namespace
