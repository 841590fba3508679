#pragma once
// Writing messaging items into a message body or a scratch area, with the
// overflow lines of the request builders: once a write has overflowed the
// writer stops, and only the first overflow is logged.

#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/strbuf.h"
#include "phone/common/imcrypt/im_crypt_iv.h"

struct im_conversation;
struct controller_message_t;

struct im_writer {
  uint8_t *base;
  size_t capacity;
  size_t length;
  bool overflow;  // a write went past capacity
  bool failed;    // an overflow was reported
  strbuf *log;    // the message's log line, or null (values inside encrypted areas are not logged)
  size_t open[8];
  uint32_t open_keys[8];
  int depth;
};

// A writer over the message's free body (up to the largest frame).
void im_writer_for_message(im_writer *w, controller_message_t *msg);
// A writer over a scratch area whose items are encrypted afterwards.
void im_writer_for_scratch(im_writer *w, uint8_t *area, size_t capacity);
// Records the written length in the message; false (and the type line) when it overflowed.
bool im_writer_finish(im_writer *w, controller_message_t *msg, uint32_t action);

void im_write_u32(im_writer *w, uint32_t key, uint32_t value);
void im_write_u64(im_writer *w, uint32_t key, uint64_t value);
void im_write_string(im_writer *w, uint32_t key, const char *text);  // with its zero byte
void im_write_uid(im_writer *w, uint32_t key, const uint8_t *uid);
void im_write_bytes16(im_writer *w, uint32_t key, const uint8_t *bytes);
void im_write_blob(im_writer *w, uint32_t key, const void *bytes, size_t length);
// The plain bytes encrypted under the conversation's key and IV, straight
// into the body. A value longer than the room left overflows without a
// line of its own; the enclosing container's close reports it. When the
// bytes cannot be encrypted the writer fails and nothing of them is kept.
void im_write_encrypted(im_writer *w, uint32_t key, const uint8_t *plain, size_t length,
                        const im_conversation *conversation, const im_crypt_iv *iv);
void im_open(im_writer *w, uint32_t key);
void im_close(im_writer *w);
