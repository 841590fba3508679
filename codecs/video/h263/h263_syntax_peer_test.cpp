// The parser's macroblock types and quantisers against what ffmpeg's own
// decoder reports for the same pictures (its "-debug qp+mb_type" grids).

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "codecs/video/h263/h263_decoder.h"
#include "codecs/video/h263/h263_test_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_bytes.h"

namespace {

using bytes = std::vector<uint8_t>;

// One picture as ffmpeg reports it. Cells run row by row from the top left, the order of the
// parser's macroblock array, so the same index fits both.
struct mb_grid {
  char picture_type;
  std::vector<std::string> cells;  // "qp type segmentation" per macroblock, 5 characters each
};

// ffmpeg writes its debug log to a report file: through a pipe a log this
// long comes back cut short.
std::vector<mb_grid> ffmpeg_grids(const std::string &file, const std::string &report, int columns, int rows) {
  // Level 48 is ffmpeg's debug level, and it applies to the report while "-v" keeps the pipe to
  // errors. The variable is unset afterwards so that later ffmpeg runs do not write a report as
  // well.
  setenv("FFREPORT", ("file=" + report + ":level=48").c_str(), 1);
  std::string run;
  // "repeat" stops ffmpeg from folding identical log lines into one, which would lose grid rows
  // that happen to be equal. One thread keeps the lines of different pictures from mixing.
  EXPECT_TRUE(test_run({"ffmpeg", "-nostdin", "-nostats", "-v", "repeat+error", "-threads", "1", "-debug",
                        "qp+mb_type", "-i", file, "-f", "null", "-"},
                       &run))
      << run;
  unsetenv("FFREPORT");
  const std::string out = file_text(report);
  std::vector<mb_grid> grids;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The marker text is 17 characters long, so the letter at + 17 is the picture type.
    size_t at = line.find("New frame, type: ");
    if (at == std::string::npos) continue;
    mb_grid g{line[at + 17], {}};
    // Other debug lines may come between the rows of a grid.
    for (int r = 0; r < rows && std::getline(in, line);) {
      size_t body = line.find("] ");
      if (body == std::string::npos) continue;
      std::string cells = line.substr(body + 2);
      // The last cell may have lost its trailing blank, so one character less is accepted; it then
      // holds four characters, enough for the positions compared later.
      bool grid_row = cells.size() + 1 >= static_cast<size_t>(5 * columns);
      // The second character of each cell is the units digit of a right-aligned quantiser. For
      // column 3 that is position 16. Other debug lines are unlikely to have digits at every such
      // place.
      for (int c = 0; grid_row && c < columns; c++) grid_row = isdigit(static_cast<unsigned char>(cells[static_cast<size_t>(5 * c + 1)]));
      if (!grid_row) continue;
      for (int c = 0; c < columns; c++) g.cells.push_back(cells.substr(static_cast<size_t>(5 * c), 5));
      r++;
    }
    grids.push_back(std::move(g));
  }
  return grids;
}

TEST(H263SyntaxPeer, MacroblockTypesAndQuantisersMatchFfmpeg) {
  struct {
    const char *name;
    int width, height, frames;
    const char *codec;
    std::vector<std::string> options;
  } cases[] = {
      {"qcif", 176, 144, 30, "h263", {"-g", "12", "-b:v", "64k"}},
      {"cif_ps", 352, 288, 20, "h263", {"-g", "300", "-ps", "500", "-b:v", "300k"}},
      {"custom", 640, 360, 10, "h263p", {"-threads", "1", "-g", "300"}},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string file = dir.path + "/s.h263";
    ASSERT_TRUE(h263_ffmpeg_encode(file, c.width, c.height, c.frames, c.codec, c.options));
    // Partial macroblocks at the edges count as whole ones: 640x360 gives 40 columns and 375 / 16
    // = 23 rows, or 920 cells.
    const int columns = (c.width + 15) / 16, rows = (c.height + 15) / 16;
    std::vector<mb_grid> grids = ffmpeg_grids(file, dir.path + "/report.log", columns, rows);
    std::vector<bytes> pictures = h263_pictures_of(file_bytes(file));
    ASSERT_EQ(grids.size(), pictures.size()) << c.name;
    auto ctx = std::make_unique<h263_decode_context_t>();
    std::vector<h263_mb_t> mbs(static_cast<size_t>(columns * rows));
    ctx->max_width = 2048;
    ctx->max_height = 1152;
    // The parser writes its results into this array, which has room for exactly one picture of
    // this case. It is overwritten picture by picture, so the comparison happens inside the loop.
    ctx->mbs = mbs.data();
    int compared = 0;
    for (size_t n = 0; n < pictures.size(); n++) {
      h263_decode_frame_reset(ctx.get(), &ctx->frame, 0);
      h263_bits_t b;
      // One call parses one GOB layer, so the loop goes on until the picture is used up. Fewer
      // than 8 bits left can only be padding to the byte boundary.
      h263_bits_init(&b, pictures[n].data(), 0, static_cast<uint32_t>(pictures[n].size() * 8));
      while (h263_bits_left(&b) >= 8) ASSERT_EQ(h263_decode_gob_layer(ctx.get(), &b, &ctx->frame), ERROR_SUCCESS);
      EXPECT_EQ(grids[n].picture_type, ctx->frame.picture_type ? 'P' : 'I') << c.name << " " << n;
      ASSERT_EQ(grids[n].cells.size(), mbs.size()) << c.name << " " << n;
      for (size_t i = 0; i < mbs.size(); i++) {
        const h263_mb_t &mb = mbs[i];
        const std::string &cell = grids[n].cells[i];
        // ffmpeg prints S for a skipped macroblock, i for intra and > for forward prediction; the
        // + in the next column marks four motion vectors.
        const char type = mb.type == H263_MB_NOT_CODED ? 'S' : h263_mb_is_intra(mb.type) ? 'i' : '>';
        const bool four = mb.type == H263_MB_INTER4V || mb.type == H263_MB_INTER4V_Q;
        EXPECT_EQ(cell[2], type) << c.name << " picture " << n << " mb " << i;
        EXPECT_EQ(cell[3], four ? '+' : ' ') << c.name << " picture " << n << " mb " << i;
        // A macroblock that is not coded carries no quantiser of its own to compare. The counter
        // makes sure that the test did compare some.
        if (mb.type != H263_MB_NOT_CODED) {
          EXPECT_EQ(std::stoi(cell.substr(0, 2)), mb.quantiser) << c.name << " picture " << n << " mb " << i;
          compared++;
        }
      }
    }
    EXPECT_GT(compared, 0);
  }
}

}  // namespace
