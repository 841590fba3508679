#pragma once
// The pane beside an open group: title, avatar, description, member count
// and members, the mute switch, the privacy and, for administrators, the
// controls that edit the group (rename, add a member found by search,
// make or revoke an administrator, remove, change the privacy). It keeps
// nothing of the conversation: it shows the bound view model and asks it
// for every change but the privacy, which it sends itself. The chats tab
// makes one and binds each group's view model to it in turn.
//
// The add-member candidates float under the search field as an overlay of
// the window (in window coordinates, so the same on X11 and Wayland); the
// overlay fades while the window moves, resizes or the pane scrolls, and
// comes back under the field 0.2 s after the last of these.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/detailsidebars/DetailMemberList.h"
#include "phone/hollin/desktop/app/detailsidebars/DetailSidebarChangeTitleController.h"
#include "phone/hollin/desktop/app/detailsidebars/DetailSidebarLeaveController.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastPayloads.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsDelegate.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/replies/NewestReply.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/MenuPopup.h"

class GroupDetailSidebarController : public QWidget,
                                     public DetailMemberCellDelegate,
                                     public OmnisearchResultsDelegate {
  Q_OBJECT

 public:
  static constexpr int candidateHeight = 60;
  static constexpr size_t maxCandidates = 3;
  // The member menu pops up through the popup given; empty: it runs
  // at the point until the user chooses.
  explicit GroupDetailSidebarController(QWidget *parent = nullptr, DispatchQueue *searchWorker = nullptr,
                                        MenuPopup popupMenu = {});
  ~GroupDetailSidebarController() override;

  std::shared_ptr<GroupDetailSidebarViewModel> viewModel;
  void bindViewModel();

  std::optional<GroupDetailSidebarViewModel::Member> lastSelectedMember;

  void memberCellClicked(const GroupDetailSidebarViewModel::Member &member) override;
  void menuMessageClicked();
  void menuCallClicked();
  void menuAudioOnlyCallClicked();
  void menuToggleAdminClicked();
  void menuRemoveMemberClicked();
  void editClicked();
  void muteButtonClicked();
  void privacyOptionChanged(int index);
  void leaveGroupClicked();
  void dismissLeaveController();

  void omnisearchGlobalClicked(const SearchResults::Global &entry) override;
  void omnisearchConversationClicked(const std::string &) override {}
  void omnisearchDialClicked(const UserNumber &, bool) override {}
  void omnisearchTryAgain() override { startMemberSearch(); }

  QLabel *chatTitle() const { return chatTitle_; }
  AvatarView *avatarView() const { return avatarView_; }
  QCheckBox *notificationsToggle() const { return notificationsToggle_; }
  QScrollArea *scrollView() const { return scrollView_; }
  QMenu *optionMenu() const { return optionMenu_; }
  QPushButton *editTitleButton() const { return editTitleButton_; }
  QLabel *descriptionText() const { return descriptionText_; }
  QLabel *memberCountText() const { return memberCountText_; }
  QLineEdit *addMemberSearchField() const { return addMemberSearchField_; }
  QWidget *membersView() const { return membersView_; }
  DetailMemberList *memberTable() const { return memberTable_; }
  QAction *menuToggleAdmin() const { return menuToggleAdmin_; }
  QAction *menuRemoveMember() const { return menuRemoveMember_; }
  QPushButton *leaveGroupButton() const { return leaveGroupButton_; }
  QComboBox *privacyPicker() const { return privacyPicker_; }
  QLabel *privacyHint() const { return privacyHint_; }
  DetailSidebarLeaveController *leaveController() const { return leaveController_; }
  DetailSidebarChangeTitleController *changeTitleController() const { return changeTitleController_; }
  OmnisearchResultsViewController *omnisearchResultsController() const { return results_; }
  // Whether the candidates show (and are not faded for a move).
  bool searchPanelShown() const;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  MenuPopup popupMenu_;
  bool forThisConversation(const ChatChange &change) const;
  void membersChanged(const ChatChange &change);
  void showActivity();
  void updateAdminControls();
  void updatePrivacyControls();
  void updateMemberCount();
  void reloadMemberTable();
  void showDescription();
  void clearDetailSidebar();
  void startMemberSearch();
  void showSearchResults(const std::optional<SearchResults> &reply);
  void placeSearchPanel();
  void hideSearchFrame();
  void updateSearchFrameOriginAfter();
  void closeSearchPanel();
  void logMenu(const char *function, const char *text);
  // Built in two steps: the widgets in their places, then what they do.
  void layOut();
  void wire();

  QScrollArea *scrollView_;
  QWidget *flippedView_;
  AvatarView *avatarView_;
  QLabel *chatTitle_;
  QPushButton *editTitleButton_;
  QLabel *descriptionText_;
  QCheckBox *notificationsToggle_;
  QComboBox *privacyPicker_;
  QLabel *privacyHint_;
  QLineEdit *addMemberSearchField_;
  QLabel *memberCountText_;
  QWidget *membersView_;
  DetailMemberList *memberTable_;
  QPushButton *leaveGroupButton_;
  QMenu *optionMenu_;
  QAction *menuToggleAdmin_;
  QAction *menuRemoveMember_;
  DetailSidebarLeaveController *leaveController_;
  DetailSidebarChangeTitleController *changeTitleController_;
  QPointer<OmnisearchResultsViewController> results_;
  QPointer<QWidget> watchedWindow_;
  QTimer unhideSearchTask_;
  bool panelOpen_ = false;
  NewestReply<ContactableSearchRequest> searches_;
  std::vector<ObserverToken> bound_;
  ObserverToken signingOut_;
};
