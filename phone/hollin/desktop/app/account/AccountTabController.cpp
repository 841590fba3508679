/*
 * Builds the widgets of the tab once, in the constructor, and refills them from viewModel in
 * accountChanged(), which runs on the broadcast or on a direct call. Nothing is filled in until a
 * view model is set, so the owner sets viewModel first and then calls accountChanged(). Click
 * handlers either call a function from services_, open a popup, sheet or editor, or send a command
 * from a worker queue. The storage panel is the one part that is replaced on a refresh instead of
 * updated in place.
 */
#include "phone/hollin/desktop/app/account/AccountTabController.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/invite/InviteViewController.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/webview/WallpaperSelection.h"

namespace {

// Gives an empty string on cancel, which avatarButtonPressed() takes as "do nothing". The MIME
// filter only narrows what the dialog lists; the content of the file is checked later, when the
// editor reads it.
QString chooseJpeg(QWidget *parent) {
  QFileDialog dialog(parent, QStringLiteral("Attach a file"));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setDirectory(QDir::homePath());
  dialog.setMimeTypeFilters({QStringLiteral("image/jpeg")});
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().front();
}

}  // namespace

// Members are initialised in the order the header declares them. avatar_ takes avatarButton_ as
// its parent, so avatarButton_ has to stay declared before it.
AccountTabController::AccountTabController(AccountServices services, QWidget *parent)
    : QWidget(parent),
      services_(std::move(services)),
      storageInfoContainer_(new QWidget(this)),
      avatarButton_(new BoxButton(this)),
      avatar_(new AvatarView(avatarButton_)),
      username_(new QLabel(this)),
      contactOptions_(new ContactOptionStackView(this)),
      signOutButton_(new QPushButton(l10n::localized(QStringLiteral("account_signOut_button")), this)),
      avatarEditor_(new AvatarEditorViewController(this)) {
  setObjectName(QStringLiteral("AccountTabController"));
  // Only these two callbacks get a default. The other ones may stay empty, and their click
  // handlers test them before the call.
  if (!services_.chooseAvatarFile) services_.chooseAvatarFile = chooseJpeg;
  if (!services_.confirmSignOut) services_.confirmSignOut = askSignOut;
  auto *outer = new QHBoxLayout(this);
  auto *column = new QVBoxLayout();
  // The stretches 1, 3 and 1 give the column about three fifths of the width: in a tab 1000 pixels
  // wide, some 600.
  outer->addStretch(1);
  outer->addLayout(column, 3);
  outer->addStretch(1);

  avatarButton_->setObjectName(QStringLiteral("avatarButton"));
  avatarButton_->setFixedSize(72, 72);
  avatar_->setObjectName(QStringLiteral("avatar"));
  avatar_->setGeometry(0, 0, 72, 72);
  // The avatar covers the whole 72 by 72 button, so without this it would take the clicks meant
  // for the button.
  avatar_->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(avatarButton_, 0, Qt::AlignHCenter);
  username_->setObjectName(QStringLiteral("username"));
  // QLabel guesses the format by default, so a display name holding tags would be rendered as
  // markup.
  username_->setTextFormat(Qt::PlainText);
  username_->setAlignment(Qt::AlignHCenter);
  QFont big = username_->font();
  big.setBold(true);
  // Scales the platform's own font size instead of fixing one: 10 points become 13.
  big.setPointSizeF(big.pointSizeF() * 1.3);
  username_->setFont(big);
  column->addWidget(username_);
  column->addWidget(contactOptions_);
  storageInfoContainer_->setObjectName(QStringLiteral("storageInfoContainer"));
  // The constructor installs the layout on the container, which then owns it; accountChanged()
  // reaches it again through layout().
  new QVBoxLayout(storageInfoContainer_);
  storageInfoContainer_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(storageInfoContainer_);

  inviteButton_ = serviceButton("inviteButton", "account_invite_button");
  accountManagementButton_ = serviceButton("accountManagementButton", "account_manage_button");
  avSettingsButton_ = serviceButton("avSettingsButton", "account_av_settings_button");
  chatWallpaperButton_ = serviceButton("chatWallpaperButton", "account_wallpaper_button");
  voicemailButton_ = serviceButton("voicemailButton", "account_voicemail_button");
  supportButton_ = serviceButton("supportButton", "account_support_button");
  sendFeedbackButton_ = serviceButton("sendFeedbackButton", "account_feedback_button");
  // The order of this list is the order of the buttons on screen.
  for (BoxButton *b : {inviteButton_, accountManagementButton_, avSettingsButton_, chatWallpaperButton_,
                       voicemailButton_, supportButton_, sendFeedbackButton_})
    column->addWidget(b);
  signOutButton_->setObjectName(QStringLiteral("signOutButton"));
  column->addWidget(signOutButton_, 0, Qt::AlignLeft);
  column->addStretch(1);

  inviteButton_->action = weakAction(this, &AccountTabController::inviteClicked);
  accountManagementButton_->action = weakAction(this, &AccountTabController::accountManagementClicked);
  avSettingsButton_->action = weakAction(this, &AccountTabController::avSettingsClicked);
  voicemailButton_->action = weakAction(this, &AccountTabController::voicemailClicked);
  supportButton_->action = weakAction(this, &AccountTabController::supportClicked);
  sendFeedbackButton_->action = weakAction(this, &AccountTabController::sendFeedbackClicked);
  chatWallpaperButton_->action = weakAction(this, &AccountTabController::chatWallpaperClicked);
  avatarButton_->action = weakAction(this, &AccountTabController::avatarButtonPressed);
  connect(signOutButton_, &QPushButton::clicked, this, &AccountTabController::signOutClicked);
  // The observer holds a QPointer, which turns null when the tab is destroyed, so a notification
  // arriving late does nothing.
  QPointer<AccountTabController> weak(this);
  accountToken_ = NotificationCenter::defaultCenter().addObserver(Broadcasts::accountChanged(), nullptr,
                                                                  [weak](const Notification &) {
                                                                    if (weak) weak->accountChanged();
                                                                  });
  avatarEditor_->delegate = &avatarSetter_;
}

// avatarSetter_ is a member and is destroyed before the QWidget base deletes its children, among
// them the editor. Clearing the delegate keeps the editor from holding a pointer to a dead object
// in between.
AccountTabController::~AccountTabController() { avatarEditor_->delegate = nullptr; }

// The name becomes the object name and the key is looked up for the label. The button belongs to
// the tab, but the caller must still add it to a layout and set its action.
BoxButton *AccountTabController::serviceButton(const char *name, const char *key) {
  auto *button = new BoxButton(this);
  button->setObjectName(QString::fromLatin1(name));
  button->setFixedHeight(36);
  button->setCornerRadius(6);
  button->setFillColor(QColor(0xf2, 0xf3, 0xf5));
  button->setApplyMaskWhenPressed(true);
  auto *row = new QHBoxLayout(button);
  row->setContentsMargins(12, 0, 12, 0);
  auto *label = new QLabel(l10n::localized(QString::fromLatin1(key)), button);
  // Lets a click on the text reach the button beneath it.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(label);
  return button;
}

// Copies the view model's present state into the widgets, so it can be called again at will. A
// missing avatar is replaced by the blank one.
void AccountTabController::accountChanged() {
  if (!viewModel) return;
  avatar_->setAvatar(viewModel->avatar ? viewModel->avatar : blankAvatar());
  avatar_->setPresence(viewModel->presence);
  username_->setText(QString::fromStdString(viewModel->displayName));
  contactOptions_->numbers = viewModel->numbers;
  contactOptions_->reloadOptions();
  // Without organisation details the method stops here, and a panel from an earlier refresh stays
  // on screen.
  if (!viewModel->orgDetails) return;
  // A refresh with details builds a new panel even if the guest flag is unchanged. The old one is
  // hidden at once because deleteLater() frees it only when control is back in the event loop;
  // until then both would show.
  if (storageController_) {
    storageController_->hide();
    storageController_->deleteLater();
  }
  // The casts give both branches of the conditional one type. The guest panel also takes the
  // sign-out question, since its sign-up leads through a sign-out.
  StoragePanel *panel = viewModel->orgDetails->isGuest
                            ? static_cast<StoragePanel *>(new GuestStorageController(services_.links, services_.confirmSignOut))
                            : static_cast<StoragePanel *>(new OrgStorageController(services_.links));
  // Adding the panel to the layout makes the container its parent and so its owner;
  // storageController_ merely watches it.
  storageInfoContainer_->layout()->addWidget(panel);
  storageController_ = panel;
  panel->setViewModel(viewModel);
}

void AccountTabController::signOutClicked() { confirmSignOut(services_.confirmSignOut, viewModel); }

void AccountTabController::avatarButtonPressed() {
  const QString path = services_.chooseAvatarFile ? services_.chooseAvatarFile(this) : QString();
  if (path.isEmpty()) return;
  editAvatar(path);
}

void AccountTabController::editAvatar(const QString &path) {
  // The editor reads the picture off the GUI thread, by its content and
  // with the bounded reader, and opens only on a readable JPEG.
  avatarEditor_->openPicture(path);
}

void AccountTabController::inviteClicked() {
  logInfo("VIEW", "inviteClicked()", "Invite clicked");
  // The sheet needs the subdomain from the view model and a window to sit over. If either is
  // missing, the click is only logged.
  if (!viewModel || !mainViewController) return;
  auto *sheet = new InviteViewController(mainViewController->window());
  sheet->subdomain = viewModel->subdomain;
  inviteSheet_ = sheet;
  sheet->open();
}

// The request is sent on a worker, and its answer, which may hold no address, comes back to the
// main thread. The second lambda captures a copy of the opener and not the tab, so an answer that
// arrives after the tab is gone touches no freed member.
void AccountTabController::accountManagementClicked() {
  logInfo("VIEW", "accountManagementClicked()", "Account management clicked");
  // The desktop's opener is handed the address on the main thread.
  runOnWorkerThenMain(
      globalQueue(DispatchQos::userInitiated), [] { return ManageAccountRequest().send(); },
      [links = services_.links](const std::optional<std::string> &address) {
        links.openServiceUrlLogged(address, "accountManagementClicked()", "Successfully opened account management",
                                   "Failed to open account management");
      });
}

void AccountTabController::avSettingsClicked() {
  logInfo("VIEW", "avSettingsClicked()", "AV settings clicked");
  if (services_.showPreferences) services_.showPreferences();
}

void AccountTabController::chatWallpaperClicked() {
  logInfo("VIEW", "chatWallpaperClicked()", "Chat wallpaper settings clicked");
  auto *popup = new QWidget(this, Qt::Popup);
  popup->setObjectName(QStringLiteral("wallpaperPopover"));
  // Closing the popup deletes it, and the QPointer in wallpaperPopover_ then turns null.
  popup->setAttribute(Qt::WA_DeleteOnClose);
  auto *layout = new QVBoxLayout(popup);
  layout->addWidget(new WallpaperSelection(popup));
  popup->adjustSize();
  // A popup is a window of its own, so move() needs screen coordinates. Its left edge lands 30
  // pixels before the button's right edge: for a button 300 wide, at offset 270.
  popup->move(chatWallpaperButton_->mapToGlobal(QPoint(chatWallpaperButton_->width() - 30, 0)));
  popup->show();
  wallpaperPopover_ = popup;
}

// Sent from a worker so the GUI does not wait for the reply. The lambda captures nothing, so it
// may outlive the tab.
void AccountTabController::voicemailClicked() {
  globalQueue(DispatchQos::userInitiated).async([] { RecordVoicemailGreetingCommand().send(); });
}

void AccountTabController::supportClicked() {
  if (services_.showSupport) services_.showSupport();
}

void AccountTabController::sendFeedbackClicked() {
  if (services_.sendFeedback) services_.sendFeedback();
}
