// The program's look does not follow a dark desktop: the style and the
// palette are pinned whatever the application had before.

#include "phone/hollin/desktop/app/helpers/Appearance.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QStyle>

#include "tests/support/ui_widget_app.h"

TEST(Appearance, TheLightFusionLookReplacesADarkDesktopPalette) {
  UiWidgetApp app;
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Highlight, QColor(200, 0, 200));
  QApplication::setPalette(dark);
  applyLightAppearance();
  EXPECT_EQ(QApplication::style()->name(), "fusion");
  const QPalette p = QApplication::palette();
  // Fusion's own light values, which the controls' colours are drawn over.
  EXPECT_EQ(p.color(QPalette::Window), QColor(239, 239, 239));
  EXPECT_EQ(p.color(QPalette::WindowText), QColor(Qt::black));
  EXPECT_EQ(p.color(QPalette::Base), QColor(Qt::white));
  EXPECT_EQ(p.color(QPalette::Highlight), QColor(48, 140, 198));
  QWidget w;
  EXPECT_EQ(w.palette().color(QPalette::Window), QColor(239, 239, 239));
}
