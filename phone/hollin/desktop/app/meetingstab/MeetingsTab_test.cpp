// The meetings tab's plain rules: the digits kept of a typed meeting ID,
// people before rooms in the details pane with the rooms line, and the
// replies that pick a participant's icon.

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/meetingstab/MeetingsJoinController.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsParticipant.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsTabController.h"

namespace {

struct DigitsRow {
  const char16_t *typed;
  const char16_t *kept;
};

TEST(MeetingIdDigits, OnlySingleDecimalDigitCharactersStay) {
  const DigitsRow rows[] = {
      {u"123-456 789", u"123456789"},
      {u"abc", u""},
      {u"", u""},
      {u"\u0661\u0662\u0663-\u0664", u"\u0661\u0662\u0663\u0664"},  // Arabic-Indic digits, as typed
      {u"12\u0663\u0301", u"12"},                                    // a digit with a combining mark is no digit
      {u"1\U0001F600 2\u00B2", u"12"},                               // emoji and superscript two dropped
      {u"\U0001D7CE\U0001D7CF", u"\U0001D7CE\U0001D7CF"},            // digits outside the basic plane
      {u"\uFF11\uFF12", u"\uFF11\uFF12"},                            // full-width digits
  };
  for (const DigitsRow &row : rows)
    EXPECT_EQ(meetingIdDigits(QString::fromUtf16(row.typed)), QString::fromUtf16(row.kept))
        << QString::fromUtf16(row.typed).toStdString();
}

ConferenceParticipant person(const char *name, bool room) {
  ConferenceParticipant p;
  p.email = std::string(name) + "@example.com";
  p.lastName = name;
  p.isMeetingRoom = room;
  return p;
}

std::string names(const std::vector<ConferenceParticipant> &list, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) out += *list[i].lastName + ";";
  return out;
}

struct PartitionRow {
  std::vector<std::pair<const char *, bool>> given;
  std::string people, rooms, roomsText;
};

TEST(MeetingRooms, PeopleComeFirstAndTheRoomsLineStartsWithTheLastRoom) {
  const PartitionRow rows[] = {
      {{{"A", true}, {"B", false}, {"C", true}, {"D", false}}, "D;B;", "C;A;", "A, C"},
      {{{"P", false}, {"X", true}, {"Y", true}, {"Z", true}}, "P;", "X;Y;Z;", "Z, X, Y"},
      {{{"P", false}, {"Q", false}}, "P;Q;", "", ""},
      {{{"X", true}}, "", "X;", "X"},
      {{}, "", "", ""},
  };
  for (const PartitionRow &row : rows) {
    std::vector<ConferenceParticipant> list;
    for (const auto &[name, room] : row.given) list.push_back(person(name, room));
    size_t split = partitionMeetingRooms(list);
    EXPECT_EQ(names(list, 0, split), row.people);
    EXPECT_EQ(names(list, split, list.size()), row.rooms);
    std::vector<ConferenceParticipant> rooms(list.begin() + static_cast<std::ptrdiff_t>(split), list.end());
    EXPECT_EQ(meetingRoomsText(rooms).toStdString(), row.roomsText);
  }
  // A room without a last name leaves its place empty between separators.
  std::vector<ConferenceParticipant> rooms = {person("X", true), person("Y", true), person("Z", true)};
  rooms[1].lastName.reset();
  EXPECT_EQ(meetingRoomsText(rooms).toStdString(), "Z, X, ");
}

TEST(Participation, RepliesMatchExactly) {
  const std::pair<const char *, std::optional<Participation>> rows[] = {
      {"none", Participation::none},       {"notAttending", Participation::notAttending},
      {"maybe", Participation::maybe},     {"attending", Participation::attending},
      {"Maybe", std::nullopt},             {"", std::nullopt},
      {"not_attending", std::nullopt},
  };
  for (const auto &[reply, member] : rows) EXPECT_EQ(participationFrom(reply), member) << reply;
  EXPECT_EQ(participationImageName(Participation::maybe), "meetingParticipantsMaybe");
  EXPECT_EQ(participationImageName(Participation::none), "meetingParticipantsNoResponse");
}

}  // namespace
