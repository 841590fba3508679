// Meeting details read from a reply, and settings and overrides written
// for commands, the written form checked by Python's json against the
// same records converted to snake case there.
#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/replies/ConferenceDetails.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_reply_mutation.h"

namespace {

// The reply both tests start from. The owner has no meeting_room and the second participant no
// reply, so even the unchanged record shows how absent values read. Flags such as send_emails are
// missing too, which the writing test below relies on.
const char *const details = R"({"owner": {"email": "ann@example.org", "firstname": "Ann", "lastname": "Lee",
  "reply": "attending"},
  "settings": {"title": "Weekly", "description": "Plans", "timezone": "Europe/London", "permanent": false,
    "start": "2026-12-01T10:00:00", "end": "2026-12-01T11:00:00",
    "participants": [{"email": "bo@example.org", "reply": "maybe", "meeting_room": false},
                     {"email": "room@example.org", "firstname": "Room", "meeting_room": true}],
    "repetition": {"frequency": "weekly", "interval": 1, "days_of_week_mask": 5},
    "recording": true, "layout": "grid"}})";

// Flattens a record into one line, so that a mutation row can state its whole expected outcome. A
// field that is not printed here, such as the end or the last names, goes unchecked by those rows;
// a new field has to be added here to be covered.
std::string view(const ConferenceDetails &d) {
  const ConferenceSettings &s = d.settings;
  std::string out = "owner " + d.owner.email + "/" + shown(d.owner.firstName) + "/" + d.owner.reply + "/" +
                    shown(d.owner.isMeetingRoom) + " | " + s.title + "/" + s.description + "/" + s.timezone + "/" +
                    (s.permanent ? "permanent" : "once") + "/" + shown(s.start) + "/" + shown(s.layout) + "/rec " +
                    shown(s.recording) + "/rep " + (s.repetition ? "yes" : "none") + " |";
  for (const auto &p : s.participants) out += " " + p.email + ":" + p.reply + ":" + shown(p.isMeetingRoom);
  return out;
}

// Each row gives a path in the reply, what to put there and the view expected afterwards, with
// "refused" where decoding must yield nothing. Required fields refuse the record when missing or
// mistyped; optional ones fall back to their default and leave the rest as it was.
TEST(ConferenceRecords, DetailsAndTheirChanges) {
  InPlaceReply reply = parsedReply(details);
  // The last part is none because the reply does not say whether the owner is a meeting room. The
  // rows without a usable owner expect false there, the default that ConferenceDetails::decode
  // sets.
  const std::string owner = "owner ann@example.org/\"Ann\"/attending/none | ";
  const std::string parts = " | bo@example.org:maybe:false room@example.org:none:true";
  const std::string whole = owner + "Weekly/Plans/Europe/London/once/\"2026-12-01T10:00:00\"/\"grid\"/rec true/rep yes" + parts;
  auto v = [](ReplyValue x) { return std::optional<ReplyValue>(std::move(x)); };
  // An empty value removes the key at the path, where v(...) replaces or adds one.
  auto none = std::optional<ReplyValue>();
  // The first row adds an unknown key, which must change nothing. Numbers pass as truth values:
  // permanent 1 reads as true and recording 0 as false. Text does not: "no" refuses the required
  // permanent, while "yes" leaves the optional meeting_room unset.
  std::vector<ReplyMutation> rows = {
      {{"x"}, v(1), whole},
      {{"owner"}, none, "owner /none/none/false | Weekly/Plans/Europe/London/once/\"2026-12-01T10:00:00\"/\"grid\"/rec true/rep yes" + parts},
      {{"owner"}, v(3), "owner /none/none/false | Weekly/Plans/Europe/London/once/\"2026-12-01T10:00:00\"/\"grid\"/rec true/rep yes" + parts},
      {{"owner", "reply"}, none, "owner ann@example.org/\"Ann\"/none/none | Weekly/Plans/Europe/London/once/\"2026-12-01T10:00:00\"/\"grid\"/rec true/rep yes" + parts},
      {{"owner", "email"}, none, "refused"},
      {{"settings"}, none, "refused"},
      {{"settings", "title"}, none, "refused"},
      {{"settings", "timezone"}, v(1), "refused"},
      {{"settings", "permanent"}, v("no"), "refused"},
      {{"settings", "permanent"}, v(1), owner + "Weekly/Plans/Europe/London/permanent/\"2026-12-01T10:00:00\"/\"grid\"/rec true/rep yes" + parts},
      {{"settings", "participants"}, none, "refused"},
      {{"settings", "participants", "1"}, v("x"), "refused"},
      {{"settings", "participants", "0", "email"}, none, "refused"},
      {{"settings", "participants", "1", "meeting_room"}, v("yes"), owner + "Weekly/Plans/Europe/London/once/\"2026-12-01T10:00:00\"/\"grid\"/rec true/rep yes | bo@example.org:maybe:false room@example.org:none:none"},
      {{"settings", "description"}, none, owner + "Weekly//Europe/London/once/\"2026-12-01T10:00:00\"/\"grid\"/rec true/rep yes" + parts},
      {{"settings", "description"}, v(4), owner + "Weekly//Europe/London/once/\"2026-12-01T10:00:00\"/\"grid\"/rec true/rep yes" + parts},
      {{"settings", "repetition"}, v(jsonText("[]")), owner + "Weekly/Plans/Europe/London/once/\"2026-12-01T10:00:00\"/\"grid\"/rec true/rep none" + parts},
      {{"settings", "start"}, v(5), owner + "Weekly/Plans/Europe/London/once/none/\"grid\"/rec true/rep yes" + parts},
      {{"settings", "recording"}, v(0), owner + "Weekly/Plans/Europe/London/once/\"2026-12-01T10:00:00\"/\"grid\"/rec false/rep yes" + parts},
  };
  checkMutations(reply, rows, ConferenceDetails::decode, view);
}

// Python's reading of our text equals the records written there the way
// the platform's encoder does: field names in snake case, absent ones left
// out, a participant as its address alone.
const char *const pythonCheck = R"(
import json, re, sys
def snake(name):
    return re.sub(r'(?<=[a-z0-9])([A-Z])', r'_\1', name).lower()
def coded(fields):
    out = {}
    for k, v in fields.items():
        if v is None:
            continue
        if k == 'participants':
            v = [{'email': p['email']} for p in v]
        out[snake('private' if k == 'isPrivate' else k)] = v
    return out
for ours, fields in zip(sys.argv[1::2], sys.argv[2::2]):
    print('same' if json.loads(ours) == coded(json.loads(fields)) else 'differs: ' + ours)
)";

// Settings that cannot be written become an empty text, which matches none of the expected forms
// and so fails the test.
std::string json(const JsonBuilder &o) { return dataToJson(o).value_or(""); }

// Checks the written form in two ways: as exact text, which also fixes the order of the keys, and
// through Python, which compares content whatever the order.
TEST(ConferenceRecords, SettingsAndOverridesAsCommandsSendThem) {
  std::string why;
  // The settings are copied out within this statement, before the temporary reply and record are
  // gone. The fixture has to decode, since the result is used without a check.
  ConferenceSettings full = ConferenceDetails::decode(parsedReply(details), &why)->settings;
  // False is not the same as absent: this flag must be written, while the flags the reply left out
  // must not appear.
  full.hideDirEntry = false;
  full.isPrivate = true;
  // Only two fields are set below, yet five keys are expected: description, permanent and
  // participants are plain fields and are written even when empty or false.
  ConferenceSettings bare;
  bare.title = "Stand-up";
  bare.timezone = "UTC";
  ConferenceSettings edited = full;
  edited.title = "Weekly sync";
  edited.start.reset();  // an override cannot clear a field
  edited.sendEmails = false;
  // Makes the lists differ, to show that an override still carries no participants.
  edited.participants.pop_back();
  ConferenceOverride changes(full, edited);
  ConferenceOverride nothing(full, full);
  ConferenceSettings ruleChanged = full;
  // The fixture's mask is 5, so this one part differs and the whole repetition is expected in the
  // override.
  ruleChanged.repetition->daysOfWeekMask = 6;
  ConferenceOverride rule(full, ruleChanged);
  EXPECT_TRUE(nothing.toDict().empty());
  // Four fields were edited and two come out: the cleared start and the shortened participants are
  // left out. send_emails counts as changed because it went from absent to false.
  EXPECT_EQ(json(ConferenceOverride(full, edited).toDict()), R"({"title":"Weekly sync","send_emails":false})");
  EXPECT_EQ(json(bare.toDict()), R"({"title":"Stand-up","description":"","timezone":"UTC","permanent":false,"participants":[]})");

  // The fields as Python sees them, camel case, absent as null.
  const char *const fullFields = R"({"title": "Weekly", "description": "Plans", "timezone": "Europe/London",
    "permanent": false, "start": "2026-12-01T10:00:00", "end": "2026-12-01T11:00:00",
    "participants": [{"email": "bo@example.org", "firstName": null, "reply": "maybe"},
                     {"email": "room@example.org", "firstName": "Room", "isMeetingRoom": true}],
    "repetition": {"frequency": "weekly", "interval": 1, "days_of_week_mask": 5},
    "externallyManaged": null, "recording": true, "requireOwner": null, "sendEmails": null, "hideDirEntry": false,
    "dummy": null, "layout": "grid", "isPrivate": true})";
  // Pairs of arguments: our text, then the same record in camel case for the script to convert.
  // Nulls there stand for absent fields and are dropped before comparing, as are the parts of a
  // participant other than the address.
  std::vector<std::string> args = {
      json(full.toDict()), fullFields,
      json(bare.toDict()), R"({"title": "Stand-up", "description": "", "timezone": "UTC", "permanent": false,
        "participants": [], "repetition": null})",
      json(changes.toDict()), R"({"title": "Weekly sync", "sendEmails": false, "participants": null})",
      json(rule.toDict()), R"({"repetition": {"frequency": "weekly", "interval": 1, "days_of_week_mask": 6}})",
      json(nothing.toDict()), "{}",
  };
  // One line for each of the five pairs. A pair that differs prints our text after "differs: ", so
  // a failure shows which record is concerned.
  EXPECT_EQ(python_output(pythonCheck, args), "same\nsame\nsame\nsame\nsame\n");
}

}  // namespace
