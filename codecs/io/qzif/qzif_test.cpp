#include "codecs/io/qzif/qzif.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "codecs/io/io.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace {

// An independent reader and writer: struct, zlib and the layout table.
const char *const kPeer = R"PY(
import struct, sys, zlib
def planes(f, w, h):
    if f in (3, 16):
        p = [(w, h)]
        if h >= 2:
            p += [(w // 2, h // 2)] * 2
        if f == 16:
            p.append((w, h))
        return p
    if f == 5: return [(w, h), (w // 2, h), (w // 2, h)]
    if f in (6, 11): return [(w, h)] * 3
    if f == 8: return [(3 * w, h)]
    raise SystemExit('format')
def rows(f, w, h):
    out = bytearray()
    for i, (b, r) in enumerate(planes(f, w, h)):
        base = bytes((x * 7) & 255 for x in range(b))
        for y in range(r):
            off = (i * 77 + y * 13) & 255
            out += base.translate(bytes((k + off) & 255 for k in range(256)))
    return bytes(out)
mode, args = sys.argv[1], sys.argv[2:]
if mode == 'write':  # path f w h aw ah z, per file
    for k in range(0, len(args), 7):
        path, (f, w, h, aw, ah, z) = args[k], (int(v) for v in args[k + 1:k + 7])
        body = struct.pack('<5I', f, w, h, aw, ah) + rows(f, w, h)
        with open(path, 'wb') as out:
            out.write(b'QZIZ' + zlib.compress(body, 9) if z else b'QZIF' + body)
        print('written')
else:  # path f w h aw ah, per file
    for k in range(0, len(args), 6):
        path, (f, w, h, aw, ah) = args[k], (int(v) for v in args[k + 1:k + 6])
        data = open(path, 'rb').read()
        d = zlib.decompressobj()
        body = d.decompress(data[4:])
        if data[:4] != b'QZIZ': print('magic')
        elif data[5] >> 6 != 3: print('level')
        elif not d.eof or d.unused_data: print('stream')
        elif struct.unpack('<5I', body[:20]) != (f, w, h, aw, ah): print('header')
        elif body[20:] != rows(f, w, h): print('rows')
        else: print('ok')
)PY";

uint8_t pattern(int file_plane, int64_t y, int64_t x) {
  return static_cast<uint8_t>(file_plane * 77 + y * 13 + x * 7);
}

// Fills or checks a picture against the peer's pattern, plane by plane in file order.
bool walk(image_t *im, bool fill) {
  qzif_plane_rows planes[4];
  const int n = qzif_planes(im->format, im->width, im->height, planes);
  for (int i = 0; i < n; i++)
    for (int64_t y = 0; y < planes[i].rows; y++) {
      uint8_t *row = im->plane[planes[i].plane] + y * im->pitch[planes[i].plane];
      for (int64_t x = 0; x < planes[i].bytes; x++) {
        if (fill)
          row[x] = pattern(i, y, x);
        else if (row[x] != pattern(i, y, x))
          return false;
      }
    }
  return true;
}

std::string peer(const std::vector<std::string> &args) { return python_output(kPeer, args); }

std::vector<uint8_t> read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

struct size_case {
  uint32_t format;
  int w, h;
};

const size_case kCases[] = {
    {IMAGE_FORMAT_I420, 1, 1},     {IMAGE_FORMAT_I420, 1281, 721}, {IMAGE_FORMAT_I420, 1280, 720},
    {IMAGE_FORMAT_I420, 2048, 1152}, {IMAGE_FORMAT_RGB, 33, 9},     {IMAGE_FORMAT_RGB_PLANAR, 17, 5},
    {IMAGE_FORMAT_YUV422, 31, 7},  {IMAGE_FORMAT_YUV444, 8, 3},   {IMAGE_FORMAT_I420A, 19, 11},
};

// Files the peer wrote, plain and compressed, load from memory and from a
// file into pictures with 16-byte pitches.
TEST(Qzif, LoadsWhatAnIndependentWriterWrote) {
  temp_dir dir;
  std::vector<uint8_t> memory(16u << 20);
  std::vector<std::string> jobs, paths;
  std::string expect;
  for (const auto &c : kCases)
    for (const char *z : {"0", "1"}) {
      paths.push_back(dir.path + "/in" + std::to_string(paths.size()) + ".qzif");
      for (const std::string &a : {paths.back(), std::to_string(c.format), std::to_string(c.w), std::to_string(c.h),
                                   std::string("3"), std::string("2"), std::string(z)})
        jobs.push_back(a);
      expect += "written\n";
    }
  ASSERT_EQ(peer([&] {
              std::vector<std::string> a = {"write"};
              a.insert(a.end(), jobs.begin(), jobs.end());
              return a;
            }()),
            expect);
  size_t k = 0;
  for (const auto &c : kCases)
    for (const char *z : {"0", "1"}) {
      const std::string &path = paths[k++];
      const auto bytes = read_all(path);
      image_t im{};
      ASSERT_EQ(qzif_load_image_from_memory(bytes.data(), bytes.size(), &im, memory.data(), memory.size()),
                ERROR_SUCCESS)
          << c.format << " " << c.w << "x" << c.h << " z" << z;
      EXPECT_EQ(im.format, c.format);
      EXPECT_EQ(im.width, c.w);
      EXPECT_EQ(im.height, c.h);
      EXPECT_EQ(im.aspect_width, 3);
      EXPECT_EQ(im.aspect_height, 2);
      EXPECT_EQ(im.pitch[0] % 16, 0);
      EXPECT_TRUE(walk(&im, false)) << c.format << " " << c.w << "x" << c.h;
      if (c.w == 1281 && c.format == IMAGE_FORMAT_I420) {
        EXPECT_EQ(im.pitch[0], 1296);
        if (z[0] == '0') {
          EXPECT_EQ(bytes.size(), 4u + 20 + 1281 * 721 + 2 * 640 * 360) << "chroma rows of 640 bytes";
        }
      }
      // From the file into a blank picture, which takes the file's format.
      image_t blank{};
      image_make_helper(&blank, IMAGE_FORMAT_BLANK, 0, 0, memory.data(), static_cast<int>(memory.size()), 0, nullptr);
      ASSERT_EQ(qzif_load_image_from_file(&blank, path.c_str()), ERROR_SUCCESS);
      EXPECT_EQ(blank.format, c.format);
      EXPECT_TRUE(walk(&blank, false));
    }
}

// Our saves read back in the peer: QZIZ at level 9, rows unpadded.
TEST(Qzif, SavesWhatAnIndependentReaderReads) {
  temp_dir dir;
  std::vector<uint8_t> memory(16u << 20);
  std::vector<std::string> args = {"check"};
  std::string expect;
  for (const auto &c : kCases) {
    // 5 and 6 are not saved; 11 is saved only from RGB.
    if (c.format == IMAGE_FORMAT_YUV422 || c.format == IMAGE_FORMAT_YUV444 || c.format == IMAGE_FORMAT_RGB_PLANAR)
      continue;
    image_t im{};
    int pitches[2] = {c.format == IMAGE_FORMAT_RGB ? 3 * c.w + 5 : c.w + 3, c.w / 2 + 9};  // padded on purpose
    image_make_helper(&im, c.format, c.w, c.h, memory.data(), static_cast<int>(memory.size()), 2, pitches);
    im.aspect_width = 4;
    im.aspect_height = 3;
    walk(&im, true);
    const std::string path = dir.path + "/out" + std::to_string(args.size()) + ".qzif";
    ASSERT_EQ(qzif_save_image_to_file(&im, path.c_str(), c.format), ERROR_SUCCESS) << c.format;
    for (const std::string &a : {path, std::to_string(c.format), std::to_string(c.w), std::to_string(c.h),
                                 std::string("4"), std::string("3")})
      args.push_back(a);
    expect += "ok\n";
  }
  EXPECT_EQ(peer(args), expect);
}

TEST(Qzif, RawLoadRefusesBadSizesShortBodiesAndSmallMemoryWithTheirTexts) {
  log_capture log(DEBUG_LEVEL_WARNING);
  std::vector<uint8_t> memory(1u << 20);
  auto body = [](uint32_t f, uint32_t w, uint32_t h, size_t rows) {
    std::vector<uint8_t> b(20 + rows, 0x11);
    const uint32_t v[5] = {f, w, h, 0, 0};
    for (int i = 0; i < 5; i++)
      for (int k = 0; k < 4; k++) b[4 * i + k] = static_cast<uint8_t>(v[i] >> (8 * k));
    return b;
  };
  struct refusal {
    std::vector<uint8_t> body;
    error_code code;
    const char *text;
  } cases[] = {
      {body(3, 0, 16, 0), ERROR_INVALID_ARGUMENT, "Image size 0x16 is invalid."},
      {body(3, 16, 0, 0), ERROR_INVALID_ARGUMENT, "Image size 16x0 is invalid."},
      {body(3, 0xFFFFFFFFu, 0xFFFFFFFFu, 64), ERROR_INVALID_ARGUMENT, "Image size 4294967295x4294967295 is invalid."},
      {body(8, 0x80000000u, 2, 64), ERROR_INVALID_ARGUMENT, "is invalid."},
      {body(3, 65536, 65536, 64), ERROR_INVALID_ARGUMENT, "is invalid."},
      {body(3, 64, 64, 64 * 64 + 2 * 32 * 32 - 1), ERROR_SYNTAX,
       "Body of 6163 bytes is too short for image { 3, 64x64 } of 6164 bytes."},
      {body(8, 64, 64, 10), ERROR_SYNTAX, "is too short for image { 8, 64x64 }"},
      {std::vector<uint8_t>(19, 0), ERROR_SYNTAX, "shorter than its header"},
      {body(4, 64, 64, 6144), ERROR_IO, "Image in unsupported format 4."},
      {body(3, 2048, 1152, 2048 * 1152 * 3 / 2), ERROR_OUT_OF_MEMORY, "Data area provided too small for image { 3, 2048x1152 }"},
  };
  for (auto &c : cases) {
    image_t im{};
    EXPECT_EQ(qzif_load_raw_image_from_memory(c.body.data(), c.body.size(), &im, memory.data(), memory.size()), c.code)
        << c.text;
    EXPECT_TRUE(log.has(c.text)) << c.text;
  }
  // A longer body is only logged.
  auto longer = body(3, 2, 2, 6 + 5);
  image_t im{};
  EXPECT_EQ(qzif_load_raw_image_from_memory(longer.data(), longer.size(), &im, memory.data(), memory.size()),
            ERROR_SUCCESS);
  EXPECT_TRUE(log.has("Consumed wrong amount of input: 26 of 31."));
}

std::vector<uint8_t> qziz(const std::vector<uint8_t> &body, const std::vector<uint8_t> &tail = {}) {
  uLongf n = compressBound(body.size());
  std::vector<uint8_t> out(4 + n);
  memcpy(out.data(), "QZIZ", 4);
  EXPECT_EQ(compress2(out.data() + 4, &n, body.data(), body.size(), 9), Z_OK);
  out.resize(4 + n);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(Qzif, CorruptTrailingOversizedAndForeignFilesAreRefused) {
  log_capture log(DEBUG_LEVEL_WARNING);
  temp_dir dir;
  std::vector<uint8_t> memory(4u << 20);
  std::vector<uint8_t> body(20 + 16 * 16 * 3 / 2, 0x40);
  std::fill(body.begin(), body.begin() + 20, 0);
  body[0] = 3;
  body[4] = 16;
  body[8] = 16;
  image_t im{};
  auto good = qziz(body);
  ASSERT_EQ(qzif_load_image_from_memory(good.data(), good.size(), &im, memory.data(), memory.size()), ERROR_SUCCESS);
  struct refusal {
    const char *name;
    std::vector<uint8_t> file;
    error_code from_memory, from_file;
    const char *memory_text, *file_text;
  };
  auto corrupt = good;
  corrupt[good.size() / 2] ^= 0xFF;
  corrupt[good.size() / 2 + 1] ^= 0x5A;
  auto truncated = std::vector<uint8_t>(good.begin(), good.end() - 3);
  std::vector<uint8_t> huge(17u << 20, 0);  // inflates past both capacities
  huge[0] = 3;
  huge[4] = 1;
  huge[8] = 1;
  refusal cases[] = {
      {"corrupt", corrupt, ERROR_SYNTAX, ERROR_UNKNOWN, "Inflate failed (corrupt data?).", "Inflate failed (corrupt file?)."},
      {"truncated", truncated, ERROR_SYNTAX, ERROR_UNKNOWN, "inflate(", "Inflate failed (corrupt file?)."},
      {"trailing", qziz(body, {1, 2, 3}), ERROR_SYNTAX, ERROR_UNKNOWN, "inflate failed to consume all input (3 left).",
       "Inflate failed (corrupt file?)."},
      {"past capacity", qziz(huge), ERROR_SYNTAX, ERROR_UNKNOWN, "Inflate failed (corrupt data?).",
       "Inflate failed (corrupt file?)."},
      {"foreign", {'P', 'N', 'G', '!', 0, 0}, ERROR_INVALID_ARGUMENT, ERROR_UNKNOWN, "Insufficiently advanced (21474e50).",
       "Missing magic number at start of qzif (saw 21474e50)."},
      {"empty", {}, ERROR_INVALID_ARGUMENT, ERROR_UNKNOWN, "Insufficiently advanced (00000000).",
       "Missing magic number at start of qzif (saw 00000000)."},
  };
  for (auto &c : cases) {
    EXPECT_EQ(qzif_load_image_from_memory(c.file.data(), c.file.size(), &im, memory.data(), memory.size()),
              c.from_memory)
        << c.name;
    EXPECT_TRUE(log.has(c.memory_text)) << c.name;
    const std::string path = dir.path + "/bad.qzif";
    write_all(path, c.file);
    image_t blank{};
    image_make_helper(&blank, IMAGE_FORMAT_BLANK, 0, 0, memory.data(), static_cast<int>(memory.size()), 0, nullptr);
    EXPECT_EQ(qzif_load_image_from_file(&blank, path.c_str()), c.from_file) << c.name;
    EXPECT_TRUE(log.has(c.file_text)) << c.name;
  }
  // Over 8 MiB is refused before anything is read (a sparse file).
  const std::string big = dir.path + "/big.qzif";
  {
    std::ofstream(big, std::ios::binary) << "QZIF";
  }
  ASSERT_EQ(truncate(big.c_str(), (8 << 20) + 1), 0);
  image_t blank{};
  image_make_helper(&blank, IMAGE_FORMAT_BLANK, 0, 0, memory.data(), static_cast<int>(memory.size()), 0, nullptr);
  EXPECT_EQ(qzif_load_image_from_file(&blank, big.c_str()), ERROR_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(log.has("of 8388609 bytes is larger than 8388608 bytes."));
  EXPECT_EQ(qzif_load_image_from_file(&blank, (dir.path + "/missing.qzif").c_str()), ERROR_NOT_FOUND);
  EXPECT_TRUE(log.has("failed, not found?"));
}

TEST(Qzif, FileLoadsConvertByThePicturesFormat) {
  temp_dir dir;
  const std::string i420 = dir.path + "/i420.qzif", rgb = dir.path + "/rgb.qzif";
  ASSERT_EQ(peer({"write", i420, "3", "64", "32", "0", "0", "1", rgb, "8", "64", "32", "0", "0", "1"}),
            "written\nwritten\n");
  std::vector<uint8_t> memory(1u << 20);
  // An I420 file into an RGB picture is converted, at the file's size.
  image_t pic{};
  const int pitch = 3 * 8;
  image_make_helper(&pic, IMAGE_FORMAT_RGB, 8, 8, memory.data(), static_cast<int>(memory.size()), 1, &pitch);
  ASSERT_EQ(qzif_load_image_from_file(&pic, i420.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(pic.format, IMAGE_FORMAT_RGB);
  EXPECT_EQ(pic.width, 64);
  EXPECT_EQ(pic.pitch[0], 192);
  // An RGB picture whose memory cannot hold the file's size is refused, not overrun.
  image_t small{};
  std::vector<uint8_t> little(64 * 3 * 31);
  image_make_helper(&small, IMAGE_FORMAT_RGB, 8, 8, little.data(), static_cast<int>(little.size()), 1, &pitch);
  EXPECT_EQ(qzif_load_image_from_file(&small, i420.c_str()), ERROR_OUT_OF_MEMORY);
  image_t blank{};
  image_make_helper(&blank, IMAGE_FORMAT_BLANK, 0, 0, little.data(), 100, 0, nullptr);
  EXPECT_EQ(qzif_load_image_from_file(&blank, i420.c_str()), ERROR_OUT_OF_MEMORY);
  // An RGB file into an I420 picture: 1.
  image_t yuv{};
  const int pitches[2] = {64, 32};
  image_make_helper(&yuv, IMAGE_FORMAT_I420, 64, 32, memory.data(), static_cast<int>(memory.size()), 2, pitches);
  EXPECT_EQ(qzif_load_image_from_file(&yuv, rgb.c_str()), ERROR_UNKNOWN);
  EXPECT_EQ(qzif_load_image_from_file(&yuv, i420.c_str()), ERROR_SUCCESS);
  EXPECT_TRUE(walk(&yuv, false));
  // Another format only from the same format.
  image_t planar{};
  image_make_helper(&planar, IMAGE_FORMAT_RGB_PLANAR, 64, 32, memory.data(), static_cast<int>(memory.size()), 1,
                    pitches);
  log_capture log(DEBUG_LEVEL_WARNING);
  EXPECT_EQ(qzif_load_image_from_file(&planar, rgb.c_str()), ERROR_UNKNOWN);
  EXPECT_TRUE(log.has("Format mismatch (file 8 != image 11)."));
}

TEST(Qzif, SaveRefusesFormatsItCannotStore) {
  log_capture log(DEBUG_LEVEL_WARNING);
  temp_dir dir;
  std::vector<uint8_t> memory(1u << 16);
  image_t im{};
  const int pitches[2] = {32, 16};
  image_make_helper(&im, IMAGE_FORMAT_I420, 32, 16, memory.data(), static_cast<int>(memory.size()), 2, pitches);
  const std::string path = dir.path + "/x.qzif";
  EXPECT_EQ(qzif_save_image_to_file(&im, path.c_str(), IMAGE_FORMAT_NV12), ERROR_UNKNOWN);
  EXPECT_TRUE(log.has("Image format 4 not supported."));
  EXPECT_EQ(qzif_save_image_to_file(&im, path.c_str(), IMAGE_FORMAT_I420A), ERROR_UNKNOWN);
  EXPECT_TRUE(log.has("Can't convert to YV12A from: 3"));
  image_t nv{};
  image_make_helper(&nv, IMAGE_FORMAT_NV12, 32, 16, memory.data(), static_cast<int>(memory.size()), 2, pitches);
  EXPECT_EQ(qzif_save_image_to_file(&nv, path.c_str(), IMAGE_FORMAT_I420), ERROR_UNKNOWN);
  EXPECT_TRUE(log.has("Input image format 4 not supported."));
  EXPECT_EQ(access(path.c_str(), F_OK), -1) << "no file written";
  EXPECT_EQ(qzif_save_image_to_file(&im, (dir.path + "/no/such/dir.qzif").c_str(), IMAGE_FORMAT_I420), ERROR_UNKNOWN);
}

TEST(Qzif, IoBackEndWritesAndReadsItsPath) {
  temp_dir dir;
  const std::string path = dir.path + "/io.qzif";
  std::vector<uint8_t> memory(1u << 20);
  image_t im{};
  const int pitches[2] = {48, 24};
  image_make_helper(&im, IMAGE_FORMAT_I420, 48, 32, memory.data(), static_cast<int>(memory.size()), 2, pitches);
  walk(&im, true);
  io_t out{};
  ASSERT_EQ(io_create(&out, 2, "qzif"), ERROR_SUCCESS);
  EXPECT_EQ(io_set_parameter(&out, "path", path.c_str()), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(io_set_parameter(&out, "", std::string(256, 'a').c_str()), ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(io_set_parameter(&out, "", path.c_str()), ERROR_SUCCESS);
  char buf[8];
  EXPECT_EQ(io_get_parameter(&out, "", buf, sizeof buf), ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(io_new_open(&out), ERROR_SUCCESS);
  ASSERT_EQ(output_image(&out, &im), ERROR_SUCCESS);
  io_new_close(&out);
  io_destroy(&out);
  EXPECT_EQ(peer({"check", path, "3", "48", "32", "0", "0"}), "ok\n");
  io_t in{};
  ASSERT_EQ(io_create(&in, 1, "qzif"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&in, "", path.c_str()), ERROR_SUCCESS);
  image_t back{};
  std::vector<uint8_t> memory2(1u << 20);
  image_make_helper(&back, IMAGE_FORMAT_BLANK, 0, 0, memory2.data(), static_cast<int>(memory2.size()), 0, nullptr);
  qz_time t = 0;
  ASSERT_EQ(input_image(&in, &back, &t), ERROR_SUCCESS);
  EXPECT_GT(t, 0);
  EXPECT_EQ(back.format, IMAGE_FORMAT_I420);
  EXPECT_TRUE(walk(&back, false));
  io_destroy(&in);
}

}  // namespace
