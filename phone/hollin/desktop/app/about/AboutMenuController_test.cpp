// The about panel against the recording fake of the local API: the
// version line from the core's version query on every appearance, empty
// values when the core does not answer, and the two pages opened through
// the URL opener's service rule (the table's address first).
#include "phone/hollin/desktop/app/about/AboutMenuController.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QScreen>
#include <QToolButton>
#include <QTest>
#include <QVBoxLayout>
#include <mutex>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_script.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_widget_app.h"

namespace {

class About : public ::testing::Test {
 protected:
  void TearDown() override {
    l10n::useTables(StringTables::fromResources({"en"}));
  }
  void start(const std::string &versionBody) {
    fake = std::make_unique<FakeLocalApi>(R"({"actions": {}, "get": [{"body": )" + jsonQuoted(versionBody) + "}]}");
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> hold(lock);
    return opened;
  }
  const UrlOpener opener{[this](const QUrl &url) {
    std::lock_guard<std::mutex> hold(lock);
    opened.push_back(url.toString().toStdString());
    return true;
  }};
  UiWidgetApp app;
  std::unique_ptr<FakeLocalApi> fake;
  std::mutex lock;
  std::vector<std::string> opened;
};

TEST_F(About, TheVersionLineComesFromTheCoreAtEveryAppearance) {
  start(R"({"version": {"counter": 1, "version": 3, "version_string": "3.4.1", "revision": 5123,
            "build_stamp": "x"}})");
  AboutMenuController about(nullptr, opener);
  about.show();
  const QString expected = l10n::format(l10n::localized("about_version"), {QString("3.4.1"), QString("5123")});
  EXPECT_TRUE(ui_pump([&] { return about.versionString()->text() == expected; }))
      << about.versionString()->text().toStdString();
  EXPECT_EQ(about.privacyPolicy()->text(), l10n::localized("about_privacyPolicy"));
  about.hide();
  about.show();
  EXPECT_EQ(about.versionQueries(), 2);
  EXPECT_TRUE(ui_pump([&] { return fake->recorded("r['path']").size() >= 2; }));
}

TEST_F(About, AnUnreachableCoreLeavesTheValuesEmpty) {
  start("not json");
  AboutMenuController about(nullptr, opener);
  about.show();
  const QString expected = l10n::format(l10n::localized("about_version"), {QString(), QString()});
  EXPECT_TRUE(ui_pump([&] { return about.versionString()->text() == expected; }));
}

TEST_F(About, ThePagesOpenThroughTheServiceRule) {
  UiLogCapture log;
  AboutMenuController about(nullptr, opener);
  about.textFieldClicked(nullptr, QString());  // no identifier: nothing at all
  EXPECT_TRUE(log.text().empty());
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  about.textFieldClicked(&click, "about_privacyPolicy");
  about.textFieldClicked(&click, "about_termsConditions");
  EXPECT_EQ(urls(), (std::vector<std::string>{"https://www.quorvane.example/privacy-policy/",
                                              "https://support.quorvane.example/quorvane-app-eula/"}));
  // The table's addresses come first; one that is no https page opens nothing.
  QHash<QString, QString> table;
  table["about_url_privacy"] = "https://privacy.example.org/p";
  table["about_url_terms"] = "javascript:alert(1)";
  l10n::useTables(StringTables{table, std::nullopt, {}});
  about.textFieldClicked(&click, "about_privacyPolicy");
  about.textFieldClicked(&click, "about_termsConditions");
  EXPECT_EQ(urls().size(), 3u);
  EXPECT_EQ(urls().back(), "https://privacy.example.org/p");
  EXPECT_NE(log.text().find("Browser successfully opened to display T&C/PP"), std::string::npos);
  EXPECT_NE(log.text().find("Failed to open browser to display T&C/PP"), std::string::npos);
}

TEST_F(About, ThePlusMenuHintIsLocalised) {
  PlusMenuHintController hint;
  auto *text = hint.findChild<QLabel *>("hint");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text(), l10n::localized("plus_menu_hint"));
}

// In a column over a list: the list moves down for the hint, so none of it
// lies under the hint, and back up once a key or a click elsewhere sends
// the hint away; a click on the hint keeps it.
TEST_F(About, ThePlusMenuHintMakesRoomAndGoesAtTheFirstKeyOrClickElsewhere) {
  for (bool byKey : {true, false}) {
    SCOPED_TRACE(byKey ? "key" : "click");
    QWidget window;
    window.resize(300, 400);
    auto *column = new QVBoxLayout(&window);
    auto *button = new QToolButton(&window);
    column->addWidget(button, 0, Qt::AlignRight);
    QPointer<PlusMenuHintController> hint = new PlusMenuHintController(&window);
    hint->setAttribute(Qt::WA_DeleteOnClose);
    hint->pointAt(button);
    column->addWidget(hint);
    auto *list = new QWidget(&window);
    column->addWidget(list, 1);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_GT(hint->height(), 0);
    EXPECT_GE(list->geometry().top(), hint->geometry().bottom());
    const int listTop = list->geometry().top();
    QTest::mouseClick(hint, Qt::LeftButton);
    EXPECT_TRUE(hint && hint->isVisible()) << "a click on the hint keeps it";
    if (byKey)
      QTest::keyClick(&window, Qt::Key_A);
    else
      QTest::mouseClick(list, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return hint.isNull(); }, 2000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->geometry().top() < listTop; }, 2000));
  }
}

}  // namespace
