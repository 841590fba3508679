/*
 * Drives the long-poll through whole "state" requests: a first step() either finishes the action
 * or leaves it paused, and a push followed by state_update_poll, a cancellation or a
 * "state_update" action sets it running so that a second step() yields the reply. Registry,
 * counter and waiting list are shared by all tests in the process, so expectations are relative to
 * counter_now(). Waiters are stepped to their end because that second run is what takes them off
 * the shared list.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "phone/action/action_state.h"
#include "tests/support/action_test_support.h"

namespace {

// The global counter, above 0 so that a request for it waits.
int64_t counter_now() {
  // A request with counter 0 is answered at once, so a fresh process first needs one forced update
  // to bring the counter to 1.
  if (action_state_global_counter_get() == 0) {
    test_action force(R"({"action": "state_update"})");
    force.step();
  }
  return action_state_global_counter_get();
}

// Runs one step only, so a request that has to wait comes back paused. Without a "requester" it is
// anonymous and never counts as a duplicate.
std::unique_ptr<test_action> poll(const std::string &args, int32_t source = ACTION_SOURCE_LOOPBACK,
                                  uint64_t source_id = 1) {
  auto t = std::make_unique<test_action>(R"({"action": "state", )" + args + "}", source, source_id);
  t->step();
  return t;
}

TEST(StateLongPoll, CountersAndFilters) {
  auto first = poll(R"("counter": 0, "filter": "calls,audio")");
  EXPECT_EQ(first->a.state, ACTION_STATE_FINISHED);
  std::string reply = first->reply();
  EXPECT_NE(reply.find("\"calls\":{\"counter\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"audio\":{\"counter\""), std::string::npos) << reply;
  EXPECT_EQ(reply.find("video"), std::string::npos) << reply;

  int64_t now = counter_now();
  // One above the current value is already refused.
  auto high = poll(R"("counter": )" + std::to_string(now + 1));
  EXPECT_EQ(high->a.error, 8);
  EXPECT_EQ(poll(R"("filter": "call")")->reply(),
            R"({"error_code":8,"error_message":"Invalid argument for action state: empty filter \"call\"."})");

  auto waiter = poll(R"("counter": )" + std::to_string(now) + R"(, "filter": "calls")");
  EXPECT_EQ(waiter->a.state, ACTION_STATE_PAUSED);
  state_update_push_by_type(STATE_TYPE_AUDIO);  // not selected
  state_update_poll();
  EXPECT_EQ(waiter->a.state, ACTION_STATE_PAUSED);
  // The audio push raised the global counter although the waiter did not select audio.
  EXPECT_EQ(counter_now(), now + 1);
  state_update_push_by_type(STATE_TYPE_CALLS);
  state_update_push_by_type(STATE_TYPE_CALLS);  // two pushes in one pass count once
  state_update_poll();
  EXPECT_EQ(counter_now(), now + 2);
  // Unpaused but not yet answered; the document is rendered in the next step().
  EXPECT_EQ(waiter->a.state, ACTION_STATE_RUNNING);
  waiter->step();
  EXPECT_EQ(waiter->a.state, ACTION_STATE_FINISHED);
  EXPECT_NE(waiter->reply().find("\"counter\":" + std::to_string(now + 2)), std::string::npos);
}

TEST(StateLongPoll, NetworkCallerSeesOnlyLevelZeroParts) {
  auto t = poll(R"("filter": "all")", ACTION_SOURCE_NETWORK, 9);
  std::string reply = t->reply();
  for (const char *part : {"time", "locale", "version", "network"}) EXPECT_NE(reply.find(part), std::string::npos);
  EXPECT_EQ(reply.find("calls"), std::string::npos) << reply;
  auto help = poll(R"("filter": "help")", ACTION_SOURCE_NETWORK, 9);
  // Sorted by name; the document itself would begin with time, locale and version.
  EXPECT_EQ(help->reply(), R"(["locale","network","time","version"])");
}

TEST(StateLongPoll, DuplicatesAndTheWaitingCap) {
  std::string at = R"("counter": )" + std::to_string(counter_now()) + R"(, "filter": "version")";
  auto older = poll(at + R"(, "requester": "ui")", ACTION_SOURCE_NETWORK, 5);
  auto other_peer = poll(at + R"(, "requester": "ui")", ACTION_SOURCE_LOOPBACK, 6);
  EXPECT_EQ(older->a.state, ACTION_STATE_PAUSED);  // same name, another peer: both wait
  auto newer = poll(at + R"(, "requester": "ui")", ACTION_SOURCE_LOOPBACK, 6);
  EXPECT_EQ(older->a.state, ACTION_STATE_PAUSED);
  EXPECT_EQ(other_peer->a.state, ACTION_STATE_RUNNING);
  // This step also takes the cancelled request off the list, leaving older and newer as the two
  // that wait.
  other_peer->step();
  EXPECT_EQ(other_peer->reply(),
            R"({"error_code":11,"error_message":"Request cancelled: duplicate requester \"ui\"."})");
  EXPECT_EQ(other_peer->status(), 400);

  std::vector<std::unique_ptr<test_action>> many;
  // Anonymous, so they do not replace one another: 30 with older and newer make 32, exactly the
  // cap.
  for (int i = 0; i < 30; i++) many.push_back(poll(at));
  EXPECT_EQ(older->a.state, ACTION_STATE_PAUSED);  // 32 waiting

  many.push_back(poll(at));  // the 33rd ends the oldest
  EXPECT_EQ(older->a.state, ACTION_STATE_RUNNING);
  older->step();
  EXPECT_NE(older->reply().find("too many simultaneous requests"), std::string::npos);
  // "state_update" wakes everyone with the full selection.
  test_action force(R"({"action": "state_update"})");
  force.step();
  for (auto &w : many) {
    ASSERT_EQ(w->a.state, ACTION_STATE_RUNNING);
    w->step();
    EXPECT_EQ(w->a.error, 0);
  }
  newer->step();
  EXPECT_EQ(newer->a.state, ACTION_STATE_FINISHED);
}

// Our own user interface's newest poll keeps its place however many other
// clients wait; an older one of its own has none once a newer one waits.
TEST(StateLongPoll, TheOwnInterfacesNewestPollOutlastsAFlood) {
  std::string at = R"("counter": )" + std::to_string(counter_now()) + R"(, "filter": "version")";
  auto own_poll = [&] {
    auto t = std::make_unique<test_action>(R"({"action": "state", )" + at + "}", ACTION_SOURCE_LOOPBACK, 1);
    // Must be set before step(), because the choice of the kept request reads it while the request
    // is being queued.
    t->a.own_client = true;
    t->step();
    return t;
  };
  auto first = own_poll();
  EXPECT_EQ(first->a.state, ACTION_STATE_PAUSED);
  std::vector<std::unique_ptr<test_action>> flood;
  // The own poll is left out of the count, so from the 33rd on each new request ends the oldest of
  // the flood.
  for (int i = 0; i < 100; i++) flood.push_back(poll(at));
  EXPECT_EQ(first->a.state, ACTION_STATE_PAUSED);
  size_t ended = 0;
  for (auto &w : flood) ended += w->a.state == ACTION_STATE_RUNNING;
  EXPECT_EQ(ended, 100u - 32u);  // the others still have their 32 places
  auto second = own_poll();
  EXPECT_EQ(second->a.state, ACTION_STATE_PAUSED);
  // The newer own poll now holds the kept place, so first counts among the others and, being the
  // oldest, goes first. The 100 flood requests are still listed, so the arrival of second already
  // makes 101 without itself; the 40 merely bounds the loop.
  for (int i = 0; i < 40 && first->a.state == ACTION_STATE_PAUSED; i++) flood.push_back(poll(at));
  EXPECT_EQ(first->a.state, ACTION_STATE_RUNNING);
  first->step();
  EXPECT_NE(first->reply().find("too many simultaneous requests"), std::string::npos);
  EXPECT_EQ(second->a.state, ACTION_STATE_PAUSED);
  test_action force(R"({"action": "state_update"})");
  force.step();
  // Both the cancelled and the newly woken ones are running here, and each leaves the list in this
  // step.
  for (auto &w : flood)
    if (w->a.state == ACTION_STATE_RUNNING) w->step();
  ASSERT_EQ(second->a.state, ACTION_STATE_RUNNING);
  second->step();
  EXPECT_EQ(second->a.error, 0);
}

}  // namespace
