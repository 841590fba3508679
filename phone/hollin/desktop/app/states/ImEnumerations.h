#pragma once
// The values of the core's chat enumerations that the interface acts on,
// compared by name with the raw numbers the records keep.

#include <cstdint>

// IM_MESSAGE_TYPE: every other value is an interstice.
namespace MessageType {
constexpr uint32_t text = 0, call = 7, attachment = 14;
}

// A conversation's type.
namespace ConversationType {
constexpr uint32_t duologue = 0, group = 1, channel = 2;
}

// ECAPI_IM_ATTACHMENT_STATE: the upload failures the interface explains.
namespace AttachmentState {
constexpr uint32_t quotaExceeded = 4, refused = 5, tooLarge = 6, fileNotFound = 7;
}
