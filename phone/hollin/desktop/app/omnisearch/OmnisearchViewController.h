#pragma once
// The search field above the chats and calls lists. Typing searches the
// directory, the conversations and dial strings through the core and lays
// the results list over the host's list; the arrow keys move the list's
// highlight, Return chooses it, and a choice opens the person's or the
// group's conversation or places a call. Leaving the field, emptying it or
// choosing a result clears the search. Every change of the text starts a
// search; only the answer to the newest is shown.

#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/about/AboutMenuController.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchDelegate.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/replies/NewestReply.h"

// One search of the host's, as the newest-reply helper sends it.
struct OmnisearchSearch {
  using ResponseType = std::vector<SearchResults::Result>;
  OmnisearchDelegate::Search search;
  std::string text;
  std::optional<ResponseType> send() const { return search(text); }
  std::string action() const { return "search_omni"; }
};


class SubscriptionsViewModel;

// What a test replaces in the field and the sheets its menu opens.
struct OmnisearchSeams {
  // Runs the searches; none: the user-interactive queue.
  DispatchQueue *worker = nullptr;
  // The new-group sheet's beep of a cut text; empty: the desktop's.
  std::function<void()> newGroupBeep;
  // Where the plus menu's conferences page opens; the desktop unless given.
  UrlOpener links;
  // What the results' invite tip opens; none: the tip does nothing.
  std::function<void()> inviteSheet;
};

class QVBoxLayout;

class OmnisearchViewController : public QWidget, public OmnisearchResultsDelegate {
  Q_OBJECT

 public:
  explicit OmnisearchViewController(QWidget *parent = nullptr, OmnisearchSeams seams = {});
  ~OmnisearchViewController() override;

  QLineEdit *searchField() const { return searchField_; }
  // Set by the host.
  OmnisearchDelegate *delegate = nullptr;
  // Made with the controller and ended with it, wherever it lies.
  OmnisearchResultsViewController *resultsController() const { return resultsController_; }
  // The results lie over the host's list.
  bool searching() const;

  void focusOmnisearchField();
  void clearSearch();
  void performOmnisearch();

  void omnisearchGlobalClicked(const SearchResults::Global &entry) override;
  void omnisearchConversationClicked(const std::string &convid) override;
  void omnisearchDialClicked(const UserNumber &dialstring, bool audioOnly) override;
  void omnisearchTryAgain() override;

  // The plus button beside the field and its menu: a new chat, the public
  // groups, a new group, the meeting-management page and an invitation.
  // The sheets open window-modal over the host's window.
  QToolButton *plusButton() const { return plusButton_; }
  QMenu *actionMenu() const { return actionMenu_; }
  // Set by the host: where the new-group sheet finds the conversations.
  std::function<std::shared_ptr<SubscriptionsViewModel>()> subscriptionsViewModel;
  void plusButtonClicked();
  void newChatClicked();
  void publicGroupClicked();
  void newGroupClicked();
  void newMeetingClicked();
  void inviteClicked();
  // The one-time hint beside the plus button, while it is shown.
  PlusMenuHintController *plusMenuHint() const { return hint_; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void showEvent(QShowEvent *event) override;

 private:
  std::function<void()> newGroupBeep_;
  UrlOpener links_;
  void controlTextDidChange();
  void controlTextDidEndEditing();

  QLineEdit *searchField_;
  QPointer<OmnisearchResultsViewController> resultsController_;
  QPointer<QObject> pinned_;
  void makePlusMenu();
  void viewWillAppear();
  QToolButton *plusButton_ = nullptr;
  QMenu *actionMenu_ = nullptr;
  QPointer<PlusMenuHintController> hint_;
  QVBoxLayout *column_;
  bool hintAsked_ = false;
  NewestReply<OmnisearchSearch> searches_;
};
