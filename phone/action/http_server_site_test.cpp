#include "phone/action/http_server_site.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpSite, RefusesWhatABrowserMarksAsAnotherSites) {
  const http_site site = {"127.0.0.1", 23999, "http://a.test,https://b.test:8443"};
  const http_site v6 = {"::1", 23999, ""};
  struct row {
    const http_site *site;
    const char *host, *origin, *referer, *fetch_site;
    const char *refusal;  // null: served
  } rows[] = {
      // Native clients name no site at all.
      {&site, nullptr, nullptr, nullptr, nullptr, nullptr},
      {&site, "127.0.0.1:23999", nullptr, nullptr, nullptr, nullptr},
      {&site, "localhost", nullptr, nullptr, nullptr, nullptr},
      {&v6, "[::1]:23999", nullptr, nullptr, nullptr, nullptr},
      {&site, "rebound.example", nullptr, nullptr, nullptr, "host not allowed"},
      {&site, "127.0.0.1:x", nullptr, nullptr, nullptr, "host not allowed"},
      {&site, "", nullptr, nullptr, nullptr, "host not allowed"},
      // What a browser sends on its own, or for a page of the API itself.
      {&site, nullptr, nullptr, nullptr, "none", nullptr},
      {&site, nullptr, nullptr, nullptr, "same-origin", nullptr},
      {&site, nullptr, nullptr, "http://127.0.0.1:23999/resources/x/index.html", "same-origin", nullptr},
      {&site, nullptr, nullptr, "http://localhost:23999", nullptr, nullptr},
      {&v6, nullptr, nullptr, "http://[::1]:23999/", nullptr, nullptr},
      // An image, script, form or navigation of another page carries no Origin.
      {&site, nullptr, nullptr, nullptr, "cross-site", "sent for another site"},
      {&site, nullptr, nullptr, nullptr, "same-site", "sent for another site"},
      {&site, nullptr, nullptr, nullptr, "bogus", "sent for another site"},
      {&site, nullptr, nullptr, "http://127.0.0.1:24000/attack.html", nullptr, "referred by another site"},
      {&site, nullptr, nullptr, "http://127.0.0.1/", nullptr, "referred by another site"},
      {&site, nullptr, nullptr, "https://127.0.0.1:23999/", nullptr, "referred by another site"},
      {&site, nullptr, nullptr, "http://127.0.0.1:23999@evil.example/", nullptr, "referred by another site"},
      {&site, nullptr, nullptr, "http://evil.example/?http://127.0.0.1:23999/", nullptr, "referred by another site"},
      {&site, nullptr, nullptr, "not a url", nullptr, "referred by another site"},
      {&site, nullptr, "http://evil.example", nullptr, nullptr, "origin not allowed"},
      {&site, nullptr, "null", nullptr, "cross-site", "origin not allowed"},
      // The origins the user allowed may call across sites.
      {&site, nullptr, "http://a.test", "http://a.test/page", "cross-site", nullptr},
      {&site, nullptr, "https://b.test:8443", nullptr, "cross-site", nullptr},
      {&site, nullptr, "http://a.tes", nullptr, nullptr, "origin not allowed"},
      {&site, nullptr, nullptr, "http://a.test/page", "cross-site", "sent for another site"},
      {&site, nullptr, "http://a.test", "http://evil.example/", "cross-site", "referred by another site"},
  };
  for (const row &r : rows) {
    const char *refusal = http_site_refusal(r.site, r.host, r.origin, r.referer, r.fetch_site);
    EXPECT_STREQ(refusal, r.refusal) << (r.host ? r.host : "-") << " " << (r.origin ? r.origin : "-") << " "
                                     << (r.referer ? r.referer : "-") << " " << (r.fetch_site ? r.fetch_site : "-");
  }
}

}  // namespace
