/*
 * Runs the HTTP client API against a scripted server on the loopback address, with a real loop
 * stepped by hand. The fixture owns the loop and the context; make_client adds a client that
 * connects on demand, and start queues an operation whose events are appended to an op_record.
 * Tests step the loop until DISPOSE is the last recorded event and then compare the whole
 * sequence. In those lists 3 is a response, 6 completion, 7 failure and 8 disposal, so 3, 6, 8 is
 * a normal exchange and 7, 8 one that failed before any response.
 */
#include "base/qzurl/qzurl_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/qzloop/qzloop_socket.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/scripted_luff.h"

namespace {

// Builds a complete response with a matching length, so ok("xyz") announces 3 bytes. Each line in
// extra must bring its own CRLF, because the next header is appended directly after it.
std::string ok(const std::string &body, const std::string &extra = "") {
  return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The operation keeps pointers to this record and its sink, so the record has to outlive the
// operation's last event.
struct op_record {
  std::vector<int> events;
  std::string body;
  char buffer[4096];
  data_sors sink;
};

error_code record(void *user, int event) {
  static_cast<op_record *>(user)->events.push_back(event);
  return ERROR_SUCCESS;
}

class QzurlClient : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
    ASSERT_EQ(qzurl_context_create(&context, loop), ERROR_SUCCESS);
  }
  // Destroying clients leaves work for later loop turns, so the loop runs its outstanding
  // callbacks after the context has gone and before it is destroyed itself.
  void TearDown() override {
    if (context) qzurl_context_destroy(context);
    qzloop_run_outstanding(loop, 20, nullptr);
    qzloop_destroy(loop);
  }
  // Checks the condition before each step and once more at the end, so a change made by the last
  // step still counts. The limit is a number of steps: 5000 allows 500 steps with a wait of 10
  // each.
  bool run_until(const std::function<bool()> &done, int ms = 5000) {
    for (int i = 0; i < ms / 10; i++) {
      if (done()) return true;
      qzloop_step(loop, 10);
    }
    return done();
  }
  // Answers GET_CONNECTION by opening a TCP stream to the test server and handing it to the
  // client. It acts on the fixture's current client and port, and it counts attempts, so tests can
  // tell a reused connection from a new one.
  static error_code connect_to(void *user, int) {
    auto *t = static_cast<QzurlClient *>(user);
    t->connections++;
    qz_sock_addr a;
    qz_sock_addr_construct_addr4_port(&a, htonl(INADDR_LOOPBACK), t->port);
    qzloop_luff *l = nullptr;
    error_code err = qzloop_luff_socket_tcp_client_create(t->loop, &l, &a, nullptr);
    if (err) return err;
    return qzurl_client_set_option(t->client, QZURL_OPT_CONNECTION, l);
  }
  // Replaces the fixture's client pointer without destroying the previous client; a test that
  // makes several has to destroy each one first.
  qzurl_client *make_client(uint16_t server_port) {
    port = server_port;
    EXPECT_EQ(qzurl_client_create_in_context(context, &client), ERROR_SUCCESS);
    qzurl_client_set_callback(client, QZURL_EVENT_GET_CONNECTION, connect_to, this);
    return client;
  }
  // Callbacks and sink are attached before the start, so no event can be missed. The returned
  // pointer is good only until the operation's DISPOSE event.
  qzurl_operation *start(op_record *rec, const char *uri, bool with_sink = true) {
    qzurl_operation *op = nullptr;
    EXPECT_EQ(qzurl_operation_create(client, &op), ERROR_SUCCESS);
    qzurl_operation_set_option(op, QZURL_OPT_HOST, "127.0.0.1");
    qzurl_operation_set_option(op, QZURL_OPT_URI, uri);
    for (int e : {QZURL_EVENT_RESPONSE, QZURL_EVENT_COMPLETE, QZURL_EVENT_FAILED, QZURL_EVENT_DISPOSE})
      qzurl_operation_set_callback(op, e, record, rec);
    if (with_sink) {
      data_sors_create_memory(&rec->sink, rec->buffer, sizeof(rec->buffer));
      qzurl_operation_set_option(op, QZURL_OPT_RECEIVE_BODY, &rec->sink);
    }
    EXPECT_EQ(qzurl_operation_start(op), ERROR_SUCCESS);
    return op;
  }
  // DISPOSE is the last event an operation reports, so seeing it at the back means the record is
  // final.
  static bool ended(const op_record &r) { return !r.events.empty() && r.events.back() == QZURL_EVENT_DISPOSE; }
  qzloop *loop = nullptr;
  qzurl_context *context = nullptr;
  qzurl_client *client = nullptr;
  uint16_t port = 0;
  int connections = 0;
};

TEST_F(QzurlClient, ThreeOperationsShareOneConnectionInStartOrder) {
  raw_http_server server({{ok("a")}, {ok("b")}, {ok("c")}});
  make_client(server.port);
  op_record r[3];
  start(&r[0], "/1");
  start(&r[1], "/2");
  start(&r[2], "/3");
  ASSERT_TRUE(run_until([&] { return ended(r[0]) && ended(r[1]) && ended(r[2]); }));
  for (auto &x : r) EXPECT_EQ(x.events, (std::vector<int>{3, 6, 8}));
  EXPECT_EQ(std::string(r[1].buffer, 1), "b");
  auto seen = server.seen();
  // seen() is indexed by connection and then by request: one connection carried three requests.
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), 3u);
  EXPECT_EQ(seen[0][0].substr(0, 9), "GET /1 HT");
  EXPECT_EQ(seen[0][2].substr(0, 9), "GET /3 HT");
  EXPECT_EQ(connections, 1);
}

TEST_F(QzurlClient, ResultsAndOptions) {
  raw_http_server server({{ok("xyz", "X-Thing: v\r\n")}});
  make_client(server.port);
  op_record r;
  qzurl_operation *op = start(&r, "/r");
  int32_t status = 0;
  // The loop has not been stepped since the start, so no response can have arrived yet.
  EXPECT_EQ(qzurl_operation_get_result(op, QZURL_INFO_STATUS, &status), ERROR_TRY_AGAIN);
  EXPECT_EQ(qzurl_operation_set_option(op, 13, &status), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(qzurl_operation_set_option(op, 20, &status), ERROR_INVALID_ARGUMENT);
  // A line break inside a value would end the header and begin another one, so headers, query
  // parameters and URIs containing one are refused.
  qzurl_header_option evil{"X-A", "1\r\nX-Injected: 2", 0};
  EXPECT_EQ(qzurl_operation_set_option(op, QZURL_OPT_HEADER, &evil), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzurl_operation_set_option(op, QZURL_OPT_QUERY_PARAM, &evil), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzurl_operation_set_option(op, QZURL_OPT_URI, "/a\nb"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzurl_client_set_option(client, QZURL_OPT_NAME, "0123456789012345678901234567890123456789"),
            ERROR_SUCCESS);
  EXPECT_EQ(strlen(client->name), 31u);
  // Id 12 is the method, which belongs to operations, and 7 is the protocol, which a context does
  // not take. Callback slot 12 is one past the last.
  EXPECT_EQ(qzurl_client_set_option(client, 12, &status), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzurl_context_set_option(context, 7, &status), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzurl_context_set_callback(context, 12, record, &r), ERROR_INVALID_ARGUMENT);
  // Read inside the complete event, while the operation still lives.
  struct probe {
    // The codes start as ERROR_UNKNOWN, so a callback that did not run cannot pass for a success.
    qzurl_operation *op;
    error_code exact, other_case, range;
    int64_t length = 0;
    std::string value;
  } p{op, ERROR_UNKNOWN, ERROR_UNKNOWN, ERROR_UNKNOWN};
  // This replaces the recording callback for COMPLETE, so r.events will not contain 6 and the test
  // waits for the end only. The lambda captures nothing, as a plain function pointer requires, and
  // reaches its data through the user pointer.
  qzurl_operation_set_callback(
      op, QZURL_EVENT_COMPLETE,
      [](void *u, int) {
        auto *p = static_cast<probe *>(u);
        qzurl_header_option q{"X-Thing", nullptr, 0};
        p->exact = qzurl_operation_get_result(p->op, QZURL_INFO_HEADER, &q);
        // Copied during the event, because the operation is gone by the time the value is
        // compared.
        if (q.value) p->value = q.value;
        qzurl_header_option q2{"x-thing", nullptr, 0};
        p->other_case = qzurl_operation_get_result(p->op, QZURL_INFO_HEADER, &q2);
        int64_t total;
        p->range = qzurl_operation_get_result(p->op, QZURL_INFO_RANGE_TOTAL, &total);
        qzurl_operation_get_result(p->op, QZURL_INFO_CONTENT_LENGTH, &p->length);
        return ERROR_SUCCESS;
      },
      &p);
  ASSERT_TRUE(run_until([&] { return ended(r); }));
  EXPECT_EQ(p.exact, ERROR_SUCCESS);
  EXPECT_EQ(p.value, "v");
  EXPECT_EQ(p.other_case, ERROR_NOT_FOUND);
  // The response has no Content-Range header, so there is no total to report.
  EXPECT_EQ(p.range, ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(p.length, 3);
  // A wrong object is refused, not followed.
  uint32_t junk[64] = {0xdeadbeef};
  // Neither the first word nor the zeros after it match the client magic.
  EXPECT_EQ(qzurl_client_reset(reinterpret_cast<qzurl_client *>(junk)), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzurl_operation_start(nullptr), ERROR_INVALID_ARGUMENT);
}

TEST_F(QzurlClient, CancelBeforeIssueAndDestroyWithQueuedOperations) {
  raw_http_server server({});
  make_client(server.port);
  op_record a, b, c;
  // No loop step happens between start and cancel, so the operation is still queued and its
  // DISPOSE is recorded before cancel returns.
  qzurl_operation *op = start(&a, "/a");
  EXPECT_EQ(qzurl_operation_cancel(op), ERROR_SUCCESS);
  EXPECT_EQ(a.events, (std::vector<int>{8}));
  start(&b, "/b");
  start(&c, "/c");
  bool disposed = false;
  qzurl_client_set_callback(
      client, QZURL_EVENT_DISPOSE,
      [](void *u, int) {
        *static_cast<bool *>(u) = true;
        return ERROR_SUCCESS;
      },
      &disposed);
  EXPECT_EQ(qzurl_client_destroy(client), ERROR_SUCCESS);
  EXPECT_EQ(b.events, (std::vector<int>{7, 8}));
  EXPECT_EQ(c.events, (std::vector<int>{7, 8}));
  EXPECT_FALSE(disposed);  // only from a later loop turn
  ASSERT_TRUE(run_until([&] { return disposed; }));
}

TEST_F(QzurlClient, GetConnectionMayAskToBeCalledAgain) {
  raw_http_server server({{ok("z")}});
  make_client(server.port);
  int calls = 0;
  struct ctx {
    QzurlClient *t;
    int *calls;
  } x{this, &calls};
  qzurl_client_set_callback(
      client, QZURL_EVENT_GET_CONNECTION,
      [](void *u, int e) {
        auto *x = static_cast<ctx *>(u);
        // Calls one and two schedule another advance and return ERROR_TRY_AGAIN; the third
        // connects. Scheduling is what gets the callback asked again.
        if (++*x->calls < 3) {
          qzurl_client_schedule_advance(x->t->client);
          return ERROR_TRY_AGAIN;
        }
        return connect_to(x->t, e);
      },
      &x);
  op_record r;
  start(&r, "/");
  ASSERT_TRUE(run_until([&] { return ended(r); }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.events, (std::vector<int>{3, 6, 8}));
}

TEST_F(QzurlClient, ConnectTimeoutGivesUpAndFailsIssued) {
  qz_dur t = qz_dur_from_ms(300);
  // Set before the client is created, which is how the client comes to have it.
  ASSERT_EQ(qzurl_context_set_option(context, QZURL_OPT_CONNECT_TIMEOUT, &t), ERROR_SUCCESS);
  uint8_t off = 0;
  // With this off, the waiting operation fails when the client gives up instead of staying in the
  // queue.
  qzurl_context_set_option(context, QZURL_OPT_KEEP_QUEUED, &off);
  ASSERT_EQ(qzurl_client_create_in_context(context, &client), ERROR_SUCCESS);
  // Static, so the stream still exists when TearDown destroys the context after the test body has
  // returned.
  static scripted_luff never;  // never reports "connected"
  never.header.loop = loop;
  qzurl_client_set_option(client, QZURL_OPT_CONNECTION, never.luff());
  std::vector<int> client_events;
  for (int e : {QZURL_EVENT_CONNECTION_ERROR, QZURL_EVENT_TIMED_OUT})
    qzurl_client_set_callback(
        client, e,
        [](void *u, int ev) {
          static_cast<std::vector<int> *>(u)->push_back(ev);
          return ERROR_SUCCESS;
        },
        &client_events);
  op_record r;
  qz_time began = qzloop_now(loop);
  start(&r, "/");
  ASSERT_TRUE(run_until([&] { return !client_events.empty(); }));
  qz_dur took = qzloop_now(loop) - began;
  EXPECT_EQ(client_events, (std::vector<int>{QZURL_EVENT_TIMED_OUT}));
  // The lower bound catches a timeout that fires early; the upper one is loose, to tolerate coarse
  // timers and slow machines.
  EXPECT_GE(took, t);
  EXPECT_LT(took, qz_dur_from_secs(11));
  EXPECT_EQ(client->state, QZURL_CLIENT_GAVE_UP);
  EXPECT_EQ(r.events, (std::vector<int>{7, 8}));
}

// The first exchange ends without an answer. With the flag on, the same operation goes out again
// on a second connection and its events show no trace of the first attempt; with it off, the
// operation fails.
TEST_F(QzurlClient, RetryUnansweredSendsAgainOnANewConnection) {
  for (bool retry : {true, false}) {
    raw_http_server server({{"", true}, {ok("again")}});
    make_client(server.port);
    uint8_t flag = retry;
    qzurl_client_set_option(client, QZURL_OPT_RETRY_UNANSWERED, &flag);
    op_record r;
    start(&r, "/once");
    ASSERT_TRUE(run_until([&] { return ended(r); }));
    if (retry) {
      EXPECT_EQ(r.events, (std::vector<int>{3, 6, 8}));
      EXPECT_EQ(server.seen().size(), 2u);
    } else {
      EXPECT_EQ(r.events, (std::vector<int>{7, 8}));
    }
    qzurl_client_destroy(client);
    client = nullptr;
  }
}

TEST_F(QzurlClient, OperationTimeoutOverridesTheClients) {
  // The header promises 10 bytes but 3 arrive, so the response is reported and the body stays
  // unfinished until the timeout.
  raw_http_server server({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}});
  make_client(server.port);
  op_record r;
  qzurl_operation *op = start(&r, "/slow");
  qz_dur t = qz_dur_from_ms(300);
  // Set after the start and still honoured. When it expires, the client gives up along with the
  // operation.
  ASSERT_EQ(qzurl_operation_set_option(op, QZURL_OPT_OPERATION_TIMEOUT, &t), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return ended(r); }));
  EXPECT_EQ(r.events, (std::vector<int>{3, 7, 8}));
  EXPECT_EQ(client->state, QZURL_CLIENT_GAVE_UP);
}

TEST_F(QzurlClient, NoPipeliningWaitsForEachAnswer) {
  raw_http_server server({{ok("1"), false, false, true}, {ok("2")}});
  make_client(server.port);
  uint8_t on = 1;
  qzurl_client_set_option(client, QZURL_OPT_NO_PIPELINING, &on);
  op_record a, b;
  start(&a, "/a");
  start(&b, "/b");
  ASSERT_TRUE(run_until([&] { return client->state == QZURL_CLIENT_ISSUED && server.seen().size() == 1 &&
                                     server.seen()[0].size() == 1; }));
  // The condition is never true, so this just runs the loop for 10 steps.
  run_until([] { return false; }, 100);  // room for a wrongly pipelined second request
  EXPECT_EQ(dlist_size(&client->issued), 1u);
  EXPECT_EQ(server.seen()[0].size(), 1u);
  server.release();
  ASSERT_TRUE(run_until([&] { return ended(a) && ended(b); }));
  EXPECT_EQ(b.events, (std::vector<int>{3, 6, 8}));
}

// The request is already sent when the cancel comes, so its answer still has to be read off the
// connection. Afterwards the client is CONNECTED and can be used again.
TEST_F(QzurlClient, ACancelledOperationHearsOnlyItsDispose) {
  raw_http_server server({{ok("x"), false, false, true}});
  make_client(server.port);
  op_record r;
  qzurl_operation *op = start(&r, "/");
  ASSERT_TRUE(run_until([&] { return op->state == QZURL_OP_ISSUED; }));
  qzurl_operation_cancel(op);
  server.release();
  ASSERT_TRUE(run_until([&] { return ended(r); }));
  EXPECT_EQ(r.events, (std::vector<int>{8}));
  EXPECT_EQ(client->state, QZURL_CLIENT_CONNECTED);
}

// Without pipelining /b is still queued when the server closes after answering /a. Although
// keep-queued is off, this close does not fail it: the client connects a second time and sends it
// there.
TEST_F(QzurlClient, ServerClosingAfterAnAnswerLosesNothingQueued) {
  raw_http_server server({{ok("1", "Connection: close\r\n"), false, true}, {ok("2")}});
  make_client(server.port);
  uint8_t off = 0, on = 1;
  qzurl_client_set_option(client, QZURL_OPT_KEEP_QUEUED, &off);
  qzurl_client_set_option(client, QZURL_OPT_NO_PIPELINING, &on);
  op_record a, b;
  start(&a, "/a");
  start(&b, "/b");
  ASSERT_TRUE(run_until([&] { return ended(a) && ended(b); }));
  EXPECT_EQ(a.events, (std::vector<int>{3, 6, 8}));
  EXPECT_EQ(b.events, (std::vector<int>{3, 6, 8}));
  EXPECT_EQ(connections, 2);
}

TEST_F(QzurlClient, StandaloneClientTakesItsContextAlong) {
  qzurl_client *c = nullptr;
  ASSERT_EQ(qzurl_client_create_standalone(&c, loop), ERROR_SUCCESS);
  EXPECT_TRUE(c->standalone);
  EXPECT_EQ(qzurl_client_destroy(c), ERROR_SUCCESS);
  // Gives the destruction's deferred work a chance to run while the loop is still there.
  qzloop_run_outstanding(loop, 5, nullptr);
}

}  // namespace
