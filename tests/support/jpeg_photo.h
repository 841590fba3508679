#pragma once
// Photos for the JPEG and preview tests, made at test time by the JPEG
// tools (cjpeg, jpegtran) and exiftool from a picture of four coloured
// quarters over a gradient, and JPEG files read back by Pillow.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_process.h"

// Debian's Python, which has Pillow (a virtual environment's may not).
inline const char *jpeg_photo_python() { return "/usr/bin/python3"; }

// The quarter colours, top left, top right, bottom left, bottom right.
constexpr uint8_t jpeg_photo_quarters[4][3] = {{220, 30, 30}, {30, 200, 30}, {30, 30, 220}, {230, 230, 230}};

struct jpeg_photo_options {
  bool grey = false;
  bool progressive = false;
  int noise = 0;  // when not 0, random blocks of this many pixels square
  int orientation = 0;  // written by exiftool when 1 to 8
  int quality = 90;
  std::string sample = "";  // cjpeg -sample, e.g. "1x1" for 4:4:4
};

inline bool jpeg_photo_write_ppm(const std::string &path, int width, int height, int noise) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fprintf(f, "P6\n%d %d\n255\n", width, height);
  std::vector<uint8_t> row(size_t(width) * 3);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      uint8_t *p = &row[size_t(x) * 3];
      if (noise) {
        // Each channel on a grid of its own, so edges fall everywhere.
        for (int c = 0; c < 3; c++) {
          const uint32_t b = static_cast<uint32_t>(noise + c);
          uint32_t h = (x / b) * 73856093u ^ (y / b) * 19349663u ^ (c + 1) * 83492791u;
          h = (h ^ (h >> 13)) * 1274126177u;
          p[c] = static_cast<uint8_t>(h >> 24);
        }
        continue;
      }
      const int q = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
      const int shade = (x + y) * 40 / (width + height);
      for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>(jpeg_photo_quarters[q][c] - (q == 3 ? shade : 0));
    }
    fwrite(row.data(), 1, row.size(), f);
  }
  return fclose(f) == 0;
}

// dir/name.jpg of width by height, or "" when a tool failed.
inline std::string jpeg_photo_make(const std::string &dir, const std::string &name, int width, int height,
                                   const jpeg_photo_options &o = {}) {
  const std::string ppm = dir + "/" + name + ".ppm", out = dir + "/" + name + ".jpg";
  if (!jpeg_photo_write_ppm(ppm, width, height, o.noise)) return "";
  std::vector<std::string> args{"cjpeg", "-quality", std::to_string(o.quality)};
  if (o.grey) args.push_back("-grayscale");
  if (!o.sample.empty()) args.insert(args.end(), {"-sample", o.sample});
  args.insert(args.end(), {"-outfile", out, ppm});
  const bool made = test_run(args);
  remove(ppm.c_str());
  if (!made) return "";
  if (o.progressive) {
    const std::string prog = out + ".p";
    if (!test_run({"jpegtran", "-progressive", "-outfile", prog, out}) || rename(prog.c_str(), out.c_str()) != 0)
      return "";
  }
  if (o.orientation >= 1 && o.orientation <= 8 &&
      !test_run({"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=" + std::to_string(o.orientation), out}))
    return "";
  return out;
}

// What Pillow sees in a JPEG: width, height and mode, and after turning it
// upright by its EXIF orientation, the colour at the centre of each quarter.
struct jpeg_photo_readback {
  bool ok = false;
  int width = 0, height = 0;
  std::string mode;
  int upright_width = 0, upright_height = 0;
  int quarters[4][3] = {};
};

inline jpeg_photo_readback jpeg_photo_read(const std::string &path) {
  static const char script[] =
      "import sys\n"
      "from PIL import Image, ImageOps\n"
      "im = Image.open(sys.argv[1]); im.load()\n"
      "up = ImageOps.exif_transpose(im).convert('RGB')\n"
      "w, h = up.size\n"
      "c = [up.getpixel((w // 4, h // 4)), up.getpixel((3 * w // 4, h // 4)),\n"
      "     up.getpixel((w // 4, 3 * h // 4)), up.getpixel((3 * w // 4, 3 * h // 4))]\n"
      "print(im.size[0], im.size[1], im.mode, w, h, *[v for p in c for v in p])\n";
  std::string out;
  jpeg_photo_readback r;
  if (!test_run({jpeg_photo_python(), "-c", script, path}, &out)) return r;
  char mode[16] = {};
  int *q = &r.quarters[0][0];
  const int n = sscanf(out.c_str(), "%d %d %15s %d %d %d %d %d %d %d %d %d %d %d %d %d %d", &r.width, &r.height, mode,
                       &r.upright_width, &r.upright_height, q, q + 1, q + 2, q + 3, q + 4, q + 5, q + 6, q + 7, q + 8,
                       q + 9, q + 10, q + 11);
  r.mode = mode;
  r.ok = n == 17;
  return r;
}
