#pragma once
// The one QCoreApplication of a test program of the user interface's
// models, so that the main queue has an event loop to turn.

#include <QCoreApplication>

inline QCoreApplication &uiTestCoreApplication() {
  static int argc = 1;
  static char name[] = "ui_models_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication *app = new QCoreApplication(argc, argv);
  return *app;
}
