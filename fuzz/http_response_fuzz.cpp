// Any bytes as what a server sends back to one GET and then one HEAD. Beyond
// not crashing: the outcome does not depend on how the bytes are split into
// reads, a completed body is never longer than the bytes that came, and a
// failed response leaves the connection unusable.
#include <string>
#include <vector>

#include "base/qzurl/http_client.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/scripted_luff.h"

namespace {

// What two runs over the same bytes are compared by. The body joins those of both requests in
// order of completion, so bytes that move from one to the other go unnoticed here unless a state
// or status changes too.
struct outcome {
  std::vector<int> states;
  std::vector<int> statuses;
  std::string body;
  int engine_state = -1;
  bool operator==(const outcome &o) const {
    return states == o.states && statuses == o.statuses && body == o.body && engine_state == o.engine_state;
  }
};

// Serves for a single go(): the stream's chunks and the outcome are not cleared, so a second call
// would add to the first's.
struct run {
  scripted_luff stream;
  qzurl_http_client engine;
  outcome out;
  char buffer[1 << 16];
  data_sors sink;

  static void on_response(void *user, qzurl_http_request *r) {
    auto *self = static_cast<run *>(user);
    self->out.statuses.push_back(r->response->status);
    FUZZ_CHECK(r->response->status >= 0 && r->response->status <= 999, "status %d", r->response->status);
    // Made anew for each response, so its position counts that body alone.
    data_sors_create_memory(&self->sink, self->buffer, sizeof(self->buffer));
    r->response->body = &self->sink;
  }
  static void on_complete(void *user, qzurl_http_request *r) {
    auto *self = static_cast<run *>(user);
    self->out.states.push_back(r->state);
    // Copied out at once, since the next response writes over the same buffer.
    if (r->response && r->response->body) self->out.body.append(self->buffer, (size_t)self->sink.position);
  }

  outcome go(const std::string &bytes, size_t step) {
    qzurl_http_client_create(&engine, nullptr);
    qzurl_http_client_set_logging(&engine, false);
    qzurl_http_client_connect(&engine, stream.luff());
    for (int method : {0, 1}) {
      qzurl_http_request *r = nullptr;
      qzurl_http_request_create(&r, method, "fuzz.test", "/");
      r->user = this;
      r->on_response = on_response;
      r->on_complete = on_complete;
      qzurl_http_client_queue_request(&engine, r);
    }
    // A step of 0 would never end this loop. Ten bytes in steps of 4 become chunks of 4, 4 and 2.
    for (size_t at = 0; at < bytes.size(); at += step) stream.chunks.push_back(bytes.substr(at, step));
    stream.closed = true;
    for (int i = 0; i < 1000000 && qzurl_http_client_advance(&engine) == ERROR_SUCCESS; i++) {
    }
    out.engine_state = engine.state;
    qzurl_http_client_destroy(&engine);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Keeps a body no longer than the input within the 65,536 bytes of run::buffer.
  if (size > 60000) return 0;
  std::string bytes((const char *)data, size);
  run whole;
  outcome a = whole.go(bytes, bytes.size() ? bytes.size() : 1);
  run pieces;
  // One to seven bytes a chunk: a first byte of 10 gives 1 + 3 = 4.
  outcome b = pieces.go(bytes, 1 + (size ? data[0] % 7 : 0));
  FUZZ_CHECK(a == b, "outcome depends on how the bytes are split");
  FUZZ_CHECK(a.body.size() <= size, "body longer than the input");
  for (size_t i = 0; i < a.states.size(); i++) {
    FUZZ_CHECK(a.states[i] == QZURL_HTTP_COMPLETE || a.states[i] == QZURL_HTTP_FAILED, "state %d", a.states[i]);
    // A failed GET must be the last entry, so the HEAD queued behind it may not report completion,
    // not even while the client is destroyed, as go() returns the outcome after that.
    if (a.states[i] == QZURL_HTTP_FAILED)
      FUZZ_CHECK(i + 1 == a.states.size() && a.engine_state == QZURL_HTTP_CLIENT_DISCONNECTED, "used after failure");
  }
  return 0;
}
