// The calls controller against a wrapped service: dials, local states,
// deadlines, hang-up, reject and ignore, and what the service reports.
#include "phone/common/controller/controller_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/controller_calls_test_support.h"
#include "tests/support/test_clock.h"

using namespace controller_test;

namespace {

// Wide model text as a plain string, so that tests can compare it with literals.
std::string text(const qz_wchar *w) {
  char out[1024];
  qz_wcstombs(out, w, sizeof out);
  return out;
}

// One message loop serves the whole suite, while the calls, the flags and the controller start
// afresh for each test. The flags connected, cached_credentials and sends_succeed steer the
// wrapped functions, and events holds what those recorded.
class Calls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log();
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
  }
  static void TearDownTestSuite() { ploop_destroy(); }
  void SetUp() override {
    // Calls left by the previous test would still take up slots and could make busy() true.
    model_reset_calls();
    model_get_phone()->media_tone = 0;
    // Start values: offline, credentials cached, requests succeed. A plain dial therefore begins
    // in WAITING_TO_CONNECT.
    connected = false;
    cached_credentials = true;
    sends_succeed = true;
    ASSERT_TRUE(controller_calls_create(ploop_get(), ploop_message_queue_get()));
    // Drops what creating the controller recorded, so each test counts from zero.
    events.clear();
    log().take();
  }
  void TearDown() override { controller_calls_destroy(); }

  // The connection comes or goes as the signalling connection posts it.
  void connection(bool up) {
    // Set before the message is handled, because controller_calls_process_dial_intent asks the
    // wrapped connection state again.
    connected = up;
    ploop_message_post_i(PMSG_EVSIP_CONNECTED, up ? 1 : 0);
    ploop_next();
  }
  // A call the service reports, already in local state NORMAL.
  model_call_t *service_call(uint32_t id, uint32_t evsip_state) {
    model_call_t *call = model_new_call(id);
    // Set before the push, so the controller sees the call as the service would report it.
    call->evsip_state = evsip_state;
    EXPECT_EQ(controller_calls_pushed(id), ERROR_SUCCESS);
    return call;
  }
  uint32_t state_of(uint32_t local_id) {
    model_call_t *call = model_find_local_call(local_id);
    // 99 stands for a call that is gone, so a comparison fails instead of reading through null.
    return call ? call->local_state : 99;
  }
};

// Pins the two container keys as well: 2837 must be DIAL_KEY_NUMBER and 2847 DIAL_KEY_URI. The
// "ftp" row shows an unsupported prefix falling through to the general URI pattern, and "42a"
// shows that one letter turns a number into a URI.
TEST_F(Calls, UrisParseByThreePatterns) {
  struct row {
    const char *uri;
    error_code err;
    uint32_t key;
    const char *text;
  } rows[] = {
      {"quorvane://join/123", ERROR_SUCCESS, 2837, "123"},
      {"quorvane://int/77", ERROR_SUCCESS, 2837, "77"},
      {"quorvane://call/bea@example.org", ERROR_SUCCESS, 2847, "bea@example.org"},
      {"quorvane://sip/1234", ERROR_SUCCESS, 2847, "sip:1234"},
      {"quorvane://h323/10.0.0.1", ERROR_SUCCESS, 2847, "h323:10.0.0.1"},
      {"quorvane://lync/a/b", ERROR_SUCCESS, 2847, "lync:a/b"},
      {"hollin://42", ERROR_SUCCESS, 2837, "42"},
      {"quorvane://42", ERROR_SUCCESS, 2837, "42"},
      {"quorvane://ftp/x", ERROR_SUCCESS, 2847, "ftp/x"},
      {"hollin://42a", ERROR_SUCCESS, 2847, "42a"},
      {"quorvane:42", ERROR_SYNTAX, 0, ""},
      {"quorvane://", ERROR_SYNTAX, 0, ""},
      {"", ERROR_SYNTAX, 0, ""},
  };
  for (const row &r : rows) {
    // Zeroed for each row, so the key 0 and empty text of the failing rows prove that the parser
    // wrote nothing.
    dial_intent d = {};
    EXPECT_EQ(controller_calls_parse_quorvane_uri(r.uri, &d), r.err) << r.uri;
    EXPECT_EQ(d.container_key, r.key) << r.uri;
    EXPECT_EQ(text(d.text), r.text) << r.uri;
  }
  EXPECT_TRUE(log().has("unsupported dial uri prefix: ftp"));
  EXPECT_TRUE(log().has("Invalid quorvane URI: \"quorvane:42\""));
}

// Follows one dial from placeholder to established call: WAITING_TO_CONNECT while offline,
// REQUESTED once connected, NORMAL when the service reports the call.
TEST_F(Calls, DialFromIdleWaitsForTheConnectionThenIsRequested) {
  uint32_t id = 0;
  ASSERT_EQ(controller_calls_dial_uri("quorvane://sip/1234", 2, &id), ERROR_SUCCESS);
  ASSERT_NE(id, 0u);
  model_call_t *call = model_find_local_call(id);
  ASSERT_NE(call, nullptr);
  // The placeholder has no id from the service yet; the log line below prints the same value as
  // 4294967295.
  EXPECT_EQ(call->evsip_id, 0xFFFFFFFFu);
  EXPECT_EQ(call->local_state, CALL_LOCAL_STATE_WAITING_TO_CONNECT);
  // The deadline is 20 seconds after the dial. This test runs on the real clock, hence the
  // tolerance of 2 seconds.
  EXPECT_NEAR(static_cast<double>(call->local_state_deadline - time_internal_clock()),
              static_cast<double>(qz_dur_from_secs(20)), static_cast<double>(qz_dur_from_secs(2)));
  EXPECT_EQ(controller_calls_dial_intent()->local_id, id);
  EXPECT_EQ(count("dial_uri"), 0);
  EXPECT_TRUE(log().has("Call (id:4294967295/local:" + std::to_string(id) +
                        ") local state transition: NEW -> WAITING_TO_CONNECT"));

  connection(true);
  // Key, text, call type and local id, in the order in which the wrap writes them.
  EXPECT_EQ(count("dial_uri 2847 sip:1234 2 " + std::to_string(id)), 1);
  EXPECT_EQ(call->local_state, CALL_LOCAL_STATE_REQUESTED);
  // A requested call has no deadline, and zero stands for none.
  EXPECT_EQ(call->local_state_deadline, 0);
  EXPECT_EQ(controller_calls_dial_intent()->local_id, 0u);
  EXPECT_GE(count("push 3"), 2);

  // The service's call takes over the placeholder, as the parser hands it on.
  model_delete_local_call(id);
  // The parser does not run here, so its work is done by hand: a record with the service's id 101
  // takes on the placeholder's local id and state.
  model_call_t *real = model_new_call(101);
  real->local_id = id;
  real->local_state = CALL_LOCAL_STATE_REQUESTED;
  EXPECT_EQ(controller_calls_pushed(101), ERROR_SUCCESS);
  EXPECT_EQ(real->local_state, CALL_LOCAL_STATE_NORMAL);
  EXPECT_EQ(controller_calls_pushed(101), ERROR_SUCCESS);  // NORMAL stays
  // No call has the service id 55.
  EXPECT_EQ(controller_calls_pushed(55), ERROR_NOT_FOUND);
}

TEST_F(Calls, EveryKindOfDialIsSentWithItsIntentId) {
  // With the connection up each dial is sent before the function returns, so the request can be
  // checked at once.
  connected = true;
  model_phone_number_t number = {};
  number.type = 2842;
  qz_mbstowcs(number.number, "+44 20 7946 0001", MODEL_TEXT_LEN);
  uint32_t id = 0;
  const qz_wchar wide[] = {'9', '0', '0', 0};
  // Each REQUESTED placeholder would stay: the pool is emptied between dials.
  auto fresh = [] { model_reset_calls(); };
  ASSERT_EQ(controller_calls_dial_vvm(&id), ERROR_SUCCESS);
  EXPECT_EQ(count("dial_vvm " + std::to_string(id)), 1);
  fresh();
  ASSERT_EQ(controller_calls_dial_member(0x1122334455ull, 3, 1, &id), ERROR_SUCCESS);
  // 0x1122334455 is 73588229205 and needs more than 32 bits, so a conversation id cut short on its
  // way through the intent would show here.
  EXPECT_EQ(count("dial_member 73588229205 3 1 " + std::to_string(id)), 1);
  fresh();
  ASSERT_EQ(controller_calls_dial_recent(4, 1, &id), ERROR_SUCCESS);
  // The third number is CONTROLLER_PBX_NO_LIST, which the controller adds itself.
  EXPECT_EQ(count("dial_recent 4 1 4294967295 " + std::to_string(id)), 1);
  ASSERT_EQ(controller_calls_dial_conf_id(31, 2, &id), ERROR_SUCCESS);
  EXPECT_EQ(count("join 31 2 " + std::to_string(id)), 1);
  ASSERT_EQ(controller_calls_dial_contact(1, 9, &number, 2, &id), ERROR_SUCCESS);
  EXPECT_EQ(count("dial_contact 1 9 +44 20 7946 0001 2 " + std::to_string(id)), 1);
  // The recent, conference and contact dials since the last reset fill the pool. Their calls are
  // REQUESTED, which the cleanup does not free, so the next dial finds no record.
  EXPECT_EQ(model_get_call_count(), 3u);
  EXPECT_EQ(controller_calls_dial_vvm(&id), ERROR_INSUFFICIENT_RESOURCES);
  fresh();
  ASSERT_EQ(controller_calls_dial_string(wide, 2837, 1, &id), ERROR_SUCCESS);
  // The wide text arrives as given, with the caller's key and without any URI parsing.
  EXPECT_EQ(count("dial_uri 2837 900 1 " + std::to_string(id)), 1);
}

TEST_F(Calls, ASecondDialReplacesThePendingOne) {
  uint32_t first = 0, second = 0;
  ASSERT_EQ(controller_calls_dial_uri("hollin://42", 0, &first), ERROR_SUCCESS);
  ASSERT_EQ(controller_calls_dial_uri("hollin://43", 0, &second), ERROR_SUCCESS);
  EXPECT_NE(first, second);
  // The first placeholder went with its intent, so the two dials take up one slot.
  EXPECT_EQ(model_find_local_call(first), nullptr);
  EXPECT_EQ(model_get_call_count(), 1u);
  connection(true);
  // The first dial must not reach the service at all, not even ahead of the second.
  EXPECT_EQ(count("dial_uri"), 1);
  EXPECT_EQ(count("dial_uri 2837 43 0 " + std::to_string(second)), 1);
}

TEST_F(Calls, WithAnEstablishedCallTheDialGoesStraightToTheService) {
  connected = true;
  // This call is in local state NORMAL, which makes busy() true for the dials that follow.
  service_call(101, CALL_STATE_INCALL);
  // Preset to a nonzero value, so the zero checked below must have been written by the dial.
  uint32_t id = 99;
  EXPECT_EQ(controller_calls_dial_uri("quorvane://call/bo", 1, &id), ERROR_SUCCESS);
  EXPECT_EQ(id, 0u);
  // The trailing 0 is the local id: a direct dial has no placeholder to be matched with.
  EXPECT_EQ(count("dial_uri 2847 bo 1 0"), 1);
  EXPECT_EQ(model_get_call_count(), 1u);
  EXPECT_EQ(controller_calls_dial_vvm(&id), ERROR_SUCCESS);
  EXPECT_EQ(count("dial_vvm 0"), 1);
  sends_succeed = false;
  // A direct dial reports the failed send in its result. With a placeholder the same failure would
  // return success and show in the call's state.
  EXPECT_EQ(controller_calls_dial_recent(1, 1, &id), ERROR_NOT_CONNECTED);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(controller_calls_dial_intent()->local_id, 0u);
}

TEST_F(Calls, ADialThatCannotBeSentNeverConnects) {
  sends_succeed = false;
  connected = true;
  uint32_t id = 0;
  // The dial succeeds in making its local call; that the request failed is told by the state
  // alone.
  ASSERT_EQ(controller_calls_dial_conf_id(5, 0, &id), ERROR_SUCCESS);
  EXPECT_EQ(state_of(id), CALL_LOCAL_STATE_NEVER_CONNECTED);
  EXPECT_EQ(controller_calls_dial_intent()->local_id, 0u);
}

// Without a free call record the dial fails and leaves nothing pending: the
// next connection must not look for the missing call.
TEST_F(Calls, NoFreeCallClearsTheIntent) {
  // Fills every slot with REQUESTED calls. These neither count as busy nor get cleaned up, so the
  // dial takes the placeholder path and finds no room.
  for (uint32_t i = 1; i <= MODEL_MAX_CALLS; i++) {
    model_call_t *c = model_new_call(200 + i);
    c->local_id = 900 + i;
    c->local_state = CALL_LOCAL_STATE_REQUESTED;
  }
  uint32_t id = 7;
  EXPECT_EQ(controller_calls_dial_uri("hollin://42", 0, &id), ERROR_INSUFFICIENT_RESOURCES);
  // The 7 must be overwritten, so the caller is not left with an id that names no call.
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(controller_calls_dial_intent()->local_id, 0u);
  // Had the intent survived, this connection would run into the assertion in
  // controller_calls_process_dial_intent.
  connection(true);
  EXPECT_EQ(count("dial_uri"), 0);
}

TEST_F(Calls, HangUpByState) {
  model_call_t *call = service_call(101, CALL_STATE_INCALL);
  uint32_t id = call->local_id;
  model_get_phone()->active_call = call;
  model_call_t *child = service_call(102, CALL_STATE_HELD);
  // Makes the second call a child of the first, to show below that hanging up the parent frees the
  // child and makes it the active call.
  child->parent = call;
  EXPECT_EQ(controller_calls_hangup(id, false), ERROR_SUCCESS);
  EXPECT_EQ(call->local_state, CALL_LOCAL_STATE_ENDED_LOCAL);
  EXPECT_EQ(count("end 101"), 1);
  EXPECT_EQ(child->parent, nullptr);
  EXPECT_EQ(model_get_phone()->active_call, child);
  // Hanging up again hides it; a hidden call refuses.
  EXPECT_EQ(controller_calls_hangup(id, false), ERROR_SUCCESS);
  EXPECT_EQ(call->local_state, CALL_LOCAL_STATE_HIDDEN);
  EXPECT_EQ(controller_calls_hangup(id, false), ERROR_NOT_ALLOWED);
  EXPECT_TRUE(log().has("hangup not allowed in state HIDDEN"));
  EXPECT_EQ(controller_calls_hangup(4242, false), ERROR_NOT_FOUND);

  // Hide flag: straight to HIDDEN, with the end request.
  EXPECT_EQ(controller_calls_hangup(child->local_id, true), ERROR_SUCCESS);
  EXPECT_EQ(child->local_state, CALL_LOCAL_STATE_HIDDEN);
  EXPECT_EQ(count("end 102"), 1);

  // A ringing call is hidden without a request, and its tone stops.
  model_reset_calls();
  model_call_t *ringing = service_call(103, CALL_STATE_RINGING);
  model_get_phone()->active_call = ringing;
  model_get_phone()->media_tone = 4;
  // Clears the earlier requests, so the counts of "end" and "media" below belong to this hang-up.
  events.clear();
  EXPECT_EQ(controller_calls_hangup(ringing->local_id, false), ERROR_SUCCESS);
  EXPECT_EQ(ringing->local_state, CALL_LOCAL_STATE_HIDDEN);
  EXPECT_EQ(count("end"), 0);
  EXPECT_EQ(count("media"), 1);
  EXPECT_EQ(model_get_phone()->media_tone, 0u);
}

TEST_F(Calls, HangingUpARequestedCallIsRefusedAndChangesNothing) {
  connected = true;
  uint32_t id = 0;
  // The connection is up, so the dial is already at the service when the hang-up comes.
  ASSERT_EQ(controller_calls_dial_uri("hollin://42", 0, &id), ERROR_SUCCESS);
  ASSERT_EQ(state_of(id), CALL_LOCAL_STATE_REQUESTED);
  EXPECT_EQ(controller_calls_hangup(id, false), ERROR_NOT_ALLOWED);
  EXPECT_EQ(state_of(id), CALL_LOCAL_STATE_REQUESTED);
  EXPECT_TRUE(log().has("hangup not allowed in state REQUESTED"));
}

// A dial still waiting for provisioning has nothing at the service: hanging
// it up retires it (the table has no move out of that state but onwards).
TEST_F(Calls, HangingUpADialBeforeItIsRequestedRetiresIt) {
  // Without cached credentials the dial begins in WAITING_TO_PROVISION.
  cached_credentials = false;
  uint32_t id = 0;
  ASSERT_EQ(controller_calls_dial_uri("hollin://42", 0, &id), ERROR_SUCCESS);
  ASSERT_EQ(state_of(id), CALL_LOCAL_STATE_WAITING_TO_PROVISION);
  events.clear();
  EXPECT_EQ(controller_calls_hangup(id, false), ERROR_SUCCESS);
  // The record itself is deleted, not merely hidden, and the pending intent goes with it.
  EXPECT_EQ(model_find_local_call(id), nullptr);
  EXPECT_EQ(controller_calls_dial_intent()->local_id, 0u);
  EXPECT_EQ(count("push 3"), 1);
  // Checks that a cleared intent leaves the next connection nothing to send or to look up.
  connection(true);
  EXPECT_EQ(count("dial_uri"), 0);

  // A NEW call (the service's, before its push) is retired the same way.
  model_call_t *fresh = model_new_call(300);
  // Set by hand, since the hang-up finds calls by local id and this record was not pushed to the
  // controller.
  fresh->local_id = 77;
  EXPECT_EQ(controller_calls_hangup(77, false), ERROR_SUCCESS);
  EXPECT_EQ(model_find_call(300), nullptr);

  // A dial waiting to connect is hidden, which deletes it.
  cached_credentials = true;
  // The connection(true) above left the flag set; with it the dial would be sent at once instead
  // of waiting.
  connected = false;
  ASSERT_EQ(controller_calls_dial_uri("hollin://43", 0, &id), ERROR_SUCCESS);
  EXPECT_EQ(controller_calls_hangup(id, false), ERROR_SUCCESS);
  EXPECT_EQ(model_find_local_call(id), nullptr);
  EXPECT_EQ(controller_calls_dial_intent()->local_id, 0u);
}

TEST_F(Calls, ProvisioningMovesTheWaitingDialOn) {
  cached_credentials = false;
  uint32_t id = 0;
  ASSERT_EQ(controller_calls_dial_uri("hollin://42", 0, &id), ERROR_SUCCESS);
  // Connected before provisioning finished: the dial keeps waiting.
  connection(true);
  EXPECT_EQ(state_of(id), CALL_LOCAL_STATE_WAITING_TO_PROVISION);
  EXPECT_EQ(count("dial_uri"), 0);
  ploop_message_post_i(PMSG_PROVISIONING_FINISHED_STATE, 1);
  ploop_next();
  // The end of provisioning moves the call on by one state and sends nothing, although the
  // connection flag is already set.
  EXPECT_EQ(state_of(id), CALL_LOCAL_STATE_WAITING_TO_CONNECT);
  // It takes another connection message to send the waiting intent.
  connection(true);
  EXPECT_EQ(state_of(id), CALL_LOCAL_STATE_REQUESTED);
}

// A lost connection deletes a dial still waiting for provisioning: the
// intent goes with its call, so the next connection finds nothing to send.
TEST_F(Calls, TheIntentNeverOutlivesItsCall) {
  cached_credentials = false;
  uint32_t id = 0;
  ASSERT_EQ(controller_calls_dial_uri("hollin://42", 0, &id), ERROR_SUCCESS);
  // The flag is false already; the message is what makes the controller treat the connection as
  // lost.
  connection(false);
  EXPECT_EQ(model_find_local_call(id), nullptr);
  EXPECT_EQ(controller_calls_dial_intent()->local_id, 0u);
  connection(true);
  EXPECT_EQ(count("dial_uri"), 0);
}

TEST_F(Calls, RejectAndIgnore) {
  model_call_t *call = service_call(202, CALL_STATE_RINGING);
  model_get_phone()->active_call = call;
  // A nonzero tone, so that the zero below shows that ignoring the call stopped it.
  model_get_phone()->media_tone = 4;
  events.clear();
  EXPECT_EQ(controller_calls_ignore(call->local_id), ERROR_SUCCESS);
  EXPECT_EQ(call->ignored, 1u);
  EXPECT_EQ(model_get_phone()->media_tone, 0u);
  // Compares the whole list, so the order counts: the tone stops, the service is told, then the
  // state is pushed, and nothing else happens.
  EXPECT_EQ((std::vector<std::string>{"media", "ignore 202", "push 3"}), events);
  events.clear();
  // An ignored call can still be rejected, which hides it and sends a single request.
  EXPECT_EQ(controller_calls_reject(call->local_id), ERROR_SUCCESS);
  EXPECT_EQ(call->local_state, CALL_LOCAL_STATE_HIDDEN);
  EXPECT_EQ(count("reject 202"), 1);
  EXPECT_EQ(controller_calls_reject(4242), ERROR_NOT_FOUND);
  EXPECT_EQ(controller_calls_ignore(4242), ERROR_NOT_FOUND);
}

// What the service or the local API asks that the table does not allow is
// refused and logged; the process goes on.
TEST_F(Calls, MovesAskedFromOutsideThatTheTableForbidsAreRefused) {
  connected = true;
  uint32_t id = 0;
  ASSERT_EQ(controller_calls_dial_uri("hollin://42", 0, &id), ERROR_SUCCESS);
  // A refused move comes back as an error and a log line, where the same kind of mistake from
  // inside would be an assertion.
  EXPECT_EQ(controller_calls_reject(id), ERROR_NOT_ALLOWED);  // REQUESTED cannot be hidden
  EXPECT_EQ(state_of(id), CALL_LOCAL_STATE_REQUESTED);
  EXPECT_TRUE(log().has("local state transition REQUESTED -> HIDDEN refused"));

  model_call_t *call = service_call(101, CALL_STATE_INCALL);
  EXPECT_EQ(controller_calls_remove(101), ERROR_SUCCESS);
  // A call that was in progress is kept in ENDED_REMOTE when the service removes it, instead of
  // being deleted at once.
  EXPECT_EQ(call->local_state, CALL_LOCAL_STATE_ENDED_REMOTE);
  EXPECT_EQ(controller_calls_pushed(101), ERROR_NOT_ALLOWED);  // ENDED_REMOTE cannot become NORMAL
  EXPECT_EQ(call->local_state, CALL_LOCAL_STATE_ENDED_REMOTE);
  EXPECT_EQ(controller_calls_reject(call->local_id), ERROR_SUCCESS);  // ENDED_REMOTE -> HIDDEN deletes
  EXPECT_EQ(model_find_call(101), nullptr);

  // A second removal of a call already disconnected is refused too.
  model_call_t *gone = service_call(102, CALL_STATE_INCALL);
  connection(false);
  EXPECT_EQ(gone->local_state, CALL_LOCAL_STATE_DISCONNECTED);
  EXPECT_EQ(controller_calls_remove(102), ERROR_NOT_ALLOWED);
}

// The counterpart of the refused moves above: a direct controller_calls_advance_call counts as
// coming from inside. EXPECT_DEATH runs its statement in a child process, so the call here keeps
// its state for the second check.
TEST_F(Calls, IllegalMovesFromInsideAreAssertions) {
  model_call_t *call = model_new_call(5);
  call->local_state = CALL_LOCAL_STATE_WAITING_TO_PROVISION;
  EXPECT_DEATH(controller_calls_advance_call(call, CALL_LOCAL_STATE_REQUESTED),
               "Assert failed: to_state == CALL_LOCAL_STATE_WAITING_TO_CONNECT: ");
  EXPECT_DEATH(controller_calls_advance_call(call, CALL_LOCAL_STATE_WAITING_TO_PROVISION),
               "Assert failed: to_state != call->local_state: ");
}

TEST_F(Calls, TheServiceRemovesAndAnswers) {
  connected = true;
  // A call the service removes while it was not in a call is deleted; it
  // is no longer the active call.
  model_get_phone()->active_call = service_call(101, CALL_STATE_DIALING);
  EXPECT_EQ(controller_calls_remove(101), ERROR_SUCCESS);
  EXPECT_EQ(model_find_call(101), nullptr);
  EXPECT_EQ(model_get_phone()->active_call, nullptr);
  // Removing an id that is no longer there succeeds, unlike hanging up an unknown call, which
  // gives ERROR_NOT_FOUND.
  EXPECT_EQ(controller_calls_remove(101), ERROR_SUCCESS);
  // A failed contact result ends the requested call.
  uint32_t id = 0;
  ASSERT_EQ(controller_calls_dial_uri("hollin://42", 0, &id), ERROR_SUCCESS);
  // A contact result of 0 leaves the call as it is; the 2 below is a failure and ends it.
  EXPECT_EQ(controller_calls_respond(id, 0), ERROR_SUCCESS);
  EXPECT_EQ(state_of(id), CALL_LOCAL_STATE_REQUESTED);
  EXPECT_EQ(controller_calls_respond(id, 2), ERROR_SUCCESS);
  EXPECT_EQ(state_of(id), CALL_LOCAL_STATE_ENDED_REMOTE);
  EXPECT_TRUE(log().has("Failed local call (" + std::to_string(id) + "), CONTACT_RESULT = 2"));
  EXPECT_EQ(controller_calls_respond(0xFFFFFFFF, 0xFFFFFFFF), ERROR_NOT_FOUND);
  // Calls ended remotely give their slots back.
  controller_calls_cleanup_ended();
  // The placeholder sat in ENDED_REMOTE, one of the states that the cleanup frees.
  EXPECT_EQ(model_find_local_call(id), nullptr);
  EXPECT_TRUE(log().has("Cleaning up ended call (4294967295," + std::to_string(id) + ")"));
}

// Three calls, three outcomes: one in progress is kept as DISCONNECTED, one already hung up
// locally moves to ENDED_REMOTE, and a ringing one is deleted.
TEST_F(Calls, LosingTheConnectionDisconnectsEstablishedCalls) {
  model_call_t *up = service_call(101, CALL_STATE_INCALL);
  model_call_t *ringing = service_call(102, CALL_STATE_RINGING);
  model_call_t *ended = service_call(103, CALL_STATE_HELD);
  ASSERT_EQ(controller_calls_hangup(ended->local_id, false), ERROR_SUCCESS);
  // Read before the connection goes, as the record behind the pointer is deleted by then.
  uint32_t ringing_local = ringing->local_id;
  connection(false);
  EXPECT_EQ(up->local_state, CALL_LOCAL_STATE_DISCONNECTED);
  EXPECT_EQ(ended->local_state, CALL_LOCAL_STATE_ENDED_REMOTE);
  EXPECT_EQ(model_find_local_call(ringing_local), nullptr);
}

TEST_F(Calls, DeadlinesRetireCallsInTurn) {
  // Replaces the real clock, so deadlines can be hit to the millisecond without waiting.
  internal_test_clock clock;
  model_call_t *a = service_call(101, CALL_STATE_INCALL);
  model_call_t *b = service_call(102, CALL_STATE_INCALL);
  ASSERT_EQ(controller_calls_remove(101), ERROR_SUCCESS);       // ENDED_REMOTE: 3 s
  ASSERT_EQ(controller_calls_hangup(b->local_id, false), ERROR_SUCCESS);  // ENDED_LOCAL: 1 s
  EXPECT_EQ(a->local_state_deadline, clock.now + qz_dur_from_secs(3));
  // One millisecond short of the second that ENDED_LOCAL lasts, so nothing may move yet.
  clock.advance(qz_dur_from_ms(999));
  ploop_next();
  EXPECT_EQ(b->local_state, CALL_LOCAL_STATE_ENDED_LOCAL);
  clock.advance(qz_dur_from_ms(1));
  ploop_next();
  EXPECT_EQ(b->local_state, CALL_LOCAL_STATE_HIDDEN);
  // HIDDEN has no deadline of its own here, so the timer leaves this call alone from now on.
  EXPECT_EQ(b->local_state_deadline, 0);
  EXPECT_NE(model_find_call(101), nullptr);
  // 999 ms, 1 ms and 2 s add up to the 3 seconds of ENDED_REMOTE, so the first call expires now.
  clock.advance(qz_dur_from_secs(2));
  ploop_next();
  EXPECT_EQ(model_find_call(101), nullptr);
  EXPECT_TRUE(log().has("Call (id:101/local:" ));
  EXPECT_TRUE(log().has("ENDED_REMOTE -> EXPIRED"));
  // A dial that is not connected within 20 s never connects, then goes.
  model_reset_calls();
  uint32_t id = 0;
  ASSERT_EQ(controller_calls_dial_uri("hollin://42", 0, &id), ERROR_SUCCESS);
  // Exactly the waiting time of a dial; the connection stays down throughout.
  clock.advance(qz_dur_from_secs(20));
  ploop_next();
  EXPECT_EQ(state_of(id), CALL_LOCAL_STATE_NEVER_CONNECTED);
  EXPECT_EQ(controller_calls_dial_intent()->local_id, 0u);
  // NEVER_CONNECTED lasts at most 5 seconds before the call is deleted.
  clock.advance(qz_dur_from_secs(5));
  ploop_next();
  EXPECT_EQ(model_find_local_call(id), nullptr);
  EXPECT_TRUE(log().has("NEVER_CONNECTED -> EXPIRED"));
}

}  // namespace
