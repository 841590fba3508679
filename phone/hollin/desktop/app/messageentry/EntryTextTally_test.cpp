// The entry's running text and counts against a whole recount after every
// kind of edit a user makes, including the ones whose effect reaches past
// the edited characters: accents, joined emoji, flags whose pairs shift,
// conjuncts and Hangul syllables.
#include "phone/hollin/desktop/app/messageentry/EntryTextTally.h"

#include <gtest/gtest.h>

#include <QTextCursor>
#include <QTextEdit>
#include <functional>
#include <random>

#include "phone/hollin/desktop/app/messageentry/EntryLimits.h"
#include "tests/support/ui_widget_app.h"

namespace {

QString u(const char *utf8) { return QString::fromUtf8(utf8); }

// The field's text, counted from scratch, is the reference. ASSERT_EQ leaves only this helper when
// the texts differ: the counts are then not compared, but the calling test goes on.
void expectSameAsWhole(const EntryTextTally &tally, const QTextEdit &field) {
  const QString whole = field.toPlainText();
  ASSERT_EQ(tally.text(), whole);
  EXPECT_EQ(tally.scalars(), EntryLimits::scalarCount(whole));
  EXPECT_EQ(tally.graphemes(), EntryLimits::graphemeCount(whole));
}

// Positions are UTF-16 units, as QTextCursor counts them, so a character stored as a surrogate
// pair takes two. The edit is made through a separate cursor, wherever the field's own cursor
// stands.
void insertAt(QTextEdit &field, int position, const QString &text) {
  QTextCursor c(field.document());
  c.setPosition(position);
  c.insertText(text);
}

void removeAt(QTextEdit &field, int position, int length) {
  QTextCursor c(field.document());
  c.setPosition(position);
  c.setPosition(position + length, QTextCursor::KeepAnchor);
  c.removeSelectedText();
}

// The steps share one field, so each starts from the text the last one left and their order
// matters. In the flag steps "a", two flags and "b" are 4 graphemes; one more indicator at 1 pairs
// them anew as two flags and one left over, which makes 5.
TEST(EntryTextTally, FollowsEachEditLikeAWholeRecount) {
  // A QWidget needs a QApplication, so this comes before the field.
  ui_widget_app();
  QTextEdit field;
  field.setAcceptRichText(false);
  // Declared after the field and so destroyed first: the document has to outlive the tally.
  EntryTextTally tally(field.document());
  struct Step {
    const char *what;
    std::function<void()> edit;
  } steps[] = {
      {"typed", [&] { field.insertPlainText("hello world"); }},
      {"an accent joins the letter before it", [&] { insertAt(field, 5, u("\u0301")); }},
      {"a line break", [&] { insertAt(field, 3, "\n"); }},
      {"a non-breaking space reads as a space", [&] { insertAt(field, 1, u("\u00A0")); }},
      {"an emoji", [&] { field.moveCursor(QTextCursor::End), field.insertPlainText(u("\U0001F468\U0001F469")); }},
      {"a joiner makes the two one",
       [&] { insertAt(field, static_cast<int>(field.toPlainText().size()) - 2, u("\u200D")); }},
      {"the joiner goes again", [&] { removeAt(field, static_cast<int>(field.toPlainText().size()) - 3, 1); }},
      {"flags", [&] { field.setPlainText(u("a\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EAb")); }},
      {"one more indicator shifts every pair", [&] { insertAt(field, 1, u("\U0001F1EE")); }},
      {"and goes", [&] { removeAt(field, 1, 2); }},
      {"a conjunct forms", [&] { field.setPlainText(u("\u0915\u0937")), insertAt(field, 1, u("\u094D")); }},
      {"Hangul jamo compose", [&] { field.setPlainText(u("\u1100")), insertAt(field, 1, u("\u1161")); }},
      {"a halfwidth sound mark", [&] { field.setPlainText(u("\uFF76")), insertAt(field, 1, u("\uFF9E")); }},
      {"Cyrillic typed in the middle", [&] { field.setPlainText(u("\u043F\u0440\u0438\u0432\u0435\u0442")),
                                            insertAt(field, 3, u("\u0434")); }},
      {"a selection replaced", [&] {
         // Seven letters stand here after the Cyrillic step; three go and four characters come,
         // which leaves 8. The next two steps undo and redo this edit.
         QTextCursor c(field.document());
         c.setPosition(1);
         c.setPosition(4, QTextCursor::KeepAnchor);
         c.insertText("xy\nz");
       }},
      {"undone", [&] { field.undo(); }},
      {"redone", [&] { field.redo(); }},
      {"pasted with Windows line ends", [&] { field.insertPlainText("one\r\ntwo\rthree"); }},
      {"half a pair pasted", [&] { insertAt(field, 2, QString(QChar(0xD83D))); }},
      {"and removed", [&] { removeAt(field, 2, 1); }},
      {"emptied", [&] { field.clear(); }},
      {"typed after emptying", [&] { field.insertPlainText("x"); }},
  };
  // The half pair makes the tally recount the whole text at each edit until one leaves no half
  // behind.
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.edit();
    expectSameAsWhole(tally, field);
  }
}

// Random edits of random pieces at random places, the same seed each run.
TEST(EntryTextTally, FollowsRandomEditsOfMixedScripts) {
  ui_widget_app();
  QTextEdit field;
  field.setAcceptRichText(false);
  EntryTextTally tally(field.document());
  const QString pieces[] = {
      "a", " ", "\n", u("\u0301"), u("\u200D"), u("\U0001F468"), u("\U0001F1EB"), u("\U0001F3FD"),
      u("\u1100"), u("\u1161"), u("\uFF9E"), u("\u00A0"), u("\u0434"), u("\uFE0F"),
  };
  std::mt19937 random(131);
  for (int i = 0; i < 400; i++) {
    const QString text = field.toPlainText();
    // Size plus one lets the position fall at the very end and keeps the modulus above zero for
    // empty text.
    int at = static_cast<int>(random() % (text.size() + 1));
    // Never between the halves of a pair: no key puts the cursor there.
    if (at > 0 && at < text.size() && text[at].isLowSurrogate()) at--;
    // About one edit in three removes text, but empty text is always typed into.
    if (random() % 3 == 0 && !text.isEmpty()) {
      // Whole characters only, as the keyboard removes them.
      QTextCursor c(field.document());
      // Takes one to three characters forwards or backwards. With nothing in that direction the
      // selection stays empty, and the tally must still agree.
      c.setPosition(at);
      c.movePosition(random() % 2 ? QTextCursor::NextCharacter : QTextCursor::PreviousCharacter,
                     QTextCursor::KeepAnchor, 1 + static_cast<int>(random() % 3));
      c.removeSelectedText();
    } else {
      QString typed;
      // One to three pieces go in as one edit, so a joiner or an accent can arrive with or without
      // a base.
      for (int n = 1 + static_cast<int>(random() % 3); n > 0; n--) typed += pieces[random() % std::size(pieces)];
      insertAt(field, at, typed);
    }
    SCOPED_TRACE(testing::Message() << "edit " << i << ": " << field.toPlainText().toStdString());
    expectSameAsWhole(tally, field);
    // The first mismatch ends the run, since later edits would build on a tally already wrong.
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

}  // namespace
