#pragma once
// The calls tab: the search field over the list of recent calls, and a
// pane for the person of the selected call with avatar and presence, name,
// mute state, addresses (each with a menu that calls the number or writes
// to the address), voice and video call buttons, the conversation button
// and the favourite star. Becoming the current tab clears the missed-calls
// count. Main thread only.

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "phone/hollin/desktop/app/contactoptions/ContactOption.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/models/chatscreens/DuologueDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/listviews/ChatListViewModel.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchDelegate.h"
#include "phone/hollin/desktop/app/view/customviews/MultiViewContainer.h"

class AvatarView;
class BoxButton;
class ChatListController;
class DispatchQueue;
class OmnisearchViewController;
class ViewController;

class CallsHistoryTabController : public QWidget, public QZMultiViewProtocol, public OmnisearchDelegate {
  Q_OBJECT

 public:
  // `worker` sends the favourite, unhide and clear-count commands; by
  // default the global queues the commands name.
  // Mail addresses and the search's plus menu open through `links`; the
  // search's invite tip opens `inviteSheet`.
  explicit CallsHistoryTabController(QWidget *parent = nullptr, DispatchQueue *worker = nullptr,
                                     UrlOpener links = UrlOpener(), std::function<void()> inviteSheet = {});
  ~CallsHistoryTabController() override;
  // Makes the tab the window's calls page, bound to the calls list once
  // the view models are linked.
  static CallsHistoryTabController *install(ViewController &window, UrlOpener links = UrlOpener(),
                                            std::function<void()> inviteSheet = {});

  QPointer<ViewController> mainViewController;
  std::shared_ptr<ChatListViewModel> viewModel;
  void bindViewModel();
  const std::shared_ptr<DuologueDetailSidebarViewModel> &sidebarViewModel() const { return sidebarViewModel_; }
  void setSidebarViewModel(std::shared_ptr<DuologueDetailSidebarViewModel> viewModel);

  void refreshCallStubs(bool hasRows);
  void fetchSidebarViewModel(const std::string &convid);
  void reloadDetail();
  void updateFavourite();
  void updatePresence();
  void updateContactOptions();
  void favouritesPressed();
  void messagePressed();
  void handleCallMethod(bool audioOnly);
  void contactOptionClicked(ContactOption *row);
  void emailClicked();
  void videoCallViaOptionClicked();
  void voiceCallViaOptionClicked();
  QPointer<ContactOption> menuSender;

  void didAttach() override;
  QWidget *omnisearchResultsContainer() override;

  ChatListController *list() const { return list_; }
  OmnisearchViewController *omnisearchViewController() const { return omnisearch_; }
  QWidget *detailsContainer() const { return details_; }
  AvatarView *contactAvatar() const { return contactAvatar_; }
  QLabel *contactTitle() const { return contactTitle_; }
  QPushButton *contactMute() const { return contactMute_; }
  ContactOptionStackView *contactOptions() const { return contactOptions_; }
  BoxButton *voiceButton() const { return voiceBtn_; }
  BoxButton *videoButton() const { return videoBtn_; }
  BoxButton *messageButton() const { return messageBtn_; }
  BoxButton *historyButton() const { return historyBtn_; }
  BoxButton *favouritesButton() const { return favouritesBtn_; }
  const QString &favouritesImageName() const { return starName_; }
  QMenu *contactMenu() const { return contactMenu_; }
  QAction *contactMenuEmailItem() const { return emailItem_; }
  QAction *contactMenuVideoItem() const { return videoItem_; }
  QAction *contactMenuVoiceItem() const { return voiceItem_; }

 private:
  // Built in three steps: the list and the person's pane in their places,
  // their colours from the one colour table, then what they do.
  void layOut(std::function<void()> inviteSheet);
  QWidget *layOutList(std::function<void()> inviteSheet);
  void layOutPerson();
  void applyColours();
  void wire();
  class RowDelegate;
  DispatchQueue *worker_;
  UrlOpener links_;
  ChatListController *list_;
  OmnisearchViewController *omnisearch_;
  QWidget *listContainer_;
  QWidget *details_, *person_;
  AvatarView *contactAvatar_;
  QLabel *contactTitle_;
  QPushButton *contactMute_;
  ContactOptionStackView *contactOptions_;
  BoxButton *voiceBtn_, *videoBtn_, *messageBtn_, *historyBtn_, *favouritesBtn_;
  QLabel *favouritesImage_;
  QString starName_;
  QMenu *contactMenu_;
  QAction *emailItem_, *videoItem_, *voiceItem_;
  RowDelegate *rowDelegate_;
  std::shared_ptr<DuologueDetailSidebarViewModel> sidebarViewModel_;
  std::vector<ObserverToken> listObservers_, paneObservers_;
};
