// The real core against the stand-in service: what the service tells it
// about itself, its calls, their media and the user's meetings reaches the
// phone model, as the core's own log of each container shows.
#include <string>
#include <vector>

#include "tests/support/signalling_fixture.h"

namespace {

// Runs the core against a service started with named scenarios and judges it by its log alone.
// Each test calls run() first, which starts both processes, then expect_logged(), which polls the
// core's output until the wanted texts have appeared. Tests that also rule out error lines do so
// after that wait, because a text's absence means little before the core has handled the scenario.
// Texts match as substrings in whatever order they were logged.
class CallItems : public SignallingFixture {
 protected:
  // The service with the scenarios, then the core against it.
  void run(const std::vector<std::string> &scenarios) {
    std::vector<std::string> args;
    // Each scenario gets its own flag, so {"meetings"} becomes --calls-scenario meetings, and an
    // empty list adds no arguments at all.
    for (const std::string &s : scenarios) args.insert(args.end(), {"--calls-scenario", s});
    // The service has to be up first, since the core is given its address.
    Service service = start_service(args);
    start_core(service.address, service, {"--debug", "ALL=3"});
  }

  // Waits until the core has logged every text; fails after the deadline.
  void expect_logged(const std::vector<std::string> &texts, int seconds = 60) {
    // A working copy that shrinks as texts turn up, so after a timeout it holds just those never
    // seen.
    std::vector<std::string> missing = texts;
    auto all_logged = [&] {
      std::string log = out();
      // A text found once is dropped and not searched for again, so later polls look only for the
      // rest. Two equal texts would both be satisfied by a single log line.
      std::erase_if(missing, [&](const std::string &t) { return log.find(t) != std::string::npos; });
      return missing.empty();
    };
    // ADD_FAILURE does not end the test, so every missing text is reported and the caller's
    // remaining checks still run.
    if (!wait_for(all_logged, seconds, "the core's log lines"))
      for (const std::string &t : missing) ADD_FAILURE() << "not logged: " << t;
  }
};

TEST_F(CallItems, RegistrationBringsCapabilitiesOwnerAndPrimaryLine) {
  run({});
  expect_logged({"PHONE_CAPABILITY_MASK_1: 0x00018004", "CAPABILITY_1_ENABLE_SMART_LAYOUTS: 1",
                 "OWNER: initials=AE colour=3368601",
                 "LINE: id=1 appearance=1 (NEW) label=\"Ada Example\" name=\"Ada Example\" number=\"1001\" primary=true state=1"});
  // One copy of the log, taken after the wait, serves both absence checks.
  std::string log = out();
  EXPECT_EQ(log.find("OWNER had invalid length"), std::string::npos);
  EXPECT_EQ(log.find("received before valid"), std::string::npos);
}

TEST_F(CallItems, OutgoingCallGoesThroughItsStatesWithABoldParticipant) {
  run({"outgoing_call"});
  // The first CALL text carries "(NEW)" between id and state, so "CALL: id=101 state=WAITING"
  // cannot match the creation line and needs a later update of the same call.
  expect_logged({"CALL: id=101 (NEW) state=DIALING label=\"Bea Example\" number=\"2002\" dialled=\"2002\" mode=NUMBER",
                 "CALL: id=101 state=WAITING", "CALL_PARTICIPANT: id=1 (NEW) state=WAITING name=\"Bea Example\" "
                 "number=\"2002\"",
                 "CALL_PARTICIPANT: id=1 state=INCALL name=\"Bea Example\"",
                 "CALL: id=101 state=INCALL start_time=1700000000", "PHONE_ACTIVE_CALL: 101"});
  std::string log = out();
  EXPECT_EQ(log.find("Invalid active call"), std::string::npos);
  EXPECT_EQ(log.find("CALL had invalid length"), std::string::npos);
  EXPECT_EQ(log.find("Failed to create a new"), std::string::npos);
}

TEST_F(CallItems, IncomingCallRingsWithItsCaller) {
  run({"incoming_call"});
  expect_logged({"CALL: id=202 (NEW) state=RINGING label=\"Cy Caller\" number=\"3003\"",
                 "CALL_PARTICIPANT: id=7 (NEW) state=RINGING name=\"Cy Caller\" number=\"3003\"",
                 "MEDIA_TONE: RINGING"});
}

TEST_F(CallItems, MediaStreamsReachTheModelWithoutTheirKeys) {
  run({"media_streams"});
  expect_logged({"MEDIA: device=0 type=1 dir=1 peer_ip=127.0.0.9 peer_port=60000 local_port=20000 codec=2 "
                 "config(48 bytes) aes_key",
                 "Audio stream (direction=TX) is a new stream with id",
                 "Audio stream (direction=RX) is a new stream with id",
                 "Video stream (direction=RX) is a new stream with id"});
  EXPECT_EQ(out().find("MEDIA was not updated"), std::string::npos);
  // The audio streams name a codec the core has.
  EXPECT_EQ(out().find("Invalid Audio"), std::string::npos);
}

TEST_F(CallItems, MeetingListKeepsCompleteMeetingsOnly) {
  run({"meetings"});
  // "conversation_id=4242" stands as a text of its own, so the match does not tie it to meeting
  // 32.
  expect_logged({"SCHEDULED_CONF: id=31 label=\"Standup\" start_time=1900000000 end_time=1900000900",
                 "SCHEDULED_CONF: id=32 label=\"Review\"", "conversation_id=4242",
                 "SCHEDULED_CONF: id=33 label=\"No times\"", "Incomplete SCHEDULED_CONF",
                 "MEET_ME: id=1 label=\"Ada's room\" number=\"8001\" participants=2",
                 "PHONE_SCHEDULED_CONF_URL: https://meet.example/list",
                 "PHONE_SUPPORT_URL is not an http or https URL: not opened"});
}

TEST_F(CallItems, MalformedContainersAreDroppedAndTheMessageGoesOn) {
  run({"malformed"});
  // The list mixes complaints with valid items such as call 303 and PHONE_ID, so rejecting bad
  // containers is not enough to pass: good ones must get through too.
  expect_logged({"Key 0x306 received before valid CALL_ID", "Key 0x304 received before valid CALL_ID",
                 "Key 0x2C2 received before valid SCHEDULED_CONF_ID", "Key 0x207 received before valid LINE_ID",
                 "Key 0x502 received before valid MEDIA_DEVICE_ID", "CALL: id=303 (NEW) state=INCALL",
                 "CALL had invalid length (36, extra=60)", "PHONE_ID: 4711"});
  std::string log = out();
  // The connection stays up.
  EXPECT_EQ(log.find("Disconnected from the PBX"), std::string::npos);
}

}  // namespace
