#pragma once
// The IM model's tests: a model on a loop of their own over a fresh im.db,
// the service's side played through state_update_push_im, and what the
// model sends, pushes and fetches recorded instead of reaching a service.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/action/state_offline.h"
#include "phone/im/im_contact_cache.h"
#include "phone/im/im_evsip_update.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"
#include "phone/im/im_state.h"
#include "phone/im/im_subscription.h"
#include "tests/support/aes_ctr_oracle.h"
#include "tests/support/datastore_test_support.h"
#include "tests/support/evsip_test_body.h"
#include "tests/support/sqlite_cli.h"

namespace im_model_testing {

// One request the model wrote: its action and top-level items.
struct sent_request {
  uint32_t action;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> items;
  uint32_t request_id() const;
  // The u64 of key inside the container ckey, or UINT64_MAX.
  uint64_t inner_u64(uint32_t ckey, uint32_t key) const;
};

struct recorder {
  std::vector<sent_request> sent;
  std::vector<uint32_t> acks;
  std::vector<int> pushes;  // state types
  std::vector<std::pair<uint64_t, uint32_t>> contact_requests;  // (conversation, member)
  std::map<uint32_t, contacts_request_context *> contexts;     // by request id
  bool connected = true;
  datastore_worker *worker = nullptr;

  int pushes_of(int type) const {
    int n = 0;
    for (int t : pushes) n += t == type;
    return n;
  }
  std::vector<const sent_request *> sent_of(uint32_t action) const {
    std::vector<const sent_request *> out;
    for (const auto &s : sent)
      if (s.action == action) out.push_back(&s);
    return out;
  }
  void clear() {
    sent.clear();
    acks.clear();
    pushes.clear();
    contact_requests.clear();
  }
};

recorder &rec();

inline const uint8_t CONVERSATION_KEY[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

inline std::string hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

inline std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Encrypted by python's AES under the IV the service forms for the cloud
// index (tag 0 for a text, else a tag IV of it).
std::vector<uint8_t> encrypt_for(uint32_t cloud_index, uint16_t tag, const std::vector<uint8_t> &plain);
std::vector<uint8_t> encrypt_under(const im_crypt_iv &iv, uint16_t tag, const std::vector<uint8_t> &plain);

inline void push(uint32_t key, const Body &value) {
  state_update_push_im(key, value.bytes.data(), static_cast<uint32_t>(value.bytes.size()));
}

struct ModelTest : ::testing::Test {
  qz::phone::datastore::testing::datastore_test_worker store;
  im_model *model = nullptr;

  void SetUp() override;
  void TearDown() override;
  // The program's data folder, where models make their attachment store.
  static const temp_dir &data_home();
  void make_model();
  void free_model();
  // The store opened again and a new model on it, so that a SQLite VFS
  // installed since (a faulty disk) holds its files.
  bool reopen_store() {
    free_model();
    store.stop();
    if (!store.start()) return false;
    rec().worker = store.worker;
    make_model();
    return true;
  }
  bool run_until(const std::function<bool()> &done, int ms = 10000) {
    return qz::phone::datastore::testing::run_loop_until(store.loop, done, ms);
  }
  void settle(int ms = 150) { run_until([] { return false; }, ms); }
  // Connected and past the service's replayed answers.
  void connect() {
    im_model_notify(model, IM_NOTIFY_CONNECTED);
    im_model_notify(model, IM_NOTIFY_END_OF_RESPONSES);
  }
  im_conversation_ref *take(uint64_t id, bool super = false, bool no_load = false);
  // Answers the newest subscribe with status (and a token unless none).
  void answer_subscribe(uint32_t status, bool token = true);
  std::string sql(const std::string &query) { return sqlite_cli(store.file, query); }
};

// A conversation container of the test's conversation.
Body conversation(uint64_t id, uint64_t change_sequence, uint32_t message_count, uint32_t type = 1);
Body member(uint32_t index, const std::string &name, uint32_t flags);
Body text_message(uint32_t cloud_index, uint32_t origin, const std::string &text);

}  // namespace im_model_testing
