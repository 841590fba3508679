// The conversation tabs in real windows: the chats list's rows, selection,
// paging and empty texts; the rows' contents by unread count, missed call,
// typing and muting; the chats tab's pane, sidebar and switch requests
// (by conversation, and by user through the recording fake of the local
// API, where a later request wins); the calls tab's clearing of the
// missed-calls count once per switch; a row painted again when its
// picture arrives later; the avatar editor with a picture
// turned by its EXIF tag, checked against Pillow, and the core's refusal
// shown.

#include <QApplication>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <atomic>

#include "phone/hollin/desktop/app/callstab/CallsHistoryTabController.h"
#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"
#include "phone/hollin/desktop/app/avatareditor/AvatarEditorViewController.h"
#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/chatstab/ChatListCell.h"
#include "phone/hollin/desktop/app/chatstab/ChatListController.h"
#include "phone/hollin/desktop/app/chatstab/ChatsTabController.h"
#include "phone/hollin/desktop/app/chatstab/OngoingMeetingController.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/Colours.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/messageentry/DragView.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/jpeg_photo.h"
#include "tests/support/ui_chat_page_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"

// The web engine of the chats tab frees objects with a sized delete of a
// base type and keeps allocations in its threads to the end.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

using ListType = ChatStubsModel::ChatListType;

SearchResults::Conversation conversation(uint64_t id) {
  SearchResults::Conversation c;
  c.id = id;
  c.convid = std::to_string(id);
  c.title = "Conversation " + std::to_string(id);
  c.memberFlags = 4;
  c.lastActivity = 1700000000 - static_cast<int64_t>(id);
  c.avatar = Avatar::placeholder(5, c.convid);
  return c;
}

// A list view model fed by hand, as the core's searches would feed it.
struct List {
  explicit List(ListType type, MainWindowTab tab) {
    model = std::make_shared<ChatStubsModel>(type);
    vm = std::make_shared<ChatListViewModel>(model, tab);
    model->propertyChanged.addHandler(vm, &ChatListViewModel::modelChanged);
  }
  void show(const std::vector<uint64_t> &ids) {
    std::vector<SearchResults::Result> out;
    for (uint64_t id : ids) out.emplace_back(conversation(id));
    model->conversationStubs = out;
    model->propertyChanged.raise(ChatStubsModel::StubProperties::chatStubs);
  }
  std::shared_ptr<ChatStubsModel> model;
  std::shared_ptr<ChatListViewModel> vm;
};

std::vector<uint64_t> range(uint64_t first, size_t n) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; i++) out.push_back(first + i);
  return out;
}

// Work handed to a queue is counted and run at once.
struct CountingQueue : DispatchQueue {
  void async(DispatchWork work) override {
    count++;
    work();
  }
  int count = 0;
};

// Work runs side by side on threads of its own; each item that has run,
// with what it handed to the main queue, is counted.
struct FinishCountingQueue : DispatchQueue {
  void async(DispatchWork work) override {
    pool.async([this, work = std::move(work)] {
      work();
      finished++;
    });
  }
  WorkerPool pool{"test.switch", 2};
  std::atomic<int> finished{0};
};

// The chats tab holds the chat page: the application is the chat page's.
class ChatsTabs : public WithChatPageApp<::testing::Test> {
 protected:
  void SetUp() override {
    WithChatPageApp::SetUp();
    if (IsSkipped()) return;
    start();
  }
  static bool pump(const std::function<bool()> &done) { return UiSessionTest::pump(done); }
  static bool showExposed(QWidget &window) { return UiSessionTest::showExposed(window); }
  void start(const std::string &script = "{}") {
    fake.reset();
    fake = std::make_unique<FakeLocalApi>(script);
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  int actions(const std::string &name) {
    int n = 0;
    for (const std::string &a : fake->recorded("r['json'].get('action') if r['json'] else None"))
      if (a == "\"" + name + "\"") n++;
    return n;
  }
  static void shoot(QWidget &w, const char *name) {
    QCoreApplication::processEvents();
    QImage shot = w.screen()->grabWindow(w.winId()).toImage();
    EXPECT_FALSE(shot.isNull());
    shot.save(QString::fromStdString((UiSession::screens("chats_tab") / name).string()));
  }
  std::unique_ptr<FakeLocalApi> fake;
};

TEST_F(ChatsTabs, ChatListSelectionPagingAndEmptyTexts) {
  UiLogCapture log;
  List chats(ListType::chats, MainWindowTab::chats);
  ChatListController list;
  list.resize(320, 480);
  list.signedIn = [] { return true; };
  chats.show(range(100, 50));
  list.viewModel = chats.vm;
  list.viewModelChanged();
  ASSERT_TRUE(showExposed(list));
  // No current id: row 0 is chosen and becomes the view model's.
  EXPECT_TRUE(list.table()->isVisible());
  EXPECT_EQ(chats.vm->currentId(), 100u);
  EXPECT_EQ(list.noEntriesTextMajor()->text(), l10n::localized("chats_empty_title"));
  shoot(list, "chats_list.png");

  // A click chooses; a new list that moves the row keeps it chosen.
  const QRect at = list.table()->visualRect(list.adapter()->index(3));
  QTest::mouseClick(list.table()->viewport(), Qt::LeftButton, {}, at.center());
  ASSERT_TRUE(pump([&] { return chats.vm->currentId() == 103u; }));
  std::vector<uint64_t> moved = range(100, 50);
  std::rotate(moved.begin(), moved.begin() + 3, moved.begin() + 4);
  chats.show(moved);
  EXPECT_EQ(list.table()->currentIndex().row(), 0);
  EXPECT_EQ(chats.vm->currentId(), 103u);

  // The chosen conversation gone: nothing selected, the id kept.
  chats.show(range(200, 50));
  EXPECT_TRUE(list.table()->selectionModel()->selectedIndexes().isEmpty());
  EXPECT_EQ(chats.vm->currentId(), 103u);
  // Ids that are no number, and lists other than chats, select nothing.
  list.selectChat(QString("12x"), true);
  list.selectChat(QString("-5"), true);
  EXPECT_EQ(chats.vm->currentId(), 103u);
  list.selectChat(QString("210"), true);
  EXPECT_EQ(chats.vm->currentId(), 210u);
  EXPECT_EQ(list.table()->currentIndex().row(), 10);

  // The bottom of a full page asks for the next one.
  list.table()->scrollToBottom();
  QCoreApplication::processEvents();
  list.table()->verticalScrollBar()->setValue(list.table()->verticalScrollBar()->maximum());
  ASSERT_TRUE(pump([&] { return log.text().find("Increasing number of visible chats from 50 to 100") != std::string::npos; }))
      << log.text();
  EXPECT_NE(log.text().find("Reached the bottom of chat list. Asking for more chats..."), std::string::npos);

  // Empty: hidden, and the current id cleared because it was shown.
  chats.show({});
  EXPECT_FALSE(list.table()->isVisible());
  EXPECT_FALSE(chats.vm->currentId());
  shoot(list, "chats_list_empty.png");
}

TEST_F(ChatsTabs, FavouritesNeverPageAndKeepTheirTexts) {
  UiLogCapture log;
  List favourites(ListType::favourites, MainWindowTab::favourites);
  ChatListController list;
  list.resize(320, 300);
  favourites.show(range(1, 50));
  list.viewModel = favourites.vm;
  list.viewModelChanged();
  ASSERT_TRUE(showExposed(list));
  EXPECT_EQ(list.noEntriesTextMajor()->text(), l10n::localized("favorites_empty_title"));
  list.table()->scrollToBottom();
  list.table()->verticalScrollBar()->setValue(list.table()->verticalScrollBar()->maximum());
  QCoreApplication::processEvents();
  EXPECT_EQ(log.text().find("Reached the bottom of chat list"), std::string::npos);
  // Only the chats list selects on a switch request.
  list.selectChat(QString("7"), true);
  EXPECT_EQ(favourites.vm->currentId(), 1u);
}

// The rows share one drawing stamp, which observes only the avatar it drew
// last: a picture arriving for an earlier row must still reach the screen.
TEST_F(ChatsTabs, ARowIsPaintedAgainWhenItsPictureArrives) {
  const std::string target = "UID-chatstab-late-picture";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("late.png").toStdString();
  QImage red(64, 64, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(QString::fromStdString(path)));
  AvatarCache::shared().store(target, std::nullopt);

  List chats(ListType::chats, MainWindowTab::chats);
  std::vector<SearchResults::Result> rows;
  for (uint64_t id : range(1, 3)) rows.emplace_back(conversation(id));
  std::shared_ptr<Avatar> late = Avatar::create(0, 0x0000ff, std::string("LP"), target);
  std::get<SearchResults::Conversation>(rows[0]).avatar = late;
  chats.model->conversationStubs = rows;
  chats.model->propertyChanged.raise(ChatStubsModel::StubProperties::chatStubs);
  ChatListController list;
  list.resize(320, 300);
  list.signedIn = [] { return true; };
  list.viewModel = chats.vm;
  list.viewModelChanged();
  ASSERT_TRUE(showExposed(list));

  // Inside the first row's circle, above its initials, as the X server
  // holds it: only a paint changes it.
  const QPoint dot = list.table()->viewport()->mapTo(&list, QPoint(ChatListCell::avatarSize / 2 + 10, 14));
  auto onScreen = [&] { return list.screen()->grabWindow(list.winId()).toImage().pixelColor(dot); };
  ASSERT_TRUE(pump([&] { return onScreen() == QColor(0, 0, 255); })) << onScreen().name().toStdString();

  AvatarCache::shared().store(target, AvatarDetails{path});
  late->refresh();
  EXPECT_TRUE(pump([&] { return onScreen() == QColor(255, 0, 0); })) << onScreen().name().toStdString();
  shoot(list, "chats_list_late_picture.png");
  AvatarCache::shared().store(target, std::nullopt);
}

TEST_F(ChatsTabs, RowContents) {
  struct Case {
    const char *what;
    int64_t unread;
    bool missed, muted, typing;
    uint32_t type;
    int64_t typingCount;
    std::optional<std::string> typingName;
    bool badge;
    QColor colour;
    QString secondLine;
  };
  const QColor grey(Qt::gray);
  const Case cases[] = {
      {"nothing unread", 0, true, false, false, 0, 0, {}, false, grey, "last words"},
      {"three and a missed call", 3, true, false, false, 0, 0, {}, true, Colours::alertRed(), "last words"},
      {"many, no cap, a group", 1234, false, true, false, 1, 0, {}, true, Colours::accentBlue(), "Ann: last words"},
      {"duologue typing", 0, false, false, true, 0, 1, std::string("Bo"), false, grey, "Typing…"},
      {"group, one typing", 0, false, false, true, 1, 1, std::string("Bo"), false, grey, "Bo is typing…"},
      {"group, someone typing", 0, false, false, true, 1, 1, std::nullopt, false, grey, "Someone is typing…"},
      {"group, three typing", 0, false, false, true, 1, 3, std::string("Bo"), false, grey, "Typing…"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SearchResults::Conversation r = conversation(9);
    r.type = c.type;
    r.unreadMessages = c.unread;
    r.flags = (c.muted ? 8u : 0u) | (c.missed ? 32u : 0u);
    r.typing = c.typing;
    r.typingCount = c.typingCount;
    r.typingName = c.typingName;
    r.imPresence = 2;
    SearchResults::Conversation::MessagePreview p;
    p.type = 0;
    p.stringPayload = SearchResults::Conversation::MessagePreview::StringPayload{3, "last\nwords"};
    p.members[3] = {"Ann Lee", "Ann", "Lee", 0};
    r.preview = p;
    const ChatListEntry entry(r);
    const ChatListCellContent cell = ChatListCell::configure(entry, 44);
    EXPECT_EQ(cell.badgeShown, c.badge);
    if (c.badge) {
      EXPECT_EQ(cell.badgeColour, c.colour);
    }
    EXPECT_EQ(cell.timestampColour, c.colour);
    EXPECT_EQ(cell.unreadText, QString::number(c.unread));
    EXPECT_EQ(cell.mutedShown, c.muted);
    EXPECT_EQ(cell.secondLine.toStdString(), c.secondLine.toStdString());
    EXPECT_EQ(cell.typingShown, c.typing);
    if (c.typing) {
      EXPECT_EQ(cell.secondLineColour, Colours::accentBlue());
    }
    EXPECT_EQ(cell.presenceImage, QString("presenceOnline"));
    EXPECT_EQ(ChatListCell::configure(entry, 45).presenceImage, QString("presenceOnlineLarge"));
  }
}

TEST_F(ChatsTabs, ChatsTabPaneSidebarAndSwitchRequests) {
  UiLogCapture log;
  start(R"({"actions": {"im_create_duologue": [{"body": "\"301\"", "delay": 1.5}, {"body": "\"302\""}]}})");
  List chats(ListType::chats, MainWindowTab::chats);
  FinishCountingQueue switches;
  ChatsTabController tab(nullptr, &switches);
  tab.resize(1100, 640);
  chats.show({});
  tab.viewModel = chats.vm;
  tab.bindViewModel();
  ASSERT_TRUE(showExposed(tab));
  tab.didAttach();
  // Empty: no pane, no sidebar, the divider held.
  EXPECT_TRUE(tab.chatContainerView()->isHidden());
  EXPECT_TRUE(tab.detailSidebarContainer()->isHidden());
  EXPECT_TRUE(tab.chatPaneIsHidden());
  EXPECT_FALSE(tab.paneDividerEnabled());
  shoot(tab, "chats_tab_empty.png");

  chats.show(range(300, 10));
  EXPECT_FALSE(tab.chatContainerView()->isHidden());
  EXPECT_TRUE(tab.detailSidebarContainer()->isHidden());
  EXPECT_TRUE(tab.paneDividerEnabled());
  tab.toggleDetailSidebar();
  EXPECT_FALSE(tab.detailSidebarContainer()->isHidden());
  EXPECT_FALSE(tab.detailSidebarIsHidden());
  // An emptied list resets the sidebar choice to hidden.
  chats.show({});
  EXPECT_TRUE(tab.detailSidebarIsHidden());
  chats.show(range(300, 10));
  EXPECT_TRUE(tab.detailSidebarContainer()->isHidden());

  // By conversation: selected at once, nothing asked of the core.
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = "305", .uid = "u-1"});
  EXPECT_EQ(chats.vm->currentId(), 305u);
  // By user, twice: the first answer comes late and is dropped.
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.uid = "u-slow"});
  // The fake answers in the order it was asked: the slow answer is the first's.
  ASSERT_TRUE(ui_pump([&] { return actions("im_create_duologue") == 1; }, test_wait_limit, std::chrono::milliseconds(50)));
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.uid = "u-fast"});
  ASSERT_TRUE(pump([&] { return chats.vm->currentId() == 302u; }));
  // Both answers are in, and the main queue has run what they handed it.
  ASSERT_TRUE(pump([&] { return switches.finished == 2; }));
  bool handled = false;
  MainQueue::shared().async([&] { handled = true; });
  ASSERT_TRUE(pump([&] { return handled; }));
  EXPECT_EQ(chats.vm->currentId(), 302u);
  EXPECT_EQ(actions("im_create_duologue"), 2);
  EXPECT_NE(log.text().find("Resolved u-fast to 302. Attempting to transition chats..."), std::string::npos);
  EXPECT_EQ(log.text().find("Resolved u-slow"), std::string::npos);
  // Neither key: an error line.
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{});
  EXPECT_NE(log.text().find("Failed to switch chats."), std::string::npos);
  // A chosen conversation without its view models loads nothing.
  broadcastFrom(chats.vm.get(), Broadcasts::chatChanged(), ChatChoice{.convid = "305"});
  EXPECT_FALSE(tab.currentConvId());
  shoot(tab, "chats_tab.png");

  // Sign-out stops the page and forgets the loaded conversation.
  tab.clearupForSignout();
  EXPECT_FALSE(tab.chatListController()->initialised());
  EXPECT_NE(log.text().find("Halting script- navigating to about:blank"), std::string::npos);
}

TEST_F(ChatsTabs, ARequestFromTheFavouritesOpensTheConversationInTheChatsList) {
  List chats(ListType::chats, MainWindowTab::chats), favourites(ListType::favourites, MainWindowTab::favourites);
  chats.show(range(500, 5));
  favourites.show({502});
  ViewController::Seams seams;
  seams.storeSetting = [](uint32_t, uint32_t) {};
  seams.readSetting = [](uint32_t) { return std::optional<std::string>(); };
  ViewController window(seams);
  auto *tab = new ChatsTabController;
  tab->mainViewController = &window;
  // What the window's own hooks do, with these lists.
  ViewController::TabHooks hooks;
  hooks.listTabShown = [&](ViewController::Tab shown) {
    tab->viewModel = shown == ViewController::Tab::favourites ? favourites.vm : chats.vm;
    tab->bindViewModel();
  };
  window.tabHooks.push_back(hooks);
  window.setTabPage(ViewController::Tab::chats, tab);
  window.resize(1200, 700);
  ASSERT_TRUE(showExposed(window));
  window.switchTo(ViewController::Tab::favourites);
  EXPECT_EQ(tab->chatListController()->viewModel.lock(), favourites.vm);
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = "504"});
  EXPECT_EQ(window.currentTab(), ViewController::Tab::chats);
  EXPECT_EQ(tab->chatListController()->viewModel.lock(), chats.vm);
  EXPECT_EQ(chats.vm->currentId(), 504u);
  EXPECT_EQ(tab->chatListController()->table()->currentIndex().row(), 4);
}

TEST_F(ChatsTabs, CallsTabClearsTheCountOncePerSwitch) {
  CountingQueue queue;
  QZMultiViewContainer container;
  container.resize(900, 600);
  auto *calls = new CallsHistoryTabController(nullptr, &queue);
  container.addViewController("other", new QWidget);
  container.addViewController("calls", calls);
  container.setViewController(QString("other"));
  ASSERT_TRUE(showExposed(container));
  container.setViewController(QString("calls"));
  EXPECT_EQ(queue.count, 1);
  container.setViewController(QString("calls"));
  EXPECT_EQ(queue.count, 1);
  container.setViewController(QString("other"));
  EXPECT_EQ(queue.count, 1);
  container.setViewController(QString("calls"));
  EXPECT_EQ(queue.count, 2);
  EXPECT_EQ(actions("im_search_clear_calls_count"), 2);
  // Without a person in the pane the buttons only log.
  UiLogCapture log;
  calls->favouritesPressed();
  calls->handleCallMethod(true);
  calls->messagePressed();
  EXPECT_NE(log.text().find("Sidebar view model doesn't exist"), std::string::npos);
  EXPECT_NE(log.text().find("Duologue sidebar call failed: Couldn't get peer index"), std::string::npos);
  EXPECT_EQ(queue.count, 2);
  shoot(container, "calls_tab.png");
}

TEST_F(ChatsTabs, MeetingBarFollowsTheGroupsMeeting) {
  UiLogCapture log;
  auto group = std::make_shared<GroupTopbarViewModel>(ChatModel::create("2"));
  group->conferenceDn = "4000777";
  group->conferenceId = 777;
  group->setHasActiveMeeting(true);
  QWidget window;
  window.resize(600, 200);
  auto *column = new QVBoxLayout(&window);
  OngoingMeetingController *bar = new OngoingMeetingController(&window);
  column->addWidget(bar);
  column->addStretch();
  ASSERT_TRUE(showExposed(window));
  EXPECT_EQ(bar->barHeight(), 0);

  bar->viewModel = group;
  bar->bindViewModel();
  EXPECT_EQ(bar->barHeight(), 57);
  EXPECT_TRUE(bar->barVisible());
  EXPECT_EQ(bar->dialText()->text(), "To join from a meeting room, dial 4000777");
  shoot(window, "meeting_bar.png");
  QTest::mouseClick(bar->ongoingMeetingDropdownButton(), Qt::LeftButton);
  EXPECT_EQ(bar->barHeight(), 105);
  shoot(window, "meeting_bar_expanded.png");
  // Still running while expanded: back to 57 with the button still on.
  group->setHasActiveMeeting(true);
  EXPECT_EQ(bar->barHeight(), 57);
  EXPECT_TRUE(bar->ongoingMeetingDropdownButton()->isChecked());
  QTest::mouseClick(bar->ongoingMeetingDropdownButton(), Qt::LeftButton);
  EXPECT_EQ(bar->barHeight(), 57);
  EXPECT_FALSE(bar->ongoingMeetingDropdownButton()->isChecked());
  QTest::mouseClick(bar->ongoingMeetingDropdownButton(), Qt::LeftButton);
  EXPECT_EQ(bar->barHeight(), 105);

  // Join calls the meeting by its id, with video.
  bar->ongoingMeetingJoin()->action();
  EXPECT_NE(log.text().find("Calling 777 via Conference ID"), std::string::npos);

  // The meeting ends: hidden, the button off; it starts again: shown.
  group->setHasActiveMeeting(false);
  EXPECT_EQ(bar->barHeight(), 0);
  EXPECT_FALSE(bar->ongoingMeetingDropdownButton()->isChecked());
  QTest::mouseClick(bar->ongoingMeetingDropdownButton(), Qt::LeftButton);
  EXPECT_EQ(bar->barHeight(), 0);
  group->setHasActiveMeeting(true);
  EXPECT_EQ(bar->barHeight(), 57);

  // A duologue: hidden, and the group's changes no longer reach the bar.
  bar->viewModel.reset();
  bar->bindViewModel();
  EXPECT_EQ(bar->barHeight(), 0);
  group->setHasActiveMeeting(true);
  EXPECT_EQ(bar->barHeight(), 0);
}

struct RecordingDelegate : AvatarEditorDelegate {
  void avatarEditorDidAccept(const QString &path, const CropRect &crop) override {
    paths.push_back(path);
    crops.push_back(crop);
  }
  std::vector<QString> paths;
  std::vector<CropRect> crops;
};

TEST_F(ChatsTabs, AvatarEditorCropsTheUprightPicture) {
  temp_dir dir("avatar_");
  // Stored 600 wide and 300 high, turned a quarter by its tag: 300 by 600 upright.
  jpeg_photo_options turned;
  turned.orientation = 6;
  const std::string path = jpeg_photo_make(dir.path, "turned", 600, 300, turned);
  if (path.empty()) GTEST_SKIP() << "cjpeg or exiftool missing";
  const jpeg_photo_readback pillow = jpeg_photo_read(path);
  ASSERT_TRUE(pillow.ok);
  ASSERT_EQ(pillow.upright_width, 300);
  ASSERT_EQ(pillow.upright_height, 600);

  QWidget owner;
  owner.resize(500, 560);
  ASSERT_TRUE(showExposed(owner));
  AvatarEditorViewController editor(&owner);
  RecordingDelegate delegate;
  editor.delegate = &delegate;
  std::optional<bool> opened;
  editor.openPicture(QString::fromStdString(path), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(pump([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  EXPECT_EQ(editor.image.size(), QSize(pillow.upright_width, pillow.upright_height));
  EXPECT_EQ(editor.imageFrame(), QRectF(50, -100, 300, 600));
  EXPECT_EQ(editor.zoomSlider()->minimum(), editor.zoomSlider()->value());
  // Unmoved: the middle square of the upright picture.
  EXPECT_EQ(editor.currentCrop().y, 150);
  EXPECT_EQ(editor.currentCrop().width, 300);

  // Zoom 2 and a drag with the mouse.
  editor.zoomSlider()->setValue(200);
  EXPECT_EQ(editor.imageFrame().size(), QSizeF(600, 1200));
  QWidget *stage = editor.stagingView();
  QTest::mousePress(stage, Qt::LeftButton, {}, QPoint(200, 200));
  QMouseEvent drag(QEvent::MouseMove, QPointF(237, 171), stage->mapToGlobal(QPointF(237, 171)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(stage, &drag);
  QTest::mouseRelease(stage, Qt::LeftButton, {}, QPoint(237, 171));
  EXPECT_EQ(editor.imageFrame().topLeft(), QPointF(-100 + 37, -400 - 29));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor, 5000));
  editor.grab().save(QString::fromStdString((UiSession::screens("chats_tab") / "avatar_editor.png").string()));
  editor.acceptPressed();
  ASSERT_EQ(delegate.crops.size(), 1u);
  const CropRect crop = delegate.crops[0];
  EXPECT_EQ(delegate.paths[0], QString::fromStdString(path));
  EXPECT_EQ(crop.width, crop.height);
  EXPECT_EQ(crop.width, 150);
  for (double v : {crop.x, crop.y, crop.width}) EXPECT_EQ(v, std::round(v));
  EXPECT_GE(crop.x, 0);
  EXPECT_GE(crop.y, 0);
  EXPECT_LE(crop.x + crop.width, 300);
  EXPECT_LE(crop.y + crop.height, 600);
  EXPECT_EQ(crop.x, std::round((50 - (-63)) * 0.5));
  EXPECT_EQ(crop.y, std::round((50 - (-429)) * 0.5));

  // A file that is no JPEG by its content opens nothing.
  const std::string fake = dir.path + "/fake.jpg";
  std::ofstream(fake) << "GIF89a not a jpeg";
  opened.reset();
  editor.openPicture(QString::fromStdString(fake), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(pump([&] { return opened.has_value(); }));
  EXPECT_FALSE(*opened);
}

TEST_F(ChatsTabs, AvatarRefusalIsShown) {
  start(R"({"actions": {"account_set_avatar": [{"status": 400, "body": "{\"error_code\": 8, \"error_message\": \"bad crop\"}"}]}})");
  CountingQueue queue;
  AccountAvatarSetter setter(&queue);
  std::vector<QString> shown;
  setter.showRefusal = [&](const QString &message) { shown.push_back(message); };
  setter.avatarEditorDidAccept("/nowhere/a.jpg", CropRect{1, 2, 30, 30});
  ASSERT_TRUE(pump([&] { return !shown.empty(); }));
  EXPECT_EQ(shown[0], l10n::localized("avatarEditor_failed"));
  const std::vector<std::string> crops = fake->recorded("r['json'].get('crop') if r['json'] else None");
  ASSERT_EQ(crops.size(), 1u);
  EXPECT_EQ(crops[0], R"({"h": 30, "w": 30, "x": 1, "y": 2})");
}

}  // namespace
