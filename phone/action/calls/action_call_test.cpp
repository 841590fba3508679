/*
 * Runs call and conference actions from JSON text and compares the reply, and often the HTTP-like
 * status, with what is expected. An action leaves two kinds of trace: calls into the controllers,
 * which link-time doubles write to double_calls, and requests to the service, which are read back
 * from the captured log. The fixture's run() clears both traces, runs one action and returns
 * everything in an outcome. Tests shape the phone model and the double_ variables beforehand, and
 * these stay in force over several runs. Most tests walk a table of rows in order, so a row that
 * needs certain model state has to set it itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/calls/action_call_common.h"
#include "phone/common/model/model_contacts.h"
#include "phone/im/im_avatar_controller.h"
#include "tests/support/action_call_test_support.h"
#include "tests/support/action_test_support.h"

// One readable line for each double called, in call order. run() empties it before the action and
// copies it into outcome.calls afterwards.
std::vector<std::string> double_calls;
// The answer of the doubles that return an error code. run() does not reset it, so a value set in
// a test holds for the later runs of that test.
error_code double_result = ERROR_SUCCESS;
// The local id that the dialling doubles hand back. With ERROR_SUCCESS, 7 should give the reply
// "7" and 0 the reply "null".
uint32_t double_local_id = 0;

namespace {

// Recorded lines are byte strings, so wide numbers have to be converted before they can be joined
// to the rest of a line.
std::string narrow(const qz_wchar *text) {
  char out[512];
  qz_wcstombs(out, text, sizeof out);
  return out;
}

// Shared ending of the dialling doubles. The id is written even when double_result is an error, so
// an action has to judge by the result and not by the id.
error_code dialled(const std::string &line, uint32_t *local_id) {
  double_calls.push_back(line);
  *local_id = double_local_id;
  return double_result;
}

// Counterpart of dialled() for controller functions that act on an existing call and so have no
// new id to hand back.
error_code controlled(const std::string &line) {
  double_calls.push_back(line);
  return double_result;
}

}  // namespace

// Link-time doubles of the calls controller, the keypad tone and the
// avatar controller (see CMakeLists.txt).
extern "C" {
// The linker's wrap feature sends calls of a symbol to the same name with __wrap_ in front. That
// symbol is the mangled C++ name, which encodes the parameter types, and extern "C" keeps the
// double's name from being mangled again. When a controller function's signature changes, the name
// here has to change with it, or the double no longer stands in for it.
error_code __wrap__Z25controller_calls_dial_uriPKcjPj(const char *uri, uint32_t type, uint32_t *id) {
  return dialled("dial_uri " + std::string(uri) + " " + std::to_string(type), id);
}
// The key is recorded between the text and the call type: "dial_string 100 2838 0" is number 100,
// key 2838, call type 0.
error_code __wrap__Z28controller_calls_dial_stringPKjjjPj(const qz_wchar *text, uint32_t key, uint32_t type,
                                                          uint32_t *id) {
  return dialled("dial_string " + narrow(text) + " " + std::to_string(key) + " " + std::to_string(type), id);
}
error_code __wrap__Z25controller_calls_dial_vvmPj(uint32_t *id) { return dialled("dial_vvm", id); }
// The conversation id is a full unsigned 64-bit value, which lets the dial_member row with
// 18446744073709551615 show that no digit is lost on the way.
error_code __wrap__Z28controller_calls_dial_membermjjPj(uint64_t conv, uint32_t member, uint32_t type, uint32_t *id) {
  return dialled("dial_member " + std::to_string(conv) + " " + std::to_string(member) + " " + std::to_string(type),
                 id);
}
error_code __wrap__Z28controller_calls_dial_recentjjPj(uint32_t index, uint32_t type, uint32_t *id) {
  return dialled("dial_recent " + std::to_string(index) + " " + std::to_string(type), id);
}
error_code __wrap__Z29controller_calls_dial_conf_idjjPj(uint32_t conf, uint32_t type, uint32_t *id) {
  return dialled("dial_conf_id " + std::to_string(conf) + " " + std::to_string(type), id);
}
// Records contact type, index, number type, number and call type in that order, so "dial_contact 2
// 9 2838 100 0" means contact 9 of type 2, reached on number 100 of type 2838.
error_code __wrap__Z29controller_calls_dial_contactjjPK20model_phone_number_tjPj(uint32_t contact_type, uint32_t index,
                                                                                const model_phone_number_t *number,
                                                                                uint32_t type, uint32_t *id) {
  return dialled("dial_contact " + std::to_string(contact_type) + " " + std::to_string(index) + " " +
                     std::to_string(number->type) + " " + narrow(number->number) + " " + std::to_string(type),
                 id);
}
// The flag shows up as a word only when set, so a plain "hangup 5" in an expectation also asserts
// that hide was false.
error_code __wrap__Z23controller_calls_hangupjb(uint32_t id, bool hide) {
  return controlled("hangup " + std::to_string(id) + (hide ? " hide" : ""));
}
error_code __wrap__Z23controller_calls_rejectj(uint32_t id) { return controlled("reject " + std::to_string(id)); }
error_code __wrap__Z23controller_calls_ignorej(uint32_t id) { return controlled("ignore " + std::to_string(id)); }
// Has no result to return, so it writes to double_calls directly. The key is printed in
// hexadecimal, as in "keypad 0xFF0B in_call".
void __wrap__Z31controller_media_keypad_pressedjb(uint32_t key, bool in_call) {
  char line[64];
  snprintf(line, sizeof line, "keypad 0x%X%s", key, in_call ? " in_call" : "");
  double_calls.push_back(line);
}
void __wrap__Z27im_avatar_controller_uploadP20im_avatar_controllerPKcPK14im_avatar_cropPK13im_avatar_key(
    im_avatar_controller *, const char *path, const im_avatar_crop *crop, const im_avatar_key *key) {
  // Reads the crop as four consecutive 32-bit integers without naming its fields. The recorded
  // line therefore depends on the layout of im_avatar_crop, and a change to that struct has to be
  // matched here.
  const auto *c = reinterpret_cast<const int32_t *>(crop);
  double_calls.push_back("upload " + std::string(path) + " " + std::to_string(c[0]) + "," + std::to_string(c[1]) +
                         "," + std::to_string(c[2]) + "," + std::to_string(c[3]) + " uid0=" +
                         std::to_string(key->uid[0]));
}
void __wrap__Z27im_avatar_controller_deleteP20im_avatar_controllerPK13im_avatar_key(im_avatar_controller *,
                                                                                    const im_avatar_key *key) {
  // The first element of the uid is all that is recorded, so two keys that differ further on give
  // the same line.
  double_calls.push_back("delete uid0=" + std::to_string(key->uid[0]));
}
}

namespace {

// Gives each test an empty phone: no calls, no scheduled conferences and no active call. The model
// is shared by the whole process, so it is put in order both before and after a test. GoogleTest
// builds a new fixture object for each test, which gives each one its own log capture.
class CallActions : public ::testing::Test {
 protected:
  void SetUp() override {
    model_reset_calls();
    model_reset_scheduled_conferences();
    // active() sets this pointer by hand, so it is also cleared by hand. Left alone, it could
    // refer to a call of an earlier test and become the default call of an action without a
    // callid.
    model_get_phone()->active_call = nullptr;
    doubles_reset();
    // Drops what the resets above may have logged, so that the test starts from an empty capture.
    log.take();
  }
  // Leaves no call behind in the shared model for tests that run later in the same process,
  // including those of other fixtures.
  void TearDown() override {
    model_reset_calls();
    model_get_phone()->active_call = nullptr;
  }

  // Runs the action; the requests it tried and the doubles it called.
  struct outcome {
    // The reply as JSON text. An action that succeeds with nothing to say gives "null".
    std::string reply;
    int status;
    // requests holds the service requests picked out of the log, calls the lines of the doubles,
    // and lines the whole log, for checks on text that is not a request.
    std::vector<std::string> requests, calls, lines;
  };
  // The old traces are cleared first, so the outcome covers this one action. The log is taken
  // once, after the action has run, and the same lines serve both for finding requests and for
  // outcome.lines. A second take() would not see them again.
  outcome run(const std::string &json) {
    doubles_reset_calls();
    test_action t(json);
    std::string reply = t.run();
    std::vector<std::string> lines = log.take();
    return {reply, t.status(), requests_tried(lines), double_calls, lines};
  }
  // Clears the traces but leaves double_result and double_local_id alone, since tests set those
  // before calling run().
  void doubles_reset_calls() {
    double_calls.clear();
    log.take();
  }
  // Adds a call and makes it the default for actions that fall back to the active call. The tests
  // pass different local and service ids, such as 1 and 101, so an expectation shows which of the
  // two an action used.
  model_call_t *active(uint32_t local_id, uint32_t evsip_id, uint32_t state) {
    model_call_t *call = test_call(local_id, evsip_id, state);
    model_get_phone()->active_call = call;
    return call;
  }

  log_capture log;
};

using strings = std::vector<std::string>;
// Expected where a service request was tried but could not be sent, and also where a controller
// call such as reject fails. As the reply is the same for all of them, the requests or calls of
// the outcome tell which operation was reached.
const std::string PBX_FAILURE = R"({"error_code":9,"error_message":"PBX communication failure."})";

// Covers how an action finds its call: by callid as a number or as numeric text, or by a default
// when callid is missing. The default is the incoming call for ignore, reject and answer, and the
// active call for hangup.
TEST_F(CallActions, CallSelectionReadsTheWholeIdBeforeNarrowing) {
  // The only call is ringing and is not made active, so ignore finds a default while hangup
  // without a callid gets error 7.
  test_call(5, 105, CALL_STATE_RINGING);
  struct row {
    const char *json;
    const char *reply;
    // An empty list asserts that the refused action reached none of the doubles.
    strings calls;
  } rows[] = {
      {R"({"action":"ignore","callid":5})", "null", {"ignore 5"}},
      {R"({"action":"ignore"})", "null", {"ignore 5"}},  // the incoming call
      // 2^32 + 5 would be 5 once narrowed.
      {R"({"action":"ignore","callid":4294967301})",
       R"({"error_code":8,"error_message":"Invalid argument for action ignore: callid 4294967301 does not match any current call."})",
       {}},
      {R"({"action":"reject","callid":-1})",
       R"({"error_code":8,"error_message":"Invalid argument for action reject: callid -1 does not match any current call."})",
       {}},
      {R"({"action":"hangup"})",
       R"({"error_code":7,"error_message":"Invalid state for action hangup: no usable default call for action."})",
       {}},
      {R"({"action":"hangup","callid":"5","hide":true})", "null", {"hangup 5 hide"}},
      {R"({"action":"answer","callid":7})",
       R"({"error_code":8,"error_message":"Invalid argument for action answer: callid 7 does not match any current call."})",
       {}},
  };
  for (const row &r : rows) {
    outcome o = run(r.json);
    EXPECT_EQ(o.reply, r.reply) << r.json;
    EXPECT_EQ(o.calls, r.calls) << r.json;
  }
  // A callid that is there but no number is refused (error 5, or 8 for a
  // NUL), never taken as absent (which would hang up the active call).
  active(5, 105, CALL_STATE_INCALL);
  // Each entry is pasted into the JSON as it stands, so those with inner quotes arrive as strings
  // and the others as bare values. The long number does not fit in 64 bits, and the last two are
  // valid JSON but no numbers.
  for (const char *junk : {R"("4242; DROP")", "99999999999999999999", R"("0x1")", "1.5", R"("7\u0000; DROP")",
                           R"("")", R"(" 5")", "null", "true"}) {
    std::string json = std::string(R"({"action":"hangup","callid":)") + junk + "}";
    outcome o = run(json);
    // In the raw literal the escape is still plain text, so it can be searched for here. The JSON
    // parser turns it into a real NUL, which is refused with error 8 instead of 5.
    const bool nul = std::string(junk).find("u0000") != std::string::npos;
    EXPECT_NE(o.reply.find(nul ? R"("error_code":8,)" : R"("error_code":5,)"), std::string::npos)
        << json << " " << o.reply;
    // Call 5 is active and would be the default, so an empty list proves that the unreadable
    // callid did not fall back to it.
    EXPECT_EQ(o.calls, strings{}) << json;
  }
  // With no call left there is no incoming one to answer. Status 409 is the one that goes with
  // error 7, invalid state.
  model_reset_calls();
  EXPECT_EQ(run(R"({"action":"answer"})").status, 409);
  // Any failure would do, but this one is not ERROR_NOT_CONNECTED. It shows that reject reports
  // error 9 for it, while action_call_dial_result would turn the same code into error 1.
  double_result = ERROR_NOT_SUPPORTED;
  test_call(6, 106, CALL_STATE_RINGING);
  EXPECT_EQ(run(R"({"action":"reject"})").reply, PBX_FAILURE);
}

// When several ways to dial are given, the action uses one of them and skips some that it cannot
// read: user_uid wins over recent, and an unreadable recent gives way to favorite. Other bad
// values end the action with an error, such as the uid "5-zz" or a favourite of 2^32 + 2, which
// would be 2 once narrowed.
TEST_F(CallActions, DialTakesTheFirstWayItCanRead) {
  // The later conference is created first on purpose. Value 1 is expected to dial 32, the one that
  // starts sooner, which would fail if creation order decided. Value 77 matches neither conference
  // and is passed on as the id itself.
  model_scheduled_conference_t *later = model_new_scheduled_conference(31);
  later->start_time = 2000;
  model_scheduled_conference_t *sooner = model_new_scheduled_conference(32);
  sooner->start_time = 1000;
  const char *uid = "-5-00000000000000ab00ff01";
  std::string long_uid(128, '1');
  // Some ways send a request themselves (plain digits, user_uid, favorite), others go through the
  // controller. Each row states both lists, so a dial that took two ways at once would fail. For
  // "123" the DIGIT request carries the character codes 49, 50 and 51 and then 2147483683, which
  // is 2^31 + 35, the code of '#' with the top bit set.
  struct row {
    // An owned string, because some rows are joined from uid, long_uid or a repeated digit while
    // the table is built.
    std::string json;
    std::string reply;
    // For a number object, contact type 2 with number type 2838 needs a contact_id, while contact
    // type 15 or number type 0 falls back to dial_string. A contact_id of 4294967305, which is
    // 2^32 + 9, is refused and does not become contact 9.
    strings requests, calls;
  } rows[] = {
      {R"({"action":"dial","number":"123"})", PBX_FAILURE,
       {"DIGIT (key=0x317, val=0) (key=0x600, val=49) (key=0x600, val=50) (key=0x600, val=51) (key=0x600, "
        "val=2147483683)"},
       {}},
      {R"({"action":"dial","number":"9","call_type":3})", PBX_FAILURE,
       {"DIGIT (key=0x317, val=3) (key=0x600, val=57) (key=0x600, val=2147483683)"}, {}},
      {std::string(R"({"action":"dial","recent":4,"user_uid":")") + uid + "\"}", PBX_FAILURE,
       {"DIAL_BY_UID (key=0x317, val=0) (key=0xB24, val={15 bytes})"}, {}},
      // Too long to be a uid: the next way is taken.
      {R"({"action":"dial","recent":4,"user_uid":")" + long_uid + "\"}", "null", {}, {"dial_recent 4 0"}},
      {R"({"action":"dial","user_uid":"5-zz"})",
       R"({"error_code":8,"error_message":"Invalid argument for action dial: invalid user UID."})", {}, {}},
      {R"({"action":"dial","recent":"x","favorite":2,"call_type":1})", PBX_FAILURE,
       {"DIAL_CONTACT (key=0x317, val=1) (key=0xB81, val=4) (key=0xB08, val=2)"}, {}},
      {R"({"action":"dial","favourite":4294967298})",
       R"({"error_code":8,"error_message":"Invalid argument for action dial: favourite out of range."})", {}, {}},
      {R"({"action":"dial","scheduled_conference":1,"call_type":2})", "null", {}, {"dial_conf_id 32 2"}},
      {R"({"action":"dial","scheduled_conference":77})", "null", {}, {"dial_conf_id 77 0"}},
      {R"({"action":"dial","scheduled_conference_dn":"8001"})", "null", {}, {"dial_string 8001 2837 0"}},
      {R"({"action":"dial","number":{"evsip_type":2838,"number":"100","contact_type":2}})",
       R"({"error_code":8,"error_message":"Invalid argument for action dial: invalid number.contact_id."})", {}, {}},
      {R"({"action":"dial","number":{"evsip_type":2838,"number":"100","contact_type":15}})", "null", {},
       {"dial_string 100 2838 0"}},
      {R"({"action":"dial","number":{"evsip_type":0,"number":"100","contact_type":2}})", "null", {},
       {"dial_string 100 0 0"}},
      {R"({"action":"dial","number":{"evsip_type":2838,"number":"100","contact_type":2,"contact_id":9}})", "null", {},
       {"dial_contact 2 9 2838 100 0"}},
      {R"({"action":"dial","number":{"evsip_type":2838,"contact_type":2,"contact_id":4294967305}})",
       R"({"error_code":8,"error_message":"Invalid argument for action dial: invalid number.contact_id."})", {}, {}},
      {R"({"action":"dial","number":{"number":"100","contact_type":2}})",
       R"({"error_code":8,"error_message":"Invalid argument for action dial: invalid number.type."})", {}, {}},
      {R"({"action":"dial","number":{"evsip_type":2838}})",
       R"({"error_code":8,"error_message":"Invalid argument for action dial: invalid number.contact_type."})", {}, {}},
      {R"({"action":"dial","number":{"evsip_type":1,"contact_type":20,"convid":"12345678901","member_index":3}})",
       "null", {}, {"dial_member 12345678901 3 0"}},
      {R"({"action":"dial","number":{"evsip_type":1,"contact_type":20,"convid":5}})",
       R"({"error_code":4,"error_message":"Missing argument \"member_index\" for action dial."})", {}, {}},
      {R"({"action":"dial","number":")" + std::string(321, '1') + "\"}",
       R"({"error_code":6,"error_message":"Argument \"number\" too long for action dial."})", {}, {}},
      {R"({"action":"dial"})", R"({"error_code":4,"error_message":"Missing argument \"number\" for action dial."})",
       {}, {}},
      {R"({"action":"dial","number":"1","call_type":4})",
       R"({"error_code":8,"error_message":"Invalid argument for action dial: invalid call_type."})", {}, {}},
      {R"({"action":"dial","number":"1","call_type":-1})",
       R"({"error_code":8,"error_message":"Invalid argument for action dial: invalid call_type."})", {}, {}},
      {R"({"action":"dial_member","convid":8,"member_index":2,"call_type":1})", "null", {}, {"dial_member 8 2 1"}},
      // A conversation id is unsigned: the largest one stays itself, and
      // a negative one is no id.
      {R"({"action":"dial_member","convid":"18446744073709551615","member_index":2})", "null", {},
       {"dial_member 18446744073709551615 2 0"}},
      {R"({"action":"dial_member","convid":-9,"member_index":2})",
       R"({"error_code":4,"error_message":"Missing argument \"convid\" for action dial_member."})", {}, {}},
      {R"({"action":"dial_uri","uri":"quorvane:x@y"})", "null", {}, {"dial_uri quorvane:x@y 0"}},
      {R"({"action":"dial_vvm","call_type":9})",
       R"({"error_code":8,"error_message":"Invalid argument for action dial_vvm: invalid call_type."})", {}, {}},
  };
  // The rows leave the model and the double results unchanged, so their order does not matter
  // here.
  for (const row &r : rows) {
    outcome o = run(r.json);
    EXPECT_EQ(o.reply, r.reply) << r.json;
    EXPECT_EQ(o.requests, r.requests) << r.json;
    EXPECT_EQ(o.calls, r.calls) << r.json;
  }
  // Once the conferences are gone, value 1 has nothing to pick. That is an error of state and not
  // of the argument, hence 7 and not 8, and the controller must not be called.
  model_reset_scheduled_conferences();
  outcome none = run(R"({"action":"dial","scheduled_conference":1})");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.reply,
            R"({"error_code":7,"error_message":"Invalid state for action dial: no scheduled conference to join."})");
  EXPECT_TRUE(none.calls.empty());
}

// Walks the four endings of action_call_dial_result: a new call's id, success without an id, no
// connection, and any other error with its text in the message.
TEST_F(CallActions, ADialThroughTheControllerAnswersItsNewCallOrItsError) {
  struct row {
    error_code result;
    uint32_t local_id;
    std::string reply;
    int status;
  } rows[] = {
      {ERROR_SUCCESS, 7, "7", 200},
      {ERROR_SUCCESS, 0, "null", 200},
      {ERROR_NOT_CONNECTED, 0, PBX_FAILURE, 500},
      {ERROR_OUT_OF_MEMORY, 0, R"({"error_code":1,"error_message":"Unknown error (error: [4]Out of memory)."})", 500},
  };
  for (const row &r : rows) {
    // Three different dial actions must end alike for the same controller result, so each row is
    // run through all of them.
    for (const char *json : {R"({"action":"dial","recent":1})", R"({"action":"dial_vvm"})",
                             R"({"action":"dial_uri","uri":"hollin:1"})"}) {
      // Set before run(), since the double hands out these values while the action is running.
      double_result = r.result;
      double_local_id = r.local_id;
      outcome o = run(json);
      EXPECT_EQ(o.reply, r.reply) << json;
      EXPECT_EQ(o.status, r.status) << json;
    }
  }
}

// In a call the action plays one tone, for the last key it recognises, and sends no DIGIT request.
// In the held state it sends the digits first and, as that fails here, plays nothing.
TEST_F(CallActions, KeypadPlaysTheLastKeyAndSendsDigitsOnlyOutsideACall) {
  model_call_t *call = active(1, 101, CALL_STATE_INCALL);
  outcome in_call = run(R"({"action":"keypad","digits":"12#"})");
  EXPECT_EQ(in_call.reply, "null");
  EXPECT_TRUE(in_call.requests.empty());
  EXPECT_EQ(in_call.calls, strings{"keypad 0xFF0B in_call"});
  // The trailing x is no key and is skipped, so 4 is the last one and gives 0xFF04. With "ab"
  // there is no key at all and nothing is played.
  EXPECT_EQ(run(R"({"action":"keypad","digits":"*4x"})").calls, strings{"keypad 0xFF04 in_call"});
  EXPECT_EQ(run(R"({"action":"keypad","digits":"ab"})").calls, strings{});
  // The model holds this same call object, so the change is seen by the next run without adding a
  // new call.
  call->evsip_state = CALL_STATE_HELD;
  outcome held = run(R"({"action":"keypad","digits":"12#"})");
  // Unlike a dialled number, these digits have no extra closing value: the 35 is the '#' that was
  // typed.
  EXPECT_EQ(held.requests, strings{"DIGIT (key=0x317, val=0) (key=0x600, val=49) (key=0x600, val=50) (key=0x600, "
                                   "val=35)"});
  // Unsent digits are not played.
  EXPECT_EQ(held.reply, PBX_FAILURE);
  EXPECT_TRUE(held.calls.empty());
  // Here 256 digits are refused as a bad argument, as is a missing digits argument, both with
  // status 400.
  EXPECT_EQ(run(R"({"action":"keypad","digits":")" + std::string(256, '1') + "\"}").status, 400);
  EXPECT_EQ(run(R"({"action":"keypad"})").status, 400);
}

// Shows what each action asks of the active call before it sends anything. Hold, transfer and
// conference need the in-call state and their own permission bit, and resume needs a held call.
TEST_F(CallActions, StateChecksComeBeforeAnyRequest) {
  model_call_t *call = active(1, 101, CALL_STATE_INCALL);
  struct row {
    // The number in brackets in a reply is the state: 4 in a call, 5 held, 6 ringing. Rows with
    // the right bit but the wrong state expect the state message. The start_transfer row with only
    // the hold bit shows that another action's permission does not help.
    uint32_t state, permitted;
    const char *json;
    std::string reply;
    // Requests name the call by its service id, 101, not by the local id 1. The rows from
    // change_call_type onwards have no permission bit and still send, so those actions do not
    // depend on one.
    strings requests;
  } rows[] = {
      {CALL_STATE_INCALL, 0, R"({"action":"hold"})",
       R"({"error_code":7,"error_message":"Invalid state for action hold: active call cannot be held."})", {}},
      {CALL_STATE_RINGING, CALL_PERMITTED_HOLD, R"({"action":"hold"})",
       R"({"error_code":7,"error_message":"Invalid state for action hold: active call in inappropriate state to hold [6]."})",
       {}},
      {CALL_STATE_INCALL, CALL_PERMITTED_HOLD, R"({"action":"hold"})", PBX_FAILURE, {"HOLD (key=0x301, val=101)"}},
      {CALL_STATE_INCALL, 0, R"({"action":"resume"})",
       R"({"error_code":7,"error_message":"Invalid state for action resume: active call is not currently on hold [4]."})",
       {}},
      {CALL_STATE_HELD, 0, R"({"action":"resume"})", PBX_FAILURE, {"RESUME (key=0x301, val=101)"}},
      {CALL_STATE_INCALL, CALL_PERMITTED_HOLD, R"({"action":"start_transfer"})",
       R"({"error_code":7,"error_message":"Invalid state for action start_transfer: active call cannot be transferred."})",
       {}},
      {CALL_STATE_HELD, CALL_PERMITTED_TRANSFER, R"({"action":"start_transfer"})",
       R"({"error_code":7,"error_message":"Invalid state for action start_transfer: active call in inappropriate state to transfer [5]."})",
       {}},
      {CALL_STATE_INCALL, CALL_PERMITTED_TRANSFER, R"({"action":"start_transfer"})", PBX_FAILURE,
       {"STARTTRANS (key=0x301, val=101)"}},
      {CALL_STATE_INCALL, 0, R"({"action":"create_conference"})",
       R"({"error_code":7,"error_message":"Invalid state for action create_conference: active call cannot be promoted to conference."})",
       {}},
      {CALL_STATE_HELD, CALL_PERMITTED_CONFERENCE, R"({"action":"create_conference"})",
       R"({"error_code":7,"error_message":"Invalid state for action create_conference: active call in inappropriate state to conference [5]."})",
       {}},
      {CALL_STATE_INCALL, CALL_PERMITTED_CONFERENCE, R"({"action":"create_conference"})", PBX_FAILURE,
       {"STARTCONF (key=0x301, val=101)"}},
      {CALL_STATE_INCALL, 0, R"({"action":"change_call_type","call_type":1})", PBX_FAILURE,
       {"SET_CALL_TYPE (key=0x301, val=101) (key=0x317, val=1)"}},
      {CALL_STATE_INCALL, 0, R"({"action":"complete_transfer"})", PBX_FAILURE, {"TRANSFER (key=0x301, val=101)"}},
      {CALL_STATE_INCALL, 0, R"({"action":"home"})", PBX_FAILURE, {"HOME"}},
      {CALL_STATE_INCALL, 0, R"({"action":"change_mailbox_greeting"})", PBX_FAILURE, {"CHANGE_MAILBOX_GREETING"}},
  };
  for (const row &r : rows) {
    // Both fields are written for each row because all rows share one call and would otherwise
    // inherit the values of the row before.
    call->evsip_state = r.state;
    call->permitted_actions = r.permitted;
    outcome o = run(r.json);
    EXPECT_EQ(o.reply, r.reply) << r.json << " state " << r.state;
    EXPECT_EQ(o.requests, r.requests) << r.json << " state " << r.state;
  }
}

// The action must check both calls and the call type before it hangs up. Otherwise a bad second
// argument would end the first call and answer nothing.
TEST_F(CallActions, HangupAndAnswerEndsNothingWhenAnyCheckFails) {
  test_call(1, 101, CALL_STATE_INCALL);
  // Kept in a pointer so that its state can be compared after the action has run.
  model_call_t *ringing = test_call(2, 102, CALL_STATE_RINGING);
  // The row with 4294967298 is 2^32 + 2, which must not pass for call 2. The row with the ids
  // swapped names two real calls but is refused, as the one to answer is in state 4 and not
  // ringing.
  struct row {
    const char *json;
    std::string reply;
  } rows[] = {
      {R"({"action":"hangup_and_answer","hangup":9,"answer":2})",
       R"({"error_code":8,"error_message":"Invalid argument for action hangup_and_answer: callid 9 (hangup) does not match any current call."})"},
      {R"({"action":"hangup_and_answer","hangup":1,"answer":4294967298})",
       R"({"error_code":8,"error_message":"Invalid argument for action hangup_and_answer: callid 4294967298 (answer) does not match any current call."})"},
      {R"({"action":"hangup_and_answer","hangup":2,"answer":1})",
       R"({"error_code":8,"error_message":"Invalid argument for action hangup_and_answer: callid 1 (answer) is not in STATE_RINGING, state = 4."})"},
      // The call type is checked before the first call is hung up.
      {R"({"action":"hangup_and_answer","hangup":1,"answer":2,"call_type":7})",
       R"({"error_code":8,"error_message":"Invalid argument for action hangup_and_answer: invalid call_type."})"},
      {R"({"action":"hangup_and_answer","answer":2})",
       R"({"error_code":4,"error_message":"Missing argument \"hangup\" for action hangup_and_answer."})"},
  };
  for (const row &r : rows) {
    outcome o = run(r.json);
    EXPECT_EQ(o.reply, r.reply) << r.json;
    // Both traces must be empty: the hangup goes through the controller and the answer through a
    // request, so checking one of them would miss half of a partly done action.
    EXPECT_TRUE(o.calls.empty()) << r.json;
    EXPECT_TRUE(o.requests.empty()) << r.json;
  }
  outcome o = run(R"({"action":"hangup_and_answer","hangup":1,"answer":2,"call_type":1})");
  // The controller takes the local id 1, while the request on the next line carries the service id
  // 102.
  EXPECT_EQ(o.calls, strings{"hangup 1 hide"});
  EXPECT_EQ(o.requests, strings{"ANSWER (key=0x301, val=102) (key=0x317, val=1)"});
  // The action only asks for the answer. The state in the model is still ringing afterwards, as
  // this request was not sent.
  EXPECT_EQ(ringing->evsip_state, CALL_STATE_RINGING);
}

// Follows action_call_in_conference through the actions. Outside a conference add_to_conference
// sends CONFERENCE, inside one ADD_PARTICIPANT, while locking, ending and changing the layout do
// nothing outside and reply "null".
TEST_F(CallActions, ConferenceRequestsFollowTheCallsConferenceState) {
  model_call_t *call = active(1, 101, CALL_STATE_INCALL);
  model_new_participant(call, 7);
  struct row {
    // Either field can make the call a conference: state 1 with id 55 does, and so does state 9,
    // which is not among the plain states. CONF_STATE_TRANSFER with id 0 does not, so
    // end_conference sends nothing there.
    uint32_t conf_state, conference_id;
    std::string json;
    std::string reply;
    // Layouts 4 and -1 are refused before any request is tried, while 2 goes out as the value
    // under key 0x316. Muting everyone is tried even in state 1, where the call is in no
    // conference.
    strings requests;
  } rows[] = {
      {1, 0, R"({"action":"add_to_conference"})", PBX_FAILURE, {"CONFERENCE (key=0x301, val=101)"}},
      {CONF_STATE_CONFERENCE, 0, R"({"action":"add_to_conference"})", PBX_FAILURE,
       {"ADD_PARTICIPANT (key=0x301, val=101)"}},
      {1, 55, R"({"action":"add_to_conference"})", PBX_FAILURE, {"ADD_PARTICIPANT (key=0x301, val=101)"}},
      {9, 0, R"({"action":"add_to_conference"})", PBX_FAILURE, {"ADD_PARTICIPANT (key=0x301, val=101)"}},
      {1, 0, R"({"action":"lock_conference"})", "null", {}},
      {CONF_STATE_TRANSFER, 0, R"({"action":"end_conference"})", "null", {}},
      {CONF_STATE_CONFERENCE, 0, R"({"action":"lock_conference"})", PBX_FAILURE,
       {"CONFERENCE_BUTTON (key=0x301, val=101) (key=0x315, val=0) (key=0x316, val=1)"}},
      {CONF_STATE_CONFERENCE, 0, R"({"action":"end_conference"})", PBX_FAILURE,
       {"CONFERENCE_BUTTON (key=0x301, val=101) (key=0x315, val=1) (key=0x316, val=1)"}},
      {1, 0, R"({"action":"change_layout","layout":2})", "null", {}},
      {CONF_STATE_CONFERENCE, 0, R"({"action":"change_layout","layout":4})",
       R"({"error_code":8,"error_message":"Invalid argument for action change_layout: unknown layout 4."})", {}},
      {CONF_STATE_CONFERENCE, 0, R"({"action":"change_layout","layout":-1})",
       R"({"error_code":8,"error_message":"Invalid argument for action change_layout: unknown layout -1."})", {}},
      {CONF_STATE_CONFERENCE, 0, R"({"action":"change_layout","layout":2})", PBX_FAILURE,
       {"CONFERENCE_BUTTON (key=0x301, val=101) (key=0x315, val=4) (key=0x316, val=2)"}},
      // The request's fate is not checked.
      {1, 0, R"({"action":"mute_all"})", "null",
       {"CONFERENCE_BUTTON (key=0x301, val=101) (key=0x315, val=3) (key=0x316, val=1)"}},
      {1, 0, R"({"action":"unmute_all"})", "null",
       {"CONFERENCE_BUTTON (key=0x301, val=101) (key=0x315, val=3) (key=0x316, val=0)"}},
  };
  for (const row &r : rows) {
    // Both fields are set together, since a conference_id left over from an earlier row would turn
    // a plain state into a conference.
    call->conf_state = r.conf_state;
    call->conference_id = r.conference_id;
    outcome o = run(r.json);
    EXPECT_EQ(o.reply, r.reply) << r.json << " cstate " << r.conf_state;
    EXPECT_EQ(o.requests, r.requests) << r.json << " cstate " << r.conf_state;
  }
  // The last row left conference_id at 0, so with state 1 the call is outside a conference. Only
  // the log line is checked, which is why the outcome carries the full log.
  call->conf_state = 1;
  EXPECT_TRUE(logged(run(R"({"action":"unlock_conference"})").lines, "UNLOCK_CONFERENCE 101"));
}

// A participant is looked up in the selected call by the full 64-bit partid, so an id that merely
// ends in the same 32 bits is refused instead of removing the wrong person.
TEST_F(CallActions, ParticipantsAreFoundByTheirWholeId) {
  model_call_t *call = active(1, 101, CALL_STATE_INCALL);
  model_new_participant(call, 7);
  // The id 101 is the call's own service id. Unmuting and make_presenter accept it, while muting
  // looks for a participant of that number and finds none. The presenter actions also insist on a
  // callid, though a call is active.
  struct row {
    std::string json;
    std::string reply;
    // A request holds the call's service id under key 0x301 and the participant under 0x401. The
    // call is given in the JSON by its local id, so callid 1 becomes 101 here.
    strings requests;
  } rows[] = {
      {R"({"action":"mute_participant","partid":7})", PBX_FAILURE,
       {"MUTE_PARTICIPANT (key=0x301, val=101) (key=0x401, val=7)"}},
      {R"({"action":"kick_participant","partid":7})", PBX_FAILURE,
       {"KICK (key=0x301, val=101) (key=0x401, val=7)"}},
      // 2^32 + 7 is not participant 7.
      {R"({"action":"kick_participant","partid":4294967303})",
       R"({"error_code":8,"error_message":"Invalid argument for action kick_participant: partid 4294967303 does not match any participant in call 101."})",
       {}},
      {R"({"action":"mute_participant","partid":101})",
       R"({"error_code":8,"error_message":"Invalid argument for action mute_participant: partid 101 does not match any participant in call 101."})",
       {}},
      // The call's own id stands for the endpoint itself.
      {R"({"action":"unmute_participant","partid":101})", PBX_FAILURE,
       {"UNMUTE_PARTICIPANT (key=0x301, val=101) (key=0x401, val=101)"}},
      {R"({"action":"unmute_participant"})",
       R"({"error_code":4,"error_message":"Missing argument \"partid\" for action unmute_participant."})", {}},
      // The call is checked first.
      {R"({"action":"mute_participant","callid":9})",
       R"({"error_code":8,"error_message":"Invalid argument for action mute_participant: callid 9 does not match any current call."})",
       {}},
      {R"({"action":"make_presenter","partid":7})",
       R"({"error_code":4,"error_message":"Missing argument \"callid\" for action make_presenter."})", {}},
      {R"({"action":"make_presenter","callid":1,"partid":101})", PBX_FAILURE,
       {"UNKNOWN (key=0x301, val=101) (key=0x401, val=101)"}},
      {R"({"action":"unmake_presenter","callid":8,"partid":7})",
       R"({"error_code":8,"error_message":"Invalid argument for action unmake_presenter: callid 8 does not match any current call."})",
       {}},
  };
  for (const row &r : rows) {
    outcome o = run(r.json);
    EXPECT_EQ(o.reply, r.reply) << r.json;
    EXPECT_EQ(o.requests, r.requests) << r.json;
  }
}

// recording_state decides which of the two actions is allowed. In state 3 starting is refused and
// stopping is sent, and in state 2 it is the other way round.
TEST_F(CallActions, RecordingNeedsItsAvailability) {
  model_call_t *call = active(1, 101, CALL_STATE_INCALL);
  // The same number comes back in brackets in the refusal, which ties the message to the state
  // that caused it.
  call->recording_state = 3;
  EXPECT_EQ(run(R"({"action":"start_recording"})").reply,
            R"({"error_code":7,"error_message":"Invalid state for action start_recording: Start record is not available [3]."})");
  EXPECT_EQ(run(R"({"action":"stop_recording"})").requests, strings{"MEDIA_RECORD_STOP (key=0x301, val=101)"});
  // Changed on the live call between runs, so the two checks below see the opposite answers for
  // the same call.
  call->recording_state = 2;
  EXPECT_EQ(run(R"({"action":"start_recording"})").requests, strings{"MEDIA_RECORD_START (key=0x301, val=101)"});
  EXPECT_EQ(run(R"({"action":"stop_recording"})").status, 409);
}

}  // namespace
