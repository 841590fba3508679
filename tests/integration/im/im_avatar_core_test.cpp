// Avatars through the real core against the stand-in service: a group's
// picture set with "im_set_avatar" and the user's own with
// "account_set_avatar" reach the avatar server in two sizes; the version
// the IM role then pushes is downloaded into the store and listed by
// "im_avatars"; the high-resolution picture comes with
// "im_avatar_download_high_res"; a missing file is fetched again; the
// picture is deleted. The avatar server checks paths, hashes and headers.
// A JPEG photo sent as an attachment carries its small preview, which the
// IM role decrypts, and gets a mid-resolution picture; a photo received
// shows its small preview as a file, then that picture once downloaded.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/jpeg_photo.h"

namespace {

// The owner the stand-in names (bytes 1 to 15) in its text form.
const std::string OWNER_TARGET = "UID-67305985-0c0b0a09080706050e0d0f";

// Conversation 9, where the user may also send attachments.
const char *const CYCLE_WITH_FILES = R"({"change_sequence": 7, "type": 1, "title": "Team", "flags": 2, "permitted": 1049088,
  "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 1}, {"index": 1, "name": "Bob", "flags": 4}],
  "messages": [{"index": 1, "origin": 1, "text": "hello"}]})";

class ImAvatar : public ImApiFixture {
 protected:
  void start(const char *cycle = CYCLE) {
    std::string fixture = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2])\n"
        "f['first_cloud_index']=2; json.dump(f, open(sys.argv[3], 'w'))",
        {im_fixture, cycle, fixture});
    start_all(fixture, source_dir + "/tools/service/contacts.json",
              {"--avatar-port", "0", "--storage-port", "0"});
    photo = jpeg_photo_make(root.string(), "photo", 1200, 900);
    ASSERT_FALSE(photo.empty()) << "cjpeg";
  }
  std::string act(const std::string &body) { return post("/action", body); }
  std::vector<std::string> requests(const std::string &with) {
    std::vector<std::string> found;
    for (const std::string &line : read_lines(s.folder / "avatars" / "record.jsonl"))
      if (line.find(with) != std::string::npos) found.push_back(line);
    return found;
  }
  bool requests_reach(const std::string &with, size_t n, int seconds = 60) {
    return wait_for([&] { return requests(with).size() >= n; }, seconds, std::to_string(n) + " requests " + with);
  }
  void switches(const std::string &json) { write_file((s.folder / "avatars" / "switches.json").string(), json); }
  // The "path" of target in "im_avatars", or "" while it has none.
  std::string listed_path(const std::string &target) {
    std::string list = act(R"({"action":"im_avatars","start":0,"count":50,"change_sequence":0})");
    size_t at = list.find("\"target\":\"" + target + "\"");
    if (at == std::string::npos) return "";
    size_t end = list.find('}', at), p = list.find("\"path\":\"", at);
    if (p == std::string::npos || p > end) return "";
    return list.substr(p + 8, list.find('"', p + 8) - p - 8);
  }
  std::string core_lines(const std::string &text) {
    std::string found;
    for (const std::string &line : split_lines(out()))
      if (line.find(text) != std::string::npos) found += line.substr(0, 300) + "\n";
    return found;
  }
  // The file the local API names as the message's preview, or "".
  std::string preview_of(uint32_t index) {
    std::string shown =
        act(R"({"action":"im_messages","convid":9,"start":)" + std::to_string(index) + R"(,"count":1})");
    size_t at = shown.find("\"preview_path\":\"");
    if (at == std::string::npos) return "";
    std::string file = shown.substr(at + 16, shown.find('"', at + 16) - at - 16);
    return file.rfind("file://", 0) == 0 ? file.substr(7) : file;
  }
  // Waits until the message's preview is a file other than before; its path.
  std::string new_preview(uint32_t index, const std::string &before, const std::string &what) {
    std::string file;
    bool shown = wait_for(
        [&] {
          file = preview_of(index);
          return !file.empty() && file != before && std::filesystem::exists(file);
        },
        60, what);
    // The model's own account of conversation 9: merges, fetches, confirmations.
    if (!shown) ADD_FAILURE() << core_lines(" in 9") << core_lines("cloud_index(9") << core_lines("SAPI");
    return file;
  }
  // Sends the photo as message 2 and waits until it is stored by the
  // service; the message's IM_SEND_MESSAGE line.
  std::string send_photo() {
    EXPECT_EQ(act(R"({"action":"im_send_attachment","convid":9,"message":"a photo","path":")" + photo +
                  R"(","attachment_meta":{"mimetype":"image/jpeg","filename":"photo.jpg","filesize":)" +
                  std::to_string(std::filesystem::file_size(photo)) + R"(,"image":{"width":10,"height":10}}})"),
              "null");
    if (!wait_records(s, "\"name\": \"IM_SEND_MESSAGE\"", 1, 120)) return "";
    std::vector<std::string> sent = record_values(s, "r.get('name') == 'IM_SEND_MESSAGE'", "r['line']");
    return sent.empty() ? "" : sent[0];
  }
  // The 1200 x 900 photo decoded at the largest of its scales of 1/2^k
  // that fits within 512 x 512: a quarter.
  static void expect_mid_resolution(const std::string &file) {
    jpeg_photo_readback r = jpeg_photo_read(file);
    EXPECT_TRUE(r.ok) << file;
    EXPECT_EQ(r.width, 300) << file;
    EXPECT_EQ(r.height, 225) << file;
    EXPECT_EQ(std::filesystem::path(file).extension(), ".jpg");
  }
  std::string photo;
};

TEST_F(ImAvatar, GroupPictureIsUploadedListedFetchedAgainAndDeleted) {
  start();
  act(R"({"action":"im_subscribe","convid":9})");
  ASSERT_TRUE(wait_for([&] { return act(R"({"action":"im_detail","convid":9})").find("\"Team\"") != std::string::npos; },
                       60, "conversation 9"));
  EXPECT_EQ(act(R"({"action":"im_set_avatar","convid":9,"path":")" + photo +
                R"(","crop":{"x":100,"y":50,"w":800,"h":800}})"),
            "null");
  ASSERT_TRUE(requests_reach("?commit", 1)) << core_lines("attachment_op") << core_lines("vatar");
  std::vector<std::string> puts = requests("\"PUT\"");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_NE(puts[0].find("\"path\": \"/storage-a/avatar/9/9/ImConvId-9/0/highres\""), std::string::npos) << puts[0];
  EXPECT_NE(puts[0].find("\"reference_seq\": \"0\""), std::string::npos) << puts[0];
  EXPECT_NE(puts[1].find("\"path\": \"/storage-a/avatar/9/9/ImConvId-9/0/300x300?commit\""), std::string::npos)
      << puts[1];
  EXPECT_NE(puts[1].find("\"change_id\": \"100\""), std::string::npos) << puts[1];
  for (const std::string &p : puts) {
    EXPECT_NE(p.find("\"problems\": []"), std::string::npos) << p;
    EXPECT_NE(p.find("\"host\": \"sapi\""), std::string::npos) << p;
  }

  // The IM role pushes version 100; the core fetches the small picture.
  std::string small;
  ASSERT_TRUE(wait_for([&] { return !(small = listed_path("ImConvId-9")).empty(); }, 60, "ImConvId-9 listed"))
      << core_lines("vatar");
  EXPECT_EQ(std::filesystem::path(small).filename(), "ImConvId-9-100-1-small.jpg");
  jpeg_photo_readback r = jpeg_photo_read(small);
  ASSERT_TRUE(r.ok) << small;
  EXPECT_EQ(r.width, 300);
  EXPECT_EQ(r.height, 300);
  // The left half of the crop is the red quarter, the right the green.
  EXPECT_GT(r.quarters[0][0], 150);
  EXPECT_GT(r.quarters[1][1], 150);

  std::string high = act(R"({"action":"im_avatar_download_high_res","target":"ImConvId-9"})");
  ASSERT_GE(high.size(), 2u);
  ASSERT_EQ(high.front(), '"') << high;
  high = high.substr(1, high.size() - 2);
  EXPECT_EQ(std::filesystem::path(high).filename(), "ImConvId-9-100-1-highres.jpg");
  r = jpeg_photo_read(high);
  ASSERT_TRUE(r.ok) << high;
  EXPECT_EQ(r.width, 800);

  // A file reported missing is fetched again.
  std::filesystem::remove(small);
  size_t gets = requests("\"GET\"").size();
  EXPECT_EQ(act(R"({"action":"im_avatar_file_not_found","target":"ImConvId-9"})"), "null");
  ASSERT_TRUE(requests_reach("\"GET\"", gets + 1));
  // The file is written before the core records the picture again, and
  // until then the avatar is unknown to it and a deletion is refused: the
  // listing names the file only once it is recorded.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(small) && listed_path("ImConvId-9") == small; }, 60,
                       "the small picture again"));

  EXPECT_EQ(act(R"({"action":"im_unset_avatar","convid":9})"), "null");
  ASSERT_TRUE(requests_reach("\"DELETE\"", 1));
  EXPECT_NE(requests("\"DELETE\"")[0].find("\"reference_seq\": \"100\""), std::string::npos);
  ASSERT_TRUE(wait_for(
      [&] {
        return act(R"({"action":"im_avatars","start":0,"count":50,"change_sequence":0})")
                   .find(R"({"target":"ImConvId-9","type":0})") != std::string::npos;
      },
      60, "ImConvId-9 back to initials"));
}

TEST_F(ImAvatar, ActionsRefuseWhatTheyCannotDo) {
  start();
  struct row {
    std::string body;
    std::string reply;
  } rows[] = {
      {R"({"action":"im_set_avatar","convid":77,"path":"/x.jpg","crop":{"x":0,"y":0,"w":9,"h":9}})",
       "conversation 77 not found"},
      {R"({"action":"im_avatars","start":0,"count":51,"change_sequence":0})", "count must be between 1 and 50"},
      {R"({"action":"im_avatars","start":0,"count":0,"change_sequence":0})", "count must be between 1 and 50"},
      {R"({"action":"im_avatars","start":0,"count":5,"change_sequence":4294967296})", "change_sequence must be"},
      {R"({"action":"im_avatar_download_high_res","target":"Conv-9"})", R"(failed to parse target: \"Conv-9\")"},
      {R"({"action":"im_avatar_download_high_res","target":"ImConvId-12345"})",
       R"(failed to download target: \"ImConvId-12345\", err = )"},
      {R"({"action":"im_avatar_file_not_found","target":"UID-1-2"})", R"(failed to parse target: \"UID-1-2\")"},
      {R"({"action":"account_set_avatar","path":"/x.jpg","crop":{"x":0,"y":0,"w":4294967297,"h":9}})",
       "failed to parse crop parameter"},
      // Nothing changed since the newest sequence.
      {R"({"action":"im_avatars","start":0,"count":5,"change_sequence":4294967295})", R"({"results":[]})"},
  };
  for (const row &r : rows) {
    std::string reply = act(r.body);
    EXPECT_NE(reply.find(r.reply), std::string::npos) << r.body << "\n" << reply;
  }
  // A crop that is not square sends nothing.
  act(R"({"action":"account_set_avatar","path":")" + photo + R"(","crop":{"x":0,"y":0,"w":100,"h":101}})");
  ASSERT_TRUE(wait_for([&] { return !core_lines("avatar crop region is not square").empty(); }, 30, "the refusal"));
  EXPECT_TRUE(requests("\"PUT\"").empty());
}

TEST_F(ImAvatar, OwnPictureIsRetriedAfterAServerErrorAndListed) {
  start();
  switches(R"({"status": 500, "count": 1})");
  EXPECT_EQ(act(R"({"action":"account_set_avatar","path":")" + photo +
                R"(","crop":{"x":0,"y":0,"w":900,"h":900}})"),
            "null");
  ASSERT_TRUE(requests_reach("?commit", 1, 90)) << core_lines("vatar");
  std::vector<std::string> puts = requests("\"PUT\"");
  ASSERT_EQ(puts.size(), 3u);
  // The failed first step is tried again from the first step.
  EXPECT_NE(puts[0].find("\"switched\": 500"), std::string::npos) << puts[0];
  for (size_t i : {0u, 1u}) {
    EXPECT_NE(puts[i].find("/storage-a/avatar/15/9/" + OWNER_TARGET + "/0/highres\""), std::string::npos) << puts[i];
    EXPECT_NE(puts[i].find("\"reference_seq\": \"0\""), std::string::npos) << puts[i];
  }
  EXPECT_NE(core_lines("Scheduling retry.").find(OWNER_TARGET), std::string::npos);
  std::string small;
  ASSERT_TRUE(wait_for([&] { return !(small = listed_path(OWNER_TARGET)).empty(); }, 60, "the owner listed"))
      << core_lines("vatar");
  EXPECT_EQ(std::filesystem::path(small).filename(), OWNER_TARGET + "-100-1-small.jpg");
  EXPECT_TRUE(std::filesystem::exists(small));
}

TEST_F(ImAvatar, AJpegPhotoIsSentWithItsSmallPreviewAndGetsAMidResolutionPicture) {
  start(CYCLE_WITH_FILES);
  act(R"({"action":"im_subscribe","convid":9})");
  ASSERT_TRUE(wait_for([&] { return act(R"({"action":"im_detail","convid":9})").find("\"Team\"") != std::string::npos; },
                       60, "conversation 9"));
  // The user interface measured the photo wrongly: the core's size stands.
  std::string line = send_photo();
  ASSERT_NE(line, "") << core_lines("attachment_op");
  EXPECT_NE(line.find("5249:u32=1200"), std::string::npos) << line;
  EXPECT_NE(line.find("5250:u32=900"), std::string::npos) << line;
  size_t at = line.find("5251:blob=");
  ASSERT_NE(at, std::string::npos) << line;
  std::string preview = line.substr(at + 10, line.find_first_not_of("0123456789abcdef", at + 10) - at - 10);
  EXPECT_GT(preview.size(), 8u);
  EXPECT_LT(preview.size() / 2, 1024u) << preview;
  EXPECT_EQ(preview.substr(0, 4), "0001") << preview;  // the preview's version
  EXPECT_NE(core_lines("dimension(width) mismatch"), "");
  // Beside it, the photo's mid-resolution picture within 512 by 512.
  std::string midres = new_preview(2, "", "the sent photo's mid-resolution picture");
  expect_mid_resolution(midres);
  EXPECT_EQ(std::filesystem::path(midres).extension(), ".jpg");
  for (const std::string &p : record_values(s, "r.get('event') == 'violation'", "str(r)")) ADD_FAILURE() << p;
}

TEST_F(ImAvatar, AReceivedPhotoShowsItsSmallPreviewThenAMidResolutionPictureOnceDownloaded) {
  start(CYCLE_WITH_FILES);
  act(R"({"action":"im_subscribe","convid":9})");
  ASSERT_TRUE(wait_for([&] { return act(R"({"action":"im_detail","convid":9})").find("\"Team\"") != std::string::npos; },
                       60, "conversation 9"));
  // Bob's photo is the one the user sent: the storage server holds it. The
  // service answers the send only after Bob's message is pushed, as it may.
  ASSERT_TRUE(command_carried_out(R"({"rule": {"action": 3081, "withhold": true}})"));
  ASSERT_NE(send_photo(), "") << core_lines("attachment_op");
  std::string sent;
  ASSERT_TRUE(wait_for(
      [&] {
        sent = sqlite_cli_poll((data / "im.db").string(),
                               "select attachment_id, hex(attachment_iv), hex(attachment_hash), hex(attachment_preview) "
                               "from messages where conversation_id = 9 and message_index = 2 and attachment_state = 3;");
        return !sent.empty();
      },
      60, "the sent photo stored"));
  std::vector<std::string> f;
  for (size_t at = 0, bar; at <= sent.size(); at = bar + 1) {
    bar = sent.find_first_of("|\n", at);
    if (bar == std::string::npos) bar = sent.size();
    f.push_back(sent.substr(at, bar - at));
  }
  ASSERT_GE(f.size(), 4u) << sent;
  command(R"({"conversation": 9, "cycle": {"change_sequence": 8, "type": 1, "title": "Team", "permitted": 1049088, )"
          R"("message_count": 3, "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 2}, )"
          R"({"index": 1, "name": "Bob", "flags": 4}], "messages": [{"index": 3, "origin": 1, "attachment": {"id": ")" +
          f[0] + R"(", "name": "photo.jpg", "size": )" + std::to_string(std::filesystem::file_size(photo)) +
          R"(, "mime": "image/jpeg", "iv": ")" + f[1] + R"(", "hash": ")" + f[2] +
          R"(", "width": 1200, "height": 900, "preview": ")" + f[3] + R"("}}]}})");
  // The withheld answer alone: a copy of an answer already taken would only
  // be acknowledged once more.
  command(R"({"answer_withheld": true})");

  // The small preview the message carries is written as a picture of 4:3.
  std::string small = new_preview(3, "", "the received photo's small preview");
  EXPECT_EQ(record_values(s, "r['event'] == 'im_answered' and r['action'] == 3081 or r.get('change_sequence') == 8",
                          "r['event']"),
            (std::vector<std::string>{"\"im_pushed\"", "\"im_answered\""}));
  jpeg_photo_readback r = jpeg_photo_read(small);
  ASSERT_TRUE(r.ok) << small;
  EXPECT_NEAR(r.width * 3, r.height * 4, 4 * 3) << r.width << "x" << r.height;

  // Downloaded, the photo gets its mid-resolution picture in its place.
  EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":3})"), "null");
  std::string midres = new_preview(3, small, "the downloaded photo's mid-resolution picture");
  expect_mid_resolution(midres);

  // Its file reported gone, the small preview is written again.
  EXPECT_EQ(act(R"({"action":"im_attachment_file_not_found","convid":9,"message_index":3})"), "null");
  std::string again = new_preview(3, midres, "the small preview written again");
  EXPECT_TRUE(jpeg_photo_read(again).ok) << again;
  for (const std::string &p : record_values(s, "r.get('event') == 'violation'", "str(r)")) ADD_FAILURE() << p;
}

}  // namespace
