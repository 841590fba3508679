/*
 * Drives the contact cache through a two-member conversation and plays the service's answers by
 * hand. Completing the conversation makes the cache ask for the partner's contact; the request is
 * recorded together with a context, through which the answer is given back. Fetches run one at a
 * time, and the tests settle what a timeout, a removal or a lost connection does to the one in
 * flight and to those waiting. A test that calls duologue() holds a reference and must return it
 * with im_model_return_ref.
 */
#include <gtest/gtest.h>

#include "phone/im/model_test/im_model_test_support.h"
#include "tests/support/log_capture.h"

namespace im_model_testing {
namespace {

constexpr uint64_t DUO = 21;
constexpr uint32_t SELF_ACTIVE = (1u << 2) | (1u << 3);
constexpr uint32_t ACTIVE = 1u << 2;
constexpr uint32_t IM_MEMBER_CONTACT = 20;

struct ContactCacheTest : ModelTest {
  im_contact_cache *cache() { return im_contact_cache_get(); }
  // The duologue, complete, with its partner at index 1.
  im_conversation_ref *duologue() {
    im_conversation_ref *ref = take(DUO, false, true);
    connect();
    EXPECT_EQ(im_subscribe(im_subscription_model_get(), DUO, false), ERROR_SUCCESS);
    answer_subscribe(0);
    push(5120, conversation(DUO, 2, 0, 0));
    Body members = Body::items();
    members.u32_item(5201, 2).container(5152, member(0, "Ada", SELF_ACTIVE)).container(5152, member(1, "Bob", ACTIVE));
    push(5200, members);
    // The message list must arrive even though it is empty: it ends the first update cycle, and
    // the partner is fetched only after that.
    Body messages = Body::items();
    messages.u32_item(5206, 0);
    push(5205, messages);
    EXPECT_NE(im_model_find_conversation(model, DUO), nullptr);
    return ref;
  }
  // Answers the newest detail request as the contact parser would.
  void answer_newest(const char *email) {
    ASSERT_FALSE(rec().contexts.empty());
    contacts_request_context *context = rec().contexts.rbegin()->second;
    // The cache fills in conversation and member index from the request in flight; the id 77 given
    // here plays no part in them.
    action_contact *contact = context->get_contact_by_id(77, IM_MEMBER_CONTACT, context);
    ASSERT_NE(contact, nullptr);
    EXPECT_EQ(contact->member_conversation_id, DUO);
    EXPECT_EQ(contact->member_index, 1u);
    size_t n = strlen(email) + 1;
    contact->email = static_cast<char *>(small_alloc(n));
    memcpy(contact->email, email, n);
    // Emptied before the answer is delivered, so that a context added by a fetch the answer sets
    // off would not be lost. The local pointer stays usable.
    rec().contexts.clear();
    context->push_contact(contact, context);
  }
};

TEST_F(ContactCacheTest, DuologuePartnerIsFetchedAfterCompletionAndStored) {
  im_conversation_ref *ref = duologue();
  // One request, for index 1: the cache does not ask for the user's own member at index 0.
  ASSERT_EQ(rec().contact_requests.size(), 1u);
  EXPECT_EQ(rec().contact_requests[0], std::make_pair(DUO, 1u));
  im_contact_cache_key key = im_contact_cache_key_member(DUO, 1);
  EXPECT_EQ(im_contact_cache_get_contact(cache(), key, nullptr), ERROR_NOT_FOUND);
  // An answer naming a list index first gets no record for it and goes on.
  {
    log_capture log;
    ASSERT_FALSE(rec().contexts.empty());
    contacts_request_context *context = rec().contexts.rbegin()->second;
    EXPECT_EQ(context->get_contact_by_index(0, IM_MEMBER_CONTACT, context), nullptr);
    EXPECT_TRUE(log.has("contact by index 0 not asked for"));
  }
  answer_newest("bob@example.invalid");
  action_contact *contact = nullptr;
  ASSERT_EQ(im_contact_cache_get_contact(cache(), key, &contact), ERROR_SUCCESS);
  EXPECT_STREQ(contact->email, "bob@example.invalid");
  EXPECT_EQ(im_conversation_find_member(im_model_find_conversation(model, DUO), 1)->dirty, 1);
  ASSERT_TRUE(run_until([&] { return sql("select count(*) from contacts where conversation_id = 21;") == "1\n"; }));
  // The last reference takes the conversation's contacts with it.
  im_model_return_ref(model, ref);
  EXPECT_EQ(im_contact_cache_get_contact(cache(), key, nullptr), ERROR_NOT_FOUND);
}

TEST_F(ContactCacheTest, WithheldAnswersAreAskedThreeTimesThenDropped) {
  log_capture log;
  im_conversation_ref *ref = duologue();
  ASSERT_EQ(rec().contact_requests.size(), 1u);
  ASSERT_TRUE(run_until([&] { return rec().contact_requests.size() == 3; }, 8000));
  // The first request goes out at once and each of two timeouts repeats it, which makes three
  // requests. The third timeout drops the fetch instead of sending a fourth.
  EXPECT_EQ(log.count("timed out"), 2);
  for (const auto &r : rec().contact_requests) EXPECT_EQ(r, std::make_pair(DUO, 1u));
  // A fetch queued behind the third try is not started when that one is dropped.
  ASSERT_EQ(im_contact_cache_update(cache(), im_contact_cache_key_member(DUO, 0)), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return log.count("timed out") == 3; }, 5000));
  settle(300);
  EXPECT_EQ(rec().contact_requests.size(), 3u);
  EXPECT_EQ(im_contact_cache_get_contact(cache(), im_contact_cache_key_member(DUO, 1), nullptr), ERROR_NOT_FOUND);
  ASSERT_EQ(im_contact_cache_update(cache(), im_contact_cache_key_member(DUO, 5)), ERROR_SUCCESS);
  ASSERT_EQ(rec().contact_requests.size(), 4u);
  // The update for index 5 sets the queue going again, but the request sent is for index 0, which
  // has waited longer.
  EXPECT_EQ(rec().contact_requests[3], std::make_pair(DUO, 0u));
  im_model_return_ref(model, ref);
}

TEST_F(ContactCacheTest, RemovalInFlightCancelsFetchAndTimer) {
  log_capture log;
  im_conversation_ref *ref = duologue();
  ASSERT_EQ(im_contact_cache_update(cache(), im_contact_cache_key_member(99, 4)), ERROR_SUCCESS);
  ASSERT_EQ(rec().contact_requests.size(), 1u);
  im_contact_cache_remove_conversation(cache(), DUO);
  // Gives a timer left behind by the removal time to run out and log.
  settle(3500);
  EXPECT_EQ(log.count("timed out"), 0);
  // The fetch that waited starts only with the next update.
  EXPECT_EQ(rec().contact_requests.size(), 1u);
  ASSERT_EQ(im_contact_cache_update(cache(), im_contact_cache_key_member(99, 5)), ERROR_SUCCESS);
  EXPECT_EQ(rec().contact_requests.size(), 2u);
  // Again the older entry goes first: the update names member 5, and member 4 is requested.
  EXPECT_EQ(rec().contact_requests[1], std::make_pair(uint64_t(99), 4u));
  im_model_return_ref(model, ref);
}

TEST_F(ContactCacheTest, DisconnectedUpdateKeepsTheEntryAndSendsNothing) {
  rec().connected = false;
  im_contact_cache_key key = im_contact_cache_key_member(5, 2);
  EXPECT_EQ(im_contact_cache_update(cache(), key), ERROR_NOT_CONNECTED);
  EXPECT_TRUE(rec().contact_requests.empty());
  EXPECT_EQ(im_contact_cache_get_contact(cache(), key, nullptr), ERROR_NOT_FOUND);
  // A successful removal proves that the failed update left an entry behind, although the lookup
  // above finds no contact in it. The second removal shows it is gone.
  EXPECT_EQ(im_contact_cache_remove_contact(cache(), key), ERROR_SUCCESS);
  EXPECT_EQ(im_contact_cache_remove_contact(cache(), key), ERROR_NOT_FOUND);
}

}  // namespace
}  // namespace im_model_testing
