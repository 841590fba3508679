#pragma once
// Custom avatars the signalling items report to messaging.

#include <cstdint>

// Queues the fetch of the custom avatar of the 15-byte user uid (of the
// conversation when uid is null).
void im_evsip_parse_contact_avatar_custom(const uint8_t *uid, uint64_t convid, uint32_t avatar_type,
                                          uint32_t avatar_sequence);
