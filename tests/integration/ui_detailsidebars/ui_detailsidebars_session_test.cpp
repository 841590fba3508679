// The detail sidebars on a private X server beside the chat page, with the
// real core and the stand-in service's IM role: an administrator adds a
// member found by search, renames the group, promotes the new member and
// removes another from the row's menu, the service receiving them in order
// while the sidebar shows them only from the service's next update; a
// member's view and the leave
// confirmation; the rename sheet's limits as a table; the one-to-one
// sidebar's favourite star and its mail links as a table through the
// recording URL handler; and a sidebar hearing only the conversation it
// shows.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "phone/hollin/desktop/app/detailsidebars/DetailMemberList.h"
#include "phone/hollin/desktop/app/models/Avatar.h"
#include "phone/hollin/desktop/app/detailsidebars/DuologueDetailSidebarController.h"
#include "phone/hollin/desktop/app/detailsidebars/GroupDetailSidebarController.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/integration/ui_detailsidebars/sidebar_cycles.h"
#include "tests/integration/ui_detailsidebars/sidebar_screen_fixture.h"
#include "tests/support/ui_chat_page_app.h"
#include "tests/support/ui_session.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/url_recorder.h"

// The web engine's own code frees objects with a sized delete of a base
// type, which the sanitizer reports; its threads keep allocations to the end.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

// Conversation 10: a private group in which the user is a plain member.
const char *const MEMBER_CYCLE = R"({"change_sequence": 3, "type": 1, "title": "Others", "description": "",
  "flags": 0, "permitted": 4194303, "members": [
   {"index": 0, "name": "Ada", "flags": 12, "uid": "0a0000001122334455667700beef7f"},
   {"index": 1, "name": "Bob", "flags": 6, "uid": "0b0000001122334455667700beef7f"}],
  "messages": [{"index": 1, "origin": 1, "text": "hello"}, {"index": 2, "origin": 0, "text": "hi"}]})";
const char *const MEMBER_LEFT = R"({"change_sequence": 4, "type": 1, "title": "Others", "description": "",
  "flags": 0, "permitted": 4194303, "members": [
   {"index": 0, "name": "Ada", "flags": 8, "uid": "0a0000001122334455667700beef7f"}],
  "messages": [{"index": 1, "origin": 1, "text": "hello"}, {"index": 2, "origin": 0, "text": "hi"}]})";
// Conversation 10 as a one-to-one conversation with Ben, a favourite.
const char *const DUOLOGUE_CYCLE = R"({"change_sequence": 4, "type": 0, "title": "Ben Kowalski", "flags": 16,
  "permitted": 4194303, "members": [
   {"index": 0, "name": "Ada", "flags": 12, "uid": "0a0000001122334455667700beef7f"},
   {"index": 1, "name": "Ben Kowalski", "flags": 4, "uid": "010000001122334455667701beef7f",
    "address": "user001@example.org"}],
  "messages": [{"index": 1, "origin": 1, "text": "hi"}, {"index": 2, "origin": 0, "text": "ho"}]})";

class SidebarsOnScreen : public SidebarsOnScreenCore {
 protected:
  // The sidebars' menus pop up here: what the test wants at that moment.
  MenuPopup popped;
  MenuPopup popup() {
    return [this](QMenu *menu, const QPoint &at) {
      if (popped) popped(menu, at);
    };
  }

  // The pane: the chat page beside the sidebar.
  struct Pane {
    explicit Pane(QWidget *sidebar) {
      window.resize(900, 640);
      auto *row = new QHBoxLayout(&window);
      row->setContentsMargins(0, 0, 0, 0);
      page = new WebViewContentController("MainChat", &window, UrlOpener());
      row->addWidget(page, 1);
      sidebar->setParent(&window);
      sidebar->setFixedWidth(320);
      row->addWidget(sidebar);
    }
    // Shows the window with the page on the conversation.
    bool show(const char *convid) {
      if (!UiSessionTest::showExposed(window)) return false;
      page->reloadScript();
      page->selectChat(convid);
      return true;
    }
    void shot(const std::string &name) {
      QImage image = window.screen()->grabWindow(window.winId()).toImage();
      image.save(QString::fromStdString((UiSession::screens("detail_sidebars") / (name + ".png")).string()));
    }
    QWidget window;
    WebViewContentController *page = nullptr;
  };
  // Chooses the menu item with this action when the menu would pop up.
  static std::function<void(QMenu *, const QPoint &)> choose(QAction **item) {
    return [item](QMenu *, const QPoint &) {
      if (*item) (*item)->trigger();
    };
  }
};

std::vector<std::string> cellNames(const GroupDetailSidebarController &sidebar) {
  std::vector<std::string> out;
  for (const GroupDetailSidebarViewModel::Member &m : sidebar.memberTable()->members())
    out.push_back(m.name + (m.isAdmin ? " (admin)" : ""));
  return out;
}

// A press on a member's row, as the pointer makes it.
void pressRow(GroupDetailSidebarController &sidebar, size_t row) {
  DetailMemberList *list = sidebar.memberTable();
  QTest::mouseClick(list->viewport(), Qt::RightButton, {}, list->rowRect(row).center());
}

TEST_F(SidebarsOnScreen, AnAdminAddsAFoundMemberRenamesAndPromotesInOrderAndSeesThemFromTheNextUpdate) {
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  std::shared_ptr<ChatViewModel> chat = open("9");
  auto vm = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(chat->detailSidebarViewModel);
  ASSERT_TRUE(vm);
  auto *sidebar = new GroupDetailSidebarController(nullptr, nullptr, popup());
  Pane pane(sidebar);
  sidebar->viewModel = vm;
  sidebar->bindViewModel();
  ASSERT_TRUE(pane.show("9"));
  EXPECT_EQ(sidebar->chatTitle()->text(), "Team");
  EXPECT_TRUE(sidebar->editTitleButton()->isVisible());
  EXPECT_TRUE(sidebar->addMemberSearchField()->isVisible());
  EXPECT_EQ(cellNames(*sidebar), (std::vector<std::string>{"Ada (admin)", "Bob"}));
  EXPECT_EQ(sidebar->memberCountText()->text(), "2 members");
  pane.shot("group_admin");

  // Ten characters typed 30 ms apart: the candidates of the last text.
  sidebar->addMemberSearchField()->setFocus();
  QTest::keyClicks(sidebar->addMemberSearchField(), "Chlo", Qt::NoModifier, 30);
  for (int i = 0; i < 4; i++) QTest::keyClick(sidebar->addMemberSearchField(), Qt::Key_Backspace, Qt::NoModifier, 30);
  QTest::keyClicks(sidebar->addMemberSearchField(), "Ben", Qt::NoModifier, 30);
  // At most three, each for the last text, none of them a member.
  auto forLastText = [&] {
    OmnisearchResultsViewController *r = sidebar->omnisearchResultsController();
    if (!sidebar->searchPanelShown() || r->results.empty() || r->results.size() > 3) return false;
    for (const SearchResults::Result &result : r->results) {
      const auto &g = std::get<SearchResults::Global>(result);
      if (QString::fromStdString(g.firstName + " " + g.lastName).indexOf("ben", 0, Qt::CaseInsensitive) < 0)
        return false;
    }
    return true;
  };
  ASSERT_TRUE(pump(forLastText)) << "shown " << sidebar->searchPanelShown() << ", candidates "
                                 << (sidebar->omnisearchResultsController()
                                         ? sidebar->omnisearchResultsController()->results.size()
                                         : 99);
  int ben = -1;
  for (size_t i = 0; i < sidebar->omnisearchResultsController()->results.size(); i++)
    if (ben < 0 && std::get<SearchResults::Global>(sidebar->omnisearchResultsController()->results[i]).lastName == "Kowalski")
      ben = static_cast<int>(i);
  ASSERT_GE(ben, 0);
  OmnisearchResultsViewController *results = sidebar->omnisearchResultsController();
  EXPECT_EQ(results->height(),
            GroupDetailSidebarController::candidateHeight * static_cast<int>(results->results.size()));
  // Under the field, in the window's coordinates.
  const QPoint under = sidebar->addMemberSearchField()->mapTo(&pane.window, QPoint(0, sidebar->addMemberSearchField()->height()));
  EXPECT_EQ(results->pos(), under);
  pane.shot("add_member_panel");
  for (int i = 0; i < ben; i++) QTest::keyClick(sidebar->addMemberSearchField(), Qt::Key_Down);
  EXPECT_EQ(results->highlightedRow(), ben);
  EXPECT_TRUE(sidebar->addMemberSearchField()->hasFocus());
  QTest::keyClick(sidebar->addMemberSearchField(), Qt::Key_Return);
  EXPECT_FALSE(sidebar->searchPanelShown());
  EXPECT_TRUE(sidebar->addMemberSearchField()->text().isEmpty());

  // Rename through the sheet.
  sidebar->editClicked();
  DetailSidebarChangeTitleController *sheet = sidebar->changeTitleController();
  ASSERT_TRUE(pump([&] { return sheet->isVisible(); }));
  EXPECT_EQ(sheet->titleEntryField()->text(), "Team");
  sheet->titleEntryField()->selectAll();
  QTest::keyClicks(sheet->titleEntryField(), "Core team");
  QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
  EXPECT_FALSE(sheet->isVisible());

  // The service adds Ben; the sidebar shows him only now.
  const std::string added = R"({"change_sequence": 8, "type": 1, "title": "Team", "description": "Plans",
    "flags": 0, "permitted": 4194303, "members": [
     {"index": 2, "name": "Ben Kowalski", "flags": 4, "uid": "010000001122334455667701beef7f"}],
    "messages": []})";
  EXPECT_EQ(cellNames(*sidebar), (std::vector<std::string>{"Ada (admin)", "Bob"}));
  ASSERT_NO_FATAL_FAILURE(update(chat, added.c_str(), 9, [](const IMDetail &d) { return d.memberCount >= 3; }));
  ASSERT_TRUE(pump([&] { return sidebar->memberTable()->members().size() == 3; }));
  EXPECT_EQ(cellNames(*sidebar), (std::vector<std::string>{"Ada (admin)", "Ben Kowalski", "Bob"}));

  // Promote the new member from his row's menu.
  QAction *item = sidebar->menuToggleAdmin();
  popped = [&](QMenu *, const QPoint &) {
    EXPECT_EQ(item->text(), "Make admin");
    EXPECT_EQ(sidebar->memberTable()->highlightedRow(), 1);
    item->trigger();
  };
  pressRow(*sidebar, 1);
  EXPECT_EQ(sidebar->memberTable()->highlightedRow(), -1);

  EXPECT_EQ(imRequests(3), (std::vector<std::string>{"IM_ADD_MEMBER_BY_UID", "IM_SET_TITLE", "IM_PROMOTE_MEMBER"}));
  EXPECT_NE(imLines(3085).at(0).find("5153:u32=2"), std::string::npos) << imLines(3085).at(0);
  // Nothing shows until the service answers with its update.
  EXPECT_EQ(sidebar->chatTitle()->text(), "Team");
  const std::string renamed = R"({"change_sequence": 9, "type": 1, "title": "Core team", "description": "Plans",
    "flags": 0, "permitted": 4194303, "members": [
     {"index": 2, "name": "Ben Kowalski", "flags": 6, "uid": "010000001122334455667701beef7f"}],
    "messages": []})";
  ASSERT_NO_FATAL_FAILURE(update(chat, renamed.c_str(), 9, [](const IMDetail &d) { return d.title == "Core team"; }));
  ASSERT_TRUE(pump([&] { return sidebar->chatTitle()->text() == "Core team"; }));
  EXPECT_EQ(cellNames(*sidebar), (std::vector<std::string>{"Ada (admin)", "Ben Kowalski (admin)", "Bob"}));
  pane.shot("group_after_changes");

  // Remove Bob from his row's menu: asked for at once, gone from the rows
  // only with the service's update.
  item = sidebar->menuRemoveMember();
  popped = [&](QMenu *, const QPoint &) {
    EXPECT_TRUE(item->isVisible());
    item->trigger();
  };
  pressRow(*sidebar, 2);
  EXPECT_EQ(imRequests(4).back(), "IM_REMOVE_MEMBER");
  EXPECT_NE(imLines(3077).at(0).find("5153:u32=1"), std::string::npos) << imLines(3077).at(0);
  EXPECT_EQ(sidebar->memberTable()->members().size(), 3u);
  const std::string removed = R"({"change_sequence": 10, "type": 1, "title": "Core team", "description": "Plans",
    "flags": 0, "permitted": 4194303, "members": [
     {"index": 1, "name": "Bob", "flags": 0, "uid": "0b0000001122334455667700beef7f"}],
    "messages": []})";
  // The core numbers the change before it has taken the member list: wait
  // until its members show Bob gone.
  ASSERT_NO_FATAL_FAILURE(update(chat, removed.c_str(), 9, [](const IMDetail &) {
    std::optional<IMMembers> now = ImMembersRequest("9", 0, std::nullopt, 0).send();
    return now && std::any_of(now->results.begin(), now->results.end(),
                              [](const IMMembers::IMMember &m) { return m.index == 1 && !(m.flags & 4); });
  }));
  ASSERT_TRUE(pump([&] { return sidebar->memberTable()->members().size() == 2; }));
  EXPECT_EQ(cellNames(*sidebar), (std::vector<std::string>{"Ada (admin)", "Ben Kowalski (admin)"}));
  EXPECT_EQ(sidebar->memberCountText()->text(), "2 members");
}

// A member's name with an override would reorder itself and the "admin"
// beside it: the list draws and reads out each name without its controls,
// set apart from the rest of the row.
TEST_F(SidebarsOnScreen, MemberNamesShowIsolatedWithoutTheirControls) {
  DetailMemberList list;
  std::vector<GroupDetailSidebarViewModel::Member> members(3);
  members[0].name = "Ada";
  members[0].isAdmin = true;
  members[1].name = "\u202eexe.txt Eve";
  members[1].index = 1;
  members[2].name = "\u05e9\u05dc\u05d5\u05dd \u2067x";
  members[2].index = 2;
  for (auto &m : members) m.avatar = Avatar::orIdentity(nullptr, "", m.name);
  list.setMembers(members);
  list.resize(260, list.height());
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  QStringList read;
  for (int row = 0; row < list.model()->rowCount(); row++) read << list.model()->index(row, 0).data(Qt::DisplayRole).toString();
  EXPECT_EQ(read, (QStringList{QString::fromUtf8("\u2068Ada\u2069"), QString::fromUtf8("\u2068exe.txt Eve\u2069"),
                               QString::fromUtf8("\u2068\u05e9\u05dc\u05d5\u05dd x\u2069")}));
  list.grab().save(QString::fromStdString((UiSession::screens("detail_sidebars") / "member_names_isolated.png").string()));
}

TEST_F(SidebarsOnScreen, AMemberSeesNoAdminControlsAndLeavesAfterConfirming) {
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE, MEMBER_CYCLE));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  ASSERT_NO_FATAL_FAILURE(subscribe("10"));
  std::shared_ptr<ChatViewModel> nine = open("9"), ten = open("10");
  auto adminVm = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(nine->detailSidebarViewModel);
  auto vm = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(ten->detailSidebarViewModel);
  ASSERT_TRUE(vm && adminVm);
  auto *sidebar = new GroupDetailSidebarController(nullptr, nullptr, popup());
  Pane pane(sidebar);
  sidebar->viewModel = adminVm;
  sidebar->bindViewModel();
  // Rebinding to another group: the first one's broadcasts are no longer heard.
  sidebar->viewModel = vm;
  sidebar->bindViewModel();
  ASSERT_TRUE(pane.show("10"));
  EXPECT_FALSE(sidebar->editTitleButton()->isVisible());
  EXPECT_FALSE(sidebar->addMemberSearchField()->isVisible());
  EXPECT_FALSE(sidebar->privacyPicker()->isVisible());
  EXPECT_FALSE(sidebar->menuToggleAdmin()->isVisible());
  EXPECT_FALSE(sidebar->menuRemoveMember()->isVisible());
  EXPECT_TRUE(sidebar->privacyHint()->isVisible());
  EXPECT_FALSE(sidebar->descriptionText()->isVisible());
  EXPECT_EQ(cellNames(*sidebar), (std::vector<std::string>{"Bob (admin)", "Ada"}));
  pane.shot("group_member");
  const int before = static_cast<int>(sidebar->memberTable()->members().size());
  broadcastFrom(adminVm.get(), Broadcasts::chatMembersChanged(), ChatChange{"10"});
  broadcastFrom(vm.get(), Broadcasts::chatMembersChanged(), ChatChange{"9"});
  EXPECT_EQ(static_cast<int>(sidebar->memberTable()->members().size()), before);

  // The confirmation: a scroll closes it without leaving; its button leaves.
  // The wheel over the members scrolls the whole pane, not the list: a
  // pane too short for all it holds.
  pane.window.resize(900, 160);
  QScrollBar *paneBar = sidebar->scrollView()->verticalScrollBar();
  ASSERT_TRUE(pump([&] { return paneBar->maximum() > 0 && sidebar->memberTable()->isVisible(); }))
      << paneBar->maximum() << " " << sidebar->memberTable()->isVisible() << " " << sidebar->height();
  paneBar->setValue(0);
  QWidget *rows = sidebar->memberTable()->viewport();
  const QPoint over = rows->rect().center();
  QWheelEvent turn(over, rows->mapToGlobal(over), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(rows, &turn);
  EXPECT_GT(paneBar->value(), 0);
  paneBar->setValue(0);
  pane.window.resize(900, 300);
  QTest::mouseClick(sidebar->leaveGroupButton(), Qt::LeftButton);
  DetailSidebarLeaveController *leave = sidebar->leaveController();
  ASSERT_TRUE(pump([&] { return leave->isVisible(); }));
  EXPECT_EQ(leave->leaveText()->text().toStdString(),
            "An admin will need to add you again to rejoin this private group.");
  QImage popup = leave->grab().toImage();
  popup.save(QString::fromStdString((UiSession::screens("detail_sidebars") / "leave_confirmation.png").string()));
  QScrollBar *bar = sidebar->scrollView()->verticalScrollBar();
  if (bar->maximum() > 0) {
    bar->setValue(bar->maximum());
    EXPECT_FALSE(leave->isVisible());
    sidebar->leaveGroupClicked();
    ASSERT_TRUE(pump([&] { return leave->isVisible(); }));
  }
  QTest::mouseClick(leave->confirmButton(), Qt::LeftButton);
  EXPECT_FALSE(leave->isVisible());
  EXPECT_EQ(imRequests(1), (std::vector<std::string>{"IM_LEAVE_CONVERSATION"}));
  EXPECT_TRUE(sidebar->leaveGroupButton()->isVisible());
  ASSERT_NO_FATAL_FAILURE(update(ten, MEMBER_LEFT, 10, [](const IMDetail &d) { return d.memberFlags && !(*d.memberFlags & 4); }));
  ASSERT_TRUE(pump([&] { return !sidebar->leaveGroupButton()->isVisible(); }));
  EXPECT_FALSE(sidebar->membersView()->isVisible());
}

TEST_F(SidebarsOnScreen, ThePrivacyPickerAsksTheCoreAndTheHintFollowsTheNextState) {
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  std::shared_ptr<ChatViewModel> chat = open("9");
  auto vm = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(chat->detailSidebarViewModel);
  ASSERT_TRUE(vm);
  GroupDetailSidebarController sidebar;
  sidebar.viewModel = vm;
  sidebar.bindViewModel();
  const QString privateHint = sidebar.privacyHint()->text();
  sidebar.privacyPicker()->setCurrentIndex(1);
  sidebar.privacyOptionChanged(1);
  sidebar.muteButtonClicked();
  EXPECT_EQ(imRequests(2), (std::vector<std::string>{"IM_MAKE_PUBLIC", "IM_MUTE_CONVERSATION"}));
  EXPECT_EQ(sidebar.privacyHint()->text(), privateHint);
  EXPECT_FALSE(sidebar.notificationsToggle()->isChecked());
  std::string publicCycle = ADMIN_CYCLE;
  publicCycle.replace(publicCycle.find("\"flags\": 0"), 10, "\"flags\": 12");
  ASSERT_NO_FATAL_FAILURE(update(chat, publicCycle.c_str(), 9, [](const IMDetail &d) { return (d.flags & 4) != 0; }));
  EXPECT_EQ(sidebar.privacyHint()->text().toStdString(), "Anyone in your organisation can find and join this group.");
  EXPECT_TRUE(sidebar.notificationsToggle()->isChecked());
}

TEST_F(SidebarsOnScreen, TheRenameSheetLimitsCharactersAsTheUserSeesThem) {
  int beeps = 0;
  DetailSidebarChangeTitleController sheet([&] { beeps++; });
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  struct Case {
    const char *what;
    bool title;
    QString typed;
    QString kept;
    int beeps;
  };
  const Case cases[] = {
      {"70 letters in the title", true, QString(70, 'a'), QString(60, 'a'), 1},
      {"60 letters in the title", true, QString(60, 'b'), QString(60, 'b'), 0},
      {"59 letters and a family", true, QString(59, 'c') + family, QString(59, 'c') + family, 0},
      {"60 families and one more", true, family.repeated(61), family.repeated(60), 1},
      {"512 letters in the description", false, QString(512, 'd'), QString(512, 'd'), 0},
      {"513 letters in the description", false, QString(513, 'e'), QString(512, 'e'), 1},
  };
  for (const Case &c : cases) {
    beeps = 0;
    if (c.title) {
      sheet.titleEntryField()->setText(c.typed);
      EXPECT_EQ(sheet.titleEntryField()->text(), c.kept) << c.what;
    } else {
      sheet.descriptionEntryField()->setText(c.typed);
      EXPECT_EQ(sheet.descriptionEntryField()->text(), c.kept) << c.what;
    }
    EXPECT_EQ(beeps, c.beeps) << c.what;
  }
  sheet.titleEntryField()->setText("");
  EXPECT_FALSE(sheet.saveButton()->isEnabled());
  sheet.titleEntryField()->setText(" ");
  EXPECT_TRUE(sheet.saveButton()->isEnabled());
  sheet.oldTitle = "Team";
  sheet.oldDescription = "Plans";
  ASSERT_TRUE(showExposed(sheet));
  sheet.populateFields();
  QImage image = sheet.grab().toImage();
  image.save(QString::fromStdString((UiSession::screens("detail_sidebars") / "rename_sheet.png").string()));
  // Return with no title: Save refuses, the sheet stays and the title
  // field says why until the user types again.
  InputField *title = sheet.titleEntryField();
  title->setFocus();
  title->selectAll();
  QTest::keyClick(title, Qt::Key_Delete);
  EXPECT_FALSE(sheet.saveButton()->isEnabled());
  EXPECT_EQ(title->look(), InputField::Look::normal) << "an emptied title is not yet refused";
  QTest::keyClick(sheet.descriptionEntryField(), Qt::Key_Return);
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(title->look(), InputField::Look::error);
  EXPECT_EQ(sheet.descriptionEntryField()->look(), InputField::Look::normal);
  sheet.grab().save(QString::fromStdString((UiSession::screens("detail_sidebars") / "rename_sheet_no_title.png").string()));
  QTest::keyClicks(title, "T");
  EXPECT_EQ(title->look(), InputField::Look::normal);
  EXPECT_TRUE(sheet.saveButton()->isEnabled());
  // A refusal does not outlive its opening.
  title->setError(true);
  sheet.hide();
  ASSERT_TRUE(showExposed(sheet));
  EXPECT_EQ(title->look(), InputField::Look::normal);
  // A description written elsewhere on several lines keeps its lines.
  sheet.oldDescription = "Plans\nfor spring";
  sheet.populateFields();
  EXPECT_EQ(sheet.descriptionEntryField()->text(), "Plans\nfor spring");
  // Spaces alone are no title: the field is emptied and nothing is sent.
  sheet.titleEntryField()->setText("   ");
  sheet.saveClicked();
  EXPECT_EQ(sheet.titleEntryField()->text(), "");
  EXPECT_FALSE(sheet.isVisible());
}

TEST_F(SidebarsOnScreen, TheDuologueStarFollowsTheCoreAndMailLinksCarryOnlyTheEncodedAddress) {
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE, DUOLOGUE_CYCLE));
  ASSERT_NO_FATAL_FAILURE(subscribe("10"));
  std::shared_ptr<ChatViewModel> chat = open("10");
  auto vm = std::dynamic_pointer_cast<DuologueDetailSidebarViewModel>(chat->detailSidebarViewModel);
  ASSERT_TRUE(vm);
  // What the sidebar hands the desktop's opener, as it hands it over.
  std::vector<std::string> handed;
  auto *sidebar = new DuologueDetailSidebarController(popup(), UrlOpener([&handed](const QUrl &url) {
                                                        handed.push_back(url.toString(QUrl::FullyEncoded).toStdString());
                                                        return QDesktopServices::openUrl(url);
                                                      }));
  Pane pane(sidebar);
  sidebar->viewModel = vm;
  sidebar->bindViewModel();
  ASSERT_TRUE(pane.show("10"));
  EXPECT_EQ(sidebar->duologueTitle()->text(), "Ben Kowalski");
  EXPECT_EQ(sidebar->starName(), "starWhite-filled");
  EXPECT_TRUE(sidebar->notificationsToggle()->isVisible());
  ASSERT_FALSE(sidebar->contactOptions()->rows().empty());
  // The e-mail address comes first.
  ASSERT_TRUE(sidebar->contactOptions()->rows()[0]->data());
  EXPECT_EQ(sidebar->contactOptions()->rows()[0]->data()->content, "user001@example.org");
  pane.shot("duologue");

  // The star asks, and changes only with the core's next state.
  QTest::mouseClick(sidebar->favouritesButton(), Qt::LeftButton);
  ASSERT_TRUE(wait_for(
      [&] { return record_values(s, "r['event'] == 'request' and r['name'] == 'REMOVE_FAVOURITE'", "r['name']").size() == 1; },
      30, "the favourite removal"));
  EXPECT_EQ(sidebar->starName(), "starWhite-filled");
  ASSERT_NO_FATAL_FAILURE(update(chat, DUOLOGUE_UNFAVOURED, 10, [](const IMDetail &d) { return (d.flags & 16) == 0; }));
  EXPECT_EQ(sidebar->starName(), "starWhite-unfilled");

  // The mail links, through the desktop's opener to the recording handler.
  UrlRecorder recorder({"mailto", "http", "https"});
  struct Case {
    const char *address;
    const char *opened;  // empty: nothing opened
  };
  const Case cases[] = {
      {"a@b.example", "mailto:a%40b.example"},
      {"a@b.example?attach=/etc/passwd", "mailto:a%40b.example%3Fattach=%2Fetc%2Fpasswd"},
      {"a@b#x", "mailto:a%40b%23x"},
      {"x%0Ay@b", "mailto:x%250Ay%40b"},
      {"no-at-sign.example", ""},
      {"two@at@b", ""},
      {"@b.example", ""},
  };
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    sidebar->contactOptions()->numbers = {ContactOptionDataCell{"Email", c.address, std::nullopt, true}};
    sidebar->contactOptions()->reloadOptions();
    QAction *email = sidebar->contactMenuEmailItem();
    popped = [&](QMenu *, const QPoint &) {
      EXPECT_TRUE(email->isVisible());
      EXPECT_FALSE(sidebar->contactMenuVideoItem()->isVisible());
      email->trigger();
    };
    QTest::mouseClick(sidebar->contactOptions()->rows().at(0), Qt::LeftButton);
    if (*c.opened) expected.push_back(c.opened);
  }
  EXPECT_EQ(handed, expected);
  // Each opening runs the desktop's opener of its own: any order, and no
  // more than were handed over.
  ASSERT_TRUE(recorder.wait_for(handed.size()));
  std::vector<std::string> urls = recorder.urls();
  std::sort(urls.begin(), urls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(urls, expected);
}

}  // namespace
