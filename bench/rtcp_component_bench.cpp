// Per-packet receive accounting of the RTCP component (under its lock,
// uncontended) beside the runtime's RFC 3550 receiver statistics.
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include "base/lipsync/lipsync.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/rtcp/rtcp.h"
#include "phone/common/model/model.h"
#include "phone/media/components/rtcp/rtcp_component.h"

namespace {

bool component_ready() {
  static bool ready = [] {
    if (!rtcp_init(lipsync_create(), "Quorvane")) return false;
    media_stream_t s;
    model_reset_media_stream(&s);
    s.valid = 1;
    s.id = 1;
    s.direction = MEDIA_DIRECTION_RX;
    s.port = 47000;
    qz_sock_addr_construct_addr4_port(&s.peer, htonl(INADDR_LOOPBACK), 47100);
    return rtcp_add(RTCP_SOURCE_VIDEO, &s, 0x1234, 90000);
  }();
  return ready;
}

void BM_rtcp_update_received(benchmark::State &state) {
  if (!component_ready()) {
    state.SkipWithError("RTCP component did not start");
    return;
  }
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    rtcp_update_received(RTCP_SOURCE_VIDEO, 0x1234, seq++, ts, 1200);
    ts += 3000;
  }
}
BENCHMARK(BM_rtcp_update_received);

void BM_rtcp_recv_stats_update_rtp(benchmark::State &state) {
  rtcp_recv_stats_t stats{};
  rtcp_recv_stats_reset(&stats, 90000);
  rtp_header_t h{};
  h.ssrc = 0x1234;
  for (auto _ : state) {
    rtcp_recv_stats_update_rtp(&stats, &h, false);
    h.sequence_number++;
    h.timestamp += 3000;
  }
}
BENCHMARK(BM_rtcp_recv_stats_update_rtp);

}  // namespace

BENCHMARK_MAIN();
