// Pages of the cloud message history as the stand-in's history server
// writes them (tools/service/history_server.py, its texts encrypted by
// aes128.py), decoded: the range checks, DUMMY messages for what cannot be
// read, and strict base64.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "phone/im/im_cloud_storage.h"
#include "phone/im/im_records.h"
#include "tests/support/python_oracle.h"

namespace {

const char *KEY = "2b7e151628aed2a6abf7158809cf4f3c";

// The server's page for conversation 9 with the given switches.
std::string page(uint32_t start, uint32_t limit, const std::string &switches, const std::string &history = "[]") {
  return python_output(
      "import json, sys, os, tempfile\n"
      "sys.path.insert(0, sys.argv[1] + '/tools/service')\n"
      "import history_server\n"
      "d = tempfile.mkdtemp()\n"
      "f = os.path.join(d, 'im.json')\n"
      "json.dump({'conversations': [{'id': 9, 'key': sys.argv[2], 'sapi_token': 't', 'history': json.loads(sys.argv[6])}]}, open(f, 'w'))\n"
      "s = history_server.State(f, d, '127.0.0.1')\n"
      "print(json.dumps(s.page(9, int(sys.argv[3]), int(sys.argv[4]), json.loads(sys.argv[5]))))",
      {QZ_SOURCE_DIR, KEY, std::to_string(start), std::to_string(limit), switches, history});
}

struct decoded {
  error_code err = ERROR_UNKNOWN;
  std::vector<im_message *> messages;
  ~decoded() {
    for (im_message *m : messages) im_message_free(m);
  }
};

void decode(const std::string &json, uint32_t start, uint32_t limit, decoded *out) {
  static std::vector<uint8_t> arena(IM_SAPI_BODY);
  arbitree tree;
  arbitree_init(&tree, arena.data(), arena.size());
  ASSERT_EQ(arbitree_from_json(&tree, json.c_str()), ERROR_SUCCESS) << json;
  im_conversation c;
  memset(&c, 0, sizeof c);
  c.id = 9;
  for (int i = 0; i < 16; i++) c.encryption_key[i] = static_cast<uint8_t>(std::stoi(std::string(KEY + 2 * i, 2), nullptr, 16));
  dlist list;
  dlist_init(&list);
  out->err = im_cloud_storage_decode_page(arbitree_get_root(&tree), &c, 9, start, limit, &list);
  while (auto *m = static_cast<im_message *>(dlist_pop_front(&list))) out->messages.push_back(m);
}

TEST(CloudHistoryPage, RangesAndUnreadableMessages) {
  if (page(1, 1, "{}").empty()) GTEST_SKIP() << "python3 with the stand-in's history server is not available";
  struct {
    const char *name;
    std::string switches;
    uint32_t start, limit;
    error_code err;
    std::vector<uint32_t> types;  // per element, when err is 0
  } cases[] = {
      {"three texts", "{}", 100, 3, ERROR_SUCCESS, {0, 0, 0}},
      {"empty range", "{}", 5, 0, ERROR_SUCCESS, {}},
      {"one short", R"({"short": true})", 100, 20, ERROR_INVALID_ARGUMENT, {}},
      {"wrong start", R"({"wrong_start": true})", 100, 3, ERROR_INVALID_ARGUMENT, {}},
      {"index missing mid-page", R"({"hole": 1})", 100, 3, ERROR_SUCCESS, {0, 8, 0}},
      {"12-byte IV", R"({"iv12": 2})", 100, 3, ERROR_SUCCESS, {0, 0, 8}},
      {"base64 of length 5", R"({"b64len5": 0})", 100, 2, ERROR_SUCCESS, {0, 0}},
  };
  for (const auto &c : cases) {
    decoded d;
    decode(page(c.start, c.limit, c.switches), c.start, c.limit, &d);
    EXPECT_EQ(d.err, c.err) << c.name;
    if (c.err != ERROR_SUCCESS) {
      EXPECT_TRUE(d.messages.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(d.messages.size(), c.types.size()) << c.name;
    for (size_t i = 0; i < c.types.size(); i++) {
      im_message *m = d.messages[i];
      EXPECT_EQ(m->type, c.types[i]) << c.name << " " << i;
      EXPECT_EQ(m->cloud_index, c.start + i) << c.name << " " << i;
      EXPECT_EQ(m->state, 1u);
      if (m->type != 0) continue;
      std::string want = "history " + std::to_string(c.start + i);
      if (std::string(c.switches).find("b64len5") != std::string::npos && i == 0) want = "";
      EXPECT_EQ(std::string(m->payload_string ? m->payload_string : ""), want) << c.name << " " << i;
    }
  }
}

TEST(CloudHistoryPage, AttachmentsAndIntegers) {
  if (page(1, 1, "{}").empty()) GTEST_SKIP() << "python3 with the stand-in's history server is not available";
  std::string history = R"([{"index": 7, "attachment": {"id": "att-7", "iv": "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
    "name": "report.pdf", "size": 1234, "mime": "application/pdf", "hash": "00112233445566778899aabbccddeeff"}}])";
  decoded d;
  decode(page(7, 1, "{}", history), 7, 1, &d);
  ASSERT_EQ(d.err, ERROR_SUCCESS);
  ASSERT_EQ(d.messages.size(), 1u);
  im_message *m = d.messages[0];
  EXPECT_EQ(m->type, 14u);
  EXPECT_EQ(m->attachment_state, 8u);
  EXPECT_STREQ(m->attachment_id, "att-7");
  EXPECT_STREQ(m->attachment_meta.filename, "report.pdf");
  EXPECT_EQ(m->attachment_meta.filesize, 1234);
  EXPECT_EQ(m->attachment_hash[15], 0xff);
  // Two attachments: still an attachment message, without its fields.
  std::string two = page(7, 1, "{}", history);
  size_t at = two.find("[{\"5233\"");
  ASSERT_NE(at, std::string::npos) << two;
  size_t end = two.find("}]", at);
  std::string element = two.substr(at + 1, end - at);
  two.insert(end + 1, "," + element);
  decoded both;
  decode(two, 7, 1, &both);
  ASSERT_EQ(both.messages.size(), 1u);
  EXPECT_EQ(both.messages[0]->type, 14u);
  EXPECT_EQ(both.messages[0]->attachment_id, nullptr);
  // An integer too large for its field makes a DUMMY.
  decoded big;
  decode(R"([{"5169": 3, "5172": 1099511627776, "5171": 1}, {"5169": 4, "5172": 0, "5171": 1, "5178": {}}])", 3, 2,
         &big);
  ASSERT_EQ(big.messages.size(), 2u);
  EXPECT_EQ(big.messages[0]->type, 8u);
  EXPECT_EQ(big.messages[1]->type, 0u);
}

TEST(CloudHistoryPage, StrictBase64) {
  struct {
    const char *text;
    size_t size;
    error_code err;
    size_t length;
  } cases[] = {
      {"QUJD", 16, ERROR_SUCCESS, 3},          {"QUI=", 16, ERROR_SUCCESS, 2},
      {"QQ==", 16, ERROR_SUCCESS, 1},          {"", 16, ERROR_SUCCESS, 0},
      {"QUJDR", 16, ERROR_INVALID_ARGUMENT, 0}, {"QU=D", 16, ERROR_INVALID_ARGUMENT, 0},
      {"Q===", 16, ERROR_INVALID_ARGUMENT, 0}, {"QU J", 16, ERROR_INVALID_ARGUMENT, 0},
      {"QUJDQUJD", 5, ERROR_OUT_OF_MEMORY, 0},
  };
  for (const auto &c : cases) {
    uint8_t out[16];
    size_t n = 99;
    EXPECT_EQ(im_cloud_storage_base64_decode(c.text, out, c.size, &n), c.err) << c.text;
    EXPECT_EQ(n, c.length) << c.text;
  }
}

}  // namespace
