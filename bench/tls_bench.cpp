// TLS stream throughput over loopback: our TLS luff over a socket luff on
// an event loop, beside a plain OpenSSL session on a socket BIO. The same
// OpenSSL server thread reads and discards for both.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/qzloop/qzloop_socket.h"
#include "base/qzloop/qzloop_tls.h"

namespace {

// Pushes 1 MiB per iteration from one client into a TLS session, once through the event loop's TLS
// layer and once through blocking OpenSSL calls. Each benchmark builds its own server, whose
// thread decrypts and drops what arrives, and completes the handshake before timing starts. The
// server is declared first and so destroyed last: its join needs the client to have closed, or the
// thread would still be reading.
constexpr size_t CHUNK = 16384;

// A throwaway self-signed server made in memory.
struct server {
  SSL_CTX *ctx = nullptr;
  int listener = -1;
  uint16_t port = 0;
  std::thread thread;

  server() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1, -1,
                               0);
    // Issuer and subject are the same name, and the signature covers the fields set above, so
    // signing comes last.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to both.
    X509_free(cert);
    EVP_PKEY_free(key);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one, which getsockname reads back.
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(listener, 4);
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, since serve uses ctx and listener at once.
    thread = std::thread([this] { serve(); });
  }

  // One session at a time, read to its end.
  void serve() {
    std::vector<char> buf(65536);
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL *ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // A failed handshake skips the reading; a read of zero or less ends the session, and the
      // loop accepts the next one.
      if (SSL_accept(ssl) == 1)
        while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
        }
      SSL_free(ssl);
      close(fd);
    }
  }

  ~server() {
    // On Linux this wakes a blocked accept4, whose failure makes serve return. The context is
    // freed after the join because the thread may still be using it.
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
    SSL_CTX_free(ctx);
  }
};

SSL_CTX *client_ctx() {
  SSL_CTX *c = SSL_CTX_new(TLS_client_method());
  // The server's certificate is self-signed, so verifying it would fail the handshake.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  return c;
}

void BM_TlsLuff(benchmark::State &state) {
  server srv;
  qz_tls_context ctx{TLS_client_method(), client_ctx(), nullptr, nullptr};
  qzloop *loop = nullptr;
  qzloop_create(&loop);
  qz_sock_addr a;
  qz_sock_addr_construct_addr4_port(&a, htonl(INADDR_LOOPBACK), srv.port);
  qzloop_luff *inner = nullptr, *tls = nullptr;
  qzloop_luff_socket_tcp_client_create(loop, &inner, &a, nullptr);
  qzloop_luff_tls_create_client(loop, &tls, inner, &ctx, true, "localhost");
  bool up = false;
  qzloop_luff_set_callbacks(tls, nullptr, nullptr, [](qzloop_luff *, int e, void *arg) {
    *static_cast<bool *>(arg) = e == QZLOOP_LUFF_EVENT_CONNECTED;
  }, &up);
  while (!up) qzloop_step(loop, 100);
  std::vector<char> chunk(CHUNK, 'x');
  for (auto _ : state) {
    size_t total = 0;
    while (total < (1u << 20)) {
      size_t n = 0;
      if (qzloop_luff_write(tls, chunk.data(), chunk.size(), &n) == ERROR_SUCCESS) {
        total += n;
      } else {
        // The loop advances only when this thread steps it, so a refused write has to step it
        // before trying again.
        qzloop_luff_set_want_write(tls, true);
        qzloop_step(loop, 100);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
  qzloop_luff_destroy(tls);
  qzloop_run_outstanding(loop, 10, nullptr);
  qzloop_destroy(loop);
  SSL_CTX_free(ctx.ctx);
}
BENCHMARK(BM_TlsLuff)->Unit(benchmark::kMillisecond);

void BM_OpensslSocketBio(benchmark::State &state) {
  server srv;
  SSL_CTX *c = client_ctx();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(srv.port);
  connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  SSL *ssl = SSL_new(c);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_connect(ssl);
  std::vector<char> chunk(CHUNK, 'x');
  for (auto _ : state) {
    size_t total = 0;
    while (total < (1u << 20)) {
      // The socket blocks and partial writes are not enabled, so a successful call takes the whole
      // chunk: 64 calls of 16384 bytes make 1 MiB.
      int n = SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
  // Sends close_notify, at which the server's SSL_read stops returning data.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(c);
}
BENCHMARK(BM_OpensslSocketBio)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
