#pragma once
// The account tab: who is signed in (avatar with presence, name, numbers),
// the storage panel of a guest or an organisation member, and the account's
// services: invite, account management, audio and video settings, chat
// wallpaper, voicemail greeting, support, feedback and sign-out. A click on
// the avatar chooses a JPEG picture, crops it and makes it the avatar.
// Everything shown comes from the application view model; it refreshes on
// "accountChanged", when the view model is set and when the tab is shown.
// Commands leave from worker threads; addresses from the service open only
// through the service rule of the URL opener. Main thread only.

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "phone/hollin/desktop/app/account/StoragePanels.h"
#include "phone/hollin/desktop/app/avatareditor/AvatarEditorViewController.h"
#include "phone/hollin/desktop/app/contactoptions/ContactOption.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/view/customviews/MultiViewContainer.h"

// What the tab asks of the application beside its view model.
struct AccountServices {
  std::function<void()> showPreferences;
  std::function<void()> showSupport;
  std::function<void()> sendFeedback;
  // The file to make the avatar; none when the user cancelled. Empty: the
  // file dialog.
  std::function<QString(QWidget *)> chooseAvatarFile;
  // The sign-out question; true: sign out. Empty: the alert.
  std::function<bool()> confirmSignOut;
  // Where the tab's pages open; the desktop unless given.
  UrlOpener links;
};

class AccountTabController : public QWidget, public QZMultiViewProtocol {
  Q_OBJECT

 public:
  explicit AccountTabController(AccountServices services = {}, QWidget *parent = nullptr);
  ~AccountTabController() override;

  // The main window's content; sheets are shown over its window.
  QPointer<QWidget> mainViewController;
  std::shared_ptr<ApplicationViewModel> viewModel;

  void accountChanged();
  void refreshContent() override { accountChanged(); }
  void signOutClicked();
  void avatarButtonPressed();
  void inviteClicked();
  void accountManagementClicked();
  void avSettingsClicked();
  void chatWallpaperClicked();
  void voicemailClicked();
  void supportClicked();
  void sendFeedbackClicked();
  // Reads a chosen file and opens the editor (with no picture when the
  // file is no readable JPEG picture).
  void editAvatar(const QString &path);

  QWidget *storageInfoContainer() const { return storageInfoContainer_; }
  AvatarView *avatar() const { return avatar_; }
  BoxButton *avatarButton() const { return avatarButton_; }
  QLabel *username() const { return username_; }
  ContactOptionStackView *contactOptions() const { return contactOptions_; }
  BoxButton *inviteButton() const { return inviteButton_; }
  BoxButton *accountManagementButton() const { return accountManagementButton_; }
  BoxButton *avSettingsButton() const { return avSettingsButton_; }
  BoxButton *chatWallpaperButton() const { return chatWallpaperButton_; }
  BoxButton *voicemailButton() const { return voicemailButton_; }
  BoxButton *supportButton() const { return supportButton_; }
  BoxButton *sendFeedbackButton() const { return sendFeedbackButton_; }
  QPushButton *signOutButton() const { return signOutButton_; }
  QWidget *storageController() const { return storageController_; }
  AvatarEditorViewController *avatarEditor() const { return avatarEditor_; }
  QWidget *wallpaperPopover() const { return wallpaperPopover_; }
  QWidget *inviteSheet() const { return inviteSheet_; }

 private:
  BoxButton *serviceButton(const char *name, const char *key);

  AccountServices services_;

  QWidget *storageInfoContainer_;
  BoxButton *avatarButton_;
  AvatarView *avatar_;
  QLabel *username_;
  ContactOptionStackView *contactOptions_;
  BoxButton *inviteButton_, *accountManagementButton_, *avSettingsButton_, *chatWallpaperButton_, *voicemailButton_,
      *supportButton_, *sendFeedbackButton_;
  QPushButton *signOutButton_;
  QPointer<QWidget> storageController_;
  AvatarEditorViewController *avatarEditor_;
  // Sends the accepted crop off the GUI thread and shows a refusal.
  AccountAvatarSetter avatarSetter_;
  QPointer<QWidget> wallpaperPopover_;
  QPointer<QWidget> inviteSheet_;
  ObserverToken accountToken_;
};
