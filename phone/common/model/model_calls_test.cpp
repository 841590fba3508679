// Calls, participants, shared lines and scheduled conferences in their pools.
#include <gtest/gtest.h>

#include <string>

#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/model/model.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"

namespace {

// The pools are global, so they are emptied before and after each test. Other phone fields, such
// as power_values and service_time, are not restored, so a test that depends on one sets it
// itself.
class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_reset_calls();
    model_reset_shared_lines();
    model_reset_scheduled_conferences();
  }
  void TearDown() override { SetUp(); }
};

// Follows the list links, so it shows list order, which differs from slot order once a slot is
// reused.
std::vector<model_call_t *> call_list() {
  std::vector<model_call_t *> out;
  for (model_call_t *c = model_get_first_call(); c; c = model_get_next_call(c)) out.push_back(c);
  return out;
}

TEST_F(CallsTest, ThreeCallsLowestFreeSlotAppendedAtTail) {
  log_capture log(DEBUG_LEVEL_WARNING);
  // Set before the first call, which takes the 4 and leaves 1 for the calls after it.
  model_get_phone()->power_values[2] = 4;
  model_get_phone()->pushed.internal_layout = 3;
  model_call_t *a = model_new_call(10), *b = model_new_call(11), *c = model_new_call(12);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->mode, 4u);
  EXPECT_EQ(b->mode, 1u);
  EXPECT_EQ(a->recording_state, 5u);
  EXPECT_EQ(a->layout_setting, 3u);
  EXPECT_EQ(a->local_state, CALL_LOCAL_STATE_NEW);
  // Three slots are taken, so the fourth call fails with a warning and the count stays at 3.
  EXPECT_EQ(model_new_call(13), nullptr);
  EXPECT_TRUE(log.has("No free calls"));
  EXPECT_EQ(model_get_call_count(), 3u);
  model_delete_call(11);
  model_call_t *d = model_new_call(14);
  EXPECT_EQ(d, b);  // the middle slot again ...
  EXPECT_EQ(call_list(), (std::vector<model_call_t *>{a, c, d}));  // ... but last in the list
  EXPECT_EQ(model_find_call(12), c);
  // Written by hand because model_new_call does not assign a local id.
  c->local_id = 99;
  EXPECT_EQ(model_find_local_call(99), c);
  model_delete_local_call(99);
  EXPECT_EQ(model_find_call(12), nullptr);
  // The pointer still names a slot in the pool, but asking for its successor after removal ends
  // the walk.
  EXPECT_EQ(model_get_next_call(c), nullptr);  // no longer in the list
  model_delete_call(1234);                      // absent: nothing happens
  EXPECT_EQ(model_get_call_count(), 2u);
}

TEST_F(CallsTest, ParentsAndConferences) {
  model_call_t *parent = model_new_call(1), *child = model_new_call(2);
  child->parent = parent;
  EXPECT_EQ(model_get_child_call(parent), child);
  parent->conf_state = CONF_STATE_TRANSFER;
  EXPECT_TRUE(model_is_transfer(child));
  // A transfer parent is not a conference, although both are kept in conf_state.
  EXPECT_FALSE(model_is_conference_call(parent));
  parent->conf_state = CONF_STATE_MUTED;
  EXPECT_TRUE(model_is_conference_call(parent));
  EXPECT_EQ(model_get_existing_conference(), parent);
  model_get_phone()->active_call = parent;
  // The active call is skipped, so the only conference is no longer found.
  EXPECT_EQ(model_get_existing_conference(), nullptr);
  model_get_phone()->active_call = nullptr;
  model_delete_call(1);
  // Deleting the parent must clear the child's link, or it would point to a free slot.
  EXPECT_EQ(child->parent, nullptr);
  EXPECT_FALSE(model_is_conference_call(nullptr));
  // Tries values on both sides of the range: 7 and 15 must not count as failed, 8 and 14 must.
  for (uint32_t s = 0; s < 20; s++) EXPECT_EQ(model_call_state_failed(s), s >= 8 && s <= 14) << s;
}

TEST_F(CallsTest, IncomingCalls) {
  model_call_t *a = model_new_call(1), *b = model_new_call(2);
  b->evsip_state = CALL_STATE_RINGING;
  EXPECT_EQ(model_get_incoming_call(), b);
  b->ignored = 1;
  EXPECT_EQ(model_get_incoming_call(), nullptr);
  b->ignored = 0;
  model_new_call(3);
  // The ringing call is still there; it is the full pool that hides it.
  EXPECT_EQ(model_get_incoming_call(), nullptr);  // all three slots used
  a->evsip_state = CALL_STATE_INCALL;
  model_get_phone()->active_call = a;
  // Shows that the additional call is found even when ignored, and with the pool full.
  b->ignored = 1;
  EXPECT_EQ(model_get_additional_incoming_call(), b);
  // While the active call is still dialling, no additional call is offered.
  a->evsip_state = CALL_STATE_DIALING;
  EXPECT_EQ(model_get_additional_incoming_call(), nullptr);
  model_get_phone()->active_call = nullptr;
}

TEST_F(CallsTest, HeldCallChoice) {
  // Three calls are the most the pool holds, so this covers the active call with none, one and two
  // others on hold.
  model_call_t *active = model_new_call(1), *a = model_new_call(2), *b = model_new_call(3);
  model_get_phone()->active_call = active;
  EXPECT_EQ(model_get_held_call(), nullptr);
  a->evsip_state = CALL_STATE_HELD;
  EXPECT_EQ(model_get_held_call(), a);
  active->parent = a;
  // The single held call is the active call's parent, so there is nothing separate to go back to.
  EXPECT_EQ(model_get_held_call(), nullptr);
  b->evsip_state = CALL_STATE_HELD;
  EXPECT_EQ(model_get_held_call(), b);  // parent is A: B
  active->parent = b;
  EXPECT_EQ(model_get_held_call(), a);
  active->parent = nullptr;
  // With no link to either, the call that comes first in the list is chosen.
  EXPECT_EQ(model_get_held_call(), a);
  b->parent = a;
  // B is now a child of A, so B is preferred to its parent although A comes first.
  EXPECT_EQ(model_get_held_call(), b);
  model_get_phone()->active_call = nullptr;
}

TEST_F(CallsTest, ParticipantsPoolAndChecksum) {
  log_capture log(DEBUG_LEVEL_WARNING);
  model_call_t *call = model_new_call(5);
  // Fills the pool with ids 100 to 198.
  for (uint32_t i = 0; i < MODEL_MAX_PARTICIPANTS; i++) ASSERT_NE(model_new_participant(call, 100 + i), nullptr) << i;
  EXPECT_EQ(model_new_participant(call, 1), nullptr);
  EXPECT_TRUE(log.has("No free participants"));
  EXPECT_EQ(model_get_participant_count(call), 99u);
  // The eighth participant, in the middle of the pool, so that reuse of a slot can be told from
  // appending.
  model_participant_t *p7 = model_find_participant(call, 107);
  model_delete_participant(5, 107);
  model_participant_t *again = model_new_participant(call, 500);
  EXPECT_EQ(again, p7);
  model_participant_t *last = nullptr;
  for (model_participant_t *p = model_get_first_participant(call); p; p = model_get_next_participant(call, p))
    last = p;
  // The slot is the old one, but its place in the list is at the end.
  EXPECT_EQ(last, again);
  EXPECT_EQ(again->checksum, 0u);  // three empty texts

  // CRC-32 of the UTF-32LE bytes, as zlib computes it.
  qz_mbstowcs(again->name, "Zo\xc3\xab", MODEL_TEXT_LEN);
  qz_mbstowcs(again->number, "+44 20 7946 0000", MODEL_TEXT_LEN);
  qz_mbstowcs(again->label, "work", MODEL_TEXT_LEN);
  // The texts were written directly into the record, so the checksum has to be recomputed by hand.
  model_participant_update_checksum(again);
  // Python computes the expected value independently. The doubled backslash lets Python, not C++,
  // read the escape, and the newline added below matches what print writes.
  std::string want = python_output(
      "import zlib\n"
      "c=lambda s: zlib.crc32(s.encode('utf-32-le'))\n"
      "print(c('Zo\\u00eb') ^ c('+44 20 7946 0000') ^ c('work'))\n");
  EXPECT_EQ(std::to_string(again->checksum) + "\n", want);

  // A call outside the pool: the participant functions must refuse it with null or 0, not use its
  // empty pool.
  model_call_t stray = {};
  EXPECT_EQ(model_new_participant(&stray, 1), nullptr);
  EXPECT_EQ(model_get_participant_count(&stray), 0u);
  EXPECT_TRUE(log.has("Call did not exist"));
  model_delete_participant(77, 1);
}

TEST_F(CallsTest, AllParticipantsVideoMuted) {
  model_call_t *call = model_new_call(5);
  EXPECT_FALSE(model_all_participants_video_muted());
  model_get_phone()->active_call = call;
  // An active call without participants is not reported as muted.
  EXPECT_FALSE(model_all_participants_video_muted());
  model_participant_t *p = model_new_participant(call, 1), *q = model_new_participant(call, 2);
  p->state = q->state = CALL_STATE_INCALL;
  p->video_muted = 1;
  EXPECT_FALSE(model_all_participants_video_muted());
  q->video_muted = 1;
  EXPECT_TRUE(model_all_participants_video_muted());
  // Still muted, but on hold: a participant who is not in the call makes the answer false.
  q->state = CALL_STATE_HELD;
  EXPECT_FALSE(model_all_participants_video_muted());
  model_get_phone()->active_call = nullptr;
}

TEST_F(CallsTest, FourteenSharedLines) {
  log_capture log(DEBUG_LEVEL_WARNING);
  model_shared_line_t *lines[14];
  // Keys run from (0, 1) to (13, 1), and the pool is then full.
  for (uint32_t i = 0; i < 14; i++) ASSERT_NE(lines[i] = model_new_shared_line(i, 1), nullptr);
  EXPECT_EQ(lines[0]->value, 1u);
  EXPECT_EQ(model_new_shared_line(99, 1), nullptr);
  EXPECT_TRUE(log.has("No free shared lines"));
  model_delete_shared_line(3, 1);
  EXPECT_EQ(model_find_shared_line(3, 1), nullptr);
  // The pair (50, 2) gets the slot freed by (3, 1), and below it is found at the end of the list.
  EXPECT_EQ(model_new_shared_line(50, 2), lines[3]);
  model_shared_line_t *last = nullptr;
  for (model_shared_line_t *l = model_get_first_shared_line(); l; l = model_get_next_shared_line(l)) last = l;
  EXPECT_EQ(last, lines[3]);
  EXPECT_EQ(model_get_shared_line_count(), 14u);
}

TEST_F(CallsTest, ScheduledConferencesInStartTimeOrder) {
  model_scheduled_conference_t *slot[11];
  // Ids are the slot number plus one, so slot[2] holds id 3.
  for (uint32_t i = 0; i < 10; i++) ASSERT_NE(slot[i] = model_new_scheduled_conference(i + 1), nullptr);
  EXPECT_EQ(model_new_scheduled_conference(50), nullptr);
  EXPECT_EQ(slot[0]->type, 2u);
  // Start times fall as ids rise, from 1100 for id 1 to 1010 for id 10, so the walk must not
  // follow slot order.
  for (uint32_t i = 0; i < 10; i++) slot[i]->start_time = 1000 + 10 * (10 - i);
  // Ids 3 and 5 share the earliest time; the tie comes out as 3 before 5.
  slot[4]->start_time = slot[2]->start_time = 500;
  slot[9]->state = SCHEDULED_CONF_STATE_ENDED;
  slot[8]->type = SCHEDULED_CONF_TYPE_ROOM_BOOKING;
  std::vector<uint32_t> ids;
  for (auto *c = model_get_first_scheduled_conference(); c; c = model_get_next_scheduled_conference(c))
    ids.push_back(c->id);
  // Id 9, a room booking, and id 10, which has ended, are missing from the plain walk.
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5, 8, 7, 6, 4, 2, 1}));
  ids.clear();
  for (auto *c = model_get_first_scheduled_conference_ext(1); c; c = model_get_next_scheduled_conference_ext(c, 1))
    ids.push_back(c->id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5, 10, 9, 8, 7, 6, 4, 2, 1}));
  // Sets the clock for the horizon flag. Of the conferences left, ids 3 and 5 start at 500 and id
  // 8 at 1030, so they pass, while id 7 at 1040 does not.
  model_get_phone()->service_time = 1040;
  model_get_phone()->clock_offset = 0;
  ids.clear();
  for (auto *c = model_get_first_scheduled_conference_ext(2 | 4); c;
       c = model_get_next_scheduled_conference_ext(c, 2 | 4))
    ids.push_back(c->id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5, 8}));
  log_capture log(DEBUG_LEVEL_WARNING);
  model_delete_scheduled_conference(3);
  // The second delete of the same id finds nothing and must only warn.
  model_delete_scheduled_conference(3);
  EXPECT_TRUE(log.has("Schedules conference 3 doesn't exist"));
  EXPECT_EQ(model_new_scheduled_conference(77), slot[2]);
}

}  // namespace
