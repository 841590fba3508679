// Video RTCP from the network to the engine through the RTCP component:
// one PLI at a time from a loopback UDP far end to the component's socket,
// forwarded over the real video link to a pcomms client playing the engine.
// Reports packets per second, the 99th percentile of the time from sendto
// to the engine's frame, and heap allocations per packet. The transport
// alone is bench/pcomms_bench.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/lipsync/lipsync.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/transport/pcomms.h"
#include "base/transport/pcomms_uds.h"
#include "bench/allocation_counter.h"
#include "bench/engine_link.h"
#include "phone/common/model/model.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/phone_media.h"
#include "tests/support/free_port.h"

namespace {

struct setup {
  pcomms engine{};
  int far = -1;
  sockaddr_in to{};
  bool ready = false;
};

// The core's link and RTCP component and the engine's client live for the
// whole program: the component has no teardown.
setup &link_up() {
  static setup s;
  static bool tried = false;
  if (tried) return s;
  tried = true;
  if (!bench_engine_link_up("qzrfbXXXXXX", &s.engine)) return s;
  if (!rtcp_init(lipsync_create(), "Quorvane")) return s;
  // The component takes RTCP only from the stream's peer: the far end
  // sends from the peer's RTCP port.
  s.far = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto far_port = static_cast<uint16_t>(free_udp_port());
  const auto local = static_cast<uint16_t>(free_udp_port());
  s.to.sin_family = AF_INET;
  s.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.to.sin_port = htons(far_port);
  if (bind(s.far, reinterpret_cast<sockaddr *>(&s.to), sizeof s.to) != 0) return s;
  media_stream_t tx;
  model_reset_media_stream(&tx);
  tx.valid = 1;
  tx.id = 21;
  tx.direction = MEDIA_DIRECTION_TX;
  tx.port = static_cast<uint16_t>(local - 1);
  qz_sock_addr_construct_addr4_port(&tx.peer, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(far_port - 1));
  if (!rtcp_add(RTCP_SOURCE_VIDEO, &tx, 0x1111, 90000)) return s;
  s.to.sin_family = AF_INET;
  s.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.to.sin_port = htons(local);
  s.ready = pcomms_is_connected(&s.engine);
  return s;
}

bool engine_frame(setup &s, uint8_t *frame) { return bench_engine_frame(&s.engine, frame, 81); }

void BM_VideoRtcpToEngine(benchmark::State &state) {
  setup &s = link_up();
  if (!s.ready) {
    state.SkipWithError("the link or the RTCP component did not come up");
    return;
  }
  const uint8_t pli[12] = {0x81, 206, 0, 2, 0xFA, 0x2E, 0xE0, 0xD0, 0x11, 0x11, 0x22, 0x22};
  std::vector<uint8_t> frame(PCOMMS_FRAME_SIZE);
  // The socket opens on the component's thread: until a PLI comes through.
  bool through = false;
  for (int i = 0; i < 50 && !through; i++) {
    sendto(s.far, pli, sizeof pli, 0, reinterpret_cast<sockaddr *>(&s.to), sizeof s.to);
    through = engine_frame(s, frame.data());
  }
  while (engine_frame(s, frame.data())) {
  }
  if (!through) {
    state.SkipWithError("no PLI reached the engine");
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 20);
  int64_t lost = 0;
  const uint64_t allocations_before = allocations.load();
  for (auto _ : state) {
    const auto sent = std::chrono::steady_clock::now();
    sendto(s.far, pli, sizeof pli, 0, reinterpret_cast<sockaddr *>(&s.to), sizeof s.to);
    if (!engine_frame(s, frame.data())) {
      lost++;
      continue;
    }
    if (micros.size() < micros.capacity())
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
  }
  bench_report_latency(state, micros, lost, allocations.load() - allocations_before);
}
BENCHMARK(BM_VideoRtcpToEngine)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
