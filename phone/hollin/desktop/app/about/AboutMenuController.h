#pragma once
// The about panel: the core's version and revision in the version line,
// and two lines that open the privacy policy and the terms in the browser.
// Each appearance localises the panel, places it over the main window and
// asks the core for its version again, off the main thread; the line fills
// in when the answer comes. Its button or Escape closes it.

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/view/customviews/ClickableView.h"

class AboutMenuController : public QWidget, public ClickableTextFieldDelegate {
  Q_OBJECT

 public:
  explicit AboutMenuController(QWidget *parent = nullptr, UrlOpener opener = UrlOpener());
  void textFieldClicked(QMouseEvent *event, const QString &identifier) override;
  // The address a line opens: the table's text for its key when there is
  // one, else the built-in page.
  static QString addressFor(const QString &identifier);

  QLabel *versionString() const { return versionString_; }
  ClickableTextField *privacyPolicy() const { return privacyPolicy_; }
  ClickableTextField *termsConditions() const { return termsConditions_; }
  QPushButton *closeButton() const { return closeButton_; }
  // How many times the panel asked the core for its version.
  int versionQueries() const { return versionQueries_; }

 protected:
  void showEvent(QShowEvent *event) override;

 private:
  void viewDidAppear();
  // Over the main window when it shows, else in the middle of the screen.
  void placeOverParent();
  UrlOpener opener_;
  QLabel *versionString_;
  ClickableTextField *privacyPolicy_, *termsConditions_;
  QPushButton *closeButton_;
  int versionQueries_ = 0;
};

// The hint under the search bar's plus button. It takes its own room in
// the search column, so it covers no row of the list below it, and goes at
// the first key or click elsewhere, which passes on to where it was meant.
class PlusMenuHintController : public QWidget {
  Q_OBJECT

 public:
  explicit PlusMenuHintController(QWidget *parent = nullptr);
  // The button the hint's arrow points up at.
  void pointAt(QWidget *button);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

 private:
  void dismiss();
  QPointer<QWidget> button_;
};
