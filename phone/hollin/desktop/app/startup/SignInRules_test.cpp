// The sign-in pages' input rules without a window: the address pattern,
// the code box's spreading, Backspace and clicks, the phone number's
// cleaning, and the invitation tokens with their completion.
#include "phone/hollin/desktop/app/startup/SignInRules.h"

#include "phone/hollin/desktop/app/helpers/GeneralHelpers.h"

#include <gtest/gtest.h>

namespace {

using namespace SignInRules;

TEST(SignInRules, TheAddressPatternMatchesTheWholeText) {
  struct Row {
    const char *text;
    bool matches;
  } rows[] = {
      {"a@b.c", true},
      {"ada@org.test", true},
      {" ada@org.test ", true},  // never trimmed, spaces count as characters
      {"a@b@c.d", true},         // two at signs: ".+" takes the first
      {"a b@c.d", true},
      {"a@b", false},
      {"", false},
      {"@b.c", false},
      {"a@.c", false},  // the only full stop right after the at sign
      {"a@b.", false},  // the only full stop ends the text
      {"ab.c", false},
      {"a@b.c\n", false},  // a line end is no character of the pattern
  };
  for (const Row &row : rows) EXPECT_EQ(isValidEmail(QString::fromUtf8(row.text)), row.matches) << row.text;
}

CodeFields codeOf(const char *digits) {
  CodeFields f;
  QString text = QString::fromUtf8(digits);
  for (int i = 0; i < codeLength && i < text.size(); i++)
    if (text[i] != QLatin1Char('_')) f.digits[i] = text.mid(i, 1);
  return f;
}

QString shown(const CodeFields &f) {
  QString out;
  for (const QString &d : f.digits) out += d.isEmpty() ? QStringLiteral("_") : d;
  return out;
}

TEST(SignInRules, APasteSpreadsItsDigitsOverTheFollowingFields) {
  struct Row {
    const char *before;
    int field;
    const char *text;
    const char *after;
    int focus;  // -1: the focus stays
    bool submit;
  } rows[] = {
      {"______", 0, "1", "1_____", 1, false},
      {"______", 0, "12-34 56", "123456", 5, true},
      {"______", 0, "１２３４５６", "１２３４５６", 5, true},  // full-width digits are decimal digits
      {"______", 0, "1234567", "123456", 5, true},            // the seventh is dropped
      {"______", 0, "abc", "______", -1, false},              // letters: the field stays empty
      {"12____", 2, "3456", "123456", 5, true},
      {"______", 2, "123456", "__1234", 5, false},            // from the third field on
      {"5_____", 0, "5x", "5_____", 1, false},                // a letter after a digit: the digit stays
      {"12345_", 5, "6", "123456", 5, true},
      {"123456", 5, "67", "123456", 5, true},                 // a new digit in the full last field is dropped
      {"123___", 1, "29", "129___", 3, false},                // typing into a filled field pushes on
  };
  for (const Row &row : rows) {
    CodeFields f = spreadCode(codeOf(row.before), row.field, QString::fromUtf8(row.text));
    EXPECT_EQ(shown(f), QString::fromUtf8(row.after)) << row.text;
    if (row.focus >= 0) {
      EXPECT_TRUE(f.focusMoved) << row.text;
      EXPECT_EQ(f.focus, row.focus) << row.text;
    } else {
      EXPECT_FALSE(f.focusMoved) << row.text;
    }
    EXPECT_EQ(f.submit, row.submit) << row.text;
  }
  // A digit of another script outside the basic plane stays one digit.
  CodeFields wide = spreadCode(CodeFields{}, 0, QString::fromUcs4(U"\U0001D7CE1"));
  EXPECT_EQ(wide.digits[0], QString::fromUcs4(U"\U0001D7CE"));
  EXPECT_EQ(wide.digits[1], QStringLiteral("1"));
}

TEST(SignInRules, BackspaceWalksBackAndClicksStopAtTheFirstGap) {
  struct Row {
    const char *before;
    int field;
    const char *after;
    int focus;  // -1: the focus stays
  } rows[] = {
      {"123___", 3, "12____", 2},  // an empty field empties the one before too
      {"123456", 5, "12345_", -1}, // the filled last field empties in place
      {"12____", 1, "1_____", 0},  // a filled field empties and the focus moves back
      {"______", 0, "______", -1}, // nothing before the first
  };
  for (const Row &row : rows) {
    CodeFields f = backspaceCode(codeOf(row.before), row.field);
    EXPECT_EQ(shown(f), QString::fromUtf8(row.after)) << row.before << " " << row.field;
    EXPECT_EQ(f.focusMoved, row.focus >= 0);
    if (row.focus >= 0) {
      EXPECT_EQ(f.focus, row.focus);
    }
  }
  EXPECT_EQ(clickedCodeField(codeOf("12____"), 4), 2);
  EXPECT_EQ(clickedCodeField(codeOf("12____"), 0), 0);
  EXPECT_EQ(clickedCodeField(codeOf("12____"), 2), 2);
  EXPECT_EQ(clickedCodeField(codeOf("______"), 5), 0);
  EXPECT_EQ(clickedCodeField(codeOf("123456"), 5), 5);
  EXPECT_EQ(joinedCode(codeOf("123456")), QStringLiteral("123456"));
}

TEST(SignInRules, APhoneNumberKeepsDigitsALeadingPlusAndSpacers) {
  struct Row {
    const char *typed;
    bool required, nextWas;
    const char *kept;
    bool next;
  } rows[] = {
      {"+44 (0)20 7946 0018", false, false, "+44 (0)20 7946 0018", true},
      {"(020) 7946 0018", false, false, "020) 7946 0018", true},
      {"0800-FLOWERS", false, true, "0800-", false},
      {"0800 ", false, false, "0800", false},  // a trailing space goes at once
      {"  01234 567890  ", true, false, "01234 567890", true},
      {"(", false, false, "", true},            // optional and no digit: Next stays on
      {"+", false, false, "+", true},
      {"a", true, true, "", false},
      {"1", false, true, "1", false},           // optional, one digit: off until the sixth
      {"123456", true, false, "123456", true},
      {"+(44) 1", true, false, "+(44) 1", false},
      {"+1+2", false, false, "+12", false},     // only a leading plus survives
      {"١٢٣٤٥٦", true, false, "١٢٣٤٥٦", true},  // other scripts' digits count
      // 31 characters: cut to the first 30 as they were, Next unchanged.
      {"1234567890abcdefghij1234567890X", false, true, "1234567890abcdefghij1234567890", true},
      {"1234567890abcdefghij1234567890X", true, false, "1234567890abcdefghij1234567890", false},
  };
  for (const Row &row : rows) {
    PhoneChange change = cleanPhoneNumber(QString::fromUtf8(row.typed), row.required, row.nextWas);
    EXPECT_EQ(change.text, QString::fromUtf8(row.kept)) << row.typed;
    EXPECT_EQ(change.nextEnabled, row.next) << row.typed;
  }
  // The cap counts what the user sees: 30 flags of two code points each stay.
  QString flags;
  for (int i = 0; i < 30; i++) flags += QString::fromUcs4(U"\U0001F1EC\U0001F1E7");
  EXPECT_EQ(visibleCharacters(flags), 30);
  EXPECT_EQ(cleanPhoneNumber(flags + "1", false, true).text, flags);
}

TEST(SignInRules, InvitationTokensSplitAtCommasAndSpacesAndOnlyAddressesAreSent) {
  struct Row {
    const char *text;
    QStringList tokens, sent;
  } rows[] = {
      {"", {}, {}},
      {"bo@org.test", {"bo@org.test"}, {"bo@org.test"}},
      {"bo@org.test, cy@org.test", {"bo@org.test", "cy@org.test"}, {"bo@org.test", "cy@org.test"}},
      {"bo@org.test cy,  ,dee@org", {"bo@org.test", "cy", "dee@org"}, {"bo@org.test"}},
      {"bo@org.test,bo@org.test", {"bo@org.test", "bo@org.test"}, {"bo@org.test", "bo@org.test"}},
      {"\nbo@org.test\t", {"bo@org.test"}, {"bo@org.test"}},
  };
  for (const Row &row : rows) {
    QStringList tokens = inviteTokens(QString::fromUtf8(row.text));
    EXPECT_EQ(tokens, row.tokens) << row.text;
    EXPECT_EQ(inviteAddresses(tokens), row.sent) << row.text;
  }
  EXPECT_EQ(inviteCompletion("bo", "org.test"), QStringLiteral("bo@org.test"));
  EXPECT_EQ(inviteCompletion("bo@other.test", "org.test"), QStringLiteral("bo@other.test"));
  EXPECT_EQ(inviteCompletion("bo@", "org.test"), QStringLiteral("bo@"));
  EXPECT_EQ(inviteCompletion("bo", ""), QStringLiteral("bo@"));
}

}  // namespace
