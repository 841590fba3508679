// The plus button beside the search field, its menu and the hint that
// points at it once.
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/about/AboutMenuController.h"
#include "phone/hollin/desktop/app/creategroup/CreateGroupController.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "phone/hollin/desktop/app/invite/InviteViewController.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/newduologue/NewDuologueController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/publicgroups/PublicGroupBrowserViewController.h"

// Builds the button and its menu from one table. The table's order is the menu's order, and each
// key serves twice: it looks up the translated label and becomes the action's object name. A new
// entry needs one more row and a slot without arguments.
void OmnisearchViewController::makePlusMenu() {
  plusButton_ = new QToolButton(this);
  plusButton_->setObjectName(QStringLiteral("plusButton"));
  plusButton_->setIcon(namedIcon(QStringLiteral("plus")));
  plusButton_->setIconSize(QSize(16, 16));
  plusButton_->setAutoRaise(true);
  markImageName(plusButton_, QStringLiteral("plus"));
  plusButton_->setToolTip(l10n::localized(QStringLiteral("plus_menu_tooltip")));
  actionMenu_ = new QMenu(this);
  actionMenu_->setObjectName(QStringLiteral("actionMenu"));
  struct Item {
    const char *key;
    void (OmnisearchViewController::*action)();
  } items[] = {{"plus_menu_newChat", &OmnisearchViewController::newChatClicked},
               {"plus_menu_newGroup", &OmnisearchViewController::newGroupClicked},
               {"plus_menu_publicGroups", &OmnisearchViewController::publicGroupClicked},
               {"plus_menu_newMeeting", &OmnisearchViewController::newMeetingClicked},
               {"plus_menu_invite", &OmnisearchViewController::inviteClicked}};
  for (const Item &item : items) {
    QAction *action = actionMenu_->addAction(l10n::localized(QString::fromLatin1(item.key)));
    action->setObjectName(QString::fromLatin1(item.key));
    connect(action, &QAction::triggered, this, item.action);
  }
  connect(plusButton_, &QToolButton::clicked, this, &OmnisearchViewController::plusButtonClicked);
}

void OmnisearchViewController::plusButtonClicked() {
  // popup() returns at once, and the choice arrives later through the action's triggered signal.
  // The point (0, height) is the button's lower left corner: under a button 24 pixels high the
  // menu starts 24 pixels below the button's top.
  actionMenu_->popup(plusButton_->mapToGlobal(QPoint(0, plusButton_->height())));
}

void OmnisearchViewController::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // Qt also sends a show event when the window system brings a minimised window back, so this can
  // run many times; the first test in viewWillAppear drops the repeats.
  viewWillAppear();
}

void OmnisearchViewController::viewWillAppear() {
  // One question at a time; once the hint was shown the setting holds it.
  if (hintAsked_ || hint_) return;
  // Set before the worker is asked, so a second show while the answer is under way asks nothing.
  // An answer other than "false" leaves it set, which ends the question for the life of this
  // object.
  hintAsked_ = true;
  runOnWorkerThenOwner(
      globalQueue(DispatchQos::defaultQos), this,
      [] { return SettingsGet(ECAPI_SETTING_SUPPRESS_PLUS_MENU_HINT).send().value_or("false"); },
      [](OmnisearchViewController &self, const std::string &value) {
        if (value != "false") return;  // "true" ends the question; an odd value too
        // A setting that could not be read was turned into "false" on the worker, so it gets here
        // too. The flag is cleared before the visibility test: if the view was hidden while the
        // worker read, the next show asks again.
        self.hintAsked_ = false;
        if (!self.isVisible() || !self.window()->isVisible()) return;
        logInfo("VIEW", "viewWillAppear()", "Showing plus hint as ECAPI_SETTING_SUPPRESS_PLUS_MENU_HINT=false");
        // In the column under the search row: the list below moves down for
        // it and back once it goes, so no row is hidden behind it.
        self.hint_ = new PlusMenuHintController(&self);
        self.hint_->setAttribute(Qt::WA_DeleteOnClose);
        self.hint_->pointAt(self.plusButton_);
        self.column_->addWidget(self.hint_);
        self.hint_->show();
        self.hintAsked_ = true;
        // Stored as soon as the hint is on screen, without waiting for the user to close it.
        SettingsSet(ECAPI_SETTING_SUPPRESS_PLUS_MENU_HINT, true).sendAsync(DispatchQos::defaultQos);
      });
}

void OmnisearchViewController::newChatClicked() {
  auto *sheet = new NewDuologueController(window());
  sheet->open();
}

void OmnisearchViewController::publicGroupClicked() {
  auto *sheet = new PublicGroupBrowserViewController(window());
  sheet->open();
}

void OmnisearchViewController::newGroupClicked() {
  // The conversation exists in the core before the sheet opens; the menu
  // waits off the main thread.
  plusButton_->setEnabled(false);
  runOnWorkerThenOwner(
      globalQueue(DispatchQos::userInitiated), this, [] { return CreateGroupRequest().send(); },
      [](OmnisearchViewController &self, const std::optional<std::string> &convid) {
        // Enabled again before the reply is looked at, so a failed request does not leave the
        // button dead. Until then the disabled button keeps a second click from creating a second
        // group.
        self.plusButton_->setEnabled(true);
        if (!convid || convid->empty()) {
          logError("VIEW", "newGroupClicked", "Couldn't get convid from create group request!");
          return;
        }
        auto *sheet = new CreateGroupController(self.newGroupBeep_, self.window());
        if (self.subscriptionsViewModel) sheet->subscriptionsViewModel = self.subscriptionsViewModel();
        // The sheet gets its model and its conversation before open(), so it never appears without
        // them.
        sheet->setConvid(*convid);
        sheet->open();
      });
}

void OmnisearchViewController::newMeetingClicked() {
  logInfo("VIEW", "newMeetingClicked", "New meeting button clicked");
  // Only an https address with a host leaves for the browser.
  runOnWorkerThenMain(
      globalQueue(DispatchQos::userInitiated), [] { return ManageConferencesRequest().send(); },
      [links = links_](const std::optional<std::string> &text) {
        // The reply holds a copy of links_ and not this controller, so it does not depend on the
        // controller still being there.
        links.openServiceUrlLogged(text, "newMeetingClicked", "Manage Conferences button opened browser successfully",
                                   "Manage Conferences button failed to open browser");
      });
}

void OmnisearchViewController::inviteClicked() {
  auto *sheet = new InviteViewController(window());
  sheet->open();
}
