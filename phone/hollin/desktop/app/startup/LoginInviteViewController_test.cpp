// The invite page's token field as laid out: addresses typed with commas,
// spaces and Return become chips that wrap into rows within the field's
// width, the field growing with the rows; a chip clicked goes.
#include "phone/hollin/desktop/app/startup/LoginInviteViewController.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <set>

#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "tests/support/ui_widget_app.h"

namespace {

TEST(LoginInvitePage, AddressesBecomeChipsThatWrapAndTheFieldGrowsWithThem) {
  UiWidgetApp app;
  QWidget window;
  auto *column = new QVBoxLayout(&window);
  auto *page = new LoginInviteViewController;
  column->addWidget(page);
  auto model = ProvisioningViewModel::create(std::make_shared<ProvisioningModel>());
  model->organisation = "Analytical Engines";
  model->subdomain = "org.test";
  page->setViewModel(model);
  window.resize(360, 640);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  page->segueDidFinish();
  ChipField *field = page->emailEntryField;
  QLineEdit *line = field->line();
  auto settle = [&] {
    QCoreApplication::processEvents();
    window.layout()->activate();
  };
  settle();
  const int empty = field->height();
  EXPECT_TRUE(field->chips().isEmpty());

  // A separator ends the token before it; what follows is still typed.
  QTest::keyClicks(line, "ann@org.test, bo");
  settle();
  ASSERT_EQ(field->chips().size(), 1);
  EXPECT_EQ(line->text(), "bo");
  EXPECT_EQ(page->tokens(), (QStringList{"ann@org.test", "bo"}));
  // Return ends it as typed, though the completion's list is showing.
  QTest::keyClick(line, Qt::Key_Return);
  EXPECT_EQ(line->text(), "");
  EXPECT_EQ(field->chips().size(), 2);
  EXPECT_EQ(page->tokens(), (QStringList{"ann@org.test", "bo"}));

  int last = field->height();
  EXPECT_GE(last, empty);
  for (int i = 0; i < 8; i++) QTest::keyClicks(line, QStringLiteral("colleague%1@org.test ").arg(i));
  settle();
  const QList<QToolButton *> chips = field->chips();
  ASSERT_EQ(chips.size(), 10);
  std::set<int> rows;
  for (QToolButton *chip : chips) {
    EXPECT_LE(chip->geometry().right(), field->width() - 1) << chip->text().toStdString();
    EXPECT_LE(chip->geometry().bottom(), line->geometry().top()) << "the line stays under the chips";
    rows.insert(chip->geometry().top());
  }
  EXPECT_GT(rows.size(), 2u) << "ten addresses in rows of " << field->width();
  EXPECT_GT(field->height(), last);
  EXPECT_GE(field->height(), line->geometry().bottom());
  const std::filesystem::path folder = std::filesystem::path(QZ_BIN_DIR).parent_path() / "screens" / "signin";
  std::filesystem::create_directories(folder);
  window.grab().save(QString::fromStdString((folder / "invite_chips_wrapped.png").string()));

  // Narrower: more rows, taller, still inside.
  last = field->height();
  window.resize(240, 640);
  settle();
  EXPECT_GT(field->height(), last);
  for (QToolButton *chip : field->chips()) EXPECT_LE(chip->geometry().right(), field->width() - 1);

  // A chip clicked goes, and only it.
  QTest::mouseClick(field->chips()[1], Qt::LeftButton);
  ASSERT_TRUE(ui_pump([&] { return field->chips().size() == 9; }));
  EXPECT_EQ(page->tokens().mid(0, 2), (QStringList{"ann@org.test", "colleague0@org.test"}));
  // All gone: the field is as small as it was.
  while (!field->chips().isEmpty()) {
    const qsizetype before = field->chips().size();
    QTest::mouseClick(field->chips()[0], Qt::LeftButton);
    ASSERT_TRUE(ui_pump([&] { return field->chips().size() == before - 1; }));
  }
  window.resize(360, 640);
  settle();
  EXPECT_EQ(field->height(), empty);

  // Off while the core works: the chips and the line with it.
  page->disableInput();
  EXPECT_FALSE(line->isEnabled());
}

}  // namespace
