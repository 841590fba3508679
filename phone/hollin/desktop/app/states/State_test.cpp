// The state records against the core's golden state fixtures, rendered by
// the real core's part writers, and against those fixtures changed one key
// at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/states/State.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_log_capture.h"

namespace {

const std::string fixtures = std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/state/";

JsonObject fixture(const std::string &name) {
  std::ifstream in(fixtures + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  std::optional<JsonObject> o = jsonDataToDictionary(text.str(), "TEST");
  EXPECT_TRUE(o) << name;
  return o.value_or(JsonObject());
}

// The value with the key at the path replaced, or removed when there is
// no replacement; path elements name keys of objects and indexes of arrays.
JsonValue mutate(const JsonValue &value, const std::vector<std::string> &path, size_t at,
                 const std::optional<JsonValue> &replacement) {
  if (const JsonArray *a = value.array()) {
    JsonArray out = *a;
    size_t i = std::stoul(path[at]);
    if (at + 1 == path.size()) {
      if (replacement) out[i] = *replacement;
      else out.erase(out.begin() + static_cast<long>(i));
    } else {
      out[i] = mutate(out[i], path, at + 1, replacement);
    }
    return out;
  }
  JsonObject out;
  bool found = false;
  for (const auto &[k, v] : *value.object()) {
    if (k != path[at]) {
      out.append(k, v);
      continue;
    }
    found = true;
    if (at + 1 < path.size()) out.append(k, mutate(v, path, at + 1, replacement));
    else if (replacement) out.append(k, *replacement);
  }
  if (!found && at + 1 == path.size() && replacement) out.append(path[at], *replacement);
  return out;
}

using Probe = std::function<std::string(const JsonObject &)>;

// Decodes a part with its decoder and shows one aspect of the record, or
// "refused" with the reason.
template <class T, class Show>
Probe probe(Show show) {
  return [show](const JsonObject &o) -> std::string {
    std::string why;
    std::optional<T> r = T::decode(o, &why);
    return r ? show(*r) : "refused: " + why;
  };
}

template <class T>
std::string opt(const std::optional<T> &v) {
  if (!v) return "none";
  if constexpr (std::is_same_v<T, std::string>) return "\"" + *v + "\"";
  else return std::to_string(*v);
}

TEST(StateFixtures, EveryPartTheCoreWroteDecodesToTheExpectedRecord) {
  std::string why;
  auto setupDoc = State::Setup::decode(fixture("provisioning_signed_in_idle"), &why);
  EXPECT_FALSE(setupDoc) << "a provisioning part is no setup part";

  auto p = State::Provisioning::decode(fixture("provisioning_signed_in_idle"), &why);
  ASSERT_TRUE(p) << why;
  EXPECT_EQ(p->status, 3u);
  EXPECT_EQ(p->type, 2u);
  EXPECT_EQ(p->errorTime, 1699999000);
  EXPECT_EQ(p->username, "ada@example.org");
  EXPECT_EQ(p->usernameAutofill, std::nullopt);
  EXPECT_EQ(p->organisation, std::nullopt);
  EXPECT_EQ(p->passwordResetLink, "https:///hollinlinks/resetpassword?lang=en_GB&wl=default");
  EXPECT_FALSE(p->cachedCredentials);
  EXPECT_EQ(p->pasta.page, 1u);
  EXPECT_EQ(p->pasta.networkStatus, 2u);
  EXPECT_EQ(p->pasta.userError.error, 0u);
  EXPECT_FALSE(p->pasta.phoneNumberRequired);

  auto signedOut = State::Provisioning::decode(fixture("provisioning_signed_out"), &why);
  ASSERT_TRUE(signedOut) << why;
  EXPECT_EQ(signedOut->pasta.page, 2u);
  EXPECT_EQ(signedOut->usernameAutofill, "bea@x.org");

  struct page {
    const char *name;
    uint32_t number;
    std::string detail;
  } pages[] = {{"provisioning_page_2", 2, "none none none none"},
               {"provisioning_page_5", 5, "\"Bea\" none none none"},
               {"provisioning_page_6", 6, "none none \"+44 20 7946 0000\" none"},
               {"provisioning_page_7", 7, "none none none \"Example Org\""},
               {"provisioning_page_13", 13, "none none none none"}};
  for (const page &pg : pages) {
    auto r = State::Provisioning::decode(fixture(pg.name), &why);
    ASSERT_TRUE(r) << pg.name << ": " << why;
    EXPECT_EQ(r->pasta.page, pg.number);
    EXPECT_EQ(opt(r->pasta.oldFirstName) + " " + opt(r->pasta.oldSecondName) + " " + opt(r->pasta.oldPhoneNumber) +
                  " " + opt(r->pasta.oldOrgName),
              pg.detail)
        << pg.name;
    EXPECT_EQ(r->pasta.phoneNumberRequired, pg.number == 6) << pg.name;
  }

  auto calls = State::Calls::decode(fixture("calls_conference_three_party"), &why);
  ASSERT_TRUE(calls) << why;
  EXPECT_EQ(calls->activeCall, 1u);
  ASSERT_EQ(calls->list.size(), 1u);
  const State::Calls::Call &c = calls->list[0];
  EXPECT_EQ(c.title, "Weekly sync");
  EXPECT_EQ(c.classification, 1u);
  EXPECT_EQ(c.recording, 2u);
  EXPECT_EQ(c.conferenceId, 555u);
  EXPECT_EQ(c.conferenceLayout, 1u);
  EXPECT_EQ(c.conferenceLockStatus, false);
  EXPECT_EQ(c.conferenceControlSet, 0u);
  EXPECT_EQ(c.callTime, 91);
  EXPECT_EQ(c.startTime, 1699999910);
  EXPECT_EQ(c.endedReason, std::nullopt);
  ASSERT_EQ(c.participants.size(), 4u);
  EXPECT_TRUE(c.participants[0].isSelf);
  EXPECT_EQ(c.participants[0].userUid, "67305985-0c0b0a09080706050e0d0f");
  ASSERT_TRUE(c.participants[0].avatar);
  EXPECT_EQ(c.participants[0].avatar->initials(), "AE");
  EXPECT_EQ(c.participants[0].avatar->colour(), 3368601u);
  EXPECT_EQ(c.participants[0].avatar->targetId(), "UID-67305985-0c0b0a09080706050e0d0f");
  EXPECT_EQ(c.participants[3].name, "Di Test");
  EXPECT_EQ(c.participants[3].evsipState, 7u);
  EXPECT_EQ(c.participants[2].videoMuted, true);
  EXPECT_EQ(c.participants[1].confState, 0u);
  EXPECT_EQ(c.participants[1].role, 0u);
  EXPECT_EQ(c.participants[1].avatar->targetId(), std::nullopt);

  auto outgoing = State::Calls::decode(fixture("calls_outgoing_unacknowledged"), &why);
  ASSERT_TRUE(outgoing) << why;
  ASSERT_EQ(outgoing->list.size(), 1u);
  EXPECT_EQ(outgoing->list[0].state, 7u);
  EXPECT_EQ(outgoing->list[0].participants[0].id, 4294967295u);
  EXPECT_EQ(outgoing->list[0].participants[0].confState, std::nullopt);
  EXPECT_EQ(outgoing->list[0].participants[0].role, std::nullopt);
  for (const char *idle : {"calls_signed_in_idle", "calls_signed_out"}) {
    auto none = State::Calls::decode(fixture(idle), &why);
    ASSERT_TRUE(none) << why;
    EXPECT_TRUE(none->list.empty());
    EXPECT_EQ(none->activeCall, std::nullopt);
  }

  auto devices = State::Devices::decode(fixture("device_selection_one_microphone"), &why);
  ASSERT_TRUE(devices) << why;
  ASSERT_EQ(devices->microphones->devices.size(), 1u);
  EXPECT_EQ(devices->microphones->devices[0].uniqueId, "hw:0,0");
  EXPECT_EQ(devices->microphones->devices[0].modelId, "hda");
  EXPECT_EQ(devices->microphones->counter, 1);
  EXPECT_TRUE(devices->speakers->devices.empty());
  EXPECT_TRUE(devices->cameras->devices.empty());
  // Each decoding makes its own lists; a copy shares them.
  auto again = State::Devices::decode(fixture("device_selection_one_microphone"), &why);
  EXPECT_NE(again->microphones, devices->microphones);
  State::Devices copy = *devices;
  EXPECT_EQ(copy.microphones, devices->microphones);

  auto video = State::Video::decode(fixture("video_conference_three_party"), &why);
  ASSERT_TRUE(video) << why;
  EXPECT_EQ(video->shareStatus, 2u);
  EXPECT_FALSE(video->mute);

  auto meetings = State::ScheduledConferences::decode(fixture("scheduled_conferences_signed_in_idle"), &why);
  ASSERT_TRUE(meetings) << why;
  ASSERT_EQ(meetings->list.size(), 2u);
  EXPECT_EQ(meetings->list[0].name, "Stand-up");
  EXPECT_EQ(meetings->list[0].convid, "9001");
  EXPECT_EQ(meetings->list[0].dn, "5550005");
  EXPECT_TRUE(meetings->list[0].visible);
  EXPECT_EQ(meetings->list[1].convid, std::nullopt);
  EXPECT_EQ(meetings->list[1].startTime, 1700259200u);
  EXPECT_FALSE(meetings->list[1].visible);
  EXPECT_EQ(meetings->list[1].uid, "00000000-0000000000000000000000");

  auto account = State::Account::decode(fixture("account_signed_in_idle"), &why);
  ASSERT_TRUE(account) << why;
  EXPECT_EQ(account->username, "ada@example.org");
  EXPECT_EQ(account->displayName, "Ada Example");
  EXPECT_EQ(account->userUid, "67305985-0c0b0a09080706050e0d0f");
  ASSERT_TRUE(account->avatar);
  EXPECT_EQ(account->avatar->initials(), "AE");
  EXPECT_TRUE(account->numbers.empty());
  ASSERT_TRUE(account->plan && account->plan->storage);
  EXPECT_EQ(account->plan->name, "Business");
  EXPECT_EQ(account->plan->storage->type, State::Account::Plan::Storage::StorageType::org);
  EXPECT_EQ(account->plan->storage->used, 300u);
  EXPECT_EQ(account->plan->storage->total, 1000u);
  EXPECT_EQ(account->plan->storage->available, 0u);  // the core wrote -500
  ASSERT_TRUE(account->org);
  EXPECT_EQ(account->org->name, "Example Org");
  EXPECT_FALSE(account->org->isGuest);
  ASSERT_TRUE(account->links);
  EXPECT_EQ(account->links->upgrade, "https://www.quorvane.com/app-upgrade?email=ada%40example.org");
  ASSERT_TRUE(account->dnd);
  EXPECT_TRUE(account->dnd->supported);
  EXPECT_FALSE(account->dnd->enabled);
  EXPECT_EQ(account->dnd->end, std::nullopt);
  EXPECT_EQ(account->presence, 0u);
  EXPECT_EQ(account->userActive, 0u);

  auto signedOutAccount = State::Account::decode(fixture("account_signed_out"), &why);
  ASSERT_TRUE(signedOutAccount) << why;
  EXPECT_FALSE(signedOutAccount->username || signedOutAccount->avatar || signedOutAccount->org ||
               signedOutAccount->plan || signedOutAccount->dnd || signedOutAccount->presence);

  // What a caller on another address sees lacks the loopback caller's
  // build number and stamp, which the record requires.
  EXPECT_FALSE(State::Version::decode(fixture("version_level_0"), &why));
  EXPECT_EQ(why, "missing \"revision\"");
}

// Every file of the folder is a JSON object without repeated names by
// Python's reader, and reads here as a dictionary.
TEST(StateFixtures, PythonsReaderAgrees) {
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
  for (const auto &entry : std::filesystem::directory_iterator(fixtures)) {
    std::string name = entry.path().stem().string();
    EXPECT_FALSE(fixture(name).empty()) << name;
  }
}

struct Mutation {
  const char *fixture;
  std::vector<std::string> path;
  std::optional<JsonValue> value;  // none: the key is dropped
  Probe show;
  std::string expected;  // "refused" matches any refusal
};

// One key changed at a time in a part the core wrote: refused where the
// Part makes the key required, absent or defaulted where it does not, and
// an element of a list that is not an object passed over, and a bad
// object in a list refusing the whole part.
TEST(StateFixtures, MutationsOfEachPart) {
  auto none = std::optional<JsonValue>();
  auto v = [](JsonValue x) { return std::optional<JsonValue>(std::move(x)); };
  const JsonValue big = JsonValue(4294967296LL);
  auto status = probe<State::Provisioning>([](const auto &p) { return std::to_string(p.status); });
  auto page = probe<State::Provisioning>([](const auto &p) { return std::to_string(p.pasta.page); });
  auto phoneRequired = probe<State::Provisioning>([](const auto &p) { return std::to_string(p.pasta.phoneNumberRequired); });
  auto username = probe<State::Provisioning>([](const auto &p) { return opt(p.username); });
  auto calls = probe<State::Calls>([](const auto &c) {
    std::string ids;
    for (const auto &call : c.list) ids += std::to_string(call.id) + " ";
    return ids + "active " + opt(c.activeCall);
  });
  auto participants = probe<State::Calls>([](const auto &c) {
    std::string ids;
    for (const auto &p : c.list.at(0).participants) ids += std::to_string(p.id) + " ";
    return ids;
  });
  auto callFields = probe<State::Calls>([](const auto &c) {
    const auto &call = c.list.at(0);
    return std::to_string(call.state) + " rec " + std::to_string(call.recording) + " lock " +
           opt(call.conferenceLockStatus) + " ignored " + std::to_string(call.ignored) + " redirect " +
           std::to_string(call.redirectReason);
  });
  auto firstAvatar = probe<State::Calls>([](const auto &c) {
    const auto &a = c.list.at(0).participants.at(1).avatar;
    return a ? "avatar " + std::to_string(a->colour()) : std::string("no avatar");
  });
  auto meetings = probe<State::ScheduledConferences>([](const auto &m) {
    std::string out;
    for (const auto &c : m.list) out += std::to_string(c.id) + "(" + c.uid + ") ";
    return out;
  });
  auto mics = probe<State::Devices>([](const auto &d) {
    return std::to_string(d.microphones->devices.size()) + " current " + std::to_string(d.microphones->current);
  });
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
      {prov, {"pasta", "user_error"}, v(JsonArray{}), page, "refused"},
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
      {conf, {"list", "0", "participants"}, v(JsonObject()), calls, "refused"},
      {conf, {"list", "0", "participants"}, none, calls, "refused"},
      {conf, {"list", "0", "participants"}, v(JsonArray{}), participants, ""},
      {conf, {"list", "0", "participants", "2", "is_self"}, none, participants, "refused"},
      {conf, {"list", "0", "participants", "1", "state"}, v(-1), participants, "refused"},
      {conf, {"list", "0", "participants", "1", "name"}, v(7), participants, "refused"},
      {conf, {"list", "0", "participants", "1"}, v(5), participants, "101 2 3 "},
      {conf, {"list", "0", "participants", "1", "avatar"}, v(JsonObject()), firstAvatar, "no avatar"},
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
      {conf, {"list"}, v(JsonObject()), calls, "refused"},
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
      {dev, {"microphones"}, v(JsonArray{}), mics, "refused"},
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
    JsonValue changed = mutate(JsonValue(fixture(m.fixture)), m.path, 0, m.value);
    std::string got = m.show(*changed.object());
    std::string where = std::string(m.fixture) + " " + m.path.back() + " -> " +
                        (m.value ? describeJson(*m.value, true) : std::string("dropped"));
    if (m.expected == "refused") EXPECT_EQ(got.rfind("refused", 0), 0u) << where << ": " << got;
    else EXPECT_EQ(got, m.expected) << where;
  }
}

// A bad element refuses its part without a line of the decoder's own; the
// reason names the path to the element.
TEST(StateFixtures, ABadElementRefusesThePartAndIsNamed) {
  UiLogCapture log;
  JsonValue changed = mutate(JsonValue(fixture("calls_conference_three_party")),
                             {"list", "0", "participants", "2", "audio_muted"}, 0, std::optional<JsonValue>("no"));
  std::string why;
  EXPECT_FALSE(State::Calls::decode(*changed.object(), &why));
  EXPECT_EQ(why, "in \"list[0]\": in \"participants[2]\": \"audio_muted\" is a string (\"no\"), not a truth value");
  EXPECT_EQ(log.after_sending(), std::vector<std::string>{});
}

// The "audio" part as the core writes it with and without a room system:
// with one attached only the in-call and ringer volumes, which decode.
TEST(StateFixtures, AudioInBothFormsTheCoreWrites) {
  auto volumes = probe<State::Audio>([](const State::Audio &a) {
    return std::to_string(a.inCallVolume) + " " + std::to_string(a.ringerVolume) + " " + opt(a.adjunctVolue) +
           " " + opt(a.handsetVolume) + " " + opt(a.speakerVolume) + " error " + opt(a.error);
  });
  JsonObject room = fixture("audio_room_system"), plain = fixture("audio_one_microphone");
  ASSERT_FALSE(room.empty());
  EXPECT_EQ(room.find("handset_volume"), nullptr) << "the core wrote the five-volume form";
  const std::string roomVolumes = std::to_string(*jsonInt64(room.find("incall_volume"))) + " " +
                                  std::to_string(*jsonInt64(room.find("ringer_volume")));
  EXPECT_EQ(volumes(room), roomVolumes + " none none none error none");
  EXPECT_EQ(volumes(plain).find("refused"), std::string::npos) << volumes(plain);
  EXPECT_EQ(volumes(plain).find("none none none"), std::string::npos) << volumes(plain);
  struct Row {
    const JsonObject &part;
    std::vector<std::string> path;
    std::optional<JsonValue> value;
    bool refused;
  } rows[] = {
      {plain, {"handset_volume"}, std::nullopt, true},
      {plain, {"adjunct_volume"}, JsonValue("5"), true},
      {room, {"speaker_volume"}, JsonValue(5), true},
      {room, {"ringer_volume"}, std::nullopt, true},
      {room, {"audio_error"}, JsonValue(0), false},
  };
  for (const Row &r : rows) {
    std::string got = volumes(*mutate(JsonValue(r.part), r.path, 0, r.value).object());
    EXPECT_EQ(got.rfind("refused", 0) == 0, r.refused) << r.path[0] << ": " << got;
  }
}

// "conversations" of the "im" part takes objects only: another element
// refuses the part, which keeps its last good record.
TEST(UiStateDocument, AnImPartWithANonObjectConversationKeepsItsLastGoodRecord) {
  UiLogCapture log;
  JsonObject im;
  im.append("counter", 2);
  im.append("search_sequence", 4);
  JsonObject conversation;
  conversation.append("id", "77");
  conversation.append("change_seq", 3);
  im.append("conversations", JsonArray{JsonValue(conversation), JsonValue("78")});
  im.append("searches", JsonObject());
  std::string why;
  EXPECT_FALSE(State::IM::decode(im, &why));
  EXPECT_EQ(why, "in \"conversations[1]\": a string, not a dictionary");
  JsonObject good = *mutate(JsonValue(im), {"conversations", "1"}, 0, std::nullopt).object();
  auto decoded = State::IM::decode(good, &why);
  ASSERT_TRUE(decoded) << why;
  EXPECT_EQ(decoded->conversations.size(), 1u);
}

}  // namespace

namespace {

// A whole document as the core writes it signed in and idle, its parts
// from the golden files, with the parts the interface does not take.
JsonObject idleDocument(int64_t counter) {
  JsonObject doc;
  doc.append("counter", counter);
  doc.append("time", JsonObject());
  JsonObject setup;
  for (auto [k, v] : std::vector<std::pair<const char *, JsonValue>>{
           {"counter", 2}, {"network_up", true}, {"provisioned", true}, {"upgraded", true}, {"evsip_connected", true},
           {"status", 0}, {"dictionary_entry", 0}, {"dictionary_entry_arg", ""}, {"out_of_date", false}})
    setup.append(k, v);
  doc.append("setup", setup);
  doc.append("provisioning", fixture("provisioning_signed_in_idle"));
  JsonObject version;
  for (auto [k, v] : std::vector<std::pair<const char *, JsonValue>>{{"counter", 0},
                                                                     {"version", 3776195840LL},
                                                                     {"version_string", "2.20.45"},
                                                                     {"fw_version_string", "2.20.45"},
                                                                     {"revision", 45},
                                                                     {"build_stamp", "test"}})
    version.append(k, v);
  doc.append("version", version);
  JsonObject audio;
  for (const char *k : {"counter", "incall_volume", "ringer_volume", "adjunct_volume", "handset_volume",
                        "speaker_volume"})
    audio.append(k, 5);
  audio.append("mute", false);
  audio.append("system_mute", false);
  doc.append("audio", audio);
  doc.append("video", fixture("video_conference_three_party"));
  doc.append("device_selection", fixture("device_selection_one_microphone"));
  doc.append("endpoint", fixture("endpoint_signed_in_idle"));
  doc.append("line", fixture("line_signed_in_idle"));
  doc.append("calls", fixture("calls_conference_three_party"));
  doc.append("scheduled_conferences", fixture("scheduled_conferences_signed_in_idle"));
  JsonObject im, searches, all;
  all.append("search_sequence", 1);
  all.append("badge_count", 3);
  searches.append("all", all);
  searches.append("non_favourites", all);
  im.append("counter", 1);
  im.append("search_sequence", 4);
  im.append("searches", searches);
  im.append("conversations", JsonArray{});
  doc.append("im", im);
  JsonObject notifications;
  notifications.append("counter", 0);
  notifications.append("change_seq", 9);
  doc.append("notifications", notifications);
  doc.append("account", fixture("account_signed_in_idle"));
  return doc;
}

TEST(UiStateDocument, AWholeDocumentDecodesAndIgnoresThePartsItDoesNotTake) {
  UiLogCapture log;
  std::shared_ptr<const State> s = State::decode(idleDocument(57), nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counter, 57);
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
  EXPECT_EQ(log.after_sending(), std::vector<std::string>{});
}

// A part that does not decode keeps the last good one (before any, its
// empty record with counter -1); the other parts and the counter move on.
TEST(UiStateDocument, APartThatDoesNotDecodeKeepsItsLastGoodRecord) {
  UiLogCapture log;
  JsonObject first = idleDocument(3);
  JsonObject broken = *mutate(JsonValue(first), {"calls"}, 0, std::optional<JsonValue>(JsonValue(nullptr))).object();
  std::shared_ptr<const State> before = State::decode(broken, nullptr);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->calls.counter, -1);
  EXPECT_TRUE(before->calls.list.empty());
  EXPECT_EQ(before->account.username, "ada@example.org");
  std::vector<std::string> lines = log.after_sending();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2 STATE init(json:) | Could not decode state part \"calls\" (the part is a null, not a "
                      "dictionary); keeping its last good record, counter -1");

  std::shared_ptr<const State> good = State::decode(first, nullptr);
  JsonObject later = *mutate(JsonValue(idleDocument(4)), {"account", "counter"}, 0, std::optional<JsonValue>("x")).object();
  later = *mutate(JsonValue(later), {"setup", "counter"}, 0, std::optional<JsonValue>(JsonValue(3))).object();
  std::shared_ptr<const State> next = State::decode(later, good.get());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->counter, 4);
  EXPECT_EQ(next->setup.counter, 3);
  EXPECT_EQ(next->account.counter, 0);
  EXPECT_EQ(next->account.username, "ada@example.org");
  EXPECT_EQ(next->account.avatar, good->account.avatar);
  for (const char *part : {"setup", "device_selection", "im", "version"}) {
    JsonObject without;
    for (const auto &[k, v] : idleDocument(5))
      if (k != part) without.append(k, v);
    std::shared_ptr<const State> s = State::decode(without, good.get());
    ASSERT_TRUE(s) << part;
    EXPECT_EQ(s->counter, 5);
  }
}

TEST(UiStateDocument, ADocumentWithoutAValidCounterIsLoggedAndGivesNothing) {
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
    UiLogCapture log;
    std::optional<JsonObject> doc = jsonDataToDictionary(r.body, "TEST");
    ASSERT_TRUE(doc);
    std::optional<int64_t> code;
    EXPECT_EQ(State::decode(*doc, nullptr, &code), nullptr) << r.body;
    EXPECT_EQ(code, r.code) << r.body;
    // A dump's line ends are written as escapes: it stays one log line.
    std::vector<std::string> expected;
    for (std::string line : r.lines) {
      for (size_t at = 0; (at = line.find('\n', at)) != std::string::npos; at += 2) line.replace(at, 1, "\\n");
      expected.push_back(line);
    }
    EXPECT_EQ(log.after_sending(), expected) << r.body;
  }
  // A valid counter wins over an error code.
  JsonObject both = idleDocument(0);
  both.append("error_code", 8);
  EXPECT_TRUE(State::decode(both, nullptr));
}

// Documents hold the account and numbers, and logs are uploaded: the dump
// of a large invalid document stops at 64 KiB.
TEST(UiStateDocument, TheDumpOfALargeDocumentIsCut) {
  UiLogCapture log;
  JsonObject doc;
  JsonArray many;
  for (int i = 0; i < 20000; i++) many.push_back(JsonValue("secret number " + std::to_string(i)));
  doc.append("list", many);
  EXPECT_EQ(State::decode(doc, nullptr), nullptr);
  std::vector<UiLogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  size_t escapes = 0;
  for (size_t at = 0; (at = lines[0].message.find("\\n", at)) != std::string::npos; at += 2) escapes++;
  EXPECT_LE(lines[0].message.size() - escapes, 64u * 1024 + 200);
  EXPECT_GE(lines[0].message.size(), 60u * 1024);
  EXPECT_EQ(lines[0].message.find("secret number 19999"), std::string::npos);
}

}  // namespace
