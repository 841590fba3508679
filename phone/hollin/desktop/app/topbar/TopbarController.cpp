/*
 * Builds the conversation header and keeps it in step with the bound view model. The constructor
 * lays out the widgets and wires the clicks; after that the owner sets viewModel and calls
 * bindViewModel(), which fills the widgets and replaces the observations. Clicks pass requests to
 * the view model, the chats tab or the meet-now popover, and leave the star and the ring as they
 * are until a broadcast comes back.
 */
#include "phone/hollin/desktop/app/topbar/TopbarController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/avatareditor/AvatarEditorViewController.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/StaticFormatter.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {

constexpr int buttonSide = 32;

// Returns the round backing and hands the inner tool button back through the button argument; the
// parent owns the backing, which owns the button. With a side of 32 the radius is 16, a full
// circle, and the tool button is 24 wide, inset by 4, so a rim of the backing stays free around
// it.
BoxButton *makeBacking(QWidget *parent, QToolButton **button, const char *name, const QString &tip) {
  auto *backing = new BoxButton(parent);
  backing->setObjectName(QString::fromLatin1(name) + "Backing");
  backing->setFixedSize(buttonSide, buttonSide);
  backing->setCornerRadius(buttonSide / 2.0);
  backing->setApplyMaskWhenPressed(true);
  *button = new QToolButton(backing);
  (*button)->setObjectName(QString::fromLatin1(name));
  (*button)->setGeometry(4, 4, buttonSide - 8, buttonSide - 8);
  (*button)->setAutoRaise(true);
  (*button)->setIconSize(QSize(20, 20));
  (*button)->setToolTip(tip);
  return backing;
}

QLabel *plainLabel(QWidget *parent, const char *name) {
  auto *label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  // Titles and names come from the service: never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

}  // namespace

TopbarMeetNowController::TopbarMeetNowController(QWidget *parent)
    : QWidget(parent, Qt::Popup), meetNowButton_(new QPushButton(this)) {
  setObjectName(QStringLiteral("TopbarMeetNowController"));
  auto *layout = new QVBoxLayout(this);
  meetNowButton_->setObjectName(QStringLiteral("meetNowButton"));
  meetNowButton_->setText(QStringLiteral("Meet now"));
  meetNowButton_->setProperty(StaticFormatter::keyProperty, QStringLiteral("topbar_meet_now"));
  layout->addWidget(meetNowButton_);
  StaticFormatter(this).localize();
  connect(meetNowButton_, &QPushButton::clicked, this, &TopbarMeetNowController::meetNowClicked);
}

// The view model is looked up at the click, so the meeting goes to the group bound at that moment.
// With a one-to-one conversation or none the cast gives null and nothing is sent.
void TopbarMeetNowController::meetNowClicked() {
  // The popover goes before the command leaves.
  close();
  if (!topbarController) return;
  if (auto group = std::dynamic_pointer_cast<GroupTopbarViewModel>(topbarController->viewModel)) group->meetNow();
}

// chatAvatarView_ is built inside chatAvatarButton_, so the button must stay declared first in the
// class: members are initialised in declaration order.
TopbarController::TopbarController(QWidget *parent)
    : QWidget(parent),
      chatAvatarButton_(new BoxButton(this)),
      chatAvatarView_(new AvatarView(chatAvatarButton_)),
      chatTitle_(plainLabel(this, "chatTitle")),
      chatSubtitle_(plainLabel(this, "chatSubtitle")),
      actionsStack_(new QWidget(this)),
      topbarMeetNowController_(new TopbarMeetNowController(this)) {
  setObjectName(QStringLiteral("TopbarController"));
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 12, 8);
  chatAvatarButton_->setObjectName(QStringLiteral("chatAvatarButton"));
  chatAvatarButton_->setFixedSize(40, 40);
  chatAvatarView_->setGeometry(0, 0, 40, 40);
  // The picture covers its whole button, so mouse events have to pass through it to
  // chatAvatarButton_.
  chatAvatarView_->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(chatAvatarButton_);
  auto *texts = new QVBoxLayout();
  texts->setSpacing(2);
  QFont bold = chatTitle_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  chatTitle_->setFont(bold);
  chatSubtitle_->setStyleSheet(QStringLiteral("color: #6b7079;"));
  texts->addWidget(chatTitle_);
  texts->addWidget(chatSubtitle_);
  row->addLayout(texts, 1);

  auto *actions = new QHBoxLayout(actionsStack_);
  actions->setContentsMargins(0, 0, 0, 0);
  actionsStack_->setObjectName(QStringLiteral("actionsStack"));
  favouriteButtonBacking_ = makeBacking(actionsStack_, &favouriteButton_, "favouriteButton",
                                        l10n::localized(QStringLiteral("topbar_favourite")));
  voiceCallButtonBacking_ = makeBacking(actionsStack_, &voiceCallButton_, "voiceCallButton",
                                        l10n::localized(QStringLiteral("topbar_voice_call")));
  voiceCallButton_->setIcon(AvatarView::asset(QStringLiteral("phone-tint")));
  callButtonBacking_ = makeBacking(actionsStack_, &callButton_, "callButton",
                                   l10n::localized(QStringLiteral("topbar_call")));
  detailSidebarBoxButton_ = makeBacking(actionsStack_, &detailSidebarButton_, "detailSidebarButton",
                                        l10n::localized(QStringLiteral("topbar_details")));
  detailSidebarButton_->setIcon(AvatarView::asset(QStringLiteral("sidebar-info")));
  // The ring is created after the tool button and so lies above it; letting the mouse through
  // keeps the button beneath clickable.
  detailSidebarButtonCircle_ = new CircleView(QRect(0, 0, buttonSide, buttonSide), detailSidebarBoxButton_);
  detailSidebarButtonCircle_->setFillColor(QColor(0x2f, 0x80, 0xed, 60));
  detailSidebarButtonCircle_->setAttribute(Qt::WA_TransparentForMouseEvents);
  detailSidebarButtonCircle_->hide();
  for (BoxButton *b : {favouriteButtonBacking_, voiceCallButtonBacking_, callButtonBacking_, detailSidebarBoxButton_})
    actions->addWidget(b);
  row->addWidget(actionsStack_);

  StaticFormatter(this).localize();
  topbarMeetNowController_->topbarController = this;
  // The four round buttons are wired twice: the backing's action serves clicks on the rim, the
  // tool button's signal those on the icon. Both lead to the same method.
  detailSidebarBoxButton_->action = weakAction(this, &TopbarController::detailSidebarButtonClicked);
  callButtonBacking_->action = weakAction(this, &TopbarController::callButtonClicked);
  voiceCallButtonBacking_->action = weakAction(this, &TopbarController::audioCallButtonClicked);
  favouriteButtonBacking_->action = weakAction(this, &TopbarController::favouriteButtonClicked);
  chatAvatarButton_->action = weakAction(this, &TopbarController::avatarClicked);
  connect(detailSidebarButton_, &QToolButton::clicked, this, &TopbarController::detailSidebarButtonClicked);
  connect(callButton_, &QToolButton::clicked, this, &TopbarController::callButtonClicked);
  connect(voiceCallButton_, &QToolButton::clicked, this, &TopbarController::audioCallButtonClicked);
  connect(favouriteButton_, &QToolButton::clicked, this, &TopbarController::favouriteButtonClicked);
  // No view model can be set yet, so bindViewModel() returns at once here; this call gives the
  // star its first, unfilled icon.
  updateFavouriteButton();
  bindViewModel();
}

TopbarController::~TopbarController() = default;

// Call this after every change of viewModel: the title, subtitle, star and avatar observations are
// tied to the address of the one bound, while their handlers read viewModel when they run. With
// none set it returns at once and leaves texts and observations as they are.
void TopbarController::bindViewModel() {
  if (!viewModel) return;
  chatTitle_->setText(QString::fromStdString(viewModel->title()));
  updateFavouriteButton();
  chatSubtitle_->setText(QString::fromStdString(viewModel->subtitle()));
  chatAvatarView_->setAvatar(viewModel->avatar());
  const bool group = std::dynamic_pointer_cast<GroupTopbarViewModel>(viewModel) != nullptr;
  callImageName_ = group ? QStringLiteral("meetings-tint") : QStringLiteral("video-tint");
  callButton_->setIcon(AvatarView::asset(callImageName_));
  voiceCallButtonBacking_->setHidden(group);

  // Dropping the old tokens ends the previous conversation's observations before the new ones are
  // added, so binding the same view model twice leaves no duplicates.
  bound_.clear();
  NotificationCenter &centre = NotificationCenter::defaultCenter();
  const void *vm = viewModel.get();
  auto observe = [&](const NotificationName &name, const void *sender, std::function<void()> handler) {
    bound_.push_back(centre.addObserver(name, sender, [handler = std::move(handler)](const Notification &) {
      handler();
    }));
  };
  observe(Broadcasts::chatTitleChanged().name(), vm, [this] {
    chatTitle_->setText(viewModel ? QString::fromStdString(viewModel->title()) : QString());
  });
  observe(Broadcasts::chatSubtitleChanged().name(), vm, [this] {
    chatSubtitle_->setText(viewModel ? QString::fromStdString(viewModel->subtitle()) : QString());
  });
  observe(Broadcasts::chatFavouriteStatusChanged().name(), vm, [this] { updateFavouriteButton(); });
  observe(Broadcasts::avatarChanged().name(), vm,
          [this] { chatAvatarView_->setAvatar(viewModel ? viewModel->avatar() : blankAvatar()); });
  // The null sender takes the broadcast from any source. Only the texts are emptied: viewModel
  // stays set, and avatar and star keep their look.
  observe(Broadcasts::signingOut(), nullptr, [this] {
    chatTitle_->clear();
    chatSubtitle_->clear();
  });
  // The sidebar may broadcast from elsewhere: the ring changes on the main queue.
  QPointer<TopbarController> weak(this);
  observe(Broadcasts::detailSidebarWillAppear(), nullptr,
          [weak] { runOnMainForOwner(weak, [](TopbarController &bar) { bar.setHighlighted(true); }); });
  observe(Broadcasts::detailSidebarWillDisappear(), nullptr,
          [weak] { runOnMainForOwner(weak, [](TopbarController &bar) { bar.setHighlighted(false); }); });
}

void TopbarController::setHighlighted(bool on) { detailSidebarButtonCircle_->setVisible(on); }

void TopbarController::updateFavouriteButton() {
  starName_ = viewModel && viewModel->isFavourite() ? QStringLiteral("star-filled") : QStringLiteral("star-unfilled");
  favouriteButton_->setIcon(AvatarView::asset(starName_));
}

// Does nothing until chatsTabController is set. The ring is left alone here; it follows the
// sidebar's own broadcasts.
void TopbarController::detailSidebarButtonClicked() {
  if (chatsTabController) chatsTabController->toggleDetailSidebar();
}

// The false asks for video, not audio only. Whatever is not a one-to-one view model falls through
// to the popover, and no call is dialled.
void TopbarController::callButtonClicked() {
  if (auto duologue = std::dynamic_pointer_cast<DuologueTopbarViewModel>(viewModel)) {
    duologue->makeCall(false);
    return;
  }
  // The call button ends the bar: the popup opens leftwards into the window.
  showPopupBelow(topbarMeetNowController_, callButtonBacking_);
}

// For a group the cast gives null, so this does nothing there even if the hidden button is
// triggered.
void TopbarController::audioCallButtonClicked() {
  if (auto duologue = std::dynamic_pointer_cast<DuologueTopbarViewModel>(viewModel)) duologue->makeCall(true);
}

// Only passes the request on; the star is redrawn when chatFavouriteStatusChanged arrives for the
// bound view model.
void TopbarController::favouriteButtonClicked() {
  if (viewModel) viewModel->toggleFavourite();
}

// avatarPreview_ is a QPointer, so it turns null by itself once the preview is destroyed and needs
// no cleanup.
void TopbarController::avatarClicked() {
  std::shared_ptr<Avatar> avatar = chatAvatarView_->avatar();
  if (!avatar) return;
  avatarPreview_ = AvatarPreviewController::showPopover(avatar, chatAvatarView_->rect(), chatAvatarView_, 1);
}
