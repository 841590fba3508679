#pragma once
// The IM store's tests: a worker over a fresh folder, completions that keep
// what they were handed, sample records of every kind, and one text form of
// a message that the core's records and the Python oracle
// (im_store_oracle.py) both produce.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/im/im_store.h"
#include "tests/support/datastore_test_support.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace qz::phone::datastore::testing {

// What a completion was handed; lists and the conversation result are moved
// out of the operation, which goes once its completion returns.
struct im_outcome {
  bool done = false;
  error_code code = ERROR_UNKNOWN;
  dlist list{};
  im_conversation_dto conversation{};
  im_search_view *view = nullptr;
  im_endpoint_dto endpoint{};
  action_contact *contact = nullptr;

  im_outcome() {
    dlist_init(&list);
    dlist_init(&conversation.messages);
    dlist_init(&conversation.contacts);
  }
  im_outcome(const im_outcome &) = delete;
  im_outcome &operator=(const im_outcome &) = delete;
  ~im_outcome() { release(); }

  template <typename T>
  std::vector<T *> items() const {
    std::vector<T *> out;
    for (auto *p = static_cast<T *>(dlist_head(&list)); p; p = static_cast<T *>(dlist_next_i(p))) out.push_back(p);
    return out;
  }
  std::vector<im_message *> messages() const {
    std::vector<im_message *> out;
    for (auto *p = static_cast<im_message *>(dlist_head(&conversation.messages)); p;
         p = static_cast<im_message *>(dlist_next_i(p)))
      out.push_back(p);
    return out;
  }
  std::vector<action_contact *> entries() const {
    std::vector<action_contact *> out;
    if (!view) return out;
    for (auto *p = static_cast<action_contact *>(dlist_head(&view->entries)); p;
         p = static_cast<action_contact *>(dlist_next_i(p)))
      out.push_back(p);
    return out;
  }

  // The list's entries are freed by whoever knows their kind: `free_list`.
  void (*free_item)(void *) = nullptr;

  void release() {
    while (void *p = dlist_pop_front(&list))
      if (free_item) free_item(p);
    im_conversation_free(conversation.conversation);
    conversation.conversation = nullptr;
    while (auto *m = static_cast<im_message *>(dlist_pop_front(&conversation.messages))) im_message_free(m);
    while (auto *c = static_cast<action_contact *>(dlist_pop_front(&conversation.contacts)))
      datastore_im_free_contact(c);
    datastore_im_free_search_view(view);
    view = nullptr;
    datastore_im_free_contact(endpoint.self_contact);
    endpoint.self_contact = nullptr;
    datastore_im_free_contact(contact);
    contact = nullptr;
  }
};

inline im_outcome *outcome_of(void *user) {
  auto *o = static_cast<im_outcome *>(user);
  o->done = true;
  return o;
}

inline void on_done(error_code code, void *user) { outcome_of(user)->code = code; }

inline void on_list(error_code code, void *user, dlist *list) {
  im_outcome *o = outcome_of(user);
  o->code = code;
  dlist_push_back_list(&o->list, list);
}

inline void on_conversation(error_code code, void *user, im_conversation_dto *result) {
  im_outcome *o = outcome_of(user);
  o->code = code;
  o->conversation.conversation_id = result->conversation_id;
  o->conversation.conversation = result->conversation;
  result->conversation = nullptr;
  dlist_push_back_list(&o->conversation.messages, &result->messages);
  dlist_push_back_list(&o->conversation.contacts, &result->contacts);
}

inline void on_view(error_code code, void *user, im_search_view *view) {
  im_outcome *o = outcome_of(user);
  o->code = code;
  o->view = view;
}

// The view handed to a store stays the caller's.
inline void on_stored_view(error_code code, void *user, im_search_view *) { outcome_of(user)->code = code; }

inline void on_contact(error_code code, void *user, action_contact *) { outcome_of(user)->code = code; }

inline void on_endpoint(error_code code, void *user, im_endpoint_dto *endpoint) {
  im_outcome *o = outcome_of(user);
  o->code = code;
  o->endpoint = *endpoint;
  endpoint->self_contact = nullptr;
}

inline void free_small(void *p) { small_free(p); }
inline void free_message(void *p) { im_message_free(static_cast<im_message *>(p)); }
inline void free_conversation(void *p) { im_conversation_free(static_cast<im_conversation *>(p)); }
inline void free_malloc(void *p) { free(p); }

struct ImStoreTest : ::testing::Test, datastore_test_worker {
  void SetUp() override { ASSERT_TRUE(start()); }
  void TearDown() override { stop(); }
  // Submits and runs the loop until the completion came.
  bool run(datastore_op_handle *handle, im_outcome &outcome) {
    datastore_worker_submit(worker, handle);
    return run_loop_until(loop, [&] { return outcome.done; });
  }
  // For operations without a completion: waits until the worker is idle.
  void settle() {
    worker->wait_idle(time_internal_clock() + qz_dur_from_secs(10));
    run_loop_until(loop, [] { return false; }, 20);
  }
  error_code sql(const std::string &text) {
    auto op = std::make_shared<test_op>("sql", sql_work(text));
    datastore_worker_submit(worker, datastore_make_handle(op));
    run_loop_until(loop, [&] { return !op->finished.empty(); });
    return op->finished.empty() ? ERROR_UNKNOWN : op->finished[0];
  }
};

// Records. Texts are small_alloc'd copies.
inline char *text(const char *s) {
  char *out = nullptr;
  im_copy_string(&out, s);
  return out;
}

inline void set_wide(qz_wchar *field, size_t capacity, const char *utf8) {
  memset(field, 0, capacity * sizeof(qz_wchar));
  qz_mbstowcs(field, utf8, capacity);
}

inline std::string narrow(const qz_wchar *field) {
  char out[4 * 256 + 1];
  return qz_wcstombs(out, field, sizeof out) < 0 ? "<bad>" : out;
}

template <typename T>
T *zeroed_record() {
  auto *p = static_cast<T *>(small_alloc(sizeof(T)));
  memset(p, 0, sizeof(T));
  return p;
}

inline im_message *new_message(uint32_t type, uint32_t index) {
  auto *m = zeroed_record<im_message>();
  dlist_init(&m->metadata.mentions);
  m->type = type;
  m->message_index = index;
  m->timestamp = 1700000000000LL + index;
  m->state = 2;
  return m;
}

inline im_interstice_contact *call_party(const char *number, const char *display, const char *label,
                                         const char *name = nullptr) {
  auto *c = zeroed_record<im_interstice_contact>();
  c->number = text(number);
  c->display_number = text(display);
  c->label = text(label);
  c->display_name = text(name);
  return c;
}

inline void add_mention(im_message *m, uint32_t start, uint32_t end, uint32_t member) {
  auto *mention = zeroed_record<message_mention>();
  mention->start = start;
  mention->end = end;
  mention->member_index = member;
  dlist_push_back_i(&m->metadata.mentions, mention);
}

inline im_member *new_member(uint32_t index, const char *name) {
  auto *m = zeroed_record<im_member>();
  m->member_index = index;
  m->name = text(name);
  m->address = text((std::string(name) + "@example.test").c_str());
  return m;
}

inline im_conversation *new_conversation(uint64_t id, const char *title) {
  auto *c = zeroed_record<im_conversation>();
  dlist_init(&c->members);
  c->id = id;
  c->type = IM_CONVERSATION_TYPE_GROUP;
  c->title = text(title);
  for (size_t i = 0; i < sizeof c->encryption_key; i++) c->encryption_key[i] = (uint8_t)(0xA0 + i);
  return c;
}

inline action_contact *new_contact() { return zeroed_record<action_contact>(); }

inline im_search_view *new_view(uint32_t type) {
  auto *v = zeroed_record<im_search_view>();
  dlist_init(&v->entries);
  dlist_init(&v->staging_views);
  dlist_init(&v->search_fetches);
  v->type = type;
  return v;
}

// One line per message, fields in the order of the message row, "~" for an
// absent text and "-" for empty metadata; the oracle prints rows alike.
inline std::string opt(const char *s) { return s ? s : "~"; }

inline std::string describe_metadata(const message_metadata &md) {
  if (dlist_empty(&md.mentions) && md.reply.index == 0 && md.version == 0) return "-";
  std::string out = "v=" + std::to_string(md.version) + ";r=" + std::to_string(md.reply.origin) + "," +
                    std::to_string(md.reply.index) + "," + std::to_string(md.reply.type) + "," +
                    std::to_string(md.reply.timestamp) + "," + opt(md.reply.payload.string) + ";m=";
  for (auto *m = static_cast<const message_mention *>(dlist_head(&md.mentions)); m;
       m = static_cast<const message_mention *>(dlist_next_i(m)))
    out += std::to_string(m->start) + "-" + std::to_string(m->end) + "-" + std::to_string(m->member_index) + ",";
  return out;
}

inline std::string describe_party(const im_interstice_contact *c, bool with_name) {
  std::string out = c ? opt(c->number) + "|" + opt(c->display_number) + "|" + opt(c->label) : "~|~|~";
  if (with_name) out += "|" + (c ? opt(c->display_name) : std::string("~"));
  return out;
}

inline std::string describe(const im_message &m) {
  std::string out = std::to_string(m.message_index) + "|" + std::to_string(m.cloud_index) + "|" +
                    std::to_string(m.local ? 1 : 0) + "|" + std::to_string(m.state) + "|" + std::to_string(m.type) +
                    "|" + std::to_string(m.timestamp) + "|";
  if (m.type == IM_MESSAGE_STRING) {
    out += std::to_string(m.origin) + "|" + opt(m.payload_string) + "|";
  } else if (m.type == IM_MESSAGE_CALL) {
    out += std::to_string(m.interstice_subject_index) + "|" + std::to_string(m.interstice_call_outcome) + "|" +
           std::to_string(m.interstice_call_redirect_reason) + "|" + std::to_string(m.interstice_call_media_status) +
           "|" + std::to_string(m.interstice_call_duration) + "|" + std::to_string(m.interstice_call_start_time) +
           "|" + describe_party(m.interstice_subject, false) + "|" + describe_party(m.interstice_object, false) + "|" +
           describe_party(m.interstice_original_target, true) + "|";
  } else if (m.type == IM_MESSAGE_ATTACHMENT) {
    const attachment_meta &a = m.attachment_meta;
    std::string meta = a.mimetype ? opt(a.mimetype) + "," + opt(a.filename) + "," + std::to_string(a.filesize) + "," +
                                        std::to_string(a.image.width) + "x" + std::to_string(a.image.height)
                                  : "-";
    out += std::to_string(m.origin) + "|" + opt(m.payload_string) + "|" + opt(m.attachment_id) + "|" +
           hex_text(m.attachment_iv.iv, 16) + "|" + hex_text(m.attachment_hash, 16) + "|" +
           std::to_string(m.attachment_index) + "|" + opt(m.attachment_path && *m.attachment_path ? m.attachment_path : nullptr) +
           "|" + std::to_string(m.attachment_state) + "|" + meta + "|" +
           (m.attachment_preview ? hex_text(m.attachment_preview, m.attachment_preview_length) : "~") + "|" +
           opt(m.attachment_preview_path) + "|" + std::to_string(m.attachment_max_file_size) + "|";
  } else if (!(m.type == 8 || m.type == 13 || m.type == 15 || m.type > 18)) {
    out += std::to_string(m.interstice_subject_index) + "|" + std::to_string(m.interstice_object_index) + "|" +
           opt(m.interstice_title) + "|" + std::to_string(m.interstice_conv_flags) + "|";
  }
  return out + describe_metadata(m.metadata);
}

inline std::string oracle_script() { return std::string(QZ_SOURCE_DIR) + "/tests/support/im_store_oracle.py"; }

// Runs the oracle with its command and arguments; empty when it failed.
inline std::string oracle(const std::vector<std::string> &args) {
  std::string script = "import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')";
  std::vector<std::string> all = {oracle_script()};
  all.insert(all.end(), args.begin(), args.end());
  return python_output(script, all);
}

}  // namespace qz::phone::datastore::testing
