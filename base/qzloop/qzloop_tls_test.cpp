/*
 * Runs TLS luffs against real openssl processes over loopback TCP, as client and as server. The
 * global environment mints the certificates first; then each test gets its own loop, builds a TLS
 * luff and steps the loop until the callbacks have recorded the awaited event or bytes in an
 * owner. The loop moves only when a test steps it, so nothing on our side of a handshake happens
 * between steps. An owner must outlive its luff's callbacks, which is why tests finish the luff
 * before the owner leaves scope.
 */
#include "base/qzloop/qzloop_tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/qzloop/qzloop_socket.h"
#include "base/qzloop/qzloop_timer.h"
#include "tests/support/test_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_process.h"

namespace {

// Throwaway keys and certificates, minted once per test process; our CA is
// made the system trust store through SSL_CERT_FILE.
struct pki : test_pki {
  // The openssl commands take PEM paths, but qz_tls_server_context takes byte buffers, so the
  // server pair is kept in DER form too.
  std::vector<uint8_t> server_der, server_key_der;
  pki() {
    if (!ok) return;
    // A failed conversion clears ok, and the assertion in Tls::SetUp then fails the tests instead
    // of letting them run without certificates.
    ok = test_run({"openssl", "x509", "-in", dir + "/server.pem", "-outform", "DER", "-out", dir + "/server.der"}) &&
         test_run({"openssl", "pkey", "-in", dir + "/server.key", "-outform", "DER", "-out", dir + "/server.key.der"});
    server_der = slurp(dir + "/server.der");
    server_key_der = slurp(dir + "/server.key.der");
    // Before the first use of the system context: only our CA is trusted.
    trust_only_our_ca();
  }
};

// Null until the environment's SetUp has run, so nothing may read it during static initialisation.
// The default arguments of s_server do read it, but only when a test makes the call.
pki *keys;

class Keys : public ::testing::Environment {
 public:
  void SetUp() override { keys = new pki; }
  void TearDown() override { delete keys; }
};
// Registered before main runs the tests. GoogleTest takes ownership of the environment, so it is
// not deleted here.
[[maybe_unused]] auto *const env = ::testing::AddGlobalTestEnvironment(new Keys);

// openssl s_server on a port the kernel picks; reverses each line it gets.
struct s_server : test_process {
  // Stays 0 when the server does not announce a port, which is why tests assert that it is above 0
  // and print the server's output.
  uint16_t port = 0;
  explicit s_server(std::vector<std::string> extra, const std::string &cert = keys->server_cert,
                    const std::string &key = keys->server_key)
      : test_process(args(std::move(extra), cert, key)) {
    if (wait_for("ACCEPT")) {
      size_t at = output.find("ACCEPT");
      size_t colon = output.find(':', at);
      size_t end = output.find('\n', at);
      if (colon != std::string::npos && colon < end) port = static_cast<uint16_t>(atoi(output.c_str() + colon + 1));
    }
  }
  // Static because it runs before the base class is constructed. Both certificate slots get the
  // same pair, so the server presents the same certificate whether or not the client sends the
  // name localhost.
  static std::vector<std::string> args(std::vector<std::string> extra, const std::string &cert,
                                       const std::string &key) {
    std::vector<std::string> a = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-rev",
                                  "-servername", "localhost", "-cert2", cert, "-key2", key};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// What the callbacks of one stream have seen. Tests compare the whole events vector, so a repeated
// or extra event fails them too.
struct owner {
  std::vector<int> events;
  std::string got;
  error_code last_read = ERROR_SUCCESS;
  // Reads until something other than success comes back, so one callback takes all that is ready.
  // The code that ended the loop stays in last_read, where a test can tell a closed session from a
  // mere lack of data.
  static void read_cb(qzloop_luff *l, void *a) {
    auto *o = static_cast<owner *>(a);
    char buf[4096];
    size_t n = 0;
    while ((o->last_read = qzloop_luff_read(l, buf, sizeof(buf), &n)) == ERROR_SUCCESS) o->got.append(buf, n);
  }
  static void event_cb(qzloop_luff *, int e, void *a) { static_cast<owner *>(a)->events.push_back(e); }
};

// Popping empties the stack, so a test drains once and makes its checks on the returned copy,
// which keeps the order of the pops.
std::vector<qzloop_error_record> drain(qzloop_luff *l) {
  std::vector<qzloop_error_record> out;
  qzloop_error_record r;
  while (qzloop_luff_error_stack_pop(l, &r) == ERROR_SUCCESS) out.push_back(r);
  return out;
}

// An empty text matches any record of that call, because find returns 0 for it; the call name must
// still be equal.
bool has(const std::vector<qzloop_error_record> &records, const std::string &call, const std::string &text) {
  for (const auto &r : records)
    if (call == r.call && std::string(r.text).find(text) != std::string::npos) return true;
  return false;
}

// A client context as the phone's own would be: our CA and a verify
// callback that records the failing certificate.
int record_failure(int ok, X509_STORE_CTX *store) {
  // Only observes: ok goes back unchanged, since returning 1 for a failure would let the handshake
  // go on.
  if (!ok) {
    // OpenSSL stores the SSL being verified in the store context under this index; it is the way
    // from the callback back to the stream.
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    qzloop_luff_tls_log_cert_error(ssl, store);
  }
  return ok;
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys && keys->ok) << "could not mint test certificates";
    ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  }
  void TearDown() override {
    // Gives work still pending on the loop a bounded last run before the loop is destroyed.
    qzloop_run_outstanding(loop, 10, nullptr);
    qzloop_destroy(loop);
  }
  // Tests the condition before each step, so one that already holds costs no step. The bound of
  // 400 steps turns a condition that never holds into a failed assertion instead of a hang.
  bool run_until(const std::function<bool()> &done) {
    for (int i = 0; i < 400; i++) {
      if (done()) return true;
      qzloop_step(loop, 50);
    }
    return false;
  }
  qzloop_luff *tcp_to(uint16_t port) {
    qz_sock_addr a;
    // INADDR_LOOPBACK is in host order and needs htonl, while the port is passed as a plain
    // number.
    qz_sock_addr_construct_addr4_port(&a, htonl(INADDR_LOOPBACK), port);
    qzloop_luff *l = nullptr;
    EXPECT_EQ(qzloop_luff_socket_tcp_client_create(loop, &l, &a, nullptr), ERROR_SUCCESS);
    return l;
  }
  qzloop_luff *client(uint16_t port, owner *o, const char *sni, cache *c = nullptr, qz_tls_context *ctx = nullptr) {
    // The true hands the TCP luff to the TLS luff, so tests destroy only the latter. A null ctx
    // selects the system context, which trusts our CA through the environment's setup.
    qzloop_luff_tls_client_params p{tcp_to(port), ctx, true, sni, c};
    qzloop_luff *l = nullptr;
    EXPECT_EQ(qzloop_luff_tls_create_client2(loop, &p, &l), ERROR_SUCCESS);
    if (l) qzloop_luff_set_callbacks(l, owner::read_cb, nullptr, owner::event_cb, o);
    return l;
  }
  // A write may take only part of the text, so sent moves on by what was accepted and the next
  // round offers the rest. A refused write adds nothing and is tried again after the next step.
  bool send_all(qzloop_luff *l, const std::string &text) {
    size_t sent = 0;
    return run_until([&] {
      size_t w = 0;
      if (qzloop_luff_write(l, text.data() + sent, text.size() - sent, &w) == ERROR_SUCCESS) sent += w;
      return sent == text.size();
    });
  }
  // Destroys the luff and lets its close finish.
  void finish(qzloop_luff *l) {
    qzloop_luff_destroy(l);
    for (int i = 0; i < 5; i++) qzloop_step(loop, 20);
  }
  qzloop *loop = nullptr;
};

TEST_F(Tls, ClientTalksToOpensslServerWithServerNameAndNoCompression) {
  // One connection: the server then exits and flushes what it logged.
  s_server server({"-naccept", "1"});
  ASSERT_GT(server.port, 0) << server.output;
  owner o;
  qzloop_luff *l = client(server.port, &o, "localhost");
  ASSERT_TRUE(l);
  size_t n = 7;
  // No step has run since the creation, so the handshake cannot be complete. The 7 in n shows that
  // a refused write sets the count to 0 and does not leave it alone.
  EXPECT_EQ(qzloop_luff_write(l, "x", 1, &n), ERROR_NOT_CONNECTED);
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
  ASSERT_EQ(o.events, std::vector<int>{QZLOOP_LUFF_EVENT_CONNECTED}) << server.output;
  ASSERT_TRUE(send_all(l, "hello tls\n"));
  // The server reverses the line but keeps its newline last, so "hello tls\n" returns as "slt
  // olleh\n".
  ASSERT_TRUE(run_until([&] { return o.got == "slt olleh\n"; })) << o.got;
  // Starts as true, so the false expected below must have been written by the call.
  bool b = true;
  ASSERT_EQ(qzloop_luff_get_bool_parameter(l, QZLOOP_LUFF_BOOL_TLS_COMPRESSION, &b), ERROR_SUCCESS);
  EXPECT_FALSE(b);
  ASSERT_EQ(qzloop_luff_get_bool_parameter(l, QZLOOP_LUFF_BOOL_TLS_RESUMED, &b), ERROR_SUCCESS);
  EXPECT_FALSE(b);
  finish(l);
  EXPECT_TRUE(server.wait_for("Hostname in TLS extension: \"localhost\"")) << server.output;
}

// One way for a handshake to fail: which certificate the server shows, the name the client asks
// for, and whether the client uses the context with the verify callback.
struct refusal {
  const char *name;
  std::vector<std::string> server_args;
  bool foreign;
  const char *sni;
  bool callback_context;
  const char *expect;  // in a queue record, or empty for any refusal
};

TEST_F(Tls, ClientRefusesPeersItCannotTrust) {
  // In the name mismatch the chain is good and only the name is wrong. The TLS 1.1 server needs
  // security level 0 to offer that version at all, and its refusal is not a certificate failure,
  // so its expected text is empty.
  const refusal cases[] = {
      {"foreign CA", {}, true, "localhost", false, "certificate verify failed"},
      {"foreign CA seen by the verify callback", {}, true, "localhost", true, "certificate verify failed"},
      {"name mismatch", {}, false, "elsewhere.test", false, "certificate verify failed"},
      {"TLS 1.1 only", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "localhost", false, ""},
  };
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, keys->ca.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, record_failure);
  // Wraps an SSL_CTX that the test itself made, so the test frees it with SSL_CTX_free after the
  // last luff is finished.
  qz_tls_context with_callback{TLS_client_method(), ctx, nullptr, nullptr};
  cache *sessions = nullptr;
  ASSERT_EQ(cache_create(8, &sessions), ERROR_SUCCESS);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    s_server server(c.server_args, c.foreign ? keys->foreign_cert : keys->server_cert,
                    c.foreign ? keys->foreign_key : keys->server_key);
    ASSERT_GT(server.port, 0) << server.output;
    // A stale session for this destination must go with the failure.
    std::string key = "tcp:{127.0.0.1:" + std::to_string(server.port) + "}/TLS/" + c.sni;
    ASSERT_EQ(cache_set(sessions, key.data(), key.size(), "junk", 4, 0), ERROR_SUCCESS);
    owner o;
    qzloop_luff *l = client(server.port, &o, c.sni, sessions, c.callback_context ? &with_callback : nullptr);
    ASSERT_TRUE(l);
    ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
    EXPECT_EQ(o.events, std::vector<int>{QZLOOP_LUFF_EVENT_ERROR});
    auto records = drain(l);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].type, QZLOOP_ERROR_TLS_QUEUE) << records[0].text;
    EXPECT_TRUE(has(records, "OpenSSL", c.expect));
    EXPECT_TRUE(has(records, "SSL_connect", "SSL_get_error()=SSL_ERROR_SSL (1)"));
    // An equality, so it checks both ways: the subject is recorded with the callback context and
    // absent without it.
    EXPECT_EQ(has(records, "TLS certificate", "/CN=localhost"), c.callback_context);
    // Newest first: the queue, the library call, then the verify callback's record.
    std::string calls;
    // Joins the call names and folds neighbours of the same name into one. Two OpenSSL records
    // followed by SSL_connect give ",OpenSSL,SSL_connect", so the check holds however many entries
    // the queue had.
    for (const auto &r : records)
      if (calls.empty() || calls.substr(calls.rfind(',') + 1) != r.call) calls += std::string(",") + r.call;
    EXPECT_EQ(calls, c.callback_context ? ",OpenSSL,SSL_connect,TLS certificate" : ",OpenSSL,SSL_connect");
    cache_item *item = nullptr;
    EXPECT_EQ(cache_get(sessions, key.data(), key.size(), &item), ERROR_NOT_FOUND);
    // A successful lookup hands over a reference. This runs only if the expectation above has
    // failed, and keeps that failure from leaking the item as well.
    if (item) cache_item_dec_ref(item);
    size_t n;
    EXPECT_EQ(qzloop_luff_write(l, "x", 1, &n), ERROR_NOT_CONNECTED);
    finish(l);
  }
  cache_destroy(sessions);
  SSL_CTX_free(ctx);
}

TEST_F(Tls, WithoutServerNameTheAddressIsVerified) {
  s_server server({});
  ASSERT_GT(server.port, 0) << server.output;
  owner o;
  qzloop_luff *l = client(server.port, &o, nullptr);
  ASSERT_TRUE(l);
  ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
  EXPECT_EQ(o.events, std::vector<int>{QZLOOP_LUFF_EVENT_CONNECTED});
  finish(l);
}

TEST_F(Tls, SessionsResumeFromTheCache) {
  // The versions deliver sessions at different times: TLS 1.2 within the handshake, TLS 1.3 in
  // tickets after it. One server process serves both rounds, because a new one would not know the
  // first round's session.
  for (const char *version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    s_server server({version});
    ASSERT_GT(server.port, 0) << server.output;
    cache *sessions = nullptr;
    ASSERT_EQ(cache_create(8, &sessions), ERROR_SUCCESS);
    // Round 0 finds an empty cache and must do a full handshake; round 1 must resume from what
    // round 0 stored.
    for (int round = 0; round < 2; round++) {
      owner o;
      qzloop_luff *l = client(server.port, &o, "localhost", sessions);
      ASSERT_TRUE(l);
      ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
      ASSERT_EQ(o.events, std::vector<int>{QZLOOP_LUFF_EVENT_CONNECTED});
      // The exchange lets TLS 1.3 tickets arrive.
      ASSERT_TRUE(send_all(l, "abc\n"));
      ASSERT_TRUE(run_until([&] { return o.got == "cba\n"; }));
      bool resumed = false;
      ASSERT_EQ(qzloop_luff_get_bool_parameter(l, QZLOOP_LUFF_BOOL_TLS_RESUMED, &resumed), ERROR_SUCCESS);
      EXPECT_EQ(resumed, round == 1);
      finish(l);
    }
    std::string key = "tcp:{127.0.0.1:" + std::to_string(server.port) + "}/TLS/localhost";
    cache_item *item = nullptr;
    // The entry must still be there after the second round, so using a session does not leave the
    // cache without one.
    ASSERT_EQ(cache_get(sessions, key.data(), key.size(), &item), ERROR_SUCCESS);
    cache_item_dec_ref(item);
    cache_destroy(sessions);
  }
}

TEST_F(Tls, ServerStreamServesOpensslClient) {
  qz_tls_context *ctx = nullptr;
  qz_tls_server_params params{keys->server_der.data(), keys->server_der.size(), keys->server_key_der.data(),
                              keys->server_key_der.size()};
  ASSERT_EQ(qz_tls_server_context(&ctx, &params), ERROR_SUCCESS);
  qz_sock_addr any;
  // Port 0 lets the kernel choose; the bound address read back below tells the client where to
  // connect.
  qz_sock_addr_construct_addr4_port(&any, htonl(INADDR_LOOPBACK), 0);
  qzloop_gaff *gaff = nullptr;
  ASSERT_EQ(qzloop_gaff_tcp_create(loop, &gaff, &any, 0), ERROR_SUCCESS);
  qz_sock_addr bound;
  ASSERT_EQ(qzloop_gaff_get_sock_name(gaff, &bound), ERROR_SUCCESS);

  // Shared by the accept callback and the test body. A null tls means that no client has been
  // accepted yet.
  struct served {
    owner o;
    qzloop_luff *tls = nullptr;
    qz_tls_context *ctx;
  } s{{}, nullptr, ctx};
  qzloop_gaff_set_callback(
      gaff,
      [](qzloop_gaff *g, int, void *arg) {
        auto *s = static_cast<served *>(arg);
        qzloop_luff *inner = nullptr;
        // Takes one client only; once tls is set, later connections are left unaccepted.
        if (s->tls || qzloop_gaff_accept(g, &inner) != ERROR_SUCCESS) return;
        EXPECT_EQ(qzloop_luff_tls_create_server(g->loop, &s->tls, inner, s->ctx, true), ERROR_SUCCESS);
        qzloop_luff_set_callbacks(s->tls, owner::read_cb, nullptr, owner::event_cb, &s->o);
      },
      &s);
  // With these options s_client checks both chain and host name and gives up on a failure, so
  // "Verification: OK" in its output vouches for the server's certificate.
  test_process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(qz_sock_addr_get_port(&bound)),
                       "-servername", "localhost", "-CAfile", keys->ca, "-verify_return_error", "-verify_hostname",
                       "localhost"});
  client.send("ping\n");
  ASSERT_TRUE(run_until([&] { return s.o.got == "ping\n"; })) << s.o.got;
  EXPECT_EQ(s.o.events, std::vector<int>{QZLOOP_LUFF_EVENT_CONNECTED});
  size_t n = 0;
  ASSERT_EQ(qzloop_luff_write(s.tls, "PONG\n", 5, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 5u);
  // The client is another process, so its output has to be pumped between the loop steps that send
  // our reply.
  ASSERT_TRUE(run_until([&] {
    client.pump();
    return client.output.find("PONG") != std::string::npos;
  })) << client.output;
  EXPECT_NE(client.output.find("Verification: OK"), std::string::npos) << client.output;
  // The client ends its session cleanly.
  client.close_input();
  // At the end of its input s_client closes the session. The read callback must then see
  // ERROR_NOT_CONNECTED, and writing must be refused from there on.
  ASSERT_TRUE(run_until([&] { return s.o.last_read == ERROR_NOT_CONNECTED; }));
  EXPECT_EQ(qzloop_luff_write(s.tls, "x", 1, &n), ERROR_NOT_CONNECTED);
  client.wait_exit();
  finish(s.tls);
  qzloop_gaff_destroy(gaff);
  // Lets the closed luffs and the gaff finish before the context they were built on is destroyed.
  qzloop_run_outstanding(loop, 10, nullptr);
  qz_tls_context_destroy(ctx);
}

TEST_F(Tls, ServerContextAndStreamRefuseWhatTheyCannotUse) {
  qz_tls_context *ctx = nullptr;
  const uint8_t junk[] = {1, 2, 3};
  std::vector<uint8_t> &cert = keys->server_der, &key = keys->server_key_der;
  // In turn a bad certificate, a bad key and no key; each pairs the faulty part with a good one,
  // so the refusal can only come from that part.
  struct {
    qz_tls_server_params params;
    error_code want;
  } cases[] = {
      {{junk, sizeof(junk), key.data(), key.size()}, ERROR_INVALID_ARGUMENT},
      {{cert.data(), cert.size(), junk, sizeof(junk)}, ERROR_INVALID_ARGUMENT},
      {{cert.data(), cert.size(), nullptr, 0}, ERROR_INVALID_ARGUMENT},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(qz_tls_server_context(&ctx, &c.params), c.want);
  }
  // No built-in certificate stands in for a missing context.
  qzloop_luff *inner = tcp_to(9), *tls = nullptr;
  ASSERT_TRUE(inner);
  EXPECT_EQ(qzloop_luff_tls_create_server(loop, &tls, inner, nullptr, true), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tls, nullptr);
  // A failed create does not take the inner luff, even with owns_inner true, so it is still ours
  // to destroy.
  qzloop_luff_destroy(inner);
}

TEST_F(Tls, NonVerifyingContextOnlyInDeveloperMode) {
  EXPECT_EQ(qz_tls_noverify(), nullptr);
  qz_tls_noverify_allow(true);
  qz_tls_context *ctx = qz_tls_noverify();
  // The switch is process-wide, so it goes off again at once for the sake of other tests. The
  // context already obtained keeps working.
  qz_tls_noverify_allow(false);
  ASSERT_NE(ctx, nullptr);
  // The same foreign certificate that the refusal test sees rejected, so connecting here shows
  // that verification is really off.
  s_server server({}, keys->foreign_cert, keys->foreign_key);
  ASSERT_GT(server.port, 0) << server.output;
  owner o;
  qzloop_luff *l = client(server.port, &o, "localhost", nullptr, ctx);
  ASSERT_TRUE(l);
  ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
  EXPECT_EQ(o.events, std::vector<int>{QZLOOP_LUFF_EVENT_CONNECTED});
  finish(l);
}

TEST_F(Tls, UnansweredCloseIsDroppedAfterTheCloseTimeout) {
  test_clock clock(loop);
  s_server server({});
  ASSERT_GT(server.port, 0) << server.output;
  owner o;
  qzloop_luff *l = client(server.port, &o, "localhost");
  ASSERT_TRUE(l);
  ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
  ASSERT_EQ(o.events, std::vector<int>{QZLOOP_LUFF_EVENT_CONNECTED});
  // Works because header is the first member of qzloop_tls_luff, so a luff pointer is also a
  // pointer to the whole. The descriptor is read before the destroy, as the structures may be gone
  // afterwards.
  int fd = reinterpret_cast<qzloop_socket_luff *>(reinterpret_cast<qzloop_tls_luff *>(l)->inner)->sockfd;
  // The peer stops answering; our close notify goes unanswered.
  kill(server.pid, SIGSTOP);
  qzloop_luff_destroy(l);
  for (int i = 0; i < 3; i++) qzloop_step(loop, 10);
  // Moves to 119 seconds, one short of the limit of 120, where the socket must still be open. The
  // 2 seconds added below make 121, and the steps after each move give the timer its chance to
  // fire.
  clock.advance(qz_dur_from_secs(QZLOOP_TLS_CLOSE_TIMEOUT_SECS - 1));
  for (int i = 0; i < 3; i++) qzloop_step(loop, 10);
  // F_GETFD changes nothing and fails with -1 once the descriptor is closed, which makes it a
  // probe for that.
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "closed before the time-out";
  clock.advance(qz_dur_from_secs(2));
  for (int i = 0; i < 3; i++) qzloop_step(loop, 10);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "still open after the time-out";
  // The local clock is gone when the body ends, but TearDown still runs the loop, so the loop
  // needs a time function that outlives it.
  qzloop_set_time_function(loop, [](qzloop *) { return time_internal_clock(); });
}

}  // namespace
