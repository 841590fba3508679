#pragma once
// A capture file of UDP datagrams between two loopback addresses (raw IPv4
// link type, microsecond times), so tshark can read what a test sent or
// received without capturing on an interface.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

struct pcap_writer {
  std::vector<uint8_t> file = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 101, 0, 0, 0};

  // One datagram from 127.0.0.1:from to 127.0.0.2:to at the given time.
  void add(const std::vector<uint8_t> &payload, uint32_t second, uint32_t microsecond, uint16_t from, uint16_t to) {
    std::vector<uint8_t> ip(28, 0);
    ip[0] = 0x45;
    put16(&ip, 2, static_cast<uint32_t>(28 + payload.size()));
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = 127, ip[15] = 1;
    ip[16] = 127, ip[19] = 2;
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put16(&ip, 10, ~sum & 0xFFFF);
    put16(&ip, 20, from);
    put16(&ip, 22, to);
    put16(&ip, 24, static_cast<uint32_t>(8 + payload.size()));
    const uint32_t size = static_cast<uint32_t>(ip.size() + payload.size());
    for (uint32_t v : {second, microsecond, size, size}) put_le32(v);
    file.insert(file.end(), ip.begin(), ip.end());
    file.insert(file.end(), payload.begin(), payload.end());
  }

  bool save(const std::string &path) const {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out);
  }

 private:
  static void put16(std::vector<uint8_t> *b, size_t at, uint32_t v) {
    (*b)[at] = static_cast<uint8_t>(v >> 8);
    (*b)[at + 1] = static_cast<uint8_t>(v);
  }
  void put_le32(uint32_t v) {
    for (int s = 0; s < 32; s += 8) file.push_back(static_cast<uint8_t>(v >> s));
  }
};
