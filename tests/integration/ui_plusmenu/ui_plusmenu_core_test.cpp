// The plus menu's group sheets against the real core signed in to the
// stand-in service: this folder's directory (people who can chat and a
// desk phone) and sixty public groups, the IM role answering and recording
// what reached it. The new group exists at the service before its sheet
// opens and the member search offers only people; a group made through the
// whole sheet in the main window is held by the service titled, with its
// members and committed, and opens in the chats tab; the public groups
// come in two pages, and a joined group opens.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QTest>
#include <any>
#include <memory>

#include "phone/hollin/desktop/app/chatstab/ChatListController.h"
#include "phone/hollin/desktop/app/chatstab/ChatsTabController.h"
#include "phone/hollin/desktop/app/creategroup/CreateGroupAddMemberController.h"
#include "phone/hollin/desktop/app/creategroup/CreateGroupController.h"
#include "phone/hollin/desktop/app/creategroup/CreateGroupDetailsController.h"
#include "phone/hollin/desktop/app/creategroup/NewGroupSearchResultsController.h"
#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/models/listviews/ChatListViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/publicgroups/PublicGroupBrowserViewController.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/webview/MessageWebView.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/integration/ui_mainwindow/main_window_harness.h"
#include "tests/support/ui_chat_page_app.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_omnisearch_host.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_root_on_core.h"
#include "tests/support/ui_session_test.h"

// The web engine's own code frees objects with a sized delete of a base
// type, which the sanitizer reports; its threads keep allocations to the end.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

const std::string fixtureFile = std::string(QZ_SOURCE_DIR) + "/tests/integration/ui_plusmenu/plusmenu_contacts.json";

// The application of the chat page's tests: the chats tab shows the page.
struct Desktop {
  static void up() { UiChatPageApp::start(); }
  static void down() { UiChatPageApp::stop(); }
  static bool usable() { return UiChatPageApp::unavailable().empty() && QGuiApplication::platformName() == "xcb"; }
  static bool exposed(QWidget &w) { return UiSessionTest::showExposed(w); }
};

class PlusMenuOnTheCore : public UiCoreFixture {
 protected:
  static void SetUpTestSuite() { Desktop::up(); }
  static void TearDownTestSuite() { Desktop::down(); }

  std::vector<std::string> serviceArgs() const override {
    return {"--contacts", fixtureFile, "--im-role"};
  }

  void SetUp() override {
    if (!Desktop::usable()) GTEST_SKIP() << "no X server, window manager or session bus for the desktop session";
    UiCoreFixture::SetUp();
    ASSERT_TRUE(pump([] {
      std::optional<SearchResults> found = ContactableSearchRequest("Ann").send();
      return found && !found->results.empty();
    }, 90)) << "the core never searched the service's directory\n" << out().substr(0, 8000);
    host = std::make_unique<OmnisearchHost>();
    ASSERT_TRUE(Desktop::exposed(*host));
    // A fresh core has not shown the hint yet: it comes, and goes.
    ASSERT_TRUE(pump([&] { return host->search->plusMenuHint() != nullptr; }, 30)) << out().substr(0, 6000);
    hintShown = true;
    host->search->plusMenuHint()->close();
    chats = NotificationCenter::defaultCenter().addObserver(
        Broadcasts::switchToChatRequest(), nullptr,
        [this](const ChatRequest &r) { opened.push_back(r.convid.value_or("?")); });
  }
  void TearDown() override {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog *>(w)) delete w;
    host.reset();
    CreateGroupController::commandQueue().drain();
    QCoreApplication::processEvents();
    UiCoreFixture::TearDown();
  }
  static bool pump(const std::function<bool()> &done, int seconds = 60) {
    return ui_pump(done, std::chrono::seconds(seconds), std::chrono::milliseconds(10));
  }
  template <class Sheet>
  Sheet *sheet() {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (auto *s = qobject_cast<Sheet *>(w); s && s->isVisible()) return s;
    return nullptr;
  }
  // The IM requests the service saw, by name, each with its line.
  std::vector<std::string> imRequests(const std::string &name) {
    return record_values(service, "r.get('event') == 'im_request' and r.get('name') == '" + name + "'", "r['line']");
  }
  // The open conversation's page as a person reads it.
  static QString pageText(ChatsTabController *tab) {
    std::optional<QVariant> out;
    tab->webViewContentController()->webView()->page()->runJavaScript(
        "document.body.innerText", [&](const QVariant &v) { out = v; });
    pump([&] { return out.has_value(); }, 10);
    return out ? out->toString() : QString();
  }
  // The chats list shows the conversation first: its row, not only its model.
  static bool listedFirst(ChatsTabController *tab, const QString &title) {
    QListView *list = tab->chatListController()->table();
    return list->isVisible() && list->model() && list->model()->rowCount() > 0 &&
           list->model()->index(0, 0).data(Qt::DisplayRole).toString().contains(title);
  }
  void shoot(QWidget *w, const std::string &name) {
    QCoreApplication::processEvents();
    w->grab().save(QString::fromStdString((UiSession::screens("plus_menu") / (name + ".png")).string()));
  }

  std::unique_ptr<OmnisearchHost> host;
  bool hintShown = false;
  ObserverToken chats;
  std::vector<std::string> opened;
};

TEST_F(PlusMenuOnTheCore, TheHintIsShownOnceByTheCoresSetting) {
  EXPECT_TRUE(hintShown);
  // The setting is stored in the core: a search field made afresh, as
  // after a restart of the interface, asks again and shows nothing.
  ASSERT_TRUE(pump([&] { return SettingsGet(ECAPI_SETTING_SUPPRESS_PLUS_MENU_HINT).send() == std::optional<std::string>("true"); }, 30));
  host = std::make_unique<OmnisearchHost>();
  ASSERT_TRUE(Desktop::exposed(*host));
  ASSERT_TRUE(ui_queue_settled(DispatchQos::defaultQos)) << "the question is answered";
  EXPECT_FALSE(host->search->plusMenuHint());
}

TEST_F(PlusMenuOnTheCore, TheGroupExistsAtTheServiceBeforeTheSheetAndItsMembersAreFoundInTheDirectory) {
  host->search->actionMenu()->findChild<QAction *>("plus_menu_newGroup")->trigger();
  ASSERT_TRUE(pump([&] { return sheet<CreateGroupController>(); })) << out().substr(0, 6000);
  QPointer<CreateGroupController> create = sheet<CreateGroupController>();
  EXPECT_FALSE(create->convid().empty());
  EXPECT_EQ(imRequests("IM_CREATE_GROUP_CHAT").size(), 1u);
  create->findChild<QStackedWidget *>("container")->setCurrentWidget(create->membersPage());
  CreateGroupAddMemberController *members = create->membersPage();
  members->contactSearchField()->setFocus();
  // "o" finds the people and the desk phone; the phone has no user uid and
  // is never offered.
  QTest::keyClicks(members->contactSearchField(), "o");
  NewGroupSearchResultsController *list = members->searchResultsController();
  ASSERT_TRUE(pump([&] { return list->isVisible() && !list->results.empty(); }));
  std::vector<std::string> names;
  for (const auto &r : list->results) names.push_back(std::get<SearchResults::Global>(r).displayName);
  EXPECT_EQ(names.size(), 2u) << testing::PrintToString(names);
  for (const std::string &name : names) EXPECT_EQ(name.find("Lobby"), std::string::npos) << name;
  shoot(create, "group_members_core");
  // Cancel sends nothing about the group: it stays uncommitted.
  members->cancelButton()->click();
  EXPECT_TRUE(pump([&] { return create.isNull() || !create->isVisible(); }));
  ASSERT_TRUE(ui_queue_settled(CreateGroupController::commandQueue())) << "a command the sheet gave has reached the core";
  EXPECT_TRUE(imRequests("IM_COMMIT_CONVERSATION").empty());
}

// The whole sheet as a person uses it, from the plus menu of the chats tab
// in the main window fed by the core: the group's details, two people
// found in the directory, Create; the service holds the group committed
// with its title, description and members, and the chats tab opens it.
// A public group joined from the browser then opens there too.
TEST_F(PlusMenuOnTheCore, GroupsMadeOrJoinedFromTheMenuOpenInTheChatsTab) {
  UiRootOnCore onCore;
  std::shared_ptr<MainViewModel> main = MainViewModel::create(onCore.root);
  onCore.start();
  ASSERT_TRUE(pump([&] { return main->applicationViewModel != nullptr; })) << out().substr(0, 6000);
  MainWindowHarness w;
  ChatsTabController *tab = ChatsTabController::install(*w.view);
  w.view->setMainViewModel(main);
  w.window.resize(1200, 700);
  ASSERT_TRUE(Desktop::exposed(w.window));
  // A fresh core has no tab stored: the window opens on meetings first.
  ASSERT_TRUE(pump([&] { return w.view->currentTab() == ViewController::Tab::meetings; }, 30));
  w.view->chatButtonClicked();
  ASSERT_TRUE(pump([&] { return tab->isVisible(); }));

  tab->omnisearchViewController()->actionMenu()->findChild<QAction *>("plus_menu_newGroup")->trigger();
  ASSERT_TRUE(pump([&] { return sheet<CreateGroupController>(); })) << out().substr(0, 6000);
  QPointer<CreateGroupController> create = sheet<CreateGroupController>();
  const std::string convid = create->convid();
  ASSERT_FALSE(convid.empty());
  // The sheet follows the group once the service has sent it to the core,
  // as it has by the time a person starts typing.
  ASSERT_TRUE(pump([&] { return create->detailViewModel() != nullptr; }, 30)) << out().substr(0, 8000);
  CreateGroupDetailsController *details = create->detailsPage();
  // A person types into the sheet once it is the window in front. Before
  // the window manager makes it so (late on a loaded machine) a click
  // moves no focus, so no field's editing ends and nothing would be sent.
  ASSERT_TRUE(QTest::qWaitForWindowActive(create, 30000)) << "the window manager never activated the sheet";
  // Each field clicked into and typed in as a person does: leaving a field
  // sends its text, and Next sends nothing of its own.
  for (auto [field, text] : {std::pair{"groupNameEntry", "Autumn plans"}, std::pair{"descriptionEntry", "What we do next"}}) {
    QTest::mouseClick(details->findChild<QLineEdit *>(field), Qt::LeftButton);
    QTest::keyClicks(details->findChild<QLineEdit *>(field), text);
  }
  shoot(create, "group_details_core");
  QTest::mouseClick(details->findChild<QPushButton *>("nextButton"), Qt::LeftButton);
  ASSERT_EQ(create->currentPage(), create->membersPage());

  // Two people, each found by a search and picked with Enter; a member
  // shows in the page's table once the core reports it, and is not offered
  // again.
  CreateGroupAddMemberController *members = create->membersPage();
  NewGroupSearchResultsController *list = members->searchResultsController();
  std::vector<std::string> picked;
  for (size_t n = 1; n <= 2; n++) {
    QTest::keyClicks(members->contactSearchField(), "Ann");
    ASSERT_TRUE(pump([&] { return list->isVisible() && list->results.size() == 3 - n; })) << n;
    picked.push_back(*std::get<SearchResults::Global>(list->results[0]).userUid);
    QTest::keyClick(members->contactSearchField(), Qt::Key_Return);
    ASSERT_TRUE(pump([&] { return members->listedMembers().size() == n; }, 30)) << n << "\n" << out().substr(0, 6000);
  }
  shoot(create, "group_members_added_core");
  QTest::mouseClick(members->createButton(), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return create.isNull() || !create->isVisible(); }, 30));

  // The service holds what the sheet made, each edit its own command.
  const std::string held =
      "r.get('event') == 'im_conversation' and r['conversation'] == " + convid + " and r['committed']";
  ASSERT_TRUE(pump([&] { return !record_values(service, held, "r").empty(); }, 30));
  EXPECT_EQ(record_values(service, held, "[r['title'], r['description'], r['public']]")[0],
            R"(["Autumn plans", "What we do next", false])");
  // Ann Berg and Anna Kovac of the directory, by their uids on the wire.
  EXPECT_EQ(record_values(service, held, "sorted(r['members'])")[0],
            R"(["0a00000011223344556677a1beef7f", "0a00000011223344556677a2beef7f"])");
  EXPECT_NE(picked[0], picked[1]);
  EXPECT_EQ(imRequests("IM_SET_TITLE").size(), 1u);
  EXPECT_EQ(imRequests("IM_SET_DESCRIPTION").size(), 1u);
  EXPECT_EQ(imRequests("IM_ADD_MEMBER_BY_UID").size(), 2u);
  EXPECT_EQ(imRequests("IM_COMMIT_CONVERSATION").size(), 1u);

  // The chats tab opens it once the core lists it, first as the newest.
  EXPECT_EQ(opened, std::vector<std::string>{convid});
  ASSERT_TRUE(pump([&] { return tab->currentConvId() == std::optional<std::string>(convid); }, 60))
      << out().substr(0, 6000);
  std::shared_ptr<ChatListViewModel> chats = main->applicationViewModel->chatListViewModel;
  auto firstListed = [&] { return chats->chatList.empty() ? std::string() : std::to_string(chats->chatList[0]->id()); };
  EXPECT_TRUE(pump([&] { return firstListed() == convid; }, 30)) << firstListed();
  EXPECT_EQ(tab->topbarController()->chatTitle()->text(), "Autumn plans");
  // The page opens with the group's making, and the list shows the group.
  const QString made = "You created the group Autumn plans with Ann Berg, Anna Kovac";
  EXPECT_TRUE(pump([&] { return pageText(tab).contains(made); }, 30)) << pageText(tab).toStdString();
  EXPECT_TRUE(pump([&] { return listedFirst(tab, "Autumn plans"); }, 30));
  w.screenshot("plus_menu", "new_group_open_core");

  // A public group found in the browser is joined and opens there too.
  tab->omnisearchViewController()->actionMenu()->findChild<QAction *>("plus_menu_publicGroups")->trigger();
  ASSERT_TRUE(pump([&] { return sheet<PublicGroupBrowserViewController>(); }));
  QPointer<PublicGroupBrowserViewController> browser = sheet<PublicGroupBrowserViewController>();
  ASSERT_TRUE(pump([&] { return browser->listUpdates() >= 1; })) << out().substr(0, 6000);
  const SearchResults::Conversation chosen = browser->resultsController()->searchResults()[2];
  browser->joinGroup(chosen.convid);
  ASSERT_TRUE(pump([&] { return tab->currentConvId() == std::optional<std::string>(chosen.convid); }, 60))
      << out().substr(0, 6000);
  EXPECT_EQ(tab->topbarController()->chatTitle()->text(), QString::fromStdString(chosen.title));
  EXPECT_TRUE(pump([&] { return firstListed() == chosen.convid; }, 30)) << firstListed();
  EXPECT_TRUE(pump([&] { return pageText(tab).contains("You joined"); }, 30)) << pageText(tab).toStdString();
  EXPECT_TRUE(pump([&] { return listedFirst(tab, QString::fromStdString(chosen.title)); }, 30));
  w.screenshot("plus_menu", "public_group_open_core");
  onCore.stop(core);
}

TEST_F(PlusMenuOnTheCore, PublicGroupsComeInPagesAndAJoinedGroupOpens) {
  host->search->actionMenu()->findChild<QAction *>("plus_menu_publicGroups")->trigger();
  ASSERT_TRUE(pump([&] { return sheet<PublicGroupBrowserViewController>(); }));
  QPointer<PublicGroupBrowserViewController> browser = sheet<PublicGroupBrowserViewController>();
  ASSERT_TRUE(pump([&] { return browser->listUpdates() >= 1; })) << out().substr(0, 6000);
  PublicGroupSearchResultsViewController *results = browser->resultsController();
  ASSERT_EQ(results->searchResults().size(), 60u);
  EXPECT_EQ(results->searchResultsSeparatorIndex(), std::optional<size_t>(59));
  EXPECT_EQ(results->searchResults()[0].title, "Public 00");
  shoot(browser, "public_groups_core");
  // The core takes the join once it is on its way to the service.
  const std::string convid = results->searchResults()[2].convid;
  browser->joinGroup(convid);
  ASSERT_TRUE(pump([&] { return opened == std::vector<std::string>{convid}; })) << out().substr(0, 6000);
  EXPECT_TRUE(pump([&] { return browser.isNull() || !browser->isVisible(); }));
  ASSERT_TRUE(pump([&] { return imRequests("IM_JOIN_CONVERSATION").size() == 1; }, 30));
  std::vector<std::string> joins = imRequests("IM_JOIN_CONVERSATION");
  EXPECT_NE(joins[0].find("u64=" + convid), std::string::npos) << joins[0];
}

}  // namespace
