// Avatars: keys and their names, the model of versions kept in im.db, and
// the controller's decisions, with the attachment worker replaced by a list
// of the operations it was handed (their results are played by the test).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/im/attach/im_attachment_worker.h"
#include "phone/im/im_avatar_controller.h"
#include "phone/im/model_test/im_model_test_support.h"
#include "tests/support/log_capture.h"

namespace {

// One operation as it was submitted. The strings are copies, because the operation itself is freed
// at submission; done and user are kept so that a test can deliver the result later, with the
// outcome it wants.
struct handed_op {
  uint32_t id;
  uint32_t type;
  std::string remote_path, remote_host, avatar_name, item;
  uint32_t storage_port, reference_seq, sequence;
  int32_t resolution, header_index, crop[4];
  im_attachment_result_fn done;
  void *user;
};

// While this is false the three wraps below pass straight through to the real worker, so code run
// outside AvatarTest still reaches it.
bool fake_worker = false;
std::vector<handed_op> handed;
std::vector<uint32_t> cancelled;
uint32_t next_id = 1;

}  // namespace

extern "C" {
// With the linker's --wrap option a call to a wrapped symbol lands in __wrap_ plus its name, and
// __real_ plus the name reaches the original. The names hold mangled C++ signatures, so changing a
// parameter type of one of these functions means renaming its pair here and in the link options.
// The extern "C" block keeps the compiler from mangling them a second time.
im_attachment_worker *__real__Z24im_attachment_worker_getv();
error_code __real__Z30im_attachment_worker_cancel_opP20im_attachment_workerjb(im_attachment_worker *w, uint32_t id,
                                                                               bool discard);
error_code __real__Z30im_attachment_worker_submit_opP20im_attachment_workerP16im_attachment_opPFvjP22im_attachment_op_statePvES5_Pj(
    im_attachment_worker *w, im_attachment_op *op, im_attachment_result_fn done, void *user, uint32_t *id);

// A static object is enough, since the submit and cancel wraps ignore the worker they are given
// while fake_worker is set.
im_attachment_worker *__wrap__Z24im_attachment_worker_getv() {
  if (!fake_worker) return __real__Z24im_attachment_worker_getv();
  static im_attachment_worker stand_in;
  return &stand_in;
}

error_code __wrap__Z30im_attachment_worker_cancel_opP20im_attachment_workerjb(im_attachment_worker *w, uint32_t id,
                                                                               bool discard) {
  if (!fake_worker) return __real__Z30im_attachment_worker_cancel_opP20im_attachment_workerjb(w, id, discard);
  // Only the id is noted. The done callback is not called, so a cancelled operation reports
  // nothing unless the test calls finish for it.
  cancelled.push_back(id);
  return ERROR_SUCCESS;
}

error_code __wrap__Z30im_attachment_worker_submit_opP20im_attachment_workerP16im_attachment_opPFvjP22im_attachment_op_statePvES5_Pj(
    im_attachment_worker *w, im_attachment_op *op, im_attachment_result_fn done, void *user, uint32_t *id) {
  if (!fake_worker)
    return __real__Z30im_attachment_worker_submit_opP20im_attachment_workerP16im_attachment_opPFvjP22im_attachment_op_statePvES5_Pj(
        w, op, done, user, id);
  char item[1024];
  path_cstr(&op->item, item, sizeof item);
  // Null strings become empty ones, because a std::string must not be built from a null pointer.
  // The id recorded is next_id before the increment below, the same one the caller receives.
  handed.push_back({next_id, op->type, op->remote_path ? op->remote_path : "", op->remote_host ? op->remote_host : "",
                    op->avatar_name, item, op->storage_port, op->reference_seq, op->sequence, op->resolution,
                    op->header_index, {op->crop_x, op->crop_y, op->crop_width, op->crop_height}, done, user});
  *id = next_id++;
  // A successful submission takes the operation over, so it is freed here, and only after the
  // record above has copied its strings.
  im_attachment_op_free(op);
  return ERROR_SUCCESS;
}
}

namespace im_model_testing {
namespace {

// Bytes and text are two forms of the same user key; the first test checks the conversion in both
// directions, so change them together.
const uint8_t UID[15] = {0x2a, 0, 0, 0, 0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01, 0x0b, 0x0a, 0x45};
const char *UID_TARGET = "UID-00000042-0123456789abcdef0a0b45";

im_avatar_key conv(uint64_t id) {
  im_avatar_key k;
  im_avatar_key_from_conversation_id(&k, id);
  return k;
}

std::string text(const im_avatar_key &k) {
  char t[IM_AVATAR_KEY_TEXT];
  im_avatar_key_text_of(&k, t, sizeof t);
  return t;
}

// Rows that succeed point at the expected key. Rows that fail hold null, and then the contents of
// k are not looked at.
TEST(AvatarKeys, TextFormsParseBackAndBadTextsAreSyntaxErrors) {
  im_avatar_key user;
  im_avatar_key_from_uid(&user, UID);
  EXPECT_EQ(text(user), UID_TARGET);
  EXPECT_EQ(text(conv(291)), "ImConvId-291");
  struct row {
    const char *text;
    error_code err;
    const im_avatar_key *expected;
  };
  // Named locals, because the table keeps their addresses and a temporary would be gone when the
  // rows are read. UINT64_MAX is the largest id that must still parse; the table also holds the
  // number one above it, which must fail.
  const im_avatar_key c42 = conv(42), cmax = conv(UINT64_MAX);
  const row rows[] = {
      {"ImConvId-42", ERROR_SUCCESS, &c42},
      {"ImConvId-18446744073709551615", ERROR_SUCCESS, &cmax},
      {UID_TARGET, ERROR_SUCCESS, &user},
      {"ImConvId-", ERROR_SYNTAX, nullptr},
      {"ImConvId-18446744073709551616", ERROR_SYNTAX, nullptr},  // past 64 bits: no wrap
      {"UID-00000042-0123", ERROR_SYNTAX, nullptr},              // fewer than four fields
      {"UID-", ERROR_SYNTAX, nullptr},
      {"uid-00000042-0123456789abcdef0a0b45", ERROR_SYNTAX, nullptr},
      {"ConvId-42", ERROR_SYNTAX, nullptr},
      {"", ERROR_SYNTAX, nullptr},
  };
  for (const row &r : rows) {
    im_avatar_key k;
    EXPECT_EQ(im_avatar_key_from_target_str(r.text, &k), r.err) << r.text;
    if (r.expected) {
      EXPECT_TRUE(im_avatar_keys_equal(&k, r.expected)) << r.text;
    }
  }
}

TEST(AvatarKeys, OrderSpreadAndFileNames) {
  im_avatar_key user, c1 = conv(1), c2 = conv(2);
  im_avatar_key_from_uid(&user, UID);
  EXPECT_TRUE(im_avatar_key_less_than_cmp(&user, &c1));  // users first
  EXPECT_TRUE(im_avatar_key_less_than_cmp(&c1, &c2));
  EXPECT_FALSE(im_avatar_key_less_than_cmp(&c2, &c1));
  EXPECT_EQ(im_avatar_key_path_mod(&c1), 1u);
  const im_avatar_key c291 = conv(291);
  // The directory number is the id modulo 32: 291 = 9 * 32 + 3 gives 3. For the user key the last
  // byte decides: 0x45 is 69, and 69 % 32 is 5.
  EXPECT_EQ(im_avatar_key_path_mod(&c291), 3u);
  EXPECT_EQ(im_avatar_key_path_mod(&user), 0x45u % 32);
  // Version 7, type 1. The local name joins key, version, type and size, so a new version or type
  // gets a file of its own and does not overwrite the old one.
  im_avatar_value v = {7, CONTACT_AVATAR_TYPE_QZ_UPLOADED, 0, 0};
  char name[IM_AVATAR_FILENAME];
  im_avatar_local_filename(&c291, &v, IM_AVATAR_SIZE_SMALL, name, sizeof name);
  EXPECT_STREQ(name, "ImConvId-291-7-1-small.jpg");
  im_avatar_local_filename(&user, &v, IM_AVATAR_SIZE_HIGH_RES, name, sizeof name);
  EXPECT_EQ(std::string(name), std::string(UID_TARGET) + "-7-1-highres.jpg");
  EXPECT_STREQ(im_avatar_remote_filename(IM_AVATAR_SIZE_SMALL), "300x300");
  EXPECT_STREQ(im_avatar_remote_filename(IM_AVATAR_SIZE_HIGH_RES), "highres");
}

// Adds the avatar controller and model to the model fixture, with submissions caught in handed.
// Both pointers belong to the current model and must not be used after free_model(); a test that
// builds a new model fetches them again.
struct AvatarTest : ModelTest {
  im_avatar_controller *c = nullptr;
  im_avatar_model *m = nullptr;

  void SetUp() override {
    ModelTest::SetUp();
    handed.clear();
    cancelled.clear();
    fake_worker = true;
    c = im_avatar_controller_get();
    m = im_avatar_model_get();
    ASSERT_TRUE(c && m);
    // The stored avatars are read first.
    ASSERT_TRUE(run_until([&] { return im_avatar_model_change_sequence(m) > 0; }));
    // These values come back in the expected operations. For conversation 291 the remote path
    // starts with /storage-a/avatar/3/9/, which is the node name, the id modulo 32 and the org
    // uid; the port goes in storage_port.
    im_avatar_controller_set_storage_port_of(c, 8443);
    im_avatar_controller_set_org_uid_of(c, 9);
    im_avatar_controller_set_node_fqdn_of(c, "storage-a");
  }
  void TearDown() override {
    // The base fixture goes first, so that cancels sent while the model is torn down still end in
    // the wrap above and the real worker gets no ids it did not give out.
    ModelTest::TearDown();
    fake_worker = false;
  }
  // Plays the worker's final report of a handed operation.
  void finish(size_t i, error_code err, const std::string &file = "", uint32_t change_id = 0) {
    // The index i is a position in handed, not an operation id. The state lives on this stack
    // frame, so the callback must copy what it wants to keep.
    im_attachment_op_state s = {};
    s.err = err;
    path_init_cstr(&s.file, file.c_str());
    s.change_id = change_id;
    // The callback may submit a further operation and so make handed move its elements. That does
    // no harm here, because id and user are passed by value before the callback runs.
    handed[i].done(handed[i].id, &s, handed[i].user);
  }
  // Null when the model has no entry for the conversation.
  const im_avatar_value *find(uint64_t id) {
    im_avatar_key k = conv(id);
    return im_avatar_model_find(m, &k);
  }
  // Announces a version through the controller, which decides whether to fetch. Inside this
  // fixture the name hides the two-argument push of the test support.
  void push(uint64_t id, uint32_t type, uint32_t version) {
    im_avatar_key k = conv(id);
    im_avatar_controller_push(c, type, version, &k);
  }
};

TEST_F(AvatarTest, ModelKeepsTheNewestVersionOfEachTypeAndStoresIt) {
  im_avatar_key k = conv(5);
  im_avatar_value v5 = {5, 1, 0, 0}, v3 = {3, 1, 0, 0}, v5_default = {5, 0, 0, 0};
  im_avatar_model_push(m, &v5, &k);
  // The next two pushes must leave this number alone. The change of type then raises it by exactly
  // one, although the version stays 5.
  uint32_t after = im_avatar_model_change_sequence(m);
  im_avatar_model_push(m, &v5, &k);  // the same: nothing
  im_avatar_model_push(m, &v3, &k);  // older: nothing
  EXPECT_EQ(im_avatar_model_change_sequence(m), after);
  EXPECT_EQ(find(5)->type, 1u);
  im_avatar_model_push(m, &v5_default, &k);  // another type: replaces
  EXPECT_EQ(find(5)->type, 0u);
  EXPECT_EQ(im_avatar_model_change_sequence(m), after + 1);
  ASSERT_TRUE(run_until([&] { return sql("select count(*) from custom_avatars;") == "1\n"; }));
  EXPECT_EQ(sql("select key_type, hex(uid), conversation_id, change_sequence, type from custom_avatars;"),
            "1|00|5|5|0\n");

  // A new model reads them back; any older sequence lists them.
  free_model();
  make_model();
  im_avatar_model *again = im_avatar_model_get();
  ASSERT_TRUE(run_until([&] { return im_avatar_model_change_sequence(again) > 0; }));
  im_avatar_entry out[4];
  // Every entry counts as changed since 0. The second call passes the current sequence and gets
  // nothing, since only changes after the given sequence are listed.
  ASSERT_EQ(im_avatar_model_find_dirty(again, 0, 0, 4, out), 1u);
  EXPECT_EQ(out[0].value.version, 5u);
  EXPECT_EQ(im_avatar_model_find_dirty(again, im_avatar_model_change_sequence(again), 0, 4, out), 0u);
}

TEST_F(AvatarTest, DirtyEntriesAreWalkedInKeyOrderFromStart) {
  for (uint64_t id = 1; id <= 5; id++) {
    im_avatar_key k = conv(id);
    im_avatar_value v = {1, 0, 0, 0};
    im_avatar_model_push(m, &v, &k);
  }
  uint32_t since = im_avatar_model_change_sequence(m);
  for (uint64_t id : {1u, 4u}) {
    im_avatar_key k = conv(id);
    im_avatar_value v = {2, 0, 0, 0};
    im_avatar_model_push(m, &v, &k);
  }
  im_avatar_entry out[5];
  // The start is a position among all entries in key order, not among the changed ones. Position 2
  // is conversation 3, which has not changed, so the walk goes on to 4. Counted among the two
  // changed entries, a start of 2 would find none.
  ASSERT_EQ(im_avatar_model_find_dirty(m, since, 2, 1, out), 1u);
  EXPECT_EQ(out[0].key.conversation_id, 4u);
  ASSERT_EQ(im_avatar_model_find_dirty(m, since, 0, 5, out), 2u);
  EXPECT_EQ(out[0].key.conversation_id, 1u);

  // Switching uploads off marks everything changed; the same value again
  // does nothing.
  uint32_t before = im_avatar_model_change_sequence(m);
  im_avatar_controller_set_enabled_of(c, false);
  EXPECT_EQ(im_avatar_model_find_dirty(m, before, 0, 5, out), 5u);
  uint32_t after = im_avatar_model_change_sequence(m);
  im_avatar_controller_set_enabled_of(c, false);
  EXPECT_EQ(im_avatar_model_change_sequence(m), after);
}

TEST_F(AvatarTest, PushedVersionsAreFetchedOnceAndRecordedOnSuccess) {
  push(291, 1, 7);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].type, (uint32_t)IM_ATT_OP_DOWNLOAD_AVATAR);
  EXPECT_EQ(handed[0].remote_path, "/storage-a/avatar/3/9/ImConvId-291/0/300x300");
  EXPECT_EQ(handed[0].remote_host, "sapi");
  EXPECT_EQ(handed[0].storage_port, 8443u);
  EXPECT_EQ(handed[0].avatar_name, "ImConvId-291-7-1-small.jpg");
  log_capture capture(DEBUG_LEVEL_TRACE);
  push(291, 1, 7);  // in flight
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(capture.count("Nothing to do for ImConvId-291 [version=7], already fetching."), 1);
  // The model has no entry during the download. It is added when success is reported, so readers
  // do not learn of version 7 before its file is there.
  EXPECT_EQ(find(291), nullptr);

  finish(0, ERROR_SUCCESS, "/store/avatars/ImConvId-291-7-1-small.jpg");
  ASSERT_NE(find(291), nullptr);
  EXPECT_EQ(find(291)->version, 7u);
  push(291, 1, 7);  // cached
  EXPECT_EQ(handed.size(), 1u);
  push(291, 1, 8);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1].avatar_name, "ImConvId-291-8-1-small.jpg");
  // A failed fetch leaves the model alone, so the next push tries again.
  finish(1, ERROR_NOT_FOUND);
  EXPECT_EQ(find(291)->version, 7u);
  push(291, 1, 8);
  EXPECT_EQ(handed.size(), 3u);

  // Version 0 of an unknown key, and a default avatar, fetch nothing.
  push(77, 0, 0);
  push(78, 0, 4);
  EXPECT_EQ(handed.size(), 3u);
  // Neither push needs a file, but they end differently: version 0 leaves no entry at all, while
  // the default avatar is recorded at once as type 0.
  EXPECT_EQ(find(77), nullptr);
  EXPECT_EQ(find(78)->type, 0u);
}

TEST_F(AvatarTest, AMissingFileIsFetchedThreeTimesThenGivenUp) {
  push(12, 1, 3);
  finish(0, ERROR_SUCCESS, "/f");
  im_avatar_key k = conv(12);
  for (uint32_t round = 1; round <= 3; round++) {
    im_avatar_controller_reset_avatar(c, &k);
    ASSERT_EQ(handed.size(), 1u + round);
    EXPECT_EQ(handed.back().avatar_name, "ImConvId-12-3-1-small.jpg");
    finish(handed.size() - 1, ERROR_SUCCESS, "/f");
    // The count rises with each round even though every download succeeds, because it tracks how
    // often the file was found missing. A success must not clear it, or a file that keeps
    // vanishing would be fetched for ever.
    EXPECT_EQ(find(12)->error_count, round);
  }
  log_capture capture(DEBUG_LEVEL_INFO);
  // The fourth reset finds the count at 3, hands over nothing and turns the entry into type 0. The
  // version given up has to be remembered, or the push below would start the rounds again.
  im_avatar_controller_reset_avatar(c, &k);
  EXPECT_EQ(handed.size(), 4u);
  EXPECT_EQ(capture.count("Giving up on ImConvId-12 [version=3,type=1]. error_count=3."), 1);
  EXPECT_EQ(find(12)->type, 0u);
  push(12, 1, 3);  // the same version is not offered again
  EXPECT_EQ(handed.size(), 4u);
}

TEST_F(AvatarTest, HighResolutionOnlyForUploadedAvatarsAndTheCallbackGetsThePath) {
  im_avatar_key k = conv(9);
  // It has no captures, so it converts to a plain function pointer; the string to fill travels in
  // user.
  auto cb = [](error_code err, const char *path, void *user) {
    *static_cast<std::string *>(user) = std::to_string(err) + " " + (path ? path : "none");
  };
  std::string got;
  EXPECT_EQ(im_avatar_controller_download_high_res(c, cb, &got, &k), ERROR_INVALID_ARGUMENT);  // unknown
  push(9, 0, 2);
  EXPECT_EQ(im_avatar_controller_download_high_res(c, cb, &got, &k), ERROR_INVALID_ARGUMENT);  // default
  push(9, 1, 3);
  // The operation at index 0 is the small picture of version 3, since the default avatar pushed
  // before it started no fetch.
  finish(0, ERROR_SUCCESS, "/f");
  ASSERT_EQ(im_avatar_controller_download_high_res(c, cb, &got, &k), ERROR_SUCCESS);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1].remote_path, "/storage-a/avatar/9/9/ImConvId-9/0/highres");
  EXPECT_EQ(handed[1].avatar_name, "ImConvId-9-3-1-highres.jpg");
  finish(1, ERROR_SUCCESS, "/store/avatars/ImConvId-9-3-1-highres.jpg");
  EXPECT_EQ(got, "0 /store/avatars/ImConvId-9-3-1-highres.jpg");
  ASSERT_EQ(im_avatar_controller_download_high_res(c, cb, &got, &k), ERROR_SUCCESS);
  // Asking again for the same picture makes a new operation, at index 2, although the first one
  // succeeded. The 10 in the text below is ERROR_IO.
  finish(2, ERROR_IO);
  EXPECT_EQ(got, "10 none");
}

TEST_F(AvatarTest, UploadSendsBothStepsAndRetriesIoErrorsFromTheFirst) {
  im_avatar_key k = conv(291);
  push(291, 0, 4);  // the current version is the reference
  im_avatar_crop crop = {10, 20, 300, 300};
  im_avatar_controller_upload(c, "/photos/a.jpg", &crop, &k);
  ASSERT_EQ(handed.size(), 1u);
  // This reference is good only until finish(0): the second step is then appended to handed, which
  // may move the elements. All checks on the first step therefore come before it.
  const handed_op &first = handed[0];
  EXPECT_EQ(first.type, (uint32_t)IM_ATT_OP_UPLOAD_AVATAR);
  EXPECT_EQ(first.remote_path, "/storage-a/avatar/3/9/ImConvId-291/0/highres");
  EXPECT_EQ(first.item, "/photos/a.jpg");
  EXPECT_EQ(first.resolution, 1);
  EXPECT_EQ(first.header_index, 0);
  EXPECT_EQ(first.sequence, 4u);
  EXPECT_EQ(std::vector<int32_t>(first.crop, first.crop + 4), (std::vector<int32_t>{10, 20, 300, 300}));
  // The change id 123 reported for the highres step must become the sequence of the 300x300 step,
  // whose path ends in ?commit.
  finish(0, ERROR_SUCCESS, "", 123);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1].remote_path, "/storage-a/avatar/3/9/ImConvId-291/0/300x300?commit");
  EXPECT_EQ(handed[1].resolution, 0);
  EXPECT_EQ(handed[1].header_index, 2);
  EXPECT_EQ(handed[1].sequence, 123u);
  finish(1, ERROR_SUCCESS);
  EXPECT_EQ(find(291)->version, 4u);  // the service pushes the new one

  // An I/O error waits, then starts again from the first step; each wait
  // is longer than the one before.
  im_avatar_controller_upload(c, "/photos/a.jpg", &crop, &k);
  finish(2, ERROR_IO);
  // Nothing may start within 1000, and the retry must come within 4000 after that. The second wait
  // below is held to the same window after 3000, so a constant delay under 3000 would fail.
  settle(1000);
  EXPECT_EQ(handed.size(), 3u);
  ASSERT_TRUE(run_until([] { return handed.size() == 4; }, 4000));
  EXPECT_EQ(handed[3].header_index, 0);
  EXPECT_EQ(handed[3].remote_path, "/storage-a/avatar/3/9/ImConvId-291/0/highres");
  finish(3, ERROR_IO);
  settle(3000);
  EXPECT_EQ(handed.size(), 4u);
  ASSERT_TRUE(run_until([] { return handed.size() == 5; }, 4000));

  // Refused by the service: not tried again. A retry finding another upload
  // of the same key does nothing.
  finish(4, ERROR_NOT_ALLOWED);
  im_avatar_controller_upload(c, "/photos/b.jpg", &crop, &k);
  // The upload of b.jpg is at index 5 and now waits for its retry. The one of c.jpg takes index 6
  // meanwhile, so when the wait ends the retry gives way and the count stays at 7.
  finish(5, ERROR_IO);
  im_avatar_controller_upload(c, "/photos/c.jpg", &crop, &k);
  ASSERT_EQ(handed.size(), 7u);
  log_capture capture(DEBUG_LEVEL_DEBUG);
  ASSERT_TRUE(run_until([&] { return capture.count("retry. Nothing to do, alternative upload exists.") == 1; }, 4000));
  EXPECT_EQ(handed.size(), 7u);

  // Going away, the controller ends what still runs, so that no result
  // finds a freed record.
  free_model();
  // Index 6 is the one operation that never got a report. The others have ended and must not be
  // cancelled.
  EXPECT_EQ(cancelled, std::vector<uint32_t>{handed[6].id});
}

TEST_F(AvatarTest, NothingStartsWhileDisabledOrWithAStrangeNodeName) {
  im_avatar_key k = conv(291);
  im_avatar_crop crop = {0, 0, 100, 100};
  im_avatar_controller_set_enabled_of(c, false);
  im_avatar_controller_upload(c, "/photos/a.jpg", &crop, &k);
  EXPECT_TRUE(handed.empty());
  im_avatar_controller_set_enabled_of(c, true);
  // The node name becomes the first part of the remote path, so a slash in it would add path
  // levels. The empty name is checked only for starting nothing, not for a warning.
  for (const char *name : {"../etc", "storage-a/x", "a b", ""}) {
    log_capture capture(DEBUG_LEVEL_WARNING);
    im_avatar_controller_set_node_fqdn_of(c, name);
    if (*name) {
      EXPECT_EQ(capture.count("refused: no avatar transfer starts"), 1) << name;
    }
    push(291, 1, 7);
    im_avatar_controller_upload(c, "/photos/a.jpg", &crop, &k);
    EXPECT_TRUE(handed.empty()) << name;
  }
  // Deleting needs a known avatar; it sends its version as the reference.
  im_avatar_controller_set_node_fqdn_of(c, "storage-a.example");
  // The key is still unknown, as the refused pushes above left no entry, so a usable node name
  // alone does not start a deletion.
  im_avatar_controller_delete(c, &k);
  EXPECT_TRUE(handed.empty());
  push(291, 0, 6);
  im_avatar_controller_delete(c, &k);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].type, (uint32_t)IM_ATT_OP_DELETE_AVATAR);
  // A dot inside the name is accepted. The path ends before any picture name, and the version goes
  // in reference_seq, where an upload uses sequence.
  EXPECT_EQ(handed[0].remote_path, "/storage-a.example/avatar/3/9/ImConvId-291/0");
  EXPECT_EQ(handed[0].reference_seq, 6u);
  // A deletion of a known avatar refused for the node's name says why.
  log_capture capture(DEBUG_LEVEL_WARNING);
  im_avatar_controller_set_node_fqdn_of(c, "../etc");
  im_avatar_controller_delete(c, &k);
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(capture.count("not started: no usable storage node name"), 1);
}

}  // namespace
}  // namespace im_model_testing
