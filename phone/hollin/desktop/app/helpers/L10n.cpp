/*
 * Finds the texts of the interface by key and puts them on menus. Tables are read from the
 * program's resources on the first lookup, or set by useTables(), and the current set is published
 * through one atomic pointer. A lookup tries the user's language, then the base table, and then
 * falls back on the caller's text or the key itself. The menu functions use the same lookups, with
 * a further table keyed by title for the main menu.
 */
#include "phone/hollin/desktop/app/helpers/L10n.h"

#include <QFile>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <atomic>
#include <mutex>

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

QString readResource(const QString &path, bool *found) {
  QFile f(path);
  *found = f.open(QIODevice::ReadOnly);
  return *found ? QString::fromUtf8(f.readAll()) : QString();
}

// False means only that the file could not be opened, which lets the caller try another language.
// A malformed file still counts as loaded, with the entries before the fault kept.
bool loadTable(const QString &path, QHash<QString, QString> *table) {
  bool found = false;
  QString text = readResource(path, &found);
  if (!found) return false;
  if (!StringTables::parse(text, table)) {
    logError("LOCALIZE", "loadTable", "The string table " + path.toStdString() + " is malformed; using what was read");
  }
  return true;
}

// Lookups read the current tables without a lock; replaced tables are kept
// until the process ends, so that a reader never holds a dangling pointer.
std::atomic<const StringTables *> current{nullptr};
// Guards allTables() and the writing of the current pointer; readers do not take it once a table
// is set.
std::mutex replaceMutex;
// The tables are held by pointer because the vector moves its elements when it grows, while
// readers may still hold a table's address.
std::vector<std::unique_ptr<StringTables>> &allTables() {
  static std::vector<std::unique_ptr<StringTables>> tables;
  return tables;
}

std::optional<QString> find(const QHash<QString, QString> &table, const QString &key) {
  auto it = table.constFind(key);
  // A text equal to its key counts as missing, so the search goes on to the next table.
  if (it == table.constEnd() || *it == key) return std::nullopt;
  return *it;
}

}  // namespace

// The first language with a file wins, the full name before the bare one: "pt-BR" tries pt_BR and
// then pt. The base table stays absent, not empty, when its file is missing, and lookup_base()
// reports that case.
StringTables StringTables::fromResources(const QStringList &languages) {
  StringTables t;
  for (const QString &language : languages) {
    QString name = QString(language).replace('-', '_');
    if (loadTable(":/l10n/" + name + ".lproj/Localizable.strings", &t.user)) break;
    QString bare = name.section('_', 0, 0);
    if (bare != name && loadTable(":/l10n/" + bare + ".lproj/Localizable.strings", &t.user)) break;
  }
  QHash<QString, QString> base;
  if (loadTable(":/l10n/Base.lproj/Localizable.strings", &base)) t.base = std::move(base);
  loadTable(":/l10n/Base.lproj/MainMenu.strings", &t.mainMenu);
  return t;
}

namespace {

// One quoted text at s[i] (which is '"'); the index after the closing quote,
// or -1 when it is not closed.
qsizetype readQuoted(const QString &s, qsizetype i, QString *out) {
  out->clear();
  for (++i; i < s.size(); ++i) {
    QChar c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\' && i + 1 < s.size()) {
      QChar e = s[++i];
      // "\n" and "\t" become a line feed and a tab; after another backslash the character stands
      // for itself, which is how a quote gets into a text.
      out->append(e == 'n' ? QChar('\n') : e == 't' ? QChar('\t') : e);
    } else {
      out->append(c);
    }
  }
  return -1;
}

qsizetype skipBlank(const QString &s, qsizetype i) {
  while (i < s.size()) {
    if (s[i].isSpace()) {
      ++i;
    } else if (s.mid(i, 2) == QLatin1String("/*")) {
      qsizetype end = s.indexOf(QLatin1String("*/"), i + 2);
      // A comment that is never closed swallows the rest of the text.
      i = end < 0 ? s.size() : end + 2;
    } else if (s.mid(i, 2) == QLatin1String("//")) {
      qsizetype end = s.indexOf('\n', i);
      i = end < 0 ? s.size() : end + 1;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

// Reads entries of the form "key" = "value"; with blanks and comments allowed between the parts.
// Each entry is stored as soon as its semicolon is seen, so a false result leaves the earlier ones
// in the table. A repeated key keeps its last value.
bool StringTables::parse(const QString &text, QHash<QString, QString> *table) {
  qsizetype i = skipBlank(text, 0);
  while (i < text.size()) {
    QString key, value;
    if (text[i] != '"' || (i = readQuoted(text, i, &key)) < 0) return false;
    i = skipBlank(text, i);
    if (i >= text.size() || text[i] != '=') return false;
    i = skipBlank(text, i + 1);
    if (i >= text.size() || text[i] != '"' || (i = readQuoted(text, i, &value)) < 0) return false;
    i = skipBlank(text, i);
    if (i >= text.size() || text[i] != ';') return false;
    table->insert(key, value);
    i = skipBlank(text, i + 1);
  }
  return true;
}

// The first load is the usual path and needs no lock. The second, under the lock, is needed
// because another thread may have set the tables in the meantime; without it they could be loaded
// twice, or replace those given to useTables().
const StringTables &l10n::tables() {
  const StringTables *t = current.load(std::memory_order_acquire);
  if (t != nullptr) return *t;
  std::lock_guard<std::mutex> lock(replaceMutex);
  t = current.load(std::memory_order_acquire);
  if (t != nullptr) return *t;
  allTables().push_back(std::make_unique<StringTables>(StringTables::fromResources(QLocale::system().uiLanguages())));
  current.store(allTables().back().get(), std::memory_order_release);
  return *allTables().back();
}

void l10n::useTables(StringTables tables) {
  std::lock_guard<std::mutex> lock(replaceMutex);
  allTables().push_back(std::make_unique<StringTables>(std::move(tables)));
  // The release store pairs with the acquire load in tables(), so a reader that sees the pointer
  // also sees the filled table.
  current.store(allTables().back().get(), std::memory_order_release);
}

std::optional<QString> l10n::lookup_base(const QString &key) {
  const StringTables &t = tables();
  if (!t.base) {
    logError("LOCALIZE", "lookup_base", "Couldn't find base bundle path!");
    return std::nullopt;
  }
  return find(*t.base, key);
}

std::optional<QString> l10n::localizedIfPresent(const QString &key) {
  if (auto text = find(tables().user, key)) return text;
  return lookup_base(key);
}

// A key without a text is returned as it is and so shows up on the screen.
QString l10n::localized(const QString &key) { return localizedIfPresent(key).value_or(key); }

QString l10n::localized(const QString &key, const QString &fallback) {
  return localizedIfPresent(key).value_or(fallback);
}

std::optional<QString> l10n::localizedMenuTitle(const QString &title) { return find(tables().mainMenu, title); }

QString l10n::localizedFormat(const QString &key, const L10nArgs &args) { return format(localized(key), args); }

QString l10n::localizedFormat(const QString &key, const QString &fallback, const L10nArgs &args) {
  return format(localized(key, fallback), args);
}

std::optional<QString> l10n::localizedFormatIfPresent(const QString &key, const L10nArgs &args) {
  std::optional<QString> text = localizedIfPresent(key);
  if (!text) return std::nullopt;
  return format(*text, args);
}

// Menus: an item's identifier is its action's object name.

void l10n::localize(QMenu *menu) {
  for (QAction *item : menu->actions()) {
    QString id = item->objectName();
    if (id.isEmpty()) return;
    // An identifier without a text leaves the title alone, and the submenu is still visited.
    item->setText(localizedIfPresent(id).value_or(item->text()));
    if (item->menu() != nullptr) localize(item->menu());
  }
}

namespace {

// Rule R of the main menu: identifier first, then the title in "MainMenu";
// an item with neither keeps its title and its submenu is not visited.
void localizeMainMenuItems(QMenu *menu) {
  for (QAction *item : menu->actions()) {
    std::optional<QString> title;
    if (!item->objectName().isEmpty()) title = l10n::localizedIfPresent(item->objectName());
    // The title now on the item is the key here, so once an item is translated this lookup
    // searches for the new title.
    if (!title) title = l10n::localizedMenuTitle(item->text());
    if (!title) continue;
    item->setText(*title);
    if (item->menu() != nullptr) localizeMainMenuItems(item->menu());
  }
}

}  // namespace

// Entries of the bar without a menu are skipped. Unlike the items further down, a menu here is
// visited even when no title was found for it.
void l10n::localizeMainMenu(QMenuBar *menuBar) {
  for (QAction *item : menuBar->actions()) {
    QMenu *submenu = item->menu();
    if (submenu == nullptr) continue;
    std::optional<QString> own;
    if (!item->objectName().isEmpty()) own = localizedIfPresent(item->objectName());
    if (own) {
      item->setText(*own);
    } else if (auto title = localizedMenuTitle(item->text())) {
      submenu->setTitle(*title);
    }
    localizeMainMenuItems(submenu);
  }
}
