#include "phone/hollin/desktop/app/helpers/Appearance.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

#include "phone/hollin/desktop/app/logger/Logger.h"

void applyLightAppearance() {
  QStyle *fusion = QStyleFactory::create("Fusion");
  if (fusion == nullptr) {
    // Fusion is built into Qt; without it the desktop's style stays.
    logError("VIEW", "applyLightAppearance()", "The Fusion style is missing");
    return;
  }
  QApplication::setStyle(fusion);
  QApplication::setPalette(fusion->standardPalette());
}
