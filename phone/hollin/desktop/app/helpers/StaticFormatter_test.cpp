// The static formatter over a Designer form whose widgets carry their text
// keys in the "l10nKey" property.

#include "phone/hollin/desktop/app/helpers/StaticFormatter.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_widget_app.h"
#include "ui_StaticFormatterForm.h"

namespace {

// Gives each test known string tables, a freshly built form, a button with a menu, and a label
// nested in a button. The application object is declared before the screen so that it is
// constructed first and destroyed last, as widgets need it throughout.
class Formatter : public ::testing::Test {
 protected:
  void SetUp() override {
    StringTables tables;
    tables.user = {{"login_welcome", "Hello again"},
                   {"login_title", "Sign in <b>now</b>"},
                   {"login_email", "Your e-mail"},
                   {"login_version", "Version 3"},
                   {"login_terms", "I accept the <u>terms & rules</u> of use"},
                   {"about_url_terms", "https://example.test/terms?a=1&b=2"},
                   {"login_next", "Next"},
                   {"menu_first", "First item"},
                   {"dialog_cancel", "Abort"},
                   {"dialog_ok", "Fine"}};
    // This key is missing from the user table above, so finding its text shows the fallback to the
    // base table.
    tables.base = QHash<QString, QString>{{"menu_second", "Second from Base"}};
    l10n::useTables(tables);
    form.setupUi(&screen);
    menu = new QMenu(&screen);
    menu->addAction("First")->setObjectName("menu_first");
    menu->addAction("Second")->setObjectName("menu_second");
    form.popUp->setMenu(menu);
    // A label inside a button is never visited.
    inner = new QLabel("inner", form.okButton);
    // The key has a text in the tables, so a mistaken visit would visibly change the label.
    inner->setProperty("l10nKey", "login_title");
  }
  void TearDown() override {
    // The tables outlive the fixture; without this, later tests would read the texts set above.
    l10n::useTables(StringTables::fromResources({"en"}));
  }
  UiWidgetApp app;
  UiLogCapture log;
  QWidget screen;
  Ui::StaticFormatterForm form;
  QMenu *menu = nullptr;
  QLabel *inner = nullptr;
};

// Comparing object names instead of pointers makes a failed expectation readable.
std::vector<QString> names(const auto &list) {
  std::vector<QString> out;
  for (const auto &w : list) out.push_back(w->objectName());
  return out;
}

TEST_F(Formatter, TheWalkIsBreadthFirstAndLocalisesPopUpMenusOnTheWay) {
  StaticFormatter formatter(&screen);
  formatter.sortViews();
  // Whole vectors are compared, so the order counts as well as the members.
  EXPECT_EQ(names(formatter.textFields()),
            (std::vector<QString>{"title", "email", "version", "terms", "untranslated", "nestedTitle"}));
  // The button with the menu is missing here on purpose: the walk localises its menu and does not
  // collect it.
  EXPECT_EQ(names(formatter.buttons()),
            (std::vector<QString>{"okUpper", "okButton", "nextButton", "cancelButton"}));
  EXPECT_EQ(menu->actions()[0]->text(), "First item");
  EXPECT_EQ(menu->actions()[1]->text(), "Second from Base");
  // Texts are set by localize(), not by the walk.
  EXPECT_EQ(form.title->text(), "Sign in");
}

TEST_F(Formatter, TextsButtonsAndLinksTakeTheirLocalisedTexts) {
  std::vector<QUrl> opened;
  // Records the address and reports success, so the test opens nothing.
  const UrlOpener opener([&](const QUrl &url) {
    opened.push_back(url);
    return true;
  });
  // The formatter is a temporary and is gone after this statement; the link signals emitted
  // further down therefore rely on the opener copy held by the label's connection.
  StaticFormatter(&screen, opener).localize();
  EXPECT_EQ(form.nestedTitle->text(), "Hello again");
  // Table text is shown as it stands, never as markup.
  EXPECT_EQ(form.title->text(), "Sign in <b>now</b>");
  EXPECT_EQ(form.title->textFormat(), Qt::PlainText);
  // The email field is editable, so its text stays empty and the placeholder carries the
  // translation.
  EXPECT_EQ(form.email->text(), "");
  EXPECT_EQ(form.email->placeholderText(), "Your e-mail");
  EXPECT_EQ(form.version->text(), "Version 3");
  EXPECT_EQ(form.untranslated->text(), "Left as drawn");
  // The dialog word is "Ok" and the lookup is case-sensitive, so "OK" stays although dialog_ok has
  // the text "Fine".
  EXPECT_EQ(form.okUpper->text(), "OK");
  EXPECT_EQ(form.okButton->text(), "Fine");
  EXPECT_EQ(form.cancelButton->text(), "Abort");
  EXPECT_EQ(form.nextButton->text(), "Next");
  EXPECT_EQ(inner->text(), "inner");

  // The marked part links to the terms, escaped; the marks are gone.
  const QString html = form.terms->text();
  EXPECT_NE(html.indexOf("terms &amp; rules</a>"), -1) << html.toStdString();
  EXPECT_NE(html.indexOf("href=\"https://example.test/terms?a=1&amp;b=2\""), -1) << html.toStdString();
  // The markers are cut out and the linked run is not underlined, so no such tag may come back in
  // the HTML.
  EXPECT_EQ(html.indexOf("<u>terms"), -1);
  EXPECT_TRUE(form.terms->textInteractionFlags() & Qt::LinksAccessibleByMouse);
  EXPECT_FALSE(form.terms->openExternalLinks());
  emit form.terms->linkActivated("https://example.test/terms?a=1&b=2");
  // A file address must not reach the callback, which leaves one recorded entry from the two
  // signals.
  emit form.terms->linkActivated("file:///etc/passwd");
  // An assertion, not an expectation, because the next line indexes the vector.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl("https://example.test/terms?a=1&b=2"));

  bool missingLogged = false;
  for (const UiLogLine &l : log.lines())
    missingLogged |= l.tag == "FORMATTER" && l.message == "No text for key login_not_in_any_table";
  EXPECT_TRUE(missingLogged) << log.text();
}

TEST_F(Formatter, WithoutAScreenNothingChangesAndTheErrorIsLogged) {
  StaticFormatter formatter;
  formatter.localize();
  // The second call shows that the error is logged on each attempt, hence the two counted below.
  formatter.localize();
  EXPECT_TRUE(formatter.textFields().empty());
  int errors = 0;
  // Each matching line adds one, as the whole condition converts to 0 or 1.
  for (const UiLogLine &l : log.lines())
    errors += l.level == 2 && l.tag == "FORMATTER" && l.function == "sortViews()" &&
              l.message == "Could not proceed with localization, viewController is nil";
  EXPECT_EQ(errors, 2);
  // Dialog words without a text show their key.
  l10n::useTables(StringTables{});
  // New formatters are made here because the words are looked up in the constructor; the one above
  // keeps its earlier texts.
  EXPECT_EQ(StaticFormatter().genericButtons().value("Retry"), "dialog_retry");
  // Link keys are entered even when their addresses have no text, so the count stays at two.
  EXPECT_EQ(StaticFormatter().linkKeys().size(), 2);
}

}  // namespace
