#pragma once
// ffmpeg as the reference for H.264 streams: a short x264 clip made at test
// time, and the hash of each picture ffmpeg decodes from a file.

#include <string>
#include <vector>

#include "tests/support/test_process.h"

// `frames` pictures of ffmpeg's test pattern at QCIF and 15 per second,
// coded by x264 as Annex B with an IDR every ten; false (ffmpeg's words in
// *said) when ffmpeg cannot make it.
inline bool ffmpeg_x264_clip(const std::string &path, int frames, std::string *said) {
  return test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   "testsrc=size=176x144:rate=15", "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset",
                   "ultrafast", "-tune", "zerolatency", "-g", "10", "-pix_fmt", "yuv420p", "-y", path},
                  said);
}

// The hashes of the pictures ffmpeg decodes from a file.
inline std::vector<std::string> ffmpeg_picture_hashes(const std::string &file) {
  std::string out;
  if (!test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file, "-f", "framemd5", "-"}, &out))
    return {};
  std::vector<std::string> hashes;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}
