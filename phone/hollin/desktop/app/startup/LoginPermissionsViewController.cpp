/*
 * Asks for the microphone and the camera when the user presses Continue, then tells the core to go
 * to the next page. Each medium adds one to a shared counter, at once if it was decided earlier or
 * else when its answer arrives, and the count that passes one sends the command. Nothing in the
 * answer path touches the page itself.
 */
#include "phone/hollin/desktop/app/startup/LoginPermissionsViewController.h"

#include <QLabel>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

LoginPermissionsViewController::LoginPermissionsViewController(std::shared_ptr<QZPermissions> permissions)
    : LoginScreen(PastaPage::permissions), permissions_(permissionsOrDesktop(std::move(permissions))) {
  addTitle("login_permissions_title");
  auto *text = new QLabel(l10n::localized("login_permissions_text"));
  text->setWordWrap(true);
  column()->addWidget(text);
  continueButton = new QPushButton(l10n::localized("login_continue"));
  continueButton->setObjectName("continueButton");
  column()->addWidget(continueButton);
  connect(continueButton, &QPushButton::clicked, this, [this] { continueClicked(); });
}

void LoginPermissionsViewController::enableInput() {
  if (hasFinishedSegue) continueButton->setEnabled(true);
}

void LoginPermissionsViewController::disableInput() { continueButton->setEnabled(false); }

void LoginPermissionsViewController::continueClicked() {
  logInfo("VIEW", "continueClicked", "PASTA permissions: User clicked continue.");
  // Shared with the answer handlers, which may outlive the page.
  std::shared_ptr<std::atomic<int>> seen = seen_;
  uint32_t page = currentPastaPage();
  auto count = [seen, page] {
    // fetch_add returns the old value, so the first decision gives 0 + 1 and sends nothing, and
    // the second gives 1 + 1 and sends. As the step is atomic, two answers at the same moment
    // cannot both see themselves as first.
    if (seen->fetch_add(1) + 1 > 1) PastaNextPageCommand(page).sendAsync(DispatchQos::userInitiated);
  };
  using Media = QZPermissions::MediaType;
  for (Media media : {Media::audio, Media::video}) {
    // Any status but "none" is already an answer, a refusal included, so the user is not asked
    // again.
    if (permissions_->permissionStatus(media) != "none") {
      count();
      continue;
    }
    const char *device = media == Media::audio ? " access to microphone." : " access to camera.";
    permissions_->getPermission(media, [count, device](bool granted) {
      logInfo("VIEW", "continueClicked",
              std::string("PASTA permissions: User ") + (granted ? "granted" : "denied") + device);
      count();
    });
  }
}
