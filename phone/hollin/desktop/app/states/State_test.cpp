// The state records against the core's golden state fixtures, rendered by
// the real core's part writers, and against those fixtures changed one key
// at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/states/State.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_reply_mutation.h"

namespace {

// Needed as a path by the test that lists the whole folder, once from Python and once from here.
// Single parts are opened by name through fixture() instead.
const std::string fixtures = std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/state/";

// A part as the core wrote it, read in place as the listener reads it.
InPlaceReply fixture(const std::string &name) { return goldenReply("state/" + name + ".json"); }

using Probe = std::function<std::string(JsonObjectView)>;

// Decodes a part with its decoder and shows one aspect of the record, or
// "refused" with the reason.
template <class T, class Show>
Probe probe(Show show) {
  // The lambda copies show, because the Probe is stored in a table row and run long after probe()
  // has returned. T::decode has to return an optional, so a DeviceType, which comes as a shared
  // pointer, is looked at through State::Devices.
  return [show](JsonObjectView o) -> std::string {
    std::string why;
    std::optional<T> r = T::decode(o, &why);
    return r ? show(*r) : "refused: " + why;
  };
}

// Used by the mutation rows. Unlike text() below it has no case for truth values, so an optional
// bool shows as 1 or 0 and the expected strings there say "lock 1", not "lock true".
template <class T>
std::string opt(const std::optional<T> &v) {
  if (!v) return "none";
  if constexpr (std::is_same_v<T, std::string>) return "\"" + *v + "\"";
  else return std::to_string(*v);
}

// Lets text() recognise an optional at compile time. The general case answers no, and the
// specialisation below answers yes whatever the optional holds.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A field of a record as text: strings quoted, absent values "none".
template <class T>
std::string text(const T &v) {
  // The order of the cases matters. Optionals are unwrapped first and shown by a second call, and
  // bool must be caught before the last case, where std::to_string would accept it and print 1 or
  // 0.
  if constexpr (IsOptional<T>::value) return v ? text(*v) : "none";
  else if constexpr (std::is_same_v<T, std::string>) return "\"" + v + "\"";
  else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
  else return std::to_string(v);
}

// Fields with their names, as "name=value name=value".
std::string fields(std::initializer_list<std::pair<const char *, std::string>> named) {
  // The empty check puts a blank between the fields but none in front: page 1 and network 2 give
  // "page=1 network=2". Values are inserted as they come, so callers pass them through text()
  // first when they want quotes.
  std::string out;
  for (const auto &[name, value] : named) out += (out.empty() ? "" : " ") + std::string(name) + "=" + value;
  return out;
}

// A missing avatar has to be told from one without a target: the first gives "none" for the whole,
// the second ends in "target=none".
std::string avatarOf(const std::shared_ptr<Avatar> &a) {
  if (!a) return "none";
  return fields({{"initials", text(a->initials())}, {"colour", text(a->colour())}, {"target", text(a->targetId())}});
}

// One row of the table: the name of a golden file without its extension, the aspect to show, and
// the text it must give.
struct Decoded {
  const char *fixture;
  Probe show;
  // Just the bare word matches loosely. A longer text such as the one for the missing "revision"
  // is compared in full, reason included.
  std::string expected;  // "refused" matches any refusal
};

// Each part the core wrote, decoded, one aspect of the record a row.
TEST(StateFixtures, EveryPartTheCoreWroteDecodesToTheExpectedRecord) {
  // These probes split one part into several aspects, so that a failing row points to a few fields
  // and not to the whole record.
  auto provisioning = probe<State::Provisioning>([](const auto &p) {
    return fields({{"status", text(p.status)},
                   {"type", text(p.type)},
                   {"error_time", text(p.errorTime)},
                   {"username", text(p.username)},
                   {"autofill", text(p.usernameAutofill)},
                   {"org", text(p.organisation)},
                   {"cached", text(p.cachedCredentials)}});
  });
  auto pasta = probe<State::Provisioning>([](const auto &p) {
    return fields({{"page", text(p.pasta.page)},
                   {"network", text(p.pasta.networkStatus)},
                   {"user_error", text(p.pasta.userError.error)},
                   {"phone_required", text(p.pasta.phoneNumberRequired)}});
  });
  // The four old values are shown together so that a row also proves which ones stay none: page 5
  // has just a first name, page 6 just a phone number, page 7 just an organisation.
  auto oldValues = probe<State::Provisioning>([](const auto &p) {
    return fields({{"page", text(p.pasta.page)},
                   {"first", text(p.pasta.oldFirstName)},
                   {"second", text(p.pasta.oldSecondName)},
                   {"phone", text(p.pasta.oldPhoneNumber)},
                   {"org", text(p.pasta.oldOrgName)},
                   {"phone_required", text(p.pasta.phoneNumberRequired)}});
  });
  // Returns the link itself, not through text(), which is why its expected value has no inner
  // quotes.
  auto resetLink = probe<State::Provisioning>([](const auto &p) { return p.passwordResetLink; });
  auto signedOut = probe<State::Provisioning>(
      [](const auto &p) { return fields({{"page", text(p.pasta.page)}, {"autofill", text(p.usernameAutofill)}}); });
  auto calls = probe<State::Calls>([](const auto &c) {
    return fields({{"active", text(c.activeCall)}, {"calls", text(c.list.size())}});
  });
  auto call = probe<State::Calls>([](const auto &c) {
    // at() throws on an empty list, so a fixture that has lost its call fails the test with an
    // exception instead of reading beyond the list.
    const State::Calls::Call &call = c.list.at(0);
    return fields({{"title", text(call.title)},
                   {"class", text(call.classification)},
                   {"recording", text(call.recording)},
                   {"conference", text(call.conferenceId)},
                   {"layout", text(call.conferenceLayout)},
                   {"lock", text(call.conferenceLockStatus)},
                   {"control", text(call.conferenceControlSet)},
                   {"time", text(call.callTime)},
                   {"start", text(call.startTime)},
                   {"ended", text(call.endedReason)},
                   {"participants", text(call.participants.size())}});
  });
  // One aspect of a participant of the first call.
  auto participant = [](size_t i, auto show) {
    // Both i and show are captured by copy, since the lambda that made the probe has finished by
    // the time the row runs. The index counts decoded participants, which equals the position in
    // the file as long as its elements are all objects.
    return probe<State::Calls>([i, show](const auto &c) { return show(c.list.at(0).participants.at(i)); });
  };
  // Shows the call's own state, while the "state" in the row for participant 3 is that
  // participant's evsipState.
  auto callState = probe<State::Calls>(
      [](const auto &c) { return fields({{"calls", text(c.list.size())}, {"state", text(c.list.at(0).state)}}); });
  auto microphones = probe<State::Devices>([](const auto &d) {
    // The three lists are held by pointer. They can be dereferenced without a check because
    // Devices::decode refuses the part as soon as one of them fails.
    const auto &m = *d.microphones;
    return fields({{"count", text(m.devices.size())},
                   {"id", text(m.devices.at(0).uniqueId)},
                   {"model", text(m.devices.at(0).modelId)},
                   {"counter", text(m.counter)},
                   {"speakers", text(d.speakers->devices.size())},
                   {"cameras", text(d.cameras->devices.size())}});
  });
  auto video = probe<State::Video>(
      [](const auto &v) { return fields({{"share", text(v.shareStatus)}, {"mute", text(v.mute)}}); });
  // Shows the first of the two meetings, which has a conversation id and is visible; the next
  // probe shows the second, which has neither. Together they cover the optional id both present
  // and absent.
  auto meetings = probe<State::ScheduledConferences>([](const auto &m) {
    const auto &c = m.list.at(0);
    return fields({{"of", text(m.list.size())},
                   {"name", text(c.name)},
                   {"convid", text(c.convid)},
                   {"dn", text(c.dn)},
                   {"visible", text(c.visible)}});
  });
  auto secondMeeting = probe<State::ScheduledConferences>([](const auto &m) {
    const auto &c = m.list.at(1);
    return fields({{"convid", text(c.convid)}, {"start", text(c.startTime)}, {"visible", text(c.visible)},
                   {"uid", text(c.uid)}});
  });
  auto account = probe<State::Account>([](const auto &a) {
    return fields({{"username", text(a.username)},
                   {"name", text(a.displayName)},
                   {"uid", text(a.userUid)},
                   {"initials", a.avatar ? text(a.avatar->initials()) : "no avatar"},
                   {"numbers", text(a.numbers.size())},
                   {"presence", text(a.presence)},
                   {"active", text(a.userActive)}});
  });
  // The guard gives a readable text where a missing plan or storage would otherwise mean
  // dereferencing an empty optional. The same is done for the three optionals in the next probe.
  auto plan = probe<State::Account>([](const auto &a) {
    if (!a.plan || !a.plan->storage) return std::string("no plan or storage");
    const auto &s = *a.plan->storage;
    return fields({{"plan", text(a.plan->name)},
                   {"storage", s.type == State::Account::Plan::Storage::StorageType::org ? "org" : "user"},
                   {"used", text(s.used)},
                   {"total", text(s.total)},
                   {"available", text(s.available)}});
  });
  auto orgAndLinks = probe<State::Account>([](const auto &a) {
    if (!a.org || !a.links || !a.dnd) return std::string("no org, links or dnd");
    return fields({{"org", text(a.org->name)},
                   {"guest", text(a.org->isGuest)},
                   {"upgrade", text(a.links->upgrade)},
                   {"dnd", text(a.dnd->supported) + "," + text(a.dnd->enabled) + "," + text(a.dnd->end)}});
  });
  // Joins the presence of six optional fields into one truth value, so the signed-out row fails if
  // any one of them is filled. It tests whether they are there, not what they hold: an empty user
  // name would count.
  auto signedOutAccount = probe<State::Account>([](const auto &a) {
    return fields({{"any", text(a.username || a.avatar || a.org || a.plan || a.dnd || a.presence)}});
  });
  const char *idle = "provisioning_signed_in_idle";
  const char *conf = "calls_conference_three_party";
  const char *acct = "account_signed_in_idle";
  // The first row hands a provisioning part to the Setup decoder. It must be refused, because keys
  // that Setup requires, such as "network_up", are not among those of that part.
  std::vector<Decoded> rows = {
      {idle, probe<State::Setup>([](const auto &) { return std::string("a setup"); }), "refused"},
      {idle, provisioning,
       "status=3 type=2 error_time=1699999000 username=\"ada@example.org\" autofill=none org=none cached=false"},
      {idle, resetLink, "https:///hollinlinks/resetpassword?lang=en_GB&wl=default"},
      {idle, pasta, "page=1 network=2 user_error=0 phone_required=false"},
      {"provisioning_signed_out", signedOut, "page=2 autofill=\"bea@x.org\""},
      {"provisioning_page_2", oldValues, "page=2 first=none second=none phone=none org=none phone_required=false"},
      {"provisioning_page_5", oldValues,
       "page=5 first=\"Bea\" second=none phone=none org=none phone_required=false"},
      {"provisioning_page_6", oldValues,
       "page=6 first=none second=none phone=\"+44 20 7946 0000\" org=none phone_required=true"},
      {"provisioning_page_7", oldValues,
       "page=7 first=none second=none phone=none org=\"Example Org\" phone_required=false"},
      {"provisioning_page_13", oldValues, "page=13 first=none second=none phone=none org=none phone_required=false"},
      {conf, calls, "active=1 calls=1"},
      {conf, call,
       "title=\"Weekly sync\" class=1 recording=2 conference=555 layout=1 lock=false control=0 time=91 "
       "start=1699999910 ended=none participants=4"},
      {conf, participant(0,
                         [](const auto &p) {
                           return fields({{"self", text(p.isSelf)}, {"uid", text(p.userUid)},
                                          {"avatar", avatarOf(p.avatar)}});
                         }),
       "self=true uid=\"67305985-0c0b0a09080706050e0d0f\" avatar=initials=\"AE\" colour=3368601 "
       "target=\"UID-67305985-0c0b0a09080706050e0d0f\""},
      {conf, participant(1,
                         [](const auto &p) {
                           // Here the avatar exists but its target is none. Were the avatar itself
                           // missing, the text would say "no avatar", so the row tells the two
                           // apart.
                           return fields({{"conf_state", text(p.confState)}, {"role", text(p.role)},
                                          {"target", p.avatar ? text(p.avatar->targetId()) : "no avatar"}});
                         }),
       "conf_state=0 role=0 target=none"},
      {conf, participant(2, [](const auto &p) { return fields({{"video_muted", text(p.videoMuted)}}); }),
       "video_muted=true"},
      {conf, participant(3,
                         [](const auto &p) {
                           return fields({{"name", text(p.name)}, {"state", text(p.evsipState)}});
                         }),
       "name=\"Di Test\" state=7"},
      {"calls_outgoing_unacknowledged", callState, "calls=1 state=7"},
      {"calls_outgoing_unacknowledged",
       participant(0,
                   [](const auto &p) {
                     // The expected id 4294967295 is the largest unsigned 32-bit number. Read as a
                     // signed one it could not be held, so this row pins the width and sign of the
                     // id.
                     return fields({{"id", text(p.id)}, {"conf_state", text(p.confState)}, {"role", text(p.role)}});
                   }),
       "id=4294967295 conf_state=none role=none"},
      {"calls_signed_in_idle", calls, "active=none calls=0"},
      {"calls_signed_out", calls, "active=none calls=0"},
      {"device_selection_one_microphone", microphones,
       "count=1 id=\"hw:0,0\" model=\"hda\" counter=1 speakers=0 cameras=0"},
      {"video_conference_three_party", video, "share=2 mute=false"},
      {"scheduled_conferences_signed_in_idle", meetings,
       "of=2 name=\"Stand-up\" convid=\"9001\" dn=\"5550005\" visible=true"},
      {"scheduled_conferences_signed_in_idle", secondMeeting,
       "convid=none start=1700259200 visible=false uid=\"00000000-0000000000000000000000\""},
      {acct, account,
       "username=\"ada@example.org\" name=\"Ada Example\" uid=\"67305985-0c0b0a09080706050e0d0f\" initials=\"AE\" "
       "numbers=0 presence=0 active=0"},
      // The core wrote -500 as available.
      {acct, plan, "plan=\"Business\" storage=org used=300 total=1000 available=0"},
      {acct, orgAndLinks,
       "org=\"Example Org\" guest=false upgrade=\"https://www.quorvane.com/app-upgrade?email=ada%40example.org\" "
       "dnd=true,false,none"},
      {"account_signed_out", signedOutAccount, "any=false"},
      // What a caller on another address sees lacks the loopback caller's
      // build number and stamp, which the record requires.
      {"version_level_0", probe<State::Version>([](const auto &) { return std::string("a version"); }),
       "refused: missing \"revision\""},
  };
  // Rows do not stop at a failure: EXPECT is used, so one run reports each row that differs, with
  // the fixture's name.
  for (const Decoded &row : rows) {
    // The reply is a temporary that lives until the end of this statement. The probe returns a
    // string of its own, so nothing read from the reply is used after it has gone.
    std::string got = row.show(fixture(row.fixture));
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the word. A record that merely contains it further on does not pass.
    if (row.expected == "refused") EXPECT_EQ(got.rfind("refused", 0), 0u) << row.fixture << ": " << got;
    else EXPECT_EQ(got, row.expected) << row.fixture;
  }

  // Each decoding makes its own lists; a copy shares them.
  std::string why;
  auto devices = State::Devices::decode(fixture("device_selection_one_microphone"), &why);
  ASSERT_TRUE(devices) << why;
  auto again = State::Devices::decode(fixture("device_selection_one_microphone"), &why);
  // Compares the pointers, not the lists behind them. The contents are equal, but
  // DeviceType::decode makes a new object on each call.
  EXPECT_NE(again->microphones, devices->microphones);
  // The copy takes over the pointers. State::decode relies on this kind of copy when it starts a
  // new document from the last good one: unchanged device lists are shared, not duplicated.
  State::Devices copy = *devices;
  EXPECT_EQ(copy.microphones, devices->microphones);
}

// Every file of the folder is a JSON object without repeated names by
// Python's reader, and reads here as a dictionary.
TEST(StateFixtures, PythonsReaderAgrees) {
  // The hook receives the members as a list of pairs before a dict could swallow a repeated name,
  // and it runs for nested objects as well. A duplicate raises an error, and a file whose root is
  // not an object is listed, so in both cases the output is not "[]".
  EXPECT_EQ(python_output(R"(
import json, os, sys
def pairs(items):
    keys = [k for k, _ in items]
    if len(keys) != len(set(keys)):
        raise ValueError('duplicate member: %r' % keys)
    return dict(items)
bad = []
for name in sorted(os.listdir(sys.argv[1])):
    with open(os.path.join(sys.argv[1], name), encoding='utf-8') as f:
        if not isinstance(json.load(f, object_pairs_hook=pairs), dict):
            bad.append(name)
print(bad)
)",
                          {fixtures}),
            "[]\n");
  // stem() removes the extension because fixture() adds ".json" again. A file with some other
  // ending in this folder would therefore be looked up under a name that may not exist.
  for (const auto &entry : std::filesystem::directory_iterator(fixtures)) {
    std::string name = entry.path().stem().string();
    EXPECT_FALSE(fixture(name).object().empty()) << name;
  }
}

// One row of the second table: a golden part, the single change made to it, and what a probe must
// then show.
struct Mutation {
  const char *fixture;
  // Steps from the root of the part inwards. A position in a list is written as text, so "list",
  // "0", "id" is the id of the first call.
  std::vector<std::string> path;
  std::optional<ReplyValue> value;  // none: the key is dropped
  Probe show;
  std::string expected;  // "refused" matches any refusal
};

// One key changed at a time in a part the core wrote: refused where the
// Part makes the key required, absent or defaulted where it does not, and
// an element of a list that is not an object passed over, and a bad
// object in a list refusing the whole part.
TEST(StateFixtures, MutationsOfEachPart) {
  // Stands for removing the key, which differs from v(nullptr): that keeps the key and gives it a
  // JSON null. Several rows try both, since a decoder could treat them differently.
  auto none = std::optional<ReplyValue>();
  auto v = [](ReplyValue x) { return std::optional<ReplyValue>(std::move(x)); };
  // 2 to the power of 32, one more than an unsigned 32-bit field can hold. Cut to 32 bits it would
  // become 0, so the rows using it show that such a number is refused and not shortened.
  const ReplyValue big = 4294967296LL;
  auto status = probe<State::Provisioning>([](const auto &p) { return std::to_string(p.status); });
  auto page = probe<State::Provisioning>([](const auto &p) { return std::to_string(p.pasta.page); });
  auto phoneRequired = probe<State::Provisioning>([](const auto &p) { return std::to_string(p.pasta.phoneNumberRequired); });
  auto username = probe<State::Provisioning>([](const auto &p) { return opt(p.username); });
  // Gives the ids in order and then the active call, so "1 active none" means that call 1 survived
  // while the active call was dropped.
  auto calls = probe<State::Calls>([](const auto &c) {
    std::string ids;
    for (const auto &call : c.list) ids += std::to_string(call.id) + " ";
    return ids + "active " + opt(c.activeCall);
  });
  // The unchanged fixture gives "101 1 2 3 ". With the element at position 1 replaced by 5 the
  // result is "101 2 3 ", which shows both that it was passed over and that the order was kept.
  auto participants = probe<State::Calls>([](const auto &c) {
    std::string ids;
    for (const auto &p : c.list.at(0).participants) ids += std::to_string(p.id) + " ";
    return ids;
  });
  // The unchanged fixture gives "4 rec 2 lock 0 ignored 0 redirect 0". Each row changes one key,
  // so the other fields in the expected text also show that nothing else moved.
  auto callFields = probe<State::Calls>([](const auto &c) {
    const auto &call = c.list.at(0);
    return std::to_string(call.state) + " rec " + std::to_string(call.recording) + " lock " +
           opt(call.conferenceLockStatus) + " ignored " + std::to_string(call.ignored) + " redirect " +
           std::to_string(call.redirectReason);
  });
  // Looks at the participant at position 1. If a bad avatar refused the participant or the call,
  // the text would begin with "refused"; "no avatar" shows that just the picture was lost.
  auto firstAvatar = probe<State::Calls>([](const auto &c) {
    const auto &a = c.list.at(0).participants.at(1).avatar;
    return a ? "avatar " + std::to_string(a->colour()) : std::string("no avatar");
  });
  // The uid stands in brackets after the id, so an empty one is visible: "5()" is meeting 5 with
  // the default.
  auto meetings = probe<State::ScheduledConferences>([](const auto &m) {
    std::string out;
    for (const auto &c : m.list) out += std::to_string(c.id) + "(" + c.uid + ") ";
    return out;
  });
  // Counts the microphones and shows the current index, which is signed: -1 is accepted and shown,
  // while 0.5 is not a whole number and refuses the part.
  auto mics = probe<State::Devices>([](const auto &d) {
    return std::to_string(d.microphones->devices.size()) + " current " + std::to_string(d.microphones->current);
  });
  // Shows the type, then used, total and available: "org 300 1000 0". The texts for no plan and no
  // storage are separate because a null at either level must empty that level alone.
  auto storage = probe<State::Account>([](const auto &a) {
    if (!a.plan) return std::string("no plan");
    if (!a.plan->storage) return std::string("no storage");
    const auto &s = *a.plan->storage;
    return std::string(s.type == State::Account::Plan::Storage::StorageType::org ? "org " : "user ") +
           std::to_string(s.used) + " " + std::to_string(s.total) + " " + std::to_string(s.available);
  });
  auto org = probe<State::Account>([](const auto &a) {
    return a.org ? opt(a.org->name) + " guest " + std::to_string(a.org->isGuest) : std::string("no org");
  });
  // The two flags stand side by side without a blank: "10 none" is supported, not enabled, and
  // without an end.
  auto dnd = probe<State::Account>([](const auto &a) {
    return a.dnd ? std::to_string(a.dnd->supported) + std::to_string(a.dnd->enabled) + " " + opt(a.dnd->end)
                 : std::string("no dnd");
  });
  auto presence = probe<State::Account>([](const auto &a) { return opt(a.presence); });

  const char *prov = "provisioning_signed_in_idle";
  const char *conf = "calls_conference_three_party";
  const char *acct = "account_signed_in_idle";
  const char *sched = "scheduled_conferences_signed_in_idle";
  const char *dev = "device_selection_one_microphone";
  // Pairs of rows set the strict reads against the lenient ones. The value 2 is not a truth value:
  // in "cached_credentials" it refuses the part, in "phone_number_required" it turns into false.
  // For whole numbers 3.0 passes as 3, while 2.5, the text "3" and true do not.
  std::vector<Mutation> rows = {
      // A required enumeration: whole numbers 0 to 2^32-1, and nothing else.
      {prov, {"status"}, none, status, "refused"},
      {prov, {"status"}, v(nullptr), status, "refused"},
      {prov, {"status"}, v("3"), status, "refused"},
      {prov, {"status"}, v(-1), status, "refused"},
      {prov, {"status"}, v(big), status, "refused"},
      {prov, {"status"}, v(2.5), status, "refused"},
      {prov, {"status"}, v(true), status, "refused"},
      {prov, {"status"}, v(3.0), status, "3"},
      {prov, {"status"}, v(4294967295LL), status, "4294967295"},
      {prov, {"pasta", "page"}, v(99), page, "99"},
      {prov, {"pasta", "user_error"}, none, page, "refused"},
      {prov, {"pasta", "user_error"}, v(jsonText("[]")), page, "refused"},
      {prov, {"pasta"}, v("x"), page, "refused"},
      {prov, {"password_reset_link"}, v(1), page, "refused"},
      {prov, {"pasta", "phone_number_required"}, v(1), phoneRequired, "1"},
      {prov, {"pasta", "phone_number_required"}, v(2), phoneRequired, "0"},
      {prov, {"username"}, v(nullptr), username, "none"},
      {prov, {"username"}, v(""), username, "\"\""},
      {prov, {"cached_credentials"}, v(1), username, "\"ada@example.org\""},
      {prov, {"cached_credentials"}, v(2), username, "refused"},
      // Calls: ids are unsigned 32-bit, "3.0" is 3, a bad call or
      // participant refuses the part, the optional keys never refuse.
      {conf, {"list", "0", "id"}, none, calls, "refused"},
      {conf, {"list", "0", "state"}, v(3.0), callFields, "3 rec 2 lock 0 ignored 0 redirect 0"},
      {conf, {"list", "0", "state"}, v(4294967296LL), calls, "refused"},
      {conf, {"list", "0", "title"}, v(nullptr), calls, "refused"},
      {conf, {"list", "0", "participants"}, v(jsonText("{}")), calls, "refused"},
      {conf, {"list", "0", "participants"}, none, calls, "refused"},
      {conf, {"list", "0", "participants"}, v(jsonText("[]")), participants, ""},
      {conf, {"list", "0", "participants", "2", "is_self"}, none, participants, "refused"},
      {conf, {"list", "0", "participants", "1", "state"}, v(-1), participants, "refused"},
      {conf, {"list", "0", "participants", "1", "name"}, v(7), participants, "refused"},
      {conf, {"list", "0", "participants", "1"}, v(5), participants, "101 2 3 "},
      {conf, {"list", "0", "participants", "1", "avatar"}, v(jsonText("{}")), firstAvatar, "no avatar"},
      {conf, {"list", "0", "participants", "1", "avatar", "colour"}, v(-1), firstAvatar, "no avatar"},
      {conf, {"list", "0", "participants", "1", "avatar", "colour"}, v(2.5), firstAvatar, "no avatar"},
      {conf, {"list", "0", "participants", "1", "avatar", "colour"}, v(7), firstAvatar, "avatar 7"},
      {conf, {"list", "0", "participants", "1", "user_uid"}, v(5), participants, "101 1 2 3 "},
      {conf, {"list", "0", "recording"}, none, callFields, "4 rec 0 lock 0 ignored 0 redirect 0"},
      {conf, {"list", "0", "recording"}, v(-1), callFields, "4 rec 0 lock 0 ignored 0 redirect 0"},
      {conf, {"list", "0", "redirect_reason"}, v("1"), callFields, "4 rec 2 lock 0 ignored 0 redirect 0"},
      {conf, {"list", "0", "ignored"}, v(1), callFields, "4 rec 2 lock 0 ignored 1 redirect 0"},
      {conf, {"list", "0", "ignored"}, v("yes"), callFields, "4 rec 2 lock 0 ignored 0 redirect 0"},
      {conf, {"list", "0", "conference_lock"}, v(1), callFields, "4 rec 2 lock 1 ignored 0 redirect 0"},
      {conf, {"list", "0", "conference_lock"}, v(2), callFields, "4 rec 2 lock none ignored 0 redirect 0"},
      {conf, {"list", "0", "conference_lock"}, v(true), callFields, "4 rec 2 lock 1 ignored 0 redirect 0"},
      {conf, {"active_call"}, v(-1), calls, "1 active none"},
      {conf, {"active_call"}, v("7"), calls, "1 active none"},
      {conf, {"active_call"}, v(7), calls, "1 active 7"},
      {conf, {"list"}, v(jsonText("{}")), calls, "refused"},
      {conf, {"counter"}, v(1.5), calls, "refused"},
      {conf, {"counter"}, v("0"), calls, "refused"},
      // Meetings: times are unsigned 32-bit; "uid" defaults to empty.
      {sched, {"list", "0", "start_time"}, v(-1), meetings, "refused"},
      {sched, {"list", "0", "start_time"}, v(big), meetings, "refused"},
      {sched, {"list", "1", "visible"}, v(nullptr), meetings, "refused"},
      {sched, {"list", "0", "uid"}, none, meetings, "5() 7(00000000-0000000000000000000000) "},
      {sched, {"list", "0", "uid"}, v(3), meetings, "5() 7(00000000-0000000000000000000000) "},
      {sched, {"list", "0"}, v(3), meetings, "7(00000000-0000000000000000000000) "},
      {sched, {"list"}, none, meetings, "refused"},
      // Devices: a bad device or list refuses, a device that is not an
      // object is passed over.
      {dev, {"microphones", "devices", "0", "model_id"}, none, mics, "refused"},
      {dev, {"microphones", "devices", "0"}, v(5), mics, "0 current 0"},
      {dev, {"microphones", "current"}, v(-1), mics, "1 current -1"},
      {dev, {"microphones", "current"}, v(0.5), mics, "refused"},
      {dev, {"microphones"}, v(jsonText("[]")), mics, "refused"},
      {dev, {"cameras"}, none, mics, "refused"},
      // Account: storage chosen by the key "org", negative figures are 0.
      {acct, {"plan", "storage", "available"}, v(1), storage, "org 300 1000 0"},
      {acct, {"plan", "storage", "org", "available"}, v(95), storage, "org 300 1000 95"},
      {acct, {"plan", "storage", "org"}, v(nullptr), storage, "org 300 0 0"},
      {acct, {"plan", "storage", "org"}, none, storage, "user 300 0 0"},
      {acct, {"plan", "storage", "user_used"}, v(-1), storage, "refused"},
      {acct, {"plan", "storage"}, v(nullptr), storage, "no storage"},
      {acct, {"plan", "name"}, none, storage, "refused"},
      {acct, {"plan"}, v(nullptr), storage, "no plan"},
      {acct, {"org"}, v(nullptr), org, "no org"},
      {acct, {"org", "name"}, none, org, "none guest 0"},
      {acct, {"org", "guest"}, none, org, "refused"},
      {acct, {"org", "guest"}, v(1), org, "\"Example Org\" guest 1"},
      {acct, {"dnd", "end"}, v(-5), dnd, "10 none"},
      {acct, {"dnd", "end"}, v("5"), dnd, "10 none"},
      {acct, {"dnd", "end"}, v(1700000000), dnd, "10 1700000000"},
      {acct, {"dnd", "supported"}, none, dnd, "00 none"},
      {acct, {"im_presence"}, v(4), presence, "4"},
      {acct, {"im_presence"}, v("4"), presence, "none"},
      {acct, {"counter"}, none, presence, "refused"},
  };
  UiLogCapture log;
  for (const Mutation &m : rows) {
    // The fixture is read afresh for each row and the change is made to that reply, so changes do
    // not add up and the rows can stand in any order.
    std::string got = m.show(changedReply(fixture(m.fixture), m.path, m.value));
    // Names the fixture and the change in the failure message, as many rows share the same fixture
    // and the same probe.
    std::string where = std::string(m.fixture) + " " + changeShown(m.path, m.value);
    if (m.expected == "refused") EXPECT_EQ(got.rfind("refused", 0), 0u) << where << ": " << got;
    else EXPECT_EQ(got, m.expected) << where;
  }
}

// A bad element refuses its part without a line of the decoder's own; the
// reason names the path to the element.
TEST(StateFixtures, ABadElementRefusesThePartAndIsNamed) {
  // Set up before the decoding so that a line logged by it would be caught.
  UiLogCapture log;
  InPlaceReply changed =
      changedReply(fixture("calls_conference_three_party"), {"list", "0", "participants", "2", "audio_muted"}, "no");
  std::string why;
  EXPECT_FALSE(State::Calls::decode(changed, &why));
  // The reason is built from the inside out. The participant's decoder names the key and the
  // value, and partElements adds "participants[2]" while decoding the call and "list[0]" while
  // decoding the part. Positions count from 0.
  EXPECT_EQ(why, "in \"list[0]\": in \"participants[2]\": \"audio_muted\" is a string (\"no\"), not a truth value");
  // The decoders report through the reason alone. The log line for a refused part is written by
  // State::decode, which this test does not go through.
  EXPECT_EQ(log.after_sending(), std::vector<std::string>{});
}

// The "audio" part as the core writes it with and without a room system:
// with one attached only the in-call and ringer volumes, which decode.
TEST(StateFixtures, AudioInBothFormsTheCoreWrites) {
  // Leaves the three optional volumes apart from the two required ones, so the expected text can
  // show "none none none" for the short form.
  auto volumes = probe<State::Audio>([](const State::Audio &a) {
    return std::to_string(a.inCallVolume) + " " + std::to_string(a.ringerVolume) + " " + opt(a.adjunctVolue) +
           " " + opt(a.handsetVolume) + " " + opt(a.speakerVolume) + " error " + opt(a.error);
  });
  InPlaceReply room = fixture("audio_room_system"), plain = fixture("audio_one_microphone");
  // An assertion, not an expectation: the lines below dereference values found in this reply,
  // which makes no sense if it could not be read.
  ASSERT_FALSE(room.object().empty());
  // Guards the fixture itself. If it held all five volumes, the rest of the test would no longer
  // cover the short form.
  EXPECT_FALSE(room.object().find("handset_volume")) << "the core wrote the five-volume form";
  // The expected volumes are taken from the fixture, so the test does not depend on the numbers
  // recorded in it, just on the decoder handing them on unchanged.
  const std::string roomVolumes = std::to_string(*jsonInt64(room.object().find("incall_volume"))) + " " +
                                  std::to_string(*jsonInt64(room.object().find("ringer_volume")));
  EXPECT_EQ(volumes(room), roomVolumes + " none none none error none");
  EXPECT_EQ(volumes(plain).find("refused"), std::string::npos) << volumes(plain);
  // For the long form it is enough that the three volumes are not all missing; their values are
  // not fixed here.
  EXPECT_EQ(volumes(plain).find("none none none"), std::string::npos) << volumes(plain);
  struct Row {
    // A reference, so the two replies above must outlive the table. Both rows and replies belong
    // to this test's scope.
    const InPlaceReply &part;
    JsonPath path;
    std::optional<ReplyValue> value;
    bool refused;
  } rows[] = {
      {plain, {"handset_volume"}, std::nullopt, true},
      {plain, {"adjunct_volume"}, "5", true},
      {room, {"speaker_volume"}, 5, true},
      {room, {"ringer_volume"}, std::nullopt, true},
      {room, {"audio_error"}, 0, false},
  };
  // The rows cover both ways to break the rule of three: taking one volume from the long form, and
  // adding a single one to the short form. "ringer_volume" is required in both, and an
  // "audio_error" of 0 is a valid addition.
  for (const Row &r : rows) {
    std::string got = volumes(changedReply(r.part, r.path, r.value));
    EXPECT_EQ(got.rfind("refused", 0) == 0, r.refused) << r.path[0] << ": " << got;
  }
}

// "conversations" of the "im" part takes objects only: another element
// refuses the part, which keeps its last good record.
TEST(UiStateDocument, AnImPartWithANonObjectConversationKeepsItsLastGoodRecord) {
  UiLogCapture log;
  // The second conversation is a bare string. In the lists of calls or meetings such an element
  // would be passed over, so this input shows where the "im" part differs.
  InPlaceReply im = parsedReply(
      R"({"counter": 2, "search_sequence": 4, "conversations": [{"id": "77", "change_seq": 3}, "78"], "searches": {}})");
  std::string why;
  EXPECT_FALSE(State::IM::decode(im, &why));
  EXPECT_EQ(why, "in \"conversations[1]\": a string, not a dictionary");
  // Takes out the offending element and leaves the rest alone. That the part now decodes proves
  // that the string was the sole reason for the refusal.
  auto decoded = State::IM::decode(changedReply(im, {"conversations", "1"}, std::nullopt), &why);
  ASSERT_TRUE(decoded) << why;
  EXPECT_EQ(decoded->conversations.size(), 1u);
}

}  // namespace

namespace {

// A whole document as the core writes it signed in and idle, its parts
// from the golden files, with the parts the interface does not take.
InPlaceReply idleDocument(int64_t counter) {
  // Each call builds a fresh document, and the argument sets just the top-level counter. The parts
  // carry counters of their own, so "setup" has 2 whatever is passed.
  JsonBuilder doc;
  doc.set("counter", counter);
  // "time", like "endpoint" and "line" further down, has no decodePart call in State::decode. It
  // is here to show that unknown parts do no harm.
  doc.object("time");
  doc.object("setup")
      .set("counter", 2)
      .set("network_up", true)
      .set("provisioned", true)
      .set("upgraded", true)
      .set("evsip_connected", true)
      .set("status", 0)
      .set("dictionary_entry", 0)
      .set("dictionary_entry_arg", "")
      .set("out_of_date", false);
  doc.set("provisioning", fixture("provisioning_signed_in_idle").root());
  // The version number 3776195840 is above 2147483647, the largest signed 32-bit number, so it
  // would not fit a narrower signed field than the 64-bit one it is read into.
  doc.object("version")
      .set("counter", 0)
      .set("version", 3776195840LL)
      .set("version_string", "2.20.45")
      .set("fw_version_string", "2.20.45")
      .set("revision", 45)
      .set("build_stamp", "test");
  JsonObjectWriter audio = doc.object("audio");
  // With all five volumes present this is the long form of the audio part, so the three optional
  // ones are decoded too. They share the value 5 with the counter.
  for (const char *k : {"counter", "incall_volume", "ringer_volume", "adjunct_volume", "handset_volume",
                        "speaker_volume"})
    audio.set(k, 5);
  audio.set("mute", false).set("system_mute", false);
  for (auto [key, name] : std::initializer_list<std::pair<const char *, const char *>>{
           {"video", "video_conference_three_party"},
           {"device_selection", "device_selection_one_microphone"},
           {"endpoint", "endpoint_signed_in_idle"},
           {"line", "line_signed_in_idle"},
           {"calls", "calls_conference_three_party"},
           {"scheduled_conferences", "scheduled_conferences_signed_in_idle"}})
    doc.set(key, fixture(name).root());
  JsonObjectWriter im = doc.object("im");
  im.set("counter", 1).set("search_sequence", 4);
  JsonObjectWriter searches = im.object("searches");
  // "all" is a name that the decoder takes and "non_favourites" is not, so two entries are written
  // and one is expected back.
  for (const char *list : {"all", "non_favourites"}) searches.object(list).set("search_sequence", 1).set("badge_count", 3);
  // An empty list is written on purpose: "conversations" is required, and without it the whole
  // "im" part would be refused.
  im.array("conversations");
  doc.object("notifications").set("counter", 0).set("change_seq", 9);
  doc.set("account", fixture("account_signed_in_idle").root());
  return InPlaceReply(doc);
}

TEST(UiStateDocument, AWholeDocumentDecodesAndIgnoresThePartsItDoesNotTake) {
  UiLogCapture log;
  // With nullptr as the last good document, anything that failed to decode would show the values
  // of a default State.
  std::shared_ptr<const State> s = State::decode(idleDocument(57), nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counter, 57);
  // The document says 0, while a missing status would give 1, so this proves that the value was
  // really read.
  EXPECT_EQ(s->setup.status, 0u);
  EXPECT_EQ(s->setup.counter, 2);
  EXPECT_EQ(s->version.revision, 45);
  EXPECT_EQ(s->audio.adjunctVolue, 5);
  EXPECT_EQ(s->audio.error, std::nullopt);
  EXPECT_EQ(s->devices.microphones->devices.size(), 1u);
  EXPECT_EQ(s->calls.list.size(), 1u);
  EXPECT_EQ(s->conferences.list.size(), 2u);
  EXPECT_EQ(s->im.searchSequence, 4);
  ASSERT_EQ(s->im.searches.size(), 1u);
  EXPECT_EQ(s->im.searches.at("all").unreadMessages, 3);
  EXPECT_EQ(s->im.avatars, std::nullopt);
  EXPECT_EQ(s->notifications.changeSeq, 9);
  EXPECT_EQ(s->account.username, "ada@example.org");
  // A refused part writes a log line, so an empty log stands for all eleven parts having decoded,
  // including those without a check of their own above.
  EXPECT_EQ(log.after_sending(), std::vector<std::string>{});
}

// A part that does not decode keeps the last good one (before any, its
// empty record with counter -1); the other parts and the counter move on.
TEST(UiStateDocument, APartThatDoesNotDecodeKeepsItsLastGoodRecord) {
  UiLogCapture log;
  InPlaceReply first = idleDocument(3);
  // The key is present but null, which is reported as the wrong type and not as a missing part. No
  // earlier document is passed, so there is nothing to fall back on but the empty record.
  std::shared_ptr<const State> before = State::decode(changedReply(first, {"calls"}, nullptr), nullptr);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->calls.counter, -1);
  EXPECT_TRUE(before->calls.list.empty());
  EXPECT_EQ(before->account.username, "ada@example.org");
  std::vector<std::string> lines = log.after_sending();
  // Exactly one line: the failure of "calls" did not disturb the decoding of the ten other parts.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2 STATE init(json:) | Could not decode state part \"calls\" (the part is a null, not a "
                      "dictionary); keeping its last good record, counter -1");

  std::shared_ptr<const State> good = State::decode(first, nullptr);
  // Two changes to the next document: a text as the account's counter, which refuses that part,
  // and a new but valid counter for "setup", which must be taken.
  InPlaceReply later = changedReply(changedReply(idleDocument(4), {"account", "counter"}, "x"), {"setup", "counter"}, 3);
  std::shared_ptr<const State> next = State::decode(later, good.get());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->counter, 4);
  EXPECT_EQ(next->setup.counter, 3);
  // The counter and the name are those of the earlier document, as the account was kept as a whole
  // and not filled with the fields that could still be read.
  EXPECT_EQ(next->account.counter, 0);
  EXPECT_EQ(next->account.username, "ada@example.org");
  // Equal pointers: the kept record shares the avatar of the last good document, and was not
  // decoded anew from the refused part.
  EXPECT_EQ(next->account.avatar, good->account.avatar);
  // Here the parts are removed altogether, one at a time. The document still counts as good and
  // its counter moves on to 5.
  for (const char *part : {"setup", "device_selection", "im", "version"}) {
    std::shared_ptr<const State> s = State::decode(changedReply(idleDocument(5), {part}, std::nullopt), good.get());
    ASSERT_TRUE(s) << part;
    EXPECT_EQ(s->counter, 5);
  }
}

TEST(UiStateDocument, ADocumentWithoutAValidCounterIsLoggedAndGivesNothing) {
  // Each row gives a body, the lines it must log and the code it must return. The "Error" line
  // needs both code and message, so the body with 11 alone logs just the dump and still returns
  // 11. A counter of "5" or 1.5 is as invalid as a missing one.
  struct row {
    std::string body;
    std::vector<std::string> lines;
    std::optional<int64_t> code;
  } rows[] = {
      {R"({"error_code":8,"error_message":"Invalid argument for action state: state counter too high (current value is 3)."})",
       {"2 STATE init(json:) | ERROR: Got invalid state- Error 8, Invalid argument for action state: state counter too "
        "high (current value is 3).",
        "2 STATE init(json:) | ERROR: Got invalid state. Dump: 2 key/value pairs\n  \"error_code\": 8\n  "
        "\"error_message\": \"Invalid argument for action state: state counter too high (current value is 3).\""},
       8},
      {R"({"error_code":11})", {"2 STATE init(json:) | ERROR: Got invalid state. Dump: 1 key/value pair\n  \"error_code\": 11"}, 11},
      {R"({"counter":"5","setup":{}})",
       {"2 STATE init(json:) | ERROR: Got invalid state. Dump: 2 key/value pairs\n  \"counter\": \"5\"\n  \"setup\": 0 "
        "key/value pairs"},
       std::nullopt},
      {R"({"counter":1.5,"error_code":1,"error_message":"x","list":[1,[]]})",
       {"2 STATE init(json:) | ERROR: Got invalid state- Error 1, x",
        "2 STATE init(json:) | ERROR: Got invalid state. Dump: 4 key/value pairs\n  \"counter\": 1.5\n  \"error_code\": "
        "1\n  \"error_message\": \"x\"\n  \"list\": 2 elements\n    [0]: 1\n    [1]: 0 elements"},
       1},
  };
  for (const row &r : rows) {
    // A new capture for each row, so that the lines compared below belong to this body alone.
    UiLogCapture log;
    JsonDocument doc;
    std::string error;
    ASSERT_TRUE(doc.read(r.body, false, &error)) << error;
    std::optional<int64_t> code;
    // The result must be null even though some bodies contain other keys: without a counter no
    // part is looked at.
    EXPECT_EQ(State::decode(doc.root().object(), nullptr, &code), nullptr) << r.body;
    EXPECT_EQ(code, r.code) << r.body;
    // A dump's line ends are written as escapes: it stays one log line.
    std::vector<std::string> expected;
    for (std::string line : r.lines) {
      // One character is replaced by two, a backslash and the letter n, so the search goes on two
      // places further, behind what was just written.
      for (size_t at = 0; (at = line.find('\n', at)) != std::string::npos; at += 2) line.replace(at, 1, "\\n");
      expected.push_back(line);
    }
    EXPECT_EQ(log.after_sending(), expected) << r.body;
  }
  // A valid counter wins over an error code.
  EXPECT_TRUE(State::decode(changedReply(idleDocument(0), {"error_code"}, 8), nullptr));
}

// Documents hold the account and numbers, and logs are uploaded: the dump
// of a large invalid document stops at 64 KiB.
TEST(UiStateDocument, TheDumpOfALargeDocumentIsCut) {
  UiLogCapture log;
  JsonBuilder doc;
  JsonArrayWriter many = doc.array("list");
  // An entry takes about 33 characters in the dump, with its line break and index. 20000 of them
  // come to roughly ten times the limit of 65536, so the cut must happen well before the end.
  for (int i = 0; i < 20000; i++) many.add("secret number " + std::to_string(i));
  // The document has no counter, which is what sends it to the dump. It has no error code either,
  // hence the single line expected below.
  EXPECT_EQ(State::decode(InPlaceReply(doc), nullptr), nullptr);
  std::vector<UiLogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  size_t escapes = 0;
  // Line breaks reach the log as two characters, while the limit was applied when they were still
  // one. Counting them allows the length before escaping to be worked out.
  for (size_t at = 0; (at = lines[0].message.find("\\n", at)) != std::string::npos; at += 2) escapes++;
  // The extra 200 leave room for the words in front of the dump and for the last pieces, which may
  // pass the limit because it is tested between them.
  EXPECT_LE(lines[0].message.size() - escapes, 64u * 1024 + 200);
  // The lower bound shows that the dump was really filled up to about its limit; a message cut far
  // earlier would pass the other two checks.
  EXPECT_GE(lines[0].message.size(), 60u * 1024);
  // The last entry of the list must not appear, which confirms that the end was left out and not
  // the middle.
  EXPECT_EQ(lines[0].message.find("secret number 19999"), std::string::npos);
}

}  // namespace
