// Provisioning against the stand-in configuration server over real HTTPS on
// port 443, each test in its own network namespace with a private hosts
// file. The phone loop runs on a settable clock, so polls and back-offs are
// stepped through without sleeping.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cmdline/cmdline.h"
#include "base/hash/base64.h"
#include "base/hash/md5.h"
#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/common/blockingtask/blocking_task.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/common/provisioning/provisioning_servers.h"
#include "phone/common/provisioning/provisioning_text.h"
#include "phone/net/http/http.h"
#include "tests/support/config_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/provisioning_test_support.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_pki.h"

namespace pe = provisioning_pasta_errors;

namespace {

// Encodes n bytes counting up from first, wrapping past 255, as single-line base64. The result is
// cut to the returned length: the default 128 bytes give 172 characters, and so do 127, which
// differ just in the padding. A test can therefore also compare a stored token's first byte with
// first.
std::string token_b64(uint8_t first, size_t n = 128) {
  std::vector<uint8_t> t(n);
  for (size_t i = 0; i < n; i++) t[i] = static_cast<uint8_t>(first + i);
  std::string out(256, '\0');
  out.resize(base64_encode_blob_no_newlines(out.data(), t.data(), n));
  return out;
}

// 5000 bytes in which every byte value turns up, zero included, because the step of 7 is odd and
// so runs through all 256 values before repeating. Go by size() with it, as a C string function
// would stop at the first byte.
const std::string package = [] {
  std::string s;
  for (int i = 0; i < 5000; i++) s += static_cast<char>(i * 7);
  return s;
}();

// Two lower-case digits per byte, high half first, so 7 becomes "07". The loop variable is
// unsigned because a signed byte above 127 would shift to a negative index into d.
std::string hex(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {d[c >> 4], d[c & 15]};
  return out;
}

// The digest in the same hex form that config_reply puts into the reply, so one value serves both
// as the announced digest and as the expected one.
std::string package_md5() {
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(package.data(), package.size(), digest);
  return hex(std::string(reinterpret_cast<char *>(digest), sizeof digest));
}

// One scripted settings reply. The first address is a name absent from the hosts files, so the
// phone has to move on to the literal one. The md5 lands in the reply unchecked, which lets a test
// announce a wrong digest. Text in extra follows the closing quote of the digest inside "body", so
// it must start with a comma.
std::string config_reply(const std::string &md5, const std::string &extra = "") {
  return R"({"status": 200, "body": {"addrs": [{"dns": "missing.test"}, {"ipv4": "127.0.0.2"}],
    "tunnel_settings": [{"protocol": "udp", "port": 5000}, {"protocol": "tcp", "port": 443}], "tunnel_keepalive": 7,
    "ocr_host": "ocr.test", "ocr_ips": ["127.0.0.9"], "log_server_urls": ["https://log.test/"],
    "white_labeling": "https://127.0.0.1/wl.bin", "white_labeling_md5": ")" +
         md5 + "\"" + extra + "}}";
}

// Gives a bare "files" member without outer braces, for the caller to join into a scenario object
// after a comma. The package travels as hex because its raw bytes would not fit in a JSON string.
std::string files(bool chunked) {
  return R"("files": {"/wl.bin": {"hex": ")" + hex(package) + R"(", "chunked": )" + (chunked ? "true" : "false") +
         "}}";
}

// One recorded request's member, as text ("" when absent, "null" for null).
std::string field(const std::string &line, const char *path) {
  // The path is written with slashes and turned into the dotted form the tree lookup takes:
  // "body/email" becomes ".body.email". A line that does not parse gives "" just like a missing
  // member, so comparing with "" cannot tell the two apart.
  arbitree tree;
  arbitree_init_dynamic(&tree, 4096);
  std::string out;
  arbitree_node *n = nullptr;
  std::string dotted = std::string(".") + path;
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  if (arbitree_from_json(&tree, line.c_str()) == ERROR_SUCCESS &&
      arbitree_follow_path(arbitree_get_root(&tree), &n, dotted.c_str()) == ERROR_SUCCESS) {
    int32_t t = arbitree_get_type(n);
    if (t == ARBITREE_STRING) out = arbitree_get_string(n);
    else if (t == ARBITREE_NULL) out = "null";
    else if (t == ARBITREE_BOOLEAN) out = arbitree_get_boolean(n) ? "true" : "false";
    else if (t == ARBITREE_INTEGER) out = std::to_string(arbitree_get_integer(n));
    else {
      // Arrays, objects and other numbers come back as JSON text, which is why callers compare
      // with "[]" or "[51.5,-0.1]".
      char text[8192];
      arbitree_to_json(n, text, sizeof text);
      out = text;
    }
  }
  // The value has been copied into out by now, so nothing returned points into the tree.
  arbitree_destroy(&tree);
  return out;
}

// What one test sets up inside its namespace. Members are destroyed in reverse order, so the clock
// and the server go before the directory and the keys they were made with.
struct world {
  test_pki pki;
  temp_dir etc{"qzetc"};
  std::unique_ptr<config_server> server;
  std::unique_ptr<test_clock> clock;
};

class Flow : public ProvisioningUnit {
 protected:
  // Set by enter() and released in TearDown(). The helpers below use it without a check, so they
  // may be called only after enter() has succeeded.
  static inline world *w;

  // The base class is torn down first, while the settable clock and the server still exist.
  // Deleting w is harmless when enter() was never reached, since it is then null.
  void TearDown() override {
    ProvisioningUnit::TearDown();
    delete w;
    w = nullptr;
  }

  // Inside the namespace: hosts, options, TLS, the server on 127.0.0.1:443.
  bool enter(const std::string &config_name, const std::string &hosts = "127.0.0.1 config.test\n",
             bool serve = true) {
    w = new world;
    if (!w->pki.ok) return false;
    if (!private_hosts(w->etc.path, hosts)) return false;
    // Static, so the pointers passed in args stay valid after enter() returns. Both strings are
    // assigned before data() is taken, since a later assignment could move the buffer.
    static std::string ca, name;
    ca = w->pki.ca;
    name = config_name;
    static char program[] = "provisioning_test", o1[] = "--service-ca-file", o2[] = "--default-config-server";
    char *args[] = {program, o1, ca.data(), o2, name.data()};
    if (cmdline_parse(5, args) != ERROR_SUCCESS || !phone_tls_create() || !blocking_task_create() || !http_create())
      return false;
    // With serve false no server is started, either because the test wants nothing to answer or
    // because it starts one with other keys itself.
    if (serve) {
      w->server = std::make_unique<config_server>(QZ_SOURCE_DIR, w->pki.ca, w->pki.dir + "/ca.key",
                                                  std::vector<std::string>{"config.test"});
      // The package URL in config_reply carries no port and so means 443. A server on another port
      // would make the tests fail for reasons unrelated to provisioning.
      if (w->server->port != 443) return false;
    }
    // The clock is installed before provisioning is destroyed and created again, so the state the
    // test works on is set up under the clock that run() steps.
    w->clock = std::make_unique<test_clock>(ploop_get());
    provisioning_destroy();
    provisioning_create();
    return true;
  }

  // Steps the loop, 10 ms of its clock at a time, until done() or the
  // clock has moved by limit (or a minute of real time has passed).
  bool run(const std::function<bool()> &done, qz_dur limit = qz_dur_from_secs(30)) {
    // Two limits apply: the loop's clock, which moves only through advance(), and real time, which
    // stops a test whose server does not answer. done() is tested before each step and once more
    // after the last, so it may succeed without any step at all.
    qz_time end = w->clock->now + limit;
    auto real_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (w->clock->now >= end || std::chrono::steady_clock::now() > real_end) return false;
      qzloop_step(ploop_get(), 5);
      w->clock->advance(qz_dur_from_ms(10));
    }
    return true;
  }
  // A state already held counts at once. Waiting twice for the same state therefore works only if
  // something in between, such as submitting a page, has left that state.
  bool reach(int state, qz_dur limit = qz_dur_from_secs(30)) {
    return run([state] { return prov.state == state; }, limit);
  }
  // Jumps the clock to the end of the error back-off.
  qz_dur backoff_left() {
    // Only reads the time left; the caller does the jump by advancing the clock by the result. The
    // -1 cannot pass for a real wait if the query fails.
    qz_dur left = -1;
    EXPECT_TRUE(provisioning_pasta_test_get_backoff_remaining(&left));
    return left;
  }

  // The recorded requests for one operation, in the order the server lists them. Polls for a job's
  // result count under the operation that started the job, so a sign-up answered through a job
  // shows up as several.
  std::vector<std::string> posts(const char *operation) {
    std::vector<std::string> out;
    for (const auto &line : w->server->requests())
      if (field(line, "event") == "request" && field(line, "operation") == operation) out.push_back(line);
    return out;
  }

  // Compares with the text of an empty array, so a request recorded without a "problems" member
  // fails here too.
  void no_problems() {
    for (const auto &line : w->server->requests()) {
      if (field(line, "event") == "request") {
        EXPECT_EQ(field(line, "problems"), "[]") << line;
      }
    }
  }

  // Signs up with a sign-up and resend reply of that user status; true once
  // the next page waits for input.
  bool sign_up(const char *user_status, const qz_wchar *mail, const std::string &suid = "S-X") {
    // The same status goes into both replies because some paths follow the sign-up with a resend.
    // The reply leaves out allow_org_creation, which matters for "new": the user is then taken for
    // a guest rather than the founder of an organisation.
    std::string status = user_status;
    w->server->scenario(R"({"signup": [{"status": 200, "body": {"user_status": ")" + status +
                        R"(", "auth_token": ")" + token_b64(77) + R"(", "suid": ")" + suid + R"("}}],
        "resend_email": [{"status": 200, "body": {"user_status": ")" + status + R"("}}]})");
    provisioning_start();
    if (!reach(PROVISIONING_PASTA_INPUT_NEEDED)) return false;
    provisioning_pasta_email(mail, 1);
    return reach(PROVISIONING_PASTA_INPUT_NEEDED);
  }

  // Makes the phone a returning user: with these in the model it goes straight to the settings
  // request and shows no sign-up page. Call it before provisioning_start(). The copy writes no
  // terminator, so user_name has to be zeroed beforehand.
  void seed_stored_credentials() {
    model_local_settings_t &l = model_get_phone()->local;
    const char *user = "ada@example.test";
    for (size_t i = 0; user[i]; i++) l.user_name[i] = static_cast<qz_wchar>(user[i]);
    l.token_present = 1;
    l.cached_credentials = 1;
    for (size_t i = 0; i < sizeof l.token; i++) l.token[i] = static_cast<uint8_t>(1 + i);
  }

  // Checks that the recorded pushes consist of whole groups in a fixed order. The size check comes
  // first because it keeps i + 2 inside the list. No pushes at all also passes.
  void pushes_come_in_threes() {
    ASSERT_EQ(pushes().size() % 3, 0u);
    for (size_t i = 0; i < pushes().size(); i += 3)
      EXPECT_EQ((std::vector<int>{pushes()[i], pushes()[i + 1], pushes()[i + 2]}), (std::vector<int>{9, 10, 17}));
  }
};

// A macro because both steps have to leave the test body itself on failure, which a helper
// function could not do. It is variadic so that the defaults of enter() still apply. Use it as the
// first statement, before anything that needs w.
#define ENTER(...)                       \
  QZ_IN_PRIVATE_NETNS_OR_RETURN();       \
  ASSERT_TRUE(enter(__VA_ARGS__)) << "set-up inside the namespace failed"

// The path with stored credentials from start to finish: one settings request, its values in the
// phone model, then the branding package fetched and checked against its digest.
TEST_F(Flow, ReturningUserReachesFinishedWithTunnelServerAndBranding) {
  ENTER("config.test");
  w->server->scenario("{\"settings\": [" + config_reply(package_md5()) + "], " + files(true) + "}");
  seed_stored_credentials();
  provisioning_start();
  ASSERT_TRUE(reach(PROVISIONING_FINISHED)) << provisioning_state_name(prov.state);
  // The finished notice may arrive some steps after the state changes, so the loop gets another
  // 100 ms. The result is ignored because the next line makes the check.
  run([] { return !finished_posts().empty(); }, qz_dur_from_ms(100));
  EXPECT_EQ(finished_posts(), std::vector<int>{1});
  pushes_come_in_threes();
  model_phone_t *p = model_get_phone();
  char text[64];
  qz_sock_addr_write(&p->stbc_address, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.2:69");  // the name failed, the literal next
  EXPECT_EQ(p->tunnel.ports.udp.ports[0], 5000);
  EXPECT_EQ(p->tunnel.ports.real_tcp.ports[0], 443);
  EXPECT_EQ(p->tunnel_keepalive_interval, 7);
  EXPECT_EQ(cached_stbc_count(), 2u);
  EXPECT_STREQ(p->local.ocr_host, "ocr.test");
  // The chunked package is kept whole, under its own digest.
  white_label_cache_t *cache = provisioning_white_label_cache();
  ASSERT_EQ(cache->length, package.size());
  EXPECT_EQ(memcmp(cache->data, package.data(), package.size()), 0);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(cache->md5), 16)), package_md5());
  // One settings request, named as the option names the server.
  auto settings = posts("settings");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(field(settings[0], "sni"), "config.test");
  EXPECT_EQ(field(settings[0], "host"), "config.test");
  // A starts-with test: rfind() limited to position 0 returns 0 only if the text begins with the
  // prefix.
  EXPECT_EQ(field(settings[0], "user_agent").rfind("qzurl (", 0), 0u);
  EXPECT_EQ(field(settings[0], "body/email"), "ada@example.test");
  no_problems();
  // The package is fetched by address: no name is sent, the address is checked.
  bool fetched = false;
  for (const auto &line : w->server->requests())
    if (field(line, "event") == "get") {
      fetched = true;
      // "null" means the server recorded that no name was sent; a member missing from the record
      // would give "" and fail.
      EXPECT_EQ(field(line, "sni"), "null");
    }
  EXPECT_TRUE(fetched);
  EXPECT_FALSE(qzloop_timer_is_scheduled(&prov.poll_timer));
  EXPECT_EQ(provisioning_get_status(), PROVISIONING_STATUS_DONE);
  // A later reset with stored credentials waits the retry back-off.
  provisioning_reset();
  EXPECT_EQ(prov.state, PROVISIONING_ERROR_BACKOFF);
  EXPECT_EQ(prov.error_reason, PROVISIONING_ERROR_RETRY);
  EXPECT_TRUE(qzloop_timer_is_scheduled(&prov.poll_timer));
  // The reset brings a second notice, 0 after the earlier 1, and it too needs some steps of the
  // loop to arrive.
  run([] { return finished_posts().size() == 2; }, qz_dur_from_ms(100));
  EXPECT_EQ(finished_posts(), (std::vector<int>{1, 0}));
}

// After the redirect the phone looks up moved.test, but still sends config.test as TLS name and
// Host header. The server's certificate is issued for config.test alone, so checking it against
// the new name would fail.
TEST_F(Flow, RedirectToANameKeepsTheConfiguredServerName) {
  ENTER("config.test", "127.0.0.1 config.test\n127.0.0.1 moved.test\n");
  w->server->scenario(R"({"settings": [{"status": 200, "body": {"redirect": {"type": "dns", "address": "moved.test"}}},
      )" + config_reply(package_md5()) + "], " + files(false) + "}");
  seed_stored_credentials();
  provisioning_start();
  ASSERT_TRUE(reach(PROVISIONING_FINISHED)) << provisioning_state_name(prov.state);
  EXPECT_STREQ(login_state.config_server_name, "moved.test");
  auto settings = posts("settings");
  // The first request is answered with the redirect, the second with the settings.
  ASSERT_EQ(settings.size(), 2u);
  for (const auto &line : settings) {
    EXPECT_EQ(field(line, "sni"), "config.test");
    EXPECT_EQ(field(line, "host"), "config.test");
  }
}

// Thirty-two letters a are well-formed as a digest but do not match the package. The phone must
// still finish provisioning, since branding is optional, and must keep none of the mismatched
// data.
TEST_F(Flow, WrongPackageDigestIsRetriedOnceThenDropped) {
  ENTER("config.test");
  w->server->scenario("{\"settings\": [" + config_reply(std::string(32, 'a')) + "], " + files(false) + "}");
  seed_stored_credentials();
  provisioning_start();
  ASSERT_TRUE(reach(PROVISIONING_FINISHED)) << provisioning_state_name(prov.state);
  int gets = 0;
  // Adds one for each download and nothing for other events. The expected two are the first
  // attempt and its single retry.
  for (const auto &line : w->server->requests()) gets += field(line, "event") == "get";
  EXPECT_EQ(gets, 2);
  EXPECT_EQ(provisioning_white_label_cache()->length, 0u);
  EXPECT_EQ(provisioning_white_label_cache()->present, 0);
}

// Walks through e-mail, activation code, user detail, phone number, organisation and invites. The
// scripted replies choose the route: allow_org_creation leads past the guest warning, and
// "optional" brings up the phone number page. The first organisation name is turned down as a
// duplicate, the second is accepted.
TEST_F(Flow, NewOrganisationSignsUpThroughEveryPage) {
  ENTER("config.test");
  std::string token = token_b64(50);
  w->server->scenario(R"({
    "signup": [{"job": 1, "then": {"status": 200, "body": {"user_status": "new", "allow_org_creation": true,
                "auth_token": ")" + token + R"(", "suid": "S-NEW-1", "org_name": null}}}],
    "check_activation_code": [{"status": 200, "body": {"request_phone_number": "optional"}}],
    "new_org": [{"status": 400, "body": {"error_code": "duplicate",
                 "detail": {"org_name": [{"error_code": "taken", "error": "Name taken"}]}}},
                )" + config_reply(package_md5()) + "], " + files(false) + "}");
  provisioning_start();
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  EXPECT_EQ(provisioning_pasta_get_page(), PROVISIONING_PASTA_PAGE_EMAIL);
  EXPECT_EQ(provisioning_get_status(), PROVISIONING_STATUS_INPUT);
  const qz_wchar mail[] = {'n', 'e', 'w', '@', 'o', 'r', 'g', '.', 't', 'e', 's', 't', 0};
  provisioning_pasta_email(mail, 2);
  // The job is polled a second after its answer.
  ASSERT_TRUE(run([this] { return posts("signup").size() == 1; }));
  // Taken as soon as the first request is on record, before its answer has been waited for, so the
  // poll cannot come less than a second after it. The upper bound leaves half a second for the
  // exchange and the 10 ms steps.
  qz_time asked = w->clock->now;
  ASSERT_TRUE(run([this] { return posts("signup").size() == 2; }));
  EXPECT_GE(w->clock->now - asked, qz_dur_from_secs(1));
  EXPECT_LT(w->clock->now - asked, qz_dur_from_ms(1500));
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_ACTIVATION_CODE);
  EXPECT_STREQ(model_get_phone()->local.suid, "S-NEW-1");
  auto signup = posts("signup");
  ASSERT_EQ(signup.size(), 3u);  // the job, one 420 poll, then its answer
  EXPECT_EQ(field(signup[1], "path"), "/pasta/signup/result");
  EXPECT_EQ(field(signup[2], "body/job_id"), "job-1-signup");
  EXPECT_EQ(field(signup[0], "body/locale"), "2");
  // Seven digits are entered on purpose: the request checked below carries only the first six.
  const qz_wchar code[] = {'1', '2', '3', '4', '5', '6', '7', 0};
  provisioning_pasta_activate(code);
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_USER_DETAIL);
  auto check = posts("check_activation_code");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(field(check[0], "body/activation_code"), "123456");
  // The token goes back in base64 lines of 72 characters, each ended by a newline: 172 characters
  // make lines of 72, 72 and 28. It arrived as one line, so the two texts cannot be compared
  // directly.
  EXPECT_EQ(field(check[0], "body/auth_token"), token.substr(0, 72) + "\n" + token.substr(72, 72) + "\n" +
                                                    token.substr(144) + "\n");

  // The members point at string literals, so a duplicate is handed over instead of this struct.
  // The test does not free the duplicate afterwards; the same goes for the phone number and the
  // organisation below.
  pasta_user_detail given = {const_cast<char *>("Ada"), const_cast<char *>("Lovelace"),
                             const_cast<char *>("Europe/London"), 2, 1, true, 51.5, -0.1, nullptr};
  pasta_user_detail *copy = pasta_dup_user_detail(&given);
  provisioning_pasta_new_user(copy);
  // The page changes within the call, without a step of the loop: user detail and phone number are
  // held back and sent along with the new_org request.
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_PHONE_NUMBER);
  char *phone = static_cast<char *>(small_alloc(16));
  strcpy(phone, "+441234567");
  provisioning_pasta_set_phone_number(phone);
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_ORG_DETAIL);
  EXPECT_EQ(prov.state, PROVISIONING_PASTA_INPUT_NEEDED);
  pasta_org_detail org = {const_cast<char *>("Analytical"), nullptr};
  provisioning_pasta_new_org(pasta_dup_org_detail(&org));
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  EXPECT_EQ(provisioning_pasta_get_error(), pe::ERROR_DUPLICATE_ORG_NAME);
  // Dismissing the error leads back to the organisation page, where another name can be entered;
  // the details from the earlier pages are kept, as the second request shows.
  provisioning_pasta_clear_user_error(true);
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_ORG_DETAIL);
  pasta_org_detail org2 = {const_cast<char *>("Analytical Engines"), const_cast<char *>("engines")};
  provisioning_pasta_new_org(pasta_dup_org_detail(&org2));
  ASSERT_TRUE(reach(PROVISIONING_NEARLY_FINISHED));
  // Lets 200 ms pass with a condition that never holds. The flow has to stay at the invites page
  // until the user acts, even though the status already reads as done.
  run([] { return false; }, qz_dur_from_ms(200));
  EXPECT_EQ(prov.state, PROVISIONING_NEARLY_FINISHED);
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_INVITES);
  EXPECT_EQ(provisioning_get_status(), PROVISIONING_STATUS_DONE);
  EXPECT_STREQ(provisioning_get_org_name(), "Analytical Engines");
  // The list ends with a null pointer, which stands in for a count.
  const char *invitees[] = {"babbage@org.test", nullptr};
  EXPECT_EQ(provisioning_pasta_invites(invitees), ERROR_SUCCESS);
  EXPECT_EQ(prov.state, PROVISIONING_FINISHED);
  EXPECT_EQ(invites_sent(), std::vector<std::string>{"babbage@org.test"});
  auto orgs = posts("new_org");
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(field(orgs[1], "body/org_name"), "Analytical Engines");
  EXPECT_EQ(field(orgs[1], "body/org_subdomain"), "engines");
  // The first attempt gave no subdomain, and that is sent as an explicit null rather than left
  // out.
  EXPECT_EQ(field(orgs[0], "body/org_subdomain"), "null");
  EXPECT_EQ(field(orgs[1], "body/phone_number"), "+441234567");
  EXPECT_EQ(field(orgs[1], "body/location"), "[51.5,-0.1]");
  no_problems();
  EXPECT_EQ(model_get_phone()->local.token_present, 1);
  // The token is stored decoded: its first byte is the 50 that token_b64 started from.
  EXPECT_EQ(model_get_phone()->local.token[0], 50);
}

// A "new" user without permission to create an organisation first sees the warning. Moving on from
// it triggers the resend request, and only then does the activation code page appear.
TEST_F(Flow, GuestIsWarnedAndTheNextPageResendsTheMail) {
  ENTER("config.test");
  log_capture log;  // at trace level, where whole bodies are logged
  const qz_wchar mail[] = {'g', '@', 't', 0};
  ASSERT_TRUE(sign_up("new", mail));
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_GUEST_WARNING);
  EXPECT_TRUE(provisioning_pasta_next_page(PROVISIONING_PASTA_PAGE_GUEST_WARNING));
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_ACTIVATION_CODE);
  ASSERT_EQ(posts("resend_email").size(), 1u);
  no_problems();
  // The token went both ways, and never into the log.
  EXPECT_TRUE(log.has("Pasta request:"));
  EXPECT_TRUE(log.has("Pasta response (200):"));
  // At least two: the sign-up reply that brought the token and the resend request that returned
  // it.
  EXPECT_GE(log.count("\"auth_token\": \"<redacted>\""), 2);
  // Forty characters fit within the first 72-character line, so this finds the token both as
  // received and as sent back.
  EXPECT_FALSE(log.has(token_b64(77).substr(0, 40)));
}

// The job needs three polls before its answer, so the sign-up is still open when provisioning is
// quiesced. The connection and the poll timer must both be gone right after the call.
TEST_F(Flow, QuiesceWithARequestInFlightDropsItAndResumesOnThePage) {
  ENTER("config.test");
  w->server->scenario(R"({"signup": [{"job": 3, "then": {"status": 200, "body": {"user_status": "existing"}}}]})");
  provisioning_start();
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  const qz_wchar mail[] = {'q', '@', 't', 0};
  provisioning_pasta_email(mail, 1);
  ASSERT_TRUE(reach(PROVISIONING_PASTA_WAITING));
  provisioning_quiesce();
  EXPECT_EQ(prov.state, PROVISIONING_QUIESCED);
  EXPECT_EQ(login_state.connection, nullptr);
  EXPECT_EQ(provisioning_get_status(), PROVISIONING_STATUS_QUIESCED);
  EXPECT_FALSE(qzloop_timer_is_scheduled(&prov.poll_timer));
  // Long enough for several of the one-second job polls, had any been left scheduled. The bound
  // below is "at most one" because the first request may or may not have reached the server in
  // time.
  run([] { return false; }, qz_dur_from_secs(3));  // nothing follows
  EXPECT_LE(posts("signup").size(), 1u);
  provisioning_quiesce();  // only logged
  // One call is enough after two quiesces, so they are not counted. Provisioning starts again from
  // looking up the server.
  provisioning_dequiesce();
  EXPECT_EQ(prov.state, PROVISIONING_RESOLVE_CONFIG_SERVER);
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
}

// The first two 503 replies each lead to a short back-off, and the third hands the decision to the
// user. The single scripted reply answers every sign-up request.
TEST_F(Flow, ThreeServiceUnavailableRepliesAskTheUser) {
  ENTER("config.test");
  w->server->scenario(R"({"signup": [{"status": 503, "body": {}}]})");
  provisioning_start();
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  const qz_wchar mail[] = {'u', '@', 't', 0};
  provisioning_pasta_email(mail, 1);
  std::vector<int> seen;
  ASSERT_TRUE(run([&seen] {
    // Records a state only when it differs from the last one seen, so the counts below are visits
    // and not steps. Three requests have two short back-offs between them.
    if (seen.empty() || seen.back() != prov.state) seen.push_back(prov.state);
    return prov.state == PROVISIONING_PASTA_INPUT_NEEDED;
  }));
  EXPECT_EQ(provisioning_pasta_get_error(), pe::PROVISIONING_PASTA_ERROR_UNAVAILABLE);
  EXPECT_EQ(posts("signup").size(), 3u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), PROVISIONING_PASTA_SHORT_BACKOFF), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), PROVISIONING_ERROR_BACKOFF), 0);
  // Retrying asks again at once: only another kind of reply resets the count.
  provisioning_pasta_clear_user_error(true);
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  EXPECT_EQ(posts("signup").size(), 4u);
  EXPECT_EQ(provisioning_pasta_get_error(), pe::PROVISIONING_PASTA_ERROR_UNAVAILABLE);
  // A 200 between resets it.
  w->server->scenario(R"({"signup": [{"status": 200, "body": {"user_status": "existing"}}, {"status": 503, "body": {}}]})");
  // Set to a nonzero value by hand, so that the zero checked below must come from the 200 reply.
  login_state.unavailable_count = 1;
  provisioning_pasta_clear_user_error(true);
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  EXPECT_EQ(login_state.unavailable_count, 0);
}

// The phone connects to other.test while the certificate names config.test, so the TLS handshake
// fails and no HTTP request is ever recorded.
TEST_F(Flow, ServerNamedOtherwiseIsRefusedAndBacksOff) {
  ENTER("other.test", "127.0.0.1 other.test\n");
  w->server->scenario("{\"settings\": [" + config_reply(package_md5()) + "]}");
  seed_stored_credentials();
  provisioning_start();
  ASSERT_TRUE(reach(PROVISIONING_ERROR_BACKOFF));
  EXPECT_EQ(prov.error_reason, PROVISIONING_ERROR_REQUEST);
  EXPECT_EQ(provisioning_pasta_get_network_status(), PROVISIONING_PASTA_NETWORK_ERROR);
  EXPECT_TRUE(posts("settings").empty());
  qz_dur left = backoff_left();
  // The first wait is 5 s plus up to 5 s of jitter, hence a range instead of an exact value.
  EXPECT_GE(left, qz_dur_from_secs(5));
  EXPECT_LE(left, qz_dur_from_secs(10));
}

// The server's name is right and only its issuer is not the configured CA, so this failure can be
// told apart from a name mismatch. The server is started here because enter() would give it the
// accepted keys.
TEST_F(Flow, ServerOfAnotherCaIsRefused) {
  ENTER("config.test", "127.0.0.1 config.test\n", false);
  w->server = std::make_unique<config_server>(QZ_SOURCE_DIR, w->pki.dir + "/foreign.pem", w->pki.dir + "/foreign.key",
                                              std::vector<std::string>{"config.test"});
  ASSERT_EQ(w->server->port, 443);
  w->server->scenario("{\"settings\": [" + config_reply(package_md5()) + "]}");
  seed_stored_credentials();
  provisioning_start();
  ASSERT_TRUE(reach(PROVISIONING_ERROR_BACKOFF));
  EXPECT_EQ(prov.error_reason, PROVISIONING_ERROR_REQUEST);
  EXPECT_TRUE(posts("settings").empty());
}

TEST_F(Flow, BackOffsFollowTheFailures) {
  ENTER("config.test", "127.0.0.7 config.test\n", false);  // nothing listens there
  seed_stored_credentials();
  provisioning_start();
  // Lower bounds in seconds for consecutive failures; jitter adds up to 5 more. The third wait,
  // for example, lies between 10 and 15 s.
  const int64_t low[] = {5, 5, 10, 15, 20};
  for (int64_t l : low) {
    ASSERT_TRUE(reach(PROVISIONING_ERROR_BACKOFF));
    EXPECT_EQ(prov.error_reason, PROVISIONING_ERROR_REQUEST);
    qz_dur left = backoff_left();
    EXPECT_GE(left, qz_dur_from_secs(l));
    EXPECT_LE(left, qz_dur_from_secs(l + 5));
    // Jumps over the wait in one go, where stepping through 20 s would take 2000 rounds. The loop
    // then has to leave the back-off before the next round, or reach() would see the same one
    // again.
    w->clock->advance(left);
    ASSERT_TRUE(run([] { return prov.state != PROVISIONING_ERROR_BACKOFF; }));
  }
}

TEST_F(Flow, LookupFailureWaitsTenSecondsAndAFixedAddressThirty) {
  ENTER("missing.test", "", false);
  seed_stored_credentials();
  provisioning_start();
  ASSERT_TRUE(reach(PROVISIONING_ERROR_BACKOFF));
  EXPECT_EQ(prov.error_reason, PROVISIONING_ERROR_RESOLVE);
  // The full length of the back-off, not the time left, so it can be compared exactly. Failed
  // lookups get no jitter.
  EXPECT_EQ(prov.backoff_end - prov.error_time, qz_dur_from_secs(10));
  // A fixed address outside the table, refused: nothing to choose, 30 s.
  model_phone_t *p = model_get_phone();
  p->provisioning_value = 2;
  p->local.provisioning_ip = htonl(0x7F000008);
  w->clock->advance(backoff_left());
  // The reason is tested along with the state because the phone is still in the back-off from the
  // failed lookup when this starts; the state alone would match at once.
  ASSERT_TRUE(run([] { return prov.state == PROVISIONING_ERROR_BACKOFF && prov.error_reason == 3; }));
  EXPECT_EQ(prov.backoff_end - prov.error_time, qz_dur_from_secs(30));
  p->provisioning_value = 0;
  p->local.provisioning_ip = 0xFFFFFFFFu;
}

// The name has two addresses and nothing listens on the first. Failing on one may cost a wait of
// jitter alone, at most 5 s, without the 5 s base that applies when there is no other address to
// try.
TEST_F(Flow, OneDeadAddressOfTwoCostsOnlyTheJitter) {
  ENTER("config.test", "127.0.0.7 config.test\n127.0.0.1 config.test\n");
  w->server->scenario("{\"settings\": [" + config_reply(package_md5()) + "]}");
  seed_stored_credentials();
  provisioning_start();
  std::vector<qz_dur> waits;
  ASSERT_TRUE(run([&waits] {
    // Keeps the first back-off only. If the working address is tried first there is none, and the
    // check below has nothing to compare.
    if (prov.state == PROVISIONING_ERROR_BACKOFF && waits.empty()) waits.push_back(prov.backoff_end - prov.error_time);
    return prov.state == PROVISIONING_FINISHED;
  }));
  for (qz_dur d : waits) EXPECT_LE(d, qz_dur_from_secs(5));
  EXPECT_EQ(posts("settings").size(), 1u);
}

// The redirect itself is accepted and the name kept in full, but the lookup refuses it. That
// counts as a failed lookup with its exact 10 s wait, and no second settings request goes out.
TEST_F(Flow, RedirectToANameTooLongToLookUpBacksOff) {
  ENTER("config.test");
  std::string name(1024, 'n');
  w->server->scenario(R"({"settings": [{"status": 200, "body": {"redirect": {"type": "dns", "address": ")" + name +
                      R"("}}}]})");
  seed_stored_credentials();
  log_capture log(DEBUG_LEVEL_WARNING);
  provisioning_start();
  ASSERT_TRUE(reach(PROVISIONING_ERROR_BACKOFF)) << provisioning_state_name(prov.state);
  EXPECT_EQ(login_state.config_server_name, name);
  EXPECT_EQ(prov.error_reason, PROVISIONING_ERROR_RESOLVE);
  EXPECT_EQ(prov.backoff_end - prov.error_time, qz_dur_from_secs(10));
  EXPECT_TRUE(log.has("Name too long to resolve (1024 characters)"));
  EXPECT_EQ(posts("settings").size(), 1u);
}

TEST_F(Flow, SignUpSuidLongerThanTheModelKeepsIsIgnored) {
  ENTER("config.test");
  // One sign-up: the suid in the model beforehand, the one in the reply, and the suid, page and
  // error expected afterwards.
  struct row {
    const char *name;
    const char *before;
    std::string reply, after;
    int page, user_error;
  };
  const row rows[] = {
      {"32 characters are taken", "", std::string(32, 's'), std::string(32, 's'),
       PROVISIONING_PASTA_PAGE_ACTIVATION_CODE, pe::ERROR_SUCCESS},
      {"33 are ignored, the phone's own kept", "S-OLD", std::string(33, 't'), "S-OLD",
       PROVISIONING_PASTA_PAGE_ACTIVATION_CODE, pe::ERROR_SUCCESS},
      {"33 are ignored, none left: signed out", "", std::string(33, 't'), "", PROVISIONING_PASTA_PAGE_EMAIL,
       pe::ERROR_INTERNAL},
  };
  const qz_wchar mail[] = {'s', '@', 't', 0};
  for (const row &r : rows) {
    // Each row starts from fresh provisioning state, and the suid is written after that, before
    // sign_up() runs the flow.
    provisioning_destroy();
    provisioning_create();
    qz_sprintf(model_get_phone()->local.suid, sizeof model_get_phone()->local.suid, "%s", r.before);
    log_capture log(DEBUG_LEVEL_WARNING);
    ASSERT_TRUE(sign_up("existing", mail, r.reply)) << r.name;
    EXPECT_EQ(std::string(model_get_phone()->local.suid), r.after) << r.name;
    EXPECT_EQ(prov.page, r.page) << r.name;
    EXPECT_EQ(prov.user_error, r.user_error) << r.name;
    // The warning must appear for the 33-character replies and must be absent for the one that
    // fits.
    EXPECT_EQ(log.has("SUID in pasta signup response is too long (33); ignored"), r.reply.size() == 33) << r.name;
  }
  model_get_phone()->local.suid[0] = 0;
}

// Entering the same address after signing out continues the earlier sign-up by a resend with the
// kept token. A different address starts a new sign-up and leaves the resend count as it was.
TEST_F(Flow, SignOutMidSignUpResumesWithTheKeptToken) {
  ENTER("config.test");
  const qz_wchar mail[] = {'s', '@', 't', 0}, other[] = {'o', '@', 't', 0};
  ASSERT_TRUE(sign_up("existing", mail));
  std::string token = token_b64(77);
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_ACTIVATION_CODE);
  provisioning_sign_out();
  provisioning_reset();  // what the restarted networking brings
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_EMAIL);
  provisioning_pasta_email(mail, 1);
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  auto resend = posts("resend_email");
  ASSERT_EQ(resend.size(), 1u);
  // Only the first 72 characters are compared, because the request breaks the token with a newline
  // after them.
  EXPECT_EQ(field(resend[0], "body/auth_token").substr(0, 72), token.substr(0, 72));
  EXPECT_EQ(posts("signup").size(), 1u);
  provisioning_sign_out();
  provisioning_reset();
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  provisioning_pasta_email(other, 1);
  ASSERT_TRUE(reach(PROVISIONING_PASTA_INPUT_NEEDED));
  EXPECT_EQ(posts("signup").size(), 2u);
  EXPECT_EQ(posts("resend_email").size(), 1u);
  no_problems();
}

// --- the client's classification of replies, one operation at a time

struct classify_case {
  const char *name;
  pasta_request_type type;
  std::string reply;
  pasta_result result;
  std::function<void(const pasta_request *)> check;
};

// Shared between the test and its callback, which receives nothing but the request. The result is
// copied here because the request is freed soon after the callback returns.
pasta_result last_result;
bool done_flag;
std::function<void(const pasta_request *)> last_check;
void on_done(pasta_request *r) {
  last_result = r->result;
  // The check has to run inside the callback, while the request still exists. An empty function
  // means the case checks the result alone.
  if (last_check) last_check(r);
  done_flag = true;
}

// Drives the client directly, without the provisioning flow. All cases share one connection and
// their order matters: the case after "connection closed unanswered" proves that the connection
// can still be used after a failure.
TEST_F(Flow, RepliesAreClassifiedByOperation) {
  ENTER("config.test");
  // One byte short, yet its base64 is 172 characters long like that of a full token, so only the
  // decoded length gives it away.
  std::string short_token = token_b64(1, 127);
  std::string long_job(130, 'j');
  const std::string ok = R"({"status": 200, "body": {"user_status": "existing"}})";
  const classify_case cases[] = {
      {"duplicate fails new_user", PASTA_NEW_USER, R"({"status": 400, "body": {"error_code": "duplicate"}})", PASTA_FAILED, nullptr},
      {"duplicate for new_org", PASTA_NEW_ORG, R"({"status": 400, "body": {"error_code": "duplicate"}})", PASTA_DUPLICATE_ORG, nullptr},
      {"validation", PASTA_NEW_USER, R"({"status": 422, "body": {"error_code": "validation"}})", PASTA_VALIDATION_FAILED, nullptr},
      {"wrong code", PASTA_ACTIVATE, R"({"status": 400, "body": {"error_code": "activation_code_incorrect"}})", PASTA_ACTIVATION_CODE_INCORRECT, nullptr},
      {"expired token", PASTA_CHECK_ACTIVATION_CODE, R"({"status": 401, "body": {"error_code": "auth_token_expired"}})", PASTA_AUTH_TOKEN_EXPIRED, nullptr},
      {"unknown token", PASTA_ACTIVATE, R"({"status": 401, "body": {"error_code": "auth_token_not_recognised"}})", PASTA_AUTH_TOKEN_NOT_RECOGNISED, nullptr},
      {"IM off at settings", PASTA_SETTINGS, R"({"status": 403, "body": {"error_code": "im_not_enabled_for_org"}})", PASTA_IM_NOT_ENABLED, nullptr},
      {"IM off is not mapped for resend", PASTA_RESEND_EMAIL, R"({"status": 403, "body": {"error_code": "im_not_enabled_for_org"}})", PASTA_FAILED, nullptr},
      {"unavailable", PASTA_SIGNUP, R"({"status": 503, "text": "busy"})", PASTA_SERVICE_UNAVAILABLE, nullptr},
      {"no JSON", PASTA_SIGNUP, R"({"status": 500, "text": "oops"})", PASTA_FAILED, nullptr},
      {"JSON with a charset is not JSON", PASTA_SIGNUP, R"({"status": 200, "body": {"user_status": "existing"}, "content_type": "application/json; charset=utf-8"})", PASTA_FAILED, nullptr},
      {"check code without JSON", PASTA_CHECK_ACTIVATION_CODE, R"({"status": 200, "text": ""})", PASTA_SUCCESS,
       [](const pasta_request *r) { EXPECT_EQ(r->phone_request, PASTA_NO_PHONE); }},
      {"phone required", PASTA_CHECK_ACTIVATION_CODE, R"({"status": 200, "body": {"request_phone_number": "required"}})", PASTA_SUCCESS,
       [](const pasta_request *r) { EXPECT_EQ(r->phone_request, PASTA_PHONE_REQUIRED); }},
      {"phone unknown", PASTA_CHECK_ACTIVATION_CODE, R"({"status": 200, "body": {"request_phone_number": "maybe"}})", PASTA_FAILED, nullptr},
      {"root not an object", PASTA_SIGNUP, R"({"status": 200, "body": [1]})", PASTA_FAILED, nullptr},
      {"null root", PASTA_SETTINGS, R"({"status": 200, "body": null})", PASTA_SUCCESS, nullptr},
      {"null root of a sign-up", PASTA_SIGNUP, R"({"status": 200, "body": null})", PASTA_SUCCESS,
       [](const pasta_request *r) { EXPECT_EQ(r->user_status, PASTA_USER_STATUS_NONE); }},
      {"420 without a job is an answer", PASTA_SIGNUP, R"({"status": 420, "body": {"user_status": "new with matching org"}})", PASTA_SUCCESS,
       [](const pasta_request *r) { EXPECT_EQ(r->user_status, PASTA_USER_STATUS_NEW_USER); }},
      {"a job polled through 420s", PASTA_SIGNUP, R"({"job": 2, "poll_status": 420, "then": )" + ok + "}", PASTA_SUCCESS,
       [](const pasta_request *r) { EXPECT_EQ(r->user_status, PASTA_USER_STATUS_EXISTING); }},
      {"token of 127 bytes", PASTA_SIGNUP, R"({"status": 200, "body": {"user_status": "existing", "auth_token": ")" + short_token + "\"}}", PASTA_SUCCESS,
       [](const pasta_request *r) {
         // A malformed token does not fail the sign-up; it is reported as not valid and its bytes
         // are left empty.
         EXPECT_FALSE(r->token_valid);
         EXPECT_EQ(r->auth_token[0], 0);
       }},
      {"unknown user status", PASTA_SIGNUP, R"({"status": 200, "body": {"user_status": "odd"}})", PASTA_FAILED, nullptr},
      {"job id too long", PASTA_SIGNUP, R"({"status": 202, "body": {"job_id": ")" + long_job + "\"}}", PASTA_FAILED, nullptr},
      {"connection closed unanswered", PASTA_SETTINGS, R"("close")", PASTA_CONNECTION_FAILED, nullptr},
      {"after a failure the next request gets a new client", PASTA_SETTINGS, ok, PASTA_SUCCESS, nullptr},
  };
  qz_sock_addr server;
  qz_sock_addr_parse_str(&server, "127.0.0.1:443");
  pasta_connection *c = nullptr;
  ASSERT_EQ(pasta_connection_create(&c, ploop_get(), &server, "config.test"), ERROR_SUCCESS);
  pasta_user_detail user = {const_cast<char *>("A"), const_cast<char *>("B"), const_cast<char *>("UTC"), 1, 1, false, 0, 0, nullptr};
  pasta_org_detail org = {const_cast<char *>("O"), nullptr};
  for (const classify_case &k : cases) {
    SCOPED_TRACE(k.name);
    w->server->scenario(std::string("{\"") + pasta_request_type_word(k.type) + "\": [" + k.reply + "]}");
    pasta_request *r = nullptr;
    ASSERT_EQ(pasta_request_create(&r, k.type), ERROR_SUCCESS);
    r->callback = on_done;
    // Every field is filled in whatever the type, so one set-up serves all operations. The strings
    // and copies are passed to the request and not freed here.
    r->email = provisioning_strdup("a@b.test");
    r->activation_code = provisioning_strdup("123456");
    r->user = pasta_dup_user_detail(&user);
    r->org = pasta_dup_org_detail(&org);
    // Cleared before the request starts; a flag left over from the previous case would end the
    // wait at once.
    done_flag = false;
    last_check = k.check;
    ASSERT_EQ(pasta_request_start(c, r), ERROR_SUCCESS);
    // A connection takes one request at a time. The refused second start must leave the first one
    // undisturbed, which the wait below confirms.
    EXPECT_EQ(pasta_request_start(c, r), ERROR_IN_USE);
    ASSERT_TRUE(run([] { return done_flag; }));
    EXPECT_EQ(last_result, k.result);
    run([] { return false; }, qz_dur_from_ms(20));  // the deferred free
    // The server restarts its counts per operation, so each case starts afresh.
    w->server->scenario("{}");
  }
  pasta_connection_destroy(c);
  // Without a connection the call reports an error and does not need a request either.
  EXPECT_EQ(pasta_request_start(nullptr, nullptr), ERROR_NOT_CONNECTED);
  no_problems();
}

}  // namespace
