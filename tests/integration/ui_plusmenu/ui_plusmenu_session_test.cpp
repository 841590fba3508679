// The plus menu beside the search field and the sheets it opens, in real
// windows on the desktop session (Xvfb, openbox, a private session bus),
// against the recording fake of the local API: the hint shown once, each
// menu item's sheet, the meeting page's address rule, the new chat, the
// group creation's commands in order with a refused commit, the member
// search under overlapping replies, the public groups' paging limits and
// headings, and joins taken and refused.

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <any>

#include "phone/hollin/desktop/app/about/AboutMenuController.h"
#include "phone/hollin/desktop/app/creategroup/CreateGroupAddMemberController.h"
#include "phone/hollin/desktop/app/creategroup/CreateGroupController.h"
#include "phone/hollin/desktop/app/creategroup/CreateGroupDetailsController.h"
#include "phone/hollin/desktop/app/creategroup/NewGroupSearchResultsController.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/invite/InviteViewController.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/newduologue/NewDuologueController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/publicgroups/PublicGroupBrowserViewController.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/ui_omnisearch_host.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_session_test.h"

namespace {

// A fake answer whose body is this JSON text.
std::string answer(const std::string &json, double delay = 0) {
  // The reply travels as a string inside the script's JSON, so its quotes and backslashes need a
  // second level of escaping: the text "77" with its quotes becomes \"77\". Nothing else is
  // escaped, so the JSON passed in must hold no raw line breaks or other control characters.
  std::string escaped;
  for (char c : json) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string out = R"({"body": ")" + escaped + "\"";
  // The delay key is written only for a positive delay; without it the entry holds just the body.
  if (delay > 0) out += ", \"delay\": " + std::to_string(delay);
  return out + "}";
}
// A scripted error answer: status 400 with an error body. It is escaped by hand because answer()
// sets no status.
const std::string refused = R"({"status": 400, "body": "{\"error_code\": 7, \"error_message\": \"refused\"}"})";

std::string person(int id, const std::string &name, const std::string &uid) {
  return R"({"result_type": 1, "id": )" + std::to_string(id) + R"(, "user_uid": ")" + uid + R"(", "display_name": ")" +
         name + R"(", "first_name": ")" + name + R"(", "last_name": "", "email": ")" + uid +
         R"(@example.org", "numbers": []})";
}
// The conversation id is 9000 plus the id, so group(3) is conversation "9003" titled "Group 3";
// the join tests rely on that sum. The colour 3368652 is 0x3366CC, the value the avatar checks
// expect.
std::string group(int id, uint32_t memberFlags = 0) {
  return R"({"result_type": 7, "id": )" + std::to_string(id) + R"(, "conversation_id": ")" + std::to_string(9000 + id) +
         R"(", "type": 1, "title": "Group )" + std::to_string(id) +
         R"(", "description": "About it", "unread_messages": 0, "last_activity": 0, "member_flags": )" +
         std::to_string(memberFlags) +
         R"(, "flags": 6, "typing_count": 0, "avatar": {"type": 3, "colour": 3368652, "initials": "G"}})";
}
// The total is given apart from the results, so a page can claim more entries than it carries,
// which is how the paging tests make the browser ask for the next page.
std::string reply(int64_t total, const std::vector<std::string> &results) {
  std::string out = R"({"view_sequence": 1, "total_entries": )" + std::to_string(total) + R"(, "results": [)";
  for (size_t i = 0; i < results.size(); i++) out += (i ? "," : "") + results[i];
  return out + "]}";
}
// A page of groups from `first`, `n` long, of a search with that total.
std::string groupPage(int64_t total, int first, int n, int activeFrom = -1) {
  std::vector<std::string> groups;
  // Groups from activeFrom on get member flag 4, which the browser treats as one the user is in;
  // the default of -1 marks none. With groupPage(6, 0, 6, 3) the flags run 0, 0, 0, 4, 4, 4.
  for (int i = first; i < first + n; i++) groups.push_back(group(i, activeFrom >= 0 && i >= activeFrom ? 4 : 0));
  return answer(reply(total, groups));
}
// Builds the fake's script: for each action, its list of answers in the order they are to be
// given. The last one serves further requests too, as the paging case with a single page and
// twenty requests relies on.
std::string script(const std::vector<std::pair<std::string, std::vector<std::string>>> &actions) {
  std::string out = R"({"actions": {)";
  for (size_t i = 0; i < actions.size(); i++) {
    // The parentheses make the quoted name a std::string first; without them two character
    // pointers would be added, which does not compile.
    out += (i ? "," : "") + ("\"" + actions[i].first + "\": [");
    for (size_t j = 0; j < actions[i].second.size(); j++) out += (j ? "," : "") + actions[i].second[j];
    out += "]";
  }
  return out + "}}";
}

// Each test scripts its own fake, starts it, drives the sheets through their widgets and then
// compares what the fake recorded with what the observers collected. Replies are handled on
// queues, so a check that something did not happen has to wait for its queue to settle first.
class PlusMenu : public UiSessionTest {
 protected:
  // Can be called again within a test to begin with a new fake and an empty record; opened, handed
  // and beeps carry over. Tests that build a sheet themselves pass false for withHost and so have
  // no search field or menu. The assertions in here leave only this helper, and the test itself
  // goes on.
  void start(const std::string &script, bool withHost = true) {
    fake = std::make_unique<FakeLocalApi>(script);
    ASSERT_NE(fake->port(), 0);
    // The handler is shared by the whole process, so it must be pointed at each new fake, and
    // before the host is made, because the host's search field soon asks for the hint setting.
    EcapiHttpHandler::shared().setPort(fake->port());
    // A request without a conversation id is kept as "?", so it shows up as a mismatch in the
    // comparison and is not lost.
    chats = NotificationCenter::defaultCenter().addObserver(
        Broadcasts::switchToChatRequest(), nullptr,
        [this](const ChatRequest &r) { opened.push_back(r.convid.value_or("?")); });
    if (!withHost) return;
    OmnisearchSeams seams;
    seams.newGroupBeep = [this] { beeps++; };
    // The opener only notes the address and reports success, so a test can see exactly which
    // addresses got this far.
    seams.links = UrlOpener([this](const QUrl &url) {
      handed.push_back(url.toString().toStdString());
      return true;
    });
    host = std::make_unique<OmnisearchHost>(std::move(seams));
    ASSERT_TRUE(showExposed(*host));
  }
  void TearDown() override {
    // Sheets are deleted before the host, so none outlives the window and search field it was
    // opened from. The loop walks the list topLevelWidgets() returned, which deleting a widget
    // does not change.
    for (QWidget *w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog *>(w)) delete w;
    host.reset();
    // The commands still queued are worked off while the fake is there to answer them; resetting
    // the fake first would leave them talking to a closed port.
    CreateGroupController::commandQueue().drain();
    fake.reset();
  }
  // Finds an open sheet by its type among the top-level windows, or gives null, so it can serve as
  // the condition of a pump. A sheet that exists but is hidden does not count.
  template <class Sheet>
  Sheet *sheet() {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (auto *s = qobject_cast<Sheet *>(w); s && s->isVisible()) return s;
    return nullptr;
  }
  // Fires the menu's action by its object name without opening the menu. An unknown name fails the
  // assertion here, but the calling test continues.
  void trigger(const char *key) {
    QAction *action = host->search->actionMenu()->findChild<QAction *>(key);
    ASSERT_TRUE(action) << key;
    action->trigger();
  }
  // The recorded requests of an action, each as the expression's JSON.
  std::vector<std::string> sent(const std::string &action, const std::string &what = "r['json']") {
    // The fake evaluates the expression for every recorded request, and those of other actions
    // come out as null and are dropped. A matching request whose expression is itself None is
    // dropped as well, so asking for the title of im_set_properties passes over the requests that
    // only set a description. The values are JSON text: a string keeps its quotes, as in
    // "\"aa02\"".
    std::vector<std::string> out;
    for (const std::string &line : fake->recorded("(" + what + ") if r['json'] and r['json'].get('action') == '" +
                                                  action + "' else None"))
      if (line != "null") out.push_back(line);
    return out;
  }
  // The picture once the window shows what a user sees: the size its layout
  // asks for (a window's new size comes back from the window manager), the
  // keyboard's window active, and the fields' clear buttons faded in.
  void shoot(QWidget *w, const std::string &name) {
    // Only plain windows and dialogs are waited on to become active. A menu is a popup, which need
    // not become the active window, and waiting for it could use up the whole timeout.
    const bool activates = w->windowType() == Qt::Window || w->windowType() == Qt::Dialog;
    // An expectation and not an assertion, so the picture is still saved after a timeout and shows
    // what state the window was stuck in.
    EXPECT_TRUE(pump([&] {
      const QSize need = w->minimumSizeHint();
      if (w->width() < need.width() || w->height() < need.height()) return false;
      if (activates && !w->isActiveWindow()) return false;
      // The opacity property picks out the widgets that fade; one without it gives an invalid
      // value and is passed over.
      for (QWidget *button : w->findChildren<QWidget *>())
        if (button->isVisible() && button->property("opacity").isValid() && button->property("opacity").toReal() < 1)
          return false;
      return true;
    })) << name;
    w->grab().save(QString::fromStdString((UiSession::screens("plus_menu") / (name + ".png")).string()));
  }

  // Declared before the host so that, members being destroyed in reverse, the host goes first even
  // without TearDown.
  std::unique_ptr<FakeLocalApi> fake;
  std::unique_ptr<OmnisearchHost> host;
  // The new-group sheet's beeps.
  int beeps = 0;
  ObserverToken chats;
  // In order of arrival: opened holds the conversation ids the app was asked to switch to, handed
  // the addresses given to the link opener.
  std::vector<std::string> opened, handed;
};

TEST_F(PlusMenu, TheHintShowsOnceAndTheSettingKeepsItAway) {
  // A stored value of false means the hint has not been shown yet, so it must appear and then be
  // recorded as shown.
  start(script({{"settings_get", {answer("false")}}, {"settings_set", {answer("{}")}}}));
  ASSERT_TRUE(pump([&] { return host->search->plusMenuHint() && host->search->plusMenuHint()->isVisible(); }));
  EXPECT_EQ(host->search->plusMenuHint()->findChild<QLabel *>("hint")->text(), l10n::localized("plus_menu_hint"));
  shoot(host->search->plusMenuHint(), "hint");
  // The setting is expected while the hint is still open: showing it is what stores it, not
  // closing it.
  ASSERT_TRUE(pump([&] { return !sent("settings_set").empty(); }));
  EXPECT_EQ(sent("settings_set", "[r['json']['key'], r['json']['value']]"), std::vector<std::string>{"[0, true]"});
  host->search->plusMenuHint()->close();
  // The next start reads the stored setting: no hint.
  host.reset();
  // The new fake starts with an empty record, so the single settings_get waited for below belongs
  // to this second start.
  start(script({{"settings_get", {answer("true")}}}));
  ASSERT_TRUE(pump([&] { return sent("settings_get").size() == 1; }));
  // The recorded request only proves that the question was asked. The hint would appear in the
  // handler of the answer, so its absence means something only once that queue has settled.
  ASSERT_TRUE(ui_queue_settled(DispatchQos::defaultQos)) << "the stored setting is read";
  EXPECT_FALSE(host->search->plusMenuHint());
  EXPECT_TRUE(sent("settings_set").empty());
}

TEST_F(PlusMenu, TheHintLeavesTypingToTheFieldAndGoesAtTheFirstKeyOrClick) {
  // Through the window, as the X server's events come: a grabbing popup
  // would take them from the field.
  struct Case {
    const char *what;
    bool typing;
  };
  // Both ways of dismissing the hint start from a fresh host and fake, since the first round
  // leaves the hint gone.
  for (const Case c : {Case{"typing", true}, Case{"a click on the list", false}}) {
    SCOPED_TRACE(c.what);
    // The host of the round before goes first, while the fake it talks to still exists; start()
    // then replaces that fake.
    host.reset();
    start(script({{"settings_get", {answer("false")}}, {"settings_set", {answer("{}")}}}));
    ASSERT_TRUE(pump([&] { return host->search->plusMenuHint() && host->search->plusMenuHint()->isVisible(); }));
    // A widget has focus only in the active window, so the window is activated first; otherwise
    // the wait for hasFocus() would run out.
    host->activateWindow();
    host->search->searchField()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(pump([&] { return host->search->searchField()->hasFocus(); }));
    if (c.typing) {
      // All four letters have to reach the field. If the hint took the first key for its own
      // closing, the text would read "ana".
      for (char key : std::string("Dana")) QTest::keyClick(host->windowHandle(), key);
      EXPECT_EQ(host->search->searchField()->text(), "Dana");
    } else {
      // The list's geometry is in its parent's coordinates, which match the window's as long as
      // the list sits directly in the host.
      QTest::mouseClick(host->windowHandle(), Qt::LeftButton, {}, host->list->geometry().center());
    }
    EXPECT_TRUE(pump([&] { return !host->search->plusMenuHint(); }));
    // Holds for the click as well: pressing on the list closes the hint but leaves the keyboard
    // with the search field.
    EXPECT_TRUE(host->search->searchField()->hasFocus());
  }
}

TEST_F(PlusMenu, EachItemOpensItsSheet) {
  // The first group creation succeeds and the second is refused, so the order of the triggers
  // below matters: the table uses up the success, the last trigger meets the refusal.
  start(script({{"settings_get", {answer("true")}},
                {"im_create_group", {answer("\"77\""), refused}},
                {"search_groups", {answer(reply(0, {}))}},
                {"im_subscribe", {answer("{}")}}}));
  host->search->plusButton()->click();
  ASSERT_TRUE(pump([&] { return host->search->actionMenu()->isVisible(); }));
  shoot(host->search->actionMenu(), "menu");
  host->search->actionMenu()->hide();
  // The new meeting item is not in this table because it opens a web address and not a sheet; it
  // has its own test.
  struct Case {
    const char *key;
    std::function<QDialog *()> open;
  } cases[] = {{"plus_menu_newChat", [&]() -> QDialog * { return sheet<NewDuologueController>(); }},
               {"plus_menu_publicGroups", [&]() -> QDialog * { return sheet<PublicGroupBrowserViewController>(); }},
               {"plus_menu_invite", [&]() -> QDialog * { return sheet<InviteViewController>(); }},
               {"plus_menu_newGroup", [&]() -> QDialog * { return sheet<CreateGroupController>(); }}};
  for (const Case &c : cases) {
    trigger(c.key);
    ASSERT_TRUE(pump([&] { return c.open() != nullptr; })) << c.key;
    QDialog *opened = c.open();
    EXPECT_TRUE(opened->isModal() || opened->windowModality() == Qt::WindowModal) << c.key;
    shoot(opened, std::string("sheet_") + c.key);
    // Each sheet is modal, so it is removed before the next item is tried; otherwise it would
    // block the host's window.
    delete opened;
  }
  // Four sheets were opened, but only the new group item may create a group at the core.
  EXPECT_EQ(sent("im_create_group").size(), 1u);
  // A creation the core refuses opens no sheet.
  trigger("plus_menu_newGroup");
  // The button comes back in the answer's handler, where a sheet would open.
  ASSERT_TRUE(pump([&] { return sent("im_create_group").size() == 2 && host->search->plusButton()->isEnabled(); }));
  // The enabled plus button shows that the refusal has been handled, so a sheet would be open by
  // now if one were coming.
  EXPECT_FALSE(sheet<CreateGroupController>());
}

TEST_F(PlusMenu, TheMeetingPageOpensOnlyAnHttpsAddress) {
  // The answers are given in order: the first request gets an https address, the second a file
  // address that must not reach the opener.
  start(script({{"settings_get", {answer("true")}},
                {"manage_conferences", {answer("\"https://portal.example.org/meetings\""), answer("\"file:///etc/passwd\"")}}}));
  // Each round waits for its own request and for its answer's handling, so the two answers cannot
  // overlap. Without the second wait the file address might still be on its way when handed is
  // compared.
  for (int i = 0; i < 2; i++) {
    trigger("plus_menu_newMeeting");
    ASSERT_TRUE(pump([&] { return sent("manage_conferences").size() == static_cast<size_t>(i + 1); }));
    ASSERT_TRUE(ui_queue_settled(DispatchQos::userInitiated)) << "answer " << i << " is handled";
  }
  EXPECT_EQ(handed, std::vector<std::string>{"https://portal.example.org/meetings"});
}

TEST_F(PlusMenu, APersonFoundOpensTheOneToOneConversation) {
  // Typing "Dan" may start a search for each letter; each gets the same two people, so the row
  // count does not depend on which reply is shown.
  start(script({{"settings_get", {answer("true")}},
                {"search_imable_contacts", {answer(reply(2, {person(1, "Dana Ruiz", "aa01"), person(2, "Dan Oh", "aa02")}))}},
                {"im_create_duologue", {answer("\"4242\"")}}}));
  trigger("plus_menu_newChat");
  ASSERT_TRUE(pump([&] { return sheet<NewDuologueController>(); }));
  QPointer<NewDuologueController> chat = sheet<NewDuologueController>();
  QTest::keyClicks(chat->searchField(), "Dan");
  ASSERT_TRUE(pump([&] { return chat->searchResultsTable()->count() == 2; }));
  QListWidget *rows = chat->searchResultsTable();
  auto *cell = qobject_cast<NewDuologueSearchCell *>(rows->itemWidget(rows->item(0)));
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->name->text(), "Dana Ruiz");
  // The second line of the cell is the email address, which person() made from the uid.
  EXPECT_EQ(cell->supplementary->text(), "aa01@example.org");
  EXPECT_TRUE(cell->avatarView->isVisible());
  shoot(chat, "new_chat");
  // Making a row current is enough to choose it. Row 1 is Dan Oh, whose uid aa02 must be the one
  // sent, and the 4242 in the answer is the conversation to open.
  chat->searchResultsTable()->setCurrentRow(1);
  ASSERT_TRUE(pump([&] { return opened == std::vector<std::string>{"4242"}; }));
  EXPECT_EQ(sent("im_create_duologue", "r['json']['user_uid']"), std::vector<std::string>{"\"aa02\""});
  // The closed sheet may already be deleted, so the QPointer is tested for null before the sheet
  // is asked anything.
  EXPECT_TRUE(pump([&] { return chat.isNull() || !chat->isVisible(); }));
}

TEST_F(PlusMenu, AGroupIsMadeCommandByCommandAndARefusedCommitKeepsTheSheet) {
  // The commit is refused once and then accepted, so the same sheet goes through both outcomes. No
  // view model for the conversation comes from the fake, which is why Next can only wait.
  start(script({{"settings_get", {answer("true")}},
                {"im_create_group", {answer("\"77\"")}},
                {"im_set_properties", {answer("{}")}},
                {"im_make_public", {answer("{}")}},
                {"im_make_private", {answer("{}")}},
                {"im_add_member", {answer("{}")}},
                {"im_commit_conversation", {refused, answer("{}")}}}));
  trigger("plus_menu_newGroup");
  ASSERT_TRUE(pump([&] { return sheet<CreateGroupController>(); }));
  QPointer<CreateGroupController> create = sheet<CreateGroupController>();
  // The id is the one from the creation's answer; every later command has to name it.
  EXPECT_EQ(create->convid(), "77");
  CreateGroupDetailsController *details = create->detailsPage();
  EXPECT_FALSE(details->nextButton()->isEnabled());
  // Sixty characters as the user sees them, then a beep for the rest.
  details->groupNameEntry()->setText(QString(61, QChar('x')));
  // One character over the limit: 61 go in, 60 stay, and this is the one beep counted below.
  EXPECT_EQ(details->groupNameEntry()->text().size(), 60);
  // A flag is two code points and four UTF-16 units, so sixty of them make 240 units. They must
  // all stay and cause no beep, which shows that the limit counts visible characters and not
  // units.
  details->groupNameEntry()->setText(QString::fromUtf8("🇳🇴").repeated(60));
  EXPECT_EQ(details->groupNameEntry()->text(), QString::fromUtf8("🇳🇴").repeated(60));
  EXPECT_EQ(beeps, 1);
  // Spaces alone fill the field but do not make a name, so Next stays disabled.
  details->groupNameEntry()->setText("   ");
  EXPECT_FALSE(details->nextButton()->isEnabled());
  details->groupNameEntry()->setFocus();
  details->groupNameEntry()->setText("Tea club");
  // Return ends the editing, and that is what sends the title; setText() alone sends nothing.
  QTest::keyClick(details->groupNameEntry(), Qt::Key_Return);
  details->descriptionEntry()->setFocus();
  details->descriptionEntry()->setText("Leaves and kettles");
  QTest::keyClick(details->descriptionEntry(), Qt::Key_Return);
  // Emits the box's signal as a user's choice would: 1 sends im_make_public and 0 im_make_private.
  // Both must go out, although the second undoes the first.
  details->privacySelect()->activated(1);
  details->privacySelect()->activated(0);
  EXPECT_EQ(details->privacyHint()->text(), l10n::localized("group_privacy_private_text"));
  shoot(create, "group_details");
  // Without the conversation's view model Next waits.
  details->nextButton()->click();
  // While it waits, the fields are locked so the details cannot change under it, but Cancel still
  // works as the way out.
  EXPECT_TRUE(create->waitingForSubscription());
  EXPECT_FALSE(details->groupNameEntry()->isEnabled());
  EXPECT_TRUE(details->cancelButton()->isEnabled());
  // The member page, driven directly: a pick sends its own command.
  create->previousPage();
  CreateGroupAddMemberController *members = create->membersPage();
  // The page is set on the stack directly because Next does not turn to it without the view model.
  create->findChild<QStackedWidget *>("container")->setCurrentWidget(members);
  for (const char *uid : {"aa01", "aa02", "aa03"}) members->memberAdded(uid);
  // The first commit meets the refusal: the message appears, the sheet stays open and no chat is
  // opened. The second press then commits the same group again.
  members->createButton()->click();
  ASSERT_TRUE(pump([&] { return members->failureText()->isVisible(); }));
  EXPECT_TRUE(create->isVisible());
  EXPECT_TRUE(opened.empty());
  shoot(create, "group_commit_refused");
  members->createButton()->click();
  ASSERT_TRUE(pump([&] { return opened == std::vector<std::string>{"77"}; }));
  EXPECT_TRUE(pump([&] { return create.isNull() || !create->isVisible(); }));
  // Each choice its own command, in the order made, against the new group.
  std::vector<std::string> commands;
  // Takes every im_ action except the creation, with a null for each field a command does not
  // carry. A new im_ command sent by the sheet would therefore appear here and have to be added to
  // the expected list.
  for (const std::string &line :
       fake->recorded("[r['json']['action'], r['json'].get('convid'), r['json'].get('title'), "
                      "r['json'].get('description'), r['json'].get('user_uid')] if r['json'] and "
                      "r['json'].get('action', '').startswith('im_') and r['json']['action'] != 'im_create_group' "
                      "else None"))
    if (line != "null") commands.push_back(line);
  // Title and description go as two separate im_set_properties. After the refusal only the commit
  // is repeated; the members and properties are not sent again.
  EXPECT_EQ(commands, (std::vector<std::string>{
                          R"(["im_set_properties", "77", "Tea club", null, null])",
                          R"(["im_set_properties", "77", null, "Leaves and kettles", null])",
                          R"(["im_make_public", "77", null, null, null])",
                          R"(["im_make_private", "77", null, null, null])",
                          R"(["im_add_member", "77", null, null, "aa01"])",
                          R"(["im_add_member", "77", null, null, "aa02"])",
                          R"(["im_add_member", "77", null, null, "aa03"])",
                          R"(["im_commit_conversation", "77", null, null, null])",
                          R"(["im_commit_conversation", "77", null, null, null])",
                      }));
}

// Each edit goes as its field's editing ends, also when that end is the
// press on Next or the page turning; Next itself sends nothing, not even a
// title the core refused (the group's arrival sends that again).
TEST_F(PlusMenu, EditsGoAsMadeAndNextSendsNothing) {
  // The first title is refused and the later ones accepted, so a sheet that sent a refused title
  // again on Next would show up as an extra request.
  start(script({{"settings_get", {answer("true")}},
                {"im_create_group", {answer("\"79\"")}},
                {"im_set_properties", {refused, answer("{}")}}}));
  trigger("plus_menu_newGroup");
  ASSERT_TRUE(pump([&] { return sheet<CreateGroupController>(); }));
  QPointer<CreateGroupController> create = sheet<CreateGroupController>();
  CreateGroupDetailsController *details = create->detailsPage();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(create.data()));
  // Waits for the command queue before counting, so a title still on its way is not missed.
  // Descriptions are not counted, because their title is null and sent() drops it.
  auto titles = [&] {
    EXPECT_TRUE(ui_queue_settled(CreateGroupController::commandQueue()));
    return sent("im_set_properties", "r['json'].get('title')");
  };
  // Refused on Return: a second press on Next does not send it again.
  details->groupNameEntry()->setFocus();
  QTest::keyClicks(details->groupNameEntry(), "Tea club");
  EXPECT_TRUE(titles().empty()) << "a title goes once its editing ends, not at each key";
  QTest::keyClick(details->groupNameEntry(), Qt::Key_Return);
  EXPECT_EQ(titles(), std::vector<std::string>{"\"Tea club\""});
  // click() presses the button without moving the focus, so this press cannot end a field's
  // editing; anything sent now would come from Next itself.
  details->nextButton()->click();
  // Waiting for the group: the fields in their disabled look.
  EXPECT_EQ(details->groupNameEntry()->look(), InputField::Look::disabled);
  EXPECT_EQ(details->descriptionEntry()->look(), InputField::Look::disabled);
  shoot(create, "group_details_waiting");
  details->nextButton()->click();
  EXPECT_EQ(titles(), std::vector<std::string>{"\"Tea club\""});
  // Cut to the limit as typed, then sent when the pointer takes the focus
  // to Next, once.
  create->previousPage();
  details->groupNameEntry()->setFocus();
  details->groupNameEntry()->selectAll();
  // The typing replaces the selected title. 61 letters are typed and 60 kept, and it is the cut
  // text that must be sent.
  QTest::keyClicks(details->groupNameEntry(), QString(61, QChar('y')));
  EXPECT_EQ(details->groupNameEntry()->look(), InputField::Look::normal);
  EXPECT_EQ(details->groupNameEntry()->text(), QString(60, QChar('y')));
  // A real pointer press, unlike click(), moves the focus to the button. That ends the name's
  // editing, so the new title goes out once, by the field and not by Next.
  QTest::mouseClick(details->nextButton(), Qt::LeftButton);
  EXPECT_EQ(titles(), (std::vector<std::string>{"\"Tea club\"", "\"" + std::string(60, 'y') + "\""}));
  QTest::mouseClick(details->nextButton(), Qt::LeftButton);
  // Nothing was edited since the last press, so the count stays at two.
  EXPECT_EQ(titles().size(), 2u);
}

// White space alone is typed but never sent: its field takes the error look
// when its editing ends, and loses it at the next key.
TEST_F(PlusMenu, ABlankNameOrDescriptionIsNotSentAndItsFieldSaysSo) {
  start(script({{"settings_get", {answer("true")}},
                {"im_create_group", {answer("\"81\"")}},
                {"im_set_properties", {answer("{}")}}}));
  trigger("plus_menu_newGroup");
  ASSERT_TRUE(pump([&] { return sheet<CreateGroupController>(); }));
  QPointer<CreateGroupController> create = sheet<CreateGroupController>();
  CreateGroupDetailsController *details = create->detailsPage();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(create.data()));
  // Leaving the untouched name for the description refuses nothing.
  details->groupNameEntry()->setFocus();
  details->descriptionEntry()->setFocus();
  EXPECT_EQ(details->groupNameEntry()->look(), InputField::Look::normal);
  struct Case {
    const char *what;
    InputField *field;
  } cases[] = {{"name", details->groupNameEntry()}, {"description", details->descriptionEntry()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.field->setFocus();
    QTest::keyClicks(c.field, "   ");
    // Return ends the editing, which is the moment the text is judged. The spaces stay in the
    // field and only its look changes.
    QTest::keyClick(c.field, Qt::Key_Return);
    EXPECT_EQ(c.field->look(), InputField::Look::error);
    EXPECT_EQ(c.field->text(), "   ") << "the text stays as typed";
  }
  EXPECT_FALSE(details->nextButton()->isEnabled());
  shoot(create, "group_details_blank_refused");
  // Reads the pixel at the left edge halfway down, where the border is drawn, so the check covers
  // the painted field and not just its recorded look.
  EXPECT_EQ(InputField::borderColour(InputField::Look::error),
            details->groupNameEntry()->grab().toImage().pixelColor(0, details->groupNameEntry()->height() / 2));
  // The name is now three spaces and a T. The error look goes at this key without waiting for the
  // editing to end, and the description keeps its own.
  QTest::keyClicks(details->groupNameEntry(), "T");
  EXPECT_EQ(details->groupNameEntry()->look(), InputField::Look::normal);
  EXPECT_EQ(details->descriptionEntry()->look(), InputField::Look::error) << "only the field typed in";
  // Nothing sent can be concluded only after the command queue is idle.
  EXPECT_TRUE(ui_queue_settled(CreateGroupController::commandQueue()));
  EXPECT_TRUE(sent("im_set_properties").empty());
}

TEST_F(PlusMenu, CancelSendsNothingAboutTheGroup) {
  start(script({{"settings_get", {answer("true")}}, {"im_create_group", {answer("\"78\"")}}}));
  trigger("plus_menu_newGroup");
  ASSERT_TRUE(pump([&] { return sheet<CreateGroupController>(); }));
  QPointer<CreateGroupController> create = sheet<CreateGroupController>();
  create->detailsPage()->cancelButton()->click();
  EXPECT_TRUE(pump([&] { return create.isNull() || !create->isVisible(); }));
  // A command given on cancelling would go through this queue, so the record is complete once it
  // has settled.
  ASSERT_TRUE(ui_queue_settled(CreateGroupController::commandQueue()));
  std::vector<std::string> im;
  // The values are JSON strings, so the prefix looked for includes the opening quote.
  for (const std::string &action : fake->recorded("r['json']['action'] if r['json'] else None"))
    if (action.rfind("\"im_", 0) == 0) im.push_back(action);
  EXPECT_EQ(im, (std::vector<std::string>{"\"im_create_group\""}));
}

TEST_F(PlusMenu, TheMemberSearchShowsOnlyTheNewestTextsFourCandidates) {
  // Ten searches at once whose replies come back newest first: the older
  // ones arrive last and must not show. Each text has its own reply, in
  // whatever order the searches reach the fake.
  std::vector<std::string> answers;
  // Reply i carries six people, and its delay falls from 0.5 for i = 1 to 0.05 for i = 10, so the
  // reply to the longest text comes first and the one to the shortest last.
  for (int i = 1; i <= 10; i++) {
    std::vector<std::string> people;
    for (int p = 0; p < 6; p++)
      people.push_back(person(i * 10 + p, "Reply" + std::to_string(i) + " P" + std::to_string(p),
                              "u" + std::to_string(i * 10 + p)));
    std::string a = answer(reply(6, people), 0.05 * (11 - i));
    // Puts the match in front of the closing brace of the answer. Reply 3, for instance, is given
    // only to a search for "aaa", whichever request arrives first.
    answers.push_back(a.insert(a.size() - 1, R"(, "match": {"search": ")" + std::string(i, 'a') + R"("})"));
  }
  start(script({{"settings_get", {answer("true")}}, {"search_imable_contacts", answers}}));
  // Built directly and without a creation request, since only the member page is tested. The host
  // is its parent, and TearDown deletes it with the other dialogs.
  auto *create = new CreateGroupController({}, host.get());
  create->show();
  CreateGroupAddMemberController *members = create->membersPage();
  create->findChild<QStackedWidget *>("container")->setCurrentWidget(members);
  members->setViewModel(nullptr);
  members->contactSearchField()->setFocus();
  // Ten keys without a pause give ten texts, from one letter to ten, and so ten searches in flight
  // together.
  for (int i = 0; i < 10; i++) QTest::keyClick(members->contactSearchField(), Qt::Key_A);
  ASSERT_TRUE(pump([&] { return sent("search_imable_contacts").size() == 10; }));
  NewGroupSearchResultsController *list = members->searchResultsController();
  // Every reply handed back: the older ones came last and must not replace
  // the newest.
  ASSERT_TRUE(ui_queue_settled(DispatchQos::defaultQos));
  // Reply 10 had six people, and the list is cut to four.
  ASSERT_EQ(list->results.size(), 4u);
  for (const auto &r : list->results)
    EXPECT_EQ(std::get<SearchResults::Global>(r).displayName.rfind("Reply10 ", 0), 0u);
  // Four rows plus the frame above and below, so the list is just tall enough to show its rows
  // without scrolling.
  EXPECT_EQ(list->height(), 4 * NewGroupSearchResultsController::rowHeight + 2 * list->table()->frameWidth());
  // The arrows move the highlight within the rows; Return picks it.
  list->moveHighlight(true);
  list->moveHighlight(true);
  list->moveHighlight(true);
  list->moveHighlight(true);
  EXPECT_EQ(list->highlightedRow(), 3);
  EXPECT_EQ(list->table()->item(3)->background().color(), NewGroupSearchResultsController::highlightColor());
  // The row the highlight has left must be painted white again, or two rows would look chosen.
  EXPECT_EQ(list->table()->item(2)->background().color(), QColor(Qt::white));
  list->selectHighlightedRow();
  // The pick only queues its command; draining the queue makes sure the fake has recorded it
  // before the check. Row 3 of reply 10 is the person numbered 10 * 10 + 3, hence u103.
  CreateGroupController::commandQueue().drain();
  EXPECT_EQ(sent("im_add_member", "r['json']['user_uid']"), std::vector<std::string>{"\"u103\""});
  EXPECT_TRUE(members->contactSearchField()->text().isEmpty());
}

TEST_F(PlusMenu, PublicGroupsArePagedWithinLimits) {
  // Each case gives the answers to successive requests, the start offsets expected and the groups
  // shown. A failed or empty page ends the search and keeps what came before: 50 groups in both
  // cases, although the totals claim 120 and 500. In "never reached" the same page serves every
  // request, and the search stops by itself at 1000 groups, which is twenty pages of 50 with the
  // last starting at 950.
  struct Case {
    const char *name;
    std::vector<std::string> pages;
    std::vector<int> starts;  // of the requests sent
    size_t shown;
  } cases[] = {
      {"none", {groupPage(0, 0, 0)}, {0}, 0},
      {"fifty", {groupPage(50, 0, 50)}, {0}, 50},
      {"three pages", {groupPage(120, 0, 50), groupPage(120, 50, 50), groupPage(120, 100, 20)}, {0, 50, 100}, 120},
      {"second fails", {groupPage(120, 0, 50), refused}, {0, 50}, 50},
      {"second empty", {groupPage(500, 0, 50), groupPage(500, 50, 0)}, {0, 50}, 50},
      {"never reached", {groupPage(5000, 0, 50)}, {0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 650,
                                                  700, 750, 800, 850, 900, 950}, 1000},
  };
  for (const Case &c : cases) {
    start(script({{"search_groups", c.pages}}), false);
    QPointer<PublicGroupBrowserViewController> browser = new PublicGroupBrowserViewController();
    ASSERT_TRUE(showExposed(*browser));
    ASSERT_TRUE(pump([&] { return browser->listUpdates() == 1; })) << c.name;
    // One search fetches every page before the list shows: once its queue
    // is idle, a further page or update would have come.
    ASSERT_TRUE(ui_queue_settled(DispatchQos::defaultQos)) << c.name;
    // The offsets show how many pages were asked for and in which order; they are JSON numbers, so
    // stoi reads them as they are.
    std::vector<int> starts;
    for (const std::string &s : sent("search_groups", "r['json']['start']")) starts.push_back(std::stoi(s));
    EXPECT_EQ(starts, c.starts) << c.name;
    EXPECT_EQ(sent("search_groups", "[r['json']['search'], r['json']['count']]").front(), "[\"\", 50]") << c.name;
    // However many pages were fetched, the list is filled once and not page by page.
    EXPECT_EQ(browser->listUpdates(), 1) << c.name;
    EXPECT_EQ(browser->resultsController()->searchResults().size(), c.shown) << c.name;
    EXPECT_EQ(browser->resultsController()->table()->isVisible(), c.shown > 0) << c.name;
    // The browser has no parent here, so it is deleted by hand before the next case replaces the
    // fake.
    delete browser.data();
  }
}


TEST_F(PlusMenu, TheSecondHeadingStandsAtTheFirstActiveGroupAndAJoinMustBeTaken) {
  // Six groups, 0 to 5, of which the user is in 3, 4 and 5. The first join is refused and the
  // second taken.
  start(script({{"search_groups", {groupPage(6, 0, 6, 3)}},
                {"im_join_conversation", {refused, answer("{}")}}}), false);
  QPointer<PublicGroupBrowserViewController> browser = new PublicGroupBrowserViewController();
  ASSERT_TRUE(showExposed(*browser));
  ASSERT_TRUE(pump([&] { return browser->listUpdates() == 1; }));
  PublicGroupSearchResultsViewController *results = browser->resultsController();
  EXPECT_EQ(results->searchResultsSeparatorIndex(), std::optional<size_t>(3));
  std::vector<int> heights;
  std::vector<QString> headings;
  for (int row = 0; row < results->table()->rowCount(); row++) {
    heights.push_back(results->table()->rowHeight(row));
    headings.push_back(results->heading(row));
  }
  // A row that starts a section is 30 taller than the others to make room for its heading: rows 0
  // and 3 are 90, the rest 60.
  EXPECT_EQ(heights, (std::vector<int>{90, 60, 60, 90, 60, 60}));
  const QString pub = l10n::localized("joinGroup_results_public"), active = l10n::localized("joinGroup_results_active");
  EXPECT_EQ(headings, (std::vector<QString>{pub, "", "", active, "", ""}));
  // Each group drawn as groups are everywhere, on its colour; one the user
  // is in is opened, not joined.
  std::vector<QString> buttons;
  for (int row = 0; row < results->table()->rowCount(); row++) {
    auto *avatar = results->table()->cellWidget(row, 0)->findChild<AvatarView *>("avatarBox");
    ASSERT_TRUE(avatar) << row;
    // The same colour as in group(), where it is written in decimal as 3368652.
    EXPECT_EQ(avatar->avatar()->colour(), 0x3366CCu) << row;
    EXPECT_FALSE(avatar->shownIcon().isEmpty()) << row;
    buttons.push_back(results->table()->cellWidget(row, 1)->findChild<QPushButton *>("joinButton")->text());
  }
  const QString join = l10n::localized("joinGroup_join"), open = l10n::localized("joinGroup_open");
  EXPECT_EQ(buttons, (std::vector<QString>{join, join, join, open, open, open}));
  shoot(browser, "public_groups");
  // A group's details: its colour, title and description.
  browser->showGroupDetails(3);
  PublicGroupDetailsViewController *details = browser->detailsController();
  EXPECT_EQ(browser->currentPage(), details);
  EXPECT_EQ(details->chatTitle()->text(), "Group 3");
  EXPECT_EQ(details->avatarBox()->avatar()->colour(), 0x3366CCu);
  EXPECT_EQ(details->joinButton()->text(), open);
  shoot(browser, "public_group_details");
  // Typing goes back to the list.
  QTest::keyClicks(browser->searchBar(), "G");
  EXPECT_EQ(browser->currentPage(), results);
  // The typed letter starts a new search, answered by the same page. It is waited for so that its
  // update does not fall into the join checks below.
  ASSERT_TRUE(pump([&] { return browser->listUpdates() == 2; }));
  // A refused join keeps the browser with its message; a taken one opens
  // the group and closes it.
  browser->joinGroup("9003");
  // 9003 is group 3. The refusal must leave the browser usable, because the same join is tried
  // again from it.
  ASSERT_TRUE(pump([&] { return browser->failureText()->isVisible(); }));
  EXPECT_TRUE(browser->isVisible());
  EXPECT_TRUE(opened.empty());
  shoot(browser, "public_group_join_refused");
  browser->joinGroup("9003");
  ASSERT_TRUE(pump([&] { return opened == std::vector<std::string>{"9003"}; }));
  EXPECT_TRUE(pump([&] { return browser.isNull() || !browser->isVisible(); }));
  EXPECT_EQ(sent("im_join_conversation", "r['json']['convid']"), (std::vector<std::string>{"\"9003\"", "\"9003\""}));
  // If the browser has already deleted itself, the QPointer is null and this does nothing.
  delete browser.data();
}

TEST_F(PlusMenu, TheFirstActiveGroupAtTheTopTakesTheOnlyHeading) {
  // With activeFrom at 0 the user is in all three groups, so the public section is empty and the
  // first row takes the active heading in its place.
  start(script({{"search_groups", {groupPage(3, 0, 3, 0)}}}), false);
  QPointer<PublicGroupBrowserViewController> browser = new PublicGroupBrowserViewController();
  // The browser is never shown here: its first search and the headings do not depend on a visible
  // window.
  ASSERT_TRUE(pump([&] { return browser->listUpdates() == 1; }));
  PublicGroupSearchResultsViewController *results = browser->resultsController();
  EXPECT_EQ(results->searchResultsSeparatorIndex(), std::optional<size_t>(0));
  EXPECT_EQ(results->heading(0), l10n::localized("joinGroup_results_active"));
  EXPECT_EQ(results->heading(1), "");
  delete browser.data();
}

}  // namespace
