#pragma once
// The emoji chooser of the entry: a small popup with a search line over
// the fully qualified emoji of the Unicode data on this machine
// (emoji-test.txt); choosing one inserts it into the field.

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

struct EmojiEntry {
  QString text;  // the emoji itself
  QString name;  // "grinning face"
};

namespace EmojiPicker {
// Where the list is read from.
inline constexpr const char *defaultSource = "/usr/share/unicode/emoji/emoji-test.txt";
// The fully qualified entries of a file in emoji-test.txt's form, in its
// order; empty when it cannot be read.
std::vector<EmojiEntry> parse(const QString &path);
// Entries whose name holds every word of the query, in order.
std::vector<EmojiEntry> search(const std::vector<EmojiEntry> &all, const QString &query);
// Opens the popup under the anchor; chosen runs with the emoji picked.
QWidget *open(QWidget *anchor, std::function<void(const QString &)> chosen);
}  // namespace EmojiPicker
