// The chats tab on a private X server with the real core and the stand-in
// service's IM role: a group chosen in the list loads into the pane with
// the group header, the group sidebar and the meeting bar bound (hidden:
// no meeting runs); a one-to-one conversation then swaps in the duologue
// sidebar and leaves the bar without a view model; choosing the loaded
// conversation again reloads nothing; a request naming only a user is
// resolved by the core off the GUI thread and selects the conversation.
// The calls tab's pane on a person the core holds: the star asks the
// service and follows the next state, the message button opens the
// conversation, the voice button calls the person's member entry. The
// chats and favourites lists show the core's unread counts and typing,
// also typing that starts and stops once the lists are loaded, and the
// starred conversation moves into the favourites list and out
// again with the service's lists. The calls tab shows the service's calls
// history, and showing it clears the missed calls at the service.
// The avatar editor's crop of a photo turned by its EXIF tag, zoomed and
// accepted, is taken by the core and uploaded to the service's avatar
// server in its two sizes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <fstream>
#include <QScreen>
#include <QTest>
#include <QWebEnginePage>
#include <optional>

#include "phone/hollin/desktop/app/avatareditor/AvatarEditorViewController.h"
#include "phone/hollin/desktop/app/callcells/CallListCell.h"
#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/callstab/CallsHistoryTabController.h"
#include "phone/hollin/desktop/app/chatstab/ChatListCell.h"
#include "phone/hollin/desktop/app/chatstab/ChatListController.h"
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"
#include "phone/hollin/desktop/app/chatstab/ChatsTabController.h"
#include "phone/hollin/desktop/app/chatstab/OngoingMeetingController.h"
#include "phone/hollin/desktop/app/detailsidebars/DuologueDetailSidebarController.h"
#include "phone/hollin/desktop/app/detailsidebars/GroupDetailSidebarController.h"
#include "phone/hollin/desktop/app/detailsidebars/SidebarCallStarter.h"
#include "phone/hollin/desktop/app/models/chatscreens/DuologueDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/webview/MessageWebView.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/integration/ui_detailsidebars/sidebar_cycles.h"
#include "tests/integration/ui_detailsidebars/sidebar_screen_fixture.h"
#include "tests/support/jpeg_photo.h"
#include "tests/support/ui_root_on_core.h"
#include "tests/support/ui_switchboard.h"
#include "tests/support/ui_chat_page_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/widget_named.h"

// The web engine's own code frees objects with a sized delete of a base
// type, which the sanitizer reports; its threads keep allocations to the end.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

// The window's part: its subscriptions hold the conversations, which the
// chats list shows; the tab over them, sized as the window would size it.
struct ChatsTabOnScreen {
  explicit ChatsTabOnScreen(const std::vector<std::pair<std::string, std::shared_ptr<ChatViewModel>>> &chats)
      : window(seams()) {
    window.subscriptionsViewModel = std::make_shared<SubscriptionsViewModel>(nullptr);
    stubs->propertyChanged.addHandler(list, &ChatListViewModel::modelChanged);
    std::vector<SearchResults::Result> rows;
    for (const auto &[id, chat] : chats) {
      window.subscriptionsViewModel->chatViewModels[id] = chat;
      SearchResults::Conversation c;
      c.id = std::stoull(id);
      c.convid = id;
      // The list row shows what the core holds of the conversation, as the
      // service's chat list would give it.
      c.title = chat->topbarViewModel ? chat->topbarViewModel->title() : id;
      c.lastActivity = QDateTime::currentSecsSinceEpoch();
      c.memberFlags = 4;
      c.avatar = chat->topbarViewModel && chat->topbarViewModel->avatar() ? chat->topbarViewModel->avatar()
                                                                          : Avatar::placeholder(5);
      rows.emplace_back(c);
    }
    stubs->conversationStubs = rows;
    stubs->propertyChanged.raise(ChatStubsModel::StubProperties::chatStubs);
    tab.mainViewController = &window;
    tab.viewModel = list;
    tab.bindViewModel();
    tab.resize(1200, 700);
  }
  static ViewController::Seams seams() {
    ViewController::Seams seams;
    seams.storeSetting = [](uint32_t, uint32_t) {};
    seams.readSetting = [](uint32_t) { return std::optional<std::string>(); };
    return seams;
  }
  ViewController window;
  std::shared_ptr<ChatStubsModel> stubs = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::chats);
  std::shared_ptr<ChatListViewModel> list = std::make_shared<ChatListViewModel>(stubs, MainWindowTab::chats);
  ChatsTabController tab;
};

class ChatsTabOnCore : public SidebarsOnScreenCore {
 protected:
  void TearDown() override {
    CallHelper::shared().viewModel = nullptr;
    board.reset();
    // The core ends first, so that the listener's poll in flight is answered.
    onCore.stop(core);
    SidebarsOnScreenCore::TearDown();
  }
  // The application's models fed from the core's state, as after sign-in.
  std::shared_ptr<ApplicationModel> signIn() {
    onCore.start();
    EXPECT_TRUE(pump([&] { return onCore.root->applicationModel() != nullptr; })) << "never signed in";
    return onCore.root->applicationModel();
  }
  // Calls go through the switchboard on those models, so that they reach
  // the service.
  void takeCalls() {
    std::shared_ptr<ApplicationModel> app = signIn();
    ASSERT_TRUE(app);
    ASSERT_TRUE(pump([&] { return app->audioModel->initialised; }));
    board = switchboardIgnoringWarnings(app, callScreens());
    CallHelper::shared().viewModel = board;
  }
  // Has the service send its items as one update.
  void sendUpdate(const std::string &python) {
    const std::string hex = python_output(
        "import sys, time\nsys.path.insert(0, sys.argv[1])\nfrom scenarios_calls import *\nnow = int(time.time())\n"
        "print((" + python + ").hex())",
        {source_dir + "/tools/service"});
    ASSERT_FALSE(hex.empty());
    std::ofstream(updates, std::ios::app) << hex << (hex.back() == '\n' ? "" : "\n");
  }
  // The conversation's model takes the core's detail once it holds.
  void takeDetail(const std::shared_ptr<ChatViewModel> &chat, const std::function<bool(const IMDetail &)> &holds) {
    // The core numbers the change a moment after it takes it.
    const int64_t before = chat->model->changeSeq;
    std::optional<int64_t> seq =
        waitDetail(chat->convid, [&](const IMDetail &d) { return d.changeSeq > before && holds(d); });
    ASSERT_TRUE(seq);
    chat->model->consumeState({chat->convid, *seq});
  }
  std::vector<std::string> requests(const std::string &name) {
    return record_values(s, "r['event'] == 'request' and r['name'] == '" + name + "'", "r['summary']");
  }
  // The service's options for a contact fixture that also lists the
  // conversation with Ben (10) first, not a favourite, and has its member Ştefan typing
  // in the group "Room 2"; the contact service follows contactsCommand.
  std::vector<std::string> listingBen() {
    const std::string path = (root / "contacts.json").string();
    contactsControl = (root / "contacts_control.jsonl").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); c=f['conversations']\n"
        "next(e for e in c if e['id'] == 880000000002)['typing'] = 'Ştefan García'\n"
        "c.insert(0, {'id': 10, 'type': 0, 'title': 'Ben Kowalski', 'unread': 0, 'last_activity': 1760000009,\n"
        "             'flags': 0, 'member_flags': 4, 'description': '', 'joinable': False})\n"
        "json.dump(f, open(sys.argv[2], 'w'))",
        {source_dir + "/tools/service/contacts.json", path});
    return {"--contacts", path, "--contacts-control", contactsControl};
  }
  void contactsCommand(const std::string &json) { command_to(contactsControl, json); }
  // A list of the application's models, shown as the window shows it.
  struct ListOnCore {
    ListOnCore(const std::shared_ptr<ChatStubsModel> &stubs, MainWindowTab tab)
        : vm(std::make_shared<ChatListViewModel>(stubs, tab)) {
      stubs->propertyChanged.addHandler(vm, &ChatListViewModel::modelChanged);
      view.signedIn = [] { return true; };
      view.viewModel = vm;
      view.viewModelChanged();
      view.resize(340, 600);
    }
    const ChatListEntry *entry(uint64_t id) const {
      for (const std::shared_ptr<const ListEntry> &e : vm->chatList)
        if (const auto *chat = dynamic_cast<const ChatListEntry *>(e.get()); chat && chat->convid == std::to_string(id))
          return chat;
      return nullptr;
    }
    std::shared_ptr<ChatListViewModel> vm;
    ChatListController view;
  };
  // The chat page has drawn the conversation and painted a frame since.
  static bool pageDrew(ChatsTabController &tab, const std::string &convid) {
    QWebEnginePage *page = tab.webViewContentController()->webView()->page();
    std::optional<QVariant> out;
    page->runJavaScript("(() => { if (!window.qzFrames) requestAnimationFrame(() => requestAnimationFrame(() => "
                        "{ window.qzFrames = document.body.dataset.shown; })); "
                        "const drew = window.qzFrames || ''; if (drew !== document.body.dataset.shown) "
                        "window.qzFrames = ''; return drew; })()",
                        [&](const QVariant &v) { out = v; });
    pump([&] { return out.has_value(); });
    return out && out->toString().toStdString() == convid;
  }
  static void shoot(QWidget &w, const char *name) {
    w.grab().save(QString::fromStdString((UiSession::screens("chats_tab") / name).string()));
  }
  std::string updates;
  std::string contactsControl;
  UiRootOnCore onCore;
  std::shared_ptr<SwitchboardViewModel> board;
};

TEST_F(ChatsTabOnCore, ConversationsLoadWithTheirHeaderSidebarAndBar) {
  UiLogCapture log;
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE, DUOLOGUE_UNFAVOURED));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  ASSERT_NO_FATAL_FAILURE(subscribe("10"));
  std::shared_ptr<ChatViewModel> group = open("9");
  std::shared_ptr<ChatViewModel> duologue = open("10");
  ASSERT_TRUE(group && duologue);

  ChatsTabOnScreen on({{"9", group}, {"10", duologue}});
  ChatsTabController &tab = on.tab;
  std::shared_ptr<ChatListViewModel> &list = on.list;
  ASSERT_TRUE(showExposed(tab));
  tab.didAttach();
  tab.toggleDetailSidebar();

  broadcastFrom(list.get(), Broadcasts::chatChanged(), ChatChoice{.convid = "9"});
  EXPECT_EQ(tab.currentConvId(), "9");
  EXPECT_NE(log.text().find("Loading chat 9"), std::string::npos);
  EXPECT_EQ(tab.topbarController()->chatTitle()->text(), "Team");
  EXPECT_EQ(tab.groupDetailSidebarController()->viewModel, group->detailSidebarViewModel);
  EXPECT_EQ(tab.detailSidebarContainer()->currentWidget(), tab.groupDetailSidebarController());
  EXPECT_FALSE(tab.ongoingMeetingController()->viewModel.expired());
  EXPECT_EQ(tab.ongoingMeetingController()->barHeight(), 0);
  EXPECT_TRUE(pump([&] { return tab.webViewContentController()->initialised(); })) << log.text();
  EXPECT_TRUE(pump([&] { return pageDrew(tab, "9"); }));
  tab.screen()->grabWindow(tab.winId()).toImage().save(
      QString::fromStdString((UiSession::screens("chats_tab") / "group_open.png").string()));

  broadcastFrom(list.get(), Broadcasts::chatChanged(), ChatChoice{.convid = "10"});
  EXPECT_EQ(tab.currentConvId(), "10");
  EXPECT_EQ(tab.topbarController()->chatTitle()->text(), "Ben Kowalski");
  EXPECT_EQ(tab.detailSidebarContainer()->currentWidget(), tab.duologueDetailSidebarController());
  EXPECT_TRUE(tab.ongoingMeetingController()->viewModel.expired());
  EXPECT_EQ(tab.ongoingMeetingController()->barHeight(), 0);
  EXPECT_TRUE(pump([&] { return pageDrew(tab, "10"); }));
  // The first-use hint lies under the plus button in the search column,
  // not over the header, and the chats list moves down for it: no row of
  // the list lies under it. Once it goes the list moves back up.
  auto *plus = tab.omnisearchViewController()->findChild<QWidget *>("plusButton");
  QPointer<QWidget> hint;
  ASSERT_TRUE(pump([&] {
    hint = tab.omnisearchViewController()->findChild<QWidget *>("PlusMenuHintController");
    return plus && hint && hint->isVisible();
  }));
  auto globalRect = [](QWidget *w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); };
  QWidget *rows = tab.chatListController();
  EXPECT_TRUE(pump([&] { return globalRect(hint).top() > globalRect(plus).bottom(); }));
  EXPECT_LT(globalRect(hint).bottom(), globalRect(rows).top());
  EXPECT_LT(globalRect(hint).right(), tab.topbarController()->mapToGlobal(QPoint(0, 0)).x());
  tab.screen()->grabWindow(tab.winId()).toImage().save(
      QString::fromStdString((UiSession::screens("chats_tab") / "duologue_open.png").string()));
  const int listTop = globalRect(rows).top();
  QTest::keyClick(&tab, Qt::Key_Escape);
  EXPECT_TRUE(pump([&] { return (!hint || hint->isHidden()) && globalRect(rows).top() < listTop; }));

  // The loaded one again: nothing reloads.
  auto loadsOf10 = [&] {
    const std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find("Loading chat 10"); at != std::string::npos; at = text.find("Loading chat 10", at + 1)) n++;
    return n;
  };
  EXPECT_EQ(loadsOf10(), 1u);
  broadcastFrom(list.get(), Broadcasts::chatChanged(), ChatChoice{.convid = "10"});
  EXPECT_EQ(loadsOf10(), 1u);

  // A file dropped on the list's side, and one on the page, both end at
  // the pane's drop target: the open conversation's attachment.
  const std::string dropped = (root / "dropped.txt").string();
  std::ofstream(dropped) << "notes";
  auto drop = [&](QWidget *onto) {
    std::shared_ptr<MessageEntryViewModel> entry = duologue->messageEntryViewModel;
    entry->setAttachment(nullptr);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(dropped))});
    const QPoint at = onto->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(onto, &enter);
    QDropEvent dropEvent(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(onto, &dropEvent);
    return entry->attachment() != nullptr;
  };
  EXPECT_TRUE(drop(tab.chatListController()->table()->viewport()));
  EXPECT_TRUE(drop(tab.webViewContentController()->webView()));
  duologue->messageEntryViewModel->setAttachment(nullptr);

  // A request by user the core cannot resolve: an error line, and the tab
  // stays as it was.
  const std::optional<uint64_t> chosen = list->currentId();
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.uid = "010000001122334455667701beef7f"});
  ASSERT_TRUE(pump([&] { return log.text().find("Failed to get conversation ID from userUid") != std::string::npos; }))
      << log.text().substr(0, 20000);
  EXPECT_EQ(list->currentId(), chosen);
  EXPECT_EQ(tab.currentConvId(), "10");
  // One the core resolves: the list selects the conversation it names.
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.uid = "5-0001020304050607aabbcc"});
  ASSERT_TRUE(pump([&] { return log.text().find("Resolved 5-0001020304050607aabbcc to ") != std::string::npos; }))
      << log.text().substr(0, 20000);
  EXPECT_NE(list->currentId(), chosen);
}

TEST_F(ChatsTabOnCore, TheEditorsCropOfATurnedPhotoReachesTheAvatarServer) {
  UiLogCapture log;
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE, "", {"--avatar-port", "0", "--storage-port", "0"}));
  // Stored 600 wide and 300 high, upright 300 by 600.
  jpeg_photo_options turned;
  turned.orientation = 6;
  const std::string photo = jpeg_photo_make(root.string(), "turned", 600, 300, turned);
  if (photo.empty()) GTEST_SKIP() << "cjpeg or exiftool missing";

  QWidget owner;
  owner.resize(500, 560);
  ASSERT_TRUE(showExposed(owner));
  AvatarEditorViewController editor(&owner);
  AccountAvatarSetter setter;
  std::vector<QString> refusals;
  setter.showRefusal = [&](const QString &message) { refusals.push_back(message); };
  editor.delegate = &setter;
  std::optional<bool> opened;
  editor.openPicture(QString::fromStdString(photo), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(pump([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  editor.zoomSlider()->setValue(200);
  editor.acceptPressed();

  // The large picture, then the small one with the commit.
  const std::filesystem::path record = s.folder / "avatars" / "record.jsonl";
  auto requests = [&](const std::string &with) {
    size_t n = 0;
    for (const std::string &line : read_lines(record)) n += line.find(with) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(pump([&] { return requests("?commit") >= 1; })) << log.text().substr(0, 20000);
  EXPECT_EQ(requests("/0/highres\""), 1u);
  EXPECT_TRUE(refusals.empty());
}

TEST_F(ChatsTabOnCore, TheCallsPaneActsOnThePersonTheCoreHolds) {
  UiLogCapture log;
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE, DUOLOGUE_UNFAVOURED, listingBen()));
  ASSERT_NO_FATAL_FAILURE(subscribe("10"));
  std::shared_ptr<ChatViewModel> chat = open("10");
  // The chats and favourites lists as the core serves them: unread counts
  // and who types come from the service's lists.
  std::shared_ptr<ApplicationModel> app = signIn();
  ASSERT_TRUE(app);
  ListOnCore chats(app->chatStubsModel, MainWindowTab::chats), favourites(app->favouritesModel, MainWindowTab::favourites);
  ASSERT_TRUE(pump([&] { return chats.entry(10) && chats.entry(880000000002) && favourites.entry(880000000001); }))
      << log.text().substr(0, 20000);
  EXPECT_FALSE(favourites.entry(10));
  const ChatListCellContent typing = ChatListCell::configure(*chats.entry(880000000002), ChatListCell::avatarSize);
  EXPECT_TRUE(typing.typingShown);
  EXPECT_NE(typing.secondLine.toStdString().find("Ştefan García"), std::string::npos) << typing.secondLine.toStdString();
  EXPECT_TRUE(typing.badgeShown);
  EXPECT_EQ(typing.unreadText, "2");
  const ChatListCellContent read = ChatListCell::configure(*chats.entry(10), ChatListCell::avatarSize);
  EXPECT_FALSE(read.badgeShown);
  EXPECT_FALSE(read.typingShown);
  // Ben starts typing once the list is loaded: the service invalidates the
  // lists and the core's next fetch brings his entry changed; he stops.
  auto typingIn10 = [&] {
    const ChatListEntry *ben = chats.entry(10);
    return ben ? std::optional<ChatListCellContent>(ChatListCell::configure(*ben, ChatListCell::avatarSize)) : std::nullopt;
  };
  contactsCommand(R"({"change": {"id": 10, "typing": "Ben"}})");
  ASSERT_TRUE(pump([&] { return typingIn10() && typingIn10()->typingShown; })) << log.text().substr(0, 20000);
  EXPECT_NE(typingIn10()->secondLine, read.secondLine) << "the second line tells of the typing";
  ASSERT_TRUE(showExposed(chats.view));
  shoot(chats.view, "chats_list_typing_on_core.png");
  contactsCommand(R"({"change": {"id": 10, "typing": null}})");
  ASSERT_TRUE(pump([&] { return typingIn10() && !typingIn10()->typingShown; })) << log.text().substr(0, 20000);
  EXPECT_EQ(typingIn10()->secondLine, read.secondLine);
  EXPECT_TRUE(chats.entry(880000000002) && ChatListCell::configure(*chats.entry(880000000002), ChatListCell::avatarSize).typingShown)
      << "a conversation the service did not change keeps its typing";
  shoot(chats.view, "chats_list_on_core.png");
  auto person = std::dynamic_pointer_cast<DuologueDetailSidebarViewModel>(chat->detailSidebarViewModel);
  ASSERT_TRUE(person);
  CallsHistoryTabController calls;
  calls.resize(900, 600);
  calls.setSidebarViewModel(person);
  ASSERT_TRUE(showExposed(calls));
  EXPECT_EQ(calls.favouritesImageName(), "starWhite-unfilled");
  // The pane itself shows only beside rows of the list.
  EXPECT_FALSE(calls.messageButton()->isHidden());

  // The star: asked for, shown only from the service's next state.
  calls.favouritesPressed();
  ASSERT_TRUE(wait_for(
      [&] { return record_values(s, "r['event'] == 'request' and r['name'] == 'ADD_AS_FAVOURITE'", "r['summary']").size() == 1; },
      30, "the favourite asked for"));
  EXPECT_EQ(calls.favouritesImageName(), "starWhite-unfilled");
  std::string favoured = DUOLOGUE_UNFAVOURED;
  favoured.replace(favoured.find(R"("change_sequence": 5)"), 20, R"("change_sequence": 6)");
  favoured.replace(favoured.find(R"("flags": 0)"), 10, R"("flags": 16)");
  // The service lists the conversation among the favourites: the
  // favourites list gains it from the core's next list.
  ASSERT_TRUE(pump([&] { return favourites.entry(10) != nullptr; })) << log.text().substr(0, 20000);
  EXPECT_TRUE(chats.entry(10));
  ASSERT_TRUE(showExposed(favourites.view));
  shoot(favourites.view, "favourites_list_on_core.png");
  ASSERT_NO_FATAL_FAILURE(update(chat, favoured.c_str(), 10, [](const IMDetail &d) { return (d.flags & 16) != 0; }));
  ASSERT_TRUE(pump([&] { return calls.favouritesImageName() == "starWhite-filled"; }));
  // Pressed again, it asks for the removal; the favourites list loses the
  // conversation when the service's list does.
  calls.favouritesPressed();
  ASSERT_TRUE(wait_for([&] { return requests("REMOVE_FAVOURITE").size() == 1; }, 30, "the removal asked for"));
  ASSERT_TRUE(pump([&] { return favourites.entry(10) == nullptr; })) << log.text().substr(0, 20000);
  EXPECT_TRUE(favourites.entry(880000000001));

  // Message: the conversation asked for by its id.
  std::vector<std::string> asked;
  ObserverToken heard = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::switchToChatRequest(), nullptr, [&](const ChatRequest &request) {
        if (request.convid) asked.push_back(*request.convid);
      });
  calls.messagePressed();
  ASSERT_TRUE(pump([&] { return !asked.empty(); }));
  EXPECT_EQ(asked, std::vector<std::string>{"10"});

  // Voice: the person's member entry in the conversation.
  calls.handleCallMethod(true);
  EXPECT_NE(log.text().find("Voice calling member 1 in 10"), std::string::npos) << log.text().substr(0, 20000);
}

// The service starts a meeting in the group: the bar shows over the open
// conversation from the core's next detail, expands to the join details,
// and Join asks the service to join that meeting; the bar goes when the
// meeting ends.
// A member renames the group: the service pushes the new title and lists
// the conversation under it; the chats list shows the new title, set apart
// from the row's other texts and without the override it carries.
TEST_F(ChatsTabOnCore, ARenamedGroupShowsItsNewTitleIsolatedInTheChatsList) {
  UiLogCapture log;
  const std::string path = (root / "contacts.json").string();
  contactsControl = (root / "contacts_control.jsonl").string();
  python_output(
      "import json,sys; f=json.load(open(sys.argv[1]))\n"
      "f['conversations'].insert(0, {'id': 9, 'type': 1, 'title': 'Team', 'unread': 0, 'last_activity': 1760000009,\n"
      "                              'flags': 0, 'member_flags': 6, 'description': 'Plans', 'joinable': False})\n"
      "json.dump(f, open(sys.argv[2], 'w'))",
      {source_dir + "/tools/service/contacts.json", path});
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE, DUOLOGUE_UNFAVOURED, {"--contacts", path, "--contacts-control", contactsControl}));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  std::shared_ptr<ApplicationModel> app = signIn();
  ASSERT_TRUE(app);
  ListOnCore chats(app->chatStubsModel, MainWindowTab::chats);
  auto title = [&] { return chats.entry(9) ? chats.entry(9)->title : std::string(); };
  ASSERT_TRUE(pump([&] { return title() == "Team"; })) << title() << log.text().substr(0, 20000);
  std::string renamed = ADMIN_CYCLE;
  renamed.replace(renamed.find(R"("change_sequence": 7)"), 20, R"("change_sequence": 8)");
  renamed.replace(renamed.find(R"("title": "Team")"), 15, "\"title\": \"Core team \u202e9102\"");
  std::replace(renamed.begin(), renamed.end(), '\n', ' ');
  command(R"({"conversation": 9, "cycle": )" + renamed + "}");
  const std::string now = "Core team \u202e9102";
  ASSERT_TRUE(pump([&] { return title() == now; })) << title() << log.text().substr(0, 20000);
  // What the row draws and what it reads out.
  const QString shown = QString::fromUtf8("\u2068Core team 9102\u2069");
  EXPECT_EQ(ChatListCell::configure(*chats.entry(9), ChatListCell::avatarSize).title, shown);
  ASSERT_TRUE(showExposed(chats.view));
  QString read;
  for (int row = 0; row < chats.view.adapter()->rowCount(); row++) {
    const QModelIndex at = chats.view.table()->model()->index(row, 0);
    if (at.data(ListAdapter::IdRole).toULongLong() == chats.entry(9)->id()) read = at.data(Qt::DisplayRole).toString();
  }
  EXPECT_EQ(read, shown);
  shoot(chats.view, "chats_list_renamed_group.png");
}

TEST_F(ChatsTabOnCore, TheGroupsMeetingShowsItsBarAndJoinReachesTheService) {
  UiLogCapture log;
  updates = (root / "updates.hex").string();
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE, "", {"--updates-control", updates}));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  std::shared_ptr<ChatViewModel> group = open("9");
  ASSERT_TRUE(group);
  ASSERT_NO_FATAL_FAILURE(takeCalls());
  ChatsTabOnScreen on({{"9", group}});
  ASSERT_TRUE(showExposed(on.tab));
  on.tab.didAttach();
  broadcastFrom(on.list.get(), Broadcasts::chatChanged(), ChatChoice{.convid = "9"});
  OngoingMeetingController *bar = on.tab.ongoingMeetingController();
  EXPECT_EQ(bar->barHeight(), OngoingMeetingController::hiddenHeight);

  const std::string meeting = "u32(0x2C1, 41) + text(0x2C2, 'Team meeting') + u32(0x2C3, now - 60) + "
                              "u32(0x2C4, now + 3600) + text(0x2C7, '7001') + u64(0x2D0, 9)";
  sendUpdate("item(SCHEDULED_CONF, " + meeting + " + u32(0x2C5, 3))");
  ASSERT_NO_FATAL_FAILURE(takeDetail(group, [](const IMDetail &d) { return d.conference.has_value(); }));
  ASSERT_TRUE(pump([&] { return bar->barHeight() == OngoingMeetingController::shownHeight; })) << log.text().substr(0, 20000);
  auto screenshot = [&](const char *name) {
    EXPECT_TRUE(pump([&] { return pageDrew(on.tab, "9"); }));
    on.tab.screen()->grabWindow(on.tab.winId()).toImage().save(
        QString::fromStdString((UiSession::screens("chats_tab") / name).string()));
  };
  EXPECT_TRUE(pump([&] { return on.tab.webViewContentController()->initialised(); }));
  screenshot("meeting_bar.png");
  QTest::mouseClick(bar->ongoingMeetingDropdownButton(), Qt::LeftButton);
  EXPECT_EQ(bar->barHeight(), OngoingMeetingController::expandedHeight);
  EXPECT_TRUE(bar->dialText()->text().contains("7001")) << bar->dialText()->text().toStdString();
  screenshot("meeting_bar_expanded.png");

  QTest::mouseClick(bar->ongoingMeetingJoin(), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return !requests("JOIN_SCHEDULED_CONF").empty(); })) << log.text().substr(0, 20000);
  const std::vector<std::string> joins = requests("JOIN_SCHEDULED_CONF");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_NE(joins[0].find("705:u32=41"), std::string::npos) << joins[0];

  sendUpdate("item(SCHEDULED_CONF, " + meeting + " + u32(0x2C5, 5))");
  ASSERT_NO_FATAL_FAILURE(takeDetail(group, [](const IMDetail &d) { return !d.conference; }));
  EXPECT_TRUE(pump([&] { return bar->barHeight() == OngoingMeetingController::hiddenHeight; }));
}

// A member called from the group's sidebar: the core dials the member and
// the service receives the dial of that conversation's member.
TEST_F(ChatsTabOnCore, AMemberCalledFromTheGroupSidebarIsDialledAtTheService) {
  UiLogCapture log;
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE));
  ASSERT_NO_FATAL_FAILURE(subscribe("9"));
  std::shared_ptr<ChatViewModel> group = open("9", {.sidebar = std::make_shared<SidebarCallStarter>()});
  ASSERT_TRUE(group);
  ASSERT_NO_FATAL_FAILURE(takeCalls());
  auto sidebar = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(group->detailSidebarViewModel);
  ASSERT_TRUE(sidebar);
  // Bob, by the user id the core gives him.
  std::string bob;
  for (const IMMembers::IMMember &m : group->model->membersModel->members)
    if (m.index == 1) bob = m.userUid;
  ASSERT_FALSE(bob.empty());
  sidebar->callByUserUid(bob, true);
  ASSERT_TRUE(pump([&] { return !requests("DIAL_CONTACT").empty(); })) << log.text().substr(0, 20000);
  const std::vector<std::string> dials = requests("DIAL_CONTACT");
  ASSERT_EQ(dials.size(), 1u);
  // An IM member (20), named by the conversation (8 bytes) and index (4).
  EXPECT_NE(dials[0].find("2945:u32=20"), std::string::npos) << dials[0];
  EXPECT_NE(dials[0].find("000000000000000900000001"), std::string::npos) << dials[0];
}

// The calls tab's badge shows the missed calls the service counts, and
// each switch to the calls tab clears the count at the core, which the
// badge then follows.
TEST_F(ChatsTabOnCore, TheMissedCallsBadgeFollowsTheCoreAndTheCallsTabClearsIt) {
  UiLogCapture log;
  ASSERT_NO_FATAL_FAILURE(startCore(ADMIN_CYCLE));
  std::shared_ptr<ApplicationModel> app = signIn();
  ASSERT_TRUE(app);
  std::shared_ptr<ChatStubsModel> stubs = app->callListModel;
  auto list = std::make_shared<ChatListViewModel>(stubs, MainWindowTab::calls);
  stubs->propertyChanged.addHandler(list, &ChatListViewModel::modelChanged);
  ViewController window(ChatsTabOnScreen::seams());
  auto *calls = new CallsHistoryTabController;
  calls->viewModel = list;
  calls->bindViewModel();
  window.setTabPage(ViewController::Tab::calls, calls);
  window.resize(1000, 600);
  ASSERT_TRUE(showExposed(window));
  ASSERT_TRUE(pump([&] { return stubs->initialised; })) << log.text().substr(0, 20000);
  EXPECT_TRUE(widgetNamed<QWidget>(window, "callsButtonBadge")->isHidden());
  // The service's calls history, newest first, in the tab's list.
  ASSERT_TRUE(pump([&] { return calls->list()->adapter()->rowCount() == 25; })) << log.text().substr(0, 20000);
  EXPECT_TRUE(calls->list()->adapter()->rows()[0].title.contains("Anna Smith"))
      << calls->list()->adapter()->rows()[0].title.toStdString();
  EXPECT_TRUE(requests("CLEAR_MISSED_CALL_COUNT").empty());

  command(R"({"missed_calls": 3})");
  ASSERT_TRUE(pump([&] { return !widgetNamed<QWidget>(window, "callsButtonBadge")->isHidden(); })) << log.text().substr(0, 20000);
  EXPECT_EQ(widgetNamed<QLabel>(window, "callsButtonCount")->text(), "3");

  // Showing the tab clears the count at the core, which tells the service
  // up to the newest call it holds.
  window.callsButtonClicked();
  ASSERT_TRUE(pump([&] { return widgetNamed<QWidget>(window, "callsButtonBadge")->isHidden(); })) << log.text().substr(0, 20000);
  EXPECT_EQ(stubs->unreadMessagesForSearchType, 0);
  ASSERT_TRUE(wait_for([&] { return !requests("CLEAR_MISSED_CALL_COUNT").empty(); }, 30, "the count cleared"));
  EXPECT_NE(requests("CLEAR_MISSED_CALL_COUNT")[0].find("2834:u32=1760000000"), std::string::npos)
      << requests("CLEAR_MISSED_CALL_COUNT")[0];
  QCoreApplication::processEvents();
  window.grab().save(QString::fromStdString((UiSession::screens("chats_tab") / "calls_tab_on_core.png").string()));
  // A row of the list, which sits inside the window, is its cell drawn
  // where the row lies.
  QListView *table = calls->list()->table();
  const QRect third = table->visualRect(calls->list()->adapter()->index(2));
  const QImage shown = table->viewport()->grab(third).toImage().convertToFormat(QImage::Format_RGB32);
  const auto *entry = dynamic_cast<const CallListEntry *>(list->chatList.at(2).get());
  ASSERT_TRUE(entry);
  CallListCell stamp;
  stamp.setAttribute(Qt::WA_DontShowOnScreen);
  stamp.setAttribute(Qt::WA_NoSystemBackground);
  stamp.resize(third.size());
  stamp.configure(*entry);
  QImage alone(shown.size(), QImage::Format_RGB32);
  alone.setDevicePixelRatio(shown.devicePixelRatio());
  alone.fill(shown.pixel(shown.width() - 2, 1));
  stamp.render(&alone, QPoint(), QRegion(), QWidget::DrawChildren);
  int64_t same = 0;
  for (int y = 0; y < shown.height(); y++)
    for (int x = 0; x < shown.width(); x++) same += shown.pixel(x, y) == alone.pixel(x, y);
  EXPECT_GE(same, int64_t(shown.width()) * shown.height() * 99 / 100);

  // A call missed while the tab shows counts until the tab is shown again.
  command(R"({"missed_calls": 1})");
  ASSERT_TRUE(pump([&] { return !widgetNamed<QWidget>(window, "callsButtonBadge")->isHidden(); }));
  EXPECT_EQ(widgetNamed<QLabel>(window, "callsButtonCount")->text(), "1");
  window.chatButtonClicked();
  window.callsButtonClicked();
  EXPECT_TRUE(pump([&] { return widgetNamed<QWidget>(window, "callsButtonBadge")->isHidden(); }));
}

}  // namespace
