/*
 * Checks what taking and returning conversation references does to loading and to the
 * subscription, and what becomes of member data when the user is no longer active in a group. The
 * shared ModelTest fixture supplies the model, a recorder of sent requests and helpers that
 * connect and answer. Most tests start from complete_group, which subscribes by hand and feeds one
 * full update cycle. A test gives its references back at the end, because the last return frees
 * the conversation and ends the subscription.
 */
#include <gtest/gtest.h>

#include "phone/im/model_test/im_model_test_support.h"
#include "tests/support/log_capture.h"

namespace im_model_testing {
namespace {

constexpr uint64_t GROUP = 31;
constexpr uint32_t SELF = 1u << 3;
constexpr uint32_t ACTIVE = 1u << 2;

// A complete group conversation with the self member and one other.
im_conversation_ref *complete_group(ModelTest *t, uint32_t self_flags) {
  // The reference is taken with no loading, so it does not subscribe either. That is why
  // im_subscribe is called below, after connecting, so that there is a request to answer.
  im_conversation_ref *ref = t->take(GROUP, false, true);
  t->connect();
  EXPECT_EQ(im_subscribe(im_subscription_model_get(), GROUP, false), ERROR_SUCCESS);
  t->answer_subscribe(0);
  Body c = conversation(GROUP, 4, 0);
  c.text(5124, "about");
  push(5120, c);
  // Bob gets an address, a colour and further values so that later tests can see them being
  // cleared.
  Body m1 = member(1, "Bob", ACTIVE);
  m1.text(5154, "bob@example.invalid").u32_item(2856, 0x336699).item(5159, std::vector<uint8_t>(15, 7));
  m1.u32_item(5161, (1u << 1) | (1u << 9)).u64_item(5160, 5);
  Body members = Body::items();
  // The count must match the member containers that follow, here two, or the cycle does not
  // complete.
  members.u32_item(5201, 2).container(5152, member(0, "Ada", self_flags)).container(5152, m1);
  push(5200, members);
  Body messages = Body::items();
  // A count of 0 still has to be sent: it tells the model that no messages are to come and the
  // cycle is whole.
  messages.u32_item(5206, 0);
  push(5205, messages);
  return ref;
}

TEST_F(ModelTest, ReferencesLoadOnceAndTheLastReturnFreesAndUnsubscribes) {
  int calls = 0;
  error_code seen = ERROR_SUCCESS;
  im_ref_options options = {};
  // The callback is a plain function with a user pointer, so the lambda captures nothing and
  // reaches both results through one pair. The pair must live until both calls have come.
  options.callback = [](error_code err, void *user) {
    auto *p = static_cast<std::pair<int *, error_code *> *>(user);
    ++*p->first;
    *p->second = err;
  };
  std::pair<int *, error_code *> both = {&calls, &seen};
  options.user = &both;
  im_conversation_ref *a = nullptr, *b = nullptr;
  ASSERT_EQ(im_model_take_ref(model, GROUP, &options, &a), ERROR_SUCCESS);
  // Taken while the first load is still under way; this reference waits for the same result.
  ASSERT_EQ(im_model_take_ref(model, GROUP, &options, &b), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return calls == 2; }));
  // Nothing stored: both waiting references hear the error, and the id is
  // subscribed all the same.
  EXPECT_EQ(seen, ERROR_NOT_FOUND);
  EXPECT_EQ(im_subscription_state(im_subscription_model_get(), GROUP), IM_SUBSCRIPTION_PENDING_UNLOADED);
  connect();
  // Two references share one subscription, so connecting sends one request. The first return
  // changes nothing, and the second one ends it.
  EXPECT_EQ(rec().sent_of(3072).size(), 1u);
  ASSERT_EQ(im_model_return_ref(model, a), ERROR_SUCCESS);
  EXPECT_EQ(im_subscription_state(im_subscription_model_get(), GROUP), IM_SUBSCRIPTION_REQUESTED);
  EXPECT_TRUE(rec().sent_of(3073).empty());
  ASSERT_EQ(im_model_return_ref(model, b), ERROR_SUCCESS);
  EXPECT_EQ(im_subscription_state(im_subscription_model_get(), GROUP), IM_SUBSCRIPTION_NONE);
  EXPECT_EQ(rec().sent_of(3073).size(), 1u);
}

TEST_F(ModelTest, SuperReferenceUpgradesAndItsReturnDowngrades) {
  im_conversation_ref *plain = complete_group(this, SELF | ACTIVE);
  ASSERT_EQ(im_subscription_state(im_subscription_model_get(), GROUP), IM_SUBSCRIPTION_ACTIVE);
  // The helper has already sent a request, so the numbers below are counted from here.
  size_t before = rec().sent_of(3072).size();
  im_conversation_ref *super = take(GROUP, true);
  EXPECT_TRUE(im_subscription_is_super(im_subscription_model_get(), GROUP));
  auto subs = rec().sent_of(3072);
  ASSERT_EQ(subs.size(), before + 1);
  // An upgrade is a new subscribe request: an active subscription goes back to waiting for its
  // answer. Returning the super reference sends one more, which makes two in all.
  EXPECT_EQ(im_subscription_state(im_subscription_model_get(), GROUP), IM_SUBSCRIPTION_REQUESTED);
  im_model_return_ref(model, super);
  EXPECT_FALSE(im_subscription_is_super(im_subscription_model_get(), GROUP));
  EXPECT_EQ(rec().sent_of(3072).size(), before + 2);
  im_model_return_ref(model, plain);
}

TEST_F(ModelTest, NoLoadReferenceNeitherLoadsNorSubscribes) {
  im_conversation_ref *ref = take(GROUP, true, true);
  // Gives a load or a subscription time to show up, if one had been started by mistake.
  settle();
  EXPECT_EQ(im_subscription_state(im_subscription_model_get(), GROUP), IM_SUBSCRIPTION_NONE);
  EXPECT_EQ(im_model_find_conversation(model, GROUP), nullptr);
  im_model_return_ref(model, ref);
}

TEST_F(ModelTest, GroupWhoseSelfIsNotActiveBecomesAStubButADuologueNever) {
  log_capture log;
  im_conversation_ref *ref = complete_group(this, SELF);
  im_conversation *c = im_model_find_conversation(model, GROUP);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(log.has("Making 31 an inactive stub"));
  EXPECT_STREQ(c->description, "");
  // Being a stub empties the details of the other member, while the user's own name stays.
  im_member *bob = im_conversation_find_member(c, 1);
  EXPECT_STREQ(bob->name, "");
  EXPECT_STREQ(bob->address, "");
  EXPECT_EQ(bob->avatar.colour, 0u);
  EXPECT_EQ(bob->has_user_uid, 0);
  EXPECT_STREQ(im_conversation_find_member(c, 0)->name, "Ada");
  EXPECT_EQ(c->messages->self_active, 0);
  // The same conversation as a duologue keeps everything.
  c->type = IM_CONVERSATION_TYPE_DUOLOGUE;
  // The name was emptied above. The letter put back would vanish again if the update still treated
  // the conversation as a stub.
  bob->name[0] = 'B';
  im_model_update_conversation(model, GROUP);
  EXPECT_EQ(bob->name[0], 'B');
  im_model_return_ref(model, ref);
}

TEST_F(ModelTest, ReadIndexTransientStateAndMembers) {
  im_conversation_ref *ref = complete_group(this, SELF | ACTIVE);
  settle(200);
  im_conversation *c = im_model_find_conversation(model, GROUP);
  ASSERT_NE(c, nullptr);
  im_member *ada = im_conversation_find_member(c, 0);
  im_member *bob = im_conversation_find_member(c, 1);
  EXPECT_EQ(im_cache_update_local_read_index(GROUP, 5), ERROR_SUCCESS);
  EXPECT_EQ(ada->read_index, 5u);
  // Cleared by hand, so that the second call shows that setting the same read index does not mark
  // the member as changed.
  ada->dirty = 0;
  EXPECT_EQ(im_cache_update_local_read_index(GROUP, 5), ERROR_SUCCESS);
  EXPECT_EQ(ada->dirty, 0);
  EXPECT_EQ(im_cache_update_local_read_index(77, 5), ERROR_NOT_FOUND);
  settle(200);
  EXPECT_EQ(im_cache_clear_transient_state(), ERROR_SUCCESS);
  EXPECT_EQ(ada->dirty, 0);  // nothing transient: untouched
  // Bob had values to clear and is marked as changed. His presence falls to 0, but has_presence
  // stays set.
  EXPECT_EQ(bob->dirty, 1);
  EXPECT_EQ(bob->presence, 0u);
  EXPECT_EQ(bob->last_active_im, 0);
  EXPECT_EQ(bob->has_presence, 1);
  auto *dup = static_cast<im_member *>(small_alloc(sizeof(im_member)));
  memset(dup, 0, sizeof *dup);
  dup->member_index = 1;
  // A refused member stays with the caller, which frees it below, and the member already there is
  // kept.
  EXPECT_EQ(im_conversation_add_member(c, dup), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(im_conversation_find_member(c, 1), bob);
  im_member_free(dup);
  EXPECT_EQ(im_conversation_find_other(c), nullptr);  // a group has no "other"
  im_model_return_ref(model, ref);
}

}  // namespace
}  // namespace im_model_testing
