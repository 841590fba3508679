#pragma once
// Reply bodies read into documents, logging their failures under the tag
// "HTTP" and returning nothing instead of raising. The reader takes RFC 8259
// JSON only, in well-formed UTF-8 without NUL bytes and at most
// JSON_MAX_DEPTH levels deep.

#include <optional>
#include <string_view>

#include "phone/hollin/desktop/app/ecapi/JsonView.h"
#include "phone/hollin/desktop/app/ecapi/Utf8.h"

// The reply read in place when it is a JSON object: the document's root is
// the object. A reply that is not well-formed is cleaned once (ill-formed
// UTF-8 and everything from the first NUL dropped) and read again.
std::optional<JsonDocument> jsonDataToDocument(std::string_view data, std::string_view action);
