/*
 * Keeps the tokens and redraws the chips from them after each change. In the searching variant,
 * typing starts a directory search whose reply fills the completer, and a chosen completion or
 * finished text goes through commitTyped to become a token. The other variant hides the line and
 * only shows what setTokens gives it.
 */
#include "phone/hollin/desktop/app/meetingeditor/TokenField.h"

#include <QAbstractItemView>
#include <QTimer>

TokenField::TokenField(bool searching, QWidget *parent) : ChipField(parent), searching_(searching) {
  // No model or completer is made here, so completions() may be called only on a searching field.
  if (!searching_) {
    line()->hide();
    return;
  }
  model_ = new QStringListModel(this);
  completer_ = new QCompleter(model_, this);
  // The directory decides what matches; the list shows all it gave.
  completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
  completer_->setWidget(line());
  // A chosen completion, by key or mouse, becomes a chip at once: no key
  // press is made up for it.
  connect(completer_, qOverload<const QString &>(&QCompleter::activated), this, [this](const QString &text) {
    // setText does not emit textEdited, so filling in the choice starts no new search.
    line()->setText(text);
    QTimer::singleShot(0, this, [this] { commitTyped(); });
  });
  connect(line(), &QLineEdit::textEdited, this, [this](const QString &text) { searchFor(text); });
  // While the list is open, Return belongs to it.
  connect(line(), &QLineEdit::returnPressed, this, [this] {
    if (!completer_->popup()->isVisible()) commitTyped();
  });
  // Fires on loss of focus and also after Return; the second commit then finds the line empty and
  // does nothing.
  connect(line(), &QLineEdit::editingFinished, this, [this] {
    if (!completer_->popup()->isVisible()) commitTyped();
  });
}

void TokenField::searchFor(const QString &text) {
  if (text.isEmpty()) return;
  replies_.start(SearchConferenceInvitableRequest(text.toStdString()), [this, text](std::optional<SearchResults> reply) {
    // A failed search offers nothing; typing goes on.
    model_->setStringList(reply ? ParticipantTokens::completions(*reply, tokens_) : QStringList());
    // Recorded for failed searches too. The list opens only while the line has focus, so a late
    // reply does not pop up over another field.
    completedText_ = text;
    if (line()->hasFocus() && !model_->stringList().isEmpty()) completer_->complete();
  });
}

void TokenField::commitTyped() {
  QString text = line()->text();
  if (text.isEmpty()) return;
  // Cleared before parsing, so text that is no address vanishes as well.
  line()->clear();
  if (std::optional<ParticipantToken> token = ParticipantTokens::fromEditingString(text)) addToken(*token);
}

void TokenField::addToken(const ParticipantToken &token) {
  tokens_.push_back(token);
  rebuildChips();
  emit tokensChanged();
}

// Unlike addToken, this emits no tokensChanged: the caller already knows.
void TokenField::setTokens(std::vector<ParticipantToken> tokens) {
  tokens_ = std::move(tokens);
  rebuildChips();
}

void TokenField::rebuildChips() {
  QList<Chip> shown;
  for (const ParticipantToken &t : tokens_) shown.push_back({t.name + (searching_ ? QStringLiteral(" ×") : QString()), t.email});
  const QList<QToolButton *> made = showChips(shown);
  if (!searching_) return;
  // Relies on showChips returning the buttons in token order. Each handler remembers name and
  // address, not an index that removals would shift; identical tokens are therefore removed
  // together.
  for (size_t i = 0; i < tokens_.size(); i++)
    connect(made[static_cast<qsizetype>(i)], &QToolButton::clicked, this,
            [this, email = tokens_[i].email, name = tokens_[i].name] {
              std::erase_if(tokens_, [&](const ParticipantToken &t) { return t.email == email && t.name == name; });
              // Not at once: the chip that was clicked is among those rebuilt.
              QTimer::singleShot(0, this, [this] {
                rebuildChips();
                emit tokensChanged();
              });
            });
}
