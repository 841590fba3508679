#pragma once
// One dialable number of the user, a contact or a chat member, as the core
// reports it: the four fields the screens show, and the number object
// exactly as received, which "dial" sends back unchanged (the core reads
// keys from it that are not decoded here).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"

// ECAPI_CONTACT_NUMBER_TYPE, the core's kinds of number; other values pass
// through unchanged.
enum : uint32_t {
  ECAPI_CONTACT_NUMBER_TYPE_EXTERNAL = 0,
  ECAPI_CONTACT_NUMBER_TYPE_INTERNAL = 1,
  ECAPI_CONTACT_NUMBER_TYPE_CLOUD = 2,
  ECAPI_CONTACT_NUMBER_TYPE_MOBILE = 3,
  ECAPI_CONTACT_NUMBER_TYPE_WORK = 4,
  ECAPI_CONTACT_NUMBER_TYPE_HOME = 5,
};

struct UserNumber {
  uint32_t type = ECAPI_CONTACT_NUMBER_TYPE_EXTERNAL;
  std::string number;
  std::string label;
  std::string displayNumber;
  // The object as received; copies of a number share it. Absent in the
  // empty number.
  std::shared_ptr<const JsonBuilder> json;

  // A number from one value (under "number", or an element of "numbers"):
  // none without a log line when absent; none with one line (tag "VIEW")
  // when it is not an object with "type" (0 to 2^32-1) and the texts
  // "number", "label" and "display_number".
  static std::optional<UserNumber> parse(JsonView json);
  // The numbers of a "numbers" value in order, those that do not decode
  // left out; empty without a log line when absent or not an array.
  static std::vector<UserNumber> parseArray(JsonView json);

  bool operator==(const UserNumber &other) const;
};
