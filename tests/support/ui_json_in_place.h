#pragma once
// An object written out and read back in place, as the interface reads the
// core's JSON: tests build their cases as dictionaries and decode views.

#include <gtest/gtest.h>

#include <string>

#include "phone/hollin/desktop/app/ecapi/JsonValue.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

struct InPlaceReply {
  explicit InPlaceReply(const JsonObject &reply) {
    std::string text, error;
    EXPECT_TRUE(jsonWrite(JsonValue(reply), &text, &error)) << error;
    EXPECT_TRUE(document.read(text, false, &error)) << error;
  }
  operator JsonObjectView() const { return document.root().object(); }
  JsonDocument document;
};
