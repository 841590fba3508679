// vcopy run as a whole program against ffmpeg and ffprobe: what it writes
// they read, and what they write it reads.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

// QZ_BIN_DIR is set at build time, so the tests run the vcopy of that directory by its full path.
const std::string kVcopy = std::string(QZ_BIN_DIR) + "/vcopy";

// A file that cannot be opened gives an empty vector rather than an error. Two missing files would
// therefore compare equal, which is why several tests check a size or a count as well.
std::vector<uint8_t> read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  // The stream buffer iterator hands over each byte as it is; a formatted istream_iterator would
  // skip whitespace bytes and damage binary data.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string text_of(const std::string &path) {
  const std::vector<uint8_t> b = read_all(path);
  return std::string(b.begin(), b.end());
}

// Reports ffmpeg's own output as a test failure, so a caller's ASSERT_TRUE only has to end the
// test. With -y a file of the same name is overwritten, which the loops below need because they
// reuse names such as ff.rgb and back.raw.
bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
  std::string out;
  const bool ok = test_run(args, &out);
  if (!ok) ADD_FAILURE() << "ffmpeg failed: " << out;
  return ok;
}

// Unlike ffmpeg() this records no failure itself, because BadArgumentsFailWithAMessage expects the
// run to fail.
bool vcopy(std::vector<std::string> args, std::string *out = nullptr) {
  args.insert(args.begin(), kVcopy);
  return test_run(args, out);
}

// The hash column of each frame line of `ffmpeg -f framemd5`.
std::vector<std::string> framemd5_hashes(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // Header lines start with '#'. In a frame line the hash follows the last comma, so "0, 0, 0,
    // 1, 38016, abc" yields " abc", and the loop at the end strips the leading space.
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
    at = end + 1;
  }
  for (auto &h : out) h.erase(0, h.find_first_not_of(' '));
  return out;
}

// The hash column of our md5 listing.
std::vector<std::string> md5_hashes(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // Here the columns are name, size and hash with single spaces between them, so the hash is
    // what follows the last space.
    out.push_back(line.substr(line.rfind(' ') + 1));
    at = end + 1;
  }
  return out;
}

TEST(VcopyPeer, RandomTestCardToY4mReadsInFfprobe) {
  temp_dir dir;
  const std::string y4m = dir.path + "/card.y4m";
  ASSERT_TRUE(vcopy({"testcard", y4m, "type=random", "frames=5", "size=320x240"}));
  std::string out;
  // Y4M states no frame count in its header; -count_frames makes ffprobe read the frames through
  // and fill in nb_read_frames.
  ASSERT_TRUE(test_run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=width,height,pix_fmt,nb_read_frames", "-of", "default=nw=1", y4m},
                       &out));
  EXPECT_NE(out.find("width=320"), std::string::npos) << out;
  EXPECT_NE(out.find("height=240"), std::string::npos) << out;
  EXPECT_NE(out.find("pix_fmt=yuv420p"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=5"), std::string::npos) << out;
}

TEST(VcopyPeer, Y4mFromFfmpegHashesAsFramemd5) {
  temp_dir dir;
  const std::string src = dir.path + "/src.y4m", md5 = dir.path + "/out.md5";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "4", "-pix_fmt",
                      "yuv420p", src}));
  ASSERT_NE(text_of(src).find(" A"), std::string::npos);  // the header carries A and X tokens
  ASSERT_TRUE(vcopy({src, md5}));
  ASSERT_TRUE(ffmpeg({"-i", src, "-f", "framemd5", dir.path + "/ref.framemd5"}));
  const std::vector<std::string> ours = md5_hashes(text_of(md5));
  // Without this count, two empty lists would pass the comparison that follows.
  EXPECT_EQ(ours.size(), 4u);
  EXPECT_EQ(ours, framemd5_hashes(text_of(dir.path + "/ref.framemd5")));
  // A 176x144 yuv420p frame has 176*144 = 25344 luma bytes and two chroma planes of 88*72 = 6336,
  // together 38016. The prefix up to and including the second space is 25 characters long.
  EXPECT_EQ(text_of(md5).substr(0, 25), "ref_frame_0001.yuv 38016 ");
}

TEST(VcopyPeer, BmpFramesReadBackByFfmpegGiveOurRgb) {
  temp_dir dir;
  const std::string src = dir.path + "/src.y4m";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "2", "-pix_fmt",
                      "yuv420p", src}));
  ASSERT_TRUE(vcopy({src, dir.path + "/f%d.bmp"}));
  // ffmpeg decodes each of our files to the RGB bytes we stored in it.
  for (int i = 1; i <= 2; i++) {
    const std::string bmp = dir.path + "/f" + std::to_string(i) + ".bmp";
    ASSERT_TRUE(ffmpeg({"-i", bmp, "-f", "rawvideo", "-pix_fmt", "rgb24", dir.path + "/ff.rgb"}));
    const std::vector<uint8_t> ff = read_all(dir.path + "/ff.rgb");
    ASSERT_EQ(ff.size(), 64u * 48 * 3);
    // Our rows are stored bottom-up as B, G, R.
    const std::vector<uint8_t> file = read_all(bmp);
    // The headers take 14 + 40 = 54 bytes. A row is 64*3 = 192 bytes, already a multiple of four,
    // so BMP's row padding adds nothing and the pixel offsets below can ignore it.
    ASSERT_EQ(file.size(), 54u + 64 * 48 * 3);
    std::vector<uint8_t> ours;
    // Starting at the last stored row puts the top of the picture first, as in ffmpeg's output: y
    // = 47 begins at byte 54 + 47*192 = 9078.
    for (int y = 47; y >= 0; y--)
      for (int x = 0; x < 64; x++) {
        const uint8_t *p = &file[54 + static_cast<size_t>(y) * 192 + 3 * x];
        ours.insert(ours.end(), {p[2], p[1], p[0]});
      }
    EXPECT_EQ(ours, ff) << bmp;
  }
  // Numbering starts at 1, so a two-frame source must leave no third file.
  EXPECT_FALSE(std::ifstream(dir.path + "/f3.bmp").good());
}

TEST(VcopyPeer, BmpFromFfmpegCopiesThroughOurReader) {
  temp_dir dir;
  for (const char *fmt : {"bgr24", "bgra"}) {
    const std::string bmp = dir.path + "/" + fmt + ".bmp", raw = dir.path + "/" + fmt + ".raw";
    // A width of 50 makes a bgr24 row 150 bytes, which BMP pads to 152, so this case covers
    // padding; a bgra row is 200 bytes and needs none.
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=50x30:rate=1", "-frames:v", "1", "-pix_fmt", fmt, bmp}));
    ASSERT_TRUE(ffmpeg({"-i", bmp, "-f", "rawvideo", "-pix_fmt", "rgb24", raw}));
    // Our reader turns it into RGB(A); our writer writes that back as BMP,
    // which ffmpeg must decode to the same pixels.
    const std::string copy = dir.path + "/copy_" + fmt + ".bmp";
    std::string out;
    ASSERT_TRUE(vcopy({bmp, copy, "frames=1"}, &out)) << out;
    ASSERT_TRUE(ffmpeg({"-i", copy, "-f", "rawvideo", "-pix_fmt", "rgb24", dir.path + "/back.raw"}));
    // Both sides are reduced to rgb24, so for bgra only the colours are compared, not the alpha.
    EXPECT_EQ(read_all(dir.path + "/back.raw"), read_all(raw)) << fmt;
  }
}

// Units as the raw reader returns them: the bytes between 00 00 01 start
// codes, each written back behind 00 00 00 01.
std::vector<uint8_t> expected_annexb_copy(const std::vector<uint8_t> &in) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= in.size(); i++)
    if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) starts.push_back(i);
  std::vector<uint8_t> out;
  for (size_t k = 0; k < starts.size(); k++) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : in.size();
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), in.begin() + static_cast<long>(starts[k] + 3), in.begin() + static_cast<long>(end));
  }
  return out;
}

TEST(VcopyPeer, H264CopyDecodesToTheSameFrames) {
  temp_dir dir;
  const std::string src = dir.path + "/src.h264", copy = dir.path + "/copy.h264";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=25", "-frames:v", "10", "-c:v", "libx264",
                      "-bsf:v", "h264_mp4toannexb", "-f", "h264", src}));
  ASSERT_TRUE(vcopy({src, copy}));
  const std::vector<uint8_t> in = read_all(src);
  // The byte comparison pins down the exact framing; the decoded hashes below then show that the
  // rewritten start codes leave the pictures unchanged.
  EXPECT_EQ(read_all(copy), expected_annexb_copy(in));
  ASSERT_TRUE(ffmpeg({"-i", src, "-f", "framemd5", dir.path + "/a.md5"}));
  ASSERT_TRUE(ffmpeg({"-i", copy, "-f", "framemd5", dir.path + "/b.md5"}));
  const std::vector<std::string> a = framemd5_hashes(text_of(dir.path + "/a.md5"));
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(a, framemd5_hashes(text_of(dir.path + "/b.md5")));
  // A chunked reader gives the same units.
  ASSERT_TRUE(vcopy({src, dir.path + "/chunked.qzv", "chunk_size=100"}));
  EXPECT_EQ(read_all(dir.path + "/chunked.qzv"), read_all(copy));
}

TEST(VcopyPeer, JpegStreamBytesSurviveTheCopy) {
  temp_dir dir;
  const std::string jpg = dir.path + "/f%d.jpg";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-frames:v", "3", "-f", "image2", jpg}));
  // Python puts our 16-byte headers in front of ffmpeg's JPEG pictures.
  const std::string stream = dir.path + "/in.mjpeg";
  const std::string script =
      "import struct,sys\n"
      "d=sys.argv[1]\n"
      "with open(d+'/in.mjpeg','wb') as o:\n"
      "  for i in (1,2,3):\n"
      "    b=open(d+'/f%d.jpg'%i,'rb').read()\n"
      "    o.write(struct.pack('<IIII',96,64,3000*i,len(b))+b)\n";
  ASSERT_TRUE(test_run({"python3", "-c", script, dir.path}));
  const std::string out = dir.path + "/out.mjpeg";
  ASSERT_TRUE(vcopy({stream, out}));
  // Same frames apart from the write times.
  const std::vector<uint8_t> a = read_all(stream), b = read_all(out);
  // The loop applies offsets taken from the input to both buffers, so their sizes must agree
  // first.
  ASSERT_EQ(a.size(), b.size());
  size_t at = 0;
  for (int i = 1; i <= 3; i++) {
    // The header is four little-endian 32-bit words: width, height, time and length. Three bytes
    // of the length are enough for pictures below 16 MiB.
    const uint32_t length = a[at + 12] | (a[at + 13] << 8) | (a[at + 14] << 16);
    // Bytes 0 to 7, width and height, must match; bytes 8 to 11 hold the time and are left out.
    // The next check resumes at byte 12 with the length and the picture.
    EXPECT_TRUE(std::equal(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + 8), b.begin() + static_cast<long>(at)));
    EXPECT_TRUE(std::equal(a.begin() + static_cast<long>(at + 12), a.begin() + static_cast<long>(at + 16 + length),
                           b.begin() + static_cast<long>(at + 12)));
    // ffprobe decodes the JPEG bytes we wrote.
    const std::string one = dir.path + "/one.jpg";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffprobe opens it.
    std::ofstream(one, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data() + at + 16), static_cast<std::streamsize>(length));
    std::string probe;
    ASSERT_TRUE(test_run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                          "default=nw=1", one},
                         &probe));
    EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=96"), std::string::npos) << probe;
    at += 16 + length;
  }
}

TEST(VcopyPeer, BadArgumentsFailWithAMessage) {
  temp_dir dir;
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"nothing.xyz", dir.path + "/o.y4m"}, "Bad input file: 'nothing.xyz'"},
      {{"testcard", dir.path + "/o.y4m", "novalue"}, "Invalid syntax: argument must be 'key=value'"},
      {{"testcard", dir.path + "/o.png", "frames=1"}, "vcopy:"},
      {{"testcard", dir.path + "/o.y4m", "type=plaid"}, "type"},
      {{dir.path + "/missing.h264", dir.path + "/o.h264"}, "missing.h264"},
  };
  // Each case must both fail and print its text somewhere in the output; the match is a substring,
  // so short entries such as "type" fix only part of the wording.
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    std::string out;
    EXPECT_FALSE(vcopy(args, &out)) << c.message;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

}  // namespace
