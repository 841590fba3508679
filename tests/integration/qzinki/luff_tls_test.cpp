// TLS over the stack's TCP luff, against Python's TLS server behind the TUN
// device: the peer sees the stack's address, verification of the peer's
// address holds, and sessions resume apart from direct connections.
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/qzinki/qzinki_luff.h"
#include "base/qzloop/cache.h"
#include "base/qzloop/qzloop_socket.h"
#include "base/qzloop/qzloop_tls.h"
#include "tests/integration/qzinki/tun_stack.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_process.h"

using namespace qzinki_bench;

namespace {

// Answers each connection's first line with the peer's address, then closes.
constexpr const char *SERVER = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
s = socket.socket()
s.bind((sys.argv[1], 0))
s.listen(8)
print("port", s.getsockname()[1], flush=True)
while True:
    c, a = s.accept()
    c.settimeout(10)
    try:
        t = ctx.wrap_socket(c, server_side=True)
        line = t.recv(100)
        t.sendall(b"peer=" + a[0].encode() + b" got=" + line)
        t.close()
    except Exception as e:
        print("failed", e, flush=True)
        c.close()
)";

// Runs the script above as a child process and learns its port from the first line it prints. The
// port stays 0 if no line arrives, which tests must check before connecting.
struct tls_server : test_process {
  uint16_t port = 0;
  tls_server(const std::string &cert, const std::string &key)
      : test_process({"python3", "-c", SERVER, SERVER_ADDRESS, cert, key}) {
    // For the output "port 40001\n" the search gives 0, adding 5 skips "port ", and atoi stops at
    // the line break with 40001.
    if (wait_for("\n")) port = static_cast<uint16_t>(atoi(output.c_str() + output.find("port ") + 5));
  }
};

struct exchange {
  bool failed = false, connected = false, ended = false, resumed = false;
  std::string reply;
  std::string dest_id;
};

// Sends the request line from inside the connected event, so the server has something to answer.
// The argument is the exchange record that talk() owns.
void on_event(qzloop_luff *l, int event, void *arg) {
  auto *x = static_cast<exchange *>(arg);
  if (event == QZLOOP_LUFF_EVENT_ERROR) x->failed = true;
  if (event != QZLOOP_LUFF_EVENT_CONNECTED) return;
  x->connected = true;
  size_t w = 0;
  qzloop_luff_write(l, "hello\n", 6, &w);
}

// Reads until an error or an empty read, keeping the bytes before looking at the error, so the
// reply survives even if the close comes with it.
void on_read(qzloop_luff *l, void *arg) {
  auto *x = static_cast<exchange *>(arg);
  char buffer[256];
  for (;;) {
    size_t n = 0;
    error_code err = qzloop_luff_read(l, buffer, sizeof buffer, &n);
    x->reply.append(buffer, n);
    if (err == ERROR_NOT_CONNECTED) x->ended = true;
    if (err || n == 0) return;
  }
}

// One TLS exchange over the given inner stream, which the TLS luff owns.
exchange talk(qzloop *loop, qzloop_luff *inner, cache *sessions) {
  exchange x;
  char id[128] = {};
  // Asked of the inner stream before it is handed over, since the TLS luff owns it from then on.
  qzloop_luff_get_dest_id(inner, id, sizeof id);
  x.dest_id = id;
  qzloop_luff_tls_client_params p{};
  p.inner = inner;
  p.context = qz_tls_system();
  p.owns_inner = true;
  p.session_cache = sessions;
  qzloop_luff *tls = nullptr;
  if (qzloop_luff_tls_create_client2(loop, &p, &tls) != ERROR_SUCCESS) {
    // When creation fails the inner stream has not changed hands, so it is destroyed here instead
    // of through the TLS luff.
    qzloop_luff_destroy(inner);
    x.failed = true;
    return x;
  }
  qzloop_luff_set_callbacks(tls, on_read, nullptr, on_event, &x);
  run_loop_until(
      loop, [&] { return x.failed || x.ended || x.reply.find('\n') != std::string::npos; }, 10000);
  // Must be read before the luff is destroyed; resumed keeps its false if the call does not set
  // it.
  qzloop_luff_get_bool_parameter(tls, QZLOOP_LUFF_BOOL_TLS_RESUMED, &x.resumed);
  // The callbacks hold a pointer to the local x, so the luff has to go before this function
  // returns.
  qzloop_luff_destroy(tls);
  return x;
}

// Gives a luff that runs through the stack, or null after a recorded failure. The caller owns it
// until talk() takes it.
qzloop_luff *tunnelled(qzloop *loop, qzink_stack *stack, uint16_t port) {
  qz_sock_addr to;
  qz_sock_addr_construct_addr4_port(&to, ip(SERVER_ADDRESS), port);
  qzloop_luff *l = nullptr;
  EXPECT_EQ(qzloop_luff_qzinki_tcp_create_client(loop, stack, &l, nullptr, &to, nullptr, nullptr), ERROR_SUCCESS);
  return l;
}

TEST(QzinkiLuffTls, TunnelledTlsVerifiesItsPeerAndResumesApartFromDirectOnes) {
  START_BENCH(b);
  test_pki pki;
  ASSERT_TRUE(pki.ok);
  pki.trust_only_our_ca();
  ASSERT_TRUE(pki.mint_leaf("tunnelled", "ca", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"},
                            std::string("IP:") + SERVER_ADDRESS));
  // Names the same address as the first certificate and differs in its signer, "foreign" instead
  // of "ca", so a refusal below is due to the signer and not to the address.
  ASSERT_TRUE(pki.mint_leaf("strange", "foreign", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"},
                            std::string("IP:") + SERVER_ADDRESS));
  tls_server server(pki.dir + "/tunnelled.pem", pki.dir + "/tunnelled.key");
  ASSERT_NE(server.port, 0) << server.output;
  stack_thread st(b);
  qzloop *loop = nullptr;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  cache *sessions = nullptr;
  ASSERT_EQ(cache_create(16, &sessions), ERROR_SUCCESS);

  exchange first = talk(loop, tunnelled(loop, b.stack, server.port), sessions);
  EXPECT_FALSE(first.failed);
  EXPECT_EQ(first.reply, std::string("peer=") + STACK_ADDRESS + " got=hello\n");
  EXPECT_EQ(first.dest_id, "qzink_tcp:{169.254.10.1:" + std::to_string(server.port) + "}");
  // The cache is still empty at this point, so the first connection has no session to resume.
  EXPECT_FALSE(first.resumed);
  exchange second = talk(loop, tunnelled(loop, b.stack, server.port), sessions);
  EXPECT_EQ(second.reply, std::string("peer=") + STACK_ADDRESS + " got=hello\n");
  EXPECT_TRUE(second.resumed) << "the second tunnelled connection did not resume";

  // A direct connection to the same server keeps a session of its own.
  qz_sock_addr to;
  qz_sock_addr_construct_addr4_port(&to, ip(SERVER_ADDRESS), server.port);
  qzloop_luff_options options{};
  qzloop_luff *direct = nullptr;
  ASSERT_EQ(qzloop_luff_socket_tcp_client_create(loop, &direct, &to, &options), ERROR_SUCCESS);
  // Same server, port and cache as before; the destination identifier differs in its prefix,
  // "tcp:" against "qzink_tcp:".
  exchange third = talk(loop, direct, sessions);
  EXPECT_EQ(third.dest_id, "tcp:{169.254.10.1:" + std::to_string(server.port) + "}");
  // Without the stack, the kernel connects to one of its own addresses and uses that address as
  // the source too, so the peer is the server's address and not the stack's.
  EXPECT_EQ(third.reply, "peer=169.254.10.1 got=hello\n");
  EXPECT_FALSE(third.resumed);

  // A server whose certificate another CA signed is refused.
  tls_server stranger(pki.dir + "/strange.pem", pki.dir + "/strange.key");
  ASSERT_NE(stranger.port, 0) << stranger.output;
  exchange refused = talk(loop, tunnelled(loop, b.stack, stranger.port), sessions);
  EXPECT_TRUE(refused.failed);
  // An empty reply shows that no application data came back from the refused server.
  EXPECT_EQ(refused.reply, "");

  // The streams' 3 s after their destruction, then their blocks.
  EXPECT_TRUE(run_loop_until(
      loop, [&] { return stack_sockets(b.stack) == 0; }, 8000));
  // The condition is never true, so this simply steps the loop for 100 ms, and the false it
  // returns is ignored.
  run_loop_until(
      loop, [] { return false; }, 100);
  cache_destroy(sessions);
  qzloop_destroy(loop);
}

}  // namespace
