#pragma once
// The rows of the sidebar lists, made once from the core's search results
// with every text a row shows, dates included, so that a cell only copies
// fields.

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/replies/SearchResults.h"

// The one-line text of a conversation's last message, as the lists and the
// search results show it.
QString previewText(const SearchResults::Conversation &conversation);

// The day the rows' dates are told against, read once for a whole list:
// every reading of the local clock costs the C library a look at the zone
// file, and a list of a thousand rows would pay it several times a row.
struct ListDay {
  QDate today, yesterday;
  QDateTime weekAgo;
  static ListDay now();
  static ListDay at(const QDateTime &now);
};

class ListEntry {
 public:
  virtual ~ListEntry() = default;
  virtual uint64_t id() const = 0;
};

class ChatListEntry : public ListEntry {
 public:
  explicit ChatListEntry(const SearchResults::Conversation &result, const ListDay &day = ListDay::now());
  uint64_t id() const override { return id_; }

  std::string convid;
  uint32_t type = 0;  // IM_CONVERSATION_TYPE
  std::string title;
  QString timestamp;
  QDateTime lastActivity;
  int64_t unreadMessages = 0;
  std::shared_ptr<Avatar> avatar;
  bool active = false, muted = false, missedCall = false;
  QString preview;
  bool isCall = false;
  std::optional<uint32_t> presence;
  bool typing = false;
  int64_t typing_count = 0;
  std::optional<std::string> typing_name, typing_first_name, typing_last_name;

  // The text of a last activity: the time today, "yesterday", the weekday
  // within the week, else the short date.
  static QString timestampText(const QDateTime &t, const ListDay &day = ListDay::now());

 private:
  uint64_t id_;
};

class CallListEntry : public ListEntry {
 public:
  explicit CallListEntry(const SearchResults::Call &result, const ListDay &day = ListDay::now());
  uint64_t id() const override { return id_; }

  std::optional<std::string> convid;
  uint64_t count = 0;
  std::string display_name;
  QString duration;
  std::optional<std::string> duologueId;
  uint64_t index = 0;
  UserNumber number;
  uint32_t outcome = 0;
  uint32_t resultType = CONTACT_TYPE_RECENT;
  std::optional<uint64_t> search_sequence;
  QString date, timestamp;
  std::optional<std::string> user_uid;
  std::shared_ptr<Avatar> avatar;
  uint32_t media_status = 0;

  // Whole minutes and the seconds left, neither with a leading zero.
  static QString durationText(int64_t seconds);
  static QString dateText(const QDateTime &t, const ListDay &day = ListDay::now());

 private:
  uint64_t id_;
};
