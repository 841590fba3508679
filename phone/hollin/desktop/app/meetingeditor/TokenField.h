#pragma once
// A field of tokens: chips for the people invited, with a line for typing
// more. A typed address, or a completion from the directory chosen with
// the keyboard or the mouse, becomes a chip; other text does not stay.
// Completions come from a search on a worker, the newest search's only.
// A read-only variant shows the chosen meeting rooms.

#include <QCompleter>
#include <QStringListModel>
#include <vector>

#include "phone/hollin/desktop/app/meetingeditor/ParticipantTokens.h"
#include "phone/hollin/desktop/app/replies/NewestReply.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/view/customviews/ChipField.h"

class TokenField : public ChipField {
  Q_OBJECT
 public:
  // `searching`: people with completions; otherwise shown tokens only.
  TokenField(bool searching, QWidget *parent = nullptr);

  const std::vector<ParticipantToken> &tokens() const { return tokens_; }
  void setTokens(std::vector<ParticipantToken> tokens);
  QCompleter *completer() const { return completer_; }
  QStringList completions() const { return model_->stringList(); }
  // The text the completions shown were searched for.
  QString completedText() const { return completedText_; }
  // Turns the typed text into a chip when it is one; drops it otherwise.
  void commitTyped();

 signals:
  void tokensChanged();

 private:
  void addToken(const ParticipantToken &token);
  void rebuildChips();
  void searchFor(const QString &text);

  bool searching_;
  std::vector<ParticipantToken> tokens_;
  QCompleter *completer_ = nullptr;
  QStringListModel *model_ = nullptr;
  QString completedText_;
  NewestReply<SearchConferenceInvitableRequest> replies_;
};
