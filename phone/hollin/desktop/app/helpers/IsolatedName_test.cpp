/*
 * Checks the isolated form of names with controls, with right-to-left letters and with no
 * characters, then the bare filter.
 */
#include "phone/hollin/desktop/app/helpers/IsolatedName.h"

#include <gtest/gtest.h>

TEST(IsolatedName, ControlsGoAndTheNameIsIsolated) {
  struct row {
    const char16_t *name, *shown;
  } rows[] = {
      {u"\u202etxt.exe", u"\u2068txt.exe\u2069"},
      {u"a\u200eb\u200fc\u202ad\u202be\u202cf\u202dg\u2066h\u2067i\u2068j\u2069k\u061cl", u"\u2068abcdefghijkl\u2069"},
      {u"\u05e9\u05dc\u05d5\u05dd.pdf", u"\u2068\u05e9\u05dc\u05d5\u05dd.pdf\u2069"},  // right-to-left letters stay
      {u"", u"\u2068\u2069"},
  };
  // An empty name still gets both marks, so the result is never an empty string.
  for (const row &r : rows) {
    EXPECT_EQ(isolatedName(QString::fromUtf16(r.name)), QString::fromUtf16(r.shown));
  }
  EXPECT_EQ(withoutBidiControls(QString::fromUtf16(u"\u202etxt.exe")), QStringLiteral("txt.exe"));
}
