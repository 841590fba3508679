#pragma once
// A stand-in for the video engine on the core's video link that answers the
// core's reset, takes both video streams up and loops the received stream
// back as the sent one, and the fixture that attaches it to a core.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/callvideo/video_call_fixture.h"
#include "tests/support/fake_video_engine.h"
#include "tests/support/ffmpeg_rtp_receiver.h"

inline constexpr uint8_t FRAME_RTP = 80, FRAME_RTCP = 81, FRAME_VIDEO_CONFIG = 48, FRAME_FAST_UPDATE = 53,
                  FRAME_STREAM_ACK = 54, FRAME_LIPSYNC_TARGET = 51;

inline uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

inline std::vector<uint8_t> payload_of(const std::vector<uint8_t> &f) {
  size_t n = f[6] | f[7] << 8;
  return {f.begin() + fake_video_engine::HEADER, f.begin() + fake_video_engine::HEADER + n};
}

// A receiver's picture loss indication about `media`.
inline std::vector<uint8_t> pli(uint32_t media) {
  std::vector<uint8_t> p = {0x81, 206, 0, 2};
  for (uint32_t w : {0x0E0E0E0Eu, media})
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(w >> shift));
  return p;
}

// The engine: answers the core's reset, learns the stream ids from the
// configuration, loops the receiving stream's RTP back as the sending
// stream's, keeps the RTCP the core hands it and, as a decoder would, asks
// for a picture when the received sequence numbers skip.
struct looping_engine {
  fake_video_engine link;
  bool answered = false, lost = false;
  int tx_id = -1, rx_id = -1;
  std::vector<uint8_t> last_config;
  std::vector<std::pair<int, std::vector<uint8_t>>> rtcp;  // stream id, compound
  std::vector<int> fast_updates;  // the streams the core asked intra pictures of
  size_t looped = 0, plis_sent = 0;
  int last_seq = -1;
  bool acked = false;
  bool loop = true;  // false: received packets are only noted
  // Each lip-sync target the core handed over, and when it came.
  struct target_seen {
    uint32_t target;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<target_seen> targets;

  void send_empty(uint8_t type, int stream) { link.send(fake_video_engine::frame(type, static_cast<uint8_t>(stream), nullptr, 0)); }

  void handle(const std::vector<uint8_t> &f) {
    std::vector<uint8_t> p = payload_of(f);
    if (!answered && p.size() >= 8 && memcmp(p.data(), "VM_RESET", 8) == 0) {
      std::vector<uint8_t> h = fake_video_engine::hello();
      answered = link.send(fake_video_engine::frame(3, 255, h.data(), h.size()));
    } else if (f[4] == FRAME_VIDEO_CONFIG) {
      last_config = p;
      tx_id = rx_id = -1;
      for (size_t at = 0; at + 48 <= p.size(); at += 48 + be32(&p[at + 44])) {
        if (be32(&p[at]) != 1 || be32(&p[at + 8]) != 2) continue;
        (be32(&p[at + 4]) == 1 ? tx_id : rx_id) = static_cast<int>(be32(&p[at + 12]));
      }
      // The engine takes both streams up.
      if (!acked && tx_id >= 0 && rx_id >= 0) {
        send_empty(FRAME_STREAM_ACK, tx_id);
        send_empty(FRAME_STREAM_ACK, rx_id);
        acked = true;
      }
    } else if (f[4] == FRAME_RTP && f[5] == rx_id && tx_id >= 0 && p.size() >= 12) {
      int seq = p[2] << 8 | p[3];
      if (last_seq >= 0 && ((seq - last_seq) & 0xFFFF) > 1) {
        std::vector<uint8_t> ask = pli(be32(&p[8]));
        if (link.send(fake_video_engine::frame(FRAME_RTCP, static_cast<uint8_t>(rx_id), ask.data(), ask.size())))
          plis_sent++;
      }
      last_seq = seq;
      if (!loop) return;
      if (link.send(fake_video_engine::frame(FRAME_RTP, static_cast<uint8_t>(tx_id), p.data(), p.size()))) looped++;
    } else if (f[4] == FRAME_RTCP) {
      rtcp.emplace_back(f[5], p);
    } else if (f[4] == FRAME_FAST_UPDATE) {
      fast_updates.push_back(f[5]);
    } else if (f[4] == FRAME_LIPSYNC_TARGET && f[5] == rx_id && p.size() >= 4) {
      targets.push_back({be32(p.data()), std::chrono::steady_clock::now()});
    }
  }

  // Handles what the core sent within `limit`, and whatever follows at once.
  void step(std::chrono::milliseconds limit) {
    int wait = static_cast<int>(limit.count());
    for (int round = 0; round < 500; round++, wait = 0) {
      pollfd p[fake_video_engine::LANES];
      for (int i = 0; i < fake_video_engine::LANES; i++) p[i] = {link.fds[i], POLLIN, 0};
      if (poll(p, fake_video_engine::LANES, wait) <= 0) return;
      for (int i = 0; i < fake_video_engine::LANES; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        std::vector<uint8_t> f = link.receive(i, std::chrono::milliseconds(2000));
        if (f.empty()) {
          lost = true;
          return;
        }
        handle(f);
      }
    }
  }
};

// The engine on the core's video link, stepped until the core configured
// both video streams.
class EngineCallFixture : public VideoCallFixture {
 protected:
  bool attach(looping_engine &engine, int seconds) {
    const std::string base = (root / "run" / "quorvane" / "quorvanev").string();
    if (!wait_for([&] {
          if (engine.link.connect_all(base)) return true;
          engine.link.close_all();
          return false;
        }, 60, "the core's video link sockets"))
      return false;
    return wait_for([&] {
      engine.step(std::chrono::milliseconds(50));
      return engine.tx_id >= 0 && engine.rx_id >= 0;
    }, seconds, "a configuration with both video streams running");
  }
  // A call whose two video streams the service signals once an engine
  // attaches, on free port pairs, and the core in it.
  Service start_video_call() {
    const int tx_local = free_rtp_port(), tx_peer = free_rtp_port(), rx_local = free_rtp_port(),
              rx_peer = free_rtp_port();
    EXPECT_TRUE(tx_local && tx_peer && rx_local && rx_peer);
    Service service =
        start_service({"--on-action", "ATTACH_DEVICE:" + streams_hex(tx_peer, tx_local, rx_peer, rx_local, "")});
    start_core(service.address, service, {"--debug", "ALL=3"});
    return service;
  }
  // Steps the engine until the service holds `n` stream acknowledgements.
  bool wait_acks(looping_engine &engine, const Service &service, size_t n) {
    return wait_for([&] {
      engine.step(std::chrono::milliseconds(20));
      return records(service, "1795 MEDIA_STREAM_ACK").size() >= n;
    }, 30, std::to_string(n) + " stream acknowledgements at the service");
  }
};

