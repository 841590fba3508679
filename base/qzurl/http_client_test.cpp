#include "base/qzurl/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scripted_luff.h"

namespace {

// What one request saw of its response.
struct seen {
  int state = -1;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close_after = false;
  int framing = -1;
  std::string header_text;
  int responses = 0;
};

struct exchange {
  scripted_luff stream;
  qzurl_http_client engine;
  std::vector<seen *> results;
  char sink_buffer[1 << 16];
  data_sors sink;

  exchange() {
    qzurl_http_client_create(&engine, nullptr);
    qzurl_http_client_set_logging(&engine, false);
    qzurl_http_client_connect(&engine, stream.luff());
  }
  ~exchange() {
    qzurl_http_client_destroy(&engine);
    for (seen *s : results) delete s;
  }

  static void on_response(void *user, qzurl_http_request *r) {
    auto *ex = static_cast<exchange *>(user);
    seen *s = nullptr;
    for (seen *x : ex->results)
      if (!s && x->state == -1 && x->responses == 0) s = x;
    s->responses++;
    s->status = r->response->status;
    s->reason = r->response->reason;
    for (auto *kv = static_cast<qzurl_http_kv *>(dlist_head(&r->response->headers)); kv;
         kv = static_cast<qzurl_http_kv *>(dlist_next_i(kv)))
      s->headers.emplace_back(kv->name, kv->value);
    s->framing = r->response->framing;
    data_sors_create_memory(&ex->sink, ex->sink_buffer, sizeof(ex->sink_buffer));
    r->response->body = &ex->sink;
  }
  static void on_complete(void *user, qzurl_http_request *r) {
    auto *ex = static_cast<exchange *>(user);
    for (seen *s : ex->results) {
      if (s->state != -1) continue;
      s->state = r->state;
      if (r->response) {
        s->close_after = r->response->close_after;
        if (r->response->body) s->body.assign(ex->sink_buffer, static_cast<size_t>(ex->sink.position));
      }
      break;
    }
  }
  static void on_header(void *user, const char *text) { static_cast<exchange *>(user)->results.back()->header_text = text; }

  qzurl_http_request *queue(int method = 0, const char *path = "/x") {
    qzurl_http_request *r = nullptr;
    EXPECT_EQ(qzurl_http_request_create(&r, method, "h.test", path), ERROR_SUCCESS);
    r->user = this;
    r->on_response = on_response;
    r->on_complete = on_complete;
    r->on_request_header = on_header;
    results.push_back(new seen);
    qzurl_http_client_queue_request(&engine, r);
    return r;
  }
  // Steps until nothing moves; the last answer.
  error_code run() {
    error_code e = ERROR_SUCCESS;
    for (int i = 0; i < 100000; i++) {
      e = qzurl_http_client_advance(&engine);
      if (e != ERROR_SUCCESS) break;
    }
    return e;
  }
};

seen run_one(const std::string &response, bool bytewise, int method = 0, bool close = false) {
  exchange ex;
  ex.queue(method);
  if (bytewise)
    ex.stream.bytewise(response);
  else
    ex.stream.chunks.push_back(response);
  ex.stream.closed = close;
  ex.run();
  return *ex.results[0];
}

TEST(HttpEngine, ResponsesParseTheSameWholeAndByteByByte) {
  struct {
    const char *name;
    std::string response;
    int status;
    std::string reason, body;
    bool close_after;
  } cases[] = {
      {"fixed", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", 200, "OK", "hello", false},
      {"lower-case names", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", 200, "OK", "abc", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
       "OK", "hello world", false},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "OK", "ok", false},
      {"empty reason", "HTTP/1.1 420 \r\nContent-Length: 0\r\n\r\n", 420, "", "", false},
      {"no reason at all", "HTTP/1.1 204\r\n\r\n", 204, "", "", false},
      {"both framings: chunks win", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       200, "OK", "ab", true},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nz", 200, "OK", "z", true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nz", 200, "OK", "z", true},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nq", 201,
       "Created", "q", false},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, "Not Modified", "", false},
  };
  for (const auto &c : cases) {
    for (bool bytewise : {false, true}) {
      seen s = run_one(c.response, bytewise);
      EXPECT_EQ(s.state, QZURL_HTTP_COMPLETE) << c.name << " bytewise " << bytewise;
      EXPECT_EQ(s.status, c.status) << c.name;
      EXPECT_EQ(s.reason, c.reason) << c.name;
      EXPECT_EQ(s.body, c.body) << c.name << " bytewise " << bytewise;
      EXPECT_EQ(s.close_after, c.close_after) << c.name;
      EXPECT_EQ(s.responses, 1) << c.name;
    }
  }
}

TEST(HttpEngine, BrokenResponsesFailTheRequest) {
  struct {
    const char *name;
    std::string response;
  } cases[] = {
      {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n"},
      {"empty header value", "HTTP/1.1 200 OK\r\nX-A:\r\n\r\n"},
      {"header without colon", "HTTP/1.1 200 OK\r\nX-A\r\n\r\n"},
      {"length with trailing space", "HTTP/1.1 200 OK\r\nContent-Length: 5 \r\n\r\nhello"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"length beyond 63 bits", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n"},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n"},
      {"chunk size beyond 63 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n"},
      {"endless chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(80, '0')},
      {"trailer field", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n"},
      {"other transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"bad range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1-2\r\nContent-Length: 2\r\n\r\nab"},
      {"overlong token", "HTTP/1.1 200 " + std::string(300, 'r') + "\r\n\r\n"},
  };
  for (const auto &c : cases) {
    for (bool bytewise : {false, true}) {
      seen s = run_one(c.response, bytewise);
      EXPECT_EQ(s.state, QZURL_HTTP_FAILED) << c.name << " bytewise " << bytewise;
    }
  }
}

TEST(HttpEngine, NamesAndValuesOfEveryLengthUpToTheLimit) {
  // Lengths on both sides of each 16-byte step of the line scan, and the
  // 255-byte limit of a name or value.
  for (size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 255u, 256u}) {
    const std::string name = "X" + std::string(n - 1, 'n');
    const std::string value(n, 'v');
    for (bool bytewise : {false, true}) {
      seen s = run_one("HTTP/1.1 200 OK\r\n" + name + ": " + value + "\r\nContent-Length: 0\r\n\r\n", bytewise);
      if (n > 255) {
        EXPECT_EQ(s.state, QZURL_HTTP_FAILED) << n;
        continue;
      }
      ASSERT_EQ(s.state, QZURL_HTTP_COMPLETE) << n << " bytewise " << bytewise;
      ASSERT_EQ(s.headers.size(), 2u) << n;
      EXPECT_EQ(s.headers[0].first, name) << n;
      EXPECT_EQ(s.headers[0].second, value) << n;
      EXPECT_EQ(s.headers[1], std::make_pair(std::string("Content-Length"), std::string("0")));
    }
  }
}

TEST(HttpEngine, BodyFramingFollowsMethodStatusAndConnection) {
  // HEAD: the length is announced, no body follows.
  seen head = run_one("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, 1);
  EXPECT_EQ(head.state, QZURL_HTTP_COMPLETE);
  EXPECT_EQ(head.framing, QZURL_HTTP_FRAMING_EMPTY);
  // No length at all: the body runs to the connection's end.
  seen until_close = run_one("HTTP/1.1 200 OK\r\n\r\nall of it", false, 0, true);
  EXPECT_EQ(until_close.state, QZURL_HTTP_COMPLETE);
  EXPECT_EQ(until_close.body, "all of it");
  EXPECT_TRUE(until_close.close_after);
  // A fixed body cut short by the connection's end is a failure.
  exchange ex;
  ex.queue();
  ex.stream.chunks.push_back("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
  ex.stream.closed = true;
  EXPECT_EQ(ex.run(), ERROR_NOT_CONNECTED);
  EXPECT_EQ(ex.results[0]->state, -1);  // dropped with the engine, never completed
}

TEST(HttpEngine, RequestsArePipelinedAndAnsweredInOrder) {
  exchange ex;
  ex.queue(0, "/one");
  ex.queue(0, "/two");
  EXPECT_EQ(ex.run(), ERROR_TRY_AGAIN);
  EXPECT_EQ(ex.stream.written, "GET /one HTTP/1.1\r\nHost: h.test\r\n\r\nGET /two HTTP/1.1\r\nHost: h.test\r\n\r\n");
  ex.stream.chunks.push_back("HTTP/1.1 200 A\r\nContent-Length: 1\r\n\r\n1HTTP/1.1 200 B\r\nContent-Length: 1\r\n\r\n2");
  ex.run();
  EXPECT_EQ(ex.results[0]->reason, "A");
  EXPECT_EQ(ex.results[0]->body, "1");
  EXPECT_EQ(ex.results[1]->reason, "B");
  EXPECT_EQ(ex.results[1]->body, "2");
  EXPECT_EQ(ex.engine.state, QZURL_HTTP_CLIENT_IDLE);
}

TEST(HttpEngine, HeadersQueryAndRedaction) {
  exchange ex;
  qzurl_http_request *r = ex.queue(2, "/p");
  EXPECT_EQ(qzurl_http_request_add_header(r, "host", "other.test", 3), ERROR_SUCCESS);
  EXPECT_EQ(qzurl_http_request_add_header(r, "X-Token", "secret", 3 | QZURL_HTTP_KV_REDACT), ERROR_SUCCESS);
  EXPECT_EQ(qzurl_http_request_add_header(r, "X-One", "1", 3), ERROR_SUCCESS);
  EXPECT_EQ(qzurl_http_request_add_header(r, "X-One", "2", 3 | QZURL_HTTP_KV_REPLACE), ERROR_SUCCESS);
  EXPECT_EQ(qzurl_http_request_add_query_param(r, "a", "1", 3), ERROR_SUCCESS);
  EXPECT_EQ(qzurl_http_request_add_query_param(r, "flag", nullptr, 1), ERROR_SUCCESS);
  EXPECT_EQ(qzurl_http_request_add_query_param(r, "pw", "hunter2", 3 | QZURL_HTTP_KV_REDACT), ERROR_SUCCESS);
  // Nothing a caller gives may start a line of its own.
  EXPECT_EQ(qzurl_http_request_add_header(r, "X-Evil", "a\r\nX-Injected: 1", 3), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzurl_http_request_add_header(r, "X-Evil\n", "a", 3), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzurl_http_request_add_query_param(r, "q", "a\rb", 3), ERROR_INVALID_ARGUMENT);
  qzurl_http_request *bad = nullptr;
  EXPECT_EQ(qzurl_http_request_create(&bad, 0, "h", "/a\r\nX: y"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzurl_http_request_create(&bad, 0, "h\n", "/"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzurl_http_request_create(&bad, 7, "h", "/"), ERROR_INVALID_ARGUMENT);
  char body[] = "0123456789";
  data_sors source;
  data_sors_create_memory(&source, body, 10);
  static data_sors kept;
  kept = source;
  EXPECT_EQ(qzurl_http_request_add_body(r, &kept, 10), ERROR_SUCCESS);
  ex.run();
  EXPECT_EQ(ex.stream.written,
            "POST /p?a=1&flag&pw=hunter2 HTTP/1.1\r\nhost: other.test\r\nX-Token: secret\r\nX-One: 2\r\n"
            "Content-Length: 10\r\n\r\n0123456789");
  // What logs and transcripts get keeps the secrets out.
  EXPECT_EQ(ex.results[0]->header_text,
            "POST /p?a=1&flag&pw=[redacted] HTTP/1.1\r\nhost: other.test\r\nX-Token: [redacted]\r\nX-One: 2\r\n"
            "Content-Length: 10\r\n\r\n");
}

TEST(HttpEngine, AnEarlyResponseStopsTheBody) {
  exchange ex;
  qzurl_http_request *r = ex.queue(2, "/upload");
  static std::string big(100000, 'b');
  static data_sors source;
  data_sors_create_memory(&source, big.data(), static_cast<int64_t>(big.size()));
  qzurl_http_request_add_body(r, &source, static_cast<int64_t>(big.size()));
  ex.stream.write_budget = 3000;
  ex.run();
  ex.stream.chunks.push_back("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n");
  ex.run();
  EXPECT_EQ(ex.results[0]->state, QZURL_HTTP_COMPLETE);
  EXPECT_EQ(ex.results[0]->status, 413);
  EXPECT_LT(ex.stream.written.size(), big.size());
  // The connection cannot carry another exchange after a half-sent request.
  EXPECT_EQ(ex.engine.state, QZURL_HTTP_CLIENT_DISCONNECTED);
}

TEST(HttpEngine, OverlongHeaderFailsOnlyItsRequest) {
  exchange ex;
  qzurl_http_request *r = ex.queue(0, "/big");
  std::string v(5000, 'v');
  qzurl_http_request_add_header(r, "X-Big", v.c_str(), 3);
  ex.queue(0, "/small");
  ex.run();
  EXPECT_EQ(ex.results[0]->state, QZURL_HTTP_FAILED);
  EXPECT_EQ(ex.stream.written, "GET /small HTTP/1.1\r\nHost: h.test\r\n\r\n");
}

TEST(HttpEngine, CancelAndReset) {
  exchange ex;
  qzurl_http_request *a = ex.queue(0, "/a");
  qzurl_http_request *b = ex.queue(0, "/b");
  EXPECT_EQ(qzurl_http_client_cancel_request(&ex.engine, b), ERROR_SUCCESS);
  EXPECT_EQ(qzurl_http_client_cancel_request(&ex.engine, b), ERROR_NOT_FOUND);
  qzurl_http_request_destroy(b);
  ex.run();
  EXPECT_EQ(qzurl_http_client_cancel_request(&ex.engine, a), ERROR_IN_USE);
  qzurl_http_client_reset(&ex.engine);
  EXPECT_EQ(ex.engine.state, QZURL_HTTP_CLIENT_DISCONNECTED);
  EXPECT_EQ(qzurl_http_client_advance(&ex.engine), ERROR_NOT_CONNECTED);
  EXPECT_EQ(qzurl_http_client_connect(&ex.engine, ex.stream.luff()), ERROR_SUCCESS);
  EXPECT_EQ(qzurl_http_client_connect(&ex.engine, ex.stream.luff()), ERROR_IN_USE);
}

}  // namespace

namespace {

// A GET and a HEAD answered on one connection that then ends.
std::string two_answers(const std::string &bytes, size_t step) {
  exchange ex;
  ex.queue(0);
  ex.queue(1);
  for (size_t at = 0; at < bytes.size(); at += step) ex.stream.chunks.push_back(bytes.substr(at, step));
  ex.stream.closed = true;
  ex.run();
  std::string out;
  for (seen *s : ex.results) out += std::to_string(s->state) + "/" + std::to_string(s->status) + "/" + s->body + ";";
  return out + std::to_string(ex.engine.state);
}

TEST(HttpEngine, HowBytesAreSplitChangesNothing) {
  std::string bytes =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  std::string whole = two_answers(bytes, bytes.size());
  EXPECT_EQ(whole, "10/200/hello;10/200/;0");
  for (size_t step = 1; step < 8; step++) EXPECT_EQ(two_answers(bytes, step), whole) << step;
}

}  // namespace
