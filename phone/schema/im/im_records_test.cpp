#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/arbitree.h"
#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "phone/schema/im/im_action_send_attachment.h"
#include "phone/schema/im/im_message_meta.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"

namespace {

struct tree_text {
  explicit tree_text(const char *json) {
    arbitree_init(&tree, arena, sizeof arena);
    ok = arbitree_from_json(&tree, json) == ERROR_SUCCESS;
  }
  const arbitree_node *root() const { return arbitree_get_root(&tree); }
  char arena[8192];
  arbitree tree;
  bool ok;
};

std::string encode(error_code (*fn)(const void *, arbitree_node *), const void *record) {
  char arena[8192];
  arbitree tree;
  arbitree_init(&tree, arena, sizeof arena);
  EXPECT_EQ(fn(record, arbitree_get_root(&tree)), ERROR_SUCCESS);
  char text[4096];
  EXPECT_EQ(arbitree_to_json(arbitree_get_root(&tree), text, sizeof text), ERROR_SUCCESS);
  return text;
}

error_code encode_metadata(const void *r, arbitree_node *n) {
  return im_message_metadata_to_json(static_cast<const message_metadata *>(r), n);
}
error_code encode_attachment(const void *r, arbitree_node *n) {
  return im_attachment_meta_to_json(static_cast<const attachment_meta *>(r), n);
}

enum class kind { metadata, attachment, image, payload, send_attachment, mention };

error_code decode(kind k, const arbitree_node *node) {
  switch (k) {
    case kind::metadata: {
      message_metadata m;
      error_code e = im_json_to_message_metadata(node, &m);
      im_reset_message_metadata(&m);
      return e;
    }
    case kind::attachment: {
      attachment_meta m;
      error_code e = im_json_to_attachment_meta(node, &m);
      im_reset_attachment_meta(&m);
      return e;
    }
    case kind::image: {
      image_meta m;
      return im_json_to_image_meta(node, &m);
    }
    case kind::payload: {
      message_payload m;
      error_code e = im_json_to_message_payload(node, &m);
      im_reset_message_payload(&m);
      return e;
    }
    case kind::send_attachment: {
      action_send_attachment_payload m;
      error_code e = im_json_to_action_send_attachment_payload(node, &m);
      im_reset_action_send_attachment_payload(&m);
      return e;
    }
    case kind::mention: {
      message_mention m;
      return im_json_to_message_mention(node, &m);
    }
  }
  return ERROR_INVALID_ARGUMENT;
}

TEST(ImRecordsTest, DecodingRulesAndTheirLogLines) {
  const std::string syntax = "[13]Syntax error";
  struct row {
    kind k;
    const char *json;
    error_code want;
    std::vector<std::string> lines;
  } rows[] = {
      {kind::metadata, R"({"version":1})", ERROR_SUCCESS, {}},
      {kind::metadata, "{}", ERROR_SYNTAX,
       {"Error: message_metadata: " + syntax + ": expected property 'version' not found"}},
      {kind::metadata, R"({"version":4294967296})", ERROR_SYNTAX,
       {"Error: message_metadata.version: " + syntax + ": int out of range: 4294967296 > 4294967295"}},
      {kind::metadata, R"({"version":-1})", ERROR_SYNTAX,
       {"Error: message_metadata.version: " + syntax + ": int out of range: -1 < 0"}},
      {kind::metadata, R"({"version":1,"extra":2})", ERROR_SYNTAX,
       {"Error: message_metadata.version: " + syntax +
        ": found additional property 'extra', but !allow_additional_properties"}},
      {kind::metadata, R"({"extra":2,"version":1})", ERROR_SYNTAX,
       {"Error: message_metadata: " + syntax + ": found additional property 'extra', but !allow_additional_properties"}},
      {kind::metadata, R"({"version":1,"reply":{"index":-5}})", ERROR_SYNTAX,
       {"Error: message_metadata.message_reply.index: " + syntax + ": int out of range: -5 < 0",
        "Error: message_metadata.reply: " + syntax + ": im_json_to_message_reply_internal() failed"}},
      {kind::metadata, R"({"version":1,"mentions":{}})", ERROR_SYNTAX,
       {"Error: message_metadata.mentions: " + syntax + ": expected array, got OBJECT"}},
      {kind::metadata, R"({"version":1,"mentions":[{"start":1,"end":2}]})", ERROR_SYNTAX,
       {"Error: message_metadata.message_mention.end: " + syntax + ": expected property 'member_index' not found",
        "Error: message_metadata.mentions: " + syntax + ": im_json_to_message_mention_internal() failed"}},
      {kind::metadata, "[]", ERROR_SYNTAX, {"Error: message_metadata: " + syntax + ": expected object, got ARRAY"}},
      {kind::image, R"({"width":3,"height":4,"depth":5})", ERROR_SUCCESS, {}},
      {kind::image, R"({"width":3})", ERROR_SYNTAX,
       {"Error: image_meta.width: " + syntax + ": expected property 'height' not found"}},
      {kind::image, R"({"width":10.5,"height":1})", ERROR_SYNTAX,
       {"Error: image_meta.width: " + syntax + ": expected integer, got FLOATING"}},
      {kind::payload, R"({"string":"a","other":1})", ERROR_SUCCESS, {}},
      {kind::payload, R"({"string":7})", ERROR_SYNTAX,
       {"Error: message_payload.string: " + syntax + ": expected string, got INTEGER"}},
      {kind::attachment, R"({"mimetype":"a/b","filesize":1,"filename":"x"})", ERROR_SUCCESS, {}},
      {kind::attachment, R"({"mimetype":"a/b","filesize":1})", ERROR_SYNTAX,
       {"Error: attachment_meta.filesize: " + syntax + ": expected property 'filename' not found"}},
      {kind::attachment, R"({"mimetype":"a/b","filesize":1,"filename":"x","image":{"width":1}})", ERROR_SYNTAX,
       {"Error: attachment_meta.image_meta.width: " + syntax + ": expected property 'height' not found",
        "Error: attachment_meta.image: " + syntax + ": im_json_to_image_meta_internal() failed"}},
      {kind::send_attachment,
       R"({"action":"im_send_attachment","request_tag":3,"convid":9,"path":"/p","message":"hi",)"
       R"("attachment_meta":{"mimetype":"a/b","filesize":1,"filename":"x"}})",
       ERROR_SUCCESS, {}},
      {kind::send_attachment, R"({"convid":9,"attachment_meta":{"mimetype":"a/b","filesize":1,"filename":"x"}})",
       ERROR_SYNTAX,
       {"Error: action_send_attachment_payload.attachment_meta: " + syntax + ": expected property 'path' not found"}},
      {kind::mention, R"({"start":0,"member_index":4294967295,"end":3})", ERROR_SUCCESS, {}},
  };
  for (const row &r : rows) {
    tree_text t(r.json);
    ASSERT_TRUE(t.ok) << r.json;
    log_capture logs(DEBUG_LEVEL_WARNING);
    EXPECT_EQ(decode(r.k, t.root()), r.want) << r.json;
    EXPECT_EQ(logs.take(), r.lines) << r.json;
  }
}

TEST(ImRecordsTest, MetadataRoundTripAndEncodedForm) {
  tree_text only_version(R"({"version":1})");
  message_metadata m;
  ASSERT_EQ(im_json_to_message_metadata(only_version.root(), &m), ERROR_SUCCESS);
  EXPECT_EQ(m.reply.index, 0u);
  EXPECT_TRUE(dlist_empty(&m.mentions));
  EXPECT_EQ(encode(encode_metadata, &m),
            R"({"reply":{"origin":0,"index":0,"type":0,"payload":{"string":""},"timestamp":0},"version":1,"mentions":[]})");
  im_reset_message_metadata(&m);

  const char *full = R"({"reply":{"origin":2,"index":300,"type":0,"payload":{"string":"quoted \"text\" é"},)"
                     R"("timestamp":1700000000123},"version":1,"mentions":[{"start":0,"member_index":5,"end":4},)"
                     R"({"start":6,"member_index":7,"end":9}],"mentions":[{"start":10,"member_index":8,"end":12}]})";
  tree_text t(full);
  ASSERT_EQ(im_json_to_message_metadata(t.root(), &m), ERROR_SUCCESS);
  ASSERT_EQ(dlist_size(&m.mentions), 3u) << "a second mentions array appends";
  auto *second = static_cast<message_mention *>(dlist_next_i(dlist_head(&m.mentions)));
  EXPECT_EQ(second->member_index, 7u);
  std::string text = encode(encode_metadata, &m);
  im_reset_message_metadata(&m);
  const char *py = R"(
import json,sys
d = json.loads(sys.argv[1])
assert list(d) == ["reply", "version", "mentions"], list(d)
assert d["reply"]["payload"]["string"] == 'quoted "text" \u00e9'
assert d["reply"]["timestamp"] == 1700000000123
assert [m["member_index"] for m in d["mentions"]] == [5, 7, 8]
assert list(d["mentions"][0]) == ["start", "member_index", "end"]
print("ok")
)";
  EXPECT_EQ(python_output(py, {text}), "ok\n") << text;
}

TEST(ImRecordsTest, AttachmentWithoutOptionalPartsEncodesEmpty) {
  tree_text t(R"({"mimetype":"image/png","filesize":12,"filename":"a.png"})");
  attachment_meta a;
  ASSERT_EQ(im_json_to_attachment_meta(t.root(), &a), ERROR_SUCCESS);
  EXPECT_EQ(a.image.width, 0);
  EXPECT_EQ(a.image.height, 0);
  small_free(a.filename);
  a.filename = nullptr;
  EXPECT_EQ(encode(encode_attachment, &a),
            R"({"mimetype":"image/png","image":{"width":0,"height":0},"filesize":12,"filename":""})");
  im_reset_attachment_meta(&a);
}

}  // namespace
