#pragma once
// Puts the localised static texts of a screen in place. Forms are laid out
// with English placeholder texts; every widget whose text must be
// translated carries its key in the dynamic property "l10nKey". A screen
// makes a formatter once its widgets exist, calls localize() once and drops
// it. Buttons without a key whose text is one of the common dialog words
// get the localised word; two label keys become texts with a link.

#include <QAbstractButton>
#include <QAction>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/helpers/UrlOpener.h"

class StaticFormatter {
 public:
  // The property that holds a widget's key.
  static constexpr const char *keyProperty = "l10nKey";

  // Link labels open through the opener.
  explicit StaticFormatter(QWidget *viewController = nullptr, UrlOpener opener = UrlOpener());

  // Walks the screen's widgets breadth first: labels and line edits are
  // text fields, buttons with a menu have the menu localised at once, other
  // buttons are collected; text fields and buttons are not looked into.
  void sortViews();
  void localize();

  const std::vector<QPointer<QWidget>> &textFields() const { return textFields_; }
  const std::vector<QPointer<QAbstractButton>> &buttons() const { return buttons_; }
  std::vector<QPointer<QAction>> menuItems;
  // Label key to link target; English dialog word to its text.
  const QHash<QString, QString> &linkKeys() const { return linkKeys_; }
  const QHash<QString, QString> &genericButtons() const { return genericButtons_; }

  // A widget's key, when it has one.
  static std::optional<QString> key(const QObject *object);

 private:
  std::optional<QString> text(const QString &key) const;
  void localizeTextField(QWidget *field);
  QPointer<QWidget> viewController_;
  UrlOpener opener_;
  std::vector<QPointer<QWidget>> textFields_;
  std::vector<QPointer<QAbstractButton>> buttons_;
  QHash<QString, QString> linkKeys_;
  QHash<QString, QString> genericButtons_;
};
