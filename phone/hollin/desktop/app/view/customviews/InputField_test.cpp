// The form field's looks as drawn: normal, error while a refused text
// stands, cleared by typing, and disabled over both.
#include "phone/hollin/desktop/app/view/customviews/InputField.h"

#include <gtest/gtest.h>

#include <QTest>

#include "tests/support/ui_widget_app.h"

namespace {

QColor border(InputField &field) { return field.grab().toImage().pixelColor(0, field.height() / 2); }

TEST(InputField, ErrorAndDisabledLooksAsDrawn) {
  UiWidgetApp app;
  InputField field;
  field.resize(200, 30);
  field.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
  using Look = InputField::Look;
  EXPECT_EQ(field.look(), Look::normal);
  EXPECT_EQ(border(field), InputField::borderColour(Look::normal));
  field.setError(true);
  EXPECT_EQ(field.look(), Look::error);
  EXPECT_EQ(border(field), InputField::borderColour(Look::error));
  field.setEnabled(false);
  EXPECT_EQ(field.look(), Look::disabled);
  EXPECT_EQ(border(field), InputField::borderColour(Look::disabled));
  field.setEnabled(true);
  EXPECT_EQ(field.look(), Look::error) << "the refusal still stands";
  // A text set by the program keeps it; one the user types clears it.
  field.setText("kept");
  EXPECT_TRUE(field.hasError());
  QTest::keyClick(&field, Qt::Key_A);
  EXPECT_FALSE(field.hasError());
  EXPECT_EQ(border(field), InputField::borderColour(Look::normal));
}

}  // namespace
