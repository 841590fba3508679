/*
 * Exercises login, sessions and challenges through the public entry points, with actions written
 * as JSON and a clock the tests move by hand. The fixture sends settings for levels 1 and 2 as the
 * service would; the tests then log in and check what later actions get. Keys are computed here
 * with OpenSSL's PBKDF2, so both sides must agree on salt, iterations and encoding. Sessions,
 * challenges and failure counts start empty for each test, while level settings carry over until
 * sent again.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/hash/hex.h"
#include "base/hash/hmac.h"
#include "phone/action/action_auth.h"
#include "phone/action/action_state.h"
#include "tests/support/action_test_support.h"
#include "tests/support/test_clock.h"

namespace {

// The two ids differ in one bit only, and HOST_A + 1 is HOST_B.
constexpr uint64_t HOST_A = (uint64_t{2} << 32) | 0x0a000002;
constexpr uint64_t HOST_B = (uint64_t{2} << 32) | 0x0a000003;

// Key and length are big-endian words ahead of the data: key 4609 with 4 bytes begins 00 00 12 01
// 00 00 00 04.
void put_item(std::vector<uint8_t> &out, uint32_t key, const void *data, uint32_t length) {
  for (uint32_t v : {key, length}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }
  const auto *p = static_cast<const uint8_t *>(data);
  out.insert(out.end(), p, p + length);
}

void put_u32(std::vector<uint8_t> &out, uint32_t key, uint32_t value) {
  uint8_t be[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  put_item(out, key, be, 4);
}

// The settings the service sends for a level, derived from a password.
error_code set_level(uint32_t level, const std::string &password, bool enabled, uint32_t iterations = 1000) {
  uint8_t salt[16];
  // Gives each level its own salt: 0x10 to 0x1f for level 1, 0x20 to 0x2f for level 2.
  // response_for repeats this rule and the 1000 iterations, so they must change together.
  for (int i = 0; i < 16; i++) salt[i] = static_cast<uint8_t>(level * 16 + i);
  uint8_t key[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, 16, static_cast<int>(iterations),
                    EVP_sha256(), 32, key);
  std::vector<uint8_t> items;
  put_u32(items, 4609, level);
  if (enabled) {
    put_item(items, 4610, key, 32);
    put_item(items, 4611, salt, 16);
    put_u32(items, 4612, iterations);
  }
  return action_auth_message(4608, items.data(), static_cast<uint32_t>(items.size()));
}

std::string member(test_action &t, const char *name) {
  arbitree_node *node = nullptr;
  if (arbitree_find_in_object(t.a.response, &node, name) != ERROR_SUCCESS) return "<absent>";
  if (arbitree_get_type(node) == ARBITREE_STRING) return arbitree_get_string(node);
  if (arbitree_get_type(node) == ARBITREE_BOOLEAN) return arbitree_get_boolean(node) ? "true" : "false";
  if (arbitree_get_type(node) == ARBITREE_INTEGER) return std::to_string(arbitree_get_integer(node));
  return "<other>";
}

class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    action_auth_init();
    // action_auth_init keeps the level settings, so a level that one test disables must be sent
    // again here.
    ASSERT_EQ(set_level(1, "one", true), ERROR_SUCCESS);
    ASSERT_EQ(set_level(2, "two", true), ERROR_SUCCESS);
  }
  // Logs in with a password; the token, or "" when refused.
  std::string login(const std::string &password, int level, uint64_t source = HOST_A) {
    // The password goes into the JSON unescaped, so it must not hold quotes or backslashes.
    test_action t(R"({"action": "auth", "password": ")" + password + R"(", "level": )" + std::to_string(level) + "}",
                  ACTION_SOURCE_NETWORK, source);
    t.step();
    EXPECT_EQ(t.a.error, 0);
    return member(t, "authenticated") == "true" ? member(t, "session") : "";
  }
  // The lookup also refreshes the session's last use, which the expiry and eviction tests rely on.
  int level_of(const std::string &token, uint64_t source = HOST_A) {
    test_action t(R"({"action": "help", "session": ")" + token + R"("})", ACTION_SOURCE_NETWORK, source);
    t.step();
    return t.a.level;
  }
  internal_test_clock clock;
};

TEST_F(Auth, SettingsFromTheService) {
  std::vector<uint8_t> items;
  put_u32(items, 4609, 5);
  EXPECT_EQ(action_auth_message(4608, items.data(), static_cast<uint32_t>(items.size())), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(action_auth_message(4607, items.data(), 0), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(action_auth_message(4608, nullptr, 0), ERROR_INVALID_ARGUMENT);  // no level
  // Announces 9 bytes for item 4609 (0x1201) but supplies one.
  uint8_t truncated[] = {0, 0, 0x12, 0x01, 0, 0, 0, 9, 0};
  EXPECT_NE(action_auth_message(4608, truncated, sizeof truncated), ERROR_SUCCESS);
}

TEST_F(Auth, PasswordSessionsAreBoundToTheirPeerAndExpire) {
  EXPECT_EQ(login("wrong", 1), "");
  std::string token = login("two", 2);
  ASSERT_EQ(token.size(), 15u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(level_of(token), 2);
  EXPECT_EQ(level_of(token, HOST_B), 0);
  // 70 steps of 59 seconds come to 4130, past the 3600 limit, so the session lives by its idle
  // time and not by its age.
  for (int minute = 0; minute < 70; minute++) {
    clock.advance(qz_dur_from_secs(59));
    ASSERT_EQ(level_of(token), 2) << minute;
  }
  clock.advance(qz_dur_from_secs(3601));
  EXPECT_EQ(level_of(token), 0);
  clock.advance(-qz_dur_from_secs(3601));  // removed, not merely stale
  EXPECT_EQ(level_of(token), 0);
}

TEST_F(Auth, SeventeenthSessionEndsTheLeastRecentlyUsed) {
  std::vector<std::string> tokens;
  // Sessions start at seconds 0 to 15. Token 0 is used again at 16, so when the seventeenth login
  // comes at 17, token 1, last used at 1, is the one to go.
  for (int i = 0; i < 16; i++) {
    tokens.push_back(login("one", 1, HOST_A + static_cast<uint64_t>(i)));
    clock.advance(qz_dur_from_secs(1));
  }
  EXPECT_EQ(level_of(tokens[0], HOST_A), 1);  // the first is now used most recently
  clock.advance(qz_dur_from_secs(1));
  // HOST_B + 100 lies outside the sixteen sources used above.
  login("one", 1, HOST_B + 100);
  EXPECT_EQ(level_of(tokens[0], HOST_A), 1);
  EXPECT_EQ(level_of(tokens[1], HOST_A + 1), 0);
}

TEST_F(Auth, DisabledLevelAndRepeatedFailuresRefuse) {
  ASSERT_NE(login("one", 1), "");
  ASSERT_EQ(set_level(1, "one", false), ERROR_SUCCESS);
  // The disabled level counts as this source's first failure. The loop's second try is then the
  // third, which sets a 1 second wait, and its last try is refused unchecked, so 2 seconds are
  // enough below.
  EXPECT_EQ(login("one", 1, HOST_B), "");
  // After three wrong passwords a source waits before the next is checked.
  for (int i = 0; i < 3; i++) EXPECT_EQ(login("bad", 2, HOST_B), "");
  EXPECT_EQ(login("two", 2, HOST_B), "");
  EXPECT_NE(login("two", 2, HOST_A), "");  // other sources are not held back
  clock.advance(qz_dur_from_secs(2));
  EXPECT_NE(login("two", 2, HOST_B), "");
}

std::string response_for(const std::string &challenge, const std::string &password, int level) {
  uint8_t salt[16];
  for (int i = 0; i < 16; i++) salt[i] = static_cast<uint8_t>(level * 16 + i);
  uint8_t key[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, 16, 1000, EVP_sha256(), 32, key);
  uint8_t mac[32];
  hmac_sha256(challenge.data(), challenge.size(), key, 32, mac);
  char hex[65];
  binary_to_hex_string(hex, sizeof hex, mac, 32);
  return hex;
}

TEST_F(Auth, ChallengeResponse) {
  auto challenge = [](int level, uint64_t source) {
    test_action t(R"({"action": "auth", "level": )" + std::to_string(level) + "}", ACTION_SOURCE_NETWORK, source);
    t.step();
    EXPECT_EQ(member(t, "authenticated"), "false");
    return std::make_pair(member(t, "challenge"), member(t, "salt"));
  };
  auto answer = [](const std::string &c, const std::string &response, uint64_t source) {
    test_action t(R"({"action": "auth", "challenge": ")" + c + R"(", "response": ")" + response + R"("})",
                  ACTION_SOURCE_NETWORK, source);
    t.step();
    return std::make_pair(t.a.error, member(t, "level"));
  };
  // Level 4 is out of range for a challenge: level 1's salt comes back.
  EXPECT_EQ(challenge(4, HOST_A).second, "101112131415161718191a1b1c1d1e1f");
  auto [c, salt] = challenge(2, HOST_A);
  EXPECT_EQ(salt, "202122232425262728292a2b2c2d2e2f");
  std::string good = response_for(c, "two", 2);
  std::string upper = good;
  for (char &ch : upper) ch = static_cast<char>(toupper(ch));
  EXPECT_EQ(answer(c, upper, HOST_A).second, "<absent>");  // refused, and the challenge is gone
  EXPECT_EQ(answer(c, good, HOST_A).second, "<absent>");
  c = challenge(2, HOST_A).first;
  // The source does not match, so the challenge is not found; it stays in the list for HOST_A.
  EXPECT_EQ(answer(c, response_for(c, "two", 2), HOST_B).second, "<absent>");  // another peer
  c = challenge(2, HOST_A).first;
  EXPECT_EQ(answer(c, response_for(c, "two", 2), HOST_A).second, "2");
  c = challenge(1, HOST_A).first;
  // One second past the 60 that a challenge lives.
  clock.advance(qz_dur_from_secs(61));
  EXPECT_EQ(answer(c, response_for(c, "one", 1), HOST_A).second, "<absent>");
  // Three characters instead of 64: the length is refused as an argument error before the
  // challenge is looked up.
  EXPECT_EQ(answer(c, "abc", HOST_A).first, 8);
}

}  // namespace
