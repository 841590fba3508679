// Change events and the broadcast centre: snapshot raising, weakly held
// targets, delivery order, the sender filter and the log line of each post.
#include "phone/hollin/desktop/app/models/events/Event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/support/ui_log_capture.h"

namespace {

enum class Prop { a, b };

// The raw pointer aims at a vector the test owns, which must outlive the target. The struct has no
// constructor because the tests fill it by braces, as in Target{&calls, "t1"}.
struct Target {
  std::vector<std::string> *calls;
  std::string name;
  void changed(Prop p) { calls->push_back(name + (p == Prop::a ? ":a" : ":b")); }
  // The value is read as an int, so a raise that reaches this handler must carry an int or
  // nothing: std::any_cast throws on another type. A raise of a with 7 records "t:a+7", one
  // without data "t:a+none".
  void changedWithData(Prop p, const EventData &data) {
    calls->push_back(name + (p == Prop::a ? ":a" : ":b") +
                     (data ? "+" + std::to_string(std::any_cast<int>(*data)) : std::string("+none")));
  }
};

// Adds a virtual method to the plain target, so that a handler registered through &Sub::over can
// be seen to run the override in Derived.
struct Sub : Target {
  virtual ~Sub() = default;
  virtual void over(Prop) { calls->push_back("base"); }
};
struct Derived : Sub {
  void over(Prop) override { calls->push_back("derived"); }
};

TEST(ChangeEvent, RaisesOverASnapshotWithWeaklyHeldTargets) {
  // Each row: what a handler of the first target does during the first
  // raise, and what the two raises call.
  struct row {
    const char *what;
    // Left null in the row that does nothing; the loop then registers no hook at all.
    std::function<void(Event<Prop> &, std::vector<std::string> &, std::vector<std::shared_ptr<Target>> &)> during;
    std::vector<std::string> first, second;
  } rows[] = {
      {"nothing", nullptr, {"t1:a", "t2:a"}, {"t1:a", "t2:a"}},
      {"adds a handler",
       [](Event<Prop> &e, std::vector<std::string> &calls, std::vector<std::shared_ptr<Target>> &keep) {
         // The event will hold t3 weakly, so it goes into keep first; otherwise it would die when
         // this lambda returns and the second raise would pass it over.
         keep.push_back(std::make_shared<Target>(Target{&calls, "t3"}));
         e.addHandler(keep.back(), &Target::changed);
       },
       {"t1:a", "t2:a"},
       {"t1:a", "t2:a", "t3:a"}},
      {"empties the list",
       [](Event<Prop> &e, std::vector<std::string> &, std::vector<std::shared_ptr<Target>> &) {
         // This gives the event a new empty list while the running raise still holds the old one.
         // t2 is therefore called in the first raise, and the second raise finds nobody.
         e.removeAllHandlers();
       },
       {"t1:a", "t2:a"},
       {}},
      {"drops the second target",
       [](Event<Prop> &, std::vector<std::string> &, std::vector<std::shared_ptr<Target>> &keep) { keep[1].reset(); },
       {"t1:a"},
       {"t1:a"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> calls;
    Event<Prop> event;
    std::vector<std::shared_ptr<Target>> keep = {std::make_shared<Target>(Target{&calls, "t1"}),
                                                 std::make_shared<Target>(Target{&calls, "t2"})};
    bool once = true;
    // The hook's value is not used. It is there because a registration needs a live target, and it
    // stays alive for both raises.
    auto hook = std::make_shared<int>(0);
    event.addHandler(keep[0], &Target::changed);
    // Registered between t1 and t2, so the row's action runs while t2 is still ahead in the
    // snapshot. That is why dropping t2 here already shows in the first raise: the entry is in the
    // snapshot, but its target can no longer be locked. The template argument is spelled out
    // because a lambda is not a std::function and int could not be deduced from it.
    if (r.during)
      event.addHandler<int>(hook, [&](int &, Prop) {
        // Limits the action to the first raise, so the second one shows just its lasting effect.
        if (once) r.during(event, calls, keep);
        once = false;
      });
    event.addHandler(keep[1], &Target::changed);
    event.raise(Prop::a);
    EXPECT_EQ(calls, r.first);
    calls.clear();
    // An added handler goes to the end of the list, so t3 is expected after t2.
    event.raise(Prop::a);
    EXPECT_EQ(calls, r.second);
  }
}

TEST(ChangeEvent, PassesDataOnlyToTheDataFormAndCallsOverrides) {
  std::vector<std::string> calls;
  Event<Prop> event;
  event.raise(Prop::a);  // no entries: nothing happens
  auto t = std::make_shared<Target>(Target{&calls, "t"});
  auto d = std::make_shared<Derived>();
  d->calls = &calls;
  event.addHandler(t, &Target::changed);
  event.addHandler(t, &Target::changedWithData);
  // The cast makes both arguments name Sub. With a pointer to Derived the template would deduce
  // two different types and not compile. It also matters at run time: the event stores a void
  // pointer and casts it back to the deduced type.
  event.addHandler(std::static_pointer_cast<Sub>(d), &Sub::over);
  event.raise(Prop::b);
  // The plain form is called without the 7, the data form receives it. Both raises call the three
  // entries in the order they were added.
  event.raise(Prop::a, std::any(7));
  EXPECT_EQ(calls, (std::vector<std::string>{"t:b", "t:b+none", "derived", "t:a", "t:a+7", "derived"}));
  // A target that has gone stays listed and is passed over.
  d.reset();
  calls.clear();
  event.raise(Prop::a);
  // Resetting d destroyed the object, since the event held it weakly, but nothing takes its entry
  // out of the list. The count stays 3 while two calls are made.
  EXPECT_EQ(event.handlerCount(), 3u);
  EXPECT_EQ(calls, (std::vector<std::string>{"t:a", "t:a+none"}));
}

TEST(BroadcastCentre, DeliversInOrderFilteredBySenderAndLogsEveryPost) {
  UiLogCapture log;
  const NotificationName name("broadcastTestName");
  // Two names built separately from the same text are equal, so a poster and an observer need not
  // share one object.
  EXPECT_EQ(NotificationName("broadcastTestName"), name);
  EXPECT_EQ(name.text(), "broadcastTestName");
  // These serve as senders by address alone; their values play no part.
  int viewModel = 0, other = 0;
  std::vector<std::string> got;
  // A null sender in the registration means no filter: this observer hears the post without a
  // sender as well as those from other and viewModel.
  ObserverToken any = NotificationCenter::defaultCenter().addObserver(name, nullptr, [&](const Notification &n) {
    got.push_back(std::string("any:") + (n.sender == &viewModel ? "vm" : n.sender ? "other" : "none"));
  });
  // Filtered on &viewModel, so of the three posts below it hears the last one, after the
  // unfiltered observer that was registered before it.
  ObserverToken mine = NotificationCenter::defaultCenter().addObserver(
      name, &viewModel, [&](const Notification &) { got.push_back("mine"); });
  broadcast(name);
  broadcastFrom(&other, name);
  broadcastFrom(&viewModel, name);
  EXPECT_EQ(got, (std::vector<std::string>{"any:none", "any:other", "any:vm", "mine"}));

  // An observer dropped during a post is not called by it.
  got.clear();
  mine.reset();
  const NotificationName dropName("broadcastTestDrop");
  // Declared ahead of the observer that captures it by reference, and filled after that observer
  // is registered. The order puts "first" in front, so it can drop "later" before the post gets
  // there.
  ObserverToken later;
  ObserverToken first = NotificationCenter::defaultCenter().addObserver(dropName, nullptr, [&](const Notification &) {
    got.push_back("first");
    later.reset();
  });
  later = NotificationCenter::defaultCenter().addObserver(dropName, nullptr,
                                                          [&](const Notification &) { got.push_back("later"); });
  broadcast(dropName);
  broadcast(dropName);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "first"}));
  any.reset();
  first.reset();
  // Letting go of a token ends its registration; with any and mine both reset, none is left under
  // this name.
  EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(name), 0u);
  broadcast(Broadcasts::callToolbarsLocked());  // nobody listens: still logged

  std::vector<std::string> lines;
  for (const UiLogLine &l : log.lines())
    lines.push_back(l.tag + "|" + l.function + "|" + l.message + "|" + std::to_string(l.level));
  // The log follows posts, not deliveries: three lines for the first name though its posts made
  // four calls, two for the second, and one for the post nobody heard.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "VIEWMODEL|broadcast|Broadcasting broadcastTestName|0",
                       "VIEWMODEL|broadcast|Broadcasting broadcastTestName|0",
                       "VIEWMODEL|broadcast|Broadcasting broadcastTestName|0",
                       "VIEWMODEL|broadcast|Broadcasting broadcastTestDrop|0",
                       "VIEWMODEL|broadcast|Broadcasting broadcastTestDrop|0",
                       "VIEWMODEL|broadcast|Broadcasting callToolbarsLocked|0",
                   }));
}

// A typed broadcast hands its observers the value posted, honours the
// sender filter and the order of registration, is logged as a post with a
// value unless the value says it carries nothing, and a bare post of the
// same name (no value) reaches no typed observer.
TEST(BroadcastCentre, TypedPostsHandTheirValueToTypedObservers) {
  UiLogCapture log;
  const TypedNotificationName<AudioError> name("broadcastTestTyped");
  int viewModel = 0;
  std::vector<std::string> got;
  auto text = [](const AudioError &e) { return e.error ? std::to_string(*e.error) : std::string("none"); };
  ObserverToken any = NotificationCenter::defaultCenter().addObserver(
      name, nullptr, [&](const AudioError &e) { got.push_back("any:" + text(e)); });
  ObserverToken mine = NotificationCenter::defaultCenter().addObserver(
      name, &viewModel, [&](const AudioError &e) { got.push_back("mine:" + text(e)); });
  // Listens on the untyped name beneath the typed one, so it hears typed posts too and can tell
  // them from bare ones by whether a payload is set.
  ObserverToken bare = NotificationCenter::defaultCenter().addObserver(
      name.name(), nullptr,
      [&](const Notification &n) { got.push_back(std::string("bare:") + (n.payload ? "value" : "-")); });
  // Posted without a sender, so the observer filtered on viewModel stays silent: "any:7" and
  // "bare:value" are the whole result.
  broadcast(name, AudioError{7u});
  // An AudioError without an error code is still a value: it reaches the typed observers as "none"
  // and is logged as a post with a value.
  broadcastFrom(&viewModel, name, AudioError{});
  broadcast(name.name());
  EXPECT_EQ(got, (std::vector<std::string>{"any:7", "bare:value", "any:none", "mine:none", "bare:value", "bare:-"}));
  // Typed and untyped observers are counted together under the one underlying name.
  EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(name.name()), 3u);

  // A FavouriteChange with no convid is a value that says it carries nothing. The typed observer
  // still receives it, as "none", but the log line takes the bare form; compare the fourth and
  // fifth lines expected below.
  const TypedNotificationName<FavouriteChange> maybe("broadcastTestMaybe");
  got.clear();
  ObserverToken favourite = NotificationCenter::defaultCenter().addObserver(
      maybe, nullptr, [&](const FavouriteChange &f) { got.push_back(f.convid.value_or("none")); });
  broadcastFrom(&viewModel, maybe, FavouriteChange{"9"});
  broadcastFrom(&viewModel, maybe, FavouriteChange{});
  EXPECT_EQ(got, (std::vector<std::string>{"9", "none"}));

  std::vector<std::string> lines;
  for (const UiLogLine &l : log.lines()) lines.push_back(l.function + "|" + l.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"broadcast(_:with:)|Broadcasting broadcastTestTyped",
                                             "broadcast(_:with:)|Broadcasting broadcastTestTyped",
                                             "broadcast|Broadcasting broadcastTestTyped",
                                             "broadcast(_:with:)|Broadcasting broadcastTestMaybe",
                                             "broadcast|Broadcasting broadcastTestMaybe"}));
}

}  // namespace
