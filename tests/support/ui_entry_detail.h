#pragma once
// A conversation's detail with only what the message strip reads of it:
// the conversation's flags, the user's member flags (none: no membership)
// and the permitted actions.

#include <cstdint>
#include <optional>

#include "phone/hollin/desktop/app/replies/IMDetail.h"

inline IMDetail entryDetail(uint32_t flags, std::optional<uint32_t> memberFlags, uint32_t permitted) {
  IMDetail d;
  d.flags = flags;
  d.memberFlags = memberFlags;
  d.permittedActions = permitted;
  return d;
}
