#pragma once
// One QApplication for a widget test process: off screen unless a test's
// session already chose a platform, with the Fusion style and its light
// palette pinned, so that colours read back from pixels are the ones the
// widgets were told to paint. `ui_pump` runs the event loop until a
// condition holds, within the test limit.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QPalette>
#include <QWidget>
#include <cstdlib>
#include <functional>

#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "tests/support/ui_pump.h"

inline QApplication *&ui_widget_app_made() {
  static QApplication *app = nullptr;
  return app;
}

// Ends the application after the last test, before the process exits:
// ended later, by exit handlers, Qt's input devices outlive their owner.
class UiWidgetAppEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete ui_widget_app_made();
    ui_widget_app_made() = nullptr;
  }
};
inline const bool ui_widget_app_environment =
    (::testing::AddGlobalTestEnvironment(new UiWidgetAppEnvironment), true);

inline QApplication *ui_widget_app() {
  if (auto *existing = qobject_cast<QApplication *>(QCoreApplication::instance())) return existing;
  if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "ui_widget_test";
  static char *argv[] = {name, nullptr};
  ui_widget_app_made() = new QApplication(argc, argv);
  applyLightAppearance();
  return ui_widget_app_made();
}

// Make this the first member of a fixture that owns widgets, so that the
// application exists before them.
struct UiWidgetApp {
  UiWidgetApp() { ui_widget_app(); }
};

// A widget filled with one colour.
inline QWidget *ui_solid(const QColor &colour, QWidget *parent = nullptr) {
  auto *w = new QWidget(parent);
  w->setAutoFillBackground(true);
  QPalette p = w->palette();
  p.setColor(QPalette::Window, colour);
  w->setPalette(p);
  return w;
}

// Colours read back from pixels, within `slack` per channel.
inline bool ui_near(const QColor &a, const QColor &b, int slack = 3) {
  return std::abs(a.red() - b.red()) <= slack && std::abs(a.green() - b.green()) <= slack &&
         std::abs(a.blue() - b.blue()) <= slack;
}
