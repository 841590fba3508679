/*
 * Checks named actions from registration to answer: the table of names and feature bits, refusals,
 * pausing and resuming, the argument readers, the HTTP status of each error, submission from
 * inside the program, and how a peer's address becomes a source and an id. Most tests wrap a JSON
 * request in a test_action, then either step it through the dispatcher or hand its action straight
 * to an argument reader. The registry is shared by the whole process, and one dispatch test adds
 * two rows to it. The test that counts the rows must therefore run first, which gtest's default
 * order of definition ensures.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_auth.h"
#include "phone/action/action_error.h"
#include "phone/action/action_source.h"
#include "phone/action/internal_action.h"
#include "tests/support/action_test_support.h"

namespace {

// Runs "help" as a caller from the given source and collects the names in the answer, which depend
// on the features that source gets. The item starts as null so that the iteration begins at the
// first element.
std::vector<std::string> help_names(int32_t source) {
  test_action t(R"({"action": "help"})", source);
  t.step();
  std::vector<std::string> names;
  arbitree_node *item = nullptr;
  while (arbitree_iterate_array(t.a.response, &item) == ERROR_SUCCESS && item) names.push_back(arbitree_get_string(item));
  return names;
}

// The actions the user interface may call, each with the feature bit its
// caller needs, as the local API's table of families gives them.
const struct {
  const char *name;
  // A bit position, not a mask: 17 stands for 0x20000 in the caller's features, and 0 for the
  // lowest bit.
  int32_t feature_bit;
} action_table[] = {
    {"help", 0}, {"state", 0}, {"state_update", 17}, {"invite", 7}, {"do_not_disturb", 2}, {"forward_calls", 2},
    {"set_status", 2}, {"standby", 2}, {"tv_standby", 2}, {"manage_conferences", 17}, {"manage_account", 17},
    {"add_conference_url", 17}, {"set_notification_token", 17}, {"dnd_timed", 17}, {"dnd_off", 17},
    {"network_options", 17}, {"brightness", 17}, {"ringtone", 17}, {"ringtone_preview", 17}, {"contact_sort", 17},
    {"bandwidth_test", 17}, {"play_test_tone", 17}, {"shutdown", 17}, {"dial", 1}, {"keypad", 1}, {"answer", 1},
    {"ignore", 1}, {"reject", 1}, {"hold", 1}, {"resume", 1}, {"hangup", 1}, {"dial_vvm", 1}, {"start_transfer", 3},
    {"complete_transfer", 3}, {"create_conference", 4}, {"cancel_conference", 4}, {"add_to_conference", 4},
    {"add_participant", 4}, {"kick_participant", 4}, {"mute_participant", 4}, {"unmute_participant", 4},
    {"mute_all", 4}, {"unmute_all", 4}, {"start_recording", 4}, {"stop_recording", 4}, {"dial_member", 17},
    {"dial_uri", 17}, {"home", 17}, {"hangup_and_answer", 17}, {"change_layout", 17}, {"lock_conference", 17},
    {"unlock_conference", 17}, {"end_conference", 17}, {"change_call_type", 17}, {"change_mailbox_greeting", 17},
    {"make_presenter", 17}, {"unmake_presenter", 17}, {"camera_select", 10}, {"camera_control", 10},
    {"contacts", 8}, {"clear_recent", 8}, {"add_contact", 9}, {"delete_contact", 9}, {"update_contact", 9},
    {"add_favorite", 9}, {"delete_favorite", 9}, {"refresh_contacts", 17}, {"volume", 2}, {"audio_mute", 2},
    {"ringer_mute", 17}, {"system_mic_mute", 17}, {"system_speaker_mute", 17}, {"share_pc", 1}, {"video_mute", 2},
    {"self_view", 2}, {"pip", 2}, {"layout", 2}, {"internal_layout", 12}, {"video_adjunct", 15},
    {"active_call_self_view", 17}, {"provision", 5}, {"signin", 6}, {"signout", 6}, {"provisioning_quiesce", 6},
    {"provisioning_dequiesce", 6}, {"set_zel_mac_address", 17}, {"reconnect", 17}, {"auth", 0}, {"pcap_start", 17},
    {"pcap_stop_and_upload", 17}, {"pcap_stop_and_delete", 17}, {"pcap_upload", 17}, {"debug_upload", 17},
    {"send_feedback", 17}, {"search_omni", 15}, {"search_groups", 15}, {"search_imable_contacts", 15},
    {"search_callable", 15}, {"search_attachment_sendable", 15}, {"search_personal_contacts", 15},
    {"search_meeting_rooms", 15}, {"search_conference_invitable", 15}, {"settings_get", 17}, {"settings_set", 17},
    {"settings_unset", 17}, {"settings_clear", 17}, {"open_contacts", 16}, {"im_subscribe", 15},
    {"im_unsubscribe", 15}, {"im_send_message", 15}, {"im_send_attachment", 15},
    {"im_copy_then_send_attachment", 15}, {"im_attachment_upload_cancel", 15}, {"im_attachment_upload_retry", 15},
    {"im_attachment_download", 15}, {"im_attachment_download_cancel", 15}, {"im_attachment_file_not_found", 15},
    {"im_detail", 15}, {"im_members", 15}, {"im_messages", 15}, {"im_messages_older", 15},
    {"im_messages_dirty", 15}, {"im_create_group", 15}, {"im_create_duologue", 15}, {"im_commit_conversation", 15},
    {"im_hide_conversation", 15}, {"im_unhide_conversation", 15}, {"im_add_member", 15}, {"im_remove_member", 15},
    {"im_leave_conversation", 15}, {"im_set_properties", 15}, {"im_promote_member", 15}, {"im_demote_member", 15},
    {"im_join_conversation", 15}, {"im_make_public", 15}, {"im_make_private", 15}, {"im_set_avatar", 15},
    {"im_unset_avatar", 15}, {"im_add_favourite", 15}, {"im_remove_favourite", 15}, {"im_meet_now", 15},
    {"im_set_typing", 15}, {"im_store_reserve_path", 15}, {"im_avatars", 15}, {"im_avatar_download_high_res", 15},
    {"im_avatar_file_not_found", 15}, {"im_search", 15}, {"im_search_clear_calls_count", 15},
    {"account_set_avatar", 17}, {"account_unset_avatar", 17}, {"notifications", 17}, {"pasta_email", 17},
    {"pasta_resend_email", 17}, {"pasta_activate", 17}, {"pasta_new_user", 17}, {"pasta_new_org", 17},
    {"pasta_set_phone", 17}, {"pasta_invite", 17}, {"pasta_clear_error", 17}, {"pasta_next_page", 17},
    {"pasta_back", 17}, {"ds_camera_select", 2}, {"ds_microphone_select", 2}, {"ds_speaker_select", 2},
    {"ds_refresh_audio", 2}, {"ds_refresh_video", 2}, {"ds_force_audio_open", 17}, {"ds_set_mic_gain", 17},
    {"ds_init_audio", 17},
};

// Works in both directions: each name in the table must be found with its bit, and the total must
// equal the table's size. An action added, removed or moved to another feature bit therefore needs
// its row here changed too.
TEST(ActionRegistry, EveryNameOnceAndHelpByLevel) {
  for (const auto &row : action_table) {
    const action_handler *h = action_handler_find(row.name);
    ASSERT_NE(h, nullptr) << row.name;
    EXPECT_EQ(h->feature_bit, row.feature_bit) << row.name;
  }
  // Nothing is registered beyond the table.
  EXPECT_EQ(action_handler_count(), std::size(action_table));
  // A loopback caller gets the system level by default, so help must list the whole table.
  std::vector<std::string> all = help_names(ACTION_SOURCE_LOOPBACK);
  ASSERT_EQ(all.size(), std::size(action_table));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // adjacent_find only sees equal neighbours. It proves that no name is listed twice because the
  // line before has shown the list to be sorted.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // A network caller without a level has only feature bit 0, and these are the three rows of the
  // table with that bit.
  EXPECT_EQ(help_names(ACTION_SOURCE_NETWORK), (std::vector<std::string>{"auth", "help", "state"}));
  // The names the user interface sends that the core never registered.
  for (const char *name : {"conference_create", "conference_detail", "conference_retry"}) {
    EXPECT_EQ(action_handler_find(name), nullptr) << name;
  }
}

TEST(ActionDispatch, RefusalsLookLikeUnknownActions) {
  // Each row gives a request, where it comes from, and the error code and text it must end with.
  // "dial" from the network exists but needs bit 1, so it must read just like a name that doesn't
  // exist. The last row spells "help" with a JSON escape, which is decoded before the lookup, so
  // it runs.
  struct row {
    const char *json;
    int32_t source;
    int32_t error;
    const char *message;
  } rows[] = {
      {R"({})", ACTION_SOURCE_LOOPBACK, 2, "Missing action."},
      {R"({"action": 5})", ACTION_SOURCE_LOOPBACK, 2, "Missing action."},
      {R"({"action": "conference_create"})", ACTION_SOURCE_LOOPBACK, 3, "Unknown action conference_create."},
      {R"({"action": "dial"})", ACTION_SOURCE_NETWORK, 3, "Unknown action dial."},
      {R"({"action": "state_update"})", ACTION_SOURCE_NETWORK, 3, "Unknown action state_update."},
      // Only the exact name finds a row, however long.
      {R"({"action": "im_attachment_download_cancel_and_more"})", ACTION_SOURCE_LOOPBACK, 3,
       "Unknown action im_attachment_download_cancel_and_more."},
      // Cut at its NUL the name would be "help": refused whole instead.
      {R"({"action": "help\u0000dial"})", ACTION_SOURCE_LOOPBACK, 3, "Unknown action (name with a NUL byte)."},
      {R"({"action": "he\u006cp"})", ACTION_SOURCE_LOOPBACK, 0, "No error."},
  };
  for (const row &r : rows) {
    test_action t(r.json, r.source);
    // A refusal still steps to ERROR_SUCCESS, since the dispatcher reports only that the action is
    // over. The reason is in the action's error.
    EXPECT_EQ(t.step(), ERROR_SUCCESS);
    EXPECT_EQ(t.a.state, ACTION_STATE_FINISHED);
    EXPECT_EQ(t.a.error, r.error) << r.json;
    char message[1024];
    action_write_error_message(&t.a, message, sizeof message);
    EXPECT_STREQ(message, r.message);
  }
}

// A subscription the model cannot give names its error as the log does.
TEST(ActionDispatch, AFailedSubscriptionNamesItsError) {
  test_action t(R"({"action": "im_subscribe", "convid": 5})");
  t.step();
  EXPECT_EQ(t.a.error, 1);
  // The text holds the id as sent, then the error number in brackets and its name.
  EXPECT_STREQ(t.a.error_text, "failed to subscribe to 5, [28]Not initialised");
}

TEST(ActionDispatch, LevelThreeHasNoFeaturesAndUnknownLevelsNone) {
  EXPECT_EQ(ecapi_user_to_feature_mask(3), 0u);
  // 0x51f is bits 0 to 4, 8 and 10. Level 1 may thus call "dial" (1), "contacts" (8) and
  // "camera_select" (10), but not "add_contact" (9) or anything with bit 17.
  EXPECT_EQ(ecapi_user_to_feature_mask(1), 0x51fu);
  // Bits 0 to 17 all set, which covers the highest bit used in action_table.
  EXPECT_EQ(ecapi_user_to_feature_mask(4), 0x3ffffu);
  EXPECT_EQ(ecapi_user_to_feature_mask(7), 0u);
}

int try_again_runs;
// Sets an error and still asks to be run again, the one combination that run_handler must turn
// into a finished action.
error_code failing_try_again(action *a) {
  try_again_runs++;
  action_set_error(a, ACTION_ERROR_INVALID_STATE, "not now");
  return ERROR_TRY_AGAIN;
}
int paused_runs;
// Waits on its first call and finishes on its second. The counter lasts for the whole process, so
// this works for one action per run.
error_code pause_then_finish(action *) { return ++paused_runs == 1 ? ERROR_NO_DATA_YET : ERROR_SUCCESS; }

// Neither const nor local: registration writes each row's next pointer, and the registry goes on
// pointing at the rows after the test ends.
action_handler test_rows[] = {
    {nullptr, "test_failing_try_again", failing_try_again, 0, nullptr},
    {nullptr, "test_pause", pause_then_finish, 0, nullptr},
};

TEST(ActionDispatch, FailedHandlerAskingToRunAgainIsFinished) {
  // Guards against linking the same rows twice when the test is repeated in one process, which
  // would corrupt the registry's chains.
  static bool registered = false;
  if (!registered) action_handler_register(test_rows, 2);
  registered = true;
  test_action t(R"({"action": "test_failing_try_again"})");
  EXPECT_EQ(t.step(), ERROR_SUCCESS);
  EXPECT_EQ(t.a.state, ACTION_STATE_FINISHED);
  // One run shows that the ERROR_TRY_AGAIN was not obeyed. Without that rule, a caller looping on
  // the result would never stop.
  EXPECT_EQ(try_again_runs, 1);
  EXPECT_EQ(t.status(), 409);

  test_action p(R"({"action": "test_pause", "request_tag": "42@1"})");
  // The first step does two things: it accepts the new action and calls the handler, which asks to
  // wait.
  EXPECT_EQ(p.step(), ERROR_NO_DATA_YET);
  EXPECT_EQ(p.step(), ERROR_NO_DATA_YET);  // not called again while paused
  EXPECT_EQ(paused_runs, 1);
  // Puts the action back to RUNNING. The next step calls the handler again from its start, and
  // this time it finishes.
  action_unpause(&p.a);
  EXPECT_EQ(p.step(), ERROR_SUCCESS);
  EXPECT_EQ(paused_runs, 2);
}

TEST(ActionErrors, StatusOfEveryCode) {
  // Indexed by error code: 0 gives 200, and 7 is the only code here that gives 409. A new code
  // needs an entry here and a higher bound in the loop below.
  const int statuses[] = {200, 500, 400, 400, 400, 400, 400, 409, 400, 500, 500, 400, 500, 500};
  for (int code = 0; code < 14; code++) EXPECT_EQ(action_error_http_status(code), statuses[code]) << code;
  // A code outside the table counts as a server error.
  EXPECT_EQ(action_error_http_status(-1), 500);
}

// Every number argument: whole numbers and strings of digits only (a "-"
// first, as in JSON), within the field's range (else error 8); anything else
// is error 5, never a number made up, null and the booleans included.
TEST(ActionArguments, NumbersAreWholeAndWithinTheirRange) {
  // Each value is read by both readers, and the rows sit on the edges of the two types.
  // 18446744073709551615 is the largest unsigned 64-bit number: good as an id, out of range as a
  // signed integer. One more fits neither type and is refused as not a number at all, with error 5
  // instead of 8. -9 is the reverse case, fine when signed and out of range as an id.
  struct Case {
    const char *json;
    error_code integer;  // read as a signed 64-bit number
    int64_t value;
    error_code id;  // read as an unsigned 64-bit id
    uint64_t id_value;
  } cases[] = {
      {"5", ERROR_SUCCESS, 5, ERROR_SUCCESS, 5},
      {"\"42\"", ERROR_SUCCESS, 42, ERROR_SUCCESS, 42},
      {"-9", ERROR_SUCCESS, -9, ERROR_INVALID_ARGUMENT, 0},
      {"5.0", ERROR_SUCCESS, 5, ERROR_SUCCESS, 5},
      {"true", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"false", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"null", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"\"18446744073709551615\"", ERROR_INVALID_ARGUMENT, 0, ERROR_SUCCESS, UINT64_MAX},
      {"\"18446744073709551616\"", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"18446744073709551615", ERROR_INVALID_ARGUMENT, 0, ERROR_SUCCESS, UINT64_MAX},
      {"9223372036854775808", ERROR_INVALID_ARGUMENT, 0, ERROR_SUCCESS, 9223372036854775808u},
      {"18446744073709551616", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"\"9223372036854775807\"", ERROR_SUCCESS, INT64_MAX, ERROR_SUCCESS, INT64_MAX},
      {"-9223372036854775808", ERROR_SUCCESS, INT64_MIN, ERROR_INVALID_ARGUMENT, 0},
      {"\"9; DROP TABLE messages\"", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"\"12abc\"", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"\"abc\"", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"\"\"", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"\"-\"", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"\"-9\"", ERROR_SUCCESS, -9, ERROR_INVALID_ARGUMENT, 0},
      {"\"--9\"", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"\"-9223372036854775808\"", ERROR_SUCCESS, INT64_MIN, ERROR_INVALID_ARGUMENT, 0},
      {"\" 9\"", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"\"+9\"", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"\"7\\u0000; DROP\"", ERROR_INVALID_ARGUMENT, 0, ERROR_INVALID_ARGUMENT, 0},
      {"\"9\\u0000\"", ERROR_INVALID_ARGUMENT, 0, ERROR_INVALID_ARGUMENT, 0},
      {"-7.9", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"1e300", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"[1]", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
      {"{}", ERROR_WRONG_TYPE, 0, ERROR_WRONG_TYPE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    // The value is spliced in as raw JSON, so a row chooses between a number and a string by its
    // own quotes.
    const std::string body = std::string(R"({"action": "x", "n": )") + c.json + "}";
    // Two separate actions, because a reader records its error in the action and the second read
    // would otherwise start with the first one's.
    test_action signed_read(body.c_str()), id_read(body.c_str());
    int64_t v = 0;
    EXPECT_EQ(action_arg_integer(&signed_read.a, "n", &v), c.integer);
    // The result and the action's error must agree: success leaves 0, a wrong type gives 5, and a
    // value outside the range gives 8.
    EXPECT_EQ(signed_read.a.error, c.integer == ERROR_SUCCESS           ? 0
                                   : c.integer == ERROR_WRONG_TYPE ? 5
                                                                   : 8);
    // The variable starts at 0 and must still be 0 after a refusal, so no half-read number gets
    // out. For "12abc" that means 0, not 12.
    EXPECT_EQ(v, c.integer == ERROR_SUCCESS ? c.value : 0);
    uint64_t id = 0;
    EXPECT_EQ(action_arg_id(&id_read.a, "n", &id), c.id);
    EXPECT_EQ(id, c.id == ERROR_SUCCESS ? c.id_value : 0);
  }
  // A field's own range.
  test_action t(R"({"action": "x", "start": -5, "index": "4294967296", "ok": "4294967295"})");
  int64_t v = 0;
  // Both bounds are inclusive. -5 falls below 0, 4294967296 is one above UINT32_MAX, and
  // 4294967295 is the last value accepted.
  EXPECT_EQ(action_arg_number(&t.a, "start", 0, UINT32_MAX, &v), ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(t.a.error_text, "start out of range");
  EXPECT_EQ(action_arg_number(&t.a, "index", 0, UINT32_MAX, &v), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(action_arg_number(&t.a, "ok", 0, UINT32_MAX, &v), ERROR_SUCCESS);
  EXPECT_EQ(v, UINT32_MAX);
}

// None of these actions is dispatched: the readers work directly on the arguments, and each
// failure replaces the error left by the one before.
TEST(ActionArguments, AccessorsConvertAndReport) {
  test_action t(R"({"action": "x", "s": "12abc", "n": "abc", "big": "99999999999999999999", "neg": "-99999999999999999999",
                   "f": 5.0, "i": 5, "b": "true", "arr": [1], "nul": null, "fl": -7.9, "u": "ab\u00e9"})");
  int64_t v = 0;
  EXPECT_EQ(action_arg_integer(&t.a, "arr", &v), ERROR_WRONG_TYPE);
  EXPECT_EQ(t.a.error, 5);
  EXPECT_STREQ(t.a.error_text, "arr should be an integer value");
  double d = 0;
  EXPECT_EQ(action_arg_floating(&t.a, "f", &d), ERROR_SUCCESS);
  // The floating reader wants a number written as floating: 5.0 passes, while the integer 5 is a
  // wrong type.
  EXPECT_EQ(action_arg_floating(&t.a, "i", &d), ERROR_WRONG_TYPE);
  bool b = false;
  // The string "true" is accepted as well as the JSON boolean.
  EXPECT_EQ(action_arg_boolean(&t.a, "b", &b), ERROR_SUCCESS);
  EXPECT_TRUE(b);
  char buf[5];
  EXPECT_EQ(action_arg_string(&t.a, "u", buf, 5), ERROR_SUCCESS);  // 4 bytes and the terminator
  // The é takes two bytes in UTF-8, so the string is four bytes long and needs five with its
  // terminator. A buffer of four is reported as truncated, with error 6.
  EXPECT_EQ(action_arg_string(&t.a, "u", buf, 4), ERROR_TRUNCATED);
  EXPECT_EQ(t.a.error, 6);
  EXPECT_EQ(action_arg_string(&t.a, "missing", buf, 4), ERROR_NOT_FOUND);
  // The dispatcher normally sets the name. This action was never stepped, and the message below
  // includes it.
  t.a.name = "x";
  char message[1024];
  action_write_error_message(&t.a, message, sizeof message);
  EXPECT_STREQ(message, "Missing argument \"missing\" for action x.");
}

// Read up to its NUL, a string would stand for another value.
TEST(ActionArguments, StringsWithANulAreRefusedByEveryReader) {
  test_action t(R"({"action": "x", "s": "7\u0000; DROP", "b": "true\u0000x"})");
  char buf[32];
  const char *ref = nullptr;
  qz_wchar wide[32];
  bool b = false;
  EXPECT_EQ(action_arg_string(&t.a, "s", buf, sizeof buf), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(t.a.error, 8);
  EXPECT_STREQ(t.a.error_text, "s holds a NUL byte");
  EXPECT_EQ(action_arg_string_ref(&t.a, "s", &ref), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(action_arg_string32(&t.a, "s", wide, 32), ERROR_INVALID_ARGUMENT);
  // The boolean reader reports a wrong type instead of an invalid argument: with the bytes after
  // the NUL counted, the value is not "true".
  EXPECT_EQ(action_arg_boolean(&t.a, "b", &b), ERROR_WRONG_TYPE);
  // Only an absent argument takes its default.
  EXPECT_TRUE(action_arg_absent(&t.a, action_arg_string(&t.a, "missing", buf, sizeof buf)));
  // action_arg_absent also clears the error of the missing argument, so the action can carry on
  // with its default.
  EXPECT_EQ(t.a.error, 0);
  // An argument that was sent but is bad is not absent. The error stays, and the caller must fail
  // instead of using a default.
  EXPECT_FALSE(action_arg_absent(&t.a, action_arg_string(&t.a, "s", buf, sizeof buf)));
  EXPECT_EQ(t.a.error, 8);
}

TEST(ActionArguments, InvalidUtf8IsRepairedOrRefused) {
  test_action t(R"({"action": "x"})");
  // The JSON reader refuses bad UTF-8, so the argument is put in directly.
  arbitree_add_string_to_object_length(t.a.args, "bad", "a\xc3(b\xed\xa0\x80", 7);
  char buf[32];
  // The copying reader repairs. The lone lead byte c3 becomes one replacement character, and ed a0
  // 80, an encoded surrogate that UTF-8 does not allow, becomes one as well, not three.
  EXPECT_EQ(action_arg_string(&t.a, "bad", buf, sizeof buf), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "a\xef\xbf\xbd(b\xef\xbf\xbd");
  const char *ref = nullptr;
  // The reader that hands out a pointer refuses the same bytes. Its result is ERROR_WRONG_TYPE,
  // yet the action's error is 8, not the 5 that goes with a wrong type elsewhere.
  EXPECT_EQ(action_arg_string_ref(&t.a, "bad", &ref), ERROR_WRONG_TYPE);
  EXPECT_EQ(t.a.error, 8);
  EXPECT_STREQ(t.a.error_text, "bad is not valid UTF-8");
}

TEST(ActionArguments, Button) {
  // Only a true value counts. {"on": false} is therefore the same as sending nothing and toggles;
  // it does not switch off. Asking for both at once is an error.
  struct row {
    const char *json;
    error_code result;
    int32_t button;
  } rows[] = {
      {R"({})", ERROR_SUCCESS, ACTION_BUTTON_TOGGLE},
      {R"({"on": true})", ERROR_SUCCESS, ACTION_BUTTON_ON},
      {R"({"off": true})", ERROR_SUCCESS, ACTION_BUTTON_OFF},
      {R"({"on": false})", ERROR_SUCCESS, ACTION_BUTTON_TOGGLE},
      {R"({"on": true, "off": true})", ERROR_INVALID_ARGUMENT, -1},
  };
  for (const row &r : rows) {
    test_action t(r.json);
    // Starts at a value that is no button, so the row with both flags shows that a refused call
    // leaves the output alone.
    int32_t button = -1;
    EXPECT_EQ(action_arg_button(&t.a, &button), r.result) << r.json;
    EXPECT_EQ(button, r.button) << r.json;
    // The rows that leave out "on" or "off" must end with no error, so a missing flag may not
    // leave its failed read behind.
    EXPECT_EQ(t.a.error, r.result == ERROR_SUCCESS ? 0 : 8);
  }
}

TEST(InternalActions, RunWithoutHttpAndAnswerThroughTheCallback) {
  struct result {
    int calls = 0;
    // Starts at -1, so that a callback that never ran can't be mistaken for error 0.
    int32_t error = -1;
    std::string text;
  };
  // Captures nothing and finds its result through the user pointer, so both submissions can share
  // it. The response is turned into text inside the callback, and the test keeps only that string.
  auto done = [](void *user, int32_t error, arbitree_node *response) {
    auto *r = static_cast<result *>(user);
    r->calls++;
    r->error = error;
    char text[512];
    arbitree_to_json(response, text, sizeof text);
    r->text = text;
  };
  ASSERT_TRUE(internal_action_create());
  // These two are not stepped. They only supply the trees for arguments and response, and must
  // live until the update below has answered.
  test_action help(R"({"action": "help"})"), unknown(R"({"action": "nope"})");
  result a, b;
  ASSERT_EQ(internal_action_submit(help.a.args, help.a.response, &a, done), ERROR_SUCCESS);
  ASSERT_EQ(internal_action_submit(unknown.a.args, unknown.a.response, &b, done), ERROR_SUCCESS);
  // A single update must carry both actions to their end, the good one and the unknown one.
  internal_action_update();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.error, 0);
  // rfind with position 0 tests for a prefix. "account_set_avatar" is first in sorted order and
  // needs bit 17, so its presence shows that an internal caller gets the high features too.
  EXPECT_EQ(a.text.rfind("[\"account_set_avatar\"", 0), 0u);  // internal callers have every right
  EXPECT_EQ(b.error, 3);
  // On failure the response itself holds the error's code and text, the same code that the
  // callback receives.
  EXPECT_EQ(b.text, R"({"error_code":3,"error_message":"Unknown action nope."})");
  internal_action_update();
  // The second update must not answer again: one call for each submission, two in all.
  EXPECT_EQ(a.calls + b.calls, 2);
}

TEST(ActionSource, LoopbackIsOneAddressAndIpv6PeersDifferByAddress) {
  auto of_v4 = [](const char *text) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, text, &v4.sin_addr);
    int32_t source = 0;
    uint64_t id = 0;
    action_source_from_peer(reinterpret_cast<sockaddr *>(&v4), &source, &id);
    return std::make_pair(source, id);
  };
  EXPECT_EQ(of_v4("127.0.0.1"), std::make_pair(int32_t{ACTION_SOURCE_LOOPBACK}, uint64_t{0x27f000001}));
  EXPECT_EQ(of_v4("127.0.0.2").first, ACTION_SOURCE_NETWORK);
  // Port and scope are parameters because they must act differently: the port may not change the
  // id, and the scope must.
  auto of_v6 = [](const char *text, uint16_t port, uint32_t scope) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_scope_id = scope;
    inet_pton(AF_INET6, text, &v6.sin6_addr);
    int32_t source = 0;
    uint64_t id = 0;
    action_source_from_peer(reinterpret_cast<sockaddr *>(&v6), &source, &id);
    // Checked on each call, so every IPv6 peer used here counts as network, link-local ones
    // included.
    EXPECT_EQ(source, ACTION_SOURCE_NETWORK);
    return id;
  };
  // Same address from two ports: one peer. Addresses that differ only past
  // their first bytes, or only in scope: different peers.
  EXPECT_EQ(of_v6("fe80::1", 1000, 2), of_v6("fe80::1", 2000, 2));
  EXPECT_NE(of_v6("fe80::1", 1000, 2), of_v6("fe80::2", 1000, 2));
  // A link-local address is unique only on its own link, so the same fe80::1 seen through scopes 2
  // and 3 belongs to two peers.
  EXPECT_NE(of_v6("fe80::1", 1000, 2), of_v6("fe80::1", 1000, 3));
  // These two share their first 12 bytes and also their last two. An id taken from only the start
  // or only the very end of the address would mix them up.
  EXPECT_NE(of_v6("2001:db8::1", 1000, 0), of_v6("2001:db8::1:1", 1000, 0));
}

}  // namespace
