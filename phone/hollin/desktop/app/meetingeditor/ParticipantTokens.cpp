/*
 * Converts between a meeting's participant list and what the editor's fields hold. load splits the
 * list into people and rooms, and saved joins the two again into fresh entries. Text for a person
 * goes through one format: completionText writes it for the suggestions, and fromEditingString
 * reads it back, from a suggestion or from typing.
 */
#include "phone/hollin/desktop/app/meetingeditor/ParticipantTokens.h"

#include "phone/hollin/desktop/app/helpers/GeneralHelpers.h"

void MeetingRooms::set(const QString &email, const QString &name) {
  // A known address keeps its place and only changes its name, so addresses stay unique and in the
  // order they were first set.
  for (auto &room : rooms_)
    if (room.first == email) {
      room.second = name;
      return;
    }
  rooms_.emplace_back(email, name);
}

void MeetingRooms::remove(const QString &email) {
  std::erase_if(rooms_, [&](const auto &room) { return room.first == email; });
}

bool MeetingRooms::contains(const QString &email) const { return name(email).has_value(); }

std::optional<QString> MeetingRooms::name(const QString &email) const {
  for (const auto &room : rooms_)
    if (room.first == email) return room.second;
  return std::nullopt;
}

QStringList MeetingRooms::emails() const {
  QStringList keys;
  for (const auto &room : rooms_) keys << room.first;
  return keys;
}

namespace ParticipantTokens {

std::optional<ParticipantToken> fromEditingString(const QString &text) {
  qsizetype open = text.lastIndexOf(QLatin1Char('<'));
  qsizetype close = text.lastIndexOf(QLatin1Char('>'));
  if (open >= 0 && close >= 0) {
    // A closing bracket before the opening one splits nothing.
    if (close < open) return std::nullopt;
    QString address = text.mid(open + 1, close - open - 1);
    if (!isValidEmail(address)) return std::nullopt;
    return ParticipantToken{text.left(open), address};
  }
  if (isValidEmail(text)) return ParticipantToken{text, text};
  return std::nullopt;
}

QString completionText(const QString &displayName, const QString &email) {
  return displayName + QStringLiteral(" <") + email + QLatin1Char('>');
}

QStringList completions(const SearchResults &results, const std::vector<ParticipantToken> &tokens) {
  QStringList list;
  for (const SearchResults::Result &result : results.results) {
    const auto *entry = std::get_if<SearchResults::Global>(&result);
    if (entry == nullptr || !entry->email) continue;
    QString email = QString::fromStdString(*entry->email);
    bool invited = false;
    // Addresses are compared exactly, including case.
    for (const ParticipantToken &token : tokens) invited = invited || token.email == email;
    if (!invited) list << completionText(QString::fromStdString(entry->displayName), email);
  }
  return list;
}

Loaded load(const std::vector<ConferenceParticipant> &participants) {
  Loaded loaded;
  for (const ConferenceParticipant &p : participants) {
    QString email = QString::fromStdString(p.email);
    if (p.isMeetingRoom.value_or(false)) {
      // A room's name travels in lastName. A room entry without one also drops a room set earlier
      // under the same address.
      if (p.lastName)
        loaded.rooms.set(email, QString::fromStdString(*p.lastName));
      else
        loaded.rooms.remove(email);
      continue;
    }
    QString name;
    // Either name is enough; the address stands in only when both are missing.
    if (p.firstName || p.lastName)
      name = QString::fromStdString(p.firstName.value_or("")) + QLatin1Char(' ') +
             QString::fromStdString(p.lastName.value_or(""));
    else
      name = email;
    loaded.people.push_back({name, email});
  }
  return loaded;
}

std::vector<ConferenceParticipant> saved(const std::vector<ParticipantToken> &people, const MeetingRooms &rooms) {
  std::vector<ConferenceParticipant> list;
  // Names are left out, so a token's name never reaches the saved list.
  for (const ParticipantToken &token : people) {
    ConferenceParticipant p;
    p.email = token.email.toStdString();
    p.reply = "none";
    p.isMeetingRoom = false;
    list.push_back(p);
  }
  for (const auto &room : rooms.entries()) {
    ConferenceParticipant p;
    p.email = room.first.toStdString();
    p.reply = "none";
    p.isMeetingRoom = true;
    list.push_back(p);
  }
  return list;
}

}  // namespace ParticipantTokens
