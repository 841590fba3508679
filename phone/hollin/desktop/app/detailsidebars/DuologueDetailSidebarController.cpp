/*
 * Shows one chat's title, avatar, presence, mute and favourite state and contact options, and
 * turns clicks into calls on the view model. bindViewModel() fills the views and subscribes to the
 * broadcasts that refresh them, so it has to run after viewModel is set and again when it is
 * replaced. Mute and favourite clicks just ask the model for a change; the views follow its
 * broadcasts. A click on a contact row leaves the row in menuSender and opens one shared menu,
 * whose items read it back.
 */
#include "phone/hollin/desktop/app/detailsidebars/DuologueDetailSidebarController.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

// Makes a mailto link of an address, or nothing if the text is not one. There has to be exactly
// one '@' with text on both sides: "@b", "a@" and "a@b@c" are all refused, and so is text without
// any, where indexOf() gives -1.
std::optional<QUrl> mailtoUrlFor(const QString &address) {
  const qsizetype at = address.indexOf(QLatin1Char('@'));
  if (at <= 0 || at == address.size() - 1 || address.count(QLatin1Char('@')) != 1) return std::nullopt;
  // What a URL host may hold unescaped: letters, digits and these.
  static const QByteArray hostAllowed = "!$&'()*+,-.:;=[]_~";
  // Whatever is not listed gets percent-encoded: '@' becomes %40 and '?' becomes %3F. An unencoded
  // '?' would end the address and let the rest be read as header fields such as a subject.
  const QByteArray encoded = address.toUtf8().toPercentEncoding(hostAllowed);
  QUrl url(QStringLiteral("mailto:") + QString::fromLatin1(encoded), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

// Passes row clicks on to the controller, so the delegate interface stays out of the controller's
// own class. It is the controller's child and is deleted with it, so the plain pointer back stays
// valid. The mouse event is dropped, as the menu opens at the cursor.
class DuologueDetailSidebarController::RowDelegate : public QObject, public ContactOptionDelegate {
 public:
  explicit RowDelegate(DuologueDetailSidebarController *owner) : QObject(owner), owner_(owner) {}
  void contactOptionClicked(ContactOption *row, QMouseEvent *) override { owner_->contactOptionClicked(row); }

 private:
  DuologueDetailSidebarController *owner_;
};

DuologueDetailSidebarController::DuologueDetailSidebarController(MenuPopup popupMenu, UrlOpener links, QWidget *parent)
    : QWidget(parent),
      popupMenu_(menuPopupOrExec(std::move(popupMenu))),
      links_(std::move(links)),
      duologueTitle_(new QLabel(this)),
      avatarView_(new AvatarView(this)),
      notificationsToggle_(new QCheckBox(this)),
      favouritesButton_(new BoxButton(this)),
      favouritesStar_(new QLabel(favouritesButton_)),
      contactOptions_(new ContactOptionStackView(this)),
      contactMenu_(new QMenu(this)),
      rowDelegate_(new RowDelegate(this)) {
  auto *column = new QVBoxLayout(this);
  avatarView_->setFixedSize(72, 72);
  column->addWidget(avatarView_, 0, Qt::AlignHCenter);
  QFont big = duologueTitle_->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  duologueTitle_->setFont(big);
  duologueTitle_->setAlignment(Qt::AlignHCenter);
  duologueTitle_->setWordWrap(true);
  column->addWidget(duologueTitle_);
  auto *row = new QHBoxLayout();
  notificationsToggle_->setText(l10n::localized(QStringLiteral("detail_sidebar_notifications")));
  row->addWidget(notificationsToggle_, 1);
  favouritesButton_->setFixedSize(32, 32);
  favouritesButton_->setFillColor(QColor(0xf5, 0xa6, 0x23));
  favouritesButton_->setCornerRadius(16);
  favouritesButton_->setToolTip(l10n::localized(QStringLiteral("detail_sidebar_favourite")));
  // A 20-pixel star centred in the 32-pixel button: (32 - 20) / 2 = 6. The corner radius of 16
  // makes the button a circle.
  favouritesStar_->setGeometry(6, 6, 20, 20);
  favouritesStar_->setScaledContents(true);
  // The label lies on top of the button and would otherwise take the clicks meant for it.
  favouritesStar_->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(favouritesButton_);
  column->addLayout(row);
  column->addWidget(contactOptions_);
  column->addStretch(1);

  emailItem_ = contactMenu_->addAction(l10n::localized(QStringLiteral("contact_menu_email")));
  videoItem_ = contactMenu_->addAction(l10n::localized(QStringLiteral("contact_menu_video")));
  voiceItem_ = contactMenu_->addAction(l10n::localized(QStringLiteral("contact_menu_voice")));
  connect(emailItem_, &QAction::triggered, this, &DuologueDetailSidebarController::emailClicked);
  connect(videoItem_, &QAction::triggered, this, &DuologueDetailSidebarController::videoCallViaOptionClicked);
  connect(voiceItem_, &QAction::triggered, this, &DuologueDetailSidebarController::voiceCallViaOptionClicked);

  contactOptions_->setContactOptionDelegate(rowDelegate_);
  favouritesButton_->action = weakAction(this, &DuologueDetailSidebarController::toggleFavourite);
  // clicked comes from the user alone, so the setChecked() calls in this class do not set off a
  // toggle. Qt has already flipped the box by now, so it is put back to the model's state first.
  // On an unmuted chat the click checks the box, this unchecks it, and chatMuteChanged checks it
  // once the chat is muted.
  connect(notificationsToggle_, &QCheckBox::clicked, this, [this] {
    notificationsToggle_->setChecked(viewModel && viewModel->isMuted());
    muteClicked();
  });
}

void DuologueDetailSidebarController::bindViewModel() {
  if (!viewModel) return;
  duologueTitle_->setText(QString::fromStdString(viewModel->chatTitle()));
  avatarView_->setAvatar(viewModel->avatar());
  updatePresence();
  notificationsToggle_->setHidden(!viewModel->imCapable());
  notificationsToggle_->setChecked(viewModel->isMuted());
  updateFavourite();
  updateContactOptions();
  // Tokens of an earlier binding go first, so bound_ holds those of the present view model alone.
  bound_.clear();
  const void *vm = viewModel.get();
  // For handlers that need nothing from the notification itself. They read viewModel when the
  // broadcast arrives, mostly unchecked, so it has to stay set as long as bound_ holds them.
  auto observe = [&](const NotificationName &name, const void *sender, std::function<void()> handler) {
    bound_.push_back(NotificationCenter::defaultCenter().addObserver(
        name, sender, [handler = std::move(handler)](const Notification &) { handler(); }));
  };
  bound_.push_back(NotificationCenter::defaultCenter().addObserver(
      Broadcasts::chatMuteChanged(), vm, [this](const ChatChange &change) {
        // The change only says which chat it concerns; the state shown is read from the view
        // model.
        if (viewModel && change.convid == viewModel->convid) notificationsToggle_->setChecked(viewModel->isMuted());
      }));
  observe(Broadcasts::detailSidebarTitleChanged().name(), vm, [this] {
    duologueTitle_->setText(QString::fromStdString(viewModel->chatTitle()));
    avatarView_->setAvatar(viewModel->avatar());
  });
  observe(Broadcasts::duologueDetailsChanged(), vm, [this] { updateContactOptions(); });
  observe(Broadcasts::presenceChanged(), vm, [this] { updatePresence(); });
  observe(Broadcasts::chatFavouriteStatusChanged().name(), vm, [this] { updateFavourite(); });
  observe(Broadcasts::signingOut(), nullptr, [this] { duologueTitle_->setText(QString()); });
}

// A chat without details or without another person in them is shown with presence 0. The view
// model is not checked here, so callers need one bound.
void DuologueDetailSidebarController::updatePresence() {
  const std::optional<IMDetail> &detail = viewModel->chatModel->detail;
  std::optional<uint32_t> presence;
  if (detail && detail->other) presence = detail->other->imPresence;
  avatarView_->setPresence(presence.value_or(0));
}

void DuologueDetailSidebarController::updateFavourite() {
  starName_ = viewModel->isFavourite() ? QStringLiteral("starWhite-filled") : QStringLiteral("starWhite-unfilled");
  favouritesStar_->setPixmap(AvatarView::asset(starName_));
}

// The stack builds its rows from `numbers`, so the assignment comes before the reload.
void DuologueDetailSidebarController::updateContactOptions() {
  contactOptions_->numbers = viewModel->contactOptions();
  contactOptions_->reloadOptions();
}

void DuologueDetailSidebarController::contactOptionClicked(ContactOption *row) {
  // The menu's actions carry no row, so it is remembered here, before the menu opens, for the
  // handlers that run when an item is chosen.
  menuSender = row;
  // A row without data, or with isEmail unset, counts as a number and gets the two call items.
  const bool email = row->data() && row->data()->isEmail.value_or(false);
  emailItem_->setVisible(email);
  videoItem_->setVisible(!email);
  voiceItem_->setVisible(!email);
  popupMenu_(contactMenu_, QCursor::pos());
}

// Shared by both call items, which differ in audioOnly alone. The row, its data and its number are
// checked at the time of choosing, and if one is missing nothing happens. Without a view model or
// its call starter the click is logged under the item's own name.
void DuologueDetailSidebarController::call(bool audioOnly) {
  if (!menuSender || !menuSender->data() || !menuSender->data()->number) return;
  if (std::shared_ptr<DetailSidebarCalls> calls = viewModel ? viewModel->calls() : nullptr)
    calls->callNumber(*menuSender->data()->number, audioOnly);
  else
    logError("VIEW", audioOnly ? "voiceCallViaOptionClicked" : "videoCallViaOptionClicked", "No call starter");
}

void DuologueDetailSidebarController::videoCallViaOptionClicked() { call(false); }

void DuologueDetailSidebarController::voiceCallViaOptionClicked() { call(true); }

void DuologueDetailSidebarController::emailClicked() {
  if (!menuSender || !menuSender->data()) return;
  const QString content = menuSender->data()->content;
  logInfo("VIEW", "emailClicked", "Emailing " + content.toStdString() + " from duologue sidebar");
  // The row's text reaches the link opener only as a URL built here; text that is no address ends
  // in a warning.
  std::optional<QUrl> url = mailtoUrlFor(content);
  if (!url) {
    logWarning("VIEW", "emailClicked", "Not an e-mail address; nothing opened");
    return;
  }
  (void)links_.openLink(url->toString(QUrl::FullyEncoded));
}

// The star is not touched here: it is redrawn when chatFavouriteStatusChanged arrives, so it shows
// what the model holds.
void DuologueDetailSidebarController::toggleFavourite() {
  if (viewModel) viewModel->toggleFavourite();
}

// Asks for the opposite of the model's present state, whatever the box shows, which is why the
// click handler can reset the box beforehand.
void DuologueDetailSidebarController::muteClicked() {
  if (viewModel) viewModel->toggleMute();
}
