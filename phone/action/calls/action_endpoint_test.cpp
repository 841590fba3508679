/*
 * Runs endpoint and avatar actions from their JSON form and checks the reply, the requests tried,
 * the log and the phone model. The fixture's run() starts each action with an empty log and an
 * empty list of recorded calls, so an outcome belongs to that action alone. The model is shared
 * and live: tests write to it directly to set the scene, and changes carry over from one run to
 * the next within a test until the fixture restores it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "phone/common/ploop/ploop.h"
#include "tests/support/action_call_test_support.h"
#include "tests/support/action_test_support.h"

namespace {

// Keeps a full copy of the phone model around each test, so a test may change any of its fields
// without tidying up.
class EndpointActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The loop may already exist when this suite starts, so it is created only if missing. The
    // suite does not destroy it.
    if (!ploop_get()) {
      ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    }
  }
  void SetUp() override {
    doubles_reset();
    phone = model_get_phone();
    // A copy by value, taken before the test body changes anything; phone itself keeps pointing at
    // the live model.
    saved = *phone;
    log.take();
  }
  void TearDown() override {
    // The token is cleared first and the saved copy then put over the whole struct. The other way
    // round, the clearing would wipe what had just been restored.
    model_set_apns_token(nullptr, 0);
    *phone = saved;
  }

  // What one action left behind: requests is the part of lines that requests_tried picks out, and
  // lines is the full log for checks on other messages.
  struct outcome {
    std::string reply;
    int status;
    std::vector<std::string> requests, lines;
  };
  // The list and the log are emptied before the action and the log is taken after it, so setup
  // noise and earlier runs do not show up in the outcome.
  outcome run(const std::string &json) {
    double_calls.clear();
    log.take();
    test_action t(json);
    std::string reply = t.run();
    std::vector<std::string> lines = log.take();
    return {reply, t.status(), requests_tried(lines), lines};
  }

  model_phone_t *phone = nullptr;
  model_phone_t saved{};
  log_capture log;
};

using strings = std::vector<std::string>;
// The usual reply to a well-formed request in these tests: the request is tried and logged, but it
// is not sent. Seeing it shows that the handler passed the controller's result on instead of
// dropping it.
const std::string PBX_FAILURE = R"({"error_code":9,"error_message":"PBX communication failure."})";
const std::string ONE_OF = "must specify exactly one of on or off";

// Each row gives the flag before the action, the action and the one request expected from it.
TEST_F(EndpointActions, DoNotDisturbFollowsTheServicesFlag) {
  struct row {
    uint32_t dnd;
    const char *json;
    const char *request;
  } rows[] = {
      {0, R"({"action":"do_not_disturb"})", "DND_ON"},
      {1, R"({"action":"do_not_disturb","toggle":true})", "DND_OFF"},
      // "on": false counts as a toggle.
      {1, R"({"action":"do_not_disturb","on":false})", "DND_OFF"},
      {1, R"({"action":"do_not_disturb","on":true})", "DND_ON"},
      {0, R"({"action":"do_not_disturb","off":true})", "DND_OFF"},
      {1, R"({"action":"dnd_off"})", "DND_OFF"},
  };
  for (const row &r : rows) {
    // Set again for each row, so no row depends on the one before it.
    phone->dnd = r.dnd;
    outcome o = run(r.json);
    EXPECT_EQ(o.requests, strings{r.request}) << r.json;
    EXPECT_EQ(o.reply, PBX_FAILURE) << r.json;
    EXPECT_EQ(phone->dnd, r.dnd) << r.json;  // only the service's report changes it
  }
  // On and off together contradict each other and are refused as a bad argument.
  EXPECT_EQ(run(R"({"action":"do_not_disturb","on":true,"off":true})").status, 400);
}

TEST_F(EndpointActions, TimedDoNotDisturbNeedsAServiceThatTakesAnEndTime) {
  // Version 0.14, just below the first one that takes an end time.
  phone->evsip_version[0] = 0;
  phone->evsip_version[1] = 14;
  outcome old = run(R"({"action":"dnd_timed","end":1900000000})");
  EXPECT_EQ(old.reply, PBX_FAILURE);
  // The reply is the same as for a failed send, so only the empty request list shows that nothing
  // was tried.
  EXPECT_TRUE(old.requests.empty());
  // Only the second number changes, which puts the limit between 0.14 and 0.15.
  phone->evsip_version[1] = 15;
  EXPECT_EQ(run(R"({"action":"dnd_timed","end":1900000000})").requests,
            strings{"DND_ON (key=0x13D, val=1900000000)"});
  EXPECT_EQ(run(R"({"action":"dnd_timed"})").status, 400);
}

// The first two rows reach the same request by different ways: a true "off" overrides the target,
// and a false one leaves the decision to the target "off". The refused rows expect no request at
// all. "voicemail-longer" has 16 bytes, one more than fits, so it gets error 6, while the shorter
// "elsewhere" is read in full and gets error 8.
TEST_F(EndpointActions, ForwardingTargets) {
  struct row {
    const char *json;
    std::string reply;
    strings requests;
  } rows[] = {
      {R"({"action":"forward_calls","off":true,"target":"voicemail"})", PBX_FAILURE,
       {"SET_CALL_FORWARDING (key=0x105, val=0)"}},
      {R"({"action":"forward_calls","off":false,"target":"off"})", PBX_FAILURE,
       {"SET_CALL_FORWARDING (key=0x105, val=0)"}},
      {R"({"action":"forward_calls","target":"voicemail"})", PBX_FAILURE, {"SET_CALL_FORWARDING (key=0x105, val=1)"}},
      {R"({"action":"forward_calls","target":"mobile"})", PBX_FAILURE, {"SET_CALL_FORWARDING (key=0x105, val=2)"}},
      {R"({"action":"forward_calls","target":"number","number":"0123"})", PBX_FAILURE,
       {"SET_CALL_FORWARDING (key=0x105, val=3) (key=0x106, val=\"0123\")"}},
      {R"({"action":"forward_calls","target":"number"})",
       R"({"error_code":4,"error_message":"Missing argument \"number\" for action forward_calls."})", {}},
      {R"({"action":"forward_calls","target":"elsewhere"})",
       R"({"error_code":8,"error_message":"Invalid argument for action forward_calls: target must be voicemail, mobile, number or off."})",
       {}},
      {R"({"action":"forward_calls","target":"voicemail-longer"})",
       R"({"error_code":6,"error_message":"Argument \"target\" too long for action forward_calls."})", {}},
      {R"({"action":"forward_calls"})",
       R"({"error_code":4,"error_message":"Missing argument \"target\" for action forward_calls."})", {}},
  };
  for (const row &r : rows) {
    outcome o = run(r.json);
    EXPECT_EQ(o.reply, r.reply) << r.json;
    EXPECT_EQ(o.requests, r.requests) << r.json;
  }
}

TEST_F(EndpointActions, StatusIsKeptAndAnnouncedOnlyWhenItChanges) {
  // A starting value other than 3, so that the first request below is a real change.
  phone->user_status = 1;
  outcome o = run(R"({"action":"set_status","status":3})");
  EXPECT_EQ(o.requests, strings{"STATUS (key=0x114, val=3)"});
  // Kept although the request was not sent: HELLO reports it.
  EXPECT_EQ(o.reply, PBX_FAILURE);
  EXPECT_EQ(phone->user_status, 3u);
  EXPECT_TRUE(logged(o.lines, "State update (push): account."));
  // The same status a second time: the push is missing because the model already holds 3.
  EXPECT_FALSE(logged(run(R"({"action":"set_status","status":3})").lines, "State update (push): account."));
  struct row {
    const char *json;
    const char *reply;
  } rows[] = {
      {R"({"action":"set_status","status":4})",
       R"({"error_code":8,"error_message":"Invalid argument for action set_status: PHONE_STATUS_IM_TYPING: use im_set_typing."})"},
      {R"({"action":"set_status","status":6})",
       R"({"error_code":8,"error_message":"Invalid argument for action set_status: invalid status 6."})"},
      {R"({"action":"set_status","status":-1})",
       R"({"error_code":8,"error_message":"Invalid argument for action set_status: invalid status 18446744073709551615."})"},
  };
  // 4 is inside the range but reserved for typing, 6 is one above the last, and -1 is printed in
  // its unsigned form.
  for (const row &r : rows) {
    outcome refused = run(r.json);
    EXPECT_EQ(refused.reply, r.reply);
    EXPECT_TRUE(refused.requests.empty());
  }
  // None of the refused values reached the model.
  EXPECT_EQ(phone->user_status, 3u);
}

TEST_F(EndpointActions, ExactlyOneOfOnAndOff) {
  struct row {
    const char *json;
    int status;
    uint8_t standby;
  } rows[] = {
      {R"({"action":"standby","on":true})", 200, 1},
      {R"({"action":"standby","off":false})", 200, 0},  // the value of "off" is not read
      {R"({"action":"standby","on":true,"off":true})", 400, 0},
      {R"({"action":"standby"})", 400, 0},
      {R"({"action":"standby","on":"maybe"})", 400, 0},
  };
  // The rows share this flag and run in order. The second row turns it to 0, and the refused rows
  // after it expect that 0 to stay.
  phone->standby_request = 1;
  for (const row &r : rows) {
    outcome o = run(r.json);
    EXPECT_EQ(o.status, r.status) << r.json;
    EXPECT_EQ(phone->standby_request, r.standby) << r.json;
    // The "maybe" row passes the test for exactly one argument and fails later, when the value of
    // "on" is read, so it carries a different message.
    if (r.status == 400 && std::string(r.json).find("maybe") == std::string::npos) {
      EXPECT_NE(o.reply.find(ONE_OF), std::string::npos) << o.reply;
    }
  }
  run(R"({"action":"tv_standby","on":true})");
  EXPECT_EQ(phone->tv_standby_request, 1);
  // Without a cloud room system the test tone only logs; stopping ends the
  // local tone that plays, a ringtone heard once here.
  EXPECT_TRUE(logged(run(R"({"action":"play_test_tone","on":true})").lines, "Play test tone"));
  // Starts a tone, so that the stop on the next line has something to end.
  run(R"({"action":"ringtone_preview","ringtone":3})");
  EXPECT_TRUE(logged(run(R"({"action":"play_test_tone","off":true})").lines, "Stop local tone"));
  EXPECT_NE(run(R"({"action":"play_test_tone"})").reply.find(ONE_OF), std::string::npos);
}

// The rows try the edges of each range: 101 and -1 for brightness, 8 and -3 for the ringtone, 2
// for the sort order. Negatives must fail in the same way as values that are too large.
TEST_F(EndpointActions, OptionsAreCheckedUnsigned) {
  struct row {
    const char *json;
    int status;
  } rows[] = {
      {R"({"action":"brightness","brightness":101})", 400}, {R"({"action":"brightness","brightness":-1})", 400},
      {R"({"action":"brightness","brightness":0})", 200},   {R"({"action":"ringtone","ringtone":8})", 400},
      {R"({"action":"ringtone","ringtone":-3})", 400},      {R"({"action":"ringtone","ringtone":7})", 200},
      {R"({"action":"contact_sort","sort":2})", 400},       {R"({"action":"contact_sort","sort":1})", 200},
      {R"({"action":"ringtone_preview","ringtone":9})", 400},
  };
  // These starting values differ from what the accepted rows store, so the checks after the loop
  // prove that those rows took effect and the refused ones did not.
  phone->pushed.brightness = 50;
  phone->pushed.ringtone = 1;
  phone->pushed.directory_contact_order = 1;
  for (const row &r : rows) EXPECT_EQ(run(r.json).status, r.status) << r.json;
  EXPECT_EQ(phone->pushed.brightness, 0u);
  EXPECT_EQ(phone->pushed.ringtone, 7u);
  // The argument 1 is stored as 2, and further down the argument 0 is stored as 1.
  EXPECT_EQ(phone->pushed.directory_contact_order, 2u);  // LAST_FIRST
  EXPECT_EQ(run(R"({"action":"brightness","brightness":101})").reply,
            R"({"error_code":8,"error_message":"Invalid argument for action brightness: brightness must be between 0 and 100."})");
  EXPECT_TRUE(logged(run(R"({"action":"contact_sort","sort":0})").lines, "State update (push): options."));
  EXPECT_EQ(phone->pushed.directory_contact_order, 1u);
  EXPECT_TRUE(logged(run(R"({"action":"ringtone_preview","ringtone":2})").lines, "tone=11"));
  // The preview played ringtone 2, yet the stored choice is still the 7 set in the loop.
  EXPECT_EQ(phone->pushed.ringtone, 7u);
}

TEST_F(EndpointActions, NetworkOptionsTellAProvisioningAddressFromAnAdapterMac) {
  model_local_settings_t &l = phone->local;
  // A known start: DHCP on, a plain provisioning address and no adapter MAC, so that each change
  // below can be told apart.
  l.dhcp = 1;
  l.auto_discovery = 0;
  l.provisioning_ip = htonl(0x0A000001);
  memset(l.zel_mac, 0, sizeof l.zel_mac);
  outcome mac = run(R"({"action":"network_options","provisioning_ip":"00:1a:2B:3c:4d:5e"})");
  EXPECT_EQ(mac.reply, "null");
  const uint8_t expected_mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  // The mixed-case digits are read as the same six bytes.
  EXPECT_EQ(memcmp(l.zel_mac, expected_mac, 6), 0);
  // Naming an adapter replaces the earlier provisioning address with all ones.
  EXPECT_EQ(l.provisioning_ip, 0xFFFFFFFFu);
  EXPECT_TRUE(logged(mac.lines, "networking_restart()"));
  EXPECT_TRUE(logged(mac.lines, "Save settings..."));

  // Two things in one run: a plain address goes to the provisioning field, and the port speed 9,
  // above the limit of 5, is ignored without an error.
  outcome ip = run(R"({"action":"network_options","provisioning_ip":"10.0.0.9","net_port_speed":9})");
  EXPECT_EQ(ip.reply, "null");
  EXPECT_EQ(l.provisioning_ip, htonl(0x0A000009));
  EXPECT_EQ(l.net_port_speed, saved.local.net_port_speed);  // out of range: kept

  // Nothing changes: no restart.
  EXPECT_FALSE(logged(run(R"({"action":"network_options"})").lines, "networking_restart()"));

  // The address has only three parts, so the settings are refused as a whole.
  outcome bad = run(R"({"action":"network_options","dhcp_enabled":false,"ip":"1.2.3"})");
  EXPECT_EQ(bad.reply,
            R"({"error_code":8,"error_message":"Invalid argument for action network_options: Static IP is not valid (1.2.3)."})");
  EXPECT_FALSE(logged(bad.lines, "networking_restart()"));
  // The valid "dhcp_enabled" of the same request was not applied either, so a refusal leaves no
  // half-made change.
  EXPECT_EQ(l.dhcp, 1u);
}

TEST_F(EndpointActions, TheTokenIsStoredSentAndNeverLogged) {
  // Sixteen bytes, which is the count the request line shows in place of the token.
  const std::string token = "f00dfeedcafe0123";
  outcome o = run(R"({"action":"set_notification_token","token":")" + token + "\"}");
  EXPECT_EQ(o.requests, strings{"SET_APN_TOKEN (key=0x11D, val={16 bytes})"});
  ASSERT_EQ(phone->apns_token_length, token.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(phone->apns_token), token.size()), token);
  // Looks through the whole log and not just the request line, so a token printed by another
  // message would be caught too.
  for (const std::string &line : o.lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
  // 255 bytes are the most that fit, so 256 are refused.
  EXPECT_EQ(run(R"({"action":"set_notification_token","token":")" + std::string(256, 'a') + "\"}").status, 400);
}

TEST_F(EndpointActions, InvitationsAndTheRequestsWhoseFateIsNotChecked) {
  EXPECT_EQ(run(R"({"action":"invite","email":"a@b.example"})").requests,
            strings{"INVITE_USER (key=0x180, val=\"a@b.example\") (key=0x182, val=1)"});
  // One character above the limit of 255 for the address.
  EXPECT_EQ(run(R"({"action":"invite","email":")" + std::string(256, 'a') + "\"}").status, 400);
  outcome contacts = run(R"({"action":"open_contacts"})");
  // The request is tried but not sent, and the reply is still null because this handler drops the
  // controller's result. The bandwidth test behaves the same way.
  EXPECT_EQ(contacts.reply, "null");
  EXPECT_EQ(contacts.requests, strings{"OPEN_CONTACTS"});
  outcome bandwidth = run(R"({"action":"bandwidth_test"})");
  EXPECT_EQ(bandwidth.reply, "null");
  EXPECT_EQ(bandwidth.requests, strings{"START_BANDWIDTH_TEST"});
}

TEST_F(EndpointActions, ShutdownIsAnsweredFirst) {
  // Uses the action directly and not run(), because the state right after a single step is what
  // matters here.
  test_action t(R"({"action":"shutdown"})");
  t.step();
  // Finished after the first step, so the answer exists before the loop handles the shutdown
  // message.
  EXPECT_EQ(t.a.state, ACTION_STATE_FINISHED);
  EXPECT_EQ(t.reply(), "null");
}

TEST_F(EndpointActions, AvatarsNeedTheSignedInOwner) {
  // Without a valid owner id both avatar actions must be refused before an upload or delete is
  // started.
  phone->owner.uid_valid = 0;
  for (const char *json : {R"({"action":"account_set_avatar","path":"/tmp/a.png","crop":{"x":1,"y":2,"w":3,"h":4}})",
                           R"({"action":"account_unset_avatar"})"}) {
    outcome o = run(json);
    EXPECT_EQ(o.status, 409) << json;
    // The doubles record uploads and deletes here, so an empty list means that neither was begun.
    EXPECT_TRUE(double_calls.empty()) << json;
  }
  phone->owner.uid_valid = 1;
  // A recognisable first element, which the recorded calls show as uid0=42.
  phone->owner.uid[0] = 42;
  run(R"({"action":"account_set_avatar","path":"/tmp/a.png","crop":{"x":1,"y":2,"w":3,"h":4}})");
  EXPECT_EQ(double_calls, strings{"upload /tmp/a.png 1,2,3,4 uid0=42"});
  // The crop lacks "h": a partial rectangle is refused and not filled in with a default.
  outcome bad = run(R"({"action":"account_set_avatar","path":"/tmp/a.png","crop":{"x":1,"y":2,"w":3}})");
  EXPECT_EQ(bad.reply,
            R"({"error_code":8,"error_message":"Invalid argument for action account_set_avatar: failed to parse crop parameter."})");
  EXPECT_TRUE(double_calls.empty());
  // 2^32 + 1 is no crop offset of 1.
  outcome wide = run(R"({"action":"account_set_avatar","path":"/tmp/a.png","crop":{"x":4294967297,"y":2,"w":3,"h":4}})");
  // Same refusal as for the incomplete crop; narrowed to 32 bits the offset would have become 1
  // and passed.
  EXPECT_EQ(wide.reply, bad.reply);
  EXPECT_TRUE(double_calls.empty());
  run(R"({"action":"account_unset_avatar"})");
  EXPECT_EQ(double_calls, strings{"delete uid0=42"});
}

}  // namespace
