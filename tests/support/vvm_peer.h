/*
 * Turns a description of a file into its bytes, then puts such bytes in a folder that a freshly
 * started server process reads from. vvm_build lays out a 12-byte header, the codec parameters, an
 * index of packet offsets and the packets, with every number high byte first. The override fields
 * falsify what is written without moving anything else, so a test can break one field at a time.
 * Both peers use the same fixed port, so only one can serve at a time, and neither constructor
 * reports a failed start except through `ok`.
 */
#pragma once
// Video-mail peers for the player's tests: VVM files built in memory, and
// two HTTP servers that serve them on 127.0.0.1:8181 with ranges: nginx, and
// a small Python server that can stall or close early.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

struct vvm_packet_spec {
  uint8_t type;
  uint64_t timestamp_us;
  std::vector<uint8_t> payload;
  uint32_t length_override = 0;  // non-zero: the header says this instead
};

// The file's fields; anything may be set wrong on purpose.
struct vvm_file_spec {
  uint8_t magic = 0xA5, version = 1;
  uint16_t audio_codec = 3;
  std::vector<uint8_t> audio_params;
  uint16_t video_codec = 0;
  std::vector<uint8_t> video_params;
  // Packet numbers the index points at; offsets_override replaces them.
  std::vector<uint32_t> index_packets;
  std::vector<uint32_t> offsets_override;
  // Negative means the real number of index entries; 0 is a genuine override. Only the header's
  // count changes, the index keeps its length.
  int32_t count_override = -1;
  std::vector<vvm_packet_spec> packets;
};

inline void vvm_put16(std::string &s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xff);
}
inline void vvm_put32(std::string &s, uint32_t v) {
  vvm_put16(s, static_cast<uint16_t>(v >> 16));
  vvm_put16(s, static_cast<uint16_t>(v));
}

// The bytes, and the file offset of every packet.
inline std::string vvm_build(const vvm_file_spec &f, std::vector<uint32_t> *packet_offsets = nullptr) {
  std::string s;
  s += static_cast<char>(f.magic);
  s += static_cast<char>(f.version);
  vvm_put16(s, f.audio_codec);
  vvm_put16(s, static_cast<uint16_t>(f.audio_params.size()));
  vvm_put16(s, f.video_codec);
  vvm_put16(s, static_cast<uint16_t>(f.video_params.size()));
  // Counts the entries really written, not the count claimed in the header, so the packet offsets
  // stay right when count_override lies.
  size_t count = f.offsets_override.empty() ? f.index_packets.size() : f.offsets_override.size();
  vvm_put16(s, static_cast<uint16_t>(f.count_override >= 0 ? f.count_override : static_cast<int32_t>(count)));
  s.append(f.audio_params.begin(), f.audio_params.end());
  s.append(f.video_params.begin(), f.video_params.end());
  std::vector<uint32_t> offsets;
  // The first packet follows the index of 4-byte entries. With no parameters and two entries it
  // starts at 12 + 8 = 20; a 5-byte payload puts the next at 20 + 16 + 5 = 41.
  uint32_t at = static_cast<uint32_t>(s.size() + 4 * count);
  for (const auto &p : f.packets) {
    offsets.push_back(at);
    at += 16 + static_cast<uint32_t>(p.payload.size());
  }
  // An index_packets entry beyond the last packet makes at() throw; offsets that point nowhere
  // have to come through offsets_override.
  if (!f.offsets_override.empty())
    for (uint32_t o : f.offsets_override) vvm_put32(s, o);
  else
    for (uint32_t i : f.index_packets) vvm_put32(s, offsets.at(i));
  for (const auto &p : f.packets) {
    vvm_put16(s, 0);
    s += static_cast<char>(p.type);
    s += '\0';
    // A false length leaves the payload whole, and later offsets still follow its real size.
    vvm_put32(s, p.length_override ? p.length_override : static_cast<uint32_t>(p.payload.size()));
    vvm_put32(s, static_cast<uint32_t>(p.timestamp_us >> 32));
    vvm_put32(s, static_cast<uint32_t>(p.timestamp_us));
    s.append(p.payload.begin(), p.payload.end());
  }
  if (packet_offsets) *packet_offsets = offsets;
  return s;
}

// nginx on 127.0.0.1:8181 serving the files of `www`.
struct vvm_nginx {
  // Declared before `process`, so it is destroyed after it.
  temp_dir dir{"qzvvmnginx"};
  std::string www;
  std::unique_ptr<test_process> process;
  bool ok = false;
  vvm_nginx() {
    chmod(dir.path.c_str(), 0755);
    www = dir.path + "/www";
    mkdir(www.c_str(), 0755);
    mkdir((dir.path + "/tmp").c_str(), 0755);
    const std::string p = dir.path;
    // Started as root, nginx would otherwise run its workers as an unprivileged user. The temp
    // paths keep it out of the system's default folders.
    write_file(p + "/nginx.conf", (getuid() == 0 ? "user root;\n" : "") + std::string("worker_processes 1;\n") +
                                      "error_log " + p + "/error.log;\npid " + p +
                                      "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n" +
                                      "  client_body_temp_path " + p + "/tmp;\n  proxy_temp_path " + p +
                                      "/tmp;\n  fastcgi_temp_path " + p + "/tmp;\n  uwsgi_temp_path " + p +
                                      "/tmp;\n  scgi_temp_path " + p +
                                      "/tmp;\n  server {\n    listen 127.0.0.1:8181;\n    root " + www + ";\n  }\n}\n");
    // "daemon off;" keeps nginx in the foreground, so the process started here stays the server's
    // master.
    process = std::make_unique<test_process>(
        std::vector<std::string>{"nginx", "-p", p, "-c", p + "/nginx.conf", "-g", "daemon off;"});
    // Tries up to 100 times, 50 ms apart, so about 5 seconds of sleeping before `ok` is left
    // false.
    for (int i = 0; i < 100 && !(ok = accepts(8181)); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void put(const std::string &name, const std::string &bytes) { write_file(www + "/" + name, bytes); }
};

// The Python peer on 127.0.0.1:8181; mode "good", "stall" or "close", the
// misbehaviour starting after `after` good replies.
struct vvm_python_peer {
  temp_dir dir{"qzvvmpy"};
  std::unique_ptr<test_process> process;
  bool ok = false;
  vvm_python_peer(const std::string &source_dir, const std::string &mode = "good", int after = 0) {
    process = std::make_unique<test_process>(std::vector<std::string>{
        "python3", source_dir + "/tests/support/vvm_range_server.py", "127.0.0.1", "8181", dir.path, mode,
        std::to_string(after)});
    ok = process->wait_for("ready", 100);
  }
  void put(const std::string &name, const std::string &bytes) { write_file(dir.path + "/" + name, bytes); }
};
