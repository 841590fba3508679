// Provisioning's parts that need no server: the address table and its
// back-off, the configuration reply, the pages and the log redaction.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "phone/common/model/model.h"
#include "phone/common/provisioning/provisioning_internal.h"
#include "phone/common/provisioning/provisioning_parse.h"
#include "phone/common/provisioning/provisioning_servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/provisioning_test_support.h"

namespace pe = provisioning_pasta_errors;

namespace {

// Builds the linked list that getaddrinfo would return, from address texts and without a lookup.
// The nodes point into the two vectors, so the object must outlive every use of head(); a
// temporary in a call's argument lasts until that call returns.
struct address_list {
  std::vector<sockaddr_storage> storage;
  std::vector<addrinfo> infos;
  explicit address_list(const std::vector<std::string> &texts) {
    // Both vectors get their full size before any pointer is taken. Growing them later would move
    // the elements and leave ai_addr and ai_next dangling.
    storage.resize(texts.size());
    infos.resize(texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
      memset(&storage[i], 0, sizeof(storage[i]));
      memset(&infos[i], 0, sizeof(infos[i]));
      // A colon occurs in IPv6 text and not in dotted IPv4, so it is enough to pick the family.
      if (texts[i].find(':') != std::string::npos) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage[i]);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, texts[i].c_str(), &in6->sin6_addr);
        infos[i].ai_family = AF_INET6;
        infos[i].ai_addrlen = sizeof(sockaddr_in6);
      } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage[i]);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, texts[i].c_str(), &in->sin_addr);
        infos[i].ai_family = AF_INET;
        infos[i].ai_addrlen = sizeof(sockaddr_in);
      }
      infos[i].ai_addr = reinterpret_cast<sockaddr *>(&storage[i]);
      // Each node is linked from the one before it; the last keeps the null ai_next that memset
      // gave it.
      if (i > 0) infos[i - 1].ai_next = &infos[i];
    }
  }
  const addrinfo *head() const { return infos.empty() ? nullptr : &infos[0]; }
};

// Port 443 matches what the table stores for looked-up addresses. The check is an EXPECT because
// gtest's ASSERT macros work only in functions that return void.
qz_sock_addr addr(const char *text) {
  qz_sock_addr a;
  EXPECT_EQ(qz_sock_addr_parse_str_ext(&a, text, QZ_SOCK_ADDR_PARSE_NO_PORT), ERROR_SUCCESS);
  qz_sock_addr_set_port(&a, 443);
  return a;
}

// Leaves the port out, so comparisons through this text cover the address alone.
std::string ip_of(const qz_sock_addr *a) {
  char text[64];
  qz_sock_addr_write_addr(a, text, sizeof(text));
  return text;
}

TEST(ConfigServerTable, MergesKeepErrorCountsAndFillUnusedSlots) {
  config_server_entry table[CONFIG_SERVER_TABLE_SIZE] = {};
  provisioning_update_config_server_table(table, 16, 100, address_list({"10.0.0.1", "10.0.0.2"}).head());
  qz_sock_addr a = addr("10.0.0.1"), b = addr("10.0.0.2"), c = addr("10.0.0.3");
  EXPECT_EQ(provisioning_record_connection_error(table, 16, &a), ERROR_SUCCESS);
  EXPECT_EQ(provisioning_record_connection_error(table, 16, &a), ERROR_SUCCESS);
  provisioning_update_config_server_table(table, 16, 200, address_list({"10.0.0.2", "10.0.0.3"}).head());
  EXPECT_FALSE(table[0].valid);
  EXPECT_EQ(table[0].errors, 2);
  EXPECT_TRUE(table[1].valid);
  EXPECT_EQ(table[1].last_seen, 200);
  EXPECT_TRUE(table[2].valid);  // never used, so oldest
  EXPECT_TRUE(qz_sock_addr_equals_addr(&table[2].address, &c));
  EXPECT_EQ(qz_sock_addr_get_port(&table[2].address), 443);
  // Unknown addresses change nothing.
  qz_sock_addr d = addr("10.9.9.9");
  EXPECT_EQ(provisioning_record_connection_error(table, 16, &d), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(provisioning_record_connection_success(table, 16, &d), ERROR_INVALID_ARGUMENT);
  // A comes back with its count.
  provisioning_update_config_server_table(table, 16, 300, address_list({"10.0.0.1"}).head());
  // The address is matched against invalid entries too, so it returns to slot 0 with its two
  // failures. A server that drops out of the lookup for a while does not come back as a fresh one.
  EXPECT_TRUE(table[0].valid);
  EXPECT_EQ(table[0].errors, 2);
  (void)b;
}

TEST(ConfigServerTable, ChoosesFewestErrorsAndSpreadsOverEquals) {
  config_server_entry table[CONFIG_SERVER_TABLE_SIZE] = {};
  provisioning_update_config_server_table(table, 16, 1, address_list({"10.0.0.1", "10.0.0.2"}).head());
  qz_sock_addr a = addr("10.0.0.1");
  int first = 0;
  for (int i = 0; i < 1000; i++) first += ip_of(provisioning_choose_config_server(table, 16)) == "10.0.0.1";
  // With an even choice 500 of 1000 are expected, with a standard deviation of about 16. The
  // limits lie some six deviations away, so a chance failure is very unlikely.
  EXPECT_GT(first, 400);
  EXPECT_LT(first, 600);
  // Two failures against none: the choice is no longer random, and all hundred picks must be the
  // other address.
  provisioning_record_connection_error(table, 16, &a);
  provisioning_record_connection_error(table, 16, &a);
  for (int i = 0; i < 100; i++) EXPECT_EQ(ip_of(provisioning_choose_config_server(table, 16)), "10.0.0.2");
  // IPv6 entries fill the table but are never chosen.
  config_server_entry six[CONFIG_SERVER_TABLE_SIZE] = {};
  provisioning_update_config_server_table(six, 16, 1, address_list({"fd00::1"}).head());
  EXPECT_TRUE(six[0].valid);
  EXPECT_EQ(provisioning_choose_config_server(six, 16), nullptr);
  // With no address to choose, the back-off is a fixed 30 s without jitter, the same as for the
  // empty table in the next test.
  EXPECT_EQ(provisioning_get_backoff(six, 16), qz_dur_from_secs(30));
}

TEST(ConfigServerTable, BackOffFollowsTheNextAddressesFailures) {
  struct row {
    int errors;
    int64_t low_s;  // plus 0 to 5 s
  };
  // The base wait stops growing at 60 s: ten failures and forty both wait from 60 to 65 s. One and
  // two failures share the 5 s base, and an address without failures waits only the random part.
  const row rows[] = {{0, 0}, {1, 5}, {2, 5}, {3, 10}, {4, 15}, {8, 40}, {10, 60}, {11, 60}, {12, 60}, {40, 60}};
  for (const row &r : rows) {
    config_server_entry table[CONFIG_SERVER_TABLE_SIZE] = {};
    provisioning_update_config_server_table(table, 16, 1, address_list({"10.0.0.1"}).head());
    // The count is set directly, so a row needs no series of recorded failures.
    table[0].errors = r.errors;
    // The random part differs on each call, so the bounds are checked on fifty draws.
    for (int i = 0; i < 50; i++) {
      qz_dur d = provisioning_get_backoff(table, 16);
      EXPECT_GE(d, qz_dur_from_secs(r.low_s)) << r.errors;
      EXPECT_LE(d, qz_dur_from_secs(r.low_s + 5)) << r.errors;
    }
  }
  // Two fresh addresses, one failed: the next try waits only the jitter.
  config_server_entry two[CONFIG_SERVER_TABLE_SIZE] = {};
  provisioning_update_config_server_table(two, 16, 1, address_list({"10.0.0.1", "10.0.0.2"}).head());
  qz_sock_addr a = addr("10.0.0.1");
  provisioning_record_connection_error(two, 16, &a);
  EXPECT_LE(provisioning_get_backoff(two, 16), qz_dur_from_secs(5));
  EXPECT_EQ(ip_of(provisioning_choose_config_server(two, 16)), "10.0.0.2");
  config_server_entry empty[CONFIG_SERVER_TABLE_SIZE] = {};
  EXPECT_EQ(provisioning_get_backoff(empty, 16), qz_dur_from_secs(30));
}

// --- the configuration reply

struct reply_case {
  const char *name;
  std::string json;
  provisioning_reply result;
  // Run after parse_response has returned. It takes no arguments, because the results are read
  // from the provisioning globals, the phone model and the recorded calls.
  std::function<void()> check;
};

std::string with(const std::string &members) {
  return "{\"addrs\": [{\"ipv4\": \"10.1.1.1\"}]" + (members.empty() ? "" : ", " + members) + "}";
}

class Reply : public ProvisioningUnit {};

TEST_F(Reply, EdgeCases) {
  // At 600 characters, this name and the path below are longer than the parser accepts: the name's
  // entry is skipped, and the path leaves the white label invalid.
  std::string long_dns(600, 'd');
  std::string long_path(600, 'p');
  // The rows run in order on one fixture, and the loop below resets only three fields between
  // them. Checks on anything else must not depend on a value being fresh. The row named "port
  // zero" sends 65536, which is 0 in sixteen bits.
  const reply_case cases[] = {
      {"not an object", "[1]", PROVISIONING_REPLY_FAILED, [] {}},
      {"ipv4 redirect that does not parse ends before the list", R"({"redirect": {"type": "ipv4", "address": "nope"}, "addrs": [{"dns": "x.test"}]})",
       PROVISIONING_REPLY_FAILED, [] { EXPECT_EQ(stbc_state.count, 7u); }},
      {"ipv4 redirect", R"({"redirect": {"type": "ipv4", "address": "10.2.2.2"}})", PROVISIONING_REPLY_REDIRECT_ADDRESS,
       [] {
         // The redirect carries no port; the parser adds 443 and sets address_changed, which the
         // loop had cleared.
         EXPECT_EQ(ip_of(&prov.server_address), "10.2.2.2");
         EXPECT_EQ(qz_sock_addr_get_port(&prov.server_address), 443);
         EXPECT_TRUE(prov.address_changed);
       }},
      {"dns redirect", R"({"redirect": {"type": "dns", "address": "other.test"}})", PROVISIONING_REPLY_REDIRECT_NAME,
       [] {
         EXPECT_STREQ(login_state.config_server_name, "other.test");
         EXPECT_EQ(model_get_phone()->provisioning_value, 0u);
       }},
      {"redirect of another type is ignored", with(R"("redirect": {"type": "ftp", "address": "x"})"),
       PROVISIONING_REPLY_OK, [] { EXPECT_EQ(stbc_state.count, 1u); }},
      {"no addrs", "{}", PROVISIONING_REPLY_FAILED, [] {}},
      {"addrs not an array", R"({"addrs": {}})", PROVISIONING_REPLY_FAILED, [] {}},
      {"addrs element not an object", R"({"addrs": [1]})", PROVISIONING_REPLY_FAILED, [] {}},
      {"nothing useful", R"({"addrs": [{"other": 1}]})", PROVISIONING_REPLY_FAILED, [] {}},
      {"bad ipv4 falls to dns", R"({"addrs": [{"ipv4": "300.1.1.1", "dns": "stbc.test"}]})", PROVISIONING_REPLY_OK,
       [] {
         // An ipv4 member that does not parse does not discard its element: the dns member of the
         // same element is used, giving one entry.
         ASSERT_EQ(stbc_state.count, 1u);
         EXPECT_EQ(stbc_state.entries[0].kind, STBC_DNS);
         EXPECT_STREQ(stbc_state.entries[0].name, "stbc.test");
       }},
      {"ipv6 literal", R"({"addrs": [{"ipv6": "fd00::5"}]})", PROVISIONING_REPLY_OK,
       [] { EXPECT_EQ(stbc_state.entries[0].kind, STBC_ADDRESS); }},
      {"a dns name too long is skipped", R"({"addrs": [{"dns": ")" + long_dns + R"("}, {"ipv4": "10.3.3.3"}]})",
       PROVISIONING_REPLY_OK,
       [] {
         // Only the element with the long name is dropped; the list goes on, and the next address
         // becomes entry 0.
         ASSERT_EQ(stbc_state.count, 1u);
         EXPECT_STREQ(stbc_state.entries[0].name, "10.3.3.3");
       }},
      {"past ten elements ignored",
       R"({"addrs": [{"ipv4": "10.0.0.1"}, {"ipv4": "10.0.0.2"}, {"ipv4": "10.0.0.3"}, {"ipv4": "10.0.0.4"},
          {"ipv4": "10.0.0.5"}, {"ipv4": "10.0.0.6"}, {"ipv4": "10.0.0.7"}, {"ipv4": "10.0.0.8"}, {"ipv4": "10.0.0.9"},
          {"ipv4": "10.0.0.10"}, {"ipv4": "10.0.0.11"}]})",
       PROVISIONING_REPLY_OK,
       [] {
         // Eleven elements were sent. Ten are kept for the tunnel, but only eight are passed on to
         // the connection cache, as counted by its wrap.
         EXPECT_EQ(stbc_state.count, 10u);
         EXPECT_EQ(cached_stbc_count(), 8u);
       }},
      {"duplicate udp port", with(R"("tunnel_settings": [{"protocol": "udp", "port": 500}, {"protocol": "udp", "port": 500}, {"protocol": "sctp", "port": 9}])"),
       PROVISIONING_REPLY_OK,
       [] {
         const tunnel_selector &t = model_get_phone()->tunnel;
         // Port 500 is listed twice and stored once, and the sctp element is passed over without
         // failing the reply. That leaves udp as the only protocol, so count is 1 and order has
         // one entry in use.
         EXPECT_EQ(t.ports.udp.count, 1);
         EXPECT_EQ(t.ports.udp.ports[0], 500);
         EXPECT_EQ(t.count, 1);
         EXPECT_EQ(t.order[0], 1);
         EXPECT_EQ(t.ports.real_tcp.count, 0);
       }},
      {"empty tunnel settings", with(R"("tunnel_settings": [])"), PROVISIONING_REPLY_FAILED, [] {}},
      {"port zero", with(R"("tunnel_settings": [{"protocol": "tcp", "port": 65536}])"), PROVISIONING_REPLY_FAILED, [] {}},
      {"missing protocol", with(R"("tunnel_settings": [{"port": 5}])"), PROVISIONING_REPLY_FAILED, [] {}},
      {"default tunnel settings", with(R"("tunnel_keepalive": 9)"), PROVISIONING_REPLY_OK,
       [] {
         // Without tunnel_settings the built-in set applies: five udp ports, from 24704 first to
         // 123 last, tcp on 443, and three protocols in the order. An empty tunnel_settings array,
         // in contrast, fails the reply.
         const model_phone_t *p = model_get_phone();
         EXPECT_EQ(p->tunnel_keepalive_interval, 9);
         ASSERT_EQ(p->tunnel.ports.udp.count, 5);
         EXPECT_EQ(p->tunnel.ports.udp.ports[0], 24704);
         EXPECT_EQ(p->tunnel.ports.udp.ports[4], 123);
         EXPECT_EQ(p->tunnel.ports.real_tcp.ports[0], 443);
         EXPECT_EQ(p->tunnel.count, 3);
         EXPECT_EQ(p->tunnel.order[1], 3);
         EXPECT_EQ(p->tunnel.order[2], 0);
       }},
      {"white label", with(R"("white_labeling": "https://127.0.0.1/brand/wl.zip", "white_labeling_md5": "00112233445566778899aabbccddeeff")"),
       PROVISIONING_REPLY_OK,
       [] {
         EXPECT_TRUE(white_label_state.valid);
         EXPECT_EQ(ip_of(&white_label_state.address), "127.0.0.1");
         EXPECT_EQ(qz_sock_addr_get_port(&white_label_state.address), 443);
         EXPECT_STREQ(white_label_state.path, "brand/wl.zip");
         // The last of the sixteen bytes, from the final pair "ff", shows that the whole text was
         // converted. The rows below send 31 digits, or an x among 32 characters; both leave the
         // reply OK and only the white label invalid.
         EXPECT_EQ(white_label_state.md5[15], 0xff);
       }},
      {"white label hash of 31", with(R"("white_labeling": "https://127.0.0.1/wl", "white_labeling_md5": "0011223344556677889aabbccddeeff")"),
       PROVISIONING_REPLY_OK, [] { EXPECT_FALSE(white_label_state.valid); }},
      {"white label hash not hex", with(R"("white_labeling": "https://127.0.0.1/wl", "white_labeling_md5": "0011223344556677889xaabbccddeeff")"),
       PROVISIONING_REPLY_OK, [] { EXPECT_FALSE(white_label_state.valid); }},
      {"white label by name", with(R"("white_labeling": "https://brand.test/wl", "white_labeling_md5": "00112233445566778899aabbccddeeff")"),
       PROVISIONING_REPLY_OK, [] { EXPECT_FALSE(white_label_state.valid); }},
      {"white label path too long", with(R"("white_labeling": "https://127.0.0.1/)" + long_path + R"(", "white_labeling_md5": "00112233445566778899aabbccddeeff")"),
       PROVISIONING_REPLY_OK, [] { EXPECT_FALSE(white_label_state.valid); }},
      {"crash-report servers", with(R"("ocr_host": "ocr.test", "ocr_ips": ["10.5.0.1","10.5.0.2","10.5.0.3","10.5.0.4","10.5.0.5","10.5.0.6","10.5.0.7","10.5.0.8","10.5.0.9"])"),
       PROVISIONING_REPLY_OK,
       [] {
         const model_local_settings_t &l = model_get_phone()->local;
         EXPECT_STREQ(l.ocr_host, "ocr.test");
         // Index 7 is the eighth of the nine addresses sent; the surplus one does not fail the
         // reply.
         EXPECT_EQ(ip_of(&l.ocr_hosts[7]), "10.5.0.8");
       }},
      {"a bad crash-report address stores nothing", with(R"("ocr_host": "bad.test", "ocr_ips": ["10.5.0.1", "x"])"),
       PROVISIONING_REPLY_OK, [] { EXPECT_STRNE(model_get_phone()->local.ocr_host, "bad.test"); }},
      {"log server", with(R"("log_server_urls": ["https://log.test/x"])"), PROVISIONING_REPLY_OK,
       [] { EXPECT_EQ(last_log_url(), "https://log.test/x"); }},
      {"no log server", with(""), PROVISIONING_REPLY_OK, [] { EXPECT_EQ(last_log_url(), "<default>"); }},
  };
  for (const reply_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A marker, not a real count: the row with the bad redirect expects to find 7 still there,
    // which proves that the parser returned before it touched the list.
    stbc_state.count = 7;
    // This flag and the one below would otherwise keep the value of an earlier row, and a check
    // could pass or fail on that.
    prov.address_changed = false;
    white_label_state.valid = false;
    arbitree tree;
    ASSERT_EQ(arbitree_init_dynamic(&tree, 4096), ERROR_SUCCESS);
    ASSERT_EQ(arbitree_from_json(&tree, c.json.c_str()), ERROR_SUCCESS) << c.json;
    // The tree is destroyed only after the check, so anything the check reads may still refer to
    // it.
    EXPECT_EQ(parse_response(arbitree_get_root(&tree)), c.result);
    c.check();
    arbitree_destroy(&tree);
  }
}

TEST_F(Reply, RecoveryBuildTakesTheRecoveryDetails) {
  // With this flag set, a reply holding the recovery address, host and file is answered with
  // RECOVERY and needs no addrs list.
  model_get_phone()->recovery_chunk = 1;
  arbitree tree;
  ASSERT_EQ(arbitree_init_dynamic(&tree, 4096), ERROR_SUCCESS);
  ASSERT_EQ(arbitree_from_json(&tree, R"({"recovery_ip": "10.7.7.7", "recovery_host": "fw.test", "recovery_file": "r.bin"})"),
            ERROR_SUCCESS);
  EXPECT_EQ(parse_response(arbitree_get_root(&tree)), PROVISIONING_REPLY_RECOVERY);
  EXPECT_TRUE(provisioning_have_recovery_url());
  EXPECT_STREQ(provisioning_get_recovery_host(), "fw.test");
  EXPECT_STREQ(provisioning_get_recovery_file(), "r.bin");
  // Compared in network byte order, which is how inet_addr returns an address.
  EXPECT_EQ(provisioning_get_recovery_ip(), inet_addr("10.7.7.7"));
  arbitree_destroy(&tree);
  ASSERT_EQ(arbitree_init_dynamic(&tree, 4096), ERROR_SUCCESS);
  // Host and file are missing here, so the address alone does not count: the reply is handled as
  // an ordinary one. The details of the first reply are dropped too, and the address reads as all
  // ones, the value inet_addr gives for bad text.
  ASSERT_EQ(arbitree_from_json(&tree, R"({"recovery_ip": "10.7.7.7", "addrs": [{"ipv4": "10.1.1.1"}]})"), ERROR_SUCCESS);
  EXPECT_EQ(parse_response(arbitree_get_root(&tree)), PROVISIONING_REPLY_OK);
  EXPECT_FALSE(provisioning_have_recovery_url());
  EXPECT_EQ(provisioning_get_recovery_ip(), 0xFFFFFFFFu);
  arbitree_destroy(&tree);
  model_get_phone()->recovery_chunk = 0;
}

// --- pages

class Pages : public ProvisioningUnit {
 protected:
  // Writes the two fields directly instead of walking through the states, so a test can set up any
  // pair of state and page.
  void on(int state, int page) {
    prov.state = state;
    prov.page = page;
  }
};

TEST_F(Pages, StatusAndActiveReasonByStateAndPage) {
  struct row {
    int state, page, status, reason;
  };
  // While input is needed the reason stays 7 and the status follows the page, for example 5 on
  // EMAIL and 3 on CONFIRM_GUEST. From the STARTUP row on, the status is 1 and the reason tells
  // the states apart.
  const row rows[] = {
      {PROVISIONING_PASTA_INPUT_NEEDED, PROVISIONING_PASTA_PAGE_PERMISSIONS, 5, 7},
      {PROVISIONING_PASTA_INPUT_NEEDED, PROVISIONING_PASTA_PAGE_CONFIRM_GUEST, 3, 7},
      {PROVISIONING_PASTA_INPUT_NEEDED, PROVISIONING_PASTA_PAGE_STARTING, 1, 7},
      {PROVISIONING_PASTA_INPUT_NEEDED, PROVISIONING_PASTA_PAGE_EMAIL, 5, 7},
      {PROVISIONING_PASTA_INPUT_NEEDED, PROVISIONING_PASTA_PAGE_INCOMPATIBLE, 3, 7},
      {PROVISIONING_QUIESCED, PROVISIONING_PASTA_PAGE_EMAIL, 4, 7},
      {PROVISIONING_NEARLY_FINISHED, PROVISIONING_PASTA_PAGE_INVITES, 3, 7},
      {PROVISIONING_STARTUP, PROVISIONING_PASTA_PAGE_STARTING, 1, 8},
      {PROVISIONING_RESOLVING_CONFIG_SERVER, PROVISIONING_PASTA_PAGE_EMAIL, 1, 1},
      {PROVISIONING_PASTA_WAITING, PROVISIONING_PASTA_PAGE_EMAIL, 1, 10},
      {PROVISIONING_PASTA_FINISHED, PROVISIONING_PASTA_PAGE_EMAIL, 1, 3},
      {PROVISIONING_HANDLE_WHITE_LABEL_DOWNLOAD, PROVISIONING_PASTA_PAGE_EMAIL, 1, 4},
      {PROVISIONING_SAVING_WHITE_LABEL_DATA, PROVISIONING_PASTA_PAGE_EMAIL, 1, 9},
      {PROVISIONING_ERROR_BACKOFF, PROVISIONING_PASTA_PAGE_EMAIL, 1, 6},
  };
  for (const row &r : rows) {
    on(r.state, r.page);
    EXPECT_EQ(provisioning_get_status(), r.status) << provisioning_state_name(r.state) << " " << r.page;
    EXPECT_EQ(provisioning_get_active_reason(), r.reason) << provisioning_state_name(r.state);
  }
}

TEST_F(Pages, StoredCredentialsTurnTheEmailPageIntoDone) {
  on(PROVISIONING_PASTA_INPUT_NEEDED, PROVISIONING_PASTA_PAGE_STARTING);
  // STARTING is reported as EMAIL once input is needed.
  EXPECT_EQ(provisioning_pasta_get_page(), PROVISIONING_PASTA_PAGE_EMAIL);
  model_get_phone()->local.token_present = 1;
  EXPECT_EQ(provisioning_pasta_get_page(), PROVISIONING_PASTA_PAGE_DONE);
  // The getter is not a plain read: finding a stored token, it writes DONE into prov.page. That is
  // why DONE is still reported below after the token is gone.
  EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_DONE);
  model_get_phone()->local.token_present = 0;
  EXPECT_EQ(provisioning_pasta_get_page(), PROVISIONING_PASTA_PAGE_DONE);
}

TEST_F(Pages, BackAndClearErrorByPage) {
  struct row {
    const char *name;
    int page;
    pasta_phone_request phone;
    int error;  // -1: press back; else clear this user error
    bool ok;
    int page_after;
  };
  // Going back from the organisation page depends on phone_request: an optional phone number leads
  // to the phone page, none leads to the user details. For errors, ok says whether the user wants
  // to try again; an internal error signs out even when ok is true.
  const row rows[] = {
      {"back on org with optional phone", PROVISIONING_PASTA_PAGE_ORG_DETAIL, PASTA_PHONE_OPTIONAL, -1, false,
       PROVISIONING_PASTA_PAGE_PHONE_NUMBER},
      {"back on org without phone", PROVISIONING_PASTA_PAGE_ORG_DETAIL, PASTA_NO_PHONE, -1, false,
       PROVISIONING_PASTA_PAGE_USER_DETAIL},
      {"back on phone", PROVISIONING_PASTA_PAGE_PHONE_NUMBER, PASTA_PHONE_REQUIRED, -1, false,
       PROVISIONING_PASTA_PAGE_USER_DETAIL},
      {"back on welcome", PROVISIONING_PASTA_PAGE_WELCOME, PASTA_NO_PHONE, -1, false, PROVISIONING_PASTA_PAGE_DONE},
      {"back on activation signs out", PROVISIONING_PASTA_PAGE_ACTIVATION_CODE, PASTA_NO_PHONE, -1, false,
       PROVISIONING_PASTA_PAGE_EMAIL},
      {"invalid details ok on org", PROVISIONING_PASTA_PAGE_ORG_DETAIL, PASTA_NO_PHONE, pe::ERROR_INVALID_USER_DETAILS,
       true, PROVISIONING_PASTA_PAGE_USER_DETAIL},
      {"invalid details ok on user", PROVISIONING_PASTA_PAGE_USER_DETAIL, PASTA_NO_PHONE,
       pe::ERROR_INVALID_USER_DETAILS, true, PROVISIONING_PASTA_PAGE_USER_DETAIL},
      {"invalid details refused signs out", PROVISIONING_PASTA_PAGE_USER_DETAIL, PASTA_NO_PHONE,
       pe::ERROR_INVALID_USER_DETAILS, false, PROVISIONING_PASTA_PAGE_EMAIL},
      {"wrong code retried", PROVISIONING_PASTA_PAGE_ACTIVATION_CODE, PASTA_NO_PHONE, pe::ERROR_INCORRECT_CODE, true,
       PROVISIONING_PASTA_PAGE_ACTIVATION_CODE},
      {"duplicate org given up", PROVISIONING_PASTA_PAGE_ORG_DETAIL, PASTA_NO_PHONE, pe::ERROR_DUPLICATE_ORG_NAME,
       false, PROVISIONING_PASTA_PAGE_EMAIL},
      {"internal error signs out", PROVISIONING_PASTA_PAGE_ACTIVATION_CODE, PASTA_NO_PHONE, pe::ERROR_INTERNAL, true,
       PROVISIONING_PASTA_PAGE_EMAIL},
  };
  for (const row &r : rows) {
    on(PROVISIONING_PASTA_INPUT_NEEDED, r.page);
    login_state.phone_request = r.phone;
    int restarts = networking_restarts();
    if (r.error < 0) {
      // Back names the page it was pressed on and is refused when that is no longer the current
      // one. The expression just picks a number different from the row's page.
      EXPECT_FALSE(provisioning_pasta_back(r.page == 1 ? 2 : 1)) << r.name;  // not the current page
      EXPECT_TRUE(provisioning_pasta_back(r.page)) << r.name;
    } else {
      prov.user_error = r.error;
      uint64_t counter = prov.user_error_counter;
      provisioning_pasta_clear_user_error(r.ok);
      EXPECT_EQ(prov.user_error, pe::ERROR_SUCCESS) << r.name;
      // The counter rises when an error is cleared as well as when one is set, so the change shows
      // even if the error code alone is compared too late.
      EXPECT_GT(prov.user_error_counter, counter) << r.name;
    }
    EXPECT_EQ(prov.page, r.page_after) << r.name;
    if (r.page_after == PROVISIONING_PASTA_PAGE_EMAIL) {
      // Ending on the email page means a sign-out, which restarts networking exactly once. The
      // count is compared with the one taken before, as it is not reset between tests.
      EXPECT_EQ(networking_restarts(), restarts + 1) << r.name;
    }
  }
  on(PROVISIONING_PASTA_INPUT_NEEDED, PROVISIONING_PASTA_PAGE_EMAIL);
  // The email page has nothing before it, so back is refused there.
  EXPECT_FALSE(provisioning_pasta_back(PROVISIONING_PASTA_PAGE_EMAIL));
  prov.user_error = pe::ERROR_SUCCESS;
  uint64_t counter = prov.user_error_counter;
  provisioning_pasta_clear_user_error(true);
  // With no error set there is nothing to clear, and the counter must stay as it was.
  EXPECT_EQ(prov.user_error_counter, counter);
}

TEST_F(Pages, InvitationsSendFiftyThenFinish) {
  std::vector<std::string> names;
  std::vector<const char *> list;
  for (int i = 0; i < 51; i++) names.push_back("user" + std::to_string(i) + "@example.test");
  // Pointers are taken only after all 51 names exist, since a growing vector moves its strings and
  // would leave earlier pointers dangling. The null pushed afterwards ends the list.
  for (const auto &n : names) list.push_back(n.c_str());
  list.push_back(nullptr);
  on(PROVISIONING_NEARLY_FINISHED, PROVISIONING_PASTA_PAGE_INVITES);
  invites_sent().clear();
  EXPECT_EQ(provisioning_pasta_invites(list.data()), ERROR_SUCCESS);
  // The 51st name is dropped silently: the call still succeeds, and the last one sent is number
  // 49, counted from 0.
  ASSERT_EQ(invites_sent().size(), 50u);
  EXPECT_EQ(invites_sent().back(), "user49@example.test");
  EXPECT_EQ(prov.state, PROVISIONING_FINISHED);
  // A page or state change is announced by three push calls together, so any total is a multiple
  // of three.
  EXPECT_EQ(pushes().size() % 3, 0u);
  // A refused invitation stops the list, and provisioning stays where it was.
  on(PROVISIONING_NEARLY_FINISHED, PROVISIONING_PASTA_PAGE_INVITES);
  invites_sent().clear();
  refuse_invites_after(2);
  EXPECT_EQ(provisioning_pasta_invites(list.data()), ERROR_OUT_OF_MEMORY);
  // Two are accepted and the third refused; the wrap logs an address before refusing it, hence
  // three. The other 48 are not tried.
  EXPECT_EQ(invites_sent().size(), 3u);
  EXPECT_EQ(prov.state, PROVISIONING_NEARLY_FINISHED);
  // SetUp() does not reset this limit, so later tests would have their invitations refused.
  refuse_invites_after(-1);
}

TEST_F(Pages, OperationsInTheWrongPlaceChangeNothing) {
  on(PROVISIONING_PASTA_WAITING, PROVISIONING_PASTA_PAGE_EMAIL);
  const qz_wchar mail[] = {'a', '@', 'b', 0};
  // The page is right but the state is WAITING, so the address is ignored.
  provisioning_pasta_email(mail, 1);
  EXPECT_FALSE(login_state.have_username);
  on(PROVISIONING_PASTA_INPUT_NEEDED, PROVISIONING_PASTA_PAGE_EMAIL);
  // Now the state is right, but an activation code does not belong on the email page, so neither
  // the code nor the state changes.
  provisioning_pasta_activate(mail);
  EXPECT_FALSE(login_state.have_activation_code);
  EXPECT_EQ(prov.state, PROVISIONING_PASTA_INPUT_NEEDED);
  EXPECT_FALSE(provisioning_pasta_next_page(PROVISIONING_PASTA_PAGE_EMAIL));
  // The same call as the first one, now in the right state and on the right page: the name and the
  // locale are stored and sign-up starts.
  provisioning_pasta_email(mail, 3);
  EXPECT_TRUE(login_state.have_username);
  EXPECT_EQ(login_state.locale, 3);
  EXPECT_EQ(prov.state, PROVISIONING_PASTA_SIGNUP);
}

// --- what the signalling connection tells provisioning

class Listeners : public ProvisioningUnit {
 protected:
  // Gives the address in use two failures, so a test can tell three outcomes apart: 0 means a
  // success was recorded, 2 that nothing was, and 3 another failure.
  void SetUp() override {
    ProvisioningUnit::SetUp();
    provisioning_update_config_server_table(provisioning_config_server_table(), CONFIG_SERVER_TABLE_SIZE, 0,
                                            address_list({"10.0.0.1"}).head());
    // Failures are recorded by address, so this must equal an entry of the table or the calls
    // below are refused.
    prov.server_address = addr("10.0.0.1");
    for (int i = 0; i < 2; i++)
      provisioning_record_connection_error(provisioning_config_server_table(), CONFIG_SERVER_TABLE_SIZE,
                                           &prov.server_address);
    prov.state = PROVISIONING_FINISHED;
  }

  // The failures of the address in use (a success clears them).
  static int address_errors() {
    const config_server_entry *table = provisioning_config_server_table();
    for (size_t i = 0; i < CONFIG_SERVER_TABLE_SIZE; i++)
      if (table[i].valid && qz_sock_addr_equals_addr(&table[i].address, &prov.server_address)) return table[i].errors;
    // No valid entry matches. This differs from 0, which is a known address without failures.
    return -1;
  }

  // Posts the message and runs the loop until it has been handled.
  static void post(uint32_t id, int64_t value) {
    ploop_message_post_i(id, value);
    bool work = true;
    // Stops as soon as a step reports no work, and after twenty steps at the latest, so a handler
    // that keeps posting cannot hang the test.
    for (int i = 0; i < 20 && work; i++) qzloop_step_ext(ploop_get(), 0, &work);
  }

  // A token held in the login record, and the phone model's two flags.
  static void credentials(bool token, bool stored, bool confirmed) {
    login_state.have_auth_token = token;
    // The non-zero fill lets a test see that the token's bytes were wiped and not just its flag
    // cleared.
    memset(login_state.auth_token, token ? 0x5a : 0, sizeof login_state.auth_token);
    model_local_settings_t &l = model_get_phone()->local;
    l.token_present = stored;
    l.cached_credentials = confirmed;
  }
};

TEST_F(Listeners, AuthenticationRefusalsByStatus) {
  struct row {
    const char *name;
    int status;
    bool token, stored, upgrades_disabled;
    // After: the token held, both stored flags, the page, the user error,
    // state pushes, the address's failures.
    bool token_after, stored_after;
    int page_after, user_error, pushes, errors_after;
  };
  const int email = PROVISIONING_PASTA_PAGE_EMAIL, incompatible = PROVISIONING_PASTA_PAGE_INCOMPATIBLE;
  // Statuses 6 and 21 discard a token that is held, together with the stored flags, and report an
  // internal error; 21 without a held token changes nothing. Statuses 15 and 16 keep the
  // credentials. In the rows with 0 failures the refusal still counts as a success for the
  // address, while the 2 rows leave it alone.
  const row rows[] = {
      {"missing auth id, stored", 6, true, true, false, false, false, email, pe::ERROR_INTERNAL, 3, 0},
      {"bad token, only held", 21, true, false, false, false, false, email, pe::ERROR_INTERNAL, 0, 0},
      {"bad token, none held", 21, false, true, false, false, true, email, pe::ERROR_SUCCESS, 0, 2},
      {"firmware out of date", 15, true, true, false, true, true, incompatible, pe::ERROR_SUCCESS, 3, 0},
      {"firmware incompatible, upgrades off", 16, true, true, true, true, true, email, pe::ERROR_SUCCESS, 0, 0},
      {"another refusal", 7, true, true, false, true, true, email, pe::ERROR_SUCCESS, 0, 2},
  };
  for (const row &r : rows) {
    // Each row needs fresh provisioning, so the fixture is set up and torn down inside the loop,
    // in addition to gtest's own calls around the test.
    SetUp();
    prov.page = email;
    credentials(r.token, r.stored, r.stored);
    // The second answer says that no upgrade is downloading in the background, which would also
    // keep the incompatible page away.
    set_upgrade_answers(r.upgrades_disabled, 0);
    // Created before the message is posted, so that it is listening when the handler logs.
    log_capture log(DEBUG_LEVEL_INFO);
    post(PMSG_EVSIP_AUTH_FAILURE, r.status);
    EXPECT_EQ(login_state.have_auth_token, r.token_after) << r.name;
    EXPECT_EQ(login_state.auth_token[0], r.token_after ? 0x5a : 0) << r.name;
    EXPECT_EQ(model_get_phone()->local.token_present != 0, r.stored_after) << r.name;
    EXPECT_EQ(model_get_phone()->local.cached_credentials != 0, r.stored_after) << r.name;
    EXPECT_EQ(prov.page, r.page_after) << r.name;
    EXPECT_EQ(prov.user_error, r.user_error) << r.name;
    EXPECT_EQ(static_cast<int>(pushes().size()), r.pushes) << r.name;
    EXPECT_EQ(address_errors(), r.errors_after) << r.name;
    if (r.status == 6 && r.token) {
      EXPECT_TRUE(log.has("Invalidating auth token due to MISSING_AUTH_ID")) << r.name;
    }
    if (r.status == 21 && r.token) {
      EXPECT_TRUE(log.has("Invalidating auth token due to BAD_TOKEN")) << r.name;
    }
    EXPECT_EQ(log.has("Firmware out of date"), r.page_after == incompatible) << r.name;
    // The signalling step's own restart brings provisioning back; the
    // refusal itself never moves it.
    EXPECT_EQ(prov.state, PROVISIONING_FINISHED) << r.name;
    EXPECT_TRUE(auth_posts().empty()) << r.name;
    TearDown();
  }
}

TEST_F(Listeners, ConnectedConfirmsStoredCredentialsOnce) {
  struct row {
    const char *name;
    int value;
    bool token, confirmed;
    bool confirmed_after;
    std::vector<int> auth;
    int pushes, errors_after;
    bool owner_seen_after;
  };
  // Credentials are confirmed when the value is 1, a token is held and they were not confirmed
  // before. Without a token the address still gets its success, but owner_seen stays. A value of 0
  // changes nothing, not even the failure count.
  const row rows[] = {
      {"first connection", 1, true, false, true, {1}, 3, 0, false},
      {"already confirmed", 1, true, true, true, {}, 0, 0, false},
      {"no token", 1, false, false, false, {}, 0, 0, true},
      {"disconnected", 0, true, false, false, {}, 0, 2, true},
  };
  for (const row &r : rows) {
    SetUp();
    credentials(r.token, true, r.confirmed);
    // Set beforehand, so that finding it false afterwards proves that the connection cleared it.
    login_state.owner_seen = true;
    log_capture log(DEBUG_LEVEL_INFO);
    post(PMSG_EVSIP_CONNECTED, r.value);
    EXPECT_EQ(model_get_phone()->local.cached_credentials != 0, r.confirmed_after) << r.name;
    EXPECT_EQ(auth_posts(), r.auth) << r.name;
    EXPECT_EQ(static_cast<int>(pushes().size()), r.pushes) << r.name;
    EXPECT_EQ(address_errors(), r.errors_after) << r.name;
    EXPECT_EQ(login_state.owner_seen, r.owner_seen_after) << r.name;
    // Logged for every connection, including the one without a token, because the address's
    // success does not depend on the credentials.
    EXPECT_EQ(log.has("EVSIP success, recording delayed connection success"), r.value != 0) << r.name;
    EXPECT_EQ(login_state.have_auth_token, r.token) << r.name;
    TearDown();
  }
}

TEST_F(Listeners, OwnerReceivedShowsPermissionsOncePerConnection) {
  struct row {
    int page;
    int page_after;  // -1: logged, unchanged
  };
  const int permissions = PROVISIONING_PASTA_PAGE_PERMISSIONS;
  const row rows[] = {
      {PROVISIONING_PASTA_PAGE_ACTIVATION_CODE, permissions}, {PROVISIONING_PASTA_PAGE_USER_DETAIL, permissions},
      {PROVISIONING_PASTA_PAGE_PHONE_NUMBER, permissions},    {PROVISIONING_PASTA_PAGE_INVITES, permissions},
      {PROVISIONING_PASTA_PAGE_INCOMPATIBLE, permissions},    {PROVISIONING_PASTA_PAGE_STARTING, PROVISIONING_PASTA_PAGE_STARTING},
      {PROVISIONING_PASTA_PAGE_DONE, PROVISIONING_PASTA_PAGE_DONE}, {PROVISIONING_PASTA_PAGE_EMAIL, -1},
      {PROVISIONING_PASTA_PAGE_WELCOME, -1},
  };
  for (const row &r : rows) {
    SetUp();
    // The credentials are confirmed already, so the connected message makes no pushes of its own,
    // and the three counted below come from the page change.
    credentials(true, true, true);
    prov.page = r.page;
    log_capture log(DEBUG_LEVEL_INFO);
    // Clears owner_seen, so the owner message that follows counts as the first of this connection.
    post(PMSG_EVSIP_CONNECTED, 1);
    post(PMSG_EVSIP_OWNER_RECEIVED, 1);
    const char *name = provisioning_page_name(r.page);
    EXPECT_EQ(prov.page, r.page_after < 0 ? r.page : r.page_after) << name;
    EXPECT_EQ(static_cast<int>(pushes().size()), r.page_after == permissions ? 3 : 0) << name;
    EXPECT_EQ(log.has(std::string("Got EVSIP PHONE_OWNER callback in state FINISHED with page ") + name),
              r.page_after < 0)
        << name;
    // Only the first owner record of a connection counts.
    prov.page = r.page;
    post(PMSG_EVSIP_OWNER_RECEIVED, 1);
    EXPECT_EQ(prov.page, r.page) << name;
    // The next connection shows it again.
    post(PMSG_EVSIP_CONNECTED, 1);
    post(PMSG_EVSIP_OWNER_RECEIVED, 1);
    EXPECT_EQ(prov.page, r.page_after < 0 ? r.page : r.page_after) << name;
    TearDown();
  }
  // Not signed in by the signalling connection: nothing but a warning.
  for (bool token : {false, true}) {
    // Confirmed credentials are missing in both runs, so holding a token makes no difference to
    // the outcome.
    SetUp();
    credentials(token, true, false);
    prov.page = PROVISIONING_PASTA_PAGE_ACTIVATION_CODE;
    log_capture log(DEBUG_LEVEL_WARNING);
    post(PMSG_EVSIP_OWNER_RECEIVED, 1);
    EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_ACTIVATION_CODE);
    EXPECT_TRUE(log.has("Got EVSIP PHONE_OWNER callback when not connected?!"));
    // The refused message must not use up the connection's one owner record, or the real one would
    // be ignored later.
    EXPECT_FALSE(login_state.owner_seen);
    TearDown();
  }
  // Confirmed credentials without a token of this sign-in (a fast sign-in
  // skips provisioning): nothing at all.
  SetUp();
  credentials(false, true, true);
  prov.page = PROVISIONING_PASTA_PAGE_ACTIVATION_CODE;
  {
    log_capture log(DEBUG_LEVEL_WARNING);
    post(PMSG_EVSIP_OWNER_RECEIVED, 1);
    EXPECT_EQ(prov.page, PROVISIONING_PASTA_PAGE_ACTIVATION_CODE);
    EXPECT_FALSE(log.has("Got EVSIP PHONE_OWNER callback"));
  }
  TearDown();
}

TEST_F(Listeners, FirmwareOutOfDateShowsIncompatibleUnlessDownloading) {
  // The same message twice: with no download running the page changes, with three pushes; with one
  // in the background the user stays on DONE and only a log line is written.
  for (int backgrounded : {0, 1}) {
    SetUp();
    prov.page = PROVISIONING_PASTA_PAGE_DONE;
    // The 0 fixes upgrades as enabled, so the result does not depend on the upgrade controller's
    // own answer.
    set_upgrade_answers(0, backgrounded);
    log_capture log(DEBUG_LEVEL_INFO);
    post(PMSG_FIRMWARE_OUT_OF_DATE, 0);
    EXPECT_EQ(prov.page, backgrounded ? PROVISIONING_PASTA_PAGE_DONE : PROVISIONING_PASTA_PAGE_INCOMPATIBLE);
    EXPECT_EQ(pushes().size(), backgrounded ? 0u : 3u);
    EXPECT_EQ(log.has("Firmware is downloading in background"), backgrounded == 1);
    TearDown();
  }
}

TEST(PastaRedact, SecretsAreReplacedWhereverTheyStand) {
  struct row {
    const char *in, *out;
  };
  // The rows cover escapes inside a value, where the quote in a\"b must not end it early, spaces
  // before the colon, and a key's text inside another string, which is no key. A null is no string
  // and stays, as does the email address.
  const row rows[] = {
      {"{\n  \"auth_token\": \"QUJD\\nREVG\\n\",\n  \"x\": 1\n}", "{\n  \"auth_token\": \"<redacted>\",\n  \"x\": 1\n}"},
      {R"({"activation_code":"123456","auth_token" : "a\"b"})",
       R"({"activation_code":"<redacted>","auth_token" : "<redacted>"})"},
      {R"({"note": "\"auth_token\": \"keep\"", "auth_token": null})", R"({"note": "\"auth_token\": \"keep\"", "auth_token": null})"},
      {R"({"email": "a@b"})", R"({"email": "a@b"})"},
  };
  for (const row &r : rows) {
    char out[256];
    pasta_redact(r.in, out, sizeof(out));
    EXPECT_STREQ(out, r.out);
  }
  char small[8];
  pasta_redact(R"({"auth_token": "x"})", small, sizeof(small));
  // The output is cut to fit: seven characters and the terminator fill the eight bytes.
  EXPECT_EQ(strlen(small), 7u);
}

}  // namespace
