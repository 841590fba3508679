// Video RTP through the Video component: one packet at a time from a
// loopback UDP far end to the receiving stream's socket, over the real
// video link to a pcomms client playing the engine (one way), and the
// engine sending it back on the sending stream to the far end (round trip).
// Reports packets per second, the 99th percentile of the time from sendto
// to the engine's frame or back to the far end, and heap allocations per
// packet. The transport alone is bench/pcomms_bench.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/lipsync/lipsync.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/transport/pcomms.h"
#include "base/transport/pcomms_uds.h"
#include "bench/allocation_counter.h"
#include "bench/engine_link.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/components/video/video_component.h"
#include "phone/media/phone_media.h"
#include "tests/support/free_port.h"

namespace {

constexpr uint8_t TX_ID = 11, RX_ID = 12;

struct setup {
  pcomms engine{};
  int far = -1;
  sockaddr_in to{};
  bool ready = false;
};

media_stream_t stream_of(uint32_t id, uint32_t direction, uint16_t local, uint16_t peer) {
  media_stream_t s;
  model_reset_media_stream(&s);
  s.valid = s.changed = 1;
  s.id = id;
  s.direction = direction;
  s.port = local;
  qz_sock_addr_construct_addr4_port(&s.peer, htonl(INADDR_LOOPBACK), peer);
  return s;
}

// The core's link, RTCP and Video components and the engine's client live
// for the whole program: the components have no teardown.
setup &link_up() {
  static setup s;
  static bool tried = false;
  if (tried) return s;
  tried = true;
  if (ploop_create() != ERROR_SUCCESS || !bench_engine_link_up("qzvfbXXXXXX", &s.engine)) return s;
  lipsync_t *ls = lipsync_create();
  if (!rtcp_init(ls, "Quorvane") || !video_init(ls)) return s;
  // The socket takes datagrams only from the stream's peer: the far end.
  s.far = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto far_port = static_cast<uint16_t>(free_udp_port());
  const auto local = static_cast<uint16_t>(free_udp_port());
  s.to.sin_family = AF_INET;
  s.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.to.sin_port = htons(far_port);
  if (bind(s.far, reinterpret_cast<sockaddr *>(&s.to), sizeof s.to) != 0) return s;
  static media_stream_t tx = stream_of(TX_ID, MEDIA_DIRECTION_TX, local, far_port);
  static media_stream_t rx = stream_of(RX_ID, MEDIA_DIRECTION_RX, local, far_port);
  static media_stream_t off;
  model_reset_media_stream(&off);
  phone_media_config_t config{};
  config.video_on = 1;
  config.audio_rx = config.audio_tx = &off;
  config.video_tx = &tx;
  config.video_rx = &rx;
  config.video_pc = &off;
  video_start(&config);
  s.to.sin_port = htons(local);
  s.ready = pcomms_is_connected(&s.engine);
  return s;
}

bool engine_frame(setup &s, uint8_t *frame) { return bench_engine_frame(&s.engine, frame, 80); }

bool far_datagram(setup &s, uint8_t *buffer, size_t size) {
  pollfd p{s.far, POLLIN, 0};
  return poll(&p, 1, 100) > 0 && recv(s.far, buffer, size, 0) > 0;
}

void run(benchmark::State &state, bool round_trip) {
  setup &s = link_up();
  if (!s.ready) {
    state.SkipWithError("the link or the components did not come up");
    return;
  }
  uint8_t packet[1200] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x51, 0xC0, 0xFF, 0xEE};
  std::vector<uint8_t> frame(PCOMMS_FRAME_SIZE);
  uint8_t back[2048];
  // The sockets open on the component's thread: until a packet comes through.
  bool through = false;
  for (int i = 0; i < 50 && !through; i++) {
    sendto(s.far, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&s.to), sizeof s.to);
    through = engine_frame(s, frame.data());
  }
  while (engine_frame(s, frame.data()) || far_datagram(s, back, sizeof back)) {
  }
  if (!through) {
    state.SkipWithError("no packet reached the engine");
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 20);
  int64_t lost = 0;
  uint16_t seq = 0;
  const uint64_t allocations_before = allocations.load();
  for (auto _ : state) {
    seq++;
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    const auto sent = std::chrono::steady_clock::now();
    sendto(s.far, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&s.to), sizeof s.to);
    if (!engine_frame(s, frame.data())) {
      lost++;
      continue;
    }
    if (round_trip) {
      frame[5] = TX_ID;
      pcomms_send(&s.engine, frame.data(), -1);
      pcomms_update(&s.engine);
      if (!far_datagram(s, back, sizeof back)) {
        lost++;
        continue;
      }
    }
    if (micros.size() < micros.capacity())
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
  }
  bench_report_latency(state, micros, lost, allocations.load() - allocations_before);
}

void BM_VideoToEngine(benchmark::State &state) { run(state, false); }
void BM_VideoToEngineAndBack(benchmark::State &state) { run(state, true); }
BENCHMARK(BM_VideoToEngine)->UseRealTime()->MinTime(2);
BENCHMARK(BM_VideoToEngineAndBack)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
