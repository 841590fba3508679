/*
 * Replaces a screen's placeholder texts with localised ones. The constructor fills the lookup
 * tables for links and dialog words, sortViews() collects the widgets, and localize() runs that
 * walk and then sets the texts. The lists hold guarded pointers, so a widget deleted in between is
 * skipped. Each walk appends to the lists, so a second one enters the same widgets again.
 */
#include "phone/hollin/desktop/app/helpers/StaticFormatter.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTextCharFormat>
#include <QToolButton>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/MarkedText.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

StaticFormatter::StaticFormatter(QWidget *viewController, UrlOpener opener)
    : viewController_(viewController), opener_(std::move(opener)) {
  // Texts are looked up here, once, so the string tables must be in place before a formatter is
  // made.
  linkKeys_.insert("login_terms", l10n::localized("about_url_terms"));
  linkKeys_.insert("login_missingEmail_mailboxFull_description", l10n::localized("about_url_privacy"));
  const std::pair<const char *, const char *> words[] = {{"Back", "dialog_back"}, {"Cancel", "dialog_cancel"},
                                                         {"Close", "dialog_close"}, {"Done", "dialog_done"},
                                                         {"No", "dialog_no"},     {"Ok", "dialog_ok"},
                                                         {"Retry", "dialog_retry"}};
  for (const auto &[title, key] : words) genericButtons_.insert(title, l10n::localized(key));
}

std::optional<QString> StaticFormatter::key(const QObject *object) {
  // A widget without the property gives an empty string, the same as an empty key.
  const QString k = object->property(keyProperty).toString();
  if (k.isEmpty()) return std::nullopt;
  return k;
}

std::optional<QString> StaticFormatter::text(const QString &key) const {
  std::optional<QString> found = l10n::localizedIfPresent(key);
  if (!found) logWarning("FORMATTER", "localize()", "No text for key " + key.toStdString());
  return found;
}

namespace {

// The two button classes each have their own menu(), which QAbstractButton lacks.
QMenu *popUpMenu(QWidget *widget) {
  if (auto *push = qobject_cast<QPushButton *>(widget)) return push->menu();
  if (auto *tool = qobject_cast<QToolButton *>(widget)) return tool->menu();
  return nullptr;
}

}  // namespace

void StaticFormatter::sortViews() {
  if (!viewController_) {
    logError("FORMATTER", "sortViews()", "Could not proceed with localization, viewController is nil");
    return;
  }
  std::vector<QWidget *> work;
  for (QWidget *child : viewController_->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) work.push_back(child);
  // The vector is both queue and result of the walk. It grows inside the loop, so it is read by
  // index; iterators would not survive a reallocation.
  for (size_t i = 0; i < work.size(); i++) {
    QWidget *view = work[i];
    if (qobject_cast<QLabel *>(view) || qobject_cast<QLineEdit *>(view)) {
      textFields_.push_back(view);
    } else if (QMenu *menu = popUpMenu(view)) {
      l10n::localize(menu);
    } else if (auto *button = qobject_cast<QAbstractButton *>(view)) {
      buttons_.push_back(button);
    } else {
      for (QWidget *child : view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) work.push_back(child);
    }
  }
}

void StaticFormatter::localizeTextField(QWidget *field) {
  std::optional<QString> k = key(field);
  if (!k) return;
  std::optional<QString> localized = text(*k);
  if (!localized) return;
  auto *label = qobject_cast<QLabel *>(field);
  auto link = linkKeys_.constFind(*k);
  // Only a label can show a link; a line edit with one of these keys is handled as ordinary text
  // below.
  if (label != nullptr && link != linkKeys_.constEnd()) {
    // Built from escaped pieces; the link opens only through the opener.
    MarkedText marked = linkedAttributedString(*localized, *link, label->font(), QTextCharFormat());
    label->setTextFormat(Qt::RichText);
    label->setText(marked.html());
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // One route to the opener, also when a screen is localised again.
    QObject::disconnect(label, &QLabel::linkActivated, label, nullptr);
    // The opener is copied into the handler because the label outlives the formatter.
    QObject::connect(label, &QLabel::linkActivated, label, [opener = opener_](const QString &url) { opener.openLink(url); });
    return;
  }
  if (auto *edit = qobject_cast<QLineEdit *>(field)) {
    // A read-only field shows the text as its content; in an editable one it becomes the
    // placeholder, so typed input is not overwritten.
    if (edit->isReadOnly()) edit->setText(*localized);
    else edit->setPlaceholderText(*localized);
  } else if (label != nullptr) {
    // Labels guess the format by default and could render tags in a table text.
    label->setTextFormat(Qt::PlainText);
    label->setText(*localized);
  }
  field->updateGeometry();
}

void StaticFormatter::localize() {
  sortViews();
  for (const QPointer<QWidget> &field : textFields_)
    if (field) localizeTextField(field);
  for (const QPointer<QAbstractButton> &button : buttons_) {
    if (!button) continue;
    std::optional<QString> k = key(button);
    std::optional<QString> localized = k ? text(*k) : std::nullopt;
    if (!localized) {
      // Reached without a key and also when the key has no text. The match on the current title is
      // exact: "Cancel" is found, "CANCEL" is not.
      auto generic = genericButtons_.constFind(button->text());
      if (generic == genericButtons_.constEnd()) continue;
      localized = *generic;
    }
    button->setText(*localized);
    button->updateGeometry();
  }
  for (const QPointer<QAction> &item : menuItems) {
    // Actions are found by object name instead of the key property, and this class logs no warning
    // when one has no text.
    if (!item || item->objectName().isEmpty()) continue;
    if (std::optional<QString> localized = l10n::localizedIfPresent(item->objectName())) item->setText(*localized);
  }
}
