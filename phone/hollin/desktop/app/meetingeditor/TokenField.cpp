#include "phone/hollin/desktop/app/meetingeditor/TokenField.h"

#include <QAbstractItemView>
#include <QTimer>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/view/customviews/FlowLayout.h"

TokenField::TokenField(bool searching, QWidget *parent) : QWidget(parent), searching_(searching) {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  chips_ = new FlowLayout(nullptr, 4);
  column->addLayout(chips_);
  line_ = new QLineEdit(this);
  column->addWidget(line_);
  if (!searching_) {
    line_->hide();
    return;
  }
  model_ = new QStringListModel(this);
  completer_ = new QCompleter(model_, this);
  // The directory decides what matches; the list shows all it gave.
  completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
  completer_->setWidget(line_);
  // A chosen completion, by key or mouse, becomes a chip at once: no key
  // press is made up for it.
  connect(completer_, qOverload<const QString &>(&QCompleter::activated), this, [this](const QString &text) {
    line_->setText(text);
    QTimer::singleShot(0, this, [this] { commitTyped(); });
  });
  connect(line_, &QLineEdit::textEdited, this, [this](const QString &text) { searchFor(text); });
  connect(line_, &QLineEdit::returnPressed, this, [this] {
    if (!completer_->popup()->isVisible()) commitTyped();
  });
  connect(line_, &QLineEdit::editingFinished, this, [this] {
    if (!completer_->popup()->isVisible()) commitTyped();
  });
}

void TokenField::searchFor(const QString &text) {
  if (text.isEmpty()) return;
  replies_.start(SearchConferenceInvitableRequest(text.toStdString()), [this, text](std::optional<SearchResults> reply) {
    // A failed search offers nothing; typing goes on.
    model_->setStringList(reply ? ParticipantTokens::completions(*reply, tokens_) : QStringList());
    completedText_ = text;
    if (line_->hasFocus() && !model_->stringList().isEmpty()) completer_->complete();
  });
}

void TokenField::commitTyped() {
  QString text = line_->text();
  if (text.isEmpty()) return;
  line_->clear();
  if (std::optional<ParticipantToken> token = ParticipantTokens::fromEditingString(text)) addToken(*token);
}

void TokenField::addToken(const ParticipantToken &token) {
  tokens_.push_back(token);
  rebuildChips();
  emit tokensChanged();
}

void TokenField::setTokens(std::vector<ParticipantToken> tokens) {
  tokens_ = std::move(tokens);
  rebuildChips();
}

QList<QToolButton *> TokenField::chips() const { return findChildren<QToolButton *>(QStringLiteral("token")); }

void TokenField::rebuildChips() {
  for (QToolButton *chip : chips()) delete chip;
  for (size_t i = 0; i < tokens_.size(); i++) {
    auto *chip = new QToolButton(this);
    chip->setObjectName(QStringLiteral("token"));
    chip->setText(tokens_[i].name + (searching_ ? QStringLiteral(" ×") : QString()));
    chip->setToolTip(tokens_[i].email);
    chip->setAutoRaise(false);
    chips_->insertWidget(static_cast<int>(i), chip);
    if (searching_)
      connect(chip, &QToolButton::clicked, this, [this, email = tokens_[i].email, name = tokens_[i].name] {
        std::erase_if(tokens_, [&](const ParticipantToken &t) { return t.email == email && t.name == name; });
        QTimer::singleShot(0, this, [this] {
          rebuildChips();
          emit tokensChanged();
        });
      });
  }
}
