/*
 * Builds a warning box, blocks until it is answered, and reports the clicked button by its place
 * in the list.
 */
#include "phone/hollin/desktop/app/helpers/ModalAlert.h"

#include <QMessageBox>
#include <QPushButton>

#include "phone/hollin/desktop/app/helpers/L10n.h"

int runModalAlert(const QString &message, const QString &informative, const std::vector<AlertButton> &buttons) {
  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setText(message);
  box.setInformativeText(informative);
  std::vector<QPushButton *> made;
  for (const AlertButton &b : buttons) {
    // As the only button with the reject role, the first one is what Escape triggers, which then
    // answers 1000.
    made.push_back(box.addButton(b.title, made.empty() ? QMessageBox::RejectRole : QMessageBox::ActionRole));
    made.back()->setVisible(b.visible);
  }
  box.exec();
  for (size_t i = 0; i < made.size(); i++)
    if (box.clickedButton() == made[i]) return 1000 + static_cast<int>(i);
  return 0;
}

void runFailedCommandAlert(const QString &coreText) {
  runModalAlert(coreText, QString(), {{l10n::localized("dialog_ok", "OK")}});
}
