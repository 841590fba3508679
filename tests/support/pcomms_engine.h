#pragma once
// An attached device on the real core's pcomms sockets, played by
// tests/support/pcomms_peer.py in another process: the test scripts what it
// sends, and reads back every frame it received from the peer's record.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/hex_text.h"
#include "tests/support/test_process.h"

struct pcomms_engine_frame {
  int type;
  std::vector<uint8_t> payload;
};

struct pcomms_engine {
  std::string record;
  std::unique_ptr<test_process> process;

  // Connects to base0 .. base6 (retrying until the core listens).
  pcomms_engine(const std::string &source_dir, const std::string &base, const std::string &record, int seconds = 200)
      : record(record),
        process(std::make_unique<test_process>(std::vector<std::string>{
            "python3", source_dir + "/tests/support/pcomms_peer.py", "--base", base, "--record", record, "--seconds",
            std::to_string(seconds)})) {}

  void send(int type, const std::vector<uint8_t> &payload) {
    process->send(std::to_string(type) + " 255 " + (payload.empty() ? "-" : hex_text(payload)) + "\n");
  }
  void send_text(const std::string &text) { send(3, {text.begin(), text.end()}); }
  // Ends its link, as a device that restarts.
  void close() { process->send("close\n"); }
  // Whether the core ended the link (the peer says so and exits).
  bool closed() {
    process->pump(0);
    return process->output.find("closed") != std::string::npos;
  }

  std::vector<pcomms_engine_frame> frames() const {
    std::vector<pcomms_engine_frame> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      size_t t = line.find("\"type\": "), p = line.find("\"payload\": \"");
      if (t == std::string::npos || p == std::string::npos) continue;
      p += 12;
      std::vector<uint8_t> payload;
      for (size_t i = p; i + 1 < line.size() && line[i] != '"'; i += 2)
        payload.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
      out.push_back({std::stoi(line.substr(t + 8)), payload});
    }
    return out;
  }
  // The payloads of the text frames (type 3) as text, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto &f : frames())
      if (f.type == 3) out.emplace_back(f.payload.begin(), f.payload.end());
    return out;
  }
};

// A binary HELLO: magic, version 1, the type, sw_hw_ver, firmware 0x00A10200
// revision 6, a serial.
inline std::vector<uint8_t> pcomms_engine_hello(uint32_t type, uint32_t sw_hw_ver = 0x00020003) {
  std::vector<uint8_t> b;
  for (uint32_t v : {0x00FBAF00u, 1u, type, sw_hw_ver, 0x00A10200u, 6u})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  const char serial[] = "SN00000001";
  b.insert(b.end(), serial, serial + 10);
  b.resize(36, 0);
  return b;
}
