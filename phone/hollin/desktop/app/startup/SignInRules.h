#pragma once
// The input rules of the sign-in pages, apart from their widgets so that
// they can be checked by tables: the address pattern, the spreading of a
// typed or pasted activation code over its six fields, the cleaning of a
// phone number, and the invitation tokens with their completion.

#include <QString>
#include <QStringList>
#include <array>

namespace SignInRules {

// The Unicode decimal digits (category Nd) of a text, in order.
QString decimalDigits(const QString &text);

constexpr int codeLength = 6;
struct CodeFields {
  std::array<QString, codeLength> digits;
  int focus = 0;        // the field that gets the focus; -1: nobody
  bool submit = false;  // all six fields hold a digit after this change
  bool focusMoved = false;
};
// Field `index` now holds `text`: its digits spread over it and the fields
// after it, one each; what would land beyond the sixth is dropped. A text
// without digits empties the field and leaves the focus where it is.
CodeFields spreadCode(CodeFields fields, int index, const QString &text);
// Backspace in field `index`: the last field holding a digit is emptied in
// place; an empty field also empties the one before; the focus moves back.
CodeFields backspaceCode(CodeFields fields, int index);
// The field a click on field `index` lands in: never beyond the first gap.
int clickedCodeField(const CodeFields &fields, int index);
// The code the six fields make.
QString joinedCode(const CodeFields &fields);

// One change of the phone number field.
struct PhoneChange {
  QString text;       // what the field now holds
  bool nextEnabled;   // the Next button's state
};
constexpr int phoneMaxCharacters = 30;
// The text the user left in the field; `required` from the core; `nextWas`
// the button's state before (kept when the text was only cut to length).
PhoneChange cleanPhoneNumber(const QString &text, bool required, bool nextWas);
// The Next rule for a phone number's digits.
bool phoneNextEnabled(const QString &text, bool required);
// Characters the user sees (grapheme clusters).
int visibleCharacters(const QString &text);

// The tokens of the invitation field: split at commas, white space and line
// ends, empty ones dropped, duplicates kept in order.
QStringList inviteTokens(const QString &text);
// The tokens that pass the address test, in order.
QStringList inviteAddresses(const QStringList &tokens);
// The completion offered while `typed` is the token being written.
QString inviteCompletion(const QString &typed, const QString &subdomain);

}  // namespace SignInRules
