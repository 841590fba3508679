// The message entry's measured text height, off screen with DejaVu Sans.

#include "phone/hollin/desktop/app/helpers/TextBoundingSize.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QTextDocument>
#include <QTextEdit>

#include "tests/support/ui_widget_app.h"

namespace {

TEST(TextBoundingSize, GrowsWithItsTextAboveTheMinimum) {
  ui_widget_app();
  if (!QFontDatabase::families().contains("DejaVu Sans")) GTEST_SKIP() << "the DejaVu Sans font is not installed";
  QTextEdit view;
  QFont font("DejaVu Sans");
  font.setPixelSize(13);
  view.setFont(font);
  EXPECT_EQ(textBoundingSize(view, 200, 17), 17);  // empty

  view.setPlainText("Hi");
  double line = textBoundingSize(view, 200, 0);
  EXPECT_GE(line, QFontMetricsF(font).lineSpacing() - 1);
  EXPECT_LT(line, 2 * QFontMetricsF(font).lineSpacing());
  EXPECT_EQ(textBoundingSize(view, 200, line), line);  // equal to the minimum: the minimum

  view.setPlainText(QString("a few words that wrap ").repeated(10));
  double narrow = textBoundingSize(view, 200, 17);
  double wide = textBoundingSize(view, 4000, 17);
  EXPECT_GT(narrow, 3 * line);
  EXPECT_LT(wide, 1.5 * line);
  // A word longer than the width still breaks (the view's own wrapping).
  view.setPlainText(QString("x").repeated(200));
  EXPECT_GT(textBoundingSize(view, 100, 17), 3 * line);
  // A larger font needs more.
  font.setPixelSize(26);
  view.setFont(font);
  EXPECT_GT(textBoundingSize(view, 100, 17), textBoundingSize(view, 200, 17));
}

// A shown view answers from its own layout: the same heights as a document
// laid out on its own at the view's width, also after edits.
TEST(TextBoundingSize, AShownViewMeasuresLikeAFreshLayout) {
  ui_widget_app();
  QTextEdit view;
  QFont font("DejaVu Sans");
  font.setPixelSize(14);
  view.setFont(font);
  view.document()->setDocumentMargin(0);
  view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view.resize(240, 80);
  view.show();
  const double width = view.viewport()->width();
  const auto fresh = [&] {
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDefaultTextOption(view.document()->defaultTextOption());
    document.setDocumentMargin(0);
    document.setPlainText(view.toPlainText());
    document.setTextWidth(width);
    return document.documentLayout()->documentSize().height();
  };
  const QString texts[] = {"", "Hi", QString("a few words that wrap ").repeated(10), QString("x").repeated(200),
                           "one\ntwo\n\nfour"};
  for (const QString &text : texts) {
    SCOPED_TRACE(text.toStdString());
    view.setPlainText(text);
    ASSERT_EQ(view.document()->textWidth(), width);  // else the view's layout is not asked
    EXPECT_EQ(textBoundingSize(view, width, 0), fresh());
    view.moveCursor(QTextCursor::End);
    view.insertPlainText(" and more words typed at the end");
    EXPECT_EQ(textBoundingSize(view, width, 0), fresh());
  }
}

}  // namespace
