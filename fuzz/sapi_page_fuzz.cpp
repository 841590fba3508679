// Any bytes as a page of the cloud message history. Beyond not crashing:
// the result is a documented code, and a page that is accepted holds
// exactly as many messages as asked for, numbered from the start.
#include <cstring>

#include "base/json/json.h"
#include "fuzz/fuzz_support.h"
#include "phone/im/im_cloud_storage.h"
#include "phone/im/im_records.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint32_t start = data[0], limit = data[1] % 8;
  std::string text = fuzz_text(data + 2, size - 2);
  fuzz_tree tree(fuzz_ample_arena(text.size()));
  FUZZ_CHECK(tree.ok, "arena");
  if (arbitree_from_json(&tree.tree, text.c_str()) != ERROR_SUCCESS) return 0;
  const arbitree_node *root = tree.root();
  if (arbitree_get_type(root) != ARBITREE_ARRAY) return 0;
  im_conversation c;
  memset(&c, 0, sizeof c);
  c.id = 9;
  dlist list;
  dlist_init(&list);
  error_code e = im_cloud_storage_decode_page(root, &c, 9, start, limit, &list);
  FUZZ_CHECK(e == ERROR_SUCCESS || e == ERROR_INVALID_ARGUMENT || e == ERROR_OUT_OF_MEMORY, "result %d", (int)e);
  FUZZ_CHECK(e == ERROR_SUCCESS || dlist_empty(&list), "messages left after a refusal");
  uint32_t i = 0;
  while (auto *m = static_cast<im_message *>(dlist_pop_front(&list))) {
    FUZZ_CHECK(m->cloud_index == start + i, "message %u numbered %u", i, m->cloud_index);
    im_message_free(m);
    i++;
  }
  FUZZ_CHECK(e != ERROR_SUCCESS || i == limit, "%u messages for %u", i, limit);
  return 0;
}
