/*
 * Drives one-shot requests and connection pools from end to end against a scripted local HTTP
 * server. Each test builds a request through the fixture, performs it, and turns the loop by hand
 * until the completion callback has filled in an outcome. What the server received is then
 * compared with what the callback reported. The loop runs only inside run_until and TearDown, so a
 * test may queue several requests before any callback can be seen.
 */
#include "base/qzurl/qzurl_request_builder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "base/qzurl/qzurl_api.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace {

// The exact Content-Length marks the end of the body, so the connection can stay open for another
// request: ok("one") announces 3 bytes.
std::string ok(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Must outlive its request, as the callback writes through a plain pointer to it. The text is
// handed over by the request and so is freed with small_free.
struct outcome {
  int calls = 0;
  bool success = false;
  int32_t status = 0;
  bool overflow = false;
  char *text = nullptr;
  ~outcome() { small_free(text); }
};

void on_done(qzurl_response_handle h, void *arg) {
  auto *o = static_cast<outcome *>(arg);
  // Counted and not just flagged, so that a second completion would show up.
  o->calls++;
  o->success = qzurl_request_response_get_success(h);
  // -1 marks a request that ended without any HTTP status, which 0 couldn't tell apart from a
  // callback that never ran.
  if (qzurl_request_response_get_http_code(h, &o->status) != ERROR_SUCCESS) o->status = -1;
  qzurl_request_response_did_overflow(h, &o->overflow);
  // The result is ignored because requests that fail or store their body elsewhere use this
  // callback too; their text stays null.
  qzurl_request_response_get_malloced_string_and_take_ownership(h, &o->text);
}

class Requests : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS); }
  void TearDown() override {
    // The default pool would otherwise go with the loop, after its last turn.
    qzurl_connection_pool_handle pool{loop, 0};
    // The result doesn't matter: a test that never performed a request may have no default pool.
    qzurl_connection_pool_search_and_destroy(&pool);
    qzloop_run_outstanding(loop, 20, nullptr);
    qzloop_destroy(loop);
  }
  // Checks before each turn and once more at the end, so a condition met by the last turn still
  // counts. The default of 8000 allows at most 800 turns of 10; a limit below 10 allows none.
  bool run_until(const std::function<bool()> &done, int ms = 8000) {
    for (int i = 0; i < ms / 10 && !done(); i++) qzloop_step(loop, 10);
    return done();
  }
  // Leaves the builder unperformed so that a test can add setters. With a port the request goes
  // straight to the loopback address and the URL's host name is never looked up; port 0 leaves the
  // lookup in place.
  const srb_chain_vtable *build(qzurl_request_builder *b, const std::string &url, outcome *o, uint16_t port = 0) {
    const srb_chain_vtable *c = qzurl_request_builder_create(b);
    c->set_url(b, url.c_str())->set_qzloop(b, loop)->set_callback(b, on_done, o);
    if (port) {
      qz_sock_addr a;
      // The address is passed in network byte order, the port as the plain number that also
      // appears in the URLs.
      qz_sock_addr_construct_addr4_port(&a, htonl(INADDR_LOOPBACK), port);
      c->set_address(b, &a);
    }
    return c;
  }
  std::string url(uint16_t port, const char *path = "/") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  qzloop *loop = nullptr;
};

// The bad URL is recorded first, so the loop, callback and method setters that follow do nothing,
// and the error text still names the URL.
TEST_F(Requests, SetterErrorsStickAndPerformRefuses) {
  qzurl_request_builder b;
  outcome o;
  build(&b, "ftp://nowhere/", &o)->set_method(&b, QZURL_REQUEST_POST);
  EXPECT_FALSE(qzurl_request_builder_is_ok(&b));
  EXPECT_EQ(qzurl_request_builder_get_error_code(&b), ERROR_SYNTAX);
  EXPECT_STREQ(qzurl_request_builder_get_error_string(&b), "Invalid URL ftp://nowhere/");
  EXPECT_EQ(qzurl_request_perform(&b), ERROR_INVALID_ARGUMENT);
  // The refused description is still the builder's, so it has to be freed here.
  qzurl_request_builder_discard(&b);
  EXPECT_EQ(o.calls, 0);
}

// Both requests name the same host and port, so they share a destination and the second can follow
// on the first one's connection.
TEST_F(Requests, FixedAddressTranscriptAndReuse) {
  raw_http_server server({{ok("one")}, {ok("two")}});
  outcome a, b;
  qzurl_request_builder ba, bb;
  // The default transcript goes to stderr, so capturing has to start before the loop turns.
  testing::internal::CaptureStderr();
  build(&ba, "http://files.test:" + std::to_string(server.port) + "/a?x=1", &a, server.port)
      ->set_verbose(&ba, true)
      ->set_response_string_malloc(&ba, 100);
  build(&bb, "http://files.test:" + std::to_string(server.port) + "/b", &b, server.port)
      ->set_verbose(&bb, true)
      ->set_response_string_malloc(&bb, 100);
  ASSERT_EQ(qzurl_request_perform(&ba), ERROR_SUCCESS);
  ASSERT_EQ(qzurl_request_perform(&bb), ERROR_SUCCESS);
  bool done = run_until([&] { return a.calls && b.calls; });
  // Fetched before the assertion below, which would otherwise leave the test with stderr still
  // captured.
  std::string transcript = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.status, 200);
  EXPECT_STREQ(a.text, "one");
  EXPECT_STREQ(b.text, "two");
  EXPECT_NE(transcript.find("*   Trying 127.0.0.1...\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("> GET /a?x=1 HTTP/1.1\r\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("> Host: files.test\r\n"), std::string::npos) << transcript;
  // This is the transcript's own wording of the status line, with the reason in brackets and a
  // bare newline, not the bytes the server sent.
  EXPECT_NE(transcript.find("< HTTP/1.1 200 (OK)\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("* Used existing connection to files.test (127.0.0.1) port " +
                            std::to_string(server.port)),
            std::string::npos)
      << transcript;
  // The server's record is kept per connection, so one entry for two requests proves the reuse.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(Requests, BodiesThatDoNotFitAreDiscardedAndReported) {
  raw_http_server server({{ok(std::string(150, 'b'))}, {ok("0123456789")}});
  char buffer[100];
  // The filler makes any partial write visible.
  memset(buffer, '.', sizeof(buffer));
  outcome o, s;
  qzurl_request_builder b, t;
  build(&b, url(server.port), &o, server.port)->set_response_data_memory(&b, buffer, sizeof(buffer));
  ASSERT_EQ(qzurl_request_perform(&b), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return o.calls == 1; }));
  // 150 bytes don't fit in 100, yet the request succeeds; only the overflow flag tells. The next
  // check shows that not even the first 100 bytes were stored.
  EXPECT_TRUE(o.success);
  EXPECT_TRUE(o.overflow);
  EXPECT_EQ(std::string(buffer, 100), std::string(100, '.'));
  // The limit is the exact fit: ten characters and the terminating null make 11.
  build(&t, url(server.port), &s, server.port)->set_response_string_malloc(&t, 11);
  ASSERT_EQ(qzurl_request_perform(&t), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return s.calls == 1; }));
  EXPECT_FALSE(s.overflow);
  EXPECT_STREQ(s.text, "0123456789");
}

// No port is given to build(), so this request has to resolve localhost.
TEST_F(Requests, PostsItsBodyWithHeadersAndLooksUpNames) {
  raw_http_server server({{ok("{}")}});
  outcome o;
  qzurl_request_builder b;
  qzurl_headerlist *h = qzurl_headerlist_create();
  qzurl_headerlist_append(h, "Content-Type", "application/json");
  build(&b, "http://localhost:" + std::to_string(server.port) + "/post", &o)
      ->set_method(&b, QZURL_REQUEST_POST)
      ->set_headers(&b, h)
      ->set_request_data_memory(&b, "{\"a\":1}", 7, true)
      ->set_response_string_malloc(&b, 64);
  ASSERT_EQ(qzurl_request_perform(&b), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return o.calls == 1; }));
  EXPECT_EQ(o.status, 200);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0][0].find("POST /post HTTP/1.1\r\n"), std::string::npos);
  // Also fixes the order: the caller's headers come before the generated length.
  EXPECT_NE(seen[0][0].find("Content-Type: application/json\r\nContent-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(seen[0][0].substr(seen[0][0].size() - 7), "{\"a\":1}");
}

TEST_F(Requests, PoolsRegistryAndKeys) {
  qzurl_connection_pool_builder pb;
  ASSERT_TRUE(qzurl_connection_pool_create_builder(&pb));
  pb.set_qzloop(&pb, loop)->set_max_conns(&pb, 2)->set_connect_timeout(&pb, qz_dur_from_secs(1));
  ASSERT_EQ(qzurl_connection_pool_register_default(&pb), ERROR_SUCCESS);
  qzurl_connection_pool *first = qzurl_connection_pool_get_default(loop);
  ASSERT_TRUE(first);
  ASSERT_TRUE(qzurl_connection_pool_create_builder(&pb));
  pb.set_qzloop(&pb, loop);
  // A second default is refused and the first stays in place, as the next line confirms.
  EXPECT_EQ(qzurl_connection_pool_register_default(&pb), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(qzurl_connection_pool_get_default(loop), first);

  qzurl_connection_pool_handle handle{};
  ASSERT_TRUE(qzurl_connection_pool_create_builder(&pb));
  pb.set_qzloop(&pb, loop);
  ASSERT_EQ(qzurl_connection_pool_register(&pb, &handle), ERROR_SUCCESS);
  // 0 is kept for the default pool, so a registered one must get another identifier.
  EXPECT_NE(handle.id, 0u);
  // Destroying takes the handle by pointer and could change it, so the copy preserves the old
  // identifier for the lookups that must now fail.
  qzurl_connection_pool_handle copy = handle;
  EXPECT_EQ(qzurl_connection_pool_search_and_destroy(&handle), ERROR_SUCCESS);
  EXPECT_EQ(qzurl_connection_pool_search_and_destroy(&copy), ERROR_NOT_FOUND);

  // A request for a pool that is gone fails through its callback.
  outcome o;
  qzurl_request_builder b;
  build(&b, "http://127.0.0.1:9/", &o, 9)->set_connection_pool(&b, loop, copy.id);
  // Performing succeeds although the pool is gone; the failure comes later, through the callback.
  ASSERT_EQ(qzurl_request_perform(&b), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return o.calls == 1; }));
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.status, -1);

  // http and https to one address are two destinations, never one connection.
  raw_http_server server({{ok("plain")}});
  outcome p, s;
  qzurl_request_builder bp, bs;
  build(&bp, url(server.port), &p, server.port);
  build(&bs, "https://127.0.0.1:" + std::to_string(server.port) + "/", &s, server.port);
  bp.chain->set_response_string_malloc(&bp, 64);
  // The timeout bounds the wait in case the plain server leaves the handshake hanging.
  bs.chain->set_response_string_malloc(&bs, 64)->set_timeout(&bs, qz_dur_from_secs(3));
  ASSERT_EQ(qzurl_request_perform(&bp), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return p.calls == 1; }));
  ASSERT_EQ(qzurl_request_perform(&bs), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return s.calls == 1; }));
  EXPECT_TRUE(p.success);
  EXPECT_FALSE(s.success);  // a TLS handshake with a plain server
  // Address and port are equal, but the scheme is part of the key, which makes two destinations.
  // They are counted in the pool registered at the start, since neither request names a pool.
  EXPECT_EQ(first->destination_count, 2u);
}

TEST_F(Requests, ADroppedConnectionFailsOnlyItsOwnRequest) {
  // The first script entry has no reply, so the first request loses its connection while the other
  // two still wait for the same destination.
  raw_http_server server({{"", true}, {ok("fine")}, {ok("also")}});
  outcome o[3];
  qzurl_request_builder b[3];
  for (int i = 0; i < 3; i++) {
    build(&b[i], url(server.port), &o[i], server.port)->set_response_string_malloc(&b[i], 64);
    ASSERT_EQ(qzurl_request_perform(&b[i]), ERROR_SUCCESS);
  }
  ASSERT_TRUE(run_until([&] { return o[0].calls && o[1].calls && o[2].calls; }));
  EXPECT_FALSE(o[0].success);
  EXPECT_TRUE(o[1].success);
  // The second request gets the second reply, so the failure neither used up nor shifted the
  // answers of those behind it.
  EXPECT_STREQ(o[1].text, "fine");
  EXPECT_TRUE(o[2].success);
}

TEST_F(Requests, DestroyingAPoolFailsWhatWaits) {
  raw_http_server server({{"", true}});
  qzurl_connection_pool_builder pb;
  qzurl_connection_pool_handle handle{};
  ASSERT_TRUE(qzurl_connection_pool_create_builder(&pb));
  pb.set_qzloop(&pb, loop);
  ASSERT_EQ(qzurl_connection_pool_register(&pb, &handle), ERROR_SUCCESS);
  outcome o[2];
  qzurl_request_builder b[2];
  for (int i = 0; i < 2; i++) {
    build(&b[i], url(server.port), &o[i], server.port)->set_connection_pool(&b[i], loop, handle.id);
    ASSERT_EQ(qzurl_request_perform(&b[i]), ERROR_SUCCESS);
  }
  // Waits until the server has seen a connection, so that the pool is destroyed with work under
  // way and not before anything started.
  ASSERT_TRUE(run_until([&] { return !server.seen().empty(); }));
  EXPECT_EQ(qzurl_connection_pool_search_and_destroy(&handle), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return o[0].calls && o[1].calls; }));
  EXPECT_FALSE(o[0].success);
  EXPECT_FALSE(o[1].success);
  // Both counts are already known to be nonzero, so a sum of 2 means exactly one callback each.
  EXPECT_EQ(o[0].calls + o[1].calls, 2);
}

TEST_F(Requests, FileBodiesOutAndAllocatedBodiesIn) {
  temp_dir tmp;
  std::string upload = tmp.path + "/up.bin";
  FILE *f = fopen(upload.c_str(), "wb");
  ASSERT_TRUE(f);
  fputs("file body", f);
  fclose(f);
  raw_http_server server({{ok("abc")}});
  struct taken {
    int calls = 0;
    void *data = nullptr;
    size_t size = 0;
  } t;
  qzurl_request_builder b;
  // The null outcome is never used: set_callback below replaces both on_done and its argument
  // before the request is performed.
  build(&b, url(server.port, "/put"), nullptr, server.port)
      ->set_method(&b, QZURL_REQUEST_PUT)
      ->set_request_data_filename(&b, upload.c_str())
      ->set_response_data_malloc(&b, 16)
      ->set_callback(
          &b,
          [](qzurl_response_handle h, void *arg) {
            auto *t = static_cast<taken *>(arg);
            t->calls++;
            qzurl_request_response_get_malloced_data_and_take_ownership(h, &t->data, &t->size);
          },
          &t);
  ASSERT_EQ(qzurl_request_perform(&b), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return t.calls == 1; }));
  ASSERT_TRUE(t.data);
  // Built from the returned size, as data of this kind isn't treated as a terminated string.
  EXPECT_EQ(std::string(static_cast<char *>(t.data), t.size), "abc");
  small_free(t.data);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0].substr(0, 13), "PUT /put HTTP");
  EXPECT_NE(seen[0][0].find("Content-Length: 9\r\n"), std::string::npos) << seen[0][0];
  // Thirteen bytes: four for the blank line that ends the headers and nine for the file's
  // contents, so nothing may follow the body.
  EXPECT_EQ(seen[0][0].substr(seen[0][0].size() - 13), "\r\n\r\nfile body");
}

}  // namespace
