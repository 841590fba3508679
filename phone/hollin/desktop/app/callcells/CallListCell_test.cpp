// The calls list's row from entries made here: the title with its count,
// the kind-of-number line, the outcome icon by outcome and media, the day
// and time texts, and no presence badge.

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/callcells/CallListCell.h"
#include "phone/hollin/desktop/app/models/listviews/ListEntries.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "tests/support/ui_widget_app.h"

namespace {

// One case: seven inputs, then the three texts expected from them. The rows are filled by
// position, so the order of the fields matters.
struct Row {
  const char *name;
  uint64_t count;
  uint32_t numberType;
  const char *label;
  uint32_t avatarType;
  uint32_t outcome;
  uint32_t media;
  const char *title, *preview, *icon;
};

TEST(CallListCells, EachEntryShowsItsTitlePreviewAndOutcome) {
  ui_widget_app();
  // Besides the plain cases, the rows check precedence and fallbacks: a label beats the number's
  // type, avatar type 10 beats the label, an empty name gives way to the display number, and
  // outcome 7 and media 2 fall back to incoming and audio.
  const Row rows[] = {
      {"Ann Lee", 1, 3, "", 0, 0, 0, "Ann Lee", "Phone call", "inlineIncomingAudio"},
      {"Ann Lee", 2, 3, "", 0, 0, 1, "Ann Lee (2)", "Video call", "inlineIncomingVideo"},
      {"Ann Lee", 3, 1, "", 0, 1, 1, "Ann Lee (3)", "Video call", "inlineMissedVideo"},
      {"Ann Lee", 1, 2, "", 0, 1, 0, "Ann Lee", "Voice call", "inlineMissedAudio"},
      {"Ann Lee", 1, 4, "desk", 0, 5, 2, "Ann Lee", "desk", "inlineOutgoingAudio"},
      {"Ann Lee", 1, 4, "desk", 10, 4, 1, "Ann Lee", "Meeting", "inlineOutgoingVideo"},
      {"", 1, 0, "", 0, 6, 0, "+44 1", "Phone call", "inlineOutgoingAudio"},
      {"Ann Lee", 1, 0, "", 0, 7, 0, "Ann Lee", "Phone call", "inlineIncomingAudio"},
      {"Ann Lee", 1, 0, "", 0, 2, 1, "Ann Lee", "Video call", "inlineIncomingVideo"},
  };
  // Taken once, so the rows and the later "Yesterday" entry count from the same moment.
  const QDateTime now = QDateTime::currentDateTime();
  CallListCell *cell = nullptr;
  QWidget table;
  for (const Row &r : rows) {
    // Names the row in a failure message, as the checks below are shared by all rows.
    SCOPED_TRACE(std::string(r.title) + " " + r.icon);
    SearchResults::Call call;
    call.displayName = r.name;
    call.count = r.count;
    call.number.type = r.numberType;
    call.number.label = r.label;
    call.number.displayNumber = "+44 1";
    call.avatar = Avatar::create(r.avatarType, 0x336699, "AL", std::nullopt);
    call.outcome = r.outcome;
    call.mediaStatus = r.media;
    call.time = now.toSecsSinceEpoch();
    CallListEntry entry(call);
    // Reused: nothing of the entry before stays.
    if (cell) cell->configure(entry);
    else cell = CallListCell::make(&table, &entry);
    // Stops the test here, since the checks below dereference the cell.
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->title()->text(), r.title);
    EXPECT_EQ(cell->previewText()->text(), r.preview);
    EXPECT_EQ(cell->outcomeImageName(), r.icon);
    // The name alone would match even if no such asset could be loaded.
    EXPECT_FALSE(cell->outcomeImage()->pixmap().isNull());
    EXPECT_TRUE(cell->mutedButton()->isHidden());
    EXPECT_EQ(cell->avatarBox()->presenceImageName(false), std::nullopt);
    EXPECT_EQ(cell->date()->text(), entry.date);
    EXPECT_EQ(cell->duration()->text(), entry.timestamp);
  }
  // The cell still holds the last row, whose time was now.
  EXPECT_EQ(cell->date()->text(), "Today");
  SearchResults::Call yesterday;
  yesterday.time = now.addDays(-1).toSecsSinceEpoch();
  // Refills the same cell, so the day text must change with the entry.
  cell->configure(CallListEntry(yesterday));
  EXPECT_EQ(cell->date()->text(), "Yesterday");
  // A row of another list gets no cell.
  SearchResults::Conversation c;
  ChatListEntry chat(c);
  EXPECT_EQ(CallListCell::make(&table, &chat), nullptr);
}

}  // namespace
