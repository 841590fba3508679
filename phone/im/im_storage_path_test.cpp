#include "phone/im/im_storage_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ImStoragePath, OnlyStorageNamesBecomePathsAndEverySegmentIsEncoded) {
  const std::string longest(IM_ATTACHMENT_ID_MAX, 'n');
  struct Case {
    const char *prefix;
    std::string id;
    const char *path;  // null: refused
  } cases[] = {
      {"/store/9", "attachment-5", "/store/9/attachment-5"},
      {"store/9/", "attachment-5", "/store/9/attachment-5"},
      {"", "a.b_c", "/a.b_c"},
      {nullptr, "x", "/x"},
      {"/store/9", "gone:one+two@x", "/store/9/gone%3Aone%2Btwo%40x"},
      {"/st re/9?", "x", "/st%20re/9%3F/x"},
      {"/store/9", longest, "*"},
      {"/store/9", longest + "n", nullptr},
      {"/store/9", "../../../etc/passwd", nullptr},
      {"/store/9", "..", nullptr},
      {"/store/9", "a..b", nullptr},
      {"/store/9", "a/b", nullptr},
      {"/store/9", "a\\b", nullptr},
      {"/store/9", "a b", nullptr},
      {"/store/9", "x\x01y", nullptr},
      {"/store/9", "x\ny", nullptr},
      {"/store/9", "caf\xc3\xa9", nullptr},
      {"/store/9", "", nullptr},
      {"/store/../9", "x", nullptr},
      {"/store/./9", "x", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40) + " in " + (c.prefix ? c.prefix : "(none)"));
    char out[IM_STORAGE_PATH_MAX + 1];
    bool made = im_storage_remote_path(c.prefix, c.id.c_str(), out, sizeof out);
    EXPECT_EQ(made, c.path != nullptr);
    if (made && std::string(c.path) != "*") {
      EXPECT_STREQ(out, c.path);
    }
  }
  char small[12];
  EXPECT_FALSE(im_storage_remote_path("/store/9", "attachment-5", small, sizeof small));
  EXPECT_FALSE(im_attachment_id_ok(nullptr));
}

}  // namespace
