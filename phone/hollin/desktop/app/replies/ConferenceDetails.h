#pragma once
// One scheduled meeting: its owner and settings as a reply gives them, and
// the settings (or the changes of one occurrence) as a command sends them,
// under snake-case keys with absent values left out.

#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonView.h"
#include "phone/hollin/desktop/app/states/ConferenceRepetition.h"

struct ConferenceParticipant {
  std::string email;
  std::optional<std::string> firstName, lastName;
  // "none", "notAttending", "maybe" or "attending", as received.
  std::string reply = "none";
  std::optional<bool> isMeetingRoom;

  static std::optional<ConferenceParticipant> decode(const JsonObjectView &json, std::string *why);
  // Only the address leaves the user interface.
  void writeTo(JsonObjectWriter o) const;
  bool operator==(const ConferenceParticipant &) const = default;
};

// Every field of ConferenceSettings, for the generic comparison and writing.
template <template <class> class Wrap>
struct ConferenceFields {
  Wrap<std::string> title;
  Wrap<std::string> description;
  Wrap<std::string> timezone;
  Wrap<bool> permanent;
  std::optional<std::string> start, end;  // "yyyy-MM-ddTHH:mm:ss", local
  Wrap<std::vector<ConferenceParticipant>> participants;
  std::optional<ConferenceRepetition> repetition;
  std::optional<bool> externallyManaged, recording, requireOwner, sendEmails, hideDirEntry, dummy;
  std::optional<std::string> layout;
  std::optional<bool> isPrivate;  // "private"
};

template <class T>
using Plain = T;

struct ConferenceSettings : ConferenceFields<Plain> {
  ConferenceSettings() { permanent = false; }
  // None when "title", "timezone", "permanent" or "participants" (an array
  // of participants that all read) is missing or mistyped.
  static std::optional<ConferenceSettings> decode(const JsonObjectView &json, std::string *why);
  JsonBuilder toDict() const;
  void writeTo(JsonObjectWriter o) const;
};

// The changes of one occurrence: only what differs from the series.
struct ConferenceOverride : ConferenceFields<std::optional> {
  ConferenceOverride() = default;
  // Each field the edited value where the two differ; participants never.
  // A field the edit removed cannot be carried.
  ConferenceOverride(const ConferenceSettings &original, const ConferenceSettings &edited);
  JsonBuilder toDict() const;
  void writeTo(JsonObjectWriter o) const;
};

struct ConferenceDetails {
  ConferenceParticipant owner;  // an empty address when the reply names none
  ConferenceSettings settings;
  static std::optional<ConferenceDetails> decode(const JsonObjectView &json, std::string *why);
};
