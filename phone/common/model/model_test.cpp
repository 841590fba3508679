// The phone record: identity, user agent, client identity and small helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_internal.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_test_env.h"
#include "tests/support/test_process.h"

namespace {

// Runs a filter program over the input; its output.
std::string filter(const std::vector<std::string> &args, const std::string &input) {
  // The input is closed before waiting, because a filter such as base64 ends its output only once
  // it sees the end of its input.
  test_process p(args);
  p.send(input);
  p.close_input();
  EXPECT_TRUE(p.pump_until([&] { return p.eof; }, std::chrono::seconds(30)))
      << args[0] << "'s output did not end within 30 s";
  p.wait_exit();
  return p.output;
}

// Writes the one shared phone record, which outlives the test, so a test that sets a name puts the
// empty one back.
void set_user_name(const char *utf8) {
  qz_mbstowcs(model_get_phone()->local.user_name, utf8, MODEL_USER_NAME_LEN);
}

class ModelTest : public ::testing::Test {
 protected:
  // The model's datastore worker runs on the phone loop.
  static void SetUpTestSuite() { ASSERT_EQ(ploop_create(), ERROR_SUCCESS); }
  static void TearDownTestSuite() { ploop_destroy(); }
  // The options are globals that tests change. The bad address left by the MAC test, for one,
  // would make model_create fail in a later test.
  void SetUp() override {
    model_test_env::get();
    opt_mac_address = "";
    opt_serial_number = "";
  }
};

TEST_F(ModelTest, SerialNumberIsMadeUpWithoutTheOption) {
  model_phone_t phone = {};
  ASSERT_TRUE(model_read_id(&phone));
  std::string serial = phone.serial_number;
  // Four fixed characters, one decimal digit and five upper-case hex digits make the ten.
  EXPECT_EQ(serial.size(), 10u);
  EXPECT_EQ(serial.substr(0, 4), "FAK3");
  EXPECT_TRUE(std::isdigit(serial[4])) << serial;
  EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF", 5), std::string::npos) << serial;
  EXPECT_STREQ(phone.model_text, "Quorvane Hollin");
  EXPECT_STREQ(phone.pbx_device_name, "SOFTCLIENT");
  EXPECT_EQ(phone.device_model_number, 21u);
  // The option wins even on a record that already holds a made-up number.
  opt_serial_number = "SN12345";
  ASSERT_TRUE(model_read_id(&phone));
  EXPECT_STREQ(phone.serial_number, "SN12345");
}

// One good address in lower case, one with too few groups and one with digits that are not hex.
TEST_F(ModelTest, MacOptionIsParsedAndLoggedUpperCase) {
  struct {
    const char *text;
    bool ok;
  } cases[] = {
      {"aa:bb:cc:0d:ee:ff", true}, {"aa:bb:cc", false}, {"zz:bb:cc:dd:ee:ff", false}};
  for (const auto &c : cases) {
    // A fresh capture for each case, so that a line logged by an earlier one cannot satisfy the
    // check.
    log_capture log(DEBUG_LEVEL_INFO);
    model_phone_t phone = {};
    opt_mac_address = c.text;
    EXPECT_EQ(model_read_id(&phone), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(log.has("MAC Address:       AA:BB:CC:0D:EE:FF"));
      EXPECT_EQ(phone.mac_address[3], 0x0D);
    } else {
      EXPECT_TRUE(log.has(std::string("Invalid MAC address (") + c.text)) << c.text;
    }
  }
  // A bad option fails the whole creation, not just the reading of the identity.
  opt_mac_address = "aa:bb:cc";
  EXPECT_FALSE(model_create());
}

TEST_F(ModelTest, UserAgentIsMadeOnce) {
  log_capture log(DEBUG_LEVEL_INFO);
  model_phone_t phone = {};
  ASSERT_TRUE(model_read_id(&phone));
  model_make_user_agent(&phone);
  std::string first = model_get_http_user_agent();
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first.rfind("Quorvane Hollin 2.20.45 (136821); ", 0), 0u) << first;
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // The system part: os-release's name and version, and the kernel release.
  EXPECT_NE(first.find(std::string(" (") + u.release + ")"), std::string::npos) << first;
  // The changed text would show up in a rebuilt string; the second call must keep the first one
  // and log that it did.
  std::snprintf(phone.model_text, sizeof phone.model_text, "Other");
  model_make_user_agent(&phone);
  EXPECT_EQ(first, model_get_http_user_agent());
  EXPECT_TRUE(log.has("User agent already made"));
}

TEST_F(ModelTest, AuthIdentifierMatchesBase64Tool) {
  // The fourth name holds bytes whose encoding has both special characters: w6l0w6k/Pz4+Pg==
  // becomes AUTH_w6l0w6k-Pz4+Pg==. The slash is replaced while the plus and the padding stay. The
  // backslash between the question marks keeps them from forming a trigraph.
  const char *names[] = {"", "a", "alice@example.com", "\xc3\xa9t\xc3\xa9?\?>>>", "\xf0\x9f\x98\x80 user"};
  for (const char *name : names) {
    set_user_name(name);
    char out[1400];
    int n = model_get_pbx_http_identifier(out, sizeof out);
    // The expected text comes from the system's own tools, so the encoder is not checked against
    // itself; -w0 stops base64 from breaking long lines.
    std::string expected = "AUTH_" + filter({"tr", "/", "-"}, filter({"base64", "-w0"}, name));
    EXPECT_EQ(out, expected) << name;
    EXPECT_EQ(n, static_cast<int>(expected.size()));
  }
  // The longest name fills the whole encoding: 254 four-byte characters.
  std::string longest;
  for (int i = 0; i < 254; i++) longest += "\xf0\x9f\x98\x80";
  set_user_name(longest.c_str());
  static char out[1500];
  int n = model_get_pbx_http_identifier(out, sizeof out);
  EXPECT_EQ(out, "AUTH_" + filter({"tr", "/", "-"}, filter({"base64", "-w0"}, longest)));
  // 254 characters of 4 bytes are 1016 bytes, which is 339 groups of three with the last one
  // padded. At 4 characters each that makes 1356, after the 5 of "AUTH_".
  EXPECT_EQ(n, 5 + 1356);
  set_user_name("");
}

TEST_F(ModelTest, MacAddressTextIsAlwaysTerminated) {
  const uint8_t mac[6] = {0, 0x1a, 0xff, 3, 4, 5};
  char out[32];
  EXPECT_STREQ(model_mac_address_to_str(mac, out, "-", sizeof out), "00-1A-FF-03-04-05");
  // Six bytes hold two groups, their separator and the terminator exactly; the rest of the address
  // is dropped.
  char small[6];
  EXPECT_STREQ(model_mac_address_to_str(mac, small, ":", sizeof small), "00:1A");
}

TEST_F(ModelTest, SmallHelpers) {
  // Ringtones 0 to 7 map to tones 9 to 16, and a number beyond them falls back to 9.
  const uint32_t tones[][2] = {{0, 9}, {1, 10}, {7, 16}, {8, 9}, {100, 9}};
  for (const auto &t : tones) EXPECT_EQ(model_settings_ringtone_to_tone(t[0]), t[1]) << t[0];
  EXPECT_TRUE(model_tone_is_ringtone(9));
  EXPECT_TRUE(model_tone_is_ringtone(16));
  EXPECT_FALSE(model_tone_is_ringtone(17));
  // Each setter returns the combined status: the 1 set first stands over the adjunct's 2, which
  // shows only once the first is back to 0.
  model_set_zav_status(1);
  EXPECT_EQ(model_set_adjunct_pc_status(2), 1u);
  EXPECT_EQ(model_set_zav_status(0), 2u);
  EXPECT_EQ(model_set_adjunct_pc_status(0), 0u);
  EXPECT_STREQ(model_audio_device_to_str(5), "video adjunct");
  EXPECT_STREQ(model_audio_device_to_str(7), "unknown device");
  // 3 and 8 lie outside the named devices and give an empty text, while 4 and 6 share one name.
  EXPECT_STREQ(model_device_to_str(3), "");
  EXPECT_STREQ(model_device_to_str(4), model_device_to_str(6));
  EXPECT_STREQ(model_device_to_str(8), "");
  EXPECT_FALSE(model_is_vunk());
  EXPECT_FALSE(model_cloud_room_system_attached());
  // Photo ids are handed out in sequence.
  uint32_t a = model_generate_photo_id();
  EXPECT_EQ(model_generate_photo_id(), a + 1);
}

TEST_F(ModelTest, MediaStreamCompareAndCopy) {
  media_stream_t a, b;
  model_reset_media_stream(&a);
  model_reset_media_stream(&b);
  EXPECT_EQ(a.created, -1);
  EXPECT_EQ(qz_sock_addr_get_family(&a.peer), AF_INET);
  a.key_length = b.key_length = 4;
  a.key[0] = 1;
  // The keys differ already, but between two invalid streams the contents do not count; they do
  // once both are valid.
  EXPECT_TRUE(model_compare_media_stream(&a, &b));  // both invalid
  a.valid = b.valid = 1;
  EXPECT_FALSE(model_compare_media_stream(&a, &b));
  // Two nulls count as equal, a null and a stream do not.
  EXPECT_TRUE(model_compare_media_stream(nullptr, nullptr));
  EXPECT_FALSE(model_compare_media_stream(&a, nullptr));
  a.prev_valid = 0;
  b.prev_valid = 1;
  a.config_length = 3;
  a.config[2] = 9;
  // The copy takes the key and config but leaves the destination's prev_valid, and the comparison
  // after it ignores that flag too.
  EXPECT_TRUE(model_copy_media_stream(&b, &a));
  EXPECT_EQ(b.prev_valid, 1);
  EXPECT_TRUE(model_compare_media_stream(&a, &b));
  a.valid = 0;
  // Copying an invalid stream empties the destination: the source still has lengths 4 and 3, yet
  // both arrive as 0.
  EXPECT_TRUE(model_copy_media_stream(&b, &a));
  EXPECT_EQ(b.key_length, 0u);
  EXPECT_EQ(b.config_length, 0u);
  EXPECT_FALSE(model_copy_media_stream(&b, nullptr));
  // The PC stream is found by the direction stored in it, so with TX set here a search for RX
  // finds nothing.
  model_get_phone()->streams[MODEL_STREAM_PC].direction = MEDIA_DIRECTION_TX;
  EXPECT_EQ(model_find_media_stream(0, MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_TX),
            &model_get_phone()->streams[MODEL_STREAM_VIDEO_TX]);
  EXPECT_EQ(model_find_media_stream(0, MEDIA_TYPE_PC, MEDIA_DIRECTION_TX), &model_get_phone()->streams[MODEL_STREAM_PC]);
  EXPECT_EQ(model_find_media_stream(0, MEDIA_TYPE_PC, MEDIA_DIRECTION_RX), nullptr);
  EXPECT_EQ(model_find_media_stream(1, MEDIA_TYPE_AUDIO, MEDIA_DIRECTION_RX), nullptr);
}

TEST_F(ModelTest, CreateMakesPrivateClientIdentityOnce) {
  ASSERT_TRUE(model_create());
  model_phone_t *phone = model_get_phone();
  EXPECT_EQ(phone->caps1, 0x000C40C7u);
  EXPECT_EQ(phone->pushed.brightness, 70u);
  EXPECT_EQ(phone->connection_indicator, 10u);
  EXPECT_EQ(phone->screen_dim_timeout, 3600u);
  EXPECT_EQ(phone->microphones.chosen, UINT32_MAX);
  EXPECT_EQ(phone->fw_revision, 136821u);
  EXPECT_FALSE(phone->development_build);
  ASSERT_GT(phone->client_key_length, 0u);
  // The leaf names are appended directly, so the folder name has to end in a slash.
  std::string dir = model_test_env::get().data;
  for (const char *leaf : {"client_key.pem", "client_cert.pem"}) {
    struct stat st;
    ASSERT_EQ(stat((dir + leaf).c_str(), &st), 0) << leaf;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << leaf;
  }
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Neither group nor others may have any access to the folder.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // openssl agrees that the key and certificate belong together.
  std::string key_mod, cert_mod;
  ASSERT_TRUE(test_run({"openssl", "rsa", "-noout", "-modulus", "-in", dir + "client_key.pem"}, &key_mod));
  ASSERT_TRUE(test_run({"openssl", "x509", "-noout", "-modulus", "-in", dir + "client_cert.pem"}, &cert_mod));
  // The modulus is the part an RSA key and its certificate share, so equal output means they
  // match.
  EXPECT_EQ(key_mod, cert_mod);
  std::string key(phone->client_key, phone->client_key_length);
  // The second creation has to read the saved files back; a newly generated key would differ.
  ASSERT_TRUE(model_create());
  EXPECT_EQ(key, std::string(phone->client_key, phone->client_key_length));
  EXPECT_TRUE(model_destroy());
}

TEST_F(ModelTest, ResetsClearWhatTheServiceToldUs) {
  model_phone_t *phone = model_get_phone();
  phone->connection_indicator = 8;
  phone->streams[MODEL_STREAM_AUDIO_RX].valid = 1;
  model_reset_disconnected();
  EXPECT_EQ(phone->connection_indicator, 0u);
  EXPECT_EQ(phone->streams[MODEL_STREAM_AUDIO_RX].valid, 0);
  // The reset moves the valid flag into prev_valid, so it stays known that the stream was running.
  EXPECT_EQ(phone->streams[MODEL_STREAM_AUDIO_RX].prev_valid, 1);
  phone->dnd = 1;
  phone->pushed.volume = 3;
  model_new_scheduled_conference(7);
  // This deeper reset also puts the pushed settings back to their defaults (volume 10) and forgets
  // scheduled conferences.
  model_reset_pbx_state();
  EXPECT_EQ(phone->dnd, 0u);
  EXPECT_EQ(phone->pushed.volume, 10u);
  EXPECT_EQ(model_find_scheduled_conference(7), nullptr);
  EXPECT_EQ(phone->current_preset, UINT32_MAX);
  EXPECT_EQ(phone->offhook_state, 1u);
}

TEST_F(ModelTest, PushTokenAndInvites) {
  const uint8_t token[3] = {1, 2, 3};
  model_set_apns_token(token, sizeof token);
  ASSERT_EQ(model_get_phone()->apns_token_length, 3u);
  EXPECT_EQ(model_get_phone()->apns_token[2], 3);
  // A null token drops the stored one.
  model_set_apns_token(nullptr, 0);
  EXPECT_EQ(model_get_phone()->apns_token, nullptr);
  // The queue gets a bare pointer and cannot know this type, so the link stands first, where the
  // queue can reach it.
  struct invite {
    slist_node link;
    int n;
  };
  for (int i = 0; i < 3; i++) {
    auto *r = static_cast<invite *>(small_alloc(sizeof(invite)));
    r->n = i;
    model_push_invite(r);
  }
  EXPECT_EQ(static_cast<invite *>(model_peek_next_invite())->n, 0);
  // Popping hands the record to the caller, who frees it; peeking leaves it in the queue.
  auto *first = static_cast<invite *>(model_pop_next_invite());
  EXPECT_EQ(first->n, 0);
  small_free(first);
  EXPECT_EQ(static_cast<invite *>(model_peek_next_invite())->n, 1);
  // Two records are still queued here, so this covers emptying a list that is in use.
  model_delete_invites();
  EXPECT_EQ(model_peek_next_invite(), nullptr);
}

}  // namespace
