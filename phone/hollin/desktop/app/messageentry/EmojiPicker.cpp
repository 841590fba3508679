/*
 * Reads an emoji list from a text file, filters it by name and shows it in a popup that hands the
 * picked emoji to a callback. open loads the list through parse on its first call and keeps it for
 * later ones; each change of the search line runs search over it and rebuilds the rows. A pick
 * runs the callback, then closes the popup, which deletes itself.
 */
#include "phone/hollin/desktop/app/messageentry/EmojiPicker.h"

#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace EmojiPicker {

std::vector<EmojiEntry> parse(const QString &path) {
  std::vector<EmojiEntry> out;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return out;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    const qsizetype semi = line.indexOf(';'), hash = line.indexOf('#');
    // A missing '#' gives -1, which is below semi, so this also drops lines without a comment
    // part.
    if (semi < 0 || hash < semi) continue;
    if (line.mid(semi + 1, hash - semi - 1).trimmed() != "fully-qualified") continue;
    std::u32string scalars;
    bool ok = true;
    for (const QString &code : line.left(semi).split(' ', Qt::SkipEmptyParts)) {
      const uint v = code.toUInt(&ok, 16);
      if (!ok || v > 0x10FFFF) break;
      scalars.push_back(static_cast<char32_t>(v));
    }
    if (!ok || scalars.empty()) continue;
    // "# 😀 E1.0 grinning face": the name follows the version.
    const QStringList words = line.mid(hash + 1).trimmed().split(' ', Qt::SkipEmptyParts);
    // Split at spaces, the example gives the emoji, E1.0, grinning and face; with fewer than three
    // words there is no name to join.
    if (words.size() < 3) continue;
    out.push_back({QString::fromUcs4(scalars.data(), static_cast<qsizetype>(scalars.size())),
                   words.mid(2).join(' ')});
  }
  return out;
}

// Words may match in any order and inside longer words: "face grin" finds "grinning face". An
// empty query has no words, so all entries pass, which is how open first fills the list.
std::vector<EmojiEntry> search(const std::vector<EmojiEntry> &all, const QString &query) {
  const QStringList words = query.simplified().split(' ', Qt::SkipEmptyParts);
  std::vector<EmojiEntry> out;
  for (const EmojiEntry &e : all) {
    bool every = true;
    for (const QString &w : words) every = every && e.name.contains(w, Qt::CaseInsensitive);
    if (every) out.push_back(e);
  }
  return out;
}

QWidget *open(QWidget *anchor, std::function<void(const QString &)> chosen) {
  static const std::vector<EmojiEntry> all = [] {
    std::vector<EmojiEntry> list = parse(defaultSource);
    if (list.empty()) logWarning("VIEW", "emojiButtonClicked(_:)", std::string("No emoji list at ") + defaultSource);
    return list;
  }();
  auto *popup = new QWidget(anchor, Qt::Popup);
  popup->setObjectName("emojiPicker");
  popup->setAttribute(Qt::WA_DeleteOnClose);
  auto *layout = new QVBoxLayout(popup);
  auto *query = new QLineEdit(popup);
  query->setObjectName("emojiSearch");
  query->setPlaceholderText(l10n::localized("emoji_search_placeholder"));
  auto *list = new QListWidget(popup);
  list->setObjectName("emojiList");
  layout->addWidget(query);
  layout->addWidget(list);
  auto fill = [list](const QString &q) {
    list->clear();
    for (const EmojiEntry &e : search(all, q)) {
      auto *item = new QListWidgetItem(e.text + "  " + e.name, list);
      item->setData(Qt::UserRole, e.text);
    }
  };
  fill(QString());
  QObject::connect(query, &QLineEdit::textChanged, popup, fill);
  auto pick = [popup, chosen](QListWidgetItem *item) {
    if (item) chosen(item->data(Qt::UserRole).toString());
    popup->close();
  };
  QObject::connect(list, &QListWidget::itemActivated, popup, pick);
  QObject::connect(list, &QListWidget::itemClicked, popup, pick);
  // Return takes the first match; with no match item(0) is null and pick just closes the popup.
  QObject::connect(query, &QLineEdit::returnPressed, popup, [list, pick] { pick(list->item(0)); });
  popup->resize(280, 320);
  // Lines up the right edges and puts the popup's bottom at the anchor's top: an anchor 24 wide
  // gives the offset (-256, -320). The popup's size is used here, so resize comes first.
  popup->move(anchor->mapToGlobal(QPoint(anchor->width() - popup->width(), -popup->height())));
  popup->show();
  query->setFocus();
  return popup;
}

}  // namespace EmojiPicker
