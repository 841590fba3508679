/*
 * Checks text lookup, table parsing, formatting, plurals and menu localisation against small
 * tables, most of them installed by the tests themselves. The fixture's tests put their tables in
 * place through l10n::useTables and then call the same static functions the interface calls. Those
 * tables and Qt's default locale are shared by the whole process, so the fixture sets the locale
 * before each test and puts both back afterwards. The last two tests work differently: they scan
 * the application's source text with regular expressions and compare the literals found with the
 * tables in the resources.
 */
#include "phone/hollin/desktop/app/helpers/L10n.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QMenu>
#include <QFile>
#include <QMenuBar>
#include <QRegularExpression>
#include <filesystem>

#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_widget_app.h"

namespace {

// Tables of the test's own; the real ones come back at the end.
class L10nTest : public ::testing::Test {
 protected:
  // Number texts depend on the default locale, so it is pinned here; a test that needs another one
  // sets it itself.
  void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
  // Runs after a failed test as well, so neither the test's tables nor its locale reach the next
  // one.
  void TearDown() override {
    l10n::useTables(StringTables::fromResources({"en-US"}));
    QLocale::setDefault(QLocale::c());
  }
  // An absent base (std::nullopt) stands for a missing folder and makes lookups log; an empty
  // QHash is a Base table that is there but has no texts.
  static void use(QHash<QString, QString> user, std::optional<QHash<QString, QString>> base,
                  QHash<QString, QString> menu = {}) {
    l10n::useTables(StringTables{std::move(user), std::move(base), std::move(menu)});
  }
};

// "echo" has a user text equal to its key and so falls through to "base echo". "self" equals its
// key in Base as well, which leaves no text at all: the key or the given fallback is returned.
TEST_F(L10nTest, LookupFallsBackToBaseAndTreatsATextEqualToItsKeyAsMissing) {
  use({{"both", "user both"}, {"echo", "echo"}, {"only_user", "user"}},
      QHash<QString, QString>{{"both", "base both"}, {"echo", "base echo"}, {"only_base", "base"}, {"self", "self"}},
      {{"File", "Datei"}, {"Same", "Same"}});
  struct Case {
    const char *key;
    std::optional<QString> ifPresent;
  } cases[] = {{"both", "user both"}, {"echo", "base echo"},  {"only_user", "user"},
               {"only_base", "base"}, {"self", std::nullopt}, {"nowhere", std::nullopt}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(l10n::localizedIfPresent(c.key), c.ifPresent);
    EXPECT_EQ(l10n::localized(c.key), c.ifPresent.value_or(c.key));
    EXPECT_EQ(l10n::localized(c.key, "fallback"), c.ifPresent.value_or("fallback"));
  }
  // lookup_base skips the user table, so a key held only there is not found.
  EXPECT_EQ(l10n::lookup_base("only_user"), std::nullopt);
  EXPECT_EQ(l10n::localizedMenuTitle("File"), "Datei");
  EXPECT_EQ(l10n::localizedMenuTitle("Same"), std::nullopt);
  EXPECT_EQ(l10n::localizedMenuTitle("both"), std::nullopt);  // no Base step for menus
  EXPECT_EQ(l10n::localizedFormatIfPresent("nowhere", {int64_t{1}}), std::nullopt);
  // The fallback is itself a format: with no text for the key, "%d left" receives the argument.
  EXPECT_EQ(l10n::localizedFormat("nowhere", "%d left", {int64_t{1}}), "1 left");
}

// Three lookups leave two lines: "user" is answered by the user table and never gets to Base,
// while each lookup of "absent" does.
TEST_F(L10nTest, AMissingBaseFolderIsLoggedOnEveryLookupThatReachesIt) {
  UiLogCapture log;
  use({{"user", "text"}}, std::nullopt);
  EXPECT_EQ(l10n::localized("user"), "text");
  EXPECT_EQ(l10n::localized("absent"), "absent");
  EXPECT_EQ(l10n::localizedIfPresent("absent"), std::nullopt);
  std::vector<UiLogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const UiLogLine &l : lines) {
    EXPECT_EQ(l.level, 2);
    EXPECT_EQ(l.tag, "LOCALIZE");
    EXPECT_EQ(l.function, "lookup_base");
    EXPECT_EQ(l.message, "Couldn't find base bundle path!");
  }
}

TEST_F(L10nTest, TheApplicationsTablesHoldTheKeysTheTextsUse) {
  StringTables t = StringTables::fromResources({"de-DE", "en-US"});
  ASSERT_TRUE(t.base.has_value());
  // No table was found for either language, and that leaves the user table empty rather than
  // making the load fail.
  EXPECT_TRUE(t.user.isEmpty());  // English only: everything comes from Base
  for (const char *key : {"call_caller_unknown", "call_ended", "fileSize_GB", "date_today", "duration_hours_minutes",
                          "meeting_repeatFrequency_repetitionPattern_n_times", "meeting_daySelection_option_last",
                          "dialog_back", "dialog_cancel", "dialog_close", "dialog_done", "dialog_no", "dialog_ok",
                          "dialog_retry"}) {
    EXPECT_TRUE(t.base->contains(key)) << key;
  }
  // An absent title would give an empty string, so this proves the entry exists. It reads the
  // table directly because localizedMenuTitle treats a text equal to its title as missing.
  EXPECT_EQ(t.mainMenu.value("File"), "File");
}

TEST_F(L10nTest, TableTextsAreReadWithTheirEscapesAndMalformedOnesAreRefused) {
  QHash<QString, QString> table;
  ASSERT_TRUE(StringTables::parse("/* c */ \"a\" = \"x \\\"q\\\" \\\\ \\n\";\n// line\n\"b\"=\"\";", &table));
  EXPECT_EQ(table.value("a"), "x \"q\" \\ \n");
  EXPECT_TRUE(table.contains("b"));
  // In order: no closing semicolon, no equals sign, an unquoted key, an unclosed value and an
  // unquoted value.
  for (const char *bad : {"\"a\" = \"x\"", "\"a\" \"x\";", "a = \"x\";", "\"a\" = \"x;", "\"a\" = x;"}) {
    QHash<QString, QString> t;
    EXPECT_FALSE(StringTables::parse(bad, &t)) << bad;
  }
}

// One format call with the locale it runs under; logged says whether at least one conversion had
// to be left as written.
struct FormatCase {
  const char *format;
  L10nArgs args;
  QLocale::Language language;
  QLocale::Territory territory;
  const char *expected;
  bool logged;
};

TEST_F(L10nTest, FormatChecksEveryConversionAgainstItsArgument) {
  const auto us = QLocale::UnitedStates;
  const auto de = QLocale::Germany;
  const auto en = QLocale::English;
  const auto ge = QLocale::German;
  // In "100%% %@" the argument "%d" is copied in and not scanned again, so argument text cannot
  // act as a format. "%3$@" asks for index 2 of a single argument and stays as written. In "%1$@
  // and %1$@" a position can be used twice, as it does not move the running argument count.
  const FormatCase cases[] = {
      {"%@ called %d times", {QString("Ann"), int64_t{3}}, en, us, "Ann called 3 times", false},
      {"%2$@, %1$@", {QString("first"), QString("second")}, en, us, "second, first", false},
      {"%1$@ and %1$@", {QString("x")}, en, us, "x and x", false},
      {"%.1f MB", {1.5}, ge, de, "1,5 MB", false},
      {"%.1f MB", {1.5}, en, us, "1.5 MB", false},
      {"%f", {0.25}, en, us, "0.250000", false},
      {"%d", {int64_t{1234567}}, en, us, "1,234,567", false},
      {"%d", {int64_t{1234567}}, ge, de, "1.234.567", false},
      {"%lld %ld %u %lu", {INT64_MIN, int64_t{-2}, uint64_t{7}, int64_t{8}}, en, us,
       "-9,223,372,036,854,775,808 -2 7 8", false},
      {"100%% %@", {QString("%d")}, en, us, "100% %d", false},
      {"no placeholders", {QString("unused")}, en, us, "no placeholders", false},
      // Mismatches stay as written and never reach another argument.
      {"%d items", {QString("text")}, en, us, "%d items", true},
      {"%@ and %@", {QString("one")}, en, us, "one and %@", true},
      {"%s %n %x", {QString("a"), int64_t{1}, int64_t{2}}, en, us, "%s %n %x", true},
      {"%u", {int64_t{-1}}, en, us, "%u", true},
      {"%f", {int64_t{1}}, en, us, "%f", true},
      {"%3$@", {QString("a")}, en, us, "%3$@", true},
      {"ends with %", {}, en, us, "ends with %", true},
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(c.format);
    // The two-argument format reads the default locale at the moment of the call, so it has to be
    // set before each case.
    QLocale::setDefault(QLocale(c.language, c.territory));
    // A new capture for each case keeps the lines of one mismatch from counting towards the next.
    UiLogCapture log;
    EXPECT_EQ(l10n::format(c.format, c.args), QString::fromUtf8(c.expected));
    std::vector<UiLogLine> lines = log.lines();
    // Only the presence of lines is compared, because one format can log several: "%s %n %x" logs
    // once for each of its three conversions.
    EXPECT_EQ(!lines.empty(), c.logged);
    for (const UiLogLine &l : lines) EXPECT_EQ(l.tag, "L10N");
  }
}

// German groups digits with a point and uses a decimal comma, so the results show which numbers
// went through the locale and which did not.
TEST_F(L10nTest, PluralTextsPickTheirKeyByCountAndFormatWithoutALocale) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // The bare braces make Base absent, not empty. No lookup here gets that far, since each key used
  // is in the user table.
  use({{"files_plural_0", "%@ file"}, {"files_plural_1", "%@ files"}, {"size_plural_1", "%.1f of %d"}}, {});
  struct Case {
    int64_t count;
    const char *text;
  } cases[] = {{0, "%@ files"}, {1, "%@ file"}, {2, "%@ files"}, {-1, "%@ files"}};
  for (const Case &c : cases) EXPECT_EQ(l10n::pluralText("files", c.count), c.text) << c.count;
  // With the German locale's conventions this would read "1,5 of 1.200".
  EXPECT_EQ(l10n::pluralFormat("size", 2, {1.5, int64_t{1200}}), "1.5 of 1200");
  // The count itself is the locale's number text.
  EXPECT_EQ(l10n::pluralCount("files", 1200), "1.200 files");
}

// The shared application ends before the process's exit handlers run:
// one of its own, static here, crashed Qt at exit.
void application() { ui_widget_app(); }

// Adds an action whose object name serves as its text key. The menu owns the action, so callers
// only borrow the pointer.
QAction *item(QMenu *menu, const char *id, const char *title) {
  QAction *a = menu->addAction(title);
  a->setObjectName(id);
  return a;
}

// One menu covers a user text, a Base text inside a submenu, and an item without an identifier
// that ends the walk.
TEST_F(L10nTest, MenuLocalisationStopsAtTheFirstItemWithoutAnIdentifier) {
  application();
  use({{"menu_copy", "Copy it"}}, QHash<QString, QString>{{"menu_paste", "Paste it"}});
  QMenu menu;
  QAction *copy = item(&menu, "menu_copy", "copy");
  QAction *separator = menu.addSeparator();
  // Separators are actions too. Without a name this one would end the walk before the submenu is
  // reached.
  separator->setObjectName("menu_separator");
  QMenu *sub = menu.addMenu("more");
  // A submenu's identifier sits on its menuAction, the entry that stands for it in the parent
  // menu.
  sub->menuAction()->setObjectName("menu_more");
  QAction *paste = item(sub, "menu_paste", "paste");
  QAction *plain = menu.addAction("plain");
  // It carries the same key as the first item, which was translated, so its unchanged title can
  // only come from the walk having stopped at "plain".
  QAction *after = item(&menu, "menu_copy", "after");
  l10n::localize(&menu);
  EXPECT_EQ(copy->text(), "Copy it");
  EXPECT_EQ(sub->title(), "more");  // no text: keeps its title, submenu still walked
  EXPECT_EQ(paste->text(), "Paste it");
  EXPECT_EQ(plain->text(), "plain");
  EXPECT_EQ(after->text(), "after");
}

// "File" is found by its identifier; "Edit" has none and is found by its title in the main menu's
// table.
TEST_F(L10nTest, MainMenuTakesIdentifiersFirstThenTitlesAndSkipsItemsWithNeither) {
  application();
  use({{"menu_file", "Datei"}, {"menu_open", "Öffnen"}}, QHash<QString, QString>{},
      {{"Edit", "Bearbeiten"}, {"Undo", "Widerrufen"}, {"Tools", "Werkzeuge"}});
  QMenuBar bar;
  QMenu *file = bar.addMenu("File");
  file->menuAction()->setObjectName("menu_file");
  QAction *open = item(file, "menu_open", "Open");
  QMenu *edit = bar.addMenu("Edit");
  // This identifier has no text in the user table or in Base, so the title "Undo" is tried next
  // and gives "Widerrufen".
  QAction *undo = item(edit, "menu_undo", "Undo");
  QMenu *unknown = edit->addMenu("Unknown");
  // "Tools" does have a text in the main menu's table, so it would change if the walk entered this
  // submenu.
  QAction *inside = unknown->addAction("Tools");
  QAction *loose = bar.addAction("Loose");  // no submenu: not visited
  loose->setObjectName("menu_file");
  l10n::localizeMainMenu(&bar);
  EXPECT_EQ(file->menuAction()->text(), "Datei");
  EXPECT_EQ(open->text(), "Öffnen");
  EXPECT_EQ(edit->title(), "Bearbeiten");
  EXPECT_EQ(undo->text(), "Widerrufen");
  EXPECT_EQ(unknown->title(), "Unknown");
  EXPECT_EQ(inside->text(), "Tools");  // its menu had no text, so it was never visited
  EXPECT_EQ(loose->text(), "Loose");
}

// The interface's own sources (not the tests), each with its path below
// the application's folder.
std::vector<std::pair<std::string, QString>> appSources() {
  // QZ_SOURCE_DIR has to be a string literal supplied by the build, and the source tree has to be
  // present where the test runs.
  const std::filesystem::path app = std::filesystem::path(QZ_SOURCE_DIR) / "phone/hollin/desktop/app";
  std::vector<std::pair<std::string, QString>> sources;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(app)) {
    const std::string name = entry.path().filename().string();
    const bool source = name.ends_with(".cpp") || name.ends_with(".h");
    if (!entry.is_regular_file() || !source || name.ends_with("_test.cpp")) continue;
    QFile file(QString::fromStdString(entry.path().string()));
    // An ASSERT cannot be used here, as it returns without a value and this function has one to
    // return. A file that fails to open is reported and the scan goes on.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << entry.path();
    sources.emplace_back(entry.path().lexically_relative(app).string(), QString::fromUtf8(file.readAll()));
  }
  return sources;
}

// Every key the interface's sources hand a lookup as a literal has a text
// in the Base table, so no screen shows a raw key. Lookups that may miss by
// design (the "IfPresent" ones, with a built-in fallback) are left out.
TEST(L10nKeys, EveryLiteralKeyOfTheSourcesHasABaseText) {
  // No language is asked for because only the Base table matters here: it is the last table a
  // lookup tries.
  const std::optional<QHash<QString, QString>> base = StringTables::fromResources({}).base;
  ASSERT_TRUE(base);
  // The lookups and the thin wrappers screens put around them; a member
  // call (reader.text("...")) is another thing.
  const QRegularExpression lookup(
      R"re((?:l10n::|(?<![\w.>:]))(localized|localizedFormat|text|formatted|pick|format|addTitle|own)\(\s*)re"
      R"re((?:QStringLiteral\(|QLatin1String\(|QString\()?"([a-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+)")re");
  size_t keys = 0;
  QStringList missing;
  for (const auto &[path, text] : appSources()) {
    for (QRegularExpressionMatchIterator it = lookup.globalMatch(text); it.hasNext();) {
      // Group 1 is the function's name and group 2 the key. A key has to start in lower case and
      // contain an underscore with letters or digits after it, so "call_ended" is checked, while a
      // stem ending in an underscore, like the one planName completes at run time, is not matched.
      const QString key = it.next().captured(2);
      keys++;
      if (!base->contains(key)) missing << key + " (" + QString::fromStdString(path) + ")";
    }
  }
  // If the pattern stopped matching, the list of missing keys would be empty and the test would
  // pass without checking anything; this floor prevents that. Repeated uses of a key count each
  // time.
  EXPECT_GT(keys, 300u) << "the scan no longer finds the lookups";
  EXPECT_TRUE(missing.isEmpty()) << missing.join(", ").toStdString();
}

// A text a control is given as it stands reaches the user through the
// tables too: its key follows for the screen's localiser, or a menu entry
// has it as a title of the main menu's table, or it is one of the few
// texts that stay as written in every language (the product's name, and
// those the screens fix).
TEST(L10nKeys, EveryLiteralTextOfAControlIsLocalised) {
  const StringTables tables = StringTables::fromResources({});
  const QStringList fixed = {"Quorvane", "Switch to phone audio", "Attach a file", "it's permanent", "forever"};
  const QRegularExpression shown(
      R"re(\b(setText|setPlaceholderText|setWindowTitle|setToolTip|setTitle|addAction|addMenu|QLabel|QPushButton)re"
      R"re(|QAction|QToolButton|QCheckBox|getOpenFileName)\(\s*(?:[a-z]\w*,\s*)?(?:QStringLiteral\(|QString\()?)re"
      R"re("((?:[^"\\]|\\.)*[A-Za-z]{2}(?:[^"\\]|\\.)*)")re");
  size_t texts = 0;
  QStringList unlocalised;
  for (const auto &[path, source] : appSources()) {
    for (QRegularExpressionMatchIterator it = shown.globalMatch(source); it.hasNext();) {
      const QRegularExpressionMatch m = it.next();
      // Group 2 is the text between the quotes. The pattern wants two adjacent Latin letters in
      // it, so signs such as "+" and bare numbers are not taken for words.
      const QString text = m.captured(2);
      if (text.startsWith('\\')) continue;  // a symbol by its code point
      texts++;
      // The key has to be set within the 240 characters after the literal; a later keyProperty
      // does not count for it.
      const bool keyed = source.mid(m.capturedEnd(), 240).contains("keyProperty");
      // A main menu title only excuses calls that make actions or menus; the same words given to
      // setText still need a key.
      const bool menu = m.captured(1).contains(QRegularExpression("Action|Menu")) && tables.mainMenu.contains(text);
      if (!keyed && !menu && !fixed.contains(text))
        unlocalised << "\"" + text + "\" (" + QString::fromStdString(path) + ")";
    }
  }
  // As with the keys above, this floor keeps a pattern that matches nothing from passing.
  EXPECT_GT(texts, 20u) << "the scan no longer finds the texts";
  EXPECT_TRUE(unlocalised.isEmpty()) << unlocalised.join(", ").toStdString();
}

}  // namespace
