// The plus menu's group sheets against the real core signed in to the
// stand-in service: this folder's directory (people who can chat and a
// desk phone) and sixty public groups, the IM role answering and recording
// what reached it. A group made through the sheet reaches the service as
// its creation, its title, description, privacy and members, and its
// commit; a refused commit keeps the sheet; the public groups come in two
// pages, and a joined group opens.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QTest>
#include <any>
#include <fstream>

#include "phone/hollin/desktop/app/creategroup/CreateGroupAddMemberController.h"
#include "phone/hollin/desktop/app/creategroup/CreateGroupController.h"
#include "phone/hollin/desktop/app/creategroup/CreateGroupDetailsController.h"
#include "phone/hollin/desktop/app/creategroup/NewGroupSearchResultsController.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/publicgroups/PublicGroupBrowserViewController.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_omnisearch_host.h"
#include "tests/support/ui_session_test.h"

namespace {

const std::string fixtureFile = std::string(QZ_SOURCE_DIR) + "/tests/integration/ui_plusmenu/plusmenu_contacts.json";

struct Desktop : UiSessionTest {
  static void up() { SetUpTestSuite(); }
  static void down() { TearDownTestSuite(); }
  static bool usable() { return session_->ready() && app_ != nullptr && QGuiApplication::platformName() == "xcb"; }
  static bool exposed(QWidget &w) { return showExposed(w); }
};

class PlusMenuOnTheCore : public UiCoreFixture {
 protected:
  static void SetUpTestSuite() { Desktop::up(); }
  static void TearDownTestSuite() { Desktop::down(); }

  std::vector<std::string> serviceArgs() const override {
    return {"--contacts", fixtureFile, "--im-role", "--im-control", control().string()};
  }
  std::filesystem::path control() const { return root / "im-control.jsonl"; }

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
        Broadcasts::switchToChatRequest(), nullptr, [this](const Notification &n) {
          const std::any *value = n.value("convid");
          opened.push_back(value ? std::any_cast<std::string>(*value) : "?");
        });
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
    return wait_until(
        [&] {
          QCoreApplication::processEvents();
          return done();
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(10));
  }
  template <class Sheet>
  Sheet *sheet() {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (auto *s = qobject_cast<Sheet *>(w); s && s->isVisible()) return s;
    return nullptr;
  }
  // Appends a command for the IM role, which follows the file.
  void command(const std::string &line) { std::ofstream(control(), std::ios::app) << line; }
  // The IM requests the service saw, by name, each with its line.
  std::vector<std::string> imRequests(const std::string &name) {
    return record_values(service, "r.get('event') == 'im_request' and r.get('name') == '" + name + "'", "r['line']");
  }
  void shoot(QWidget *w, const std::string &name) {
    QCoreApplication::processEvents();
    w->grab().save(QString::fromStdString((UiSession::screens("plus_menu") / (name + ".png")).string()));
  }
  // Searches the member page and picks the first person found.
  void addFirstFound(CreateGroupAddMemberController *members, const QString &text) {
    members->contactSearchField()->setFocus();
    QTest::keyClicks(members->contactSearchField(), text);
    NewGroupSearchResultsController *list = members->searchResultsController();
    ASSERT_TRUE(pump([&] { return list->isVisible() && !list->results.empty(); })) << text.toStdString();
    QTest::keyClick(members->contactSearchField(), Qt::Key_Return);
    EXPECT_TRUE(members->contactSearchField()->text().isEmpty());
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
  QTest::qWait(1500);
  EXPECT_FALSE(host->search->plusMenuHint());
}

TEST_F(PlusMenuOnTheCore, AGroupMadeInTheSheetReachesTheServiceAndOpens) {
  // The first commit is refused by the service: the sheet stays.
  command(R"({"rule": {"action": 3082, "times": 1, "status": 1, "error_code": 2}})" "\n");
  host->search->actionMenu()->findChild<QAction *>("plus_menu_newGroup")->trigger();
  ASSERT_TRUE(pump([&] { return sheet<CreateGroupController>(); })) << out().substr(0, 6000);
  QPointer<CreateGroupController> create = sheet<CreateGroupController>();
  ASSERT_FALSE(create->convid().empty());
  CreateGroupDetailsController *details = create->detailsPage();
  details->groupNameEntry()->setFocus();
  QTest::keyClicks(details->groupNameEntry(), "Tea club");
  QTest::keyClick(details->groupNameEntry(), Qt::Key_Return);
  details->descriptionEntry()->setFocus();
  QTest::keyClicks(details->descriptionEntry(), "Leaves and kettles");
  QTest::keyClick(details->descriptionEntry(), Qt::Key_Return);
  emit details->privacySelect()->activated(1);
  // The member page, reached as Next reaches it once the group's view
  // model is known; here without one, so nobody is filtered out.
  create->findChild<QStackedWidget *>("container")->setCurrentWidget(create->membersPage());
  CreateGroupAddMemberController *members = create->membersPage();
  addFirstFound(members, "Ann Berg");
  addFirstFound(members, "Bo");
  shoot(create, "group_members_core");
  members->createButton()->click();
  ASSERT_TRUE(pump([&] { return members->failureText()->isVisible(); })) << out().substr(0, 6000);
  EXPECT_TRUE(create->isVisible());
  EXPECT_TRUE(opened.empty());
  members->createButton()->click();
  ASSERT_TRUE(pump([&] { return !opened.empty(); })) << out().substr(0, 6000);
  EXPECT_EQ(opened, std::vector<std::string>{create ? create->convid() : opened[0]});
  EXPECT_TRUE(pump([&] { return create.isNull() || !create->isVisible(); }));

  EXPECT_EQ(imRequests("IM_CREATE_GROUP_CHAT").size(), 1u);
  std::string properties;
  for (const std::string &line : imRequests("IM_SET_PROPERTIES")) properties += line + "\n";
  EXPECT_NE(properties.find("Tea club"), std::string::npos) << properties;
  EXPECT_NE(properties.find("Leaves and kettles"), std::string::npos) << properties;
  EXPECT_EQ(imRequests("IM_MAKE_PUBLIC").size(), 1u);
  std::vector<std::string> added = imRequests("IM_ADD_MEMBER_BY_UID");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_NE(added[0].find("0a00000011223344556677a1beef7f"), std::string::npos) << added[0];
  EXPECT_NE(added[1].find("0a00000011223344556677a3beef7f"), std::string::npos) << added[1];
  EXPECT_EQ(imRequests("IM_COMMIT_CONVERSATION").size(), 2u);
}

TEST_F(PlusMenuOnTheCore, PublicGroupsComeInPagesAndAJoinedGroupOpens) {
  host->search->actionMenu()->findChild<QAction *>("plus_menu_publicGroups")->trigger();
  ASSERT_TRUE(pump([&] { return sheet<PublicGroupBrowserViewController>(); }));
  QPointer<PublicGroupBrowserViewController> browser = sheet<PublicGroupBrowserViewController>();
  ASSERT_TRUE(pump([&] { return browser->listUpdates() >= 1; })) << out().substr(0, 6000);
  PublicGroupSearchResultsViewController *results = browser->resultsController();
  ASSERT_EQ(results->searchResults().size(), 60u);
  EXPECT_EQ(results->searchResultsSeparatorIndex(), std::optional<size_t>(40));
  EXPECT_EQ(results->searchResults()[0].title, "Public 00");
  shoot(browser, "public_groups_core");
  // A refused join keeps the browser; the next one opens the group.
  command(R"({"rule": {"action": 3091, "times": 1, "status": 1, "error_code": 2}})" "\n");
  const std::string convid = results->searchResults()[2].convid;
  browser->joinGroup(convid);
  ASSERT_TRUE(pump([&] { return browser->failureText()->isVisible(); })) << out().substr(0, 6000);
  EXPECT_TRUE(opened.empty());
  browser->joinGroup(convid);
  ASSERT_TRUE(pump([&] { return opened == std::vector<std::string>{convid}; })) << out().substr(0, 6000);
  EXPECT_TRUE(pump([&] { return browser.isNull() || !browser->isVisible(); }));
  std::vector<std::string> joins = imRequests("IM_JOIN_CONVERSATION");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_NE(joins[1].find("u64=" + convid), std::string::npos) << joins[1];
}

}  // namespace
