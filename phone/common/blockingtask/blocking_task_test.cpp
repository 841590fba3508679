/*
 * Exercises the job queue with its real thread. A call job that waits on a condition holds that
 * thread, so a test can queue, replace and cancel jobs before any of them runs, then let go and
 * look at the outcome. Jobs note themselves in ran and log messages gather in lines, both under
 * mu. SetUp clears these records, but the thread and its slots last for the whole suite, so tests
 * must cancel the lookups and other jobs that hold a slot.
 */
#include "phone/common/blockingtask/blocking_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "tests/support/wait.h"

namespace {

// Guards ran, lines and the two blocker flags; cv announces changes to ran and the flags.
std::mutex mu;
std::condition_variable cv;
std::vector<std::string> ran;  // what the kind-2 jobs saw, in running order
bool blocker_running, blocker_may_go;
std::vector<std::string> lines;

// The task thread logs too, hence the lock. Only the message text is kept.
void collect(void *, int32_t, const char *, int64_t, int32_t, const char *, int32_t, int32_t, const char *, int,
             const char *, const char *message) {
  std::lock_guard<std::mutex> l(mu);
  lines.emplace_back(message);
}

// The predicate runs with mu held, so it may read the shared records directly but must not lock
// mu. Returns false when the time limit passes first.
template <class Pred>
bool wait_for(Pred pred) {
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, test_wait_limit, pred);
}

// A kind-2 block: its text, then the function at the end.
blocking_task_call_block call_block(const char *text, blocking_task_function fn) {
  blocking_task_call_block b{};
  // Bounded by the data part, so a long text cannot run into the function pointer behind it.
  snprintf(reinterpret_cast<char *>(b.data), sizeof b.data, "%s", text);
  b.function = fn;
  return b;
}

void record(void *block) {
  std::lock_guard<std::mutex> l(mu);
  ran.emplace_back(static_cast<const char *>(block));
  cv.notify_all();
}

// Holds the thread until the test lets it go.
void blocker(void *block) {
  std::unique_lock<std::mutex> l(mu);
  // The blocker records itself as well, which is why expected lists start with "blocker" and the
  // counts include it.
  ran.emplace_back(static_cast<const char *>(block));
  blocker_running = true;
  cv.notify_all();
  // The time limit keeps a failed test from holding the thread for good.
  cv.wait_for(l, test_wait_limit, [] { return blocker_may_go; });
}

// Set while the blocker holds the thread; the lock taken in let_go then makes the value visible to
// the job that reads it.
blocking_task_id lookup_id_seen;
void check_lookup_not_done(void *block) {
  // Works from inside a job because the thread runs jobs without holding the queue's lock.
  bool done = blocking_task_complete(lookup_id_seen, nullptr);
  // Must come before mu is taken below, since record locks the same non-recursive mutex.
  record(block);
  std::lock_guard<std::mutex> l(mu);
  if (done) ran.emplace_back("lookup ran first");
}

const addrinfo numeric_hints = [] {
  addrinfo h{};
  h.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  h.ai_family = AF_INET;
  h.ai_socktype = SOCK_STREAM;
  return h;
}();

class BlockingTask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process has a second thread, so death tests run in a freshly started copy of the program
    // instead of a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static debug_output *out = debug_output_open_external("blocking task test", collect, nullptr);
    debug_set_all(out, DEBUG_LEVEL_INFO);
    // Static so that the queue and its thread are created once per process.
    static bool created = blocking_task_create();
    ASSERT_TRUE(created);
  }
  void SetUp() override {
    std::lock_guard<std::mutex> l(mu);
    ran.clear();
    lines.clear();
    blocker_running = blocker_may_go = false;
  }
  // Starts a kind-2 job that holds the thread.
  static void hold_thread() {
    blocking_task_call_block b = call_block("blocker", blocker);
    ASSERT_NE(blocking_task_add(BLOCKING_TASK_CALL, &b), 0);
    // Waiting until the blocker runs matters: while still queued it would be replaced by the next
    // call job instead of holding the thread.
    ASSERT_TRUE(wait_for([] { return blocker_running; }));
  }
  static void let_go() {
    std::lock_guard<std::mutex> l(mu);
    blocker_may_go = true;
    cv.notify_all();
  }
  // Polls with no result buffer. Not for call or boot-history jobs, whose id vanishes when they
  // finish and would trip the assertion.
  static bool wait_done(blocking_task_id id) {
    return wait_until([id] { return blocking_task_complete(id, nullptr); });
  }
  static bool logged(const std::string &text) {
    std::lock_guard<std::mutex> l(mu);
    for (const std::string &line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

// The held thread keeps both lookups pending, which makes the refusal of a third one certain
// rather than a matter of timing.
TEST_F(BlockingTask, LookupsTakeTwoSlotsAndReturnTheirListUntilCancelled) {
  blocking_task_getaddrinfo_request a = {"127.0.0.1", "80", &numeric_hints};
  blocking_task_getaddrinfo_request b = {"not an address", nullptr, &numeric_hints};
  hold_thread();
  blocking_task_id first = blocking_task_add(BLOCKING_TASK_GETADDRINFO, &a);
  blocking_task_id second = blocking_task_add(BLOCKING_TASK_GETADDRINFO, &b);
  EXPECT_NE(first, 0);
  EXPECT_GT(second, first);
  EXPECT_EQ(blocking_task_add(BLOCKING_TASK_GETADDRINFO, &a), 0);  // both slots pending
  blocking_task_getaddrinfo_result r{};
  EXPECT_FALSE(blocking_task_complete(first, &r));
  let_go();

  ASSERT_TRUE(wait_done(first));
  ASSERT_TRUE(blocking_task_complete(first, &r));
  EXPECT_EQ(r.err, ERROR_SUCCESS);
  ASSERT_NE(r.list, nullptr);
  auto *in = reinterpret_cast<const sockaddr_in *>(r.list->ai_addr);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x7f000001u);
  EXPECT_EQ(ntohs(in->sin_port), 80);
  ASSERT_TRUE(wait_done(second));
  blocking_task_getaddrinfo_result r2{};
  ASSERT_TRUE(blocking_task_complete(second, &r2));
  EXPECT_NE(r2.err, ERROR_SUCCESS);
  EXPECT_EQ(r2.list, nullptr);
  EXPECT_TRUE(logged("Call getaddrinfo(127.0.0.1)"));
  // Done but not released: the slots stay taken until the owner cancels.
  EXPECT_EQ(blocking_task_add(BLOCKING_TASK_GETADDRINFO, &a), 0);
  blocking_task_cancel(first);
  blocking_task_cancel(second);
  blocking_task_id third = blocking_task_add(BLOCKING_TASK_GETADDRINFO, &a);
  EXPECT_NE(third, 0);
  ASSERT_TRUE(wait_done(third));
  blocking_task_cancel(third);
}

TEST_F(BlockingTask, QueuedWriteIsReplacedByANewerOneAndKeepsItsId) {
  hold_thread();
  blocking_task_call_block older = call_block("older", record);
  blocking_task_call_block newer = call_block("newer", record);
  blocking_task_id queued = blocking_task_add(BLOCKING_TASK_CALL, &older);
  EXPECT_EQ(blocking_task_add(BLOCKING_TASK_CALL, &newer), queued);
  let_go();
  // Two entries are the blocker and one job; had the older request survived, its text would show
  // in the comparison.
  ASSERT_TRUE(wait_for([] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"blocker", "newer"}));
}

// The check job has the lower id but the lookup has the lower slot, so picking by slot would run
// the lookup first and add a third entry.
TEST_F(BlockingTask, JobsRunInTheOrderOfTheirIdsNotOfTheirSlots) {
  hold_thread();  // slot 3
  blocking_task_call_block check = call_block("check", check_lookup_not_done);
  ASSERT_NE(blocking_task_add(BLOCKING_TASK_CALL, &check), 0);  // slot 2, older than the lookup
  blocking_task_getaddrinfo_request a = {"127.0.0.1", nullptr, &numeric_hints};
  lookup_id_seen = blocking_task_add(BLOCKING_TASK_GETADDRINFO, &a);  // slot 0
  ASSERT_NE(lookup_id_seen, 0);
  let_go();
  ASSERT_TRUE(wait_done(lookup_id_seen));
  blocking_task_cancel(lookup_id_seen);
  // At least two, not exactly two, so that an extra "lookup ran first" entry reaches the
  // comparison below.
  ASSERT_TRUE(wait_for([] { return ran.size() >= 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"blocker", "check"}));
}

TEST_F(BlockingTask, CancelledQueuedLookupNeverRuns) {
  hold_thread();
  blocking_task_getaddrinfo_request a = {"127.0.0.2", "443", &numeric_hints};
  blocking_task_id id = blocking_task_add(BLOCKING_TASK_GETADDRINFO, &a);
  blocking_task_cancel(id);
  blocking_task_call_block after = call_block("after", record);
  ASSERT_NE(blocking_task_add(BLOCKING_TASK_CALL, &after), 0);
  let_go();
  // "after" has a higher id than the cancelled lookup, so once it has run the lookup's turn has
  // passed and a missing log line is proof.
  ASSERT_TRUE(wait_for([] { return ran.size() == 2; }));
  EXPECT_FALSE(logged("getaddrinfo(127.0.0.2)"));
  // Its slot is free again: two new lookups fit.
  blocking_task_id x = blocking_task_add(BLOCKING_TASK_GETADDRINFO, &a);
  blocking_task_id y = blocking_task_add(BLOCKING_TASK_GETADDRINFO, &a);
  EXPECT_NE(x, 0);
  EXPECT_NE(y, 0);
  ASSERT_TRUE(wait_done(x));
  ASSERT_TRUE(wait_done(y));
  blocking_task_cancel(x);
  blocking_task_cancel(y);
}

TEST_F(BlockingTask, OtherKindsRunAndReleaseAsTheirOwnersExpect) {
  blocking_task_texts texts = {"a", "b"};
  blocking_task_id nothing = blocking_task_add(BLOCKING_TASK_NOTHING, &texts);
  ASSERT_TRUE(wait_done(nothing));
  unsigned char result[BLOCKING_TASK_RESULT_SIZE];
  // Filled with ones so that a zero read back must have come from the job.
  memset(result, 0xff, sizeof result);
  ASSERT_TRUE(blocking_task_complete(nothing, result));
  int first;
  memcpy(&first, result, sizeof first);
  EXPECT_EQ(first, 0);
  blocking_task_cancel(nothing);

  blocking_task_id boot = blocking_task_add(BLOCKING_TASK_CLEAR_BOOT_HISTORY, nullptr);
  // A string literal suits this kind, as the queue keeps only the pointer.
  blocking_task_id label = blocking_task_add(BLOCKING_TASK_SAVE_WHITE_LABEL, "brand");
  // The save has the later id, so when it is done the boot-history job has finished and been
  // released.
  ASSERT_TRUE(wait_done(label));
  blocking_task_cancel(label);
  EXPECT_TRUE(logged("Completed clearing boot history (0s)"));
  // Kind 3 is released by the thread itself: its id is gone.
  EXPECT_DEATH(blocking_task_complete(boot, nullptr), "t != NULL");
}

TEST_F(BlockingTask, MisuseIsAnAssertion) {
  EXPECT_DEATH(blocking_task_complete(0, nullptr), "id != 0");
  // Far above the few ids this suite hands out, so no slot matches.
  EXPECT_DEATH(blocking_task_cancel(1 << 30), "t != NULL");
}

}  // namespace
