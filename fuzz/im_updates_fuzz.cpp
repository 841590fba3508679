// Any sequence of messaging items as the service pushes them, through
// state_update_push_im with an IM model behind it, and the reduced parsers
// of previews and decrypted message parts. Beyond not crashing or reading
// outside a value (each lies in a buffer of exactly its size): every
// conversation a cycle completes is complete in the model, and nothing of
// one input outlives it.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/qzc/os/alloc.h"
#include "fuzz/fuzz_support.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/datastore/datastore_worker.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_evsip_update.h"
#include "phone/im/im_model.h"
#include "phone/im/im_preview.h"
#include "phone/im/im_state.h"
#include "phone/im/im_subscription.h"

namespace {

const uint32_t keys[] = {259, 280, 307, 5120, 5200, 5205, 5215, 5217, 5220, 5280};
constexpr uint64_t IDS[] = {1, 2, 3};

qzloop *loop;
im_model *model;
im_conversation_ref *refs[3];

void take_refs() {
  for (size_t i = 0; i < 3; i++) {
    im_ref_options options = {};
    options.no_load = 1;
    im_model_take_ref(model, IDS[i], &options, &refs[i]);
    im_subscribe(im_subscription_model_get(), IDS[i], i == 0);
  }
}

void reduced(uint8_t which, std::vector<uint8_t> &value) {
  bytebuf b;
  bytebuf_init(&b, value.data(), value.size(), 0);
  if (which == 0) {
    im_message m = {};
    im_evsip_common_parse_message(&b, &m);
    im_message *copy = im_message_clone(&m);
    im_message_free(copy);
    // The record's own strings go with a heap copy of it.
    auto *heap = static_cast<im_message *>(small_alloc(sizeof m));
    memcpy(heap, &m, sizeof m);
    im_message_free(heap);
  } else if (which == 1) {
    im_message_preview p = {};
    im_evsip_common_parse_member_list(&b, &p);
    for (uint32_t i = 0; i < p.member_count; i++) im_member_free(p.members[i]);
    small_free(p.members);
  } else if (which == 2) {
    auto *m = static_cast<im_message *>(small_alloc(sizeof(im_message)));
    memset(m, 0, sizeof *m);
    im_evsip_common_parse_message_meta(&b, &m->metadata);
    im_evsip_common_parse_attachment_attrs(&b, m);
    im_message_free(m);
  }
}

// The model keeps its files and im.db in a data folder of this run's own.
datastore_worker *store;
std::string data_home;

void remove_data_home() {
  std::error_code ignored;
  std::filesystem::remove_all(data_home, ignored);
}

bool make_data_home() {
  // In memory where the system offers it: each input's writes end in a
  // sync, which on a disk costs more than the input.
  std::error_code no_shm;
  const std::filesystem::path shm = "/dev/shm";
  const bool in_memory = std::filesystem::is_directory(shm, no_shm) && access(shm.c_str(), W_OK) == 0;
  std::string pattern = (in_memory ? shm : std::filesystem::temp_directory_path()) / "qz_im_updates_XXXXXX";
  if (!mkdtemp(pattern.data())) return false;
  data_home = pattern;
  atexit(remove_data_home);
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  path base;
  path_init_empty(&base);
  path_append_c(&base, "Quorvane");
  path_set_base_dir(&base);
  path folder;
  return path_init_cstr(&folder, data_home.c_str()) == ERROR_SUCCESS &&
         datastore_worker_create(loop, &folder, &store) == ERROR_SUCCESS;
}

// The store's writes and their answers end with the input
// that caused them: left to the next, their records would count against
// it, and libFuzzer would take the difference for a leak and check for
// one after nearly every input.
void settle() {
  FUZZ_CHECK(store->wait_idle(time_internal_clock() + qz_dur_from_secs(10)) == 0, "the store did not finish");
  store->finish_ops();  // as the loop would: this thread is the loop's
}

}  // namespace

extern "C" datastore_worker *__wrap__Z23im_datastore_worker_getv() { return store; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  if (qzloop_create(&loop) != ERROR_SUCCESS || !make_data_home()) return 1;
  if (im_model_create(loop, nullptr, &model) != ERROR_SUCCESS) return 1;
  take_refs();
  return 0;
}

// Items one after the other: a byte picks the key (values 10 to 12 run a
// reduced parser instead), a 16-bit big-endian length, then the value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t pick = data[at] % 13;
    size_t length = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    std::vector<uint8_t> value(data + at, data + at + length);
    value.shrink_to_fit();
    at += length;
    if (pick >= 10) {
      reduced(pick - 10, value);
      continue;
    }
    state_update_push_im(keys[pick], value.data(), static_cast<uint32_t>(value.size()));
    for (const im_conversation *c = im_model_iterate_conversations(model, nullptr); c;
         c = im_model_iterate_conversations(model, c))
      FUZZ_CHECK(!c->incomplete, "conversation %llu listed complete but marked incomplete",
                 static_cast<unsigned long long>(c->id));
  }
  im_evsip_clear_parse_state();
  for (im_conversation_ref *&r : refs) im_model_return_ref(model, r);
  FUZZ_CHECK(im_model_iterate_conversations(model, nullptr) == nullptr, "a conversation outlived its references");
  im_model_notify(model, IM_NOTIFY_DISCONNECTED);
  settle();
  take_refs();
  return 0;
}
