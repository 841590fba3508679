#pragma once
// The core's JSON as the interface reads it, for tests: an object's text
// read strictly into dictionaries that tests build their cases from, and
// such an object written out and read back in place for decoders of views.

#include <gtest/gtest.h>

#include <string>

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/ecapi/JsonValue.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

// A JSON object's text read strictly, as the interface reads the core's,
// and copied into the interface's values for a test to change.
inline JsonObject strictlyReadObject(const std::string &text) {
  JsonDocument doc;
  std::string error;
  EXPECT_TRUE(doc.read(text, false, &error)) << error << ": " << text;
  JsonValue read = doc.root() ? jsonShownValue(doc.root()) : JsonValue();
  EXPECT_TRUE(read.object()) << text;
  return read.object() ? read.takeObject() : JsonObject();
}

struct InPlaceReply {
  explicit InPlaceReply(const JsonObject &reply) {
    std::string text, error;
    EXPECT_TRUE(jsonWrite(JsonValue(reply), &text, &error)) << error;
    EXPECT_TRUE(document.read(text, false, &error)) << error;
  }
  operator JsonObjectView() const { return document.root().object(); }
  JsonDocument document;
};
