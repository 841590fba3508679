#pragma once
// Request bodies from dictionaries and reply bodies back into dictionaries.
// Both log their failures under the tag "HTTP" and return nothing instead
// of raising. The reader takes RFC 8259 JSON only, in well-formed UTF-8
// without NUL bytes and at most jsonMaxDepth levels deep.

#include <optional>
#include <string>
#include <string_view>

#include "phone/hollin/desktop/app/ecapi/JsonValue.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

std::optional<std::string> dataToJson(const JsonObject &dictionary);

// The reply as a dictionary when it is a JSON object. A reply that is not
// well-formed is cleaned once (ill-formed UTF-8 and everything from the
// first NUL dropped) and read again.
std::optional<JsonObject> jsonDataToDictionary(std::string_view data, std::string_view action);
// The same, read in place: the document's root is the object.
std::optional<JsonDocument> jsonDataToDocument(std::string_view data, std::string_view action);

// Reads one JSON text; any top-level value when fragments are allowed, else
// only an object or array. False with the reason in *error.
bool parseJson(std::string_view data, bool allowFragments, JsonValue *out, std::string *error);

// The name of a value's type in log lines ("array", "number", "boolean", ...).
const char *jsonTypeName(const JsonValue &value);
