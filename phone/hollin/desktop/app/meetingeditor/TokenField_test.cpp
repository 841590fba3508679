// The token field's sizing: chips wrap into rows within the field's width,
// none reaching past its edge, and the field grows and shrinks with them.
#include "phone/hollin/desktop/app/meetingeditor/TokenField.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <set>

#include "tests/support/ui_widget_app.h"

namespace {

std::vector<ParticipantToken> people(int n) {
  std::vector<ParticipantToken> tokens;
  for (int i = 0; i < n; i++) {
    ParticipantToken t;
    t.name = QStringLiteral("Person number %1").arg(i);
    t.email = QStringLiteral("p%1@example.org").arg(i);
    tokens.push_back(t);
  }
  return tokens;
}

TEST(TokenField, ChipsWrapAndTheFieldGrowsWithThem) {
  UiWidgetApp app;
  QWidget form;
  auto *column = new QVBoxLayout(&form);
  auto *field = new TokenField(true);
  column->addWidget(field);
  column->addStretch(1);
  form.resize(320, 600);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  auto settle = [&] {
    QCoreApplication::processEvents();
    form.layout()->activate();
  };
  settle();
  const int empty = field->height();
  int last = empty;
  for (int n : {1, 3, 8}) {
    SCOPED_TRACE(n);
    field->setTokens(people(n));
    settle();
    const QList<QToolButton *> chips = field->chips();
    ASSERT_EQ(chips.size(), n);
    std::set<int> rows;
    for (QToolButton *chip : chips) {
      EXPECT_LE(chip->geometry().right(), field->width() - 1) << chip->text().toStdString();
      rows.insert(chip->geometry().top());
    }
    if (n == 8) {
      EXPECT_GT(rows.size(), 1u) << "eight chips in one row of " << field->width();
      const std::filesystem::path folder = std::filesystem::path(QZ_BIN_DIR).parent_path() / "screens" / "meeting_editor";
      std::filesystem::create_directories(folder);
      form.grab().save(QString::fromStdString((folder / "token_field_wrapped.png").string()));
    }
    // The line for typing stays under the chips, inside the field.
    for (QToolButton *chip : chips) EXPECT_LE(chip->geometry().bottom(), field->line()->geometry().top());
    EXPECT_GE(field->height(), field->line()->geometry().bottom());
    EXPECT_GT(field->height(), last);
    last = field->height();
  }
  // Narrower: more rows, taller.
  form.resize(200, 600);
  settle();
  EXPECT_GT(field->height(), last);
  for (QToolButton *chip : field->chips()) EXPECT_LE(chip->geometry().right(), field->width() - 1);
  // Fewer chips: it shrinks back.
  field->setTokens({});
  settle();
  EXPECT_EQ(field->height(), empty);
}

}  // namespace
