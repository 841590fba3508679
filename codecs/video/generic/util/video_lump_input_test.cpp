/*
 * Tests the splitting of H.264 and H.263 byte streams into units, first on short handmade files,
 * then on ffmpeg output compared with a Python splitter. The tests put a file in a temporary
 * directory and hand it to split, which opens a reader, reads lumps until the end of the file and
 * returns copies of them. A small chunk size forces units across refills and must not change the
 * result.
 */
#include "codecs/video/generic/util/video_lump_input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

using bytes = std::vector<uint8_t>;

void write_file(const std::string &path, const bytes &data) {
  // The temporary stream closes at the end of the statement, so the data is flushed before a
  // reader opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

std::vector<bytes> split(const std::string &path, uint32_t kind, int chunk) {
  // The reader holds its 512 KiB window inline, so it goes on the heap.
  auto reader = std::make_unique<video_lump_input_t>();
  std::vector<uint8_t> data(VIDEO_LUMP_INPUT_WINDOW + 8);
  std::vector<bytes> units;
  if (video_lump_input_open(reader.get(), kind, path.c_str(), chunk) != ERROR_SUCCESS) return units;
  lump_t lump{};
  lump.data = data.data();
  error_code rc;
  while ((rc = video_lump_input_read(reader.get(), &lump)) == ERROR_SUCCESS) {
    EXPECT_EQ(lump.end_bit % 8, 0u);
    units.emplace_back(lump.data, lump.data + lump.end_bit / 8);
  }
  EXPECT_EQ(rc, ERROR_END_OF_FILE);
  // Reading on after the end must give the same code again.
  EXPECT_EQ(video_lump_input_read(reader.get(), &lump), ERROR_END_OF_FILE);
  video_lump_input_close(reader.get());
  return units;
}

TEST(VideoLumpInput, StartCodeKinds) {
  temp_dir dir;
  std::string path = dir.path + "/stream.h264";
  write_file(path, {0xAA, 0xBB, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5});
  auto units = split(path, 3, 0);
  ASSERT_EQ(units.size(), 3u);
  // The search matches three bytes, so the first zero of a four-byte start code counts as the end
  // of the previous unit.
  EXPECT_EQ(units[0], (bytes{0x67, 1, 2, 0}));
  EXPECT_EQ(units[1], (bytes{0x68, 3}));
  EXPECT_EQ(units[2], (bytes{0x65, 4, 5}));
  units = split(path, 4, 0);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[1], (bytes{0, 0, 1, 0x68, 3}));

  std::string h263 = dir.path + "/stream.h263";
  // 0x84 is outside 0x80 to 0x83, so those three bytes stay inside the first unit.
  write_file(h263, {0, 0, 0x80, 9, 9, 0, 0, 0x84, 0, 0, 0x83, 7});
  units = split(h263, 5, 0);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], (bytes{0, 0, 0x80, 9, 9, 0, 0, 0x84}));
  // No start code matches an unknown kind, so the first read already reports the end of the file.
  EXPECT_TRUE(split(h263, 9, 0).empty());

  auto reader = std::make_unique<video_lump_input_t>();
  EXPECT_EQ(video_lump_input_open(reader.get(), 3, (dir.path + "/missing").c_str(), 0), ERROR_NOT_FOUND);
}

TEST(VideoLumpInput, LongUnitsAcrossSmallChunks) {
  temp_dir dir;
  std::string path = dir.path + "/big.h264";
  std::mt19937 rng(3);
  bytes data{0, 0, 1};
  // Values from 1 to 255 hold no zero, so no start code can appear by chance within the 5000
  // bytes.
  for (int i = 0; i < 5000; i++) data.push_back(static_cast<uint8_t>(1 + rng() % 255));
  data.insert(data.end(), {0, 0, 1, 0x41});
  write_file(path, data);
  auto units = split(path, 3, 1000);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].size(), 5000u);
  EXPECT_EQ(units[1], (bytes{0x41}));
}

// Units of files made by ffmpeg equal those of a Python splitter.
const char *kSplitter = R"(
import re, sys
data = open(sys.argv[1], 'rb').read(); kind = int(sys.argv[2])
pat = re.compile(b'\x00\x00\x01' if kind in (3, 4) else b'\x00\x00[\x80-\x83]')
starts = []
i = 0
while True:
    m = pat.search(data, i)
    if not m: break
    starts.append(m.start()); i = m.start() + 3
for n, s in enumerate(starts):
    e = starts[n + 1] if n + 1 < len(starts) else len(data)
    print(data[s + (3 if kind == 3 else 0):e].hex())
)";

TEST(VideoLumpInput, MatchesPythonOnFfmpegFiles) {
  temp_dir dir;
  std::string h264 = dir.path + "/x264.h264", h263 = dir.path + "/ff.h263";
  ASSERT_TRUE(test_run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=352x288:rate=10", "-frames:v", "8", "-pix_fmt", "yuv420p",
                        "-c:v", "libx264", "-profile:v", "baseline", "-x264-params", "slices=4",
                        "-f", "h264", h264}));
  ASSERT_TRUE(test_run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=176x144:rate=10", "-frames:v", "8", "-c:v", "h263", "-f",
                        "h263", h263}));
  struct {
    std::string path;
    uint32_t kind;
  } cases[] = {{h264, 3}, {h264, 4}, {h263, 5}};
  for (const auto &c : cases) {
    std::string expected = python_output(kSplitter, {c.path, std::to_string(c.kind)});
    // Two empty strings would compare equal, so an empty reference must fail here.
    ASSERT_FALSE(expected.empty());
    // 0 reads as much as fits; 1000 makes longer units span several reads.
    for (int chunk : {0, 1000}) {
      std::ostringstream got;
      for (const auto &u : split(c.path, c.kind, chunk)) {
        for (uint8_t b : u) got << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
        got << "\n";
      }
      EXPECT_EQ(got.str(), expected) << c.path << " kind " << c.kind << " chunk " << chunk;
    }
  }
}

}  // namespace
