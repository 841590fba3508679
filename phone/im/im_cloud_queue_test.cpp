#include "phone/im/im_cloud_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/im/im_evsip_response.h"
#include "tests/support/log_capture.h"

namespace {

struct sent_message {
  uint32_t action;
  std::vector<uint32_t> request_ids;  // every top-level 5216
};

std::vector<sent_message> sent;
std::vector<uint32_t> acks;
bool send_works = true;

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

extern "C" {
bool __wrap__Z23controller_message_sendP20controller_message_t(controller_message_t *msg) {
  if (!send_works) return false;
  sent_message s{be32(msg->body + 8), {}};
  for (int32_t at = EVSIP_HEADER_LEN; at + 8 <= msg->length;) {
    uint32_t key = be32(msg->body + at), length = be32(msg->body + at + 4);
    if (key == 5216 && length == 4) s.request_ids.push_back(be32(msg->body + at + 8));
    at += 8 + static_cast<int32_t>(length);
  }
  sent.push_back(s);
  return true;
}

bool __wrap__Z29controller_pbx_im_acknowledgej(uint32_t id) {
  acks.push_back(id);
  return true;
}
}

namespace {

struct QueueTest : ::testing::Test {
  im_cloud_queue *q = nullptr;
  std::vector<im_cloud_request *> answered;
  void SetUp() override {
    sent.clear();
    acks.clear();
    send_works = true;
    q = im_cloud_queue_create(16, 16);
    ASSERT_NE(q, nullptr);
  }
  void TearDown() override { im_cloud_queue_free(q); }
  // A request whose callback keeps it for the test to finish.
  im_cloud_request *make(uint32_t kind = IM_REQUEST_KIND_GENERIC, uint32_t id = 0, bool keep = true) {
    im_cloud_request *r = im_cloud_request_create(id, kind);
    r->message = controller_im_create_group();
    if (keep) {
      r->user = this;
      r->callback = [](im_cloud_request *req) { static_cast<QueueTest *>(req->user)->answered.push_back(req); };
    }
    return r;
  }
  void connect() { im_cloud_queue_notify(q, IM_NOTIFY_END_OF_RESPONSES); }
  bool id_bit(uint32_t id) { return (q->id_words[0] >> (id - 1)) & 1; }
};

TEST_F(QueueTest, NothingGoesBeforeTheEndOfResponsesAndTwiceIsRefused) {
  log_capture logs(DEBUG_LEVEL_WARNING);
  im_cloud_request *r = make();
  EXPECT_EQ(im_cloud_request_submit(q, r), ERROR_NOT_CONNECTED);
  EXPECT_EQ(logs.count("Rejecting request 0: EVSIP not connected"), 1);
  connect();
  im_cloud_request *bare = im_cloud_request_create(0, IM_REQUEST_KIND_GENERIC);
  EXPECT_EQ(im_cloud_request_submit(q, bare), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(logs.count("Rejecting request 0: request has no message"), 1);
  im_cloud_request_free(bare);
  ASSERT_EQ(im_cloud_request_submit(q, r), ERROR_SUCCESS);
  EXPECT_EQ(im_cloud_request_submit(q, r), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(logs.count("Rejecting request 1: request already submitted"), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].action, IM_CREATE_GROUP_CHAT);
  EXPECT_EQ(sent[0].request_ids, std::vector<uint32_t>{1});
  EXPECT_EQ(im_cloud_request_free(r), ERROR_NOT_ALLOWED) << "outstanding without an answer";
  EXPECT_EQ(im_cloud_request_respond(q, 99, IM_CLOUD_RESPONSE_SUCCESS), ERROR_NOT_FOUND);
}

TEST_F(QueueTest, SeventeenSubmissionsAndIdsThatComeBack) {
  connect();
  std::vector<im_cloud_request *> rs;
  for (int i = 0; i < 17; i++) {
    rs.push_back(make());
    ASSERT_EQ(im_cloud_request_submit(q, rs.back()), ERROR_SUCCESS);
  }
  ASSERT_EQ(sent.size(), 16u);
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(sent[i].request_ids, std::vector<uint32_t>{i + 1});
  EXPECT_EQ(rs[16]->id, 0u);
  // Answered and freed (not finished): the id still comes back.
  ASSERT_EQ(im_cloud_request_respond(q, 5, IM_CLOUD_RESPONSE_SUCCESS), ERROR_SUCCESS);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(im_cloud_request_free(answered[0]), ERROR_SUCCESS);
  ASSERT_EQ(sent.size(), 17u);
  EXPECT_EQ(sent[16].request_ids, std::vector<uint32_t>{5});
  // All sixteen answered and freed, then more requests still go out.
  for (uint32_t id = 1; id <= 16; id++) {
    ASSERT_EQ(im_cloud_request_respond(q, id, IM_CLOUD_RESPONSE_SUCCESS), ERROR_SUCCESS) << id;
    EXPECT_EQ(im_cloud_request_free(answered.back()), ERROR_SUCCESS);
  }
  EXPECT_EQ(q->id_words[0], 0u);
  for (int i = 0; i < 3; i++) ASSERT_EQ(im_cloud_request_submit(q, make()), ERROR_SUCCESS);
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ(sent[19].request_ids, std::vector<uint32_t>{3});
  EXPECT_TRUE(acks.empty()) << "freeing never acknowledges";
}

TEST_F(QueueTest, AcknowledgementsFollowTheResponse) {
  connect();
  struct row {
    uint32_t kind, response;
    bool acked;
  } rows[] = {
      {IM_REQUEST_KIND_GENERIC, IM_CLOUD_RESPONSE_SUCCESS, true},
      {IM_REQUEST_KIND_SUBSCRIBE, IM_CLOUD_RESPONSE_SUCCESS, false},
      {IM_REQUEST_KIND_SUBSCRIBE, IM_CLOUD_RESPONSE_FAILURE, true},
      {IM_REQUEST_KIND_GENERIC, IM_CLOUD_RESPONSE_RETRY, false},
      {IM_REQUEST_KIND_ATTACHMENT, IM_CLOUD_RESPONSE_FAILURE, true},
      {IM_REQUEST_KIND_GENERIC, IM_CLOUD_RESPONSE_ABORTED, false},
  };
  for (const row &r : rows) {
    acks.clear();
    im_cloud_request *req = make(r.kind);
    ASSERT_EQ(im_cloud_request_submit(q, req), ERROR_SUCCESS);
    uint32_t id = req->id;
    ASSERT_EQ(im_cloud_request_respond(q, id, r.response), ERROR_SUCCESS);
    EXPECT_TRUE(acks.empty()) << "not before the maker finishes";
    im_cloud_request_finish(answered.back());
    EXPECT_EQ(acks, r.acked ? std::vector<uint32_t>{id} : std::vector<uint32_t>{}) << r.kind << "/" << r.response;
  }
  // Finished before its answer: kept, then freed and acknowledged by the answer.
  acks.clear();
  im_cloud_request *early = make();
  ASSERT_EQ(im_cloud_request_submit(q, early), ERROR_SUCCESS);
  uint32_t id = early->id;
  size_t before = answered.size();
  im_cloud_request_finish(early);
  EXPECT_TRUE(id_bit(id));
  ASSERT_EQ(im_cloud_request_respond(q, id, IM_CLOUD_RESPONSE_SUCCESS), ERROR_SUCCESS);
  EXPECT_EQ(answered.size(), before) << "no callback after a finish";
  EXPECT_EQ(acks, std::vector<uint32_t>{id});
  EXPECT_FALSE(id_bit(id));
}

TEST_F(QueueTest, CreateAndWaitingSubscriptionShareAnId) {
  connect();
  im_cloud_request *create = make(IM_REQUEST_KIND_NEW_CONVERSATION);
  ASSERT_EQ(im_cloud_request_submit(q, create), ERROR_SUCCESS);
  im_cloud_request *sub = make(IM_REQUEST_KIND_SUBSCRIBE, create->id);
  ASSERT_EQ(im_cloud_request_wait(q, sub), ERROR_SUCCESS);
  uint32_t id = create->id;
  ASSERT_EQ(im_cloud_request_respond(q, id, IM_CLOUD_RESPONSE_SUCCESS), ERROR_SUCCESS);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], create);
  EXPECT_EQ(im_cloud_request_respond(q, id, IM_CLOUD_RESPONSE_SUCCESS), ERROR_NOT_ALLOWED)
      << "the create request is first until finished";
  im_cloud_request_finish(create);
  EXPECT_TRUE(id_bit(id)) << "the subscription still holds it";
  ASSERT_EQ(im_cloud_request_respond(q, id, IM_CLOUD_RESPONSE_SUCCESS), ERROR_SUCCESS);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1], sub);
  im_cloud_request_finish(sub);
  EXPECT_FALSE(id_bit(id));
  EXPECT_EQ(acks, std::vector<uint32_t>{id}) << "the create is acknowledged, the subscription never";
}

TEST_F(QueueTest, DisconnectAndTheNextSession) {
  connect();
  im_cloud_request *send = make();
  im_cloud_request *sub = make(IM_REQUEST_KIND_SUBSCRIBE);
  ASSERT_EQ(im_cloud_request_submit(q, send), ERROR_SUCCESS);
  ASSERT_EQ(im_cloud_request_submit(q, sub), ERROR_SUCCESS);
  send_works = false;
  im_cloud_request *waiting = make();
  ASSERT_EQ(im_cloud_request_submit(q, waiting), ERROR_SUCCESS);
  EXPECT_EQ(waiting->id, 0u) << "an id given for a failed send is taken back";
  im_cloud_queue_notify(q, IM_NOTIFY_DISCONNECTED);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0], waiting);
  EXPECT_EQ(answered[1], sub);
  EXPECT_EQ(send->response, IM_CLOUD_RESPONSE_NONE) << "the service may still answer it";
  for (im_cloud_request *r : answered) im_cloud_request_finish(r);
  EXPECT_TRUE(dlist_empty(&q->pending));
  im_cloud_request *refused = make(IM_REQUEST_KIND_GENERIC, 0, false);
  EXPECT_EQ(im_cloud_request_submit(q, refused), ERROR_NOT_CONNECTED);
  EXPECT_EQ(im_cloud_request_free(refused), ERROR_SUCCESS);
  // The next session ends without its answer: aborted.
  send_works = true;
  answered.clear();
  im_cloud_queue_notify(q, IM_NOTIFY_CONNECTED);
  EXPECT_TRUE(answered.empty());
  connect();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], send);
  EXPECT_EQ(send->response, IM_CLOUD_RESPONSE_ABORTED);
  im_cloud_request_finish(send);
  EXPECT_TRUE(acks.empty());
}

TEST_F(QueueTest, AFailedSendIsRetriedWithOneRequestId) {
  connect();
  send_works = false;
  im_cloud_request *r = make();
  int32_t length = r->message->length;
  std::string log = strbuf_string(&r->message->log);
  ASSERT_EQ(im_cloud_request_submit(q, r), ERROR_SUCCESS);
  EXPECT_EQ(r->message->length, length);
  EXPECT_EQ(strbuf_string(&r->message->log), log);
  EXPECT_TRUE(sent.empty());
  send_works = true;
  ASSERT_EQ(im_cloud_request_submit(q, make()), ERROR_SUCCESS);  // drains both
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request_ids, std::vector<uint32_t>{1});
  EXPECT_EQ(sent[1].request_ids, std::vector<uint32_t>{2});
}

// A response container as the service writes it.
struct response_bytes {
  std::vector<uint8_t> b;
  response_bytes &u32(uint32_t key, uint32_t v) {
    head(key, 4);
    put(v);
    return *this;
  }
  response_bytes &u64(uint32_t key, uint64_t v) {
    head(key, 8);
    put(static_cast<uint32_t>(v >> 32));
    put(static_cast<uint32_t>(v));
    return *this;
  }
  response_bytes &str(uint32_t key, const std::string &s) {
    head(key, static_cast<uint32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  response_bytes &box(uint32_t key, const response_bytes &inner) {
    head(key, static_cast<uint32_t>(inner.b.size()));
    b.insert(b.end(), inner.b.begin(), inner.b.end());
    return *this;
  }
  void head(uint32_t key, uint32_t length) {
    put(key);
    put(length);
  }
  void put(uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  error_code parse(im_cloud_queue *q) {
    bytebuf v;
    bytebuf_init(&v, b.data(), b.size(), 0);
    return im_evsip_parse_response(q, &v);
  }
};

TEST_F(QueueTest, ResponseContainers) {
  log_capture logs(DEBUG_LEVEL_TRACE);
  connect();
  im_cloud_request *sub = make(IM_REQUEST_KIND_SUBSCRIBE);
  ASSERT_EQ(im_cloud_request_submit(q, sub), ERROR_SUCCESS);
  // Both 5121 and 5135: the nonce keeps its own field.
  response_bytes conv;
  conv.u64(5135, 0xAABBCCDDEEFF0011ull).u64(5121, 42).str(5132, "tok-secret").str(5143, "/p").str(5145, "h.example");
  EXPECT_EQ(response_bytes().u32(5216, sub->id).u32(5218, 0).box(5120, conv).parse(q), ERROR_SUCCESS);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(sub->response, IM_CLOUD_RESPONSE_SUCCESS);
  EXPECT_TRUE(sub->has_nonce);
  EXPECT_EQ(sub->nonce, 0xAABBCCDDEEFF0011ull);
  EXPECT_EQ(sub->result, 42u);
  EXPECT_STREQ(sub->sapi_token, "tok-secret");
  EXPECT_STREQ(sub->storage_host, "h.example");
  EXPECT_EQ(logs.count("tok-secret"), 0) << "tokens never reach the log";
  EXPECT_EQ(logs.count("SAPI token: set."), 1);
  im_cloud_request_finish(sub);

  // An attachment answer with credentials, a failure with its error code.
  im_cloud_request *upload = make(IM_REQUEST_KIND_ATTACHMENT);
  ASSERT_EQ(im_cloud_request_submit(q, upload), ERROR_SUCCESS);
  response_bytes creds;
  creds.str(5265, "s3-token").str(5266, "s3-key").str(5267, "eu-1");
  response_bytes attachment;
  attachment.str(5235, "obj-9").box(5264, creds);
  EXPECT_EQ(response_bytes().u32(5216, upload->id).u32(5218, 1).u32(5223, 2).str(5219, "quota").box(5232, attachment).parse(q),
            ERROR_SUCCESS);
  EXPECT_EQ(upload->response, IM_CLOUD_RESPONSE_FAILURE);
  EXPECT_EQ(upload->error_code, 2u);
  EXPECT_STREQ(upload->attachment_id, "obj-9");
  EXPECT_EQ(logs.count("s3-token"), 0);
  EXPECT_EQ(logs.count("s3-key"), 0);
  EXPECT_EQ(logs.count("request " + std::to_string(upload->id) + ", s3_region = \"eu-1\""), 1);
  EXPECT_EQ(logs.count("Request error: quota."), 1);
  im_cloud_request_finish(upload);

  // Status 2 is a retry; a cloud index goes to the result.
  im_cloud_request *message = make();
  ASSERT_EQ(im_cloud_request_submit(q, message), ERROR_SUCCESS);
  EXPECT_EQ(response_bytes().u32(5216, message->id).u32(5169, 77).u32(5218, 2).parse(q), ERROR_SUCCESS);
  EXPECT_EQ(message->response, IM_CLOUD_RESPONSE_RETRY);
  EXPECT_EQ(message->result, 77u);
  im_cloud_request_finish(message);

  // Malformed ones and an id the queue does not know.
  acks.clear();
  EXPECT_EQ(response_bytes().u32(5218, 0).u32(5216, 1).parse(q), ERROR_SYNTAX);
  EXPECT_EQ(logs.count("Error parsing resonse(req=(nil),key=5218)"), 1);
  EXPECT_EQ(response_bytes().u32(5216, 9).parse(q), ERROR_NOT_FOUND);
  EXPECT_EQ(logs.count("Response does not match any outstanding request (ID 9)."), 1);
  EXPECT_EQ(acks, std::vector<uint32_t>{9});
  response_bytes cut = response_bytes().u32(5216, 1);
  cut.b.pop_back();
  EXPECT_EQ(cut.parse(q), ERROR_SYNTAX);
}

}  // namespace
