#pragma once
// The pane beside an open one-to-one conversation: the partner's name and
// avatar with presence, the mute switch, the favourite star and the
// partner's contact options, each opening a menu that writes an e-mail to
// the address or calls the number. It shows the bound view model and
// follows its broadcasts; the chats tab binds each duologue's in turn.

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/contactoptions/ContactOption.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/models/chatscreens/DuologueDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/view/customviews/MenuPopup.h"

// The mail link for an address the service sent: the whole address
// percent-encoded with the characters a URL host may hold, so that no
// "?", "#", "/" or "%" reaches the mail program as a header or a path.
// None unless the address has exactly one "@" with text on both sides.
std::optional<QUrl> mailtoUrlFor(const QString &address);

class DuologueDetailSidebarController : public QWidget {
  Q_OBJECT

 public:
  // The contact menu pops up through the popup given; empty: it runs
  // at the point until the user chooses.
  // The contact's mail address opens through `links`.
  explicit DuologueDetailSidebarController(MenuPopup popupMenu = {}, UrlOpener links = UrlOpener(),
                                           QWidget *parent = nullptr);

  std::shared_ptr<DuologueDetailSidebarViewModel> viewModel;
  void bindViewModel();

  QPointer<ContactOption> menuSender;

  void contactOptionClicked(ContactOption *row);
  void videoCallViaOptionClicked();
  void voiceCallViaOptionClicked();
  void emailClicked();
  void toggleFavourite();
  void muteClicked();

  QLabel *duologueTitle() const { return duologueTitle_; }
  AvatarView *avatarView() const { return avatarView_; }
  QCheckBox *notificationsToggle() const { return notificationsToggle_; }
  ContactOptionStackView *contactOptions() const { return contactOptions_; }
  QMenu *contactMenu() const { return contactMenu_; }
  QAction *contactMenuEmailItem() const { return emailItem_; }
  QAction *contactMenuVideoItem() const { return videoItem_; }
  QAction *contactMenuVoiceItem() const { return voiceItem_; }
  BoxButton *favouritesButton() const { return favouritesButton_; }
  QLabel *favouritesStar() const { return favouritesStar_; }
  // The star's asset name now shown.
  QString starName() const { return starName_; }

 private:
  MenuPopup popupMenu_;
  UrlOpener links_;
  // Rows ask their delegate, held weakly as a QObject.
  class RowDelegate;
  void updatePresence();
  void updateFavourite();
  void updateContactOptions();
  void call(bool audioOnly);

  QLabel *duologueTitle_;
  AvatarView *avatarView_;
  QCheckBox *notificationsToggle_;
  BoxButton *favouritesButton_;
  QLabel *favouritesStar_;
  ContactOptionStackView *contactOptions_;
  QMenu *contactMenu_;
  QAction *emailItem_;
  QAction *videoItem_;
  QAction *voiceItem_;
  RowDelegate *rowDelegate_;
  QString starName_;
  std::vector<ObserverToken> bound_;
};
