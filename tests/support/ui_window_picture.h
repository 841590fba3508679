#pragma once
// A window's picture as the X server shows it. Every shown window is on the
// server and painted first, so a dialog that has just opened over it is in
// the picture without a wait of a guessed length.

#include <QApplication>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <string>

inline QImage ui_window_picture(QWidget &window) {
  // Layouts asked for by the last changes settle first, so the synchronous
  // repaint below draws the widgets where they now stand: the paint that
  // the layout itself asks for waits on a timer the picture would not.
  QCoreApplication::processEvents();
  // Waiting turns the event loop, which may delete a window of the list.
  QList<QPointer<QWidget>> windows;
  for (QWidget *w : QApplication::topLevelWidgets()) windows.append(w);
  for (const QPointer<QWidget> &shown : windows)
    if (shown && shown->isVisible() && QTest::qWaitForWindowExposed(shown, 5000) && shown) shown->repaint();
  QCoreApplication::processEvents();
  return window.screen()->grabWindow(window.winId()).toImage();
}

// The same, kept as `file`.
inline QImage ui_save_window_picture(QWidget &window, const std::filesystem::path &file) {
  QImage shot = ui_window_picture(window);
  shot.save(QString::fromStdString(file.string()));
  return shot;
}
