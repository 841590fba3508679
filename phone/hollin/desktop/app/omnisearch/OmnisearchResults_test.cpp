// The results list off screen, with results made here: what each kind of
// row shows, the highlight as drawn, the keyboard's bounds, what a choice
// and an info click reach the delegate with, the kinds it does not
// handle, and where the wheel goes.

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultPainter.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_widget_app.h"

namespace {

// `kind` becomes the result's type: the default 1 gives a row with name and e-mail, while 2, the
// personal contact in the cases below, gives a row without texts and a choice that goes unhandled.
SearchResults::Global person(const char *name, std::optional<std::string> email, uint32_t kind = 1) {
  SearchResults::Global g;
  g.resultType = kind;
  g.displayName = name;
  g.email = std::move(email);
  g.avatar = Avatar::create(0, 0x336699, "AB", std::nullopt);
  return g;
}

// Builds conversation 42 with a preview of its last message. The payload's 1 is also the key of
// Ann's entry in `members`; that is how a group's row can come to read "Ann: Last words".
SearchResults::Conversation conversation(uint32_t type, uint32_t flags, uint32_t memberFlags,
                                         std::optional<std::string> description) {
  SearchResults::Conversation c;
  c.id = 42;
  c.convid = "42";
  c.title = "Team";
  c.type = type;
  c.flags = flags;
  c.memberFlags = memberFlags;
  c.description = std::move(description);
  SearchResults::Conversation::MessagePreview preview;
  preview.type = 0;
  preview.stringPayload = SearchResults::Conversation::MessagePreview::StringPayload{1, "Last words"};
  preview.members[1] = {"Ann Lee", "Ann", "Lee", 0};
  c.preview = preview;
  return c;
}

// The avatar's entity alone tells a telephone number from other dial strings: 7 is expected to
// give a voice call, 8 and 0 a video call.
SearchResults::DialString dial(const char *number, uint32_t entity) {
  SearchResults::DialString d;
  d.number.displayNumber = number;
  d.avatar = Avatar::create(entity, 0, std::nullopt, std::nullopt);
  return d;
}

// Writes one string per delegate call, so a test can compare kind, argument, order and number of
// calls in one go.
class Recorder : public OmnisearchResultsDelegate {
 public:
  void omnisearchGlobalClicked(const SearchResults::Global &entry) override { calls.push_back("global " + entry.displayName); }
  void omnisearchConversationClicked(const std::string &convid) override { calls.push_back("conversation " + convid); }
  void omnisearchDialClicked(const UserNumber &n, bool audioOnly) override {
    calls.push_back(std::string(audioOnly ? "voice " : "video ") + "dial " + n.displayNumber);
  }
  void omnisearchInfoClicked(const std::string &convid) override { calls.push_back("info " + convid); }
  void omnisearchTryAgain() override { calls.push_back("try again"); }
  std::vector<std::string> calls;
};

// The member order matters: the application must exist before the list, a widget, is constructed,
// and the recorder outlives the list that points to it because members are destroyed in reverse.
class ResultsList : public ::testing::Test {
 protected:
  ResultsList() {
    list.delegate = &recorder;
    list.resize(360, 400);
  }
  // Hands the results over and reloads as an embedding screen does, then lets the pending events
  // run, so that the layout is settled before a test measures or clicks a row.
  void show(std::vector<SearchResults::Result> results) {
    list.results = std::move(results);
    list.reloadResults();
    list.show();
    QCoreApplication::processEvents();
  }
  // Reads a row's background from a rendering of the whole list. The sample lies 4 pixels in from
  // the row's right edge and 3 below its top, near the corner.
  QColor rowColour(int row) {
    QImage shot(list.size(), QImage::Format_ARGB32);
    list.render(&shot);
    QRect r = list.resultTable()->visualRect(list.resultTable()->model()->index(row, 0));
    // visualRect answers in the viewport's coordinates, while the picture was drawn in the list's
    // own, so the point has to be mapped first.
    QPoint at = list.resultTable()->viewport()->mapTo(&list, QPoint(r.right() - 4, r.top() + 3));
    return shot.pixelColor(at);
  }
  QApplication *app = ui_widget_app();
  Recorder recorder;
  OmnisearchResultsViewController list;
};

// Calls omnisearchRow directly, without the list, so a failure here lies in the conversion from
// result to row and not in the drawing.
TEST_F(ResultsList, EachKindOfRowShowsItsTexts) {
  // `active` and `isPublic` are both 4 but go into different fields: the first into memberFlags,
  // the second into flags.
  constexpr uint32_t group = 1, duologue = 0, channel = 2, active = 4, isPublic = 4;
  struct Case {
    const char *what;
    SearchResults::Result result;
    QString main, second;
    bool secondHidden;
  };
  const Case cases[] = {
      {"person with e-mail", person("Ann Lee", "ann@example.org"), "Ann Lee", "ann@example.org", false},
      {"person without", person("Ann Lee", std::nullopt), "Ann Lee", "", true},
      {"active member of a group", conversation(group, 0, active, "About"), "Team", "Ann: Last words", false},
      {"public group, not a member", conversation(group, isPublic, 0, "About"), "Team", "About", false},
      {"public group, empty description", conversation(group, isPublic, 0, ""), "Team",
       "You are not a member of this group", false},
      {"private group, not a member", conversation(group, 0, 0, "About"), "Team", "You are not a member of this group",
       false},
      {"duologue", conversation(duologue, 0, 0, std::nullopt), "Team", "Last words", false},
      {"channel", conversation(channel, 0, active, "About"), "Team", "", true},
      {"personal contact", person("Ann Lee", "ann@example.org", 2), "", "", true},
      {"recent call", SearchResults::Call{}, "", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Index 3 is arbitrary and must come back unchanged in the cell. The last argument asks for
    // the info button, so false has to leave it hidden.
    OmnisearchRow row = omnisearchRow(c.result, 3, false);
    ASSERT_TRUE(std::holds_alternative<OmnisearchResultCell>(row));
    const auto &cell = std::get<OmnisearchResultCell>(row);
    EXPECT_EQ(cell.mainText, c.main);
    EXPECT_EQ(cell.supplementaryHidden, c.secondHidden);
    // A hidden second line is not compared, so the empty strings in those cases only fill the
    // column.
    if (!c.secondHidden) {
      EXPECT_EQ(cell.supplementaryText, c.second);
    }
    EXPECT_TRUE(cell.infoHidden);
    EXPECT_EQ(cell.index, 3);
    // Asking for the info button shows it for all the cases here, even the two whose texts are
    // empty.
    EXPECT_FALSE(std::get<OmnisearchResultCell>(omnisearchRow(c.result, 3, true)).infoHidden);
  }
  // A dial hint to a telephone number is a voice call; any other a video call.
  for (auto [entity, sub, image] : {std::tuple{7u, "Voice call", "searchResult_voiceCall"},
                                    std::tuple{8u, "Video call", "searchResult_videoCall"},
                                    std::tuple{0u, "Video call", "searchResult_videoCall"}}) {
    // A dial hint yields the other cell type of the variant; std::get throws, and so fails the
    // test, if it holds a result cell instead.
    auto cell = std::get<DialstringCell>(omnisearchRow(dial("+44 1", entity), 0, true));
    EXPECT_EQ(cell.dialstringText, "Call +44 1");
    EXPECT_EQ(cell.dialstringSubText, sub);
    EXPECT_EQ(cell.avatarImage, image);
  }
}

TEST_F(ResultsList, TheHighlightIsDrawnAndStaysWithinTheRows) {
  show({person("A", std::nullopt), person("B", std::nullopt), person("C", std::nullopt)});
  EXPECT_FALSE(list.resultTable()->isHidden());
  EXPECT_EQ(list.highlightedRow(), 0);
  EXPECT_EQ(rowColour(0), omnisearchHighlightColour());
  EXPECT_EQ(rowColour(1), omnisearchPlainColour());
  // The highlight is on row 0 already, so moving up must neither go to -1 nor wrap round to the
  // last row.
  list.moveHighlight(OmnisearchResultsViewController::Direction::up);
  EXPECT_EQ(list.highlightedRow(), 0);
  list.moveHighlight(OmnisearchResultsViewController::Direction::down);
  EXPECT_EQ(list.highlightedRow(), 1);
  EXPECT_EQ(rowColour(0), omnisearchPlainColour());
  EXPECT_EQ(rowColour(1), omnisearchHighlightColour());
  // Two steps down from row 1 of three: the first reaches row 2, the second has to stop there.
  list.moveHighlight(OmnisearchResultsViewController::Direction::down);
  list.moveHighlight(OmnisearchResultsViewController::Direction::down);
  EXPECT_EQ(list.highlightedRow(), 2);
  // A new reply starts at the top.
  show({person("D", std::nullopt), person("E", std::nullopt)});
  EXPECT_EQ(list.highlightedRow(), 0);
  // None: the list goes, and Return chooses nothing.
  show({});
  EXPECT_TRUE(list.resultTable()->isHidden());
  // highlightedRow is 0 even with no results, so this must not look up a result at that index.
  list.selectHighlightedRow();
  EXPECT_TRUE(recorder.calls.empty());
  list.showNoConnectionError();
  EXPECT_TRUE(list.noConnectionError()->isVisible());
  QTest::mouseClick(list.tryAgainButton(), Qt::LeftButton);
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"try again"});
  // New results must also take away the box of the failed search before them.
  show({person("F", std::nullopt)});
  EXPECT_FALSE(list.noConnectionError()->isVisible());
}

TEST_F(ResultsList, AChoiceReachesTheDelegateByKind) {
  UiLogCapture log;
  show({person("Ann", std::nullopt), conversation(1, 0, 4, std::nullopt), dial("123", 8),
        person("Personal", std::nullopt, 2), SearchResults::Call{}});
  // One entry per row of the list above. The personal contact and the recent call reach no
  // delegate method and leave only an error line in the log.
  const std::vector<std::string> expected[] = {
      {"global Ann"}, {"conversation 42"}, {"video dial 123"}, {}, {}};
  for (int row = 0; row < 5; row++) {
    SCOPED_TRACE(row);
    // Both records start empty for each row, so a call or log line of the row before cannot
    // satisfy this one's checks.
    recorder.calls.clear();
    log.clear();
    while (list.highlightedRow() < row) list.moveHighlight(OmnisearchResultsViewController::Direction::down);
    list.selectHighlightedRow();
    EXPECT_EQ(recorder.calls, expected[row]);
    std::string text = log.text();
    const char *line = row == 1   ? "0 VIEW tableViewSelectionDidChange | Omnisearch: Clicked conversation (42)"
                       : row >= 3 ? "2 VIEW tableViewSelectionDidChange | Omnisearch: Error - failed to handle "
                                    "omnisearch interaction!"
                                  : nullptr;
    // Rows 0 and 2 have no expected line, so their log goes unchecked.
    if (line) {
      EXPECT_NE(text.find(line), std::string::npos) << text;
    }
  }
  // The same row again is a choice again.
  recorder.calls.clear();
  // The loop left the highlight on row 4, the recent call, so two choices there still add up to no
  // calls.
  list.selectHighlightedRow();
  list.selectHighlightedRow();
  EXPECT_EQ(recorder.calls.size(), 0u);
  // Two steps up from row 4 lead to row 2, the dial string. Choosing it twice must report it
  // twice, although the selected row has not changed in between.
  list.moveHighlight(OmnisearchResultsViewController::Direction::up);
  list.moveHighlight(OmnisearchResultsViewController::Direction::up);
  list.selectHighlightedRow();
  list.selectHighlightedRow();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"video dial 123", "video dial 123"}));
  // A telephone number's row offers a voice call, and its choice asks for one.
  recorder.calls.clear();
  show({dial("0123", 7)});
  list.selectHighlightedRow();
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"voice dial 0123"});
}

TEST_F(ResultsList, InfoClicksWithoutARequestAndWithAStaleRow) {
  UiLogCapture log;
  SearchResults::Global withDuologue = person("Ann", std::nullopt);
  // This person already has a duologue, so the info click can be answered at once with 77 and
  // needs no request on infoQueue, which the test leaves unset.
  withDuologue.duologueId = "77";
  SearchResults::Global neither = person("Bo", std::nullopt);
  list.showInfoButtonOnResults = true;
  show({withDuologue, conversation(1, 0, 4, std::nullopt), neither, dial("123", 7)});
  // Rows 0 and 1 have an id to report. Row 2 has neither a duologue nor a user id, and row 3 is a
  // dial string, so both must stay silent.
  for (int row : {0, 1, 2, 3}) list.infoClickedInOmnisearch(row);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"info 77", "info 42"}));
  // With four rows the valid indexes are 0 to 3, so 4 is the first one past the end, as from a
  // click that arrives after the list has shrunk.
  list.infoClickedInOmnisearch(4);
  EXPECT_NE(log.text().find("2 VIEW infoClickedInOmnisearch(index:) | Omnisearch: Error - invalid row received."),
            std::string::npos)
      << log.text();
  // A click on the drawn button is the button's, not a choice of the row.
  QRect row0 = list.resultTable()->visualRect(list.resultTable()->model()->index(0, 0));
  recorder.calls.clear();
  // The painter's own infoRect gives the place to click, so the test follows the button if the
  // drawing moves it. Only the info call may come, with no choice of the row beside it.
  QTest::mouseClick(list.resultTable()->viewport(), Qt::LeftButton, {}, OmnisearchResultPainter::infoRect(row0).center());
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"info 77"});
  QTest::mouseClick(list.resultTable()->viewport(), Qt::LeftButton, {}, row0.center());
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"info 77", "global Ann"}));
}

// The wheel over rows taller than the list: the list scrolls itself, or,
// with a scroll delegate (the sidebar around it), only the delegate moves.
TEST_F(ResultsList, TheWheelMovesTheScrollDelegateInsteadOfTheRows) {
  std::vector<SearchResults::Result> many;
  // Forty rows cannot fit into the fixture's height of 400; without overflow the list could not
  // scroll, and a value of 0 would prove nothing.
  for (int i = 0; i < 40; i++) many.push_back(person("P", std::nullopt));
  show(many);
  QScrollArea sidebar;
  auto *content = new QWidget;
  // The content is 2000 high in a sidebar of 200, which gives the scroll delegate a range of its
  // own to move in.
  content->setMinimumSize(100, 2000);
  sidebar.setWidget(content);
  sidebar.resize(120, 200);
  sidebar.show();
  QScrollBar *rows = list.resultTable()->verticalScrollBar(), *around = sidebar.verticalScrollBar();
  ASSERT_GT(rows->maximum(), 0);
  auto turn = [&](QWidget *over) {
    const QPoint at(20, 20);
    // An angle delta of -120 is one notch of an ordinary wheel turned towards the user, which
    // raises a scroll bar's value.
    QWheelEvent wheel(at, over->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(over, &wheel);
  };
  turn(list.resultTable()->viewport());
  EXPECT_GT(rows->value(), 0);
  rows->setValue(0);
  // The list and its row view each have their own delegate, and both must be set: the first serves
  // events that reach the list itself, the second those over the rows.
  list.scrollDelegate = &sidebar;
  list.resultTable()->scrollDelegate = &sidebar;
  // Over the rows, and over the rest of the list (what reaches the list
  // itself).
  for (QWidget *over : {list.resultTable()->viewport(), static_cast<QWidget *>(&list)}) {
    // Back to the top before each turn, so that the second pass cannot succeed on the movement of
    // the first.
    around->setValue(0);
    turn(over);
    EXPECT_EQ(rows->value(), 0) << over->objectName().toStdString();
    EXPECT_GT(around->value(), 0) << over->objectName().toStdString();
  }
}

}  // namespace
