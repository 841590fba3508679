#pragma once
// The core's video link in a private run-time folder with a pcomms client
// playing the video engine, and the latency report of the benchmarks that
// send media through it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/qzc/os/qz_sock_addr.h"
#include "base/transport/pcomms.h"
#include "base/transport/pcomms_uds.h"
#include "phone/media/phone_media.h"

// Creates the core's link and connects `engine` to it; `name` is the
// folder's template under TMPDIR (ending in XXXXXX). False when either
// side did not come up.
inline bool bench_engine_link_up(const char *name, pcomms *engine) {
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
  if (!mkdtemp(dir.data())) return false;
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  if (phone_pcomms_create() != ERROR_SUCCESS) return false;
  pcomms_uds_params params{};
  params.role = PCOMMS_UDS_ROLE_CLIENT;
  for (int i = 0; i < PCOMMS_UDS_SOCKETS; i++)
    qz_sock_addr_construct_unix_path(&params.addresses[i], (dir + "/quorvane/quorvanev" + std::to_string(i)).c_str());
  pcomms_create(engine, "unix_domain_socket");
  pcomms_init(engine, &params);
  for (int i = 0; i < 100 && !pcomms_is_connected(engine); i++) pcomms_connect(engine, 100);
  return pcomms_connect(phone_pcomms_context(), 10000) == ERROR_SUCCESS;
}

// Waits up to 100 ms for one frame of `type` on the engine's RTP/RTCP socket.
inline bool bench_engine_frame(pcomms *engine, uint8_t *frame, uint8_t type) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  do {
    pcomms_update(engine);
    if (pcomms_recv(engine, frame, 3, 1) == ERROR_SUCCESS && frame[4] == type) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Packets per second, the median and 99th percentile of `micros`, the
// packets lost and the heap allocations per packet.
inline void bench_report_latency(benchmark::State &state, std::vector<double> &micros, int64_t lost,
                                 uint64_t allocated) {
  state.SetItemsProcessed(state.iterations());
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocated) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
