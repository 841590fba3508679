#pragma once
// The core as the video engine sees it, played by tests/support/pcomms_peer.py
// --listen in another process over the real pcomms sockets: it records what
// the engine sends as JSON lines and sends the frames a test writes to it.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codecs/generic/codec_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

struct frame_line {
  int type = -1, stream = -1, length = -1;
  std::string payload, event;
  double time = 0;
};

// A tiny reader of the peer's JSON lines: only the fields it writes.
inline std::string fake_core_field(const std::string &line, const std::string &key) {
  const std::string k = "\"" + key + "\": ";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  size_t from = at + k.size(), to = from;
  if (line[from] == '"') {
    to = line.find('"', from + 1);
    return line.substr(from + 1, to - from - 1);
  }
  while (to < line.size() && line[to] != ',' && line[to] != '}') to++;
  return line.substr(from, to - from);
}

inline std::vector<frame_line> fake_core_read_record(const std::string &path) {
  std::vector<frame_line> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    frame_line f;
    f.event = fake_core_field(line, "event");
    f.time = atof(fake_core_field(line, "time").c_str());
    if (f.event.empty()) {
      f.type = atoi(fake_core_field(line, "type").c_str());
      f.stream = atoi(fake_core_field(line, "stream").c_str());
      f.length = atoi(fake_core_field(line, "length").c_str());
      f.payload = fake_core_field(line, "payload");
    }
    out.push_back(f);
  }
  return out;
}

inline std::string fake_core_hex(const std::vector<uint8_t> &b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) s += {d[v >> 4], d[v & 15]};
  return s;
}

inline void fake_core_put32(std::vector<uint8_t> *b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
}

inline codec_param_t fake_core_param(uint32_t id, uint32_t value) {
  codec_param_t p{id, CODEC_PARAM_UINT32, 4, {}};
  p.value.u32 = value;
  return p;
}

// One stream descriptor and its configuration records (payload type 96
// unless the extra records name another); stated_size replaces the true
// configuration size when given. Empty when the records do not fit.
inline std::vector<uint8_t> fake_core_descriptor(uint32_t valid, uint32_t direction, uint32_t kind, uint32_t id,
                                                 uint32_t started, uint32_t codec, bool encrypted,
                                                 uint32_t stated_size = UINT32_MAX,
                                                 const std::vector<codec_param_t> &extra = {}) {
  codec_config_t cc{};
  bool has_type = false;
  for (const auto &p : extra) has_type |= p.id == CODEC_P_PAYLOAD_TYPE;
  if (!has_type) cc.params[cc.count++] = fake_core_param(CODEC_P_PAYLOAD_TYPE, 96);
  for (const auto &p : extra) cc.params[cc.count++] = p;
  uint8_t blob[1024];
  size_t size = sizeof blob;
  std::vector<uint8_t> d;
  if (codec_config_blob(&cc, blob, &size) != ERROR_SUCCESS) return d;
  for (uint32_t v : {valid, direction, kind, id, started, codec, encrypted ? 1u : 0u}) fake_core_put32(&d, v);
  for (int i = 0; i < 16; i++) d.push_back(static_cast<uint8_t>(0x30 + i));
  fake_core_put32(&d, stated_size == UINT32_MAX ? static_cast<uint32_t>(size) : stated_size);
  d.insert(d.end(), blob, blob + size);
  return d;
}

struct fake_core {
  temp_dir tmp{"qz_vengine_"};
  std::string base, record, data;
  std::unique_ptr<test_process> peer;
  // The sockets live in a 0700 folder of the run-time folder the engine
  // reads, so the engine finds them where the real core would put them.
  explicit fake_core(const std::vector<std::string> &extra = {}) {
    const std::string run = tmp.path + "/run";
    mkdir(run.c_str(), 0700);
    mkdir((run + "/quorvane").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    // The engine's log lands in the data folder: a private one.
    data = tmp.path + "/data";
    mkdir(data.c_str(), 0700);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    base = run + "/quorvane/quorvanev";
    record = tmp.path + "/frames.jsonl";
    // The peer outlives the slowest run of a test on a loaded machine (the
    // tests' own limit is 300 s); the test ends it before then.
    std::vector<std::string> args{"python3", std::string(QZ_SOURCE_DIR) + "/tests/support/pcomms_peer.py",
                                  "--listen", "--base", base, "--record", record, "--seconds", "280",
                                  "--loop-rtp", "1:2"};
    args.insert(args.end(), extra.begin(), extra.end());
    peer = std::make_unique<test_process>(args);
  }
  // Before this the engine may connect to some sockets and not the rest.
  bool listening() { return peer->wait_for("listening", 300); }
  void send(const std::string &line) { peer->send(line + "\n"); }
  // The tail of what the peer recorded and of what it printed, payloads
  // cut short: a failed wait's message.
  std::string recorded_tail(size_t lines = 20) {
    std::vector<std::string> all;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) all.push_back(line.substr(0, 160));
    std::string out = "the peer recorded " + std::to_string(all.size()) + " lines, the last:\n";
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); i++) out += "  " + all[i] + "\n";
    peer->pump(0);
    const std::string &said = peer->output;
    return out + "the peer printed:\n" + said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
  }
  std::vector<frame_line> frames() { return fake_core_read_record(record); }
  int count(int type, int stream = -1) {
    int n = 0;
    for (const auto &f : frames()) n += f.type == type && (stream < 0 || f.stream == stream);
    return n;
  }
  bool wait_for(int type, int at_least = 1, int stream = -1) {
    return wait_until([&] { return count(type, stream) >= at_least; }, std::chrono::seconds(30));
  }
  int events(const std::string &name) {
    int n = 0;
    for (const auto &f : frames()) n += f.event == name;
    return n;
  }
};
