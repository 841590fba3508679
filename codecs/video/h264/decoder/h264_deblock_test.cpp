// Boundary strengths, the filtering of whole hand-built pictures against a
// Python transcription of the standard, and the edge replication.

#include "codecs/video/h264/decoder/h264_deblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/h264/h264_deblock_oracle.h"
#include "codecs/video/h264/decoder/h264_neighbours.h"
#include "tests/support/h264/h264_test_picture.h"
#include "tests/support/python_oracle.h"

namespace {

// The residual reader's coefficient edge flags of a macroblock (only
// neighbours of its own slice count).
void set_coefficient_flags(h264_picture_ctx_t *pic, int32_t addr) {
  h264_macroblock_t *m = &pic->macroblocks[addr];
  const int w = pic->pic_info.width_in_mbs;
  const int first = m->slice->first_mb_in_slice;
  const h264_macroblock_t *left = addr % w && addr - 1 >= first ? m - 1 : nullptr;
  const h264_macroblock_t *up = addr - w >= first ? m - w : nullptr;
  auto nz = [](const h264_macroblock_t *mb, int x, int y) {
    return mb && mb->mb_type != H264_MB_P_SKIP && mb->total_coeff[h264_luma_block(x, y)] != 0;
  };
  uint32_t flags = 0;
  for (int e = 0; e < 4; e++)
    for (int k = 0; k < 4; k++) {
      if (nz(m, k, e) || (e ? nz(m, k, e - 1) : nz(up, k, 3))) flags |= 1u << (4 * k + e);
      if (nz(m, e, k) || (e ? nz(m, e - 1, k) : nz(left, 3, k))) flags |= 1u << (16 + 4 * e + k);
    }
  m->coeff_edge_flags = flags;
  m->nz_valid = true;
}

struct two_slices {
  h264_ref_pic_t entries[2]{};
  image_t images[2]{};
  std::unique_ptr<h264_picture_ctx_t> pic;
  // width x height macroblocks; slice 1 starts at `split` and lists the
  // two pictures the other way round.
  two_slices(int width, int height, int split, image_t *image) {
    pic = h264_test_picture_ctx(width, height, image);
    pic->num_slices = 2;
    pic->slices[1].first_mb_in_slice = split;
    for (int s = 0; s < 2; s++) {
      pic->slices[s].ref_lists_built = 1;
      entries[s].image = &images[s];
      pic->slices[s].ref_pic_list0[0] = &entries[s];
      pic->slices[s].ref_pic_list0[1] = &entries[1 - s];
    }
    for (int a = split; a < pic->pic_info.size_in_mbs; a++) pic->macroblocks[a].slice = &pic->slices[1];
  }
  h264_macroblock_t *mb(int a) { return &pic->macroblocks[a]; }
};

// Each case prepares macroblocks 0 (left of 1) and 1 of a 2x1 picture and
// names the expected bS word of macroblock 1's vertical edge 0 and edge 1.
struct bs_case {
  const char *name;
  void (*setup)(two_slices &);
  int split;
  uint16_t edge0, edge1;
  bool filter_left;
};

const bs_case kBsCases[] = {
    {"intra macroblock", [](two_slices &t) { t.mb(1)->mb_type = H264_MB_I_NxN; }, 2, 0x4444, 0x3333,
     true},
    {"inter beside intra", [](two_slices &t) { t.mb(0)->mb_type = H264_MB_I_NxN; }, 2, 0x4444, 0, true},
    {"same motion, no coefficients", [](two_slices &) {}, 2, 0, 0, true},
    {"coefficients on one side",
     [](two_slices &t) {
       t.mb(1)->total_coeff[h264_luma_block(0, 2)] = 3;  // row 2 of column 0
       t.mb(1)->total_coeff[h264_luma_block(1, 0)] = 1;
     },
     2, 0x0200, 0x0202, true},
    {"vectors 4 apart", [](two_slices &t) { t.mb(0)->mv_y[7] = 4; }, 2, 0x0010, 0, true},
    {"vectors 3 apart", [](two_slices &t) { t.mb(0)->mv_x[7] = -3; }, 2, 0, 0, true},
    {"vector inside the macroblock",
     [](two_slices &t) {
       for (int r = 0; r < 4; r++) t.mb(1)->mv_x[4 * r + 2] = 9;
     },
     2, 0, 0, true},
    {"other reference index", [](two_slices &t) { t.mb(0)->ref_idx[3] = 1; }, 2, 0x1100, 0, true},
    {"a quadrant without list 0 counts as -1", [](two_slices &t) { t.mb(1)->pred_flag_l0[0] = 0; }, 2,
     0x0011, 0, true},
    // Slice 1 lists the pictures the other way round: the same index names
    // another picture, another index the same one.
    {"same index, other picture across slices", [](two_slices &) {}, 1, 0x1111, 0, true},
    {"other index, same picture across slices",
     [](two_slices &t) {
       for (int q = 0; q < 4; q++) t.mb(1)->ref_idx[q] = 1;
     },
     1, 0, 0, true},
    {"neighbour of another slice adds its coefficients",
     [](two_slices &t) {
       t.mb(0)->total_coeff[15] = 2;
       t.mb(1)->ref_idx[0] = t.mb(1)->ref_idx[2] = 1;
     },
     1, 0x2000, 0, true},
    {"idc 2 leaves the slice edge alone",
     [](two_slices &t) { t.pic->slices[1].disable_deblocking_filter_idc = 2; }, 1, 0, 0, false},
    {"idc 2 inside one slice filters",
     [](two_slices &t) {
       t.pic->slices[0].disable_deblocking_filter_idc = 2;
       t.mb(0)->mb_type = H264_MB_I_NxN;
     },
     2, 0x4444, 0, true},
    {"P_Skip beside P_Skip 3 apart",
     [](two_slices &t) {
       for (int a = 0; a < 2; a++) {
         h264_test_set_inter(t.mb(a), 0, a * 3, 0);
         t.mb(a)->mb_type = H264_MB_P_SKIP;
       }
     },
     2, 0, 0, true},
    {"P_Skip beside P_Skip 4 apart",
     [](two_slices &t) {
       for (int a = 0; a < 2; a++) {
         h264_test_set_inter(t.mb(a), 0, 0, a * 4);
         t.mb(a)->mb_type = H264_MB_P_SKIP;
       }
     },
     2, 0x1111, 0, true},
};

TEST(H264Deblock, BoundaryStrengthCases) {
  for (const bs_case &c : kBsCases) {
    SCOPED_TRACE(c.name);
    two_slices t(2, 1, c.split, nullptr);
    for (int a = 0; a < 2; a++) h264_test_set_inter(t.mb(a), 0, 0, 0);
    c.setup(t);
    for (int a = 0; a < 2; a++)
      if (t.mb(a)->mb_type != H264_MB_P_SKIP) set_coefficient_flags(t.pic.get(), a);
    h264_mb_strengths_t bs;
    h264_deblock_strengths(t.pic.get(), 1, &bs);
    EXPECT_EQ(bs.filter_left, c.filter_left);
    EXPECT_FALSE(bs.filter_top);
    EXPECT_EQ(static_cast<uint16_t>(bs.vertical), c.edge0) << std::hex << bs.vertical;
    EXPECT_EQ(static_cast<uint16_t>(bs.vertical >> 16), c.edge1) << std::hex << bs.vertical;
    EXPECT_EQ(bs.horizontal & 0xFFFF, 0u);
  }
  // idc 1: nothing at all.
  two_slices t(2, 1, 2, nullptr);
  t.mb(1)->mb_type = H264_MB_I_NxN;
  t.pic->slices[0].disable_deblocking_filter_idc = 1;
  h264_mb_strengths_t bs;
  h264_deblock_strengths(t.pic.get(), 1, &bs);
  EXPECT_EQ(bs.vertical | bs.horizontal, 0u);
}

// The whole picture's filtering, bS included, from the macroblocks' raw
// facts: intra flag, per 4x4 block coefficients, vector and reference
// picture, and per macroblock the quantisers and slice controls.
const std::string kPictureOracle = std::string(kDeblockOracleCommon) + R"(
W, H = int(sys.argv[1]), int(sys.argv[2])
planes = [bytearray.fromhex(x) for x in sys.argv[3].split(',')]
mbs = [list(map(int, m.split())) for m in sys.argv[4].split(',')]
WM = W // 16
def field(m, k): return mbs[m][k]
# per macroblock: intra, qp_y, qp_cb, qp_cr, slice first mb, idc, offA, offB, then 16 x (nz, mvx, mvy, pic)
def block(m, bx, by): return mbs[m][8 + 4 * (4 * by + bx): 12 + 4 * (4 * by + bx)]
def bs_of(mq, bxq, byq, mp, bxp, byp, mb_edge):
    if mb_edge and (field(mq, 0) or field(mp, 0)): return 4
    if field(mq, 0): return 3
    q = block(mq, bxq, byq); p = block(mp, bxp, byp)
    if q[0] or p[0]: return 2
    if q[3] != p[3] or abs(q[1] - p[1]) >= 4 or abs(q[2] - p[2]) >= 4: return 1
    return 0
def sample(pl, x, y): return planes[pl][y * (W >> (pl > 0)) + x]
def put(pl, x, y, v): planes[pl][y * (W >> (pl > 0)) + x] = v
for m in range(len(mbs)):
    mx, my = m % WM, m // WM
    first, idc = field(m, 4), field(m, 5)
    if idc == 1: continue
    for vertical in (True, False):
        if vertical: nb = m - 1 if mx > 0 else None
        else: nb = m - WM if my > 0 else None
        if nb is not None and idc == 2 and nb < first: nb = None
        for pl in range(3):
            size = 8 if pl else 16
            for e in range(4):
                if pl and e % 2: continue
                if e == 0 and nb is None: continue
                p_mb = nb if e == 0 else m
                qpk = 1 + pl if pl else 1
                qpav = (field(m, qpk) + field(p_mb, qpk) + 1) >> 1
                ia = max(0, min(51, qpav + field(m, 6))); ib = max(0, min(51, qpav + field(m, 7)))
                for k in range(size):
                    lum = k if pl == 0 else 2 * k          # luma line of this line
                    edge_l = e if pl == 0 else e           # luma edge index (chroma edges 0, 2)
                    if vertical:
                        bxq, byq = edge_l, lum // 4
                        bxp, byp = (edge_l - 1) % 4, byq
                    else:
                        bxq, byq = lum // 4, edge_l
                        bxp, byp = bxq, (edge_l - 1) % 4
                    bs = bs_of(m, bxq, byq, p_mb, bxp, byp, e == 0)
                    if bs == 0: continue
                    off = e * size // 4
                    if vertical:
                        x0, y0 = mx * size + off, my * size + k
                        pos = [(x0 + d, y0) for d in range(-4, 4)]
                    else:
                        x0, y0 = mx * size + k, my * size + off
                        pos = [(x0, y0 + d) for d in range(-4, 4)]
                    pos = [(x, y) for (x, y) in pos]
                    vals = [sample(pl, x, y) if 0 <= x < (W >> (pl > 0)) and 0 <= y < (H >> (pl > 0)) else 0 for (x, y) in pos]
                    out = line(vals, bs, pl > 0, ia, ib)
                    for (x, y), v in zip(pos, out):
                        if 0 <= x < (W >> (pl > 0)) and 0 <= y < (H >> (pl > 0)): put(pl, x, y, v)
print(','.join(p.hex() for p in planes))
)";

TEST(H264Deblock, PictureFilteringMatchesTheStandard) {
  std::mt19937 rng(41);
  for (int round = 0; round < 3; round++) {
    const int wm = 3, hm = 2;
    h264_test_image image(16 * wm, 16 * hm);
    // Blocks of random levels a little apart, so that most edges filter.
    for (int p = 0; p < 3; p++) {
      const int bsz = p ? 2 : 4;
      std::vector<int> level(static_cast<size_t>(image.plane_width(p) / bsz * (image.plane_height(p) / bsz)));
      for (auto &l : level) l = 100 + static_cast<int>(rng() % 40);
      for (int y = 0; y < image.plane_height(p); y++)
        for (int x = 0; x < image.plane_width(p); x++)
          image.at(p, x, y) = static_cast<uint8_t>(
              level[static_cast<size_t>((y / bsz) * (image.plane_width(p) / bsz) + x / bsz)] +
              static_cast<int>(rng() % 5));
    }
    two_slices t(wm, hm, 2 + round, &image.image);
    for (int s = 0; s < 2; s++) {
      t.pic->slices[s].disable_deblocking_filter_idc = static_cast<int>(rng() % 2) * 2;
      t.pic->slices[s].slice_alpha_c0_offset_div2 = static_cast<int>(rng() % 7) - 3;
      t.pic->slices[s].slice_beta_offset_div2 = static_cast<int>(rng() % 7) - 3;
    }
    std::string records;
    for (int a = 0; a < wm * hm; a++) {
      h264_macroblock_t *m = t.mb(a);
      const int kind = static_cast<int>(rng() % 4);
      h264_test_set_inter(m, 0, 0, 0);
      m->mb_type = kind == 0 ? H264_MB_I_NxN : kind == 1 ? H264_MB_P_SKIP : H264_MB_P_L0_16x16;
      m->qp_y = static_cast<int8_t>(20 + rng() % 32);
      m->qp_cb = static_cast<int8_t>(20 + rng() % 20);
      m->qp_cr = static_cast<int8_t>(20 + rng() % 20);
      if (m->mb_type == H264_MB_P_SKIP) {
        h264_test_set_inter(m, 0, static_cast<int>(rng() % 9) - 4, static_cast<int>(rng() % 9) - 4);
        m->mb_type = H264_MB_P_SKIP;
      } else if (m->mb_type == H264_MB_P_L0_16x16) {
        for (int q = 0; q < 4; q++) m->ref_idx[q] = static_cast<int8_t>(rng() % 2);
        for (int b = 0; b < 16; b++) {
          m->mv_x[b] = static_cast<int16_t>(static_cast<int>(rng() % 9) - 4);
          m->mv_y[b] = static_cast<int16_t>(static_cast<int>(rng() % 9) - 4);
          m->total_coeff[b] = rng() % 3 == 0 ? 1 : 0;
        }
      }
    }
    for (int a = 0; a < wm * hm; a++) {
      h264_macroblock_t *m = t.mb(a);
      if (m->mb_type == H264_MB_P_L0_16x16) set_coefficient_flags(t.pic.get(), a);
      const h264_slice_header_t *s = m->slice;
      const bool is_intra = m->mb_type == H264_MB_I_NxN;
      records += (a ? "," : "") + std::to_string(is_intra) + " " + std::to_string(m->qp_y) + " " +
                 std::to_string(m->qp_cb) + " " + std::to_string(m->qp_cr) + " " +
                 std::to_string(s->first_mb_in_slice) + " " +
                 std::to_string(s->disable_deblocking_filter_idc) + " " +
                 std::to_string(2 * s->slice_alpha_c0_offset_div2) + " " +
                 std::to_string(2 * s->slice_beta_offset_div2);
      for (int b = 0; b < 16; b++) {
        const int x = b % 4, y = b / 4, q = (y / 2) * 2 + x / 2;
        const bool nz = m->mb_type == H264_MB_P_L0_16x16 && m->total_coeff[h264_luma_block(x, y)];
        const int picture = s->ref_pic_list0[m->ref_idx[q]] == &t.entries[0] ? 0 : 1;
        records += " " + std::to_string(nz) + " " + std::to_string(m->mv_x[b]) + " " +
                   std::to_string(m->mv_y[b]) + " " + std::to_string(picture);
      }
    }
    std::string planes;
    for (int p = 0; p < 3; p++) {
      if (p) planes += ",";
      for (int y = 0; y < image.plane_height(p); y++) planes += hex_text(&image.at(p, 0, y), static_cast<size_t>(image.plane_width(p)));
    }
    const std::string expect = python_output(kPictureOracle, {std::to_string(16 * wm), std::to_string(16 * hm), planes, records});
    ASSERT_FALSE(expect.empty()) << "python3 oracle failed";
    h264_deblocking_filter(t.pic.get(), 0);
    std::string got;
    for (int p = 0; p < 3; p++) {
      if (p) got += ",";
      for (int y = 0; y < image.plane_height(p); y++) got += hex_text(&image.at(p, 0, y), static_cast<size_t>(image.plane_width(p)));
    }
    EXPECT_EQ(got + "\n", expect) << "round " << round;
    EXPECT_NE(got, planes) << "the picture must have been filtered";
  }
}

// All margins equal their nearest picture sample after the last
// macroblock; luma margins only when asked for eagerly.
TEST(H264Deblock, EdgeReplicationFillsTheMargins) {
  std::mt19937 rng(42);
  const int shapes[][2] = {{1, 1}, {3, 1}, {1, 3}, {3, 2}, {2, 4}};
  for (const auto &shape : shapes)
    for (int eager = 0; eager < 2; eager++) {
      h264_test_image image(16 * shape[0], 16 * shape[1]);
      image.randomise(rng);
      h264_test_image want = image;
      want.image.plane[0] = want.memory.data() + (image.image.plane[0] - image.memory.data());
      want.image.plane[1] = want.memory.data() + (image.image.plane[1] - image.memory.data());
      want.image.plane[2] = want.memory.data() + (image.image.plane[2] - image.memory.data());
      auto pic = h264_test_picture_ctx(shape[0], shape[1], &image.image);
      pic->slices[0].disable_deblocking_filter_idc = 1;  // samples stay as they are
      for (int a = 0; a < shape[0] * shape[1]; a++) pic->macroblocks[a].mb_type = H264_MB_I_NxN;
      h264_deblocking_filter(pic.get(), eager);
      want.replicate_margins(eager ? 0 : 1, 2);
      EXPECT_EQ(image.memory, want.memory) << shape[0] << "x" << shape[1] << " eager " << eager;
      if (!eager) {
        EXPECT_EQ(image.at(0, -1, 0), 0xEE) << "decoder luma margins stay lazy";
      }
    }
}

}  // namespace
