// The application as the program runs it, in this process, beside the real
// core signed in against the stand-in service (stored sign-in, IM role,
// the contacts fixture's directory and calls history). One walk through
// the chats tab: the search field finds a directory person by the name
// every list shows, a click opens the one-to-one conversation the core
// makes with them, under their name and face; a message goes to the
// service, leads the chats list with today's time, and the person sends
// it back; the duologue sidebar's voice option dials the person's number
// at the service; a room of the list shows its own face, the user as an
// active member and the user under the account's name; then the calls tab
// shows the service's calls history and showing it clears the missed
// calls. A second walk reads rooms: each message with its time and each day
// with its heading, a badge that stays cleared once read, a file sent that
// the list names by kind and name, and a public group joined whose first
// post comes back with the connection up. Each step leaves a screenshot in
// build/test/screens/chats_walk/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWebEnginePage>
#include <cstdio>

#include "phone/hollin/desktop/app/callstab/CallsHistoryTabController.h"
#include "phone/hollin/desktop/app/chatstab/ChatListController.h"
#include "phone/hollin/desktop/app/chatstab/ChatsTabController.h"
#include "phone/hollin/desktop/app/contactoptions/ContactOption.h"
#include "phone/hollin/desktop/app/detailsidebars/DetailMemberList.h"
#include "phone/hollin/desktop/app/detailsidebars/DuologueDetailSidebarController.h"
#include "phone/hollin/desktop/app/detailsidebars/GroupDetailSidebarController.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/DeviceWarning.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/listviews/ChatListViewModel.h"
#include "phone/hollin/desktop/app/models/listviews/ListEntries.h"
#include "phone/hollin/desktop/app/models/media/AudioModel.h"
#include "phone/hollin/desktop/app/models/root/ApplicationModel.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/publicgroups/PublicGroupBrowserViewController.h"
#include "phone/hollin/desktop/app/shell/AppDelegate.h"
#include "phone/hollin/desktop/app/topbar/TopbarController.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"
#include "phone/hollin/desktop/app/webview/MessageWebView.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/support/chats_tab_on_core.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/web_engine_environment.h"
#include "tests/support/white_contrast.h"
#include "tests/support/widget_named.h"

// The application's state listener runs on a thread of its own for the
// process's life, as in the program; the web engine's own code frees
// objects with a sized delete of a base type. Other address errors are
// still caught.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

class ChatsWalkOnTheCore : public ChatsTabOnTheCore {
 protected:
  std::vector<std::string> requests(const std::string &name) {
    return record_values(s, "r['event'] == 'request' and r['name'] == '" + name + "'", "r['summary']");
  }
  static void shoot(QWidget &window, const std::string &name) { shoot_window(window, "chats_walk", name); }
  // The chat view model of a conversation, once it is set up.
  static std::shared_ptr<ChatViewModel> chatOf(ViewController &window, const std::string &convid) {
    std::shared_ptr<ChatViewModel> chat;
    pump([&] {
      const auto &chats = window.mainViewModel->applicationViewModel->subscriptionsViewModel->chatViewModels;
      auto found = chats.find(convid);
      if (found != chats.end() && found->second->initialised) chat = found->second;
      return chat != nullptr;
    });
    return chat;
  }
  // What a script finds in the chat page's document.
  static std::string pageValue(ChatsTabController &tab, const QString &script) {
    std::optional<QVariant> out;
    tab.webViewContentController()->webView()->page()->runJavaScript(script, [&](const QVariant &v) { out = v; });
    pump([&] { return out.has_value(); });
    return out ? out->toString().toStdString() : "no answer";
  }
  // The text the chat page shows, as its document holds it.
  static std::string pageText(ChatsTabController &tab) {
    return pageValue(tab, "document.body ? document.body.innerText : ''");
  }
  static size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) n++;
    return n;
  }
  // The chats list's entry of a conversation, as its row paints it.
  static std::shared_ptr<const ChatListEntry> listed(ChatsTabController &tab, const std::string &convid) {
    std::shared_ptr<ChatListViewModel> list = tab.chatListController()->viewModel.lock();
    if (!list) return nullptr;
    for (const auto &e : list->chatList)
      if (auto chat = std::dynamic_pointer_cast<const ChatListEntry>(e); chat && chat->convid == convid) return chat;
    return nullptr;
  }
  // A face the user can read: initials in white on a colour they stand out
  // from, or the picture.
  static std::string faceProblem(const std::shared_ptr<Avatar> &a, const std::string &initials) {
    if (!a) return "no avatar";
    if (a->type() != 0 && a->type() != 3) return "kind " + std::to_string(a->type()) + " draws an icon";
    if (a->initials() != initials) return "initials \"" + a->initials() + "\"";
    if (white_contrast(a->colour()) < 3.0) return "colour " + std::to_string(a->colour()) + " too light for white initials";
    return "";
  }
};

TEST_F(ChatsWalkOnTheCore, AFoundPersonIsMessagedAndCalledThenTheCallsTabClearsTheMissedCalls) {
  ASSERT_NO_FATAL_FAILURE(start_core({"--im-echo", "0.5"}));
  UiLogCapture log;
  temp_dir folder{"qz_chats_walk_"};
  // The sidebar's menus are chosen from in code, not popped up.
  ShellScreenSeams screens;
  screens.sidebarMenus = [](QMenu *, const QPoint &) {};
  AppDelegate app(folder.path + "/ui.conf", nullptr, std::move(screens));
  // A test machine's core may miss a camera or a microphone: the call is
  // placed all the same.
  ApplicationSeams seams;
  seams.switchboard.runWarning = [](const DeviceWarning &) { return int(DeviceWarning::ignore); };
  seams.switchboard.windows = callScreens();
  app.launch(seams);
  // A new user lands on the meetings tab once the main window has loaded;
  // the user then picks the chats tab.
  ChatsTabController *tab = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_chats_tab(app, log, true, tab));
  ViewController &window = *app.mainContent;

  // The search field finds Anna in the service's directory, named as every
  // list names her, with her face; her row opens the conversation the core
  // makes with her, under her name and with the same face.
  OmnisearchViewController *search = tab->omnisearchViewController();
  search->focusOmnisearchField();
  QTest::keyClicks(search->searchField(), QStringLiteral("Anna Smith"));
  std::optional<int> row;
  std::string uid;
  std::string shown;
  std::shared_ptr<Avatar> face;
  ASSERT_TRUE(pump([&] {
    const std::vector<SearchResults::Result> &results = search->resultsController()->results;
    shown.clear();
    for (size_t i = 0; i < results.size(); i++)
      if (const auto *g = std::get_if<SearchResults::Global>(&results[i])) {
        shown += " [" + g->displayName + " " + g->userUid.value_or("-") + "]";
        if (!row && g->resultType == CONTACT_TYPE_GLOBAL && g->lastName == "Smith")
          row = int(i), uid = g->userUid.value_or(""), face = g->avatar;
      }
    return row.has_value();
  })) << shown << "\n" << log.text().substr(0, 20000);
  const auto &found = std::get<SearchResults::Global>(search->resultsController()->results[*row]);
  EXPECT_EQ(found.displayName, "Anna Smith");
  EXPECT_EQ(faceProblem(face, "AS"), "");
  ASSERT_FALSE(uid.empty()) << "a directory person the service knows by uid";
  QListView *table = search->resultsController()->resultTable();
  EXPECT_TRUE(pump([&] { return table->isVisible() && table->model()->rowCount() > *row; }));
  shoot(*app.mainWindow, "01-search");
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(*row, 0)).center());
  ASSERT_TRUE(pump([&] { return log.text().find("Resolved " + uid + " to ") != std::string::npos; }))
      << log.text().substr(0, 20000);
  const size_t at = log.text().find("Resolved " + uid + " to ") + ("Resolved " + uid + " to ").size();
  const std::string convid = log.text().substr(at, log.text().find('.', at) - at);
  ASSERT_TRUE(pump([&] { return tab->currentConvId() == convid; })) << convid << "\n" << log.text().substr(0, 20000);
  EXPECT_EQ(window.currentTab(), ViewController::Tab::chats);
  TopbarController *header = tab->topbarController();
  EXPECT_TRUE(pump([&] { return header->chatTitle()->text() == "Anna Smith"; })) << header->chatTitle()->text().toStdString();
  EXPECT_TRUE(pump([&] { return faceProblem(header->chatAvatarView()->avatar(), "AS").empty(); }))
      << faceProblem(header->chatAvatarView()->avatar(), "AS");
  EXPECT_EQ(header->chatAvatarView()->avatar()->colour(), face->colour()) << "one face wherever she is shown";
  EXPECT_EQ(header->chatAvatarView()->size(), QSize(40, 40));
  EXPECT_TRUE(pump([&] { return pageText(*tab).find("start of your conversation with Anna Smith") != std::string::npos; }))
      << pageText(*tab);
  shoot(*app.mainWindow, "02-chat");

  // A message to Ben: the service takes it and answers with its index.
  std::shared_ptr<ChatViewModel> chat = chatOf(window, convid);
  ASSERT_TRUE(chat) << log.text().substr(0, 20000);
  chat->messageEntryViewModel->sendText("Lunch at one?");
  ASSERT_TRUE(pump([&] {
    return !record_values(s, "r['event'] == 'im_answered' and r['action'] == 3081 and r['status'] == 0", "r['request_id']")
                .empty();
  }));
  EXPECT_TRUE(pump([&] { return tab->webViewContentController()->initialised(); }));
  // The chat leads the list with the text and today's time, under her face.
  std::shared_ptr<const ChatListEntry> entry;
  ASSERT_TRUE(pump([&] {
    entry = listed(*tab, convid);
    return entry && entry->preview.contains("Lunch at one?");
  })) << (entry ? entry->preview.toStdString() : "not listed") << "\n" << log.text().substr(0, 20000);
  EXPECT_EQ(entry->title, "Anna Smith");
  EXPECT_EQ(entry->lastActivity.date(), QDate::currentDate()) << entry->timestamp.toStdString();
  EXPECT_EQ(entry->timestamp, ChatListEntry::timestampText(entry->lastActivity));
  EXPECT_EQ(faceProblem(entry->avatar, "AS"), "");
  EXPECT_EQ(tab->chatListController()->adapter()->rowOf(entry->id()), 0);
  // The service keeps one conversation with her, however often it is asked.
  size_t hers = 0;
  for (const auto &e : tab->chatListController()->viewModel.lock()->chatList)
    if (auto chat = std::dynamic_pointer_cast<const ChatListEntry>(e); chat && chat->title == "Anna Smith") hers++;
  EXPECT_EQ(hers, 1u);
  EXPECT_TRUE(pump([&] { return pageText(*tab).find("Lunch at one?") != std::string::npos; })) << pageText(*tab);
  shoot(*app.mainWindow, "03-sent");
  // Anna sends it back a moment later: the list's preview is hers now.
  ASSERT_TRUE(pump([&] {
    entry = listed(*tab, convid);
    return entry && !record_values(s, "r['event'] == 'im_echoed'", "r['index']").empty() &&
           entry->preview == "Lunch at one?";
  })) << (entry ? entry->preview.toStdString() : "not listed") << "\n" << log.text().substr(0, 20000);
  const std::string messages = post("/action", R"({"action":"im_messages","convid":)" + convid + R"(,"start":0,"count":10})");
  EXPECT_EQ(occurrences(messages, "Lunch at one?"), 2u) << "the text and its echo: " << messages;
  EXPECT_TRUE(pump([&] { return occurrences(pageText(*tab), "Lunch at one?") == 2; })) << pageText(*tab);
  shoot(*app.mainWindow, "04-echo");
  // A text whose new cycle reaches the core before the service's answer is
  // still one message: the text and, later, its echo.
  command(R"({"rule": {"action": 3081, "push_first": true}})");
  ASSERT_TRUE(pump([&] { return !record_values(s, "r['event'] == 'command' and 'rule' in r['order']", "1").empty(); }));
  chat->messageEntryViewModel->sendText("Or at two?");
  ASSERT_TRUE(pump([&] {
    return record_values(s, "r['event'] == 'im_echoed'", "r['index']").size() == 2 &&
           occurrences(pageText(*tab), "Or at two?") >= 2;
  })) << pageText(*tab);
  const std::string later = post("/action", R"({"action":"im_messages","convid":)" + convid + R"(,"start":0,"count":10})");
  EXPECT_EQ(occurrences(later, "Or at two?"), 2u) << "the text and its echo: " << later;
  EXPECT_EQ(occurrences(pageText(*tab), "Or at two?"), 2u) << pageText(*tab);
  shoot(*app.mainWindow, "04b-pushed-before-its-answer");

  // Her sidebar shows her name and face.
  if (tab->detailSidebarIsHidden()) tab->toggleDetailSidebar();
  DuologueDetailSidebarController *sidebar = tab->duologueDetailSidebarController();
  ASSERT_EQ(tab->detailSidebarContainer()->currentWidget(), sidebar);
  EXPECT_EQ(sidebar->duologueTitle()->text(), "Anna Smith");
  EXPECT_EQ(faceProblem(sidebar->avatarView()->avatar(), "AS"), "");
  EXPECT_TRUE(pump([&] { return sidebar->isVisible(); }));
  shoot(*app.mainWindow, "05-person");

  // A room of the list: its face, no word of the user not being a member,
  // and the user as the account names them.
  const std::string room = "880000000002";
  std::shared_ptr<const ChatListEntry> roomEntry = listed(*tab, room);
  ASSERT_TRUE(roomEntry);
  EXPECT_EQ(faceProblem(roomEntry->avatar, "RC"), "");
  EXPECT_TRUE(roomEntry->active);
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = room});
  ASSERT_TRUE(pump([&] { return tab->currentConvId() == room; })) << log.text().substr(0, 20000);
  if (tab->detailSidebarIsHidden()) tab->toggleDetailSidebar();
  GroupDetailSidebarController *group = tab->groupDetailSidebarController();
  ASSERT_EQ(tab->detailSidebarContainer()->currentWidget(), group);
  // The user, and the member who wrote the room's unread messages.
  ASSERT_TRUE(pump([&] { return group->memberTable()->members().size() == 2; })) << log.text().substr(0, 20000);
  const std::string account = window.mainViewModel->applicationViewModel->displayName;
  EXPECT_EQ(account, "Ada Example") << state("account");
  EXPECT_EQ(group->memberTable()->members()[0].name, account);
  EXPECT_EQ(group->chatTitle()->text().toStdString(), roomEntry->title);
  EXPECT_EQ(faceProblem(group->avatarView()->avatar(), "RC"), "");
  EXPECT_EQ(faceProblem(header->chatAvatarView()->avatar(), "RC"), "");
  // The page shows the room now, and nothing of the user not being in it;
  // the window's header names it, the page draws no second one.
  std::string page;
  EXPECT_TRUE(pump([&] {
    page = pageText(*tab);
    return pageValue(*tab, "document.body.dataset.shown || ''") == room && page.find("Lunch") == std::string::npos &&
           page.find("note 2") != std::string::npos;
  })) << page;
  EXPECT_EQ(page.find("not a member"), std::string::npos) << page;
  EXPECT_EQ(page.find(roomEntry->title), std::string::npos) << page;
  EXPECT_EQ(pageValue(*tab, "getComputedStyle(document.querySelector('header')).display"), "none");
  // Where the page does name it, the room has the group icon the list draws.
  const QString icon = "(() => { const i = document.querySelector('#avatar img.kind'); "
                       "return i && i.complete ? document.getElementById('avatar').dataset.kind + ' ' + i.naturalWidth : ''; })()";
  EXPECT_TRUE(pump([&] { return pageValue(*tab, icon) == "avatarGroup 24"; })) << pageValue(*tab, icon);
  shoot(*app.mainWindow, "06-room");

  // Back with Anna, the sidebar's voice option on her first number: the
  // core dials it.
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = convid});
  ASSERT_TRUE(pump([&] { return tab->currentConvId() == convid; })) << log.text().substr(0, 20000);
  ASSERT_TRUE(pump([&] { return tab->detailSidebarContainer()->currentWidget() == sidebar; }));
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
  sidebar->contactOptionClicked(number);
  sidebar->voiceCallViaOptionClicked();
  ASSERT_TRUE(pump([&] { return !requests("DIAL_CONTACT").empty(); })) << log.text().substr(0, 20000);
  // Anna's number as the conversation's member: the conversation (8
  // bytes) and her index (4), a voice call.
  char member[32];
  std::snprintf(member, sizeof member, "%016llx%08x", std::stoull(convid), 1u);
  const std::string dial = requests("DIAL_CONTACT")[0];
  EXPECT_NE(dial.find("2945:u32=20 2824:bytes=" + std::string(member)), std::string::npos) << dial;
  EXPECT_NE(dial.find("791:u32=1"), std::string::npos) << dial;

  // Missed calls at the service: the calls tab's badge counts them until
  // the tab shows the service's history and clears them there.
  command(R"({"missed_calls": 2})");
  ASSERT_TRUE(pump([&] { return !widgetNamed<QWidget>(window, "callsButtonBadge")->isHidden(); })) << log.text().substr(0, 20000);
  window.callsButtonClicked();
  auto *calls = qobject_cast<CallsHistoryTabController *>(window.tabPage(ViewController::Tab::calls));
  ASSERT_NE(calls, nullptr);
  ASSERT_TRUE(pump([&] { return calls->list()->adapter()->rowCount() == 25; })) << log.text().substr(0, 20000);
  ASSERT_TRUE(pump([&] { return widgetNamed<QWidget>(window, "callsButtonBadge")->isHidden(); })) << log.text().substr(0, 20000);
  ASSERT_TRUE(pump([&] { return !requests("CLEAR_MISSED_CALL_COUNT").empty(); }));
  // Drawn by itself: on the screen the call window stands over the tab.
  app.mainWindow->grab().save(QString::fromStdString((UiSession::screens("chats_walk") / "07-calls.png").string()));
}

TEST_F(ChatsWalkOnTheCore, RoomsShowTimesAndDaysKeepTheirReadMarksNameFilesAndAJoinedGroupsPostComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_core({"--im-echo", "0.5", "--storage-port", "0"}));
  UiLogCapture log;
  temp_dir folder{"qz_chats_rooms_"};
  AppDelegate app(folder.path + "/ui.conf", nullptr, ShellScreenSeams{});
  app.launch(ApplicationSeams{});
  ChatsTabController *tab = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_chats_tab(app, log, true, tab));
  ViewController &window = *app.mainContent;
  // The reader has the window: what the open chat shows is read.
  app.mainWindow->activateWindow();
  ASSERT_TRUE(pump([&] { return app.mainWindow->isActiveWindow(); }));
  const auto ends = [&] { return records(s, "IM_END_OF_RESPONSES").size(); };
  const auto reads = [&](const std::string &conv) {
    return record_values(s, "r['event'] == 'im_request' and r['action'] == 3080 and '5121:u64=" + conv + "}' in r['line']",
                         "r['line']");
  };

  // Room 4's four unread messages of 9 October 2025: one heading for the
  // day, each message with its time in the reader's clock, the full date
  // on hover; read, its badge goes and stays gone.
  const std::string room = "880000000004";
  ASSERT_TRUE(pump([&] { return listed(*tab, room) && listed(*tab, room)->unreadMessages == 4; }));
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = room});
  ASSERT_TRUE(pump([&] { return pageValue(*tab, "String(document.querySelectorAll('#messages .message .time').length)") == "4"; }))
      << pageText(*tab);
  const std::optional<bool> twelve = DateHelper::uses12HourClock();
  for (int i = 1; i <= 4; i++) {
    const QDateTime at = QDateTime::fromSecsSinceEpoch(1759985600 - (4 - i) * 60);
    const std::string clock = at.toString(twelve.value_or(false) ? "h:mm" : "HH:mm").toStdString();
    const std::string shown = pageValue(*tab, QString("document.querySelectorAll('#messages .message .time')[%1].textContent").arg(i - 1));
    EXPECT_NE(shown.find(clock), std::string::npos) << i << ": " << shown << " for " << clock;
    const std::string hover = pageValue(*tab, QString("document.querySelectorAll('#messages .message')[%1].title").arg(i - 1));
    EXPECT_NE(hover.find(clock), std::string::npos) << hover;
    EXPECT_NE(hover.find(at.toString("yyyy").toStdString()), std::string::npos) << hover;
  }
  const QString days = "Array.from(document.querySelectorAll('#messages .day'), e => e.textContent).join('|')";
  const std::string roomDays = pageValue(*tab, days);
  // One day, long past, worded as the chats list words it.
  EXPECT_EQ(roomDays, ChatListEntry::timestampText(QDateTime::fromSecsSinceEpoch(1759985600)).toStdString());
  ASSERT_TRUE(pump([&] { return listed(*tab, room)->unreadMessages == 0 && !reads(room).empty(); })) << log.text().substr(0, 20000);
  EXPECT_NE(reads(room).back().find("5157:u32=4"), std::string::npos) << reads(room).back();
  shoot(*app.mainWindow, "08-room-times");

  // A file sent into the room: the list names it by its kind and name.
  const std::string file = folder.path + "/notes.pdf";
  write_file(file, std::string(2048, 'n'));
  EXPECT_EQ(post("/action", R"({"action":"im_send_attachment","convid":)" + room + R"(,"path":")" + file +
                                R"(","attachment_meta":{"mimetype":"application/pdf","filename":"notes.pdf","filesize":2048,)"
                                R"("image":{"width":0,"height":0}}})"),
            "null");
  const QString filePreview = l10n::format(l10n::localized("messages_sent_preview_you"),
                                           {l10n::format(l10n::localized("messages_interst_attachment_file_short"), {"notes.pdf"})});
  ASSERT_TRUE(pump([&] { return listed(*tab, room)->preview == filePreview; }))
      << listed(*tab, room)->preview.toStdString() << " for " << filePreview.toStdString() << "\n" << log.text().substr(0, 20000);
  EXPECT_TRUE(pump([&] { return pageValue(*tab, "document.querySelector('#messages .attachment') ? "
                                                "document.querySelector('#messages .attachment').textContent : ''") == "notes.pdf"; }));
  shoot(*app.mainWindow, "09-file-sent");

  // Book club joined from the public groups sheet: it opens, and the room
  // keeps its cleared badge and its file's preview in the lists that follow.
  auto *browser = new PublicGroupBrowserViewController(app.mainWindow);
  ASSERT_TRUE(showExposed(*browser));
  std::optional<size_t> bookRow;
  ASSERT_TRUE(pump([&] {
    const auto &groups = browser->resultsController()->searchResults();
    for (size_t i = 0; i < groups.size(); i++)
      if (groups[i].title == "Book club") bookRow = i;
    return bookRow.has_value();
  })) << log.text().substr(0, 20000);
  browser->showGroupDetails(*bookRow);
  QPushButton *join = browser->detailsController()->joinButton();
  ASSERT_TRUE(pump([&] { return join->isVisible(); }));
  shoot(*browser, "10-book-club-details");
  QTest::mouseClick(join, Qt::LeftButton);
  const std::string book = "880000000100";
  ASSERT_TRUE(pump([&] { return tab->currentConvId() == book && listed(*tab, book); })) << log.text().substr(0, 20000);
  EXPECT_EQ(listed(*tab, room)->unreadMessages, 0);
  EXPECT_EQ(listed(*tab, room)->preview, filePreview);

  // The first post there is taken once and comes back from the member who
  // made the group, read at once while the group is open; the connection
  // stays up throughout and today's heading stands over the posts.
  std::shared_ptr<ChatViewModel> chat = chatOf(window, book);
  ASSERT_TRUE(chat) << log.text().substr(0, 20000);
  const size_t connected = ends();
  chat->messageEntryViewModel->sendText("Hi book club");
  ASSERT_TRUE(pump([&] {
    return !record_values(s, "r['event'] == 'im_echoed' and r['conversation'] == " + book, "r['index']").empty() &&
           occurrences(pageText(*tab), "Hi book club") == 2;
  })) << pageText(*tab) << "\n" << log.text().substr(0, 20000);
  const std::string echo = record_values(s, "r['event'] == 'im_echoed' and r['conversation'] == " + book, "r['index']")[0];
  ASSERT_TRUE(pump([&] {
    return !reads(book).empty() && reads(book).back().find("5157:u32=" + echo) != std::string::npos &&
           listed(*tab, book)->unreadMessages == 0;
  })) << (reads(book).empty() ? "no read index" : reads(book).back());
  EXPECT_EQ(ends(), connected) << "the connection was lost";
  EXPECT_EQ(record_values(s, "r['event'] == 'im_request' and r['action'] == 3081 and 'Hi book club' in r['line']", "1").size(), 1u);
  EXPECT_EQ(record_values(s, "r['event'] == 'violation'", "r['detail']"), std::vector<std::string>{});
  const std::string bookDays = pageValue(*tab, days);
  EXPECT_EQ(bookDays, l10n::localized("date_today").toStdString()) << bookDays;
  shoot(*app.mainWindow, "11-book-club-post");
  // The service calls every conversation search stale: the core drops the
  // conversation and group searches it answers local queries from. The
  // chats list is none of them: nothing read comes back as unread.
  command(R"({"invalidate_searches": 7})");
  ASSERT_TRUE(ui_pump([&] { return out().find("Invalidate all conversation searches (7).") != std::string::npos; },
                      test_wait_limit, std::chrono::milliseconds(100)))
      << "the core did not take the push in";
  EXPECT_EQ(listed(*tab, book)->unreadMessages, 0);
  EXPECT_EQ(listed(*tab, room)->unreadMessages, 0);
  EXPECT_EQ(ends(), connected);
  shoot(*app.mainWindow, "12-badges-stay-cleared");
}

}  // namespace
