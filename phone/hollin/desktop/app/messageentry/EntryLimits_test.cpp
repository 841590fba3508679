// The entry's length rules: scalars for the limits, graphemes for growth,
// and the cut at 8000 scalars that never leaves a dangling joiner.
#include "phone/hollin/desktop/app/messageentry/EntryLimits.h"

#include <gtest/gtest.h>

namespace {

const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");

TEST(EntryLimits, CountsScalarsAndGraphemes) {
  struct Case {
    QString text;
    qsizetype scalars, graphemes;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {QString::fromUtf8("\U0001F600"), 1, 1},   // a surrogate pair
      {family, 5, 1},                             // three people joined twice
      {QString::fromUtf8("e\u0301"), 2, 1},      // a combining accent
      {QString(QChar(0xD800)), 1, 1},            // a lone surrogate counts once
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(EntryLimits::scalarCount(c.text), c.scalars);
    EXPECT_EQ(EntryLimits::graphemeCount(c.text), c.graphemes);
  }
}

TEST(EntryLimits, CutsToEightThousandScalarsWithoutATrailingJoiner) {
  const QString zwj = QString(QChar(0x200D));
  const QString emoji = QString::fromUtf8("\U0001F600");
  struct Case {
    const char *what;
    QString text;
    qsizetype scalarsLeft;
    bool changed;
  } cases[] = {
      {"8000 letters stay", QString(8000, 'a'), 8000, false},
      {"9000 letters are cut", QString(9000, 'a'), 8000, true},
      {"pairs are cut whole", emoji.repeated(8001), 8000, true},
      {"a joiner at 8000 goes too", QString(7999, 'a') + zwj + "bbb", 7999, true},
      {"two joiners go", QString(7998, 'a') + zwj + zwj + "b", 7998, true},
      {"a joiner after 8000 is cut with the rest", QString(8000, 'a') + zwj, 8000, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const QString cut = EntryLimits::cutToHardLimit(c.text);
    EXPECT_EQ(EntryLimits::scalarCount(cut), c.scalarsLeft);
    EXPECT_EQ(cut != c.text, c.changed);
    EXPECT_FALSE(cut.endsWith(zwj));
    EXPECT_TRUE(c.text.startsWith(cut));
  }
}

}  // namespace
