#pragma once
// The chats tab, which also serves the favourites tab: in a split view the
// conversation list under the search field, the pane of the open
// conversation (a drop target for files, with the header, the meeting bar,
// the chat page and the message strip) and the conversation's detail
// sidebar. A conversation chosen in the list loads into the pane; a request
// from anywhere to show a conversation (by id, or by a user, whose
// one-to-one conversation is made first) selects it and brings the tab
// forward. Main thread only.

#include <QPointer>
#include <QSplitter>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/listviews/ChatListViewModel.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchDelegate.h"
#include "phone/hollin/desktop/app/topbar/TopbarController.h"
#include "phone/hollin/desktop/app/view/customviews/MenuPopup.h"
#include "phone/hollin/desktop/app/view/customviews/MultiViewContainer.h"

class ChatListController;
class DragView;
class DuologueDetailSidebarController;
class GroupDetailSidebarController;
class MessageEntryContainer;
class OmnisearchViewController;
class OngoingMeetingController;
class ViewController;
class WebViewContentController;
class DispatchQueue;

class ChatsTabController : public QWidget, public QZMultiViewProtocol, public OmnisearchDelegate, public TopbarChatsTab {
  Q_OBJECT

 public:
  enum class SidebarType { duologue, group };

  // `worker` makes one-to-one conversations for requests by user; by
  // default the user-initiated queue.
  // The detail sidebars pop their menus up through `sidebarMenus`; empty:
  // the menus run at the point until the user chooses.
  // The tab's links (the page, the search's plus menu, the sidebars) open
  // through `links`. The search's invite tip opens `inviteSheet`.
  explicit ChatsTabController(QWidget *parent = nullptr, DispatchQueue *worker = nullptr, MenuPopup sidebarMenus = {},
                              UrlOpener links = UrlOpener(), std::function<void()> inviteSheet = {});
  ~ChatsTabController() override;
  // Makes the tab the window's chats and favourites page and ties it to
  // the window's turns: bound to the chats list once the view models are
  // linked, to the list of whichever list tab is switched to, scrolled to
  // the top when that tab's button is chosen again, cleared at sign-out.
  static ChatsTabController *install(ViewController &window, MenuPopup sidebarMenus = {},
                                     UrlOpener links = UrlOpener(), std::function<void()> inviteSheet = {});

  QPointer<ViewController> mainViewController;
  std::weak_ptr<ChatListViewModel> viewModel;

  void bindViewModel();
  void scrollChatListToTop();
  void clearupForSignout();
  void toggleDetailSidebar() override;
  void updateChatPaneVisibility();
  void loadChat(const std::string &convid);
  void switchToChat(const ChatRequest &request);

  // The tab container's hooks.
  void didAttach() override;
  void willDetach() override;
  QWidget *omnisearchResultsContainer() override;

  TopbarController *topbarController() const { return topbar_; }
  ChatListController *chatListController() const { return chatList_; }
  WebViewContentController *webViewContentController() const { return webView_; }
  OmnisearchViewController *omnisearchViewController() const { return omnisearch_; }
  OngoingMeetingController *ongoingMeetingController() const { return meetingBar_; }
  DuologueDetailSidebarController *duologueDetailSidebarController() const { return duologueSidebar_; }
  GroupDetailSidebarController *groupDetailSidebarController() const { return groupSidebar_; }
  DragView *chatContainerView() const { return chatContainer_; }
  MessageEntryContainer *messageEntryContainer() const { return entry_; }
  QZMultiViewContainer *detailSidebarContainer() const { return sidebars_; }
  QSplitter *mainSplitView() const { return split_; }

  bool isAttached() const { return isAttached_; }
  const std::optional<std::string> &currentConvId() const { return currentConvId_; }
  bool chatPaneIsHidden() const { return chatPaneIsHidden_; }
  bool detailSidebarIsHidden() const { return detailSidebarIsHidden_; }
  // Whether the divider between the pane and the sidebar can be dragged.
  bool paneDividerEnabled() const;

 private:
  void selectAndShow(const std::string &convid);
  DispatchQueue *worker_;
  QSplitter *split_;
  ChatListController *chatList_;
  OmnisearchViewController *omnisearch_;
  DragView *chatContainer_;
  TopbarController *topbar_;
  OngoingMeetingController *meetingBar_;
  WebViewContentController *webView_;
  MessageEntryContainer *entry_;
  QZMultiViewContainer *sidebars_;
  DuologueDetailSidebarController *duologueSidebar_;
  GroupDetailSidebarController *groupSidebar_;
  bool isAttached_ = false;
  std::optional<std::string> currentConvId_;
  bool chatPaneIsHidden_ = false;
  bool detailSidebarIsHidden_ = true;
  std::vector<ObserverToken> listObservers_;
  ObserverToken switchObserver_;
  // Requests by user are numbered: only the newest one's answer switches.
  std::shared_ptr<std::atomic<uint64_t>> switchGeneration_ = std::make_shared<std::atomic<uint64_t>>(0);
};
