#pragma once
// Texts of the service as the state document writes them.

#include <cstddef>
#include <cstdint>

#include "base/json/arbitree.h"
#include "base/qzc/wc/qz_wchar.h"

// Wide text with the bold bit (bit 31) cleared: a bold character would
// otherwise be written as U+FFFD.
error_code state_add_plain_text(arbitree_node *object, const char *tag, const qz_wchar *text);
// The same text as UTF-8 into out (size bytes, always terminated).
void state_plain_text_utf8(const qz_wchar *text, char *out, size_t size);

// "avatar": {"type", "initials", "colour", and "target_id" for the 15-byte
// user uid when one is given}.
error_code state_add_avatar(arbitree_node *object, uint32_t type, const char *initials, uint32_t colour,
                            const uint8_t *uid);
