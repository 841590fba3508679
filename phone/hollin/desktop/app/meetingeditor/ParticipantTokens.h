#pragma once
// The people and rooms of a meeting as the editor's two token fields hold
// them: people as tokens of name and address, rooms as a map from address
// to name; and the meeting's participant list they are loaded from and
// saved back to.

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "phone/hollin/desktop/app/replies/ConferenceDetails.h"
#include "phone/hollin/desktop/app/replies/SearchResults.h"

struct ParticipantToken {
  QString name;
  QString email;
  bool operator==(const ParticipantToken &) const = default;
};

// Rooms by address, in the order they were chosen.
class MeetingRooms {
 public:
  void set(const QString &email, const QString &name);
  void remove(const QString &email);
  void clear() { rooms_.clear(); }
  bool contains(const QString &email) const;
  std::optional<QString> name(const QString &email) const;
  QStringList emails() const;
  const std::vector<std::pair<QString, QString>> &entries() const { return rooms_; }

 private:
  std::vector<std::pair<QString, QString>> rooms_;
};

namespace ParticipantTokens {
// "Name <address>" or a bare address; none for anything else.
std::optional<ParticipantToken> fromEditingString(const QString &text);
// "Display Name <address>".
QString completionText(const QString &displayName, const QString &email);
// Directory entries with an address not yet among the tokens, in order.
QStringList completions(const SearchResults &results, const std::vector<ParticipantToken> &tokens);

struct Loaded {
  std::vector<ParticipantToken> people;
  MeetingRooms rooms;
};
Loaded load(const std::vector<ConferenceParticipant> &participants);
// People first, then rooms; every reply "none", no names.
std::vector<ConferenceParticipant> saved(const std::vector<ParticipantToken> &people, const MeetingRooms &rooms);
}  // namespace ParticipantTokens
