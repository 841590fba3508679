#pragma once
// The panel that slides in over the call window to pick someone to add to
// the call or to hand it over to: a search for callable contacts over the
// results list, and one contact's detail (name, avatar, numbers, voice and
// video buttons). Every call it starts goes through the main call's view
// model, which opens the consultation first. A search's reply is shown
// only while no newer search was started: a slow early reply never
// replaces newer results.

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/contactoptions/ContactOption.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionDelegate.h"
#include "phone/hollin/desktop/app/models/chats/ChatModel.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsDelegate.h"
#include "phone/hollin/desktop/app/replies/NewestReply.h"
#include "phone/hollin/desktop/app/view/calling/CallScreenSeams.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/view/segues/SlideInSidebarAnimator.h"

class AddParticipantSidebarController;
class AvatarView;
class CallViewModel;
class EcapiCommand;
class OmnisearchResultsViewController;

class AddParticipantDetailViewModel : public std::enable_shared_from_this<AddParticipantDetailViewModel> {
 public:
  static std::shared_ptr<AddParticipantDetailViewModel> create(std::shared_ptr<ChatModel> model,
                                                               std::shared_ptr<CallViewModel> callViewModel);
  ~AddParticipantDetailViewModel();

  bool initialised = true;
  std::shared_ptr<ChatModel> model;
  std::shared_ptr<CallViewModel> callViewModel;
  std::shared_ptr<Avatar> avatar;
  std::string name;
  std::string convid;
  std::vector<ContactOptionDataCell> contactOptions;
  std::function<void()> view;  // the refresh of the view showing it

  void modelChanged(ChatModel::ChatProperties property);
  void updateContactOptions();
  void voiceButtonPressed();
  void videoButtonPressed();

 private:
  AddParticipantDetailViewModel(std::shared_ptr<ChatModel> model, std::shared_ptr<CallViewModel> callViewModel);
  void dialPartner(bool audioOnly, const char *function, const char *clicked, const char *failed);
};

class AddParticipantDetailController : public QWidget, public ContactOptionDelegate {
  Q_OBJECT
 public:
  explicit AddParticipantDetailController(QWidget *parent = nullptr);
  QLabel *duologueTitle;
  AvatarView *avatarBox;
  ContactOptionStackView *contactOptions;
  BoxButton *videoButton;
  BoxButton *voiceButton;
  std::shared_ptr<AddParticipantDetailViewModel> viewModel;
  QPointer<AddParticipantSidebarController> sidebarController;

  void bind();
  void clear();
  void close();
  void contactOptionClicked(ContactOption *row, QMouseEvent *event) override;
  void voicePressed();
  void videoPressed();
};

class AddParticipantSidebarController : public QWidget,
                                        public OmnisearchResultsDelegate,
                                        public PresentedViewController {
  Q_OBJECT
 public:
  // One search as the newest-reply helper sends it.
  struct Search {
    using ResponseType = std::vector<SearchResults::Result>;
    std::string text;
    CallableSearch search;
    std::optional<ResponseType> send() const { return search(text); }
    std::string action() const { return "search_callable"; }
  };

  // search: how a search reaches the core; empty: "search_callable". The
  // results' invite tip opens `inviteSheet`.
  explicit AddParticipantSidebarController(CallableSearch search = {}, QWidget *parent = nullptr,
                                           std::function<void()> inviteSheet = {});
  ~AddParticipantSidebarController() override;

  std::weak_ptr<CallViewModel> viewModel;
  QPushButton *cancelButton;
  QLabel *sidebarTitle;
  QLineEdit *searchField;
  QWidget *searchResultsView;
  QPushButton *backButton;
  OmnisearchResultsViewController *omnisearchResultsController;
  AddParticipantDetailController *detailController;
  std::function<void()> dismiss;  // set by the presenting screen

  void willPresent() override;
  void didPresent() override;
  void didDismiss() override;
  void controlTextDidChange();
  void performOmnisearch();
  void backToResultsClicked();
  void subscriptionCompleted(const std::string &convid);

  void omnisearchGlobalClicked(const SearchResults::Global &entry) override;
  void omnisearchConversationClicked(const std::string &convid) override;
  void omnisearchDialClicked(const UserNumber &dialstring, bool audioOnly) override;
  void omnisearchInfoClicked(const std::string &convid) override;
  void omnisearchTryAgain() override { performOmnisearch(); }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void startConsultation(const EcapiCommand &command, std::string picked);
  // The consultation takes the main call's kind of call.
  bool mainCallAudioOnly() const;
  CallableSearch search_;
  NewestReply<Search> searches_;
  // Subscribes for the panel: the subscriptions hold their delegates.
  class Subscriber;
  std::shared_ptr<Subscriber> subscriber_;
};
