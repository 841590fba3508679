/*
 * Runs the bus through its public calls and judges it by what callbacks recorded or mailboxes
 * yielded. The tests cover call order and type separation, edits made from inside callbacks,
 * nested publishing, the group limit, the drop policies and publishing from four threads.
 * Callbacks find their context through the user pointer, so a context must live for as long as its
 * type may be published.
 */
#include "base/qzc/ds/msg_bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
struct Bus : ::testing::Test {
  void SetUp() override { ASSERT_EQ(msg_bus_init(bus.get()), ERROR_SUCCESS); }
  void TearDown() override { msg_bus_destroy(bus.get()); }
  // On the heap because the bus embeds its tables: 2048 buckets and 4096 groups come to hundreds
  // of kilobytes.
  std::unique_ptr<msg_bus> bus = std::make_unique<msg_bus>();
};

// Each call records "<tag>:<type>:<datum>".
struct recorder {
  std::vector<std::string> calls;
};
// Pairs a shared recorder with a tag, so one callback serves several subscribers and the log shows
// who was called in which order.
struct tagged {
  recorder *r;
  const char *tag;
  static void fn(uint32_t type, uintptr_t datum, void *user) {
    auto *t = static_cast<tagged *>(user);
    t->r->calls.push_back(std::string(t->tag) + ":" + std::to_string(type) + ":" + std::to_string(datum));
  }
};
}  // namespace

TEST_F(Bus, TypesSharingABucketStaySeparateAndOrderIsKept) {
  recorder r;
  tagged a{&r, "a"}, b{&r, "b"}, c{&r, "c"};
  msg_bus_subscriber sa, sb, sc, sa2;
  ASSERT_EQ(msg_bus_subscribe_immediate(bus.get(), 5, tagged::fn, &a, &sa), ERROR_SUCCESS);
  // 2053 is 2048 + 5, so it shares a bucket with type 5.
  ASSERT_EQ(msg_bus_subscribe_immediate(bus.get(), 2053, tagged::fn, &b, &sb), ERROR_SUCCESS);
  ASSERT_EQ(msg_bus_subscribe_immediate(bus.get(), 5, tagged::fn, &c, &sc), ERROR_SUCCESS);
  // The same callback and context under a second record: each record gets its own call, so a
  // appears twice.
  ASSERT_EQ(msg_bus_subscribe_immediate(bus.get(), 5, tagged::fn, &a, &sa2), ERROR_SUCCESS);
  EXPECT_EQ(msg_bus_publish(bus.get(), 5, 7), ERROR_SUCCESS);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"a:5:7", "c:5:7", "a:5:7"}));
  r.calls.clear();
  EXPECT_EQ(msg_bus_publish(bus.get(), 99, 1), ERROR_SUCCESS);  // nobody listens
  EXPECT_EQ(msg_bus_unsubscribe(bus.get(), &sc), ERROR_SUCCESS);
  // The record has already left its group, so the second attempt is refused.
  EXPECT_EQ(msg_bus_unsubscribe(bus.get(), &sc), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(msg_bus_publish(bus.get(), 2053, 8), ERROR_SUCCESS);
  EXPECT_EQ(msg_bus_publish(bus.get(), 5, 9), ERROR_SUCCESS);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"b:2053:8", "a:5:9", "a:5:9"}));
}

// Callbacks that unsubscribe themselves or a later subscriber while the
// group is being walked: every remaining subscriber is still called once.
TEST_F(Bus, CallbacksMayUnsubscribeDuringPublish) {
  struct ctx {
    msg_bus *bus;
    msg_bus_subscriber *victim;  // unsubscribed by this subscriber's call
    std::vector<int> *order;
    int id;
    static void fn(uint32_t, uintptr_t, void *user) {
      auto *c = static_cast<ctx *>(user);
      c->order->push_back(c->id);
      if (c->victim) msg_bus_unsubscribe(c->bus, c->victim);
    }
  };
  struct case_ {
    int self_removal;   // subscriber that removes itself, -1 none
    int other_removal;  // {remover, removed}
    int removed;
    std::vector<int> first, second;
  };
  // In the third case the walk's next is 1 while 0 runs; removing 1 must step it to 2, giving {0,
  // 2}. In the fourth, 0 removes 2 and 1 removes itself, so the first round is {0, 1} and the
  // second {0}.
  const case_ cases[] = {
      {0, -1, -1, {0, 1, 2}, {1, 2}},
      {2, -1, -1, {0, 1, 2}, {0, 1}},
      {-1, 0, 1, {0, 2}, {0, 2}},
      {1, 0, 2, {0, 1}, {0}},
  };
  for (const auto &c : cases) {
    auto b = std::make_unique<msg_bus>();
    msg_bus_init(b.get());
    std::vector<int> order;
    msg_bus_subscriber subs[3];
    ctx ctxs[3];
    for (int i = 0; i < 3; i++) {
      ctxs[i] = {b.get(), nullptr, &order, i};
      ASSERT_EQ(msg_bus_subscribe_immediate(b.get(), 1, ctx::fn, &ctxs[i], &subs[i]), ERROR_SUCCESS);
    }
    if (c.self_removal >= 0) ctxs[c.self_removal].victim = &subs[c.self_removal];
    if (c.other_removal >= 0) ctxs[c.other_removal].victim = &subs[c.removed];
    msg_bus_publish(b.get(), 1, 0);
    EXPECT_EQ(order, c.first);
    // The second round only observes who is still subscribed.
    for (auto &x : ctxs) x.victim = nullptr;
    order.clear();
    msg_bus_publish(b.get(), 1, 0);
    EXPECT_EQ(order, c.second);
    msg_bus_destroy(b.get());
  }
}

TEST_F(Bus, CallbackMayPublishOnTheSameBus) {
  struct relay {
    msg_bus *bus;
    std::vector<uint32_t> seen;
    static void fn(uint32_t type, uintptr_t, void *user) {
      auto *r = static_cast<relay *>(user);
      r->seen.push_back(type);
      // Publishes while the outer publish still holds the lock, which needs a lock the same thread
      // can take twice; the type test ends the nesting.
      if (type == 1) msg_bus_publish(r->bus, 2, 0);
    }
  } rl{bus.get(), {}};
  msg_bus_subscriber s1, s2;
  msg_bus_subscribe_immediate(bus.get(), 1, relay::fn, &rl, &s1);
  msg_bus_subscribe_immediate(bus.get(), 2, relay::fn, &rl, &s2);
  msg_bus_publish(bus.get(), 1, 0);
  EXPECT_EQ(rl.seen, (std::vector<uint32_t>{1, 2}));
}

TEST_F(Bus, GroupsRunOutAtTheLimitAndAreNeverReturned) {
  // Sized once, as the bus keeps pointers to the elements.
  std::vector<msg_bus_subscriber> subs(MSG_BUS_GROUPS + 1);
  // Types 0 to 4095 each take a new group, two to a bucket, and use up the pool.
  for (int i = 0; i < MSG_BUS_GROUPS; i++)
    ASSERT_EQ(msg_bus_subscribe_immediate(bus.get(), static_cast<uint32_t>(i), tagged::fn, nullptr, &subs[i]),
              ERROR_SUCCESS);
  EXPECT_EQ(msg_bus_subscribe_immediate(bus.get(), MSG_BUS_GROUPS, tagged::fn, nullptr, &subs[MSG_BUS_GROUPS]),
            ERROR_OUT_OF_MEMORY);
  // Empties the group of type 0 without freeing its slot, so the new type is refused again.
  ASSERT_EQ(msg_bus_unsubscribe(bus.get(), &subs[0]), ERROR_SUCCESS);
  EXPECT_EQ(msg_bus_subscribe_immediate(bus.get(), MSG_BUS_GROUPS, tagged::fn, nullptr, &subs[MSG_BUS_GROUPS]),
            ERROR_OUT_OF_MEMORY);
  // A type that already has a group still takes subscribers.
  EXPECT_EQ(msg_bus_subscribe_immediate(bus.get(), 0, tagged::fn, nullptr, &subs[0]), ERROR_SUCCESS);
}

TEST_F(Bus, MailboxDropPolicies) {
  struct case_ {
    int policy;
    std::vector<uintptr_t> held;
  };
  const case_ cases[] = {{MSG_BUS_DROP_OLDEST, {3, 4, 5, 6}}, {MSG_BUS_DROP_NEW, {1, 2, 3, 4}}};
  for (const auto &c : cases) {
    for (bool sync : {false, true}) {
      // Room for four entries against six events: dropping the oldest keeps 3 to 6, dropping the
      // new keeps 1 to 4.
      alignas(8) unsigned char memory[4 * 32];
      msg_bus_mailbox mb;
      ASSERT_EQ(sync ? msg_bus_mailbox_sync_init(&mb, memory, sizeof memory, c.policy)
                     : msg_bus_mailbox_init(&mb, memory, sizeof memory, c.policy),
                ERROR_SUCCESS);
      msg_bus_subscriber s;
      ASSERT_EQ(msg_bus_subscribe_mailbox(bus.get(), 40, &mb, &s), ERROR_SUCCESS);
      for (uintptr_t d = 1; d <= 6; d++) msg_bus_publish(bus.get(), 40, d);
      std::vector<uintptr_t> got;
      msg_bus_event ev;
      while (msg_bus_mailbox_poll(&mb, &ev) == ERROR_SUCCESS) {
        EXPECT_EQ(ev.type, 40u);
        got.push_back(ev.datum);
      }
      EXPECT_EQ(got, c.held) << c.policy << sync;
      EXPECT_EQ(msg_bus_mailbox_poll(&mb, &ev), ERROR_TRY_AGAIN);
      // The record, mailbox and memory end with this iteration, so the bus must let go of them
      // first.
      msg_bus_unsubscribe(bus.get(), &s);
      msg_bus_mailbox_sync_destroy(&mb);
    }
  }
}

TEST_F(Bus, MailboxAbortPolicyAssertsWhenFull) {
  // Holds a single entry: the first publish fills it and the second finds none free.
  alignas(8) unsigned char memory[32];
  msg_bus_mailbox mb;
  msg_bus_mailbox_init(&mb, memory, sizeof memory, MSG_BUS_DROP_ABORT);
  msg_bus_subscriber s;
  msg_bus_subscribe_mailbox(bus.get(), 1, &mb, &s);
  msg_bus_publish(bus.get(), 1, 1);
  EXPECT_DEATH(msg_bus_publish(bus.get(), 1, 2), "queue full \\(1 items\\) and drop policy abort");
}

TEST_F(Bus, SynchronisedMailboxTakesManyPublishers) {
  // Capacity equals 4 threads times 1000 events, so nothing is dropped and a lost entry would show
  // in the count; static keeps the 128000 bytes off the stack.
  alignas(8) static unsigned char memory[4000 * 32];
  msg_bus_mailbox mb;
  msg_bus_mailbox_sync_init(&mb, memory, sizeof memory, MSG_BUS_DROP_NEW);
  msg_bus_subscriber s;
  msg_bus_subscribe_mailbox(bus.get(), 3, &mb, &s);
  std::vector<std::thread> pubs;
  for (int t = 0; t < 4; t++)
    pubs.emplace_back([&] {
      for (int i = 0; i < 1000; i++) msg_bus_publish(bus.get(), 3, 1);
    });
  // Polling does not wait for events, so draining starts once the publishers are done.
  for (auto &t : pubs) t.join();
  int n = 0;
  msg_bus_event ev;
  while (msg_bus_mailbox_poll(&mb, &ev) == ERROR_SUCCESS) n++;
  EXPECT_EQ(n, 4000);
  msg_bus_mailbox_sync_destroy(&mb);
}

// 1093 directly follows a named value and 0 lies below the named ones listed; both must give the
// unknown name.
TEST(BusNames, Table) {
  const std::pair<uint32_t, const char *> cases[] = {
      {512, "MSG_BUS_EVENT_GENERIC_PLACEHOLDER"},     {1024, "MSG_BUS_EVENT_VM_PLACEHOLDER"},
      {1025, "MSG_BUS_EVENT_VM_DVI_AUTO_ADJUST_START"}, {1054, "MSG_BUS_EVENT_RS_HDMI_OUTPUT_CONNECTED"},
      {1092, "MSG_BUS_EVENT_VM_MAGIC_3"},             {1093, "MSG_BUS_EVENT_TYPE_UNKNOWN"},
      {2048, "MSG_BUS_EVENT_RS_PLACEHOLDER"},         {3072, "MSG_BUS_EVENT_PHONE_PLACEHOLDER"},
      {0, "MSG_BUS_EVENT_TYPE_UNKNOWN"},
  };
  for (const auto &[type, name] : cases) EXPECT_STREQ(msg_bus_event_type_str(type), name) << type;
}
