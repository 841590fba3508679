// pcomms frames per second from the core's side (server) to a receiving
// client thread, beside 1536-byte writes and reads on a bare socketpair,
// alone and with the readiness question a server's send asks.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/transport/pcomms.h"
#include "base/transport/pcomms_uds.h"

namespace {

constexpr int BATCH = 4096;

// Both ends live for the whole program: the back end has no teardown.
pcomms server_pc, client_pc;

// The sockets' folder goes at exit, so runs do not pile folders up in /tmp.
struct socket_folder {
  std::string path;
  ~socket_folder() {
    if (path.empty()) return;
    for (int i = 0; i < PCOMMS_UDS_SOCKETS; i++) unlink((path + "/quorvanev" + std::to_string(i)).c_str());
    rmdir(path.c_str());
  }
} folder;

bool link_up() {
  static bool done = false;
  if (done) return true;
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qzpcbXXXXXX";
  if (!mkdtemp(dir.data())) return false;
  folder.path = dir;
  pcomms_uds_params params{};
  for (int i = 0; i < PCOMMS_UDS_SOCKETS; i++)
    qz_sock_addr_construct_unix_path(&params.addresses[i], (dir + "/quorvanev" + std::to_string(i)).c_str());
  pcomms_create(&server_pc, "unix_domain_socket");
  pcomms_init(&server_pc, &params);
  pcomms_connect(&server_pc, 0);
  params.role = PCOMMS_UDS_ROLE_CLIENT;
  pcomms_create(&client_pc, "unix_domain_socket");
  pcomms_init(&client_pc, &params);
  for (int i = 0; i < 100 && !pcomms_is_connected(&client_pc); i++) pcomms_connect(&client_pc, 100);
  for (int i = 0; i < 100 && !pcomms_is_connected(&server_pc); i++) pcomms_connect(&server_pc, 100);
  done = pcomms_is_connected(&server_pc) && pcomms_is_connected(&client_pc);
  return done;
}

void BM_PcommsFrames(benchmark::State &state) {
  if (!link_up()) {
    state.SkipWithError("pcomms link did not come up");
    return;
  }
  std::vector<uint8_t> frame(PCOMMS_FRAME_SIZE, 0);
  frame[2] = 1;
  frame[4] = 80;
  for (auto _ : state) {
    std::atomic<int> received{0};
    std::thread reader([&] {
      std::vector<uint8_t> in(PCOMMS_FRAME_SIZE);
      // Sleeps until a socket has bytes, as the engine's receive loop does.
      pollfd wake{pcomms_uds_wake_descriptor(&client_pc), POLLIN, 0};
      while (received < BATCH) {
        poll(&wake, 1, 100);
        pcomms_update(&client_pc);
        while (pcomms_recv(&client_pc, in.data(), 3, 0) == ERROR_SUCCESS) received++;
      }
    });
    // The core's loop services the link between sends; a full pool waits for it.
    for (int i = 0; i < BATCH; i++)
      while (pcomms_send(&server_pc, frame.data(), 0) != ERROR_SUCCESS) pcomms_update(&server_pc);
    while (received < BATCH) pcomms_update(&server_pc);
    reader.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
}
BENCHMARK(BM_PcommsFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bare writes and reads; with `ask_readiness` the writer also asks a set of
// seven sockets whether any has something to read before each write, as a
// server's send must by the link's rules: the floor under pcomms' rate.
void socketpair_frames(benchmark::State &state, bool ask_readiness) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  int size = PCOMMS_UDS_SOCKET_BUFFER;
  for (int fd : sv) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  // The writer's own ends of seven idle pairs, as the server's data sockets.
  int idle[PCOMMS_UDS_SOCKETS][2];
  int readiness = epoll_create1(EPOLL_CLOEXEC);
  for (auto &pair : idle) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    epoll_event e{};
    e.events = EPOLLIN;
    epoll_ctl(readiness, EPOLL_CTL_ADD, pair[0], &e);
  }
  std::vector<uint8_t> frame(PCOMMS_FRAME_SIZE, 0);
  for (auto _ : state) {
    std::thread reader([&] {
      std::vector<uint8_t> in(PCOMMS_FRAME_SIZE);
      for (int i = 0; i < BATCH; i++) {
        size_t got = 0;
        while (got < in.size()) {
          ssize_t n = read(sv[1], in.data() + got, in.size() - got);
          if (n <= 0) return;
          got += static_cast<size_t>(n);
        }
      }
    });
    for (int i = 0; i < BATCH; i++) {
      if (ask_readiness) {
        epoll_event events[PCOMMS_UDS_SOCKETS];
        benchmark::DoNotOptimize(epoll_wait(readiness, events, PCOMMS_UDS_SOCKETS, 0));
      }
      size_t sent = 0;
      while (sent < frame.size()) {
        ssize_t n = write(sv[0], frame.data() + sent, frame.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    reader.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
  close(sv[0]);
  close(sv[1]);
  for (auto &pair : idle) {
    close(pair[0]);
    close(pair[1]);
  }
  close(readiness);
}

void BM_SocketpairFrames(benchmark::State &state) { socketpair_frames(state, false); }
BENCHMARK(BM_SocketpairFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocketpairFramesAskingReadiness(benchmark::State &state) { socketpair_frames(state, true); }
BENCHMARK(BM_SocketpairFramesAskingReadiness)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
