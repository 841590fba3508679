// The core's HTTP client through the service tunnel, in a network namespace
// of its own: the real engine and the stack's tunnel interface reach the
// stand-in tunnel server over real TCP on loopback, whose inner packets go to
// a TUN device; nginx listens behind it on 169.254.10.1. What the client
// receives must hash as curl's direct download of the same resource does.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cmdline/cmdline.h"
#include "base/qzloop/qzloop.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/net/http/http.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnel/tunnel.h"
#include "phone/net/tunnel/tunnel_capture.h"
#include "phone/net/tunnel/tunnel_queue.h"
#include "phone/net/tunnel/tunnel_resets.h"
#include "tests/integration/qzinki/tun_stack.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki_environment.h"
#include "tests/support/test_process.h"

namespace {

constexpr const char *BEHIND_TUNNEL = "169.254.10.1";

[[maybe_unused]] auto *const env = ::testing::AddGlobalTestEnvironment(new test_pki_environment);

std::atomic<int> connected_events;
void on_tunnel_event(int event) {
  if (event == TUNNEL_EVENT_CONNECTED) connected_events++;
}

std::string hex_sha256(EVP_MD_CTX *md) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, digest, &length);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; i++) out += {digits[digest[i] >> 4], digits[digest[i] & 15]};
  return out;
}

std::string file_sha256(const std::string &path) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::ifstream f(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (f.read(block.data(), static_cast<std::streamsize>(block.size())) || f.gcount() > 0)
    EVP_DigestUpdate(md, block.data(), static_cast<size_t>(f.gcount()));
  std::string out = hex_sha256(md);
  EVP_MD_CTX_free(md);
  return out;
}

// The chunk callback has no argument of its own.
EVP_MD_CTX *chunk_hash;
char chunk_buffer[65536];
int64_t chunk_bytes;
bool hash_chunk(size_t length, int64_t) {
  EVP_DigestUpdate(chunk_hash, chunk_buffer, length);
  chunk_bytes += static_cast<int64_t>(length);
  return true;
}

// A stream of the stack through tunnel 0 on a loop of the test's own.
struct tunnelled_stream {
  qzloop *loop = nullptr;
  qzloop_luff *luff = nullptr;
  bool connected = false, failed = false;
  std::string received;

  tunnelled_stream(qzloop *l, const char *address, uint16_t port) : loop(l) {
    qz_sock_addr to;
    qz_sock_addr_construct_addr4_port(&to, inet_addr(address), port);
    tunnel_queue_target target{0, TUNNEL_PACKET_DATA};
    EXPECT_EQ(net_create_luff_tcp(loop, nullptr, &to, nullptr, &target, &luff), ERROR_SUCCESS);
    if (luff) qzloop_luff_set_callbacks(luff, on_read, nullptr, on_event, this);
  }
  ~tunnelled_stream() {
    if (luff) qzloop_luff_destroy(luff);
  }
  static void on_event(qzloop_luff *, int event, void *arg) {
    auto *s = static_cast<tunnelled_stream *>(arg);
    if (event == QZLOOP_LUFF_EVENT_CONNECTED) s->connected = true;
    if (event == QZLOOP_LUFF_EVENT_ERROR) s->failed = true;
  }
  static void on_read(qzloop_luff *l, void *arg) {
    char buffer[4096];
    size_t n = 0;
    while (qzloop_luff_read(l, buffer, sizeof buffer, &n) == ERROR_SUCCESS && n > 0)
      static_cast<tunnelled_stream *>(arg)->received.append(buffer, n);
  }
};

// Every IPv4 packet the kernel writes to the TUN device, as it passes.
int tap_device(const char *name) {
  int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_ALL);
  a.sll_ifindex = static_cast<int>(if_nametoindex(name));
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The acknowledgement number of the last TCP segment from the given port
// that the tap saw.
bool last_acknowledgement(int tap, uint16_t from_port, uint32_t *ack) {
  bool found = false;
  uint8_t p[2048];
  ssize_t n;
  while ((n = recv(tap, p, sizeof p, 0)) > 0) {
    if (n < 40 || p[0] != 0x45 || p[9] != 6 || ((p[22] << 8) | p[23]) == 0) continue;
    if (((p[20] << 8) | p[21]) != from_port || !(p[33] & 0x10)) continue;
    *ack = (uint32_t(p[28]) << 24) | (uint32_t(p[29]) << 16) | (uint32_t(p[30]) << 8) | p[31];
    found = true;
  }
  return found;
}

class TunnelPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!getenv("QZ_PRIVATE_NETNS")) return;  // the outer run only starts the inner one
    ASSERT_TRUE(tunnel_create(on_tunnel_event));
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    ASSERT_TRUE(model_create_read_id_only());
    ASSERT_TRUE(pki && pki->ok);
    static std::string ca = pki->ca, cert = pki->server_cert, key = pki->server_key;
    static char program[] = "tunnel_path_test", ca_option[] = "--service-ca-file",
                cert_option[] = "--client-cert-file", key_option[] = "--client-key-file";
    char *args[] = {program, ca_option, ca.data(), cert_option, cert.data(), key_option, key.data()};
    ASSERT_EQ(cmdline_parse(7, args), ERROR_SUCCESS);
  }

  void TearDown() override {
    if (!getenv("QZ_PRIVATE_NETNS")) return;
    if (http_made) http_destroy();
    tunnel_stop();
    for (int i = 0; i < 200 && !tunnel_disconnected(); i++) qzloop_step(ploop_get(), 10);
    server.reset();
  }

  // The stand-in tunnel server with its TUN device and the tunnel up
  // through it.
  void connect(const std::vector<std::string> &faults = {}, uint16_t evsip_port = 5060,
               int64_t transport = TUNNEL_TRANSPORT_REAL_TCP) {
    std::vector<std::string> args = {"/usr/bin/python3", QZ_SOURCE_DIR "/tools/service/tunnel_server.py", "--tun",
                                     "qzt0"};
    if (transport == TUNNEL_TRANSPORT_UDP) args.push_back("--udp");
    args.insert(args.end(), faults.begin(), faults.end());
    server = std::make_unique<test_process>(args);
    ASSERT_TRUE(server->wait_for("\"listening\"", 200)) << server->output;
    int port = tunnel_port = atoi(server->output.c_str() + server->output.find("\"port\": ") + 8);
    tunnel_selector selector{};
    selector.count = 1;
    selector.order[0] = transport;
    tunnel_port_setting &ports = transport == TUNNEL_TRANSPORT_UDP ? selector.ports.udp : selector.ports.real_tcp;
    ports.count = 1;
    ports.ports[0] = static_cast<uint16_t>(port);
    ASSERT_TRUE(tunnel_init(inet_addr("169.254.192.192"), inet_addr("255.255.255.252"), inet_addr("169.254.192.193"),
                            inet_addr("127.0.0.1"), inet_addr("127.0.0.1"), &selector, 9, nullptr, 0, "path-client",
                            evsip_port));
    ASSERT_TRUE(run_until([] { return tunnel_is_connected(); }, 20)) << server->output;
    ASSERT_NE(net_get_qzink_stack(), nullptr);
  }

  // nginx behind the tunnel and the HTTP client.
  void serve() {
    nginx = std::make_unique<nginx_server>(*pki, BEHIND_TUNNEL);
    ASSERT_TRUE(nginx->ok);
    ASSERT_TRUE(http_made = http_create());
  }

  // Steps the phone loop, keeping the tunnel server's output drained.
  bool run_until(const std::function<bool()> &done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      qzloop_step(ploop_get(), 10);
      server->pump(0);
      // Every inner packet is a line: keep only the tail.
      if (server->output.size() > (1u << 20)) {
        saw_drops = saw_drops || server->output.find("\"inner_dropped\"") != std::string::npos;
        server->output.erase(0, server->output.size() - 4096);
      }
    }
    return done();
  }
  bool finished(int seconds) {
    return run_until([] { return http_request_get_status() != HTTP_STATUS_IN_PROGRESS; }, seconds);
  }

  // A file of pseudo-random bytes under nginx's root.
  void make_file(const std::string &name, size_t size) {
    std::string data(size, 0);
    uint64_t x = 0x9e3779b97f4a7c15ull ^ size;
    for (size_t i = 0; i < size; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      memcpy(&data[i], &x, std::min<size_t>(8, size - i));
    }
    write_file(nginx->www + "/" + name, data);
  }

  // curl's direct download through the kernel, its SHA-256.
  std::string direct(const std::string &url, const std::vector<std::string> &extra = {}) {
    std::string target = folder.path + "/direct";
    std::vector<std::string> args = {"curl", "-sf", "--max-time", "120", "-o", target};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    std::string out;
    EXPECT_TRUE(test_run(args, &out)) << url << ": " << out;
    return file_sha256(target);
  }

  std::string plain_url(const std::string &path) {
    return "http://" + std::string(BEHIND_TUNNEL) + ":" + std::to_string(nginx->port) + path;
  }

  // The client's download in chunks through the tunnel, its SHA-256.
  std::string through_tunnel(uint16_t port, const std::string &path, int64_t *bytes, int seconds = 240) {
    qz_sock_addr a;
    qz_sock_addr_construct_addr4_port(&a, inet_addr(BEHIND_TUNNEL), port);
    chunk_hash = EVP_MD_CTX_new();
    EVP_DigestInit_ex(chunk_hash, EVP_sha256(), nullptr);
    chunk_bytes = 0;
    EXPECT_TRUE(http_get_with_callback(&a, true, path.c_str(), chunk_buffer, sizeof chunk_buffer, hash_chunk));
    EXPECT_TRUE(finished(seconds)) << path;
    EXPECT_EQ(http_request_get_status(), HTTP_STATUS_COMPLETED)
        << path << ": " << http_request_get_error_str(http_request_get_error());
    std::string out = hex_sha256(chunk_hash);
    EVP_MD_CTX_free(chunk_hash);
    *bytes = chunk_bytes;
    return out;
  }

  temp_dir folder{"qz_tunnel_http"};
  std::unique_ptr<test_process> server;
  std::unique_ptr<nginx_server> nginx;
  bool http_made = false;
  int tunnel_port = 0;
  bool saw_drops = false;
};

TEST_F(TunnelPath, LargeChunkedAndTlsBodiesMatchADirectDownload) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  connect();
  if (!HasFatalFailure()) serve();
  if (HasFatalFailure()) return;
  constexpr size_t BIG = 100u << 20, PACKED = 8u << 20, SECURE = 16u << 20;
  make_file("big.bin", BIG);
  make_file("packed.bin", PACKED);
  std::string packed;
  ASSERT_TRUE(test_run({"gzip", "-1", "-k", nginx->www + "/packed.bin"}, &packed)) << packed;
  ASSERT_EQ(rename((nginx->www + "/packed.bin.gz").c_str(), (nginx->www + "/unzip/packed.bin.gz").c_str()), 0);
  make_file("secure.bin", SECURE);

  // A plain body with its length.
  int64_t bytes = 0;
  std::string got = through_tunnel(nginx->port, "/big.bin", &bytes);
  EXPECT_EQ(bytes, static_cast<int64_t>(BIG));
  EXPECT_EQ(got, direct(plain_url("/big.bin")));
  // A chunked body: nginx unpacks it on the fly.
  got = through_tunnel(nginx->port, "/unzip/packed.bin", &bytes);
  EXPECT_EQ(bytes, static_cast<int64_t>(PACKED));
  EXPECT_EQ(got, direct(plain_url("/unzip/packed.bin")));
  // A TLS body, the server's certificate checked against its name.
  std::vector<char> body(SECURE + 1);
  qz_sock_addr a;
  qz_sock_addr_construct_addr4_port(&a, inet_addr(BEHIND_TUNNEL), nginx->tls_port);
  ASSERT_TRUE(https_get(&a, "localhost", true, "/secure.bin", body.data(), body.size()));
  ASSERT_TRUE(finished(120));
  ASSERT_EQ(http_request_get_status(), HTTP_STATUS_COMPLETED)
      << http_request_get_error_str(http_request_get_error());
  ASSERT_EQ(http_response_get_received(), static_cast<int64_t>(SECURE));
  write_file(folder.path + "/secure", std::string(body.data(), SECURE));
  std::string port = std::to_string(nginx->tls_port);
  EXPECT_EQ(file_sha256(folder.path + "/secure"),
            direct("https://localhost:" + port + "/secure.bin",
                   {"--cacert", pki->ca, "--resolve", "localhost:" + port + ":" + BEHIND_TUNNEL}));
}

TEST_F(TunnelPath, ABodyArrivesWholeThoughOnePacketInAHundredIsLost) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  connect({"--tun-drop-share", "0.01", "--seed", "7"});
  if (!HasFatalFailure()) serve();
  if (HasFatalFailure()) return;
  constexpr size_t SIZE = 10u << 20;
  make_file("lossy.bin", SIZE);
  int64_t bytes = 0;
  std::string got = through_tunnel(nginx->port, "/lossy.bin", &bytes);
  EXPECT_EQ(bytes, static_cast<int64_t>(SIZE));
  EXPECT_EQ(got, direct(plain_url("/lossy.bin")));
  EXPECT_TRUE(saw_drops || server->output.find("\"inner_dropped\"") != std::string::npos);
}

// A 64 MB upload through the UDP tunnel, on 16 connections at once, to a
// tunnel server that reads its socket at 8 MB/s: the connections' windows
// (64 KB each) add up to more than the tunnel's send window (512 KB), which
// fills again and again. Each time the sender is held back (the queues fill,
// the stack stops reading from its sockets) instead of the tunnel being
// reset. The kernel's sockets behind the tunnel get every byte.
TEST_F(TunnelPath, A64MbUploadToASlowlyReadingTunnelServerHoldsTheSenderBack) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  constexpr size_t STREAMS = 16, EACH = 4u << 20, TOTAL = STREAMS * EACH;
  constexpr int SECONDS = 200;
  connect({"--quiet", "--read-rate", "8000000"}, 5060, TUNNEL_TRANSPORT_UDP);
  if (HasFatalFailure()) return;
  uint16_t port = 0;
  int listener = qzinki_bench::kernel_listener(&port);
  ASSERT_GE(listener, 0);
  // Each connection read to its end on a thread of its own.
  std::atomic<size_t> received{0};
  std::atomic<int> ended{0};
  std::vector<std::string> digests(STREAMS);
  std::vector<std::thread> readers;
  std::thread acceptor([&] {
    for (size_t i = 0; i < STREAMS; i++) {
      int c = qzinki_bench::accept_within(listener, 20000);
      if (c < 0) break;
      readers.emplace_back([&, c, i] {
        qzinki_bench::set_timeouts(c, 30);
        qzinki_bench::sha256 h;
        std::vector<uint8_t> buffer(1 << 16);
        size_t got = 0;
        ssize_t n;
        while (got < EACH && (n = recv(c, buffer.data(), buffer.size(), 0)) > 0) {
          h.add(buffer.data(), static_cast<size_t>(n));
          got += static_cast<size_t>(n);
          received += static_cast<size_t>(n);
        }
        digests[i] = h.hex();
        close(c);
        ended++;
      });
    }
  });

  log_capture log(DEBUG_LEVEL_WARNING);
  log.raise(DEBUG_PTUNNEL, DEBUG_LEVEL_DEBUG);
  int connected_before = connected_events;
  auto began = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<tunnelled_stream>> up;
    for (size_t i = 0; i < STREAMS; i++) up.push_back(std::make_unique<tunnelled_stream>(ploop_get(), BEHIND_TUNNEL, port));
    auto all = [&](auto test) {
      for (auto &u : up)
        if (!test(*u)) return false;
      return true;
    };
    ASSERT_TRUE(run_until([&] { return all([](tunnelled_stream &u) { return u.connected || u.failed; }); }, 20));
    ASSERT_TRUE(all([](tunnelled_stream &u) { return u.connected; }));
    std::vector<uint8_t> pattern(EACH);
    qzinki_bench::fill_pattern(pattern.data(), EACH, 0);
    std::vector<size_t> sent(STREAMS, 0);
    // Written as each stream takes it: a refused write waits for the loop.
    ASSERT_TRUE(run_until(
        [&] {
          bool done = true;
          for (size_t i = 0; i < STREAMS; i++) {
            size_t w = 0;
            while (sent[i] < EACH && !up[i]->failed &&
                   qzloop_luff_write(up[i]->luff, pattern.data() + sent[i], EACH - sent[i], &w) == ERROR_SUCCESS && w)
              sent[i] += w;
            done = done && (sent[i] == EACH || up[i]->failed);
          }
          return done;
        },
        SECONDS));
    ASSERT_TRUE(all([](tunnelled_stream &u) { return !u.failed; }));
    EXPECT_TRUE(run_until([&] { return ended == static_cast<int>(STREAMS); }, SECONDS)) << received << " of " << TOTAL;
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  acceptor.join();
  for (auto &r : readers) r.join();
  close(listener);
  EXPECT_EQ(received, TOTAL);
  std::string expected = qzinki_bench::pattern_digest(EACH);
  for (const std::string &d : digests) EXPECT_EQ(d, expected);
  // The window was full, and the tunnel was never reset.
  EXPECT_GT(log.count("Send window full, holding data"), 0);
  EXPECT_EQ(log.count("would exceed window size"), 0);
  EXPECT_EQ(log.count("Send window shut for"), 0);
  EXPECT_EQ(log.count("Sending a RST"), 0);
  EXPECT_EQ(connected_events, connected_before);
  EXPECT_TRUE(tunnel_is_connected());
  EXPECT_EQ(server->output.find("\"rst_received\""), std::string::npos);
  printf("64 MB uploaded through the tunnel on %zu connections in %lld ms (%.1f MB/s); the window filled %d times\n",
         STREAMS, static_cast<long long>(took.count()), TOTAL / 1048576.0 / (took.count() / 1000.0),
         log.count("Send window full, holding data"));
}

TEST_F(TunnelPath, TheSignallingResetEndsAnIdleConnectionAtItsLatestSequence) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  uint16_t port = 0;
  int listener = qzinki_bench::kernel_listener(&port);
  ASSERT_GE(listener, 0);
  connect({}, port);
  if (HasFatalFailure()) return;

  // Nothing of the signalling connection seen yet.
  EXPECT_FALSE(tunnel_reset_evsip_connection());
  int tap = tap_device("qzt0");
  ASSERT_GE(tap, 0) << strerror(errno);
  {
    // A SYN nobody answers (the namespace forwards nothing): still connecting.
    tunnelled_stream pending(ploop_get(), "169.254.10.2", port);
    run_until([] { return false; }, 1);
    EXPECT_FALSE(pending.connected);
    EXPECT_FALSE(tunnel_reset_evsip_connection());
  }
  // The stream is closed by a callback of the loop: until that has run, the
  // stack may send the unanswered SYN again (its first retry is due just
  // now), after the signalling connection's SYN, and the tunnel would then
  // follow the abandoned connection.
  bool closed = false;
  ASSERT_EQ(qzloop_callback_schedule(ploop_get(), [](void *flag) { *static_cast<bool *>(flag) = true; }, &closed),
            ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return closed; }, 10));

  tunnelled_stream signalling(ploop_get(), BEHIND_TUNNEL, port);
  ASSERT_TRUE(run_until([&] { return signalling.connected; }, 10));
  int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  size_t written = 0;
  ASSERT_EQ(qzloop_luff_write(signalling.luff, "REGISTER", 8, &written), ERROR_SUCCESS);
  char got[64] = {};
  timeval limit{5, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(recv(peer, got, sizeof got, 0), 8);
  ASSERT_EQ(send(peer, "200 OK", 6, 0), 6);
  ASSERT_TRUE(run_until([&] { return signalling.received == "200 OK"; }, 10));
  run_until([] { return false; }, 1);  // idle: every segment acknowledged
  uint32_t latest = 0;
  ASSERT_TRUE(last_acknowledgement(tap, port, &latest));
  close(tap);

  // An older acknowledgement arriving late must not take the reset's
  // sequence back: the kernel takes a reset only at exactly the next
  // sequence it expects.
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  ASSERT_EQ(getpeername(peer, reinterpret_cast<sockaddr *>(&mine), &length), 0);
  uint8_t stale[40] = {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6};
  inet_pton(AF_INET, BEHIND_TUNNEL, stale + 12);
  inet_pton(AF_INET, "169.254.192.192", stale + 16);
  uint8_t *tcp = stale + 20;
  uint32_t older = latest - 1000;
  tcp[0] = static_cast<uint8_t>(port >> 8), tcp[1] = static_cast<uint8_t>(port);
  memcpy(tcp + 2, &mine.sin_port, 2);  // network order already
  tcp[8] = static_cast<uint8_t>(older >> 24), tcp[9] = static_cast<uint8_t>(older >> 16);
  tcp[10] = static_cast<uint8_t>(older >> 8), tcp[11] = static_cast<uint8_t>(older);
  tcp[12] = 5 << 4;
  tcp[13] = 0x10;
  tunnel_resets_watch_incoming(stale, sizeof stale);

  EXPECT_TRUE(tunnel_reset_evsip_connection());
  errno = 0;
  EXPECT_EQ(recv(peer, got, sizeof got, 0), -1);
  EXPECT_EQ(errno, ECONNRESET) << strerror(errno);
  close(peer);
  close(listener);

  // The exit handler: three signalling resets, then three of the tunnel,
  // 10 ms apart.
  log_capture log(DEBUG_LEVEL_INFO);
  auto began = std::chrono::steady_clock::now();
  tunnel_resets_at_exit();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(log.count("Reset EVSIP"), 3);
  EXPECT_EQ(log.count("Reset Tunnel"), 3);
  EXPECT_GE(took, std::chrono::milliseconds(60));
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(TunnelPath, NothingInsideAnswersOnPort22AndANewCaptureReplacesTheOld) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  connect();
  if (HasFatalFailure()) return;
  std::string first = folder.path + "/first.pcap", second = folder.path + "/second.pcap";
  ASSERT_TRUE(tunnel_debug_pcap_start(first.c_str(), 1 << 20));

  // A connect from the kernel's side to the client's stack on the SSH port
  // is refused, and nothing behind the client takes it.
  size_t inner_before = server->output.size();
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(22);
  to.sin_addr.s_addr = inet_addr("169.254.192.192");
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  pollfd p{s, POLLOUT, 0};
  ASSERT_TRUE(run_until([&] { return poll(&p, 1, 0) == 1; }, 10)) << server->output;
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
  EXPECT_EQ(error, ECONNREFUSED) << strerror(error);
  close(s);
  // The answer that came out of the tunnel is ICMP (port unreachable).
  run_until([] { return false; }, 1);
  bool icmp = false;
  for (size_t at = server->output.find("\"head\": \"", inner_before); at != std::string::npos;
       at = server->output.find("\"head\": \"", at + 1))
    icmp = icmp || server->output.compare(at + 9 + 18, 2, "01") == 0;
  EXPECT_TRUE(icmp) << server->output.substr(inner_before);

  // A second start closes the first file whole and captures into its own.
  int64_t first_bytes = 0;
  ASSERT_TRUE(tunnel_debug_pcap_active(&first_bytes));
  ASSERT_GT(first_bytes, 24);
  ASSERT_TRUE(tunnel_debug_pcap_start(second.c_str(), 1 << 20));
  struct stat st{};
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  off_t first_size = st.st_size;
  EXPECT_GE(first_size, first_bytes);
  s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
  run_until([&] { return poll(&p, 1, 0) == 1; }, 10);
  close(s);
  run_until([] { return false; }, 1);
  int64_t second_bytes = 0;
  EXPECT_TRUE(tunnel_debug_pcap_active(&second_bytes));
  EXPECT_GT(second_bytes, 24);
  tunnel_debug_pcap_stop();
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, first_size) << "the first capture grew after the second began";
  for (const std::string &file : {first, second}) {
    std::string out;
    EXPECT_TRUE(test_run({"tshark", "-r", file, "-T", "fields", "-e", "tcp.srcport"}, &out)) << out;
    EXPECT_NE(out.find("\n" + std::to_string(tunnel_port)), std::string::npos) << file << ": " << out;
  }
}

}  // namespace
