#pragma once
// Reads H.264 test streams: Annex B splitting into NAL units, and the units
// of `ffmpeg -bsf:v trace_headers` output as named syntax values, in stream
// order. The streams come from h264_streams.py.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/h264/h264_annexb.h"
#include "tests/support/python_oracle.h"
#include "tests/support/file_bytes.h"

struct h264_trace_unit {
  std::vector<std::pair<std::string, int64_t>> fields;
  // The n-th value of a syntax element, or `missing`.
  int64_t get(const std::string &name, int64_t missing = -999999, int n = 0) const {
    for (auto &f : fields)
      if (f.first == name && n-- == 0) return f.second;
    return missing;
  }
  bool has(const std::string &name) const { return get(name, INT64_MIN) != INT64_MIN; }
  int count(const std::string &name) const {
    int c = 0;
    for (auto &f : fields) c += f.first == name;
    return c;
  }
};

// Units of the trace; what precedes the first packet (the extradata copy of
// the parameter sets) is skipped.
inline std::vector<h264_trace_unit> h264_read_trace(const std::string &path) {
  std::ifstream in(path);
  std::vector<h264_trace_unit> units;
  std::string line;
  bool in_packets = false;
  while (std::getline(in, line)) {
    if (line.find("Packet:") != std::string::npos) in_packets = true;
    if (!in_packets) continue;
    size_t tag = line.find("[trace_headers @ ");
    if (tag == std::string::npos) continue;
    size_t close = line.find("] ", tag);
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string position, name, bits, equals;
    int64_t value;
    if (!(fields >> position >> name)) continue;
    if (position.empty() || position[0] < '0' || position[0] > '9') continue;
    if (!(fields >> bits >> equals >> value) || equals != "=") continue;
    if (name == "forbidden_zero_bit") units.emplace_back();
    if (!units.empty()) units.back().fields.emplace_back(name, value);
  }
  return units;
}

inline std::vector<uint8_t> h264_read_file(const std::string &path) {
  return file_bytes(path);
}

// Runs the generator for the named streams into `dir`, a few streams a run
// so that each run stays well inside the child deadline; true on success.
inline bool h264_make_streams(const std::string &dir, const std::vector<std::string> &names) {
  // One literal: no concatenation at run time.
  const std::string script = QZ_SOURCE_DIR "/tests/support/h264/h264_streams.py";
  setenv("QZ_BIN_DIR", QZ_BIN_DIR, 0);  // where the libopenh264 tool is
  for (size_t at = 0; at < names.size(); at += 4) {
    std::vector<std::string> args = {script, dir};
    for (size_t i = at; i < names.size() && i < at + 4; i++) args.push_back(names[i]);
    if (python_output("import runpy, sys; sys.argv = sys.argv[1:]; "
                      "runpy.run_path(sys.argv[0], run_name='__main__')",
                      args) != "ok\n")
      return false;
  }
  return true;
}
