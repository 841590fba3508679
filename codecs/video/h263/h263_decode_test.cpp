// Loss, damage and odd arrivals: what the decoder shows and answers.

#include <gtest/gtest.h>

#include <vector>

#include "codecs/video/h263/h263_test_session.h"
#include "codecs/video/h263/h263_write.h"
#include "tests/support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// A QCIF picture from the writers with a GOB header before every GOB but
// the first; `fill` sets each macroblock.
template <typename Fill>
bytes qcif_picture(int type, Fill fill) {
  h263_write_picture_t pic{0, 2, 176, 144, type, 8};
  bytes buffer(1 << 16);
  bitstream_t w;
  bitstream_from_mem(&w, buffer.data(), buffer.size());
  h263_encode_picture_header(&w, &pic);
  for (int i = 0; i < 99; i++) {
    if (i && i % 11 == 0) h263_encode_gob_header(&w, &pic, i / 11, 8, 1);
    h263_mb_t mb{};
    fill(i % 11, i / 11, &mb);
    EXPECT_EQ(h263_encode_mb_layer(&w, &pic, &mb), 0);
  }
  uint64_t bits = bitstream_bits_written(&w);
  bitstream_write_byte_align(&w);
  bitstream_flush(&w);
  buffer.resize((bits + 7) / 8);
  return buffer;
}

// Byte offsets of the GOB start codes (GOB 1 onwards) of a written picture.
std::vector<size_t> gob_offsets(const bytes &b) {
  std::vector<size_t> out;
  for (size_t i = 1; i + 2 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && (b[i + 2] & 0x80)) out.push_back(i);
  return out;
}

auto flat(int value) {
  return [value](int, int, h263_mb_t *mb) {
    mb->type = H263_MB_INTRA;
    mb->intradc = 1;
    for (auto &dc : mb->dc) dc = static_cast<int16_t>(value * 8);
  };
}

auto skip_all() {
  return [](int, int, h263_mb_t *mb) { mb->type = H263_MB_NOT_CODED; };
}

int luma_at(const h263_picture &p, int x, int y) { return p.planes[static_cast<size_t>(y * p.width + x)]; }

bool gob_is(const h263_picture &p, int gn, int value) {
  for (int y = 16 * gn; y < 16 * gn + 16; y++)
    for (int x = 0; x < 176; x++)
      if (luma_at(p, x, y) != value) return false;
  return true;
}

TEST(H263Decode, WholePictureLumpsDecodeOneByOne) {
  h263_session s(176, 144);
  s.start();
  bytes intra = qcif_picture(0, flat(40)), inter = qcif_picture(1, skip_all());
  EXPECT_EQ(s.feed(intra.data(), intra.size(), 7), ERROR_SUCCESS);
  EXPECT_EQ(s.feed(inter.data(), inter.size(), 3), ERROR_SUCCESS);
  ASSERT_EQ(s.pictures.size(), 2u);
  for (const auto &p : s.pictures)
    for (int gn = 0; gn < 9; gn++) EXPECT_TRUE(gob_is(p, gn, 40));
  int32_t width = 0;
  EXPECT_EQ(video_decoder_get_parameter(&s.codec, "width", reinterpret_cast<char *>(&width), 4), ERROR_SUCCESS);
  EXPECT_EQ(width, 176);
}

TEST(H263Decode, MissingMiddleGobShowsTheReferenceOrGrey) {
  h263_session s(176, 144);
  s.start();
  log_capture log(DEBUG_LEVEL_INFO);
  bytes intra = qcif_picture(0, flat(40));
  ASSERT_EQ(s.feed(intra.data(), intra.size(), 7), ERROR_SUCCESS);
  // An inter picture that brightens everything; GOB 4 is lost.
  bytes inter = qcif_picture(1, [](int, int, h263_mb_t *mb) {
    mb->type = H263_MB_INTER;
    mb->counts[0] = mb->counts[1] = mb->counts[2] = mb->counts[3] = 1;
    for (int k = 0; k < 4; k++) mb->levels[k][0] = 5;
  });
  std::vector<size_t> gobs = gob_offsets(inter);
  ASSERT_EQ(gobs.size(), 8u);
  bytes cut(inter.begin(), inter.begin() + static_cast<long>(gobs[3]));
  cut.insert(cut.end(), inter.begin() + static_cast<long>(gobs[4]), inter.end());
  EXPECT_EQ(s.feed(cut.data(), cut.size(), 3), ERROR_SUCCESS);
  ASSERT_EQ(s.pictures.size(), 2u);
  EXPECT_TRUE(log.has("Missed GOBs: expected GN 4 found GN 5."));
  EXPECT_TRUE(gob_is(s.pictures[1], 4, 40));
  EXPECT_GT(luma_at(s.pictures[1], 10, 16 * 3), 40);
  EXPECT_GT(luma_at(s.pictures[1], 10, 16 * 5), 40);
  // The same loss in an intra picture leaves mid grey; neither asks for intra.
  std::vector<size_t> intra_gobs = gob_offsets(intra);
  bytes intra_cut(intra.begin(), intra.begin() + static_cast<long>(intra_gobs[3]));
  intra_cut.insert(intra_cut.end(), intra.begin() + static_cast<long>(intra_gobs[4]), intra.end());
  EXPECT_EQ(s.feed(intra_cut.data(), intra_cut.size(), 7), ERROR_SUCCESS);
  ASSERT_EQ(s.pictures.size(), 3u);
  EXPECT_TRUE(gob_is(s.pictures[2], 4, 128));
  EXPECT_TRUE(gob_is(s.pictures[2], 5, 40));
  EXPECT_EQ(s.feed(inter.data(), inter.size(), 3), ERROR_SUCCESS);
}

TEST(H263Decode, BrokenMiddleGobAsksForIntraUntilOneArrives) {
  h263_session s(176, 144);
  s.start();
  bytes intra = qcif_picture(0, flat(40)), inter = qcif_picture(1, skip_all());
  ASSERT_EQ(s.feed(intra.data(), intra.size(), 7), ERROR_SUCCESS);
  // GOB 2 of an intra picture with an INTRADC code of 0.
  bytes broken = intra;
  std::vector<size_t> gobs = gob_offsets(broken);
  broken[gobs[1] + 4] = 0;  // behind GBSC, GN, GFID and GQUANT: the first DC
  broken[gobs[1] + 5] = 0;
  EXPECT_EQ(s.feed(broken.data(), broken.size(), 7), ERROR_INTRA_NEEDED);
  EXPECT_EQ(s.feed(inter.data(), inter.size(), 3), ERROR_INTRA_NEEDED);
  EXPECT_EQ(s.feed(intra.data(), intra.size(), 7), ERROR_SUCCESS);
  EXPECT_EQ(s.pictures.size(), 4u);
}

TEST(H263Decode, InterPictureWithoutReferenceUsesGreyAndAsksForIntra) {
  h263_session s(176, 144);
  s.start();
  log_capture log(DEBUG_LEVEL_INFO);
  bytes inter = qcif_picture(1, skip_all());
  EXPECT_EQ(s.feed(inter.data(), inter.size(), 3), ERROR_INTRA_NEEDED);
  ASSERT_EQ(s.pictures.size(), 1u);
  EXPECT_TRUE(gob_is(s.pictures[0], 0, 128));
  EXPECT_TRUE(log.has("but no reference image - using blank frame as reference."));
}

TEST(H263Decode, NewStartLumpFinishesTheOpenPictureFirst) {
  h263_session s(176, 144);
  s.start();
  bytes intra = qcif_picture(0, flat(40)), second = qcif_picture(0, flat(90));
  std::vector<size_t> gobs = gob_offsets(intra);
  EXPECT_EQ(s.feed(intra.data(), gobs[2], LUMP_FLAG_FIRST | LUMP_FLAG_KEY), ERROR_SUCCESS);
  EXPECT_EQ(s.pictures.size(), 0u);
  EXPECT_EQ(s.feed(second.data(), second.size(), 7), ERROR_SUCCESS);
  ASSERT_EQ(s.pictures.size(), 2u);
  EXPECT_TRUE(gob_is(s.pictures[0], 2, 40));
  EXPECT_TRUE(gob_is(s.pictures[0], 3, 128));
  EXPECT_TRUE(gob_is(s.pictures[1], 8, 90));
  // A picture of several lumps: the middle ones are no start lumps.
  EXPECT_EQ(s.feed(intra.data(), gobs[2], LUMP_FLAG_FIRST | LUMP_FLAG_KEY), ERROR_SUCCESS);
  EXPECT_EQ(s.feed(intra.data() + gobs[2], gobs[5] - gobs[2], 0), ERROR_SUCCESS);
  EXPECT_EQ(s.feed(intra.data() + gobs[5], intra.size() - gobs[5], LUMP_FLAG_LAST), ERROR_SUCCESS);
  ASSERT_EQ(s.pictures.size(), 3u);
  for (int gn = 0; gn < 9; gn++) EXPECT_TRUE(gob_is(s.pictures[2], gn, 40)) << gn;
  // A continuation with nothing started is refused.
  EXPECT_EQ(s.feed(intra.data() + gobs[5], intra.size() - gobs[5], LUMP_FLAG_LAST), ERROR_INTRA_NEEDED);
  EXPECT_EQ(s.pictures.size(), 3u);
}

TEST(H263Decode, GobNumberBeyondThePictureIsConcealedAndAsksForIntra) {
  h263_session s(176, 144);
  s.start();
  log_capture log(DEBUG_LEVEL_INFO);
  bytes intra = qcif_picture(0, flat(40));
  std::vector<size_t> gobs = gob_offsets(intra);
  bytes jumped = intra;
  // GOB 3's header says GN 20: GBSC's last bit, then GN in the next 5 bits.
  jumped[gobs[2] + 2] = static_cast<uint8_t>(0x80 | 20 << 2 | (jumped[gobs[2] + 2] & 3));
  EXPECT_EQ(s.feed(jumped.data(), jumped.size(), 7), ERROR_INTRA_NEEDED);
  ASSERT_EQ(s.pictures.size(), 1u);
  EXPECT_TRUE(log.has("Corrupted GOB: GN 20 out of range - 9 GOBs in frame."));
  EXPECT_TRUE(gob_is(s.pictures[0], 2, 40));
  EXPECT_TRUE(gob_is(s.pictures[0], 3, 128));
}

// The 8x8 block of a plane at (x, y) in plane samples.
bool block_equal(const h263_picture &a, const h263_picture &b, int plane, int x, int y) {
  const int width = plane ? 88 : 176;
  const size_t base = plane == 0 ? 0 : 176 * 144 + static_cast<size_t>(plane - 1) * 88 * 72;
  for (int r = y; r < y + 8; r++)
    for (int c = x; c < x + 8; c++)
      if (a.planes[base + static_cast<size_t>(r * width + c)] != b.planes[base + static_cast<size_t>(r * width + c)])
        return false;
  return true;
}

TEST(H263Decode, VectorsOutsideThePictureCopyTheColocatedBlock) {
  h263_session s(176, 144);
  s.start();
  log_capture log(DEBUG_LEVEL_INFO);
  // A reference whose macroblocks all differ, so a wrong copy shows.
  bytes intra = qcif_picture(0, [](int c, int r, h263_mb_t *mb) {
    mb->type = H263_MB_INTRA;
    mb->intradc = 1;
    for (int k = 0; k < 6; k++) mb->dc[k] = static_cast<int16_t>(8 * (20 + 10 * c + 5 * r + 7 * k));
  });
  struct {
    int x, y;
  } vectors[] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {3, 3}, {-3, -3}, {2, 0}, {0, -2}};
  for (auto v : vectors) {
    ASSERT_EQ(s.feed(intra.data(), intra.size(), 7), ERROR_SUCCESS);
    // With a GOB header on every row each row predicts from its left
    // neighbour only: one difference in column 0 gives the whole row the vector.
    bytes inter = qcif_picture(1, [v](int c, int, h263_mb_t *mb) {
      mb->type = H263_MB_INTER;
      if (c == 0) {
        mb->mvd[0] = v.x;
        mb->mvd[4] = v.y;
      }
    });
    ASSERT_EQ(s.feed(inter.data(), inter.size(), 3), ERROR_SUCCESS);
    const h263_picture &ref = s.pictures[s.pictures.size() - 2], &got = s.pictures.back();
    // Blocks on the edge the vector points across read outside: they are
    // the reference's own blocks, in every plane.
    for (int plane = 0; plane < 3; plane++) {
      const int w = plane ? 88 : 176, h = plane ? 72 : 144;
      for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8) {
          const bool outside = (v.x < 0 && x == 0) || (v.x > 0 && x == w - 8) || (v.y < 0 && y == 0) ||
                               (v.y > 0 && y == h - 8);
          EXPECT_TRUE(!outside || block_equal(ref, got, plane, x, y))
              << v.x << "," << v.y << " plane " << plane << " at " << x << "," << y;
        }
    }
  }
  EXPECT_TRUE(log.has("Motion vectors point outside image"));
}

TEST(H263Decode, StartLumpThatBeginsAtAGobHeaderIsDropped) {
  h263_session s(176, 144);
  s.start();
  log_capture log(DEBUG_LEVEL_INFO);
  bytes intra = qcif_picture(0, flat(40));
  std::vector<size_t> gobs = gob_offsets(intra);
  // No picture header yet: GOB 1's macroblocks have no picture to go in.
  EXPECT_EQ(s.feed(intra.data() + gobs[0], intra.size() - gobs[0], 7), ERROR_INTRA_NEEDED);
  EXPECT_TRUE(log.has("Decoding start lump but not picture start [GN 1]."));
  EXPECT_EQ(s.feed(intra.data(), intra.size(), 7), ERROR_SUCCESS);
  ASSERT_EQ(s.pictures.size(), 1u);
  EXPECT_TRUE(gob_is(s.pictures[0], 8, 40));
}

// A stream attached anew decodes as on a fresh decoder: the picture the
// stream before left open goes nowhere, and none of its pictures is a
// reference.
TEST(H263Decode, AStreamAttachedAnewDecodesAsOnAFreshDecoder) {
  bytes intra = qcif_picture(0, flat(40)), open = qcif_picture(0, flat(90));
  bytes skipped = qcif_picture(1, skip_all()), bright = qcif_picture(0, flat(200));
  bytes brighter = qcif_picture(1, [](int, int, h263_mb_t *mb) {
    mb->type = H263_MB_INTER;
    mb->counts[0] = 1;
    mb->levels[0][0] = 5;
  });
  const std::pair<const bytes *, uint32_t> next_stream[] = {{&skipped, 3}, {&brighter, 3}, {&bright, 7}, {&brighter, 3}};
  h263_session fresh(176, 144), used(176, 144);
  fresh.start();
  used.start();
  for (auto [picture, flags] : next_stream) fresh.feed(picture->data(), picture->size(), flags);
  ASSERT_EQ(used.feed(intra.data(), intra.size(), 7), ERROR_SUCCESS);
  ASSERT_EQ(used.feed(open.data(), gob_offsets(open)[2], LUMP_FLAG_FIRST | LUMP_FLAG_KEY), ERROR_SUCCESS);
  stream_destroy(&used.stream);
  stream_init(&used.stream, used.ring.data(), static_cast<uint32_t>(used.ring.size()), VIDEO_LUMP_INPUT_WINDOW + 16,
              used.lumps.data(), used.lumps.size());
  ASSERT_EQ(video_decoder_attach_stream(&used.codec, &used.stream, h263_session::on_image, nullptr, &used),
            ERROR_SUCCESS);
  ASSERT_EQ(used.pictures.size(), 1u);
  used.pictures.clear();
  used.results.clear();
  for (auto [picture, flags] : next_stream) used.feed(picture->data(), picture->size(), flags);
  EXPECT_EQ(used.results, fresh.results);
  ASSERT_EQ(used.pictures.size(), fresh.pictures.size());
  for (size_t i = 0; i < fresh.pictures.size(); i++) EXPECT_TRUE(used.pictures[i].planes == fresh.pictures[i].planes) << i;
}

}  // namespace
