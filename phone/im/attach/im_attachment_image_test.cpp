// Picture operations on the worker's thread: a message's small preview
// written out as a JPEG, the mid-resolution JPEG of a photo, and avatar
// pictures scaled from a square crop and uploaded in two steps to the
// stand-in avatar server over HTTPS, then fetched and deleted. Results are
// read back by Pillow.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/qzc/os/alloc.h"
#include "base/qzloop/qz_tls.h"
#include "base/qzloop/qzloop.h"
#include "phone/im/attach/im_attachment_store.h"
#include "phone/im/attach/im_attachment_worker.h"
#include "phone/preview/preview.h"
#include "tests/support/attachment_store_home.h"
#include "tests/support/avatar_server.h"
#include "tests/support/jpeg_photo.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki_environment.h"

namespace fs = std::filesystem;

namespace {

// The test certificates come from the environment the transfer tests of
// this program register (one per program: a second would replace the first).

const char *BASE = "/storage-a/avatar/3/9/ImConvId-291/0";

// Starts as unfinished; on_state fills it from the operation's final state, and run() waits for
// done.
struct result {
  bool done = false;
  error_code err = ERROR_NO_DATA_YET;
  std::string file;
  uint32_t change_id = 0;
};

// Progress reports arrive here too, with err still ERROR_NO_DATA_YET, and are passed over, so what
// is recorded is the final state. The path is copied as text because the state belongs to the
// operation.
void on_state(uint32_t, im_attachment_op_state *state, void *user) {
  if (state->err == ERROR_NO_DATA_YET) return;
  auto *r = static_cast<result *>(user);
  char t[4096];
  r->done = true;
  r->err = state->err;
  r->file = path_cstr(&state->file, t, sizeof t);
  r->change_id = state->change_id;
}

// The operation releases its strings with small_free, so they must come from small_alloc; a
// literal or a std::string's buffer would not do. The extra byte carries the terminating NUL.
char *owned(const std::string &s) {
  auto *c = static_cast<char *>(small_alloc(s.size() + 1));
  memcpy(c, s.c_str(), s.size() + 1);
  return c;
}

// The cases share one worker, loop, server and photo. What an earlier case uploaded therefore
// stays on the server, and a later upload has to ask for the current version first.
class Pictures : public ::testing::Test {
 protected:
  static inline temp_dir *home;
  static inline avatar_server *server;
  static inline qzloop *loop;
  static inline im_attachment_worker *worker;
  static inline std::string photo;

  static void SetUpTestSuite() {
    home = new temp_dir("qzpictures");
    ASSERT_TRUE(attachment_store_home(home->path));
    ASSERT_TRUE(pki && pki->ok);
    ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
    ASSERT_EQ(im_attachment_worker_thread_create(loop, &worker), ERROR_SUCCESS);
    server = new avatar_server(QZ_SOURCE_DIR, pki->server_cert, pki->server_key);
    ASSERT_NE(server->port, 0);
    photo = jpeg_photo_make(home->path, "photo", 4000, 3000);
    ASSERT_FALSE(photo.empty()) << "cjpeg";
  }
  static void TearDownTestSuite() {
    delete server;
    // The worker was created on the loop, so it goes before the loop does; the folder with the
    // store goes last.
    im_attachment_worker_thread_destroy(worker);
    qzloop_destroy(loop);
    delete home;
  }
  // Clears the failures an earlier case asked of the server.
  void SetUp() override { server->switches("{}"); }

  // Submits one operation and steps the loop until its final state arrives. The callback writes
  // into r on this stack frame, so the wait must end with the operation finished; the 60 second
  // limit turns a hang into a failed test.
  static result run(im_attachment_op *op) {
    result r;
    uint32_t id = 0;
    EXPECT_EQ(im_attachment_worker_submit_op(worker, op, on_state, &r, &id), ERROR_SUCCESS);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!r.done && std::chrono::steady_clock::now() < end) qzloop_step(loop, 20);
    EXPECT_TRUE(r.done);
    return r;
  }

  static im_attachment_op *avatar_op(uint32_t type, const std::string &remote) {
    im_attachment_op *op = im_attachment_op_create(type);
    // Port 5061 is not the one connected to: the operation replaces it with storage_port when it
    // opens its connection.
    qz_sock_addr_construct_addr4_port(&op->server, htonl(INADDR_LOOPBACK), 5061);
    op->storage_port = server->port;
    op->tls = qz_tls_system();
    op->remote_host = owned("sapi");
    op->remote_path = owned(remote);
    snprintf(op->suid, sizeof op->suid, "suid-7");
    return op;
  }

  // Step 0 sends the high resolution picture and names in sequence the version it replaces. Step 1
  // sends the 300x300 one with ?commit and names the change id that step 0 was given. header_index
  // chooses which of the two headers carries the number.
  static im_attachment_op *upload(int step, uint32_t sequence, int32_t side = 1500) {
    im_attachment_op *op =
        avatar_op(IM_ATT_OP_UPLOAD_AVATAR, std::string(BASE) + (step == 0 ? "/highres" : "/300x300?commit"));
    path_init_cstr(&op->item, photo.c_str());
    op->crop_x = 100;
    op->crop_y = 200;
    op->crop_width = op->crop_height = side;
    op->resolution = step == 0 ? 1 : 0;
    op->header_index = step == 0 ? 0 : 2;
    op->sequence = sequence;
    return op;
  }

  // Counts regular files directly in the store's folder. Pictures in its avatars subfolder are not
  // counted, so a fetched avatar does not alter the number.
  static size_t files_in_store() {
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(text_of_store())) n += e.is_regular_file();
    return n;
  }
  // The version the server holds for the avatar, which an upload must name:
  // earlier cases move it on.
  static uint32_t current_version() {
    // The last push carries the newest version. With no push yet the avatar has none, and 0 is
    // used.
    std::vector<std::string> told = server->pushes();
    if (told.empty()) return 0;
    const std::string key = "\"version\": ";
    size_t at = told.back().find(key);
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(told.back().substr(at + key.size())));
  }
  static std::string text_of_store() {
    char t[4096];
    return path_cstr(&im_attachment_store_get()->folder, t, sizeof t);
  }
};

TEST_F(Pictures, PreviewAndMidResolutionJpegsAreWrittenIntoTheStore) {
  preview_result p = {};
  ASSERT_EQ(generate_preview(photo.c_str(), &p), ERROR_SUCCESS);
  im_attachment_op *op = im_attachment_op_create(IM_ATT_OP_SERIALISE_PREVIEW);
  // The preview comes from malloc, while the operation frees its bytes with small_free, so they
  // are copied over and the original is freed here.
  op->preview_bytes = static_cast<uint8_t *>(small_alloc(static_cast<size_t>(p.length)));
  memcpy(op->preview_bytes, p.preview, static_cast<size_t>(p.length));
  op->preview_length = p.length;
  free(p.preview);
  result expanded = run(op);
  ASSERT_EQ(expanded.err, ERROR_SUCCESS);
  EXPECT_EQ(fs::path(expanded.file).extension(), ".jpg");
  jpeg_photo_readback r = jpeg_photo_read(expanded.file);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.width, 500);
  // Three rows fewer than the 375 that the photo's 4:3 shape gives at this width.
  EXPECT_EQ(r.height, 372);

  op = im_attachment_op_create(IM_ATT_OP_MIDRES_PREVIEW);
  path_init_cstr(&op->item, photo.c_str());
  result mid = run(op);
  ASSERT_EQ(mid.err, ERROR_SUCCESS);
  r = jpeg_photo_read(mid.file);
  ASSERT_TRUE(r.ok);
  // An eighth of the 4000 by 3000 photo on each side.
  EXPECT_EQ(r.width, 500);
  EXPECT_EQ(r.height, 375);

  // What fails leaves no file behind.
  size_t before = files_in_store();
  op = im_attachment_op_create(IM_ATT_OP_SERIALISE_PREVIEW);
  // Four bytes pass the operation's own check for a missing or empty preview, so it is the
  // expansion that fails, after the file's name was reserved. The reserved file has to be gone
  // again.
  op->preview_bytes = static_cast<uint8_t *>(small_alloc(4));
  memcpy(op->preview_bytes, "\0\1\5\5", 4);
  op->preview_length = 4;
  result bad = run(op);
  EXPECT_EQ(bad.err, ERROR_UNKNOWN);
  EXPECT_EQ(bad.file, "");
  op = im_attachment_op_create(IM_ATT_OP_MIDRES_PREVIEW);
  path_init_cstr(&op->item, (home->path + "/missing.jpg").c_str());
  EXPECT_NE(run(op).err, ERROR_SUCCESS);
  EXPECT_EQ(files_in_store(), before);
}

TEST_F(Pictures, AvatarIsUploadedInTwoStepsFetchedAndDeleted) {
  size_t before = files_in_store();
  result high = run(upload(0, 0));
  ASSERT_EQ(high.err, ERROR_SUCCESS);
  EXPECT_GE(high.change_id, 100u);
  // The second step must carry the first one's change id, or the server could not join the two
  // pictures into one change.
  result low = run(upload(1, high.change_id));
  ASSERT_EQ(low.err, ERROR_SUCCESS);
  // The scaled pictures were sent and removed; the server checked each
  // one's hash, that it is a JPEG and the path's spread.
  EXPECT_EQ(files_in_store(), before);
  std::vector<std::string> seen = server->requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_NE(seen[0].find("\"reference_seq\": \"0\""), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\"problems\": []"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("\"change_id\": \"" + std::to_string(high.change_id) + "\""), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find("?commit"), std::string::npos) << seen[1];
  ASSERT_FALSE(server->pushes().empty());
  EXPECT_NE(server->pushes().back().find("\"version\": " + std::to_string(high.change_id)), std::string::npos);

  for (const char *size : {"300x300", "highres"}) {
    im_attachment_op *op = avatar_op(IM_ATT_OP_DOWNLOAD_AVATAR, std::string(BASE) + "/" + size);
    // The name under which the store keeps the picture; the version in it keeps one upload's files
    // apart from the next one's.
    snprintf(op->avatar_name, sizeof op->avatar_name, "ImConvId-291-%u-1-%s.jpg", high.change_id,
             std::string(size) == "300x300" ? "small" : "highres");
    result got = run(op);
    ASSERT_EQ(got.err, ERROR_SUCCESS) << size;
    EXPECT_EQ(fs::path(got.file).parent_path().filename(), "avatars");
    jpeg_photo_readback r = jpeg_photo_read(got.file);
    ASSERT_TRUE(r.ok) << size;
    EXPECT_EQ(r.width, r.height);
    // The low resolution picture has a fixed side, while the high one keeps the 1500 pixels of the
    // crop.
    if (std::string(size) == "300x300") EXPECT_EQ(r.width, AVATAR_LOW_RES_SIDE);
    else EXPECT_EQ(r.width, 1500);
  }

  im_attachment_op *del = avatar_op(IM_ATT_OP_DELETE_AVATAR, BASE);
  del->reference_seq = high.change_id;
  EXPECT_EQ(run(del).err, ERROR_SUCCESS);
  // The avatar was deleted just above, so the server has nothing to give. The file reserved for
  // the download must be removed and its path emptied.
  im_attachment_op *gone = avatar_op(IM_ATT_OP_DOWNLOAD_AVATAR, std::string(BASE) + "/300x300");
  snprintf(gone->avatar_name, sizeof gone->avatar_name, "ImConvId-291-1-1-small.jpg");
  result missing = run(gone);
  EXPECT_EQ(missing.err, ERROR_NOT_FOUND);
  EXPECT_EQ(missing.file, "");
}

// Each row sets the server's behaviour or spoils the crop, then checks the error, whether a
// request went out and that no scaled picture stays in the store. 4294967296 is one more than 32
// bits hold, so it must be refused as a change id rather than cut to 0.
TEST_F(Pictures, AvatarUploadFailuresByTheirCause) {
  struct row {
    const char *switches;
    int32_t side;
    int32_t width;  // the crop's, when not square
    error_code err;
    bool contacted;
  } rows[] = {
      {"{\"status\": 500}", 600, 0, ERROR_IO, true},
      {"{\"status\": 503}", 600, 0, ERROR_IO, true},
      {"{\"status\": 403}", 600, 0, ERROR_NOT_ALLOWED, true},
      {"{\"change_id\": \"none\"}", 600, 0, ERROR_UNKNOWN, true},
      {"{\"change_id\": \"12abc\"}", 600, 0, ERROR_UNKNOWN, true},
      {"{\"change_id\": \"4294967296\"}", 600, 0, ERROR_UNKNOWN, true},
      {"{}", 100, 101, ERROR_INVALID_ARGUMENT, false},
      {"{}", 5000, 0, ERROR_SUCCESS, false},  // larger than the photo: refused by the scaler
  };
  for (const row &r : rows) {
    server->switches(r.switches);
    size_t requests = server->requests().size(), files = files_in_store();
    // The version is asked for again in each row, so a refusal comes from the row's own cause and
    // not from an outdated number.
    im_attachment_op *op = upload(0, current_version(), r.side);
    if (r.width) op->crop_width = r.width;
    result got = run(op);
    // ERROR_SUCCESS in a row stands for any failure: the scaler chooses the code, and the test
    // does not fix it.
    if (r.err == ERROR_SUCCESS) {
      EXPECT_NE(got.err, ERROR_SUCCESS) << r.switches << " " << r.side;
    } else {
      EXPECT_EQ(got.err, r.err) << r.switches << " " << r.side;
    }
    EXPECT_EQ(server->requests().size() > requests, r.contacted) << r.switches << " " << r.side;
    EXPECT_EQ(files_in_store(), files) << r.switches << " " << r.side;
  }
}

}  // namespace
