/*
 * Checks how the conference records are read from JSON and written back. Most cases go through
 * read_write, which parses a text, reads a record from the tree while capturing the log, and
 * writes the record out again if reading succeeded. The table test compares result code, log lines
 * and rewritten JSON for each case, so the exact wording and order of messages are part of what is
 * tested. Two further tests cover a fully nested record and a tree too small to write into.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "phone/schema/conference/phone_conference.h"
#include "tests/support/log_capture.h"

namespace {

using namespace qz::phone::conference;

// After a failed read, written stays empty, which is why the failing rows expect "".
struct outcome {
  error_code code;
  std::vector<std::string> log;
  std::string written;  // the record written back as JSON when it read
};

// Reads an R from json and, on success, writes it back. The record is also copied to out after a
// failure, so callers must look at code first.
template <typename R>
outcome read_write(const std::string &json, R *out = nullptr) {
  outcome o{};
  arbitree tree;
  EXPECT_EQ(arbitree_init_dynamic(&tree, 4096), ERROR_SUCCESS);
  EXPECT_EQ(arbitree_from_json(&tree, json.c_str()), ERROR_SUCCESS) << json;
  R record;
  {
    // The inner scope limits the capture to fromJson: messages from parsing the text or writing
    // the record do not reach the expected log.
    log_capture capture(DEBUG_LEVEL_INFO);
    o.code = record.fromJson(arbitree_get_root(&tree));
    o.log = capture.take();
  }
  // Destroyed before the record is written, so the record must own its texts and not point into
  // the tree.
  arbitree_destroy(&tree);
  if (o.code == ERROR_SUCCESS) {
    arbitree back;
    EXPECT_EQ(arbitree_init_dynamic(&back, 4096), ERROR_SUCCESS);
    EXPECT_EQ(record.toJson(arbitree_get_root(&back)), ERROR_SUCCESS);
    char *text = nullptr;
    EXPECT_EQ(arbitree_to_json_dynamic(arbitree_get_root(&back), &text, 256, 0), ERROR_SUCCESS);
    o.written = text ? text : "";
    // The text was allocated for the caller, who frees it; the string above already holds a copy.
    small_free(text);
    arbitree_destroy(&back);
  }
  if (out) *out = record;
  return o;
}

// Stops right after the "participants" key: each row appends the value, optional further keys and
// the closing brace. At namespace scope, the lambdas can use it without a capture.
const std::string settings_head =
    R"({"end":"e","permanent":false,"private":true,"start":"s","timezone":"UTC","title":"t","participants":)";

// In the expected logs the number in "incorrect node type" follows the value found: null gives 0,
// an array 2, 1.5 gives 5 and "1" gives 6. Errors in nested records are logged from the inside
// out, first the property at fault and then each enclosing one. A nested value of the wrong kind,
// such as 3 for "repetition", fails without a log line.
TEST(ConferenceRecords, ReadingAndWriting) {
  struct row {
    const char *name;
    // A function instead of a ready outcome: the checks inside read_write then run under the row's
    // trace, and rows can use different record types.
    std::function<outcome()> run;
    error_code code;
    std::vector<std::string> log;
    std::string written;
  };
  const row rows[] = {
      {"email only", [] { return read_write<Participant>(R"({"email":"a@b"})"); }, ERROR_SUCCESS, {},
       R"({"email":"a@b"})"},
      {"null email", [] { return read_write<Participant>(R"({"email":null})"); }, ERROR_SYNTAX,
       {"incorrect node type(0) while parsing 'email'"}, ""},
      {"null optional only", [] { return read_write<Participant>(R"({"firstname":null})"); }, ERROR_SYNTAX,
       {"missing required property 'email' while parsing 'participant''"}, ""},
      {"unknown key skipped", [] { return read_write<Participant>(R"({"Email":"x","email":"a","zz":[1]})"); },
       ERROR_SUCCESS, {}, R"({"email":"a"})"},
      {"not an object", [] { return read_write<Participant>("[1]"); }, ERROR_SYNTAX,
       {"incorrect node type(2) while parsing 'participant'"}, ""},
      {"fraction for an integer",
       [] { return read_write<Repetition>(R"({"frequency":"daily","interval":1.5})"); }, ERROR_SYNTAX,
       {"incorrect node type(5) while parsing 'interval'"}, ""},
      {"number among participants", [] { return read_write<Settings>(settings_head + "[1]}"); }, ERROR_SYNTAX, {},
       ""},
      {"second participant without email",
       [] { return read_write<Settings>(settings_head + R"([{"email":"a"},{"firstname":"b"}]})"); }, ERROR_SYNTAX,
       {"missing required property 'email' while parsing 'participant''",
        "error while parsing 'participants'(type=participant), err = [13]Syntax error"},
       ""},
      {"nested record not an object",
       [] { return read_write<Settings>(settings_head + R"([],"repetition":3})"); }, ERROR_SYNTAX, {}, ""},
      {"nested record fails",
       [] { return read_write<Settings>(settings_head + R"([],"repetition":{"interval":1}})"); }, ERROR_SYNTAX,
       {"missing required property 'frequency' while parsing 'repetition''",
        "error while parsing 'repetition'(type=repetition), err = [13]Syntax error"},
       ""},
      {"update without the booleans",
       [] { return read_write<OccurrenceUpdate>(R"({"settings":{"title":"x"}})"); }, ERROR_SUCCESS, {},
       R"({"ignore_room_clashes":null,"send_update_emails":null,"settings":{"title":"x"}})"},
      {"detail without canceled",
       [] {
         // Only "canceled" is absent. The empty "settings" is accepted, so the log holds a single
         // line.
         return read_write<ConferenceDetail>(
             R"({"owner":{"email":"o"},"parent_settings":{"end":"e","start":"s","timezone":"z","title":"t"},"settings":{}})");
       },
       ERROR_SYNTAX, {"missing required property 'canceled' while parsing 'conference_detail''"}, ""},
      {"list element with a text start",
       [] {
         // The other numeric properties are given as numbers; a text is not converted even when it
         // looks like one.
         return read_write<ListElement>(R"({"end":2,"id":3,"occur_id":4,"start":"1","title":"t","uid":"u"})");
       },
       ERROR_SYNTAX, {"incorrect node type(6) while parsing 'start'"}, ""},
      {"uids that are not texts", [] { return read_write<ConferenceList>(R"({"conf_uids":["a",1]})"); },
       ERROR_SYNTAX, {"incorrect node type(4) while parsing 'conf_uids'"}, ""},
      {"a key twice: the later wins",
       [] { return read_write<ConferenceList>(R"({"conf_uids":["a","b"],"conf_uids":["c"]})"); }, ERROR_SUCCESS,
       {}, R"({"conf_uids":["c"]})"},
      {"error with detail",
       [] {
         // The keys go in as error_code, error, detail and come out alphabetically, so the
         // expected text differs from the input in order only.
         return read_write<Error>(
             R"({"error_code":"E1","error":"clash","detail":{"ignore_room_clashes":[{"end":"1","meetingRoom":"r","ownerName":"o","start":"0"}]}})");
       },
       ERROR_SUCCESS, {},
       R"({"detail":{"ignore_room_clashes":[{"end":"1","meetingRoom":"r","ownerName":"o","start":"0"}]},"error":"clash","error_code":"E1"})"},
      {"room conflict inside error detail",
       [] { return read_write<Error>(R"({"error_code":"E","error":"x","detail":{"ignore_room_clashes":[{"end":"1"}]}})"); },
       ERROR_SYNTAX,
       {"missing required property 'meetingRoom' while parsing 'room_conflict''",
        "error while parsing 'ignore_room_clashes'(type=room_conflict), err = [13]Syntax error",
        "error while parsing 'detail'(type=error_detail), err = [13]Syntax error"},
       ""},
  };
  for (const auto &r : rows) {
    // Adds the row's name to any failure reported in this pass.
    SCOPED_TRACE(r.name);
    outcome o = r.run();
    EXPECT_EQ(o.code, r.code);
    EXPECT_EQ(o.log, r.log);
    EXPECT_EQ(o.written, r.written);
  }
}

// The input already has its keys in the alphabetical order used for writing and no spaces, so the
// output can be compared with it character by character. A new property must be inserted at its
// sorted place.
TEST(ConferenceRecords, AFullDetailRoundTrips) {
  const std::string json =
      R"({"canceled":false,"owner":{"email":"o@x","firstname":"Olga","meeting_room":false},)"
      R"("parent_settings":{"description":"weekly","end":"2026-01-01T10:00","externally_managed":true,)"
      R"("repetition":{"count":10,"days_of_week_mask":62,"frequency":"weekly","interval":1,"until":"2026-12-31"},)"
      R"("start":"2026-01-01T09:00","timezone":"Europe/Oslo","title":"Sync"},)"
      R"("settings":{"participants":[{"email":"a@x","reply":"yes"},{"email":"b@x"}],"title":"Moved"}})";
  ConferenceDetail detail;
  outcome o = read_write<ConferenceDetail>(json, &detail);
  EXPECT_EQ(o.code, ERROR_SUCCESS);
  EXPECT_EQ(o.written, json);
  // Must stop the test if absent, since the next line dereferences it.
  ASSERT_TRUE(detail.settings.participants);
  EXPECT_EQ(detail.settings.participants->size(), 2u);
  EXPECT_EQ(detail.parent_settings.repetition->interval, 1);
  EXPECT_FALSE(detail.owner.lastname);
  // Equality has to hold through the optional values, the participant list and the nested records.
  ConferenceDetail copy = detail;
  EXPECT_EQ(copy, detail);
}

// Uses a fixed 256-byte buffer, where the other tests use a dynamic tree. The 500-character title
// alone exceeds it, so toJson has to pass the failure on instead of reporting success for a
// partial record.
TEST(ConferenceRecords, WritingReportsAFullTree) {
  ListElement e;
  e.title = std::string(500, 't');
  e.uid = "u";
  char buffer[256];
  arbitree tree;
  ASSERT_EQ(arbitree_init(&tree, buffer, sizeof buffer), ERROR_SUCCESS);
  EXPECT_EQ(e.toJson(arbitree_get_root(&tree)), ERROR_OUT_OF_MEMORY);
  arbitree_destroy(&tree);
}

}  // namespace
