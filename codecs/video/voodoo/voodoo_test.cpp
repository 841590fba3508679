#include "codecs/video/voodoo/voodoo.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/qzc/debug/debug.h"

namespace {

// Lines with the thread's log prefix in front, as an output shows them.
struct prefixed_capture {
  // Hands its own address to the output as callback data, so the object has to stay where it was
  // built until the destructor closes the output.
  prefixed_capture() {
    output = debug_output_open_external("voodoo-capture", callback, this);
    debug_set_all(output, DEBUG_LEVEL_TRACE);
  }
  // The destructor body runs before the members are destroyed, so the output is closed while the
  // lock and the lines it writes to still exist.
  ~prefixed_capture() { debug_output_close(output); }
  // Matches anywhere in a stored line, prefix part included.
  bool has(const std::string &text) {
    std::lock_guard<std::mutex> g(lock);
    for (const auto &l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static void callback(void *data, int32_t, const char *prefix, int64_t, int32_t, const char *, int32_t, int32_t,
                       const char *, int, const char *, const char *message) {
    auto *self = static_cast<prefixed_capture *>(data);
    std::lock_guard<std::mutex> g(self->lock);
    // The bar marks where the prefix ends: a null or empty prefix gives "|relay created", a set
    // one "PC-encoder: |relay created".
    self->lines.push_back(std::string(prefix ? prefix : "") + "|" + message);
  }
  std::mutex lock;
  std::vector<std::string> lines;
  debug_output *output;
};

// The header comes first because every message must start with its two words. Three 32-bit fields
// make the record 12 bytes, the length the senders below put in the header.
struct relay_msg {
  voodoo_message_header_t h;
  uint32_t value;
};

// A kind that queues what arrives on its pin and forwards one message per
// next; next returns 9 once it has seen the stop value.
struct relay_state {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<relay_msg> queue;
  int set_calls = 0;
};

// Ends a relay's stepping. Ordinary values must stay below it; the chain test counts only to 9999.
constexpr uint32_t kStop = 0xFFFFFFFFu;

// Finds the relay through the pin's owner, so one callback serves every relay and needs no
// context.
void relay_received(voodoo_pin_t *pin, const void *message, void *) {
  auto *s = static_cast<relay_state *>(pin->owner->priv);
  std::lock_guard<std::mutex> g(s->lock);
  // Queues a copy, because senders here pass the address of a local that is gone once they move
  // on.
  s->queue.push_back(*static_cast<const relay_msg *>(message));
  s->cv.notify_one();
}

error_code relay_create(voodoo_process_t *p, int32_t) {
  // The state must be in place before the callback is registered, since relay_received follows
  // priv without a check.
  p->priv = new relay_state;
  voodoo_pin_t *pin = nullptr;
  voodoo_pin_get(p, 0, &pin);
  // The prefix test looks for this line to see which prefix was set while create ran.
  QZ_INFO(DEBUG_VIDEO, "relay created");
  return voodoo_pin_register(pin, relay_received, nullptr);
}
error_code relay_set(voodoo_process_t *p, const char *name, const char *) {
  static_cast<relay_state *>(p->priv)->set_calls++;
  return strcmp(name, "known") == 0 ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
}
error_code relay_init(voodoo_process_t *) { return ERROR_SUCCESS; }
error_code relay_next(voodoo_process_t *p) {
  auto *s = static_cast<relay_state *>(p->priv);
  std::unique_lock<std::mutex> g(s->lock);
  // The predicate covers a message queued before the wait began as well as a spurious wakeup. The
  // limit turns a lost message into ERROR_TIMEOUT, which ends the stepping loop instead of hanging
  // the test.
  if (!s->cv.wait_for(g, std::chrono::seconds(30), [s] { return !s->queue.empty(); })) return ERROR_TIMEOUT;
  relay_msg m = s->queue.front();
  s->queue.pop_front();
  // Unlocked before sending, so the pout's callback does not run under this relay's lock and new
  // messages can still be queued meanwhile.
  g.unlock();
  voodoo_pin_send(&p->pout0, &m);
  // The stop value has already been forwarded by now, so a relay further down the chain receives
  // it and ends too.
  return m.value == kStop ? ERROR_END_OF_FILE : ERROR_SUCCESS;
}
error_code relay_destroy(voodoo_process_t *p) {
  delete static_cast<relay_state *>(p->priv);
  p->priv = nullptr;
  return ERROR_SUCCESS;
}

// The test kinds borrow the encode and decode slots (slot 0 stays empty and
// the table has no spare one). The kinds table is global to the program, so
// every test gives the real kinds back, setters included, before the next
// test runs: in one process the process tests follow these.
constexpr int32_t kRelay = VOODOO_KIND_ENCODE, kEmpty = VOODOO_KIND_DECODE;

class Voodoo : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int32_t k : {kRelay, kEmpty}) {
      // Keeps a copy of the descriptor, not the pointer, because the slot is about to be given to
      // a test kind.
      saved_[k] = *voodoo_kind(k);
      saved_setters_[k] = voodoo_pointer_setter(k);
    }
    voodoo_ops_t relay{"relay", "Test relay", relay_create, nullptr, relay_set, relay_init, relay_next, relay_destroy};
    ASSERT_EQ(voodoo_register(kRelay, &relay), ERROR_SUCCESS);
    voodoo_ops_t empty{"empty", "Kind without operations", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(voodoo_register(kEmpty, &empty), ERROR_SUCCESS);
  }
  void TearDown() override {
    for (int32_t k : {kRelay, kEmpty}) {
      // The descriptor goes back first: registering it clears the slot's pointer setter, so the
      // reverse order would lose the setter just restored.
      voodoo_register(k, &saved_[k]);
      if (saved_setters_[k] != nullptr) voodoo_register_pointer_setter(k, saved_setters_[k]);
    }
  }

 private:
  // Indexed by kind id, so only the two borrowed slots are filled and the rest stay zero.
  voodoo_ops_t saved_[VOODOO_MAX_KINDS]{};
  voodoo_set_parameter_pointer_t saved_setters_[VOODOO_MAX_KINDS]{};
};

TEST_F(Voodoo, PinAndPoutIndexesOtherThanZeroAreRefusedWithoutTouchingTheOutPointer) {
  voodoo_process_t p;
  ASSERT_EQ(voodoo_process_create(&p, kRelay), ERROR_SUCCESS);
  // An arbitrary address that is only compared, never followed: if it is still there after a
  // refused call, the out pointer was not written.
  voodoo_pin_t *sentinel = reinterpret_cast<voodoo_pin_t *>(0x1234);
  for (int index : {1, -1, 2}) {
    voodoo_pin_t *out = sentinel;
    EXPECT_EQ(voodoo_pin_get(&p, index, &out), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(voodoo_pout_get(&p, index, &out), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(out, sentinel);
  }
  voodoo_pin_t *pin = nullptr, *pout = nullptr;
  EXPECT_EQ(voodoo_pin_get(&p, 0, &pin), ERROR_SUCCESS);
  EXPECT_EQ(voodoo_pout_get(&p, 0, &pout), ERROR_SUCCESS);
  EXPECT_EQ(pin, &p.pin0);
  EXPECT_EQ(pout, &p.pout0);
  // Messages depend on this link: relay_received reaches its state through the owner.
  EXPECT_EQ(pout->owner, &p);
  // Nobody registered on the pout: the send is dropped and still reports 0.
  relay_msg m{{0, sizeof(relay_msg)}, 7};
  EXPECT_EQ(voodoo_pin_send(pout, &m), ERROR_SUCCESS);
  EXPECT_EQ(voodoo_process_destroy(&p), ERROR_SUCCESS);
}

TEST_F(Voodoo, MissingOperationsAnswerTwoWithALineNamingProcessAndKind) {
  prefixed_capture cap;
  voodoo_process_t p;
  // Create is refused, yet the calls below go on using the record: their log lines must still name
  // kind 2.
  EXPECT_EQ(voodoo_process_create(&p, kEmpty), ERROR_INVALID_ARGUMENT);
  char buf[8];
  EXPECT_EQ(voodoo_process_get_parameter(&p, "x", buf, sizeof buf), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(voodoo_process_set_parameter(&p, "x", "1"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(voodoo_process_init(&p), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(voodoo_process_next(&p), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(voodoo_process_destroy(&p), ERROR_INVALID_ARGUMENT);
  char address[32];
  // Formatted with %p so that the text can be matched against the address in the log lines.
  snprintf(address, sizeof address, "%p", static_cast<void *>(&p));
  for (const char *op : {"create", "get_parameter", "set_parameter", "init", "next", "destroy"})
    EXPECT_TRUE(cap.has(std::string("Voodoo ") + address + " (id 2) has null " + op + "."))
        << op;
  // The relay has no get_parameter either.
  voodoo_process_t r;
  ASSERT_EQ(voodoo_process_create(&r, kRelay), ERROR_SUCCESS);
  EXPECT_EQ(voodoo_process_get_parameter(&r, "x", buf, sizeof buf), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(voodoo_process_set_parameter(&r, "known", "1"), ERROR_SUCCESS);
  EXPECT_EQ(voodoo_process_set_parameter(&r, "unknown", "1"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(voodoo_process_destroy(&r), ERROR_SUCCESS);
}

// A kind registered over another keeps none of the old kind's pointer
// setter: the old setter would take the new kind's state for its own.
TEST_F(Voodoo, ARegisteredKindTakesNoPointerParametersOfTheSlotsOldKind) {
  voodoo_process_t p;
  ASSERT_EQ(voodoo_process_create(&p, kRelay), ERROR_SUCCESS);
  int target = 0;
  // SetUp has registered the relay over this slot, which dropped the setter of the kind that was
  // there.
  EXPECT_EQ(voodoo_pointer_setter(kRelay), nullptr);
  for (const char *name : {"alloc_packet_func", "free_packet_func", "block_task_context", "static_cpus"})
    EXPECT_EQ(voodoo_process_set_parameter_pointer(&p, name, &target), ERROR_INVALID_ARGUMENT) << name;
  EXPECT_EQ(voodoo_process_destroy(&p), ERROR_SUCCESS);
  // A setter registered after the descriptor is the kind's own.
  auto own = [](voodoo_process_t *, const char *name, void *pointer) {
    *static_cast<int *>(pointer) = strcmp(name, "mine") == 0 ? 1 : 2;
    return ERROR_SUCCESS;
  };
  ASSERT_EQ(voodoo_register_pointer_setter(kRelay, own), ERROR_SUCCESS);
  ASSERT_EQ(voodoo_process_create(&p, kRelay), ERROR_SUCCESS);
  EXPECT_EQ(voodoo_process_set_parameter_pointer(&p, "mine", &target), ERROR_SUCCESS);
  // The setter writes 1 for "mine" and 2 for any other name, so 1 shows that both the name and the
  // pointer arrived intact.
  EXPECT_EQ(target, 1);
  EXPECT_EQ(voodoo_process_destroy(&p), ERROR_SUCCESS);
}

TEST_F(Voodoo, KindIdsOutsideTheTableAreRefusedByEveryCallThatTakesOne) {
  voodoo_ops_t ops{"bad", "bad", relay_create, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The table holds ids 0 to 5, so -1 and 6 are the nearest ids outside it; the extremes catch a
  // check that covers only one side.
  for (int32_t kind : {-1, 6, 64, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(voodoo_register(kind, &ops), ERROR_INVALID_ARGUMENT) << kind;
    EXPECT_EQ(voodoo_kind(kind), nullptr);
    voodoo_process_t p;
    EXPECT_EQ(voodoo_process_create(&p, kind), ERROR_INVALID_ARGUMENT) << kind;
    // A record whose kind was corrupted after create is refused as well.
    p.kind = kind;
    // The record is an uninitialised local and its create was refused, so the prefix is ended by
    // hand before calls that may read it.
    p.debug_prefix[0] = '\0';
    EXPECT_EQ(voodoo_process_init(&p), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(voodoo_process_next(&p), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(voodoo_process_set_parameter(&p, "known", "1"), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(voodoo_process_destroy(&p), ERROR_INVALID_ARGUMENT);
  }
  // Slot 0 has no kind registered, yet its pointer is not null: null means an id outside the
  // table, not an empty slot.
  EXPECT_NE(voodoo_kind(0), nullptr);
  EXPECT_NE(voodoo_kind(5), nullptr);
}

TEST_F(Voodoo, ThePrefixIsPushedAroundOperationsOnlyWhenNotEmpty) {
  struct row {
    const char *prefix;
    const char *expect;
  } rows[] = {{nullptr, "|relay created"}, {"", "|relay created"}, {"PC-encoder", "PC-encoder: |relay created"}};
  debug_set_thread_num(3);  // prefixes are kept per numbered thread
  for (const auto &r : rows) {
    // Starts each row from an empty prefix, so an empty one after create proves that whatever was
    // pushed has been taken off.
    debug_prefix_set("");
    prefixed_capture cap;
    voodoo_process_t p;
    ASSERT_EQ(voodoo_process_create_with_debug_prefix(&p, kRelay, r.prefix), ERROR_SUCCESS);
    char after[DEBUG_PREFIX_SIZE];
    debug_prefix_get(after, sizeof after);
    EXPECT_STREQ(after, "") << "the prefix must be popped again";
    bool found = false;
    // Searching backwards from position 0 can match only at the start of the line, so "|relay
    // created" does not accept a line that carries a prefix.
    for (const auto &l : cap.lines) found |= l.rfind(r.expect, 0) == 0;
    EXPECT_TRUE(found) << (r.prefix ? r.prefix : "(null)") << ": " << (cap.lines.empty() ? "" : cap.lines[0]);
    voodoo_process_destroy(&p);
  }
  // A prefix as long as the field is cut, never overrun.
  std::string longp(300, 'x');
  voodoo_process_t p;
  ASSERT_EQ(voodoo_process_create_with_debug_prefix(&p, kRelay, longp.c_str()), ERROR_SUCCESS);
  // Of the 300 characters 127 are kept, and the last of the 128 bytes holds the terminator.
  EXPECT_EQ(strlen(p.debug_prefix), static_cast<size_t>(VOODOO_PREFIX_SIZE - 1));
  voodoo_process_destroy(&p);
  debug_set_thread_num(-1);
}

// Two relays chained pin to pout, each stepped by its own thread, with a
// producer thread feeding the first: every message arrives once, in order.
TEST_F(Voodoo, ChainCarriesTenThousandMessagesAcrossThreadsInOrder) {
  constexpr uint32_t kCount = 10000;
  voodoo_process_t a, b;
  ASSERT_EQ(voodoo_process_create_with_debug_prefix(&a, kRelay, "A"), ERROR_SUCCESS);
  ASSERT_EQ(voodoo_process_create_with_debug_prefix(&b, kRelay, "B"), ERROR_SUCCESS);
  voodoo_pin_t *a_out = nullptr, *b_in = nullptr, *b_out = nullptr, *a_in = nullptr;
  ASSERT_EQ(voodoo_pout_get(&a, 0, &a_out), ERROR_SUCCESS);
  ASSERT_EQ(voodoo_pin_get(&b, 0, &b_in), ERROR_SUCCESS);
  ASSERT_EQ(voodoo_pout_get(&b, 0, &b_out), ERROR_SUCCESS);
  ASSERT_EQ(voodoo_pin_get(&a, 0, &a_in), ERROR_SUCCESS);
  // Joins the two processes: the context is b's pin, so what a sends lands in b's queue, because
  // that pin's owner is b.
  voodoo_pin_register(
      a_out, [](voodoo_pin_t *, const void *m, void *ctx) { voodoo_pin_send(static_cast<voodoo_pin_t *>(ctx), m); },
      b_in);
  std::vector<uint32_t> got;
  std::mutex got_lock;
  // Collects what leaves the chain. The context is a heap pair of the result vector and its lock,
  // freed at the end of the test.
  voodoo_pin_register(
      b_out,
      [](voodoo_pin_t *, const void *m, void *ctx) {
        auto *v = static_cast<std::pair<std::vector<uint32_t> *, std::mutex *> *>(ctx);
        std::lock_guard<std::mutex> g(*v->second);
        v->first->push_back(static_cast<const relay_msg *>(m)->value);
      },
      new std::pair<std::vector<uint32_t> *, std::mutex *>(&got, &got_lock));
  ASSERT_EQ(voodoo_process_init(&a), ERROR_SUCCESS);
  ASSERT_EQ(voodoo_process_init(&b), ERROR_SUCCESS);
  // Steps one process until next returns anything but success, then reports that code. Each
  // stepper takes its own thread number, since log prefixes are kept per number.
  auto stepper = [](voodoo_process_t *p, error_code *last, int thread_num) {
    debug_set_thread_num(thread_num);
    error_code e;
    while ((e = voodoo_process_next(p)) == ERROR_SUCCESS) {
    }
    *last = e;
  };
  // Starts as a code the test does not expect, so a stepper that never reported would fail the
  // checks.
  error_code ea = ERROR_UNKNOWN, eb = ERROR_UNKNOWN;
  std::thread ta(stepper, &a, &ea, 4), tb(stepper, &b, &eb, 5);
  std::thread producer([a_in] {
    for (uint32_t i = 0; i < kCount; i++) {
      relay_msg m{{0, sizeof(relay_msg)}, i};
      voodoo_pin_send(a_in, &m);
    }
    // Sent last, and both queues are first in, first out, so each relay has forwarded all 10000
    // values before it sees the stop.
    relay_msg stop{{0, sizeof(relay_msg)}, kStop};
    voodoo_pin_send(a_in, &stop);
  });
  producer.join();
  // After the joins no other thread touches the results, so the checks below read them without the
  // lock.
  ta.join();
  tb.join();
  EXPECT_EQ(ea, ERROR_END_OF_FILE);
  EXPECT_EQ(eb, ERROR_END_OF_FILE);
  // One more than was counted, because the stop value is forwarded through both relays and
  // collected as well: 10001 entries.
  ASSERT_EQ(got.size(), kCount + 1);
  for (uint32_t i = 0; i < kCount; i++) ASSERT_EQ(got[i], i);
  // The pout's context is the only pointer left to the pair. It is freed only after b's stepper
  // has been joined, as that thread uses it for every message.
  delete static_cast<std::pair<std::vector<uint32_t> *, std::mutex *> *>(b_out->context);
  EXPECT_EQ(voodoo_process_destroy(&a), ERROR_SUCCESS);
  EXPECT_EQ(voodoo_process_destroy(&b), ERROR_SUCCESS);
}

}  // namespace
