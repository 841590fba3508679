// The application as the program runs it, in this process, beside the real
// core signed in against the stand-in service (stored sign-in, IM role,
// the contacts fixture's directory and calls history). One walk through
// the chats tab: the search field finds a directory person, a click opens
// the one-to-one conversation the core makes with them, a message goes to
// the service and is answered, the duologue sidebar's voice option dials
// the person's number at the service; then the calls tab shows the
// service's calls history and showing it clears the missed calls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <cstdio>

#include "phone/hollin/desktop/app/callstab/CallsHistoryTabController.h"
#include "phone/hollin/desktop/app/chatstab/ChatListController.h"
#include "phone/hollin/desktop/app/chatstab/ChatsTabController.h"
#include "phone/hollin/desktop/app/contactoptions/ContactOption.h"
#include "phone/hollin/desktop/app/detailsidebars/DuologueDetailSidebarController.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/DeviceWarning.h"
#include "phone/hollin/desktop/app/models/media/AudioModel.h"
#include "phone/hollin/desktop/app/models/root/ApplicationModel.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/shell/AppDelegate.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/web_engine_environment.h"

// The application's state listener runs on a thread of its own for the
// process's life, as in the program; the web engine's own code frees
// objects with a sized delete of a base type. Other address errors are
// still caught.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

class ChatsWalkOnTheCore : public UiSessionOn<ImApiFixture> {
 protected:
  void TearDown() override { stop_core_and_service(); }
  std::vector<std::string> requests(const std::string &name) {
    return record_values(s, "r['event'] == 'request' and r['name'] == '" + name + "'", "r['summary']");
  }
  static void shoot(QWidget &window, const std::string &name) {
    QTest::qWait(300);
    window.screen()->grabWindow(window.winId()).toImage().save(
        QString::fromStdString((UiSession::screens("chats_tab") / (name + ".png")).string()));
  }
};

TEST_F(ChatsWalkOnTheCore, AFoundPersonIsMessagedAndCalledThenTheCallsTabClearsTheMissedCalls) {
  web_engine_test_environment();
  ASSERT_NO_FATAL_FAILURE(start_all(im_fixture, source_dir + "/tools/service/contacts.json"));
  EcapiHttpHandler::shared().setPort(port);
  installCallScreens();
  UiLogCapture log;
  temp_dir folder{"qz_chats_walk_"};
  AppDelegate app(folder.path + "/ui.conf");
  // A test machine's core may miss a camera or a microphone: the call is
  // placed all the same.
  ApplicationSeams seams;
  seams.switchboard.runWarning = [](const DeviceWarning &) { return int(DeviceWarning::ignore); };
  app.launch(seams);
  ASSERT_TRUE(pump([&] { return log.text().find("Main view ready") != std::string::npos; })) << log.text().substr(0, 20000);
  ViewController &window = *app.mainContent;
  window.chatButtonClicked();
  auto *tab = qobject_cast<ChatsTabController *>(window.tabPage(ViewController::Tab::chats));
  ASSERT_NE(tab, nullptr);

  // The search field finds Ben in the service's directory; his row opens
  // the conversation the core makes with him.
  OmnisearchViewController *search = tab->omnisearchViewController();
  search->focusOmnisearchField();
  QTest::keyClicks(search->searchField(), QStringLiteral("Ben Kowalski"));
  std::optional<int> row;
  std::string uid;
  std::string shown;
  ASSERT_TRUE(pump([&] {
    const std::vector<SearchResults::Result> &results = search->resultsController()->results;
    shown.clear();
    for (size_t i = 0; i < results.size(); i++)
      if (const auto *g = std::get_if<SearchResults::Global>(&results[i])) {
        shown += " [" + g->displayName + " " + g->userUid.value_or("-") + "]";
        if (!row && g->lastName == "Kowalski" && g->userUid) row = int(i), uid = *g->userUid;
      }
    return row.has_value();
  })) << shown << "\n" << log.text().substr(0, 20000);
  shoot(*app.mainWindow, "walk_search");
  QListView *table = search->resultsController()->resultTable();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(*row, 0)).center());
  ASSERT_TRUE(pump([&] { return log.text().find("Resolved " + uid + " to ") != std::string::npos; }))
      << log.text().substr(0, 20000);
  const size_t at = log.text().find("Resolved " + uid + " to ") + ("Resolved " + uid + " to ").size();
  const std::string convid = log.text().substr(at, log.text().find('.', at) - at);
  ASSERT_TRUE(pump([&] { return tab->currentConvId() == convid; })) << convid << "\n" << log.text().substr(0, 20000);
  EXPECT_EQ(window.currentTab(), ViewController::Tab::chats);

  // A message to Ben: the service takes it and answers with its index.
  std::shared_ptr<ChatViewModel> chat;
  ASSERT_TRUE(pump([&] {
    const auto &chats = window.mainViewModel->applicationViewModel->subscriptionsViewModel->chatViewModels;
    auto found = chats.find(convid);
    if (found != chats.end() && found->second->initialised) chat = found->second;
    return chat != nullptr;
  })) << log.text().substr(0, 20000);
  chat->messageEntryViewModel->sendText("Lunch at one?");
  ASSERT_TRUE(pump([&] {
    return !record_values(s, "r['event'] == 'im_answered' and r['action'] == 3081 and r['status'] == 0", "r['request_id']")
                .empty();
  }));
  EXPECT_TRUE(pump([&] { return tab->webViewContentController()->initialised(); }));
  shoot(*app.mainWindow, "walk_message");

  // The sidebar's voice option on Ben's first number: the core dials it.
  if (tab->detailSidebarIsHidden()) tab->toggleDetailSidebar();
  DuologueDetailSidebarController *sidebar = tab->duologueDetailSidebarController();
  ASSERT_EQ(tab->detailSidebarContainer()->currentWidget(), sidebar);
  ContactOption *number = nullptr;
  ASSERT_TRUE(pump([&] {
    for (ContactOption *option : sidebar->contactOptions()->rows())
      if (!number && option->data() && option->data()->number) number = option;
    return number != nullptr;
  })) << uid << ": " << sidebar->contactOptions()->rows().size() << " rows; the core's detail: "
      << post("/action", R"({"action":"im_detail","convid":)" + convid + "}") << "\nasked: "
      << requests("GET_CONTACT_DETAIL").size();
  // Calls wait for the core's audio devices to be known.
  ASSERT_TRUE(pump([&] { return window.mainViewModel->applicationViewModel->model->audioModel->initialised; }));
  sidebar->popupMenu = [](QMenu *, const QPoint &) {};
  sidebar->contactOptionClicked(number);
  sidebar->voiceCallViaOptionClicked();
  ASSERT_TRUE(pump([&] { return !requests("DIAL_CONTACT").empty(); })) << log.text().substr(0, 20000);
  // Ben's number as the conversation's member: the conversation (8 bytes)
  // and his index (4), a voice call.
  char member[32];
  std::snprintf(member, sizeof member, "%016llx%08x", std::stoull(convid), 1u);
  const std::string dial = requests("DIAL_CONTACT")[0];
  EXPECT_NE(dial.find("2945:u32=20 2824:bytes=" + std::string(member)), std::string::npos) << dial;
  EXPECT_NE(dial.find("791:u32=1"), std::string::npos) << dial;

  // Missed calls at the service: the calls tab's badge counts them until
  // the tab shows the service's history and clears them there.
  command(R"({"missed_calls": 2})");
  ASSERT_TRUE(pump([&] { return !window.callsButtonUnreadBox->isHidden(); })) << log.text().substr(0, 20000);
  window.callsButtonClicked();
  auto *calls = qobject_cast<CallsHistoryTabController *>(window.tabPage(ViewController::Tab::calls));
  ASSERT_NE(calls, nullptr);
  ASSERT_TRUE(pump([&] { return calls->list()->adapter()->rowCount() == 25; })) << log.text().substr(0, 20000);
  ASSERT_TRUE(pump([&] { return window.callsButtonUnreadBox->isHidden(); })) << log.text().substr(0, 20000);
  ASSERT_TRUE(pump([&] { return !requests("CLEAR_MISSED_CALL_COUNT").empty(); }));
  shoot(*app.mainWindow, "walk_calls");
}

}  // namespace
