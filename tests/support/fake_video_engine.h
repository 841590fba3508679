#pragma once
// A stand-in for the user interface's video engine on the video link: it
// connects to the seven Unix-domain sockets itself (no code of the core's
// transport), sends and receives whole 1536-byte frames, and keeps its own
// copy of the lane table, so it checks the core instead of mirroring it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct fake_video_engine {
  static constexpr int LANES = 7;
  static constexpr size_t FRAME = 1536;
  static constexpr size_t HEADER = 20;

  int fds[LANES] = {-1, -1, -1, -1, -1, -1, -1};

  static int lane_of(uint8_t type) {
    switch (type) {
      case 3: return 0;
      case 64: case 65: case 82: return 2;
      case 80: case 81: return 3;
      case 52: case 53: case 54: case 55: case 228: return 4;
      case 4: return 5;
      case 1: case 2: return 6;
      default: return 1;
    }
  }

  // The payload of a local video engine's HELLO (device type 19), the
  // answer to the core's reset.
  static std::vector<uint8_t> hello() {
    std::vector<uint8_t> b;
    for (uint32_t v : {0x00FBAF00u, 1u, 19u, 0x00020003u, 0x00A10200u, 6u})
      for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
    const char serial[] = "SN00000001";
    b.insert(b.end(), serial, serial + 10);
    b.resize(36, 0);
    return b;
  }

  // Connects every lane of `base` (paths base0 .. base6); false when one fails.
  bool connect_all(const std::string &base) {
    for (int i = 0; i < LANES; i++) {
      fds[i] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::string path = base + std::to_string(i);
      if (fds[i] < 0 || path.size() >= sizeof a.sun_path) return false;
      memcpy(a.sun_path, path.c_str(), path.size() + 1);
      if (connect(fds[i], reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    }
    return true;
  }

  void close_all() {
    for (int &fd : fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  ~fake_video_engine() { close_all(); }

  static std::vector<uint8_t> frame(uint8_t type, uint8_t stream, const void *payload, size_t length) {
    std::vector<uint8_t> f(FRAME, 0);
    f[2] = 1;
    f[4] = type;
    f[5] = stream;
    f[6] = static_cast<uint8_t>(length);
    f[7] = static_cast<uint8_t>(length >> 8);
    if (length) memcpy(f.data() + HEADER, payload, length);
    return f;
  }

  // Writes a frame on the lane its type belongs to (or on `lane`).
  bool send(const std::vector<uint8_t> &f, int lane = -1) {
    int fd = fds[lane < 0 ? lane_of(f[4]) : lane];
    size_t done = 0;
    while (done < f.size()) {
      ssize_t w = write(fd, f.data() + done, f.size() - done);
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }

  // One whole frame from `lane`, waiting up to `limit`; empty on time-out or loss.
  std::vector<uint8_t> receive(int lane, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<uint8_t> f(FRAME);
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (done < FRAME) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fds[lane], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t r = read(fds[lane], f.data() + done, FRAME - done);
      if (r <= 0) return {};
      done += static_cast<size_t>(r);
    }
    return f;
  }

  // Whether the core closed this lane (a read sees the end) within `limit`.
  bool closed_by_peer(int lane, std::chrono::milliseconds limit) {
    pollfd p{fds[lane], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    uint8_t b;
    return read(fds[lane], &b, 1) == 0 || errno == ECONNRESET;
  }
};
