/*
 * Builds the welcome pages shown after a sign-in and carries a dismiss to the core. The
 * constructors lay out the widgets and set the texts that need no account; viewDidLoad then fills
 * in what comes from viewModel, so the view model has to be set between the two. The returning
 * user's page goes on following account changes through an observer, while a page with a button
 * hands its own page number to the SplashNextPage function it was given.
 */
#include "phone/hollin/desktop/app/mainwindow/SplashScreens.h"

#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

namespace {

QLabel *centredLabel(const char *name, QVBoxLayout *layout, int pointSize) {
  auto *label = new QLabel;
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSize(pointSize);
  label->setFont(font);
  layout->addWidget(label);
  return label;
}

}  // namespace

SplashScreen::SplashScreen(uint32_t page, const char *name) : currentPastaPage(page) {
  setObjectName(name);
}

SplashNextPage coreSplashNextPage() {
  // Off the main thread: a hung core must not freeze the window. One
  // serial queue keeps the requests in the order they were made.
  return [](uint32_t page) {
    // Made on the first call and never deleted, so copies of the returned function share one queue
    // and no static destructor has to stop it at exit.
    static SerialQueue *queue = new SerialQueue("splash");
    queue->async([page] { PastaNextPageCommand(page).send(); });
  };
}

void SplashScreen::paintEvent(QPaintEvent *) {
  // Opaque over the window's content.
  QPainter(this).fillRect(rect(), palette().window());
}

SplashExistingUserViewController::SplashExistingUserViewController()
    : SplashScreen(8, "SplashExistingUserViewController") {
  auto *layout = new QVBoxLayout(this);
  layout->addStretch();
  avatar = new AvatarView;
  avatar->setObjectName("avatar");
  avatar->setFixedSize(96, 96);
  layout->addWidget(avatar, 0, Qt::AlignHCenter);
  username = centredLabel("username", layout, 18);
  welcomeText = centredLabel("welcomeText", layout, 13);
  welcomeText->setText(l10n::localized("splash_welcome_text"));
  layout->addStretch();
}

void SplashExistingUserViewController::viewDidLoad() {
  if (!viewModel) return;
  // Draws what is known now; the observer below brings only later changes.
  showUser();
  welcomeText->setText(l10n::localized("splash_welcome_text"));
  // The account may reach the window after the sign-in does: the name and
  // picture follow it while the splash is up, never an empty name.
  QPointer<SplashExistingUserViewController> weak(this);
  accountToken_ = NotificationCenter::defaultCenter().addObserver(Broadcasts::accountChanged(), viewModel.get(),
                                                                  [weak](const Notification &) {
                                                                    // The weak pointer turns null when the splash is
                                                                    // deleted, so a late broadcast then does nothing.
                                                                    if (weak) weak->showUser();
                                                                  });
}

// Needs viewModel to be set. viewDidLoad returns early without one and registers the observer only
// after that test.
void SplashExistingUserViewController::showUser() {
  avatar->setAvatar(viewModel->avatar);
  username->setText(QString::fromStdString(viewModel->displayName));
}

// Keeps greetingKey as a bare pointer, so the string must outlive the screen, as a literal does.
SplashDismissViewController::SplashDismissViewController(uint32_t page, const char *name, const char *greetingKey,
                                                         bool namesOrganisation, SplashNextPage nextPage)
    : SplashScreen(page, name),
      greetingKey_(greetingKey),
      namesOrganisation_(namesOrganisation),
      nextPage_(std::move(nextPage)) {
  auto *layout = new QVBoxLayout(this);
  layout->addStretch();
  greeting = centredLabel("greeting", layout, 16);
  // A greeting that names the organisation stays blank until viewDidLoad, since the name comes
  // from the view model.
  if (!namesOrganisation_) greeting->setText(l10n::localized(greetingKey_));
  dismissButton = new QPushButton(l10n::localized("splash_dismiss"));
  dismissButton->setObjectName("dismissButton");
  layout->addWidget(dismissButton, 0, Qt::AlignHCenter);
  layout->addStretch();
  connect(dismissButton, &QPushButton::clicked, this, [this] { dismissClicked(); });
}

void SplashDismissViewController::viewDidLoad() {
  // Without the view model the greeting keeps no organisation name.
  if (!namesOrganisation_ || !viewModel) return;
  greeting->setText(l10n::localizedFormat(greetingKey_, {QString::fromStdString(viewModel->organisationName)}));
}

void SplashDismissViewController::dismissClicked() {
  logInfo("SPLASH", "dismissClicked", "User clicked dismiss.");
  // The splash does not close itself here; it only passes on its page. With an empty function the
  // click is just logged.
  if (nextPage_) nextPage_(currentPastaPage);
}
