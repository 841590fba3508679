// The five search rules against an exhaustive SAD oracle, on pictures whose
// planes are exactly as large as the picture, so that a read outside the
// reference is an address-sanitizer failure.

#include "codecs/video/motion_search/motion_search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

struct plane_picture {
  std::vector<uint8_t> luma;
  image_t image{};
  plane_picture(int width, int height) : luma(static_cast<size_t>(width * height)) {
    image.format = IMAGE_FORMAT_I420;
    image.width = width;
    image.height = height;
    image.plane[0] = luma.data();
    image.pitch[0] = width;
  }
  uint8_t &at(int x, int y) { return luma[static_cast<size_t>(y * image.width + x)]; }
};

// A smooth random texture, so that descents have somewhere to go.
void texture(plane_picture *p, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < p->image.height; y++)
    for (int x = 0; x < p->image.width; x++)
      p->at(x, y) = static_cast<uint8_t>(128 + 60 * std::sin(x * 0.21 + seed) * std::cos(y * 0.17) + rng() % 24);
}

// The current picture is the reference moved by (dx, dy) whole pixels.
void shifted(plane_picture *current, plane_picture *reference, int dx, int dy) {
  for (int y = 0; y < current->image.height; y++)
    for (int x = 0; x < current->image.width; x++) {
      int sx = std::clamp(x + dx, 0, reference->image.width - 1), sy = std::clamp(y + dy, 0, reference->image.height - 1);
      current->at(x, y) = reference->at(sx, sy);
    }
}

int costed_candidates = 0;
// Counts its calls; grows with the vector's length like the encoder's cost.
int32_t counting_cost(const motion_search_t *, const motion_search_request_t *, int32_t vx, int32_t vy) {
  costed_candidates++;
  return abs(vx) + abs(vy);
}

int32_t manhattan_cost(const motion_search_t *, const motion_search_request_t *r, int32_t vx, int32_t vy) {
  return abs(vx - r->px) + abs(vy - r->py);
}

motion_search_t encoder_like(const image_t *current, const image_t *reference, int type) {
  motion_search_t s{};
  s.type = type;
  s.range = 5;
  s.current = current;
  s.reference = reference;
  s.cost = manhattan_cost;
  s.half_pel = 1;
  s.min_x = s.min_y = -64;
  s.max_x = s.max_y = 63;
  return s;
}

uint32_t oracle_sad(const plane_picture &cur, const plane_picture &ref, int x, int y, int vx, int vy) {
  uint32_t sum = 0;
  for (int r = 0; r < 16; r++)
    for (int c = 0; c < 16; c++)
      sum += static_cast<uint32_t>(abs(cur.luma[static_cast<size_t>((y + r) * cur.image.width + x + c)] -
                                       ref.luma[static_cast<size_t>((y + r + vy / 4) * ref.image.width + x + c + vx / 4)]));
  return sum;
}

TEST(MotionSearch, Sad16MatchesTheByteLoop) {
  plane_picture a(48, 48), b(48, 48);
  texture(&a, 1);
  texture(&b, 2);
  for (int y = 0; y <= 32; y += 7)
    for (int x = 0; x <= 32; x += 5)
      EXPECT_EQ(motion_search_sad16(&a.at(x, y), 48, &b.at(32 - x, 32 - y), 48), oracle_sad(a, b, x, y, 4 * (32 - 2 * x), 4 * (32 - 2 * y)));
}

TEST(MotionSearch, FullSearchFindsTheExhaustiveMinimumAndOthersStayInTheirWindows) {
  plane_picture ref(96, 80), cur(96, 80);
  texture(&ref, 7);
  std::mt19937 rng(11);
  for (int shift = 0; shift < 6; shift++) {
    shifted(&cur, &ref, shift % 3 - 1, shift / 3 * 3 - 2);
    for (int y = 0; y + 16 <= 80; y += 16)
      for (int x = 0; x + 16 <= 96; x += 16) {
        const int px = static_cast<int>(rng() % 41) - 20, py = static_cast<int>(rng() % 41) - 20;
        // Oracle: first lowest over rows then columns of whole pixels.
        int32_t best = MOTION_SEARCH_WORST_COST, bx = 0, by = 0;
        motion_search_t s = encoder_like(&cur.image, &ref.image, MOTION_SEARCH_FULL);
        motion_search_init(&s);
        motion_search_request_t probe{x, y, px, py, nullptr, nullptr, 0, 0, 0};
        for (int vy = -20; vy <= 20; vy += 4)
          for (int vx = -20; vx <= 20; vx += 4) {
            if (x * 4 + vx < 0 || y * 4 + vy < 0 || x * 4 + vx + 64 > 96 * 4 || y * 4 + vy + 64 > 80 * 4) continue;
            int32_t c = static_cast<int32_t>(oracle_sad(cur, ref, x, y, vx, vy)) + abs(vx - px) + abs(vy - py);
            if (c < best) best = c, bx = vx, by = vy;
          }
        motion_search_block(&s, &probe);
        EXPECT_EQ(probe.vx, bx) << x << "," << y;
        EXPECT_EQ(probe.vy, by) << x << "," << y;
        EXPECT_EQ(probe.cost, best);
        const int32_t zero_cost = static_cast<int32_t>(oracle_sad(cur, ref, x, y, 0, 0)) + abs(px) + abs(py);
        for (int type : {MOTION_SEARCH_NONE, MOTION_SEARCH_PREDICTOR, MOTION_SEARCH_RANDOM, MOTION_SEARCH_DESCENT}) {
          for (int half = 0; half < 2; half++) {
            motion_search_t t = encoder_like(&cur.image, &ref.image, type);
            t.half_pel = half;
            motion_search_init(&t);
            motion_search_request_t r{x, y, px, py, nullptr, nullptr, 99, 99, 0};
            motion_search_block(&t, &r);
            EXPECT_TRUE(motion_search_valid(&t, &r, r.vx, r.vy) || (r.vx == 0 && r.vy == 0)) << type;
            if (type == MOTION_SEARCH_DESCENT) {
              EXPECT_LE(r.cost, zero_cost) << x << "," << y;
            }
            if (type == MOTION_SEARCH_NONE) {
              EXPECT_EQ(r.cost, zero_cost);
            }
          }
        }
      }
  }
}

TEST(MotionSearch, DescentFollowsAWholePixelShiftAndRefinesHalfPixels) {
  plane_picture ref(112, 96), cur(112, 96);
  texture(&ref, 3);
  shifted(&cur, &ref, 2, -1);
  motion_search_t s = encoder_like(&cur.image, &ref.image, MOTION_SEARCH_DESCENT);
  s.cost = nullptr;
  s.half_pel = 0;
  motion_search_init(&s);
  motion_search_request_t r{48, 48, 0, 0, nullptr, nullptr, 0, 0, 0};
  motion_search_block(&s, &r);
  EXPECT_EQ(r.vx, 8);
  EXPECT_EQ(r.vy, -4);
  EXPECT_EQ(r.cost, 0);
  // A half-pixel shift: the current picture averages two reference columns.
  for (int y = 0; y < 96; y++)
    for (int x = 0; x < 111; x++) cur.at(x, y) = static_cast<uint8_t>((ref.at(x, y) + ref.at(x + 1, y) + 1) >> 1);
  s.half_pel = 1;
  motion_search_request_t h{48, 48, 0, 0, nullptr, nullptr, 0, 0, 0};
  motion_search_block(&s, &h);
  EXPECT_EQ(h.vx, 2);
  EXPECT_EQ(h.vy, 0);
  EXPECT_EQ(h.cost, 0);
}

// On noise no step from zero leads anywhere; a starting point the caller
// names on the true shift is taken, and one that costs more is not.
TEST(MotionSearch, DescentStartsFromTheCallersPointsWhereTheyCostLess) {
  plane_picture ref(112, 96), cur(112, 96);
  std::mt19937 rng(5);
  for (auto &v : ref.luma) v = static_cast<uint8_t>(rng());
  shifted(&cur, &ref, 9, -6);
  motion_search_t s = encoder_like(&cur.image, &ref.image, MOTION_SEARCH_DESCENT);
  s.half_pel = 0;
  motion_search_init(&s);
  motion_search_request_t plain{48, 48, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0};
  motion_search_block(&s, &plain);
  EXPECT_FALSE(plain.vx == 36 && plain.vy == -24);
  const int32_t starts[] = {-8, 4, 37, -25};
  motion_search_request_t r{48, 48, 0, 0, nullptr, nullptr, 0, 0, 0, starts, 2};
  motion_search_block(&s, &r);
  EXPECT_EQ(r.vx, 36);
  EXPECT_EQ(r.vy, -24);
  EXPECT_EQ(r.cost, 36 + 24);
}

TEST(MotionSearch, HalfPelRefinementNeverReadsOutsideTheReference) {
  // Every block position of small pictures, with random textures whose best
  // vectors push against each edge; the planes have no room around them.
  for (int seed = 0; seed < 6; seed++) {
    plane_picture ref(64, 48), cur(64, 48);
    texture(&ref, static_cast<uint32_t>(seed));
    shifted(&cur, &ref, seed % 2 ? 3 : -3, seed % 3 - 1);
    for (int type : {MOTION_SEARCH_DESCENT}) {
      motion_search_t s = encoder_like(&cur.image, &ref.image, type);
      motion_search_init(&s);
      for (int y = 0; y + 16 <= 48; y += 16)
        for (int x = 0; x + 16 <= 64; x += 16) {
          motion_search_request_t r{x, y, (seed - 3) * 8, (seed - 2) * 8, nullptr, nullptr, 0, 0, 0};
          motion_search_block(&s, &r);
          // The decoder's rule in half pixels: the predicted window, one
          // sample wider when the vector has a half, stays in the plane.
          const int hx = r.vx / 2, hy = r.vy / 2;
          const int ix = hx >= 0 ? hx / 2 : -((-hx + 1) / 2), iy = hy >= 0 ? hy / 2 : -((-hy + 1) / 2);
          EXPECT_GE(x + ix, 0);
          EXPECT_GE(y + iy, 0);
          EXPECT_LE(x + ix + 16 + (hx & 1), 64);
          EXPECT_LE(y + iy + 16 + (hy & 1), 48);
        }
    }
  }
}

TEST(MotionSearch, EdgeCasesOfTheRules) {
  plane_picture ref(64, 64), cur(64, 64);
  texture(&ref, 5);
  shifted(&cur, &ref, 1, 1);
  int &costed = costed_candidates;
  costed = 0;
  // A flat picture: a full search costs at most 121 candidates and keeps (0, 0).
  plane_picture flat(64, 64), flat2(64, 64);
  std::fill(flat.luma.begin(), flat.luma.end(), 90);
  std::fill(flat2.luma.begin(), flat2.luma.end(), 90);
  motion_search_t f = encoder_like(&flat.image, &flat2.image, MOTION_SEARCH_FULL);
  f.cost = counting_cost;
  motion_search_init(&f);
  motion_search_request_t fr{16, 16, 0, 0, nullptr, nullptr, 0, 0, 0};
  motion_search_block(&f, &fr);
  EXPECT_EQ(costed, 121);
  EXPECT_EQ(fr.vx, 0);
  EXPECT_EQ(fr.vy, 0);

  // Top-left block: the up and left steps are never costed.
  costed = 0;
  motion_search_t t = encoder_like(&flat.image, &flat2.image, MOTION_SEARCH_DESCENT);
  t.cost = counting_cost;
  t.half_pel = 0;
  motion_search_init(&t);
  motion_search_request_t tr{0, 0, 0, 0, nullptr, nullptr, 0, 0, 0};
  motion_search_block(&t, &tr);
  EXPECT_EQ(costed, 3);  // (0, 0), down, right

  // Predictor (3, -3) is not costed; (5, -7) costs (4, -4) first.
  costed = 0;
  motion_search_request_t p1{16, 16, 3, -3, nullptr, nullptr, 0, 0, 0};
  motion_search_block(&t, &p1);
  EXPECT_EQ(costed, 5);  // (0, 0) and four steps
  costed = 0;
  motion_search_request_t p2{16, 16, 5, -7, nullptr, nullptr, 0, 0, 0};
  motion_search_block(&t, &p2);
  EXPECT_EQ(costed, 6);

  // A whole-pixel best at vx = -64 is not refined.
  plane_picture wide(128, 32), wide_ref(128, 32);
  texture(&wide_ref, 9);
  shifted(&wide, &wide_ref, -16, 0);
  motion_search_t w = encoder_like(&wide.image, &wide_ref.image, MOTION_SEARCH_FULL);
  w.range = 16;
  w.cost = nullptr;
  motion_search_init(&w);
  motion_search_request_t wr{64, 0, 0, 0, nullptr, nullptr, 0, 0, 0};
  motion_search_block(&w, &wr);
  EXPECT_EQ(wr.vx, -64);
  motion_search_t wd = encoder_like(&wide.image, &wide_ref.image, MOTION_SEARCH_DESCENT);
  wd.cost = nullptr;
  motion_search_init(&wd);
  motion_search_request_t wdr{64, 0, -64, 0, nullptr, nullptr, 0, 0, 0};
  motion_search_block(&wd, &wdr);
  EXPECT_EQ(wdr.vx, -64);
  EXPECT_EQ(wdr.vy, 0);

  // Random search on a 16x16 picture: only (0, 0) is valid.
  plane_picture tiny(16, 16), tiny_ref(16, 16);
  log_capture log(DEBUG_LEVEL_DEBUG);
  motion_search_t rs = encoder_like(&tiny.image, &tiny_ref.image, MOTION_SEARCH_RANDOM);
  motion_search_init(&rs);
  motion_search_request_t rr{0, 0, 0, 0, nullptr, nullptr, 7, 7, 0};
  motion_search_block(&rs, &rr);
  EXPECT_EQ(rr.vx, 0);
  EXPECT_EQ(rr.vy, 0);

  // Different sizes only log; an unknown type logs and searches nothing.
  motion_search_t mixed = encoder_like(&tiny.image, &ref.image, 9);
  motion_search_init(&mixed);
  EXPECT_TRUE(log.has("Image sizes don't match (current 16x16 reference 64x64)."));
  motion_search_request_t mr{0, 0, 0, 0, nullptr, nullptr, 5, 5, 0};
  motion_search_block(&mixed, &mr);
  EXPECT_TRUE(log.has("No search type 9."));
  EXPECT_EQ(mr.vx, 0);
  EXPECT_EQ(mr.vy, 0);
}

}  // namespace
