// The meeting editor's directory searches against the real core signed in
// to the stand-in service: completions for the participant field and the
// meeting-room picker, in real windows.

#include <QAbstractItemView>

#include "phone/hollin/desktop/app/meetingeditor/MeetingsEditController.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_reply_mutation.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/widget_named.h"

namespace {

// The core and the service for one test of the session's fixture.
struct Core : UiCoreFixture {
  // gtest leaves TestBody pure virtual, so this empty body makes the fixture a concrete type that
  // MeetingSearches can create and take through SetUp and TearDown itself.
  void TestBody() override {}
  std::vector<std::string> serviceArgs() const override {
    return {"--contacts", std::string(QZ_SOURCE_DIR) + "/tools/service/contacts.json"};
  }
  // Connected once the service's favourites have come.
  bool connected() {
    // Polls the service until its favourites state holds an entry with an "id"; a reply without
    // one just leads to another try until the limit.
    return wait_for([&] {
      return run_curl({"http://127.0.0.1:" + std::to_string(port) + "/state?filter=favorites"}).output.find("\"id\"") !=
             std::string::npos;
    }, 60, "the favourites");
  }
  using UiCoreFixture::SetUp;
  using UiCoreFixture::TearDown;
  using UiCoreFixture::ready;
};

class MeetingSearches : public UiSessionTest {
 protected:
  void SetUp() override {
    UiSessionTest::SetUp();
    // A skip inside the base SetUp returns from that function alone, so without this check a core
    // would still be started.
    if (IsSkipped()) return;
    core = std::make_unique<Core>();
    core->SetUp();
    // A fatal assertion in the core's own SetUp would not end this one either; `ready` carries the
    // outcome over.
    ASSERT_TRUE(core->ready);
    ASSERT_TRUE(core->connected());
    std::string why;
    // The meeting has no participants, so the token and room counts in the tests start from zero.
    ConferenceSettings settings = *ConferenceSettings::decode(
        parsedReply(R"({"title": "Weekly sync", "timezone": "Europe/London", "permanent": false,
                        "start": "2026-12-01T10:00:00", "end": "2026-12-01T11:00:00", "participants": []})"),
        &why);
    editor = std::make_unique<MeetingsEditController>(nullptr, QTimeZone(QByteArray("Europe/London")));
    ASSERT_TRUE(editor->beginEditing(settings, std::string("uid-1"), std::nullopt, nullptr));
    ASSERT_TRUE(showExposed(*editor));
  }
  void TearDown() override {
    // The editor goes first, while the core it talks to still runs. `core` is null when SetUp
    // returned early, hence the check below.
    editor.reset();
    if (core) core->TearDown();
    core.reset();
  }
  std::unique_ptr<Core> core;
  // The sheet's widget of that name.
  template <class T>
  T *at(const char *name) const {
    return widgetNamed<T>(*editor, name);
  }
  std::unique_ptr<MeetingsEditController> editor;
};

}  // namespace

TEST_F(MeetingSearches, CompletionsComeFromTheDirectory) {
  TokenField *field = at<TokenField>("participantsTokenField");
  field->line()->setFocus();
  QTest::keyClicks(field->line(), "an");
  // Both conditions are needed: completedText() tells that the list belongs to "an" and not to the
  // "a" typed on the way, and the list must have entries to choose from.
  ASSERT_TRUE(pump([&] { return field->completedText() == "an" && !field->completions().isEmpty(); }));
  QStringList offered = field->completions();
  EXPECT_LE(offered.size(), 50);
  EXPECT_GT(offered.size(), 10);
  for (const QString &c : offered) {
    EXPECT_TRUE(c.section(" <", 0, 0).contains("an", Qt::CaseInsensitive)) << c.toStdString();
    EXPECT_TRUE(ParticipantTokens::fromEditingString(c)) << c.toStdString();
  }
  // Choosing one with the keyboard makes its token; it is not offered again.
  QAbstractItemView *popup = field->completer()->popup();
  ASSERT_TRUE(pump([&] { return popup->isVisible(); }));
  QTest::keyClick(popup, Qt::Key_Down);
  QTest::keyClick(popup, Qt::Key_Return);
  ASSERT_TRUE(pump([&] { return field->tokens().size() == 1; }));
  // The token's name keeps the space that stood before "<", which is why joining name and address
  // without one gives the offered text back.
  EXPECT_EQ(field->tokens()[0].name + "<" + field->tokens()[0].email + ">", offered[0]);
  QTest::keyClicks(field->line(), "an");
  ASSERT_TRUE(pump([&] { return field->completedText() == "an" && field->completions().size() == offered.size() - 1; }));
  EXPECT_FALSE(field->completions().contains(offered[0]));
  // An address typed in full is a token too.
  field->line()->clear();
  QTest::keyClicks(field->line(), "guest@example.net");
  field->commitTyped();
  ASSERT_EQ(field->tokens().size(), 2u);
  EXPECT_EQ(field->tokens()[1].name, "guest@example.net");
}

TEST_F(MeetingSearches, ARoomIsToggledInTheRoomSearch) {
  MeetingRoomSearchController *search = at<MeetingRoomSearchController>("MeetingRoomSearchController");
  at<QPushButton>("addRoomButton")->click();
  ASSERT_TRUE(pump([&] { return search->isVisible() && search->tableView->count() > 0; }));
  EXPECT_LE(search->tableView->count(), 50);
  QListWidgetItem *first = search->tableView->item(0);
  std::string name = first->text().toStdString();
  // The item's change signal is handled within this call, so the editor's rooms and the token
  // field are checked without a wait.
  first->setCheckState(Qt::Checked);
  ASSERT_EQ(editor->rooms.entries().size(), 1u);
  EXPECT_EQ(editor->rooms.entries()[0].second.toStdString(), name);
  ASSERT_EQ(at<TokenField>("roomsTokenField")->tokens().size(), 1u);
  EXPECT_EQ(at<TokenField>("roomsTokenField")->tokens()[0].name.toStdString(), name);
  // A narrower search shows the choice on its rows too.
  QString part = QString::fromStdString(name).left(3);
  search->searchField->setText(part);
  // Taken before Return is pressed: a shown search with a higher number can only be one started
  // afterwards, so the rows on show are not the earlier ones.
  uint64_t before = search->searches();
  QTest::keyClick(search->searchField, Qt::Key_Return);
  ASSERT_TRUE(pump([&] { return search->shownSearch() > before; }));
  // The row is found again by its check mark, since `first` belonged to the rows of the earlier
  // search.
  QListWidgetItem *chosen = nullptr;
  for (int i = 0; i < search->tableView->count(); i++) {
    EXPECT_TRUE(search->tableView->item(i)->text().contains(part, Qt::CaseInsensitive));
    if (search->tableView->item(i)->checkState() == Qt::Checked) chosen = search->tableView->item(i);
  }
  ASSERT_TRUE(chosen) << name;
  EXPECT_EQ(chosen->text().toStdString(), name);
  chosen->setCheckState(Qt::Unchecked);
  EXPECT_TRUE(editor->rooms.entries().empty());
  EXPECT_TRUE(at<TokenField>("roomsTokenField")->tokens().empty());
  // The rooms saved are the ones chosen.
  chosen->setCheckState(Qt::Checked);
  // Builds the meeting as it would be saved from the loaded details and the sheet's form; with no
  // people invited, the room is the one participant.
  std::vector<ConferenceParticipant> saved = MeetingSave::edited(*editor->details, editor->form()).participants;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].isMeetingRoom.value_or(false));
  EXPECT_EQ(saved[0].reply, "none");
}
