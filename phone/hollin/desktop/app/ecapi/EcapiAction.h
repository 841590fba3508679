#pragma once
// What every action sent to the core is: a value record that knows its
// action name and turns itself into an argument dictionary, tagged and
// logged before it is sent.

#include <string>
#include <string_view>

#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"

// A new request tag: this process's id, "@", and the wall-clock time in
// seconds since 1970 as the shortest decimal that reads back to the same
// double, with at least one digit after the point ("4711@1547139834.0").
std::string defaultRequestTag();
// The tag for given parts; the time in seconds since 1970.
std::string requestTag(long pid, double seconds);

class EcapiAction {
 public:
  virtual ~EcapiAction() = default;
  virtual const std::string &action() const = 0;
  virtual std::string tag() const { return defaultRequestTag(); }
  virtual JsonBuilder toDict() const = 0;
  // One info line under the tag "ECAPI": the action, the kind ("Command",
  // "Request" or "StringRequest") and the arguments, with texts, numbers,
  // paths and secrets withheld.
  void logEcapiAction(std::string_view kind, const JsonBuilder &dictionary) const;
};

// The message of that line.
std::string ecapiActionMessage(const std::string &action, std::string_view kind, JsonObjectView dictionary);

// A URI as logs show it: its scheme and host only, since its path and query
// can carry numbers, meeting ids and passcodes ("<uri>" when it has no scheme
// or is no text).
std::string uriSummary(std::string_view text);
std::string uriSummary(JsonView value);
std::string uriSummary(const std::string &text);
