/*
 * Lets tests run the IM model without a service. Calls the model makes to the controller land in
 * wrappers at the end, which store them in one shared recorder, while the Body builders and push
 * play the service's answers back in. Requests are cut into key and value items, so a test can
 * look up the request id and echo it in its reply. The ModelTest fixture ties this together: it
 * starts the store, hands the store's worker to the recorder, and only then creates the model.
 */
#include "phone/im/model_test/im_model_test_support.h"

#include "phone/common/evsip/controller_message.h"
#include "tests/support/attachment_store_home.h"

namespace im_model_testing {

namespace {

// The casts come before the shifts because a uint8_t promotes to int, and a first byte of 0x80 or
// more shifted by 24 would not fit in one.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Each item is a four-byte key, a four-byte length and that many value bytes, both numbers
// big-endian. A length of 4 makes an item of 12 bytes, so the next one starts 12 further on. An
// item that claims more bytes than remain ends the walk, and the items before it are kept.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> items_of(const uint8_t *p, size_t n) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  for (size_t at = 0; at + 8 <= n;) {
    uint32_t key = be32(p + at), length = be32(p + at + 4);
    if (at + 8 + length > n) break;
    out.push_back({key, std::vector<uint8_t>(p + at + 8, p + at + 8 + length)});
    at += 8 + length;
  }
  return out;
}

}  // namespace

recorder &rec() {
  // One instance serves the whole test process, so its state carries over between tests except for
  // what SetUp resets.
  static recorder r;
  return r;
}

uint32_t sent_request::request_id() const {
  for (const auto &[k, v] : items)
    if (k == 5216 && v.size() == 4) return be32(v.data());
  return 0;
}

// Searches every container with key ckey, not just the first. A value that is not exactly 8 bytes
// counts as absent.
uint64_t sent_request::inner_u64(uint32_t ckey, uint32_t key) const {
  for (const auto &[k, v] : items) {
    if (k != ckey) continue;
    for (const auto &[ik, iv] : items_of(v.data(), v.size()))
      if (ik == key && iv.size() == 8) return uint64_t(be32(iv.data())) << 32 | be32(iv.data() + 4);
  }
  return UINT64_MAX;
}

// A tag of 0 leaves the base IV as it is; another tag derives a new IV from it. The oracle speaks
// hex, so an empty answer to non-empty input is taken as a failed run.
std::vector<uint8_t> encrypt_under(const im_crypt_iv &base, uint16_t tag, const std::vector<uint8_t> &plain) {
  im_crypt_iv iv = base;
  if (tag) {
    EXPECT_EQ(im_crypt_evsip_tag_iv(&base, tag, &iv), ERROR_SUCCESS);
  }
  std::string out = oracle_ctr32_hex(hex(CONVERSATION_KEY, 16), hex(iv.iv, 16), hex(plain.data(), plain.size()));
  EXPECT_FALSE(out.empty() && !plain.empty()) << "python3-cryptography did not run";
  return unhex(out);
}

std::vector<uint8_t> encrypt_for(uint32_t cloud_index, uint16_t tag, const std::vector<uint8_t> &plain) {
  im_crypt_iv iv;
  EXPECT_EQ(im_crypt_string_message_iv(cloud_index, &iv), ERROR_SUCCESS);
  return encrypt_under(iv, tag, plain);
}

const temp_dir &ModelTest::data_home() {
  // Static, so the tests share one folder and its path stays valid until the process exits.
  static const temp_dir home("qz_im_home_");
  return home;
}

void ModelTest::SetUp() {
  rec().clear();
  // Set by hand because clear() empties the lists but leaves connected, worker and contexts alone;
  // a test that went offline would otherwise affect the next.
  rec().connected = true;
  ASSERT_TRUE(store.start());
  rec().worker = store.worker;
  attachment_data_home(data_home().path);
  make_model();
}

void ModelTest::TearDown() {
  // The model goes first, since free_model still runs the store's loop.
  free_model();
  store.stop();
  rec().worker = nullptr;
}

void ModelTest::make_model() {
  ASSERT_EQ(im_model_create(store.loop, nullptr, &model), ERROR_SUCCESS);
}

void ModelTest::free_model() {
  // Makes a second call harmless, as when a test frees the model itself and TearDown follows.
  if (!model) return;
  im_evsip_clear_parse_state();
  im_model_free(model);
  model = nullptr;
  settle(100);
}

im_conversation_ref *ModelTest::take(uint64_t id, bool super, bool no_load) {
  im_ref_options options = {};
  options.super = super;
  options.no_load = no_load;
  im_conversation_ref *ref = nullptr;
  EXPECT_EQ(im_model_take_ref(model, id, &options, &ref), ERROR_SUCCESS);
  return ref;
}

// Echoes the request id of the latest 3072 request. The inner container goes out only with status
// 0, so token makes no difference to a failure. The id is read before push, since sent_of returns
// pointers into rec().sent that a further request could invalidate.
void ModelTest::answer_subscribe(uint32_t status, bool token) {
  auto subs = rec().sent_of(3072);
  ASSERT_FALSE(subs.empty());
  Body inner = Body::items();
  inner.u64_item(5135, 1234605616436508552ull);
  if (token) inner.text(5132, "sapi-token");
  inner.text(5143, "prefix/").text(5145, "storage.invalid");
  Body r = Body::items();
  r.u32_item(5216, subs.back()->request_id()).u32_item(5218, status);
  if (status == 0) r.container(5120, inner);
  push(5215, r);
}

Body conversation(uint64_t id, uint64_t change_sequence, uint32_t message_count, uint32_t type) {
  Body c = Body::items();
  c.u64_item(5121, id).u32_item(5122, type).text(5123, "Team").u32_item(5125, message_count);
  c.u64_item(5128, change_sequence).u32_item(5129, 2);
  c.item(5134, std::vector<uint8_t>(CONVERSATION_KEY, CONVERSATION_KEY + 16));
  return c;
}

Body member(uint32_t index, const std::string &name, uint32_t flags) {
  Body m = Body::items();
  m.u32_item(5153, index).text(5155, name).u32_item(5158, flags);
  return m;
}

// The cloud index goes both into the IV and into item 5169, and the two must agree for the text to
// decrypt. Item 5171 rises with it: index 5 gives 1700000005.
Body text_message(uint32_t cloud_index, uint32_t origin, const std::string &text) {
  Body payload = Body::items();
  payload.item(5179, encrypt_for(cloud_index, 0, std::vector<uint8_t>(text.begin(), text.end())));
  Body m = Body::items();
  m.u32_item(5169, cloud_index).u32_item(5170, origin).u64_item(5171, 1700000000 + cloud_index).u32_item(5172, 0);
  m.container(5178, payload);
  return m;
}

}  // namespace im_model_testing

using im_model_testing::rec;

extern "C" {

// The linker's wrap option sends calls of the mangled name here. The items are copied out, so the
// record does not depend on msg afterwards. The length must be at least EVSIP_HEADER_LEN, because
// the subtraction is unsigned.
bool __wrap__Z23controller_message_sendP20controller_message_t(controller_message_t *msg) {
  im_model_testing::sent_request s;
  s.action = im_model_testing::be32(msg->body + 8);
  s.items = im_model_testing::items_of(msg->body + EVSIP_HEADER_LEN, static_cast<size_t>(msg->length) - EVSIP_HEADER_LEN);
  rec().sent.push_back(s);
  return true;
}

bool __wrap__Z29controller_pbx_im_acknowledgej(uint32_t id) {
  rec().acks.push_back(id);
  return true;
}

datastore_worker *__wrap__Z23im_datastore_worker_getv() { return rec().worker; }

void __wrap__Z25state_update_push_by_typei(int type) { rec().pushes.push_back(type); }

bool __wrap__Z29controller_evsip_is_connectedv() { return rec().connected; }

bool __wrap__Z40controller_pbx_fetch_detailed_im_contactjmj(uint32_t, uint64_t conversation, uint32_t member) {
  rec().contact_requests.push_back({conversation, member});
  return true;
}

error_code __real__Z36action_contacts_evsip_create_handlerjjPP24contacts_request_context(uint32_t, uint32_t,
                                                                                          contacts_request_context **);
error_code __wrap__Z36action_contacts_evsip_create_handlerjjPP24contacts_request_context(
    uint32_t request_id, uint32_t type, contacts_request_context **out) {
  error_code err = __real__Z36action_contacts_evsip_create_handlerjjPP24contacts_request_context(request_id, type, out);
  // Kept only on success, so a test can find the context by its request id. A repeated id replaces
  // the earlier entry, and the recorder does not own the pointer.
  if (err == ERROR_SUCCESS) rec().contexts[request_id] = *out;
  return err;
}
}
