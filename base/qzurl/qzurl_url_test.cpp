/*
 * Checks URL parsing and percent-encoding through the public functions. A table pairs accepted
 * URLs with their expected parts, a second list holds texts that must be refused, and the encoder
 * runs with roomy and with tight buffers. Accepted records are cleaned up inside the loop, before
 * the next case.
 */
#include "base/qzurl/qzurl_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QzurlUrl, Parses) {
  struct {
    const char *text;
    int scheme;
    const char *host;
    int port;
    const char *path;
  } cases[] = {
      {"https://example.test:8443/a/b?x=1&y=2", 1, "example.test", 8443, "/a/b?x=1&y=2"},
      {"http://[::1]/x", 0, "::1", 80, "/x"},
      {"https://[fe80::1]:4443", 1, "fe80::1", 4443, "/"},
      {"http://host", 0, "host", 80, "/"},
      {"http://host/a:b", 0, "host", 80, "/a:b"},
      {"https://10.0.0.1/", 1, "10.0.0.1", 443, "/"},
      {"http://host:/p", 0, "host", 80, "/p"},
  };
  for (const auto &c : cases) {
    qzurl_url u;
    ASSERT_TRUE(qzurl_url_parse(c.text, &u)) << c.text;
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_STREQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_STREQ(u.path, c.path) << c.text;
    qzurl_url_cleanup(&u);
    EXPECT_EQ(u.host, nullptr);
  }
}

TEST(QzurlUrl, Refuses) {
  // The closing nullptr is a case of its own, not a terminator: the loop covers the whole array.
  const char *bad[] = {"ftp://host/", "http:/host", "http://user@host/", "http://[::1/x", "http://[::1]x/",
                       "http://host:99999/", "http://host:8a/", "http://:80/", "xhttp://host/",
                       "http://host/a\r\nX-Injected: 1", "http://host/a b", "http://[]/", nullptr};
  for (const char *t : bad) {
    qzurl_url u;
    EXPECT_FALSE(qzurl_url_parse(t, &u)) << (t ? t : "null");
    // The record starts uninitialised, so null pointers here show that parsing cleared it before
    // refusing.
    EXPECT_EQ(u.host, nullptr);
    EXPECT_EQ(u.path, nullptr);
  }
}

TEST(QzurlUrl, Encodes) {
  char buf[64];
  EXPECT_EQ(qzurl_url_encode("a b/c~d#e-f.g_h", buf, sizeof(buf)), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "a%20b%2Fc%7Ed%23e-f.g_h");
  EXPECT_EQ(qzurl_url_encode("\xff\n", buf, sizeof(buf)), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "%FF%0A");
  char small[2];
  EXPECT_EQ(qzurl_url_encode("ab", small, sizeof(small)), ERROR_TRUNCATED);
  EXPECT_STREQ(small, "a");
  // After "a" two bytes and the NUL's place remain, too few for the three of %2F, so no partial
  // escape may appear.
  char four[4];
  EXPECT_EQ(qzurl_url_encode("a/", four, sizeof(four)), ERROR_TRUNCATED);
  EXPECT_STREQ(four, "a");
}

}  // namespace
