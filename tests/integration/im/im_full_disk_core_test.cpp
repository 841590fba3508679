// The whole core with its data folder on a small file system that fills
// up, against the stand-in service: texts and a file sent while it is
// full, and texts received then, are neither lost nor left unsent, before
// or after a restart; the store is never set aside as damaged.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/small_tmpfs.h"

namespace {

// Conversation 9, where the user may send texts and files, with three
// messages; the service numbers the next one 4.
const char *const SENDING_CYCLE = R"({"change_sequence": 7, "type": 1, "title": "Team", "flags": 2, "permitted": 1049088,
  "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 3}, {"index": 1, "name": "Bob", "flags": 4}],
  "messages": [{"index": 1, "origin": 1, "text": "hello"}, {"index": 2, "origin": 1, "text": "again"},
               {"index": 3, "origin": 1, "text": "and again"}]})";

class ImFullDisk : public ImApiFixture {
 protected:
  void TearDown() override {
    // Detached at once, whatever still writes there; the fixture then ends
    // the processes and removes the folder.
    if (mounted) umount2(data.c_str(), MNT_DETACH);
    ImApiFixture::TearDown();
  }
  // The data folder on its own 16 MiB file system; false where mounts are
  // refused.
  bool small_data_folder() {
    std::filesystem::create_directories(data);
    mounted = mount_small_tmpfs(data.string(), "16m");
    return mounted;
  }
  void start() {
    std::string path = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2])\n"
        "f['first_cloud_index']=4; json.dump(f, open(sys.argv[3], 'w'))",
        {im_fixture, SENDING_CYCLE, path});
    start_all(path, source_dir + "/tools/service/contacts.json", {"--storage-port", "0"});
  }
  std::string act(const std::string &body) { return post("/action", body); }
  void open(uint32_t count) {
    act(R"({"action":"im_subscribe","convid":9})");
    std::string want = R"("messages":{"start":0,"count":)" + std::to_string(count) + ",";
    ASSERT_TRUE(wait_for([&] { return act(R"({"action":"im_detail","convid":9})").find(want) != std::string::npos; },
                         60, "the conversation's messages"))
        << act(R"({"action":"im_detail","convid":9})");
  }
  // In pages of at most 50, as the local API gives them.
  std::string messages(uint32_t start, uint32_t count) {
    std::string all;
    for (uint32_t at = start; at < start + count; at += 50)
      all += act(R"({"action":"im_messages","convid":9,"start":)" + std::to_string(at) + R"(,"count":)" +
                 std::to_string(std::min<uint32_t>(50, start + count - at)) + "}");
    return all;
  }
  std::string send(const std::string &text) {
    return act(R"({"action":"im_send_message","convid":9,"message":")" + text + "\"}");
  }
  std::string send_file(const std::string &file, size_t size) {
    return act(R"({"action":"im_send_attachment","convid":9,"message":"the report","path":")" + file +
               R"(","attachment_meta":{"mimetype":"application/pdf","filename":"report.pdf","filesize":)" +
               std::to_string(size) + R"(,"image":{"width":0,"height":0}}})");
  }
  // Every message of the window in the service's state "confirmed" (1) and
  // the file uploaded (3).
  bool all_confirmed(uint32_t start, uint32_t count) {
    std::string page = messages(start, count);
    size_t confirmed = 0;
    for (size_t at = page.find(R"("state":1,)"); at != std::string::npos; at = page.find(R"("state":1,)", at + 1))
      confirmed++;
    return confirmed >= count && page.find(R"("payload":{"state":3,)") != std::string::npos;
  }
  std::string db(const std::string &sql) { return sqlite_cli((data / "im.db").string(), sql); }
  // Fills the file system to its last byte with one file.
  void fill() {
    int fd = ::open((data / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(1 << 20, 'f');
    for (size_t size = block.size(); size > 0; size /= 2)
      while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    close(fd);
  }
  // Bob's texts under cloud indexes first.. in one cycle.
  void receive(uint32_t first, uint32_t count) {
    std::string list;
    for (uint32_t i = 0; i < count; i++)
      list += std::string(i ? ", " : "") + R"({"index": )" + std::to_string(first + i) +
              R"(, "origin": 1, "text": "incoming )" + std::to_string(i) + R"("})";
    command(R"({"conversation": 9, "cycle": {"change_sequence": 8, "type": 1, "title": "Team", "permitted": 1049088, )"
            R"("message_count": )" + std::to_string(first + count - 1) +
            R"(, "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 3}, {"index": 1, "name": "Bob", )"
            R"("flags": 4}], "messages": [)" + list + "]}}");
  }
  // Files beside im.db that are none of its own: a store set aside.
  std::vector<std::filesystem::path> set_aside() {
    std::vector<std::filesystem::path> found;
    for (const auto &e : std::filesystem::directory_iterator(data)) {
      std::string name = e.path().filename();
      if (name.rfind("im.db", 0) == 0 && name != "im.db" && name != "im.db-wal" && name != "im.db-shm")
        found.push_back(e.path());
    }
    return found;
  }
  // Ended, what the test does then, and started again.
  void restart(const std::function<void()> &meanwhile = [] {}) {
    if (alive(core)) {
      kill(core, SIGTERM);
      wait_exit(core);
    }
    meanwhile();
    core = start_core(s.address, s,
                      {"--control-bind-address", "127.0.0.1", "--control-ports",
                       std::to_string(port) + "," + std::to_string(free_tcp_port("127.0.0.1"))});
    ASSERT_TRUE(wait_for([&] { return act(R"({"action":"im_subscribe","convid":9})") == "null"; }, 60, "the API"));
  }
  bool mounted = false;
};

TEST_F(ImFullDisk, WhatIsSentAndReceivedWhileTheDiskIsFullIsKeptAndSent) {
  if (!small_data_folder()) GTEST_SKIP() << "no mount namespace here";
  start();
  open(4);
  for (int i = 0; i < 5; i++) EXPECT_EQ(send("before " + std::to_string(i)), "null");
  ASSERT_TRUE(wait_for([&] { return messages(4, 5).find("before 4") != std::string::npos; }, 30, "the echoes"));
  ASSERT_TRUE(wait_for([&] { return db("select count(*) from messages where state = 1 and conversation_id = 9 "
                                       "and message_index between 4 and 8;") == "5\n"; },
                       60, "five texts confirmed and stored"));

  fill();
  ASSERT_FALSE(HasFailure());
  // Bob's 30 texts come in while nothing can be written.
  receive(9, 30);
  ASSERT_TRUE(wait_for([&] { return messages(38, 1).find("incoming 29") != std::string::npos; }, 60, "Bob's texts"));
  std::vector<std::string> answers;
  for (int i = 0; i < 10; i++) answers.push_back(send("while full " + std::to_string(i)));
  std::string file = (root / "report.pdf").string();
  std::ofstream(file, std::ios::binary) << std::string(4096, 'r');
  answers.push_back(send_file(file, 4096));
  // Taken, or refused with a reason the user can be shown.
  for (const std::string &answer : answers)
    EXPECT_TRUE(answer == "null" || answer.find("error_message") != std::string::npos) << answer;
  ASSERT_EQ(answers, std::vector<std::string>(11, "null")) << "refused while full";

  std::filesystem::remove(data / "filler");
  for (int i = 0; i < 5; i++) EXPECT_EQ(send("after " + std::to_string(i)), "null");
  // 3 + 5 + 30 + 10 + 1 + 5 messages, all of the user's confirmed.
  const uint32_t total = 54;
  ASSERT_TRUE(wait_for([&] { return all_confirmed(4, total - 3); }, 120, "everything sent and confirmed"))
      << messages(4, total - 3);
  ASSERT_TRUE(wait_for([&] { return db("select count(*) from messages where conversation_id = 9;") ==
                                    std::to_string(total) + "\n"; },
                       60, "every message stored"))
      << db("select message_index, state from messages where conversation_id = 9;");

  // The disk was full under those writes: they failed and were done again.
  EXPECT_NE(out().find("they are written again later"), std::string::npos);
  EXPECT_NE(out().find("runs without its row"), std::string::npos);
  restart();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(set_aside(), std::vector<std::filesystem::path>{}) << "the store was set aside";
  open(total + 1);
  std::string page = messages(1, total);
  for (const char *text : {"hello", "before 0", "before 4", "incoming 0", "incoming 29", "while full 0",
                                  "while full 9", "the report", "after 0", "after 4"})
    EXPECT_NE(page.find(std::string("\"") + text + "\""), std::string::npos) << text << "\n" << page;
  EXPECT_TRUE(all_confirmed(4, total - 3)) << page;
}

// A core started on a full disk (which may refuse to run without its log)
// leaves im.db as it is: once there is room again, what it held is there.
TEST_F(ImFullDisk, AStartOnAFullDiskKeepsTheStore) {
  if (!small_data_folder()) GTEST_SKIP() << "no mount namespace here";
  start();
  open(4);
  for (int i = 0; i < 3; i++) EXPECT_EQ(send("kept " + std::to_string(i)), "null");
  ASSERT_TRUE(wait_for([&] { return db("select count(*) from messages where state = 1 and conversation_id = 9 "
                                       "and message_index between 4 and 6;") == "3\n"; },
                       60, "three texts confirmed and stored"));
  kill(core, SIGTERM);
  wait_exit(core);
  fill();
  ASSERT_FALSE(HasFailure());
  core = start_core(s.address, s,
                    {"--control-bind-address", "127.0.0.1", "--control-ports",
                     std::to_string(port) + "," + std::to_string(free_tcp_port("127.0.0.1"))});
  ASSERT_TRUE(wait_for([&] { return !alive(core) || act(R"({"action":"im_subscribe","convid":9})") == "null"; }, 60,
                       "the core running or ended"));
  EXPECT_EQ(set_aside(), std::vector<std::filesystem::path>{}) << "the store was set aside";

  restart([&] { std::filesystem::remove(data / "filler"); });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(set_aside(), std::vector<std::filesystem::path>{}) << "the store was set aside";
  std::string page;
  ASSERT_TRUE(wait_for(
      [&] {
        page = messages(1, 6);
        return page.find("\"kept 0\"") != std::string::npos && page.find("\"kept 2\"") != std::string::npos;
      },
      60, "the texts kept in im.db"))
      << page;
  EXPECT_EQ(db("select count(*) from messages where conversation_id = 9 and message_index between 4 and 6;"), "3\n");
}

}  // namespace
