#pragma once
// A message payload from its JSON text, read in place as the interface
// reads the core's messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "phone/hollin/desktop/app/chats/IMMessagePayload.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

inline std::shared_ptr<const IMMessagePayload> payloadOf(const std::string &json, uint32_t type) {
  JsonDocument document;
  std::string why;
  EXPECT_TRUE(document.read(json, false, &why)) << json << ": " << why;
  return IMMessagePayload::parse(document.root().object(), type);
}
