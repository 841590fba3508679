// Any bytes as the JSON form of one of messaging's seven records (the first
// byte picks which). Beyond not crashing or leaking: a rejection is 13 or 4;
// what decoded encodes, and that encoding decodes to the same encoding.
#include <string>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "fuzz/fuzz_support.h"
#include "phone/schema/im/im_action_send_attachment.h"
#include "phone/schema/im/im_message_meta.h"

namespace {

// One record type's decode, encode and reset functions, so that the same round trip serves all
// seven. Decode and encode must be set; reset may be null, and round_trip then skips the cleanup
// call.
template <typename R>
struct codec {
  error_code (*decode)(const arbitree_node *, R *);
  error_code (*encode)(const R *, arbitree_node *);
  void (*reset)(R *);
};

// Encodes the record into a fresh tree and returns its JSON text. Any failure here is a finding,
// since only records that decoded successfully are passed in.
template <typename R>
std::string encoded(const codec<R> &c, const R *record) {
  arbitree tree;
  FUZZ_CHECK(arbitree_init_dynamic(&tree, 4096) == ERROR_SUCCESS, "tree");
  FUZZ_CHECK(c.encode(record, arbitree_get_root(&tree)) == ERROR_SUCCESS, "encode failed");
  char *text = nullptr;
  FUZZ_CHECK(arbitree_to_json_dynamic(arbitree_get_root(&tree), &text, 256, 0) == ERROR_SUCCESS, "write failed");
  // Copied before the writer's buffer is freed, so the result outlives both the buffer and the
  // tree.
  std::string out = text;
  small_free(text);
  arbitree_destroy(&tree);
  return out;
}

// Compares the first encoding with the second, not with the input: the input may differ in spacing
// or carry members the record doesn't keep, while the encoder's own text must come back unchanged.
template <typename R>
void round_trip(const codec<R> &c, const arbitree_node *node) {
  R record;
  error_code err = c.decode(node, &record);
  FUZZ_CHECK(err == ERROR_SUCCESS || err == ERROR_SYNTAX || err == ERROR_OUT_OF_MEMORY, "code %d", err);
  if (err == ERROR_SUCCESS) {
    std::string first = encoded(c, &record);
    arbitree again;
    FUZZ_CHECK(arbitree_init_dynamic(&again, 4096) == ERROR_SUCCESS, "tree");
    FUZZ_CHECK(arbitree_from_json(&again, first.c_str()) == ERROR_SUCCESS, "own text rejected: %s", first.c_str());
    R second;
    FUZZ_CHECK(c.decode(arbitree_get_root(&again), &second) == ERROR_SUCCESS, "own text undecodable: %s", first.c_str());
    FUZZ_CHECK(encoded(c, &second) == first, "second encoding differs: %s", first.c_str());
    if (c.reset) c.reset(&second);
    arbitree_destroy(&again);
  }
  // Runs after a rejected decode too, so decode must leave the record fit for reset even when it
  // fails partway.
  if (c.reset) c.reset(&record);
}

}  // namespace

// Each rejected input logs a line: to the console that was hundreds of
// megabytes a minute.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The selector byte must exist; an input of one byte goes on with an empty text.
  if (size < 1) return 0;
  std::string text = fuzz_text(data + 1, size - 1);
  arbitree tree;
  if (arbitree_init_dynamic(&tree, 4096) != ERROR_SUCCESS) return 0;
  // Text that isn't JSON skips the switch but still reaches the destroy below.
  if (arbitree_from_json(&tree, text.c_str()) == ERROR_SUCCESS) {
    const arbitree_node *root = arbitree_get_root(&tree);
    // A first byte of 9 gives 9 % 7 = 2, the send-attachment payload; a remainder of 6 falls to
    // the default, the message metadata.
    switch (data[0] % 7) {
      case 0: round_trip(codec<image_meta>{im_json_to_image_meta, im_image_meta_to_json, nullptr}, root); break;
      case 1:
        round_trip(codec<attachment_meta>{im_json_to_attachment_meta, im_attachment_meta_to_json, im_reset_attachment_meta},
                   root);
        break;
      case 2:
        round_trip(codec<action_send_attachment_payload>{im_json_to_action_send_attachment_payload,
                                                         im_action_send_attachment_payload_to_json,
                                                         im_reset_action_send_attachment_payload},
                   root);
        break;
      case 3:
        round_trip(codec<message_payload>{im_json_to_message_payload, im_message_payload_to_json, im_reset_message_payload},
                   root);
        break;
      case 4: round_trip(codec<message_mention>{im_json_to_message_mention, im_message_mention_to_json, nullptr}, root); break;
      case 5:
        round_trip(codec<message_reply>{im_json_to_message_reply, im_message_reply_to_json, im_reset_message_reply}, root);
        break;
      default:
        round_trip(codec<message_metadata>{im_json_to_message_metadata, im_message_metadata_to_json,
                                           im_reset_message_metadata},
                   root);
        break;
    }
  }
  arbitree_destroy(&tree);
  return 0;
}
