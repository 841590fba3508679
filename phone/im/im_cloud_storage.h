#pragma once
// The cloud message history (SAPI): one HTTPS GET per range of cloud
// indexes, its JSON page checked, decrypted and decoded into message
// records. Phone loop only. The fetch interface is in im_parts.h.

#include <cstddef>
#include <cstdint>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"

struct im_conversation;

constexpr size_t IM_SAPI_BODY = 2000000;
constexpr size_t IM_SAPI_TEXT = 18432;

// Decodes one page (the array of the answer) for the range asked for; 0 with
// every element appended to messages (unreadable ones as DUMMY), else the
// reason the page as a whole is refused. The conversation gives the key
// (null: every message is a DUMMY).
error_code im_cloud_storage_decode_page(const arbitree_node *root, const im_conversation *conversation,
                                        uint64_t conversation_id, uint32_t start, uint32_t limit, dlist *messages);
// Strict RFC 4648 base64 (padding only at the end, length a multiple of 4);
// 4 when the bytes do not fit, 2 for any other fault.
error_code im_cloud_storage_base64_decode(const char *text, uint8_t *out, size_t size, size_t *length);
