/*
 * Turns what the user types on the sign-in pages into the next state of the fields, without
 * touching a widget. The code-box functions take a CodeFields by value and return the changed
 * copy, so the caller has to keep the result for the next key or click. The phone functions share
 * one digit count between cleaning the text and deciding the Next button. Invitation text is first
 * split into tokens, which are then filtered by the address test.
 */
#include "phone/hollin/desktop/app/startup/SignInRules.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include "phone/hollin/desktop/app/helpers/GeneralHelpers.h"

namespace SignInRules {

QString decimalDigits(const QString &text) {
  QString out;
  for (char32_t c : text.toUcs4())
    if (QChar::category(c) == QChar::Number_DecimalDigit) out += QString::fromUcs4(&c, 1);
  return out;
}

namespace {
// The digits of a text one by one, each a whole character (digits of
// other scripts may lie beyond the basic plane).
QStringList digitList(const QString &text) {
  QStringList out;
  for (char32_t c : text.toUcs4())
    if (QChar::category(c) == QChar::Number_DecimalDigit) out.push_back(QString::fromUcs4(&c, 1));
  return out;
}
}  // namespace

CodeFields spreadCode(CodeFields fields, int index, const QString &text) {
  fields.submit = false;
  fields.focusMoved = false;
  if (index < 0 || index >= codeLength) return fields;
  QStringList digits = digitList(text);
  if (digits.isEmpty()) {
    fields.digits[index].clear();
    return fields;
  }
  for (int j = 0; j < digits.size() && index + j < codeLength; j++) fields.digits[index + j] = digits[j];
  // The focus lands after the last digit placed but stays inside the box: "123456" put in field 2
  // gives min(2 + 6, 5) = 5.
  fields.focus = std::min<int>(index + static_cast<int>(digits.size()), codeLength - 1);
  fields.focusMoved = true;
  fields.submit = true;
  // Looks at all the fields, not just those written, so filling a gap in the middle also submits.
  for (const QString &d : fields.digits) fields.submit = fields.submit && !d.isEmpty();
  return fields;
}

CodeFields backspaceCode(CodeFields fields, int index) {
  fields.submit = false;
  fields.focusMoved = false;
  if (index < 0 || index >= codeLength) return fields;
  if (index == codeLength - 1 && !fields.digits[index].isEmpty()) {
    fields.digits[index].clear();
    return fields;
  }
  // Must test the field before the next line clears it, or a filled field would also empty its
  // neighbour. With "123___" and index 3, field 2 is emptied and takes the focus.
  if (index > 0 && fields.digits[index].isEmpty()) fields.digits[index - 1].clear();
  fields.digits[index].clear();
  if (index > 0) {
    fields.focus = index - 1;
    fields.focusMoved = true;
  }
  return fields;
}

int clickedCodeField(const CodeFields &fields, int index) {
  if (index < 0 || index >= codeLength) return -1;
  int last = -1;
  for (int k = 0; k < codeLength; k++)
    if (!fields.digits[k].isEmpty()) last = k;
  // One past the last digit is the furthest a click reaches: with "12____", last is 1, so a click
  // on field 4 gives 2.
  return std::min(index, last + 1);
}

QString joinedCode(const CodeFields &fields) {
  QString code;
  for (const QString &d : fields.digits) code += d;
  return code;
}

int visibleCharacters(const QString &text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() != -1) count++;
  return count;
}

namespace {
// Cuts only at grapheme boundaries, so a flag of two code points is never split; a shorter text
// comes back whole.
QString firstCharacters(const QString &text, int n) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int end = 0;
  for (int i = 0; i < n; i++) {
    qsizetype next = finder.toNextBoundary();
    if (next == -1) break;
    end = static_cast<int>(next);
  }
  return text.left(end);
}

bool isSpacer(char32_t c) { return c == U' ' || c == U'/' || c == U'(' || c == U')' || c == U'-' || c == U'.'; }
}  // namespace

bool phoneNextEnabled(const QString &text, bool required) {
  qsizetype digits = digitList(text).size();
  if (required || digits > 0) return digits > 5;
  return true;
}

PhoneChange cleanPhoneNumber(const QString &text, bool required, bool nextWas) {
  // An overlong text is cut but not cleaned, so letters within the first 30 characters stay.
  if (visibleCharacters(text) > phoneMaxCharacters) return {firstCharacters(text, phoneMaxCharacters), nextWas};
  QString u = text.trimmed();
  QString prefix;
  if (u.startsWith(QLatin1Char('+'))) {
    prefix = QStringLiteral("+");
  } else if (!u.isEmpty()) {
    char32_t first = u.toUcs4().front();
    if (isSpacer(first)) {
      QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, u);
      qsizetype end = finder.toNextBoundary();
      u = u.mid(end == -1 ? u.size() : end);
    }
  }
  // The plus is kept apart because the loop below drops every plus: "+1+2" becomes "+12".
  PhoneChange change{prefix, phoneNextEnabled(u, required)};
  for (char32_t c : u.toUcs4())
    if (isSpacer(c) || QChar::category(c) == QChar::Number_DecimalDigit) change.text += QString::fromUcs4(&c, 1);
  return change;
}

QStringList inviteTokens(const QString &text) {
  static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
  return text.split(separators, Qt::SkipEmptyParts);
}

QStringList inviteAddresses(const QStringList &tokens) {
  QStringList out;
  for (const QString &t : tokens)
    if (isValidEmail(t)) out.push_back(t);
  return out;
}

QString inviteCompletion(const QString &typed, const QString &subdomain) {
  // Once an at sign is typed the user's own domain stands, even an unfinished "bo@".
  if (typed.contains(QLatin1Char('@'))) return typed;
  return typed + QLatin1Char('@') + subdomain;
}

}  // namespace SignInRules
