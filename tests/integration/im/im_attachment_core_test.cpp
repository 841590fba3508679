// Attachments through the real core against the stand-in service: a file
// sent with "im_send_attachment" gets its slot from the IM role and is
// stored encrypted by the storage server (checked there); once its local
// file is reported gone, "im_attachment_download" brings it back equal;
// older messages come from the history server; store paths come from
// "im_store_reserve_path".
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/aes_ctr_oracle.h"

namespace {

// Conversation 9 where the user may send texts and attachments; the service
// names its storage server's port.
const char *const CYCLE_WITH_FILES = R"({"change_sequence": 7, "type": 1, "title": "Team", "flags": 2, "permitted": 1049088,
  "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 3}, {"index": 1, "name": "Bob", "flags": 4}],
  "messages": [{"index": 1, "origin": 1, "text": "hello"}, {"index": 2, "origin": 1, "text": "again"},
               {"index": 3, "origin": 1, "text": "and again"}]})";

std::vector<uint8_t> slurp(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ImAttachment : public ImApiFixture {
 protected:
  // history: the messages the history server holds beyond its made-up ones.
  void start_with_storage(const char *cycle = CYCLE_WITH_FILES, const char *history = "[]") {
    std::string path = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2])\n"
        "f['conversations'][0]['history']=json.loads(sys.argv[4])\n"
        "f['first_cloud_index']=4; json.dump(f, open(sys.argv[3], 'w'))",
        {im_fixture, cycle, path, history});
    start_all(path, source_dir + "/tools/service/contacts.json", {"--storage-port", "0", "--history-port", "0"});
  }
  std::string act(const std::string &body) { return post("/action", body); }
  void open() {
    act(R"({"action":"im_subscribe","convid":9})");
    ASSERT_TRUE(wait_for(
        [&] { return act(R"({"action":"im_detail","convid":9})").find(R"("messages":{"start":0,"count":4,)") !=
                     std::string::npos; },
        60, "the conversation's messages"));
  }
  std::string message(uint32_t index) {
    return act(R"({"action":"im_messages","convid":9,"start":)" + std::to_string(index) + R"(,"count":1})");
  }
  bool attachment_state_is(uint32_t index, int state, int seconds = 60) {
    std::string want = "\"payload\":{\"state\":" + std::to_string(state) + ",";
    return wait_for([&] { return message(index).find(want) != std::string::npos; }, seconds,
                    "attachment " + std::to_string(index) + " in state " + std::to_string(state));
  }
  std::vector<std::string> storage_requests(const std::string &method) {
    std::vector<std::string> found;
    for (const std::string &line : read_lines(s.folder / "storage" / "record.jsonl"))
      if (line.find("\"method\": \"" + method + "\"") != std::string::npos) found.push_back(line);
    return found;
  }
  // The core's log lines that hold the text.
  std::string core_lines(const std::string &text) {
    std::string found;
    for (const std::string &line : split_lines(out()))
      if (line.find(text) != std::string::npos) found += line.substr(0, 300) + "\n";
    return found;
  }
  // A file of that many random bytes sent as the next message (4 first)
  // and stored by the storage server; its bytes.
  std::vector<uint8_t> send_file(size_t size, uint32_t index = 4, const std::string &name = "report.pdf") {
    std::string file = (root / "report.pdf").string();
    std::vector<uint8_t> bytes = oracle_random_bytes(size, 11);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(act(R"({"action":"im_send_attachment","convid":9,"message":"the report","path":")" + file +
                  R"(","attachment_meta":{"mimetype":"application/pdf","filename":")" + name + R"(","filesize":)" +
                  std::to_string(bytes.size()) + R"(,"image":{"width":0,"height":0}}})"),
              "null");
    EXPECT_TRUE(attachment_state_is(index, 3, 120)) << message(index);
    // The service's confirmation of the message notifies the attachment as
    // well, and can come after the upload has ended: it must be in before a
    // test counts what a later step notifies.
    EXPECT_TRUE(wait_for(
        [&] {
          std::string m = message(index);
          return m.find(R"("type":14,"state":1,)") != std::string::npos ||
                 m.find(R"("type":14,"state":3,)") != std::string::npos;
        },
        60, "message " + std::to_string(index) + " confirmed"))
        << message(index);
    return bytes;
  }
  // Replaced whole: the server reads the file on every request.
  // The message's file reported gone: the attachment is to be downloaded.
  void forget_file(uint32_t index = 4) {
    EXPECT_EQ(act(R"({"action":"im_attachment_file_not_found","convid":9,"message_index":)" + std::to_string(index) +
                  "}"),
              "null");
    EXPECT_TRUE(attachment_state_is(index, 8, 30)) << message(index);
  }
  // The counter of the notifications the user interface was sent.
  int notification_counter() {
    std::string notes = state("notifications");
    size_t at = notes.find(R"("notifications":{"counter":)");
    return at == std::string::npos ? -1 : std::stoi(notes.substr(at + 27));
  }
  // The service started, a file of that size sent as message 4 and then
  // reported gone; its bytes.
  std::vector<uint8_t> sent_and_gone(size_t size) {
    start_with_storage();
    open();
    std::vector<uint8_t> bytes = send_file(size);
    if (!::testing::Test::HasFailure()) forget_file();
    return bytes;
  }
  void storage_switches(const std::string &json) {
    write_file(s.folder / "storage" / "switches.json.tmp", json);
    std::filesystem::rename(s.folder / "storage" / "switches.json.tmp", s.folder / "storage" / "switches.json");
  }
  // When the storage server received each GET, in seconds.
  std::vector<double> get_times() {
    std::vector<double> times;
    for (const std::string &line : storage_requests("GET")) times.push_back(std::stod(line.substr(line.find(": ") + 2)));
    return times;
  }
  // The newest 50 messages the core holds for conversation 9.
  std::string window() {
    std::string detail = act(R"({"action":"im_detail","convid":9})");
    size_t at = detail.find(R"("messages":{"start":)");
    if (at == std::string::npos) return "";
    int start = std::atoi(detail.c_str() + at + 20);
    size_t counted = detail.find(R"("count":)", at);
    int count = counted == std::string::npos ? 0 : std::atoi(detail.c_str() + counted + 8);
    if (count > 50) start += count - 50;
    return act(R"({"action":"im_messages","convid":9,"start":)" + std::to_string(start) + R"(,"count":)" +
               std::to_string(std::min(50, count)) + "}");
  }
  // Waits until the window holds the text and the catch-up's last one (119).
  bool window_holds(const std::string &text, std::string *page) {
    return wait_for(
        [&] {
          *page = window();
          return page->find(text) != std::string::npos && page->find("history 119") != std::string::npos;
        },
        60, "the window's texts");
  }
  size_t history_requests() { return read_lines(s.folder / "history" / "history.jsonl").size(); }
  void history_switches(const std::string &json) {
    std::filesystem::create_directories(s.folder / "history");
    write_file(s.folder / "history" / "history_switches.json.tmp", json);
    std::filesystem::rename(s.folder / "history" / "history_switches.json.tmp",
                            s.folder / "history" / "history_switches.json");
  }
  // The core started again on the same local API port.
  void restart_core(const char *program = "quorvane-c") {
    core = start_core(s.address, s,
                      {"--control-bind-address", "127.0.0.1", "--control-ports",
                       std::to_string(port) + "," + std::to_string(free_tcp_port("127.0.0.1"))},
                      program);
    ASSERT_TRUE(wait_for([&] { return act(R"({"action":"im_subscribe","convid":9})") == "null"; }, 60, "the API"));
  }
  enum class restart_kind { plain, held, planted };
  void killed_download_resumes(restart_kind kind);
  static size_t count_of(const std::vector<std::string> &lines, const std::string &text) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }));
  }
  std::string db(const std::string &sql) { return sqlite_cli((data / "im.db").string(), sql); }
  // The file of message 4 as the local API shows it.
  std::string shown_path() {
    std::string shown = message(4);
    size_t at = shown.find("\"path\":\"");
    if (at == std::string::npos) return "";
    std::string file = shown.substr(at + 8, shown.find('"', at + 8) - at - 8);
    return file.rfind("file://", 0) == 0 ? file.substr(7) : file;
  }
};

TEST_F(ImAttachment, SentFileIsStoredEncryptedAndComesBackWhenItsFileIsGone) {
  start_with_storage();
  open();
  std::vector<uint8_t> bytes = send_file(5 * 1024 * 1024 + 17);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> puts = storage_requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_NE(puts[0].find("\"problems\": []"), std::string::npos) << puts[0];
  EXPECT_NE(puts[0].find("\"length\": " + std::to_string(bytes.size())), std::string::npos) << puts[0];
  EXPECT_NE(puts[0].find("attachment-"), std::string::npos) << puts[0];
  // The service got the message with the attachment: its name, and the MD5
  // of the stored object once decrypted (checked after the request is
  // recorded: a 5 MB decryption may take a while on a loaded machine).
  ASSERT_TRUE(wait_records(s, "\"name\": \"IM_SEND_MESSAGE\"", 1, 60));
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_attachment_checked\"", 1, 60));
  EXPECT_EQ(record_values(s, "r['event'] == 'im_attachment_checked'", "[r['name'], r['problems']]"),
            std::vector<std::string>{R"(["report.pdf", []])"});
  // Notifications of the upload: at least waiting, progress and the end.
  std::string notes = state("notifications");
  size_t counter = notes.find(R"("notifications":{"counter":)");
  ASSERT_NE(counter, std::string::npos) << notes;
  EXPECT_GE(std::stoi(notes.substr(counter + 27)), 3) << notes;

  // A sent file is "present"; asking for it in another state is refused.
  EXPECT_NE(act(R"({"action":"im_attachment_download","convid":9,"message_index":4})").find("invalid state 3"),
            std::string::npos);
  forget_file();
  EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":4})"), "null");
  ASSERT_TRUE(attachment_state_is(4, 11, 120)) << message(4) << core_lines("attachment_op");
  std::string downloaded = shown_path();
  EXPECT_NE(downloaded.find("/store/report"), std::string::npos) << downloaded;
  EXPECT_TRUE(slurp(downloaded) == bytes) << downloaded;
  EXPECT_EQ(storage_requests("GET").size(), 1u);
}

// A download cut by SIGKILL goes on after the restart from where the store
// file ends, with a Range request, and ends with the same bytes. When held,
// the restarted core (a test build) reads its stored actions only after the
// conversation's first update cycle has ended, after which no other cycle
// comes. When planted, the row's path is pointed at a file outside the
// store while the core is down: that file is neither continued nor removed,
// and the download starts afresh in the store.
void ImAttachment::killed_download_resumes(restart_kind kind) {
  bool hold_load = kind == restart_kind::held;
  if (hold_load) install("quorvane-c-im");
  std::vector<uint8_t> bytes = sent_and_gone(2 * 1024 * 1024 + 5);
  ASSERT_FALSE(HasFailure());
  // Slow enough that the kill comes mid-body.
  storage_switches(R"({"chunk_delay": 0.1})");
  EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":4})"), "null");
  std::string partial, row;
  ASSERT_TRUE(wait_for(
      [&] {
        // The row names the file relative to the data folder.
        row = db("select attachment_state, attachment_path from messages where conversation_id = 9 and "
                 "message_index = 4;");
        if (row.rfind("10|store/", 0) != 0) return false;
        partial = (data / row.substr(3, row.size() - 4)).string();
        std::error_code e;
        return std::filesystem::file_size(partial, e) > 64 * 1024 && !e;
      },
      60, "a partial download in im.db"))
      << row << message(4);
  EXPECT_EQ(db("select type from action_queue;"), "4\n");
  kill(core, SIGKILL);
  wait_exit(core);
  uintmax_t kept = std::filesystem::file_size(partial);
  ASSERT_LT(kept, bytes.size());
  storage_switches("{}");
  std::string victim = (root / "victim.bin").string();
  if (kind == restart_kind::planted) {
    write_file(victim, "precious");
    ASSERT_EQ(db("update messages set attachment_path = '../../../victim.bin' where conversation_id = 9 and "
                 "message_index = 4; select changes();"),
              "1\n");
  }
  size_t subscribed = count_of(split_lines(out()), "Subscription to 9 completed");
  if (hold_load) write_file(root / "home" / "im_driver_plan", "hold_actions 1\n");
  restart_core(hold_load ? "quorvane-c-im" : "quorvane-c");
  ASSERT_FALSE(HasFailure());
  if (hold_load) {
    ASSERT_TRUE(wait_for([&] { return count_of(split_lines(out()), "Subscription to 9 completed") > subscribed; }, 60,
                         "the subscription"));
    EXPECT_EQ(message(4).find("\"state\":11"), std::string::npos);
    write_file(root / "home" / "im_driver_release", "");
  }
  ASSERT_TRUE(attachment_state_is(4, 11, 120)) << message(4) << core_lines("attachment_op");
  // The finished file takes the attachment's name in the store.
  EXPECT_NE(shown_path().find("/store/report"), std::string::npos) << shown_path();
  EXPECT_TRUE(slurp(shown_path()) == bytes);
  std::vector<std::string> gets = storage_requests("GET");
  ASSERT_GE(gets.size(), 2u);
  EXPECT_EQ(db("select count(*) from action_queue;"), "0\n");
  if (kind == restart_kind::planted) {
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_NE(gets.back().find("\"range\": null"), std::string::npos) << gets.back();
    return;
  }
  EXPECT_FALSE(std::filesystem::exists(partial));
  size_t at = gets.back().find("\"range\": \"bytes=");
  ASSERT_NE(at, std::string::npos) << gets.back();
  EXPECT_EQ(std::stoull(gets.back().substr(at + 16)), kept) << gets.back();
}

TEST_F(ImAttachment, AKilledDownloadResumesAfterARestart) { killed_download_resumes(restart_kind::plain); }

TEST_F(ImAttachment, AKilledDownloadResumesWhenItsRowIsReadAfterTheUpdateCycle) {
  killed_download_resumes(restart_kind::held);
}

TEST_F(ImAttachment, APathOutsideTheStorePlantedInItsRowIsNeverWritten) {
  killed_download_resumes(restart_kind::planted);
}

// A download killed while it waits on a failing server (state 9, nothing
// fetched) runs again after the restart and ends.
TEST_F(ImAttachment, ADownloadKilledWhileWaitingRunsAfterARestart) {
  std::vector<uint8_t> bytes = sent_and_gone(4096);
  ASSERT_FALSE(HasFailure());
  storage_switches(R"({"status": 500})");
  EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":4})"), "null");
  ASSERT_TRUE(wait_for([&] { return get_times().size() >= 2; }, 60, "a retried GET"));
  EXPECT_EQ(db("select attachment_state from messages where conversation_id = 9 and message_index = 4;"), "9\n");
  EXPECT_EQ(db("select type from action_queue;"), "4\n");
  kill(core, SIGKILL);
  wait_exit(core);
  storage_switches("{}");
  restart_core();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(attachment_state_is(4, 11, 60)) << message(4) << core_lines("im_action");
  EXPECT_TRUE(slurp(shown_path()) == bytes);
  EXPECT_EQ(db("select count(*) from action_queue;"), "0\n");
}

// How an upload ends by what the storage server or the disk does, as
// message states: refused (5), its file gone (7).
TEST_F(ImAttachment, UploadOutcomesAsATable) {
  start_with_storage();
  open();
  std::string file = (root / "upload.bin").string();
  write_file(file, std::string(4096, 'u'));
  struct row {
    const char *name;
    const char *switches;
    std::string path;
    int state;
  } rows[] = {
      {"forbidden", R"({"status": 403})", file, 5},
      {"file gone", "{}", (root / "absent.bin").string(), 7},
  };
  uint32_t index = 4;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    storage_switches(r.switches);
    EXPECT_EQ(act(R"({"action":"im_send_attachment","convid":9,"message":"x","path":")" + r.path +
                  R"(","attachment_meta":{"mimetype":"application/octet-stream","filename":"upload.bin","filesize":4096,)"
                  R"("image":{"width":0,"height":0}}})"),
              "null");
    EXPECT_TRUE(attachment_state_is(index, r.state, 60)) << message(index);
    index++;
  }
  ASSERT_TRUE(wait_for([&] { return db("select count(*) from action_queue;") == "0\n"; }, 30, "no rows left"));
  EXPECT_EQ(record_values(s, "r['event'] == 'im_attachment_checked'", "r['name']"), std::vector<std::string>{});
}

// An upload shows each of its states in turn: waiting (0) while the
// service holds back the upload's credentials, uploading (1) while the
// storage server holds its answer to the whole body, then sent (3).
TEST_F(ImAttachment, AnUploadWaitsThenUploadsThenIsSent) {
  start_with_storage();
  open();
  ASSERT_TRUE(command_carried_out(R"({"rule": {"action": 3098, "withhold": true}})"));
  storage_switches(R"({"put_delay": 5})");
  std::string file = (root / "states.bin").string();
  write_file(file, std::string(256 * 1024, 's'));
  EXPECT_EQ(act(R"({"action":"im_send_attachment","convid":9,"message":"x","path":")" + file +
                R"(","attachment_meta":{"mimetype":"application/octet-stream","filename":"states.bin","filesize":262144,)"
                R"("image":{"width":0,"height":0}}})"),
            "null");
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_withheld\"", 1, 60));
  EXPECT_TRUE(attachment_state_is(4, 0, 30)) << message(4);
  EXPECT_TRUE(storage_requests("PUT").empty());
  // Answered on the core's next connection.
  command(R"({"close": true})");
  EXPECT_TRUE(attachment_state_is(4, 1, 60)) << message(4);
  EXPECT_TRUE(attachment_state_is(4, 3, 60)) << message(4);
  EXPECT_EQ(storage_requests("PUT").size(), 1u);
}

// How downloads end by what the storage server answers. A server error is
// retried after 1, 2, 4 and 8 s without a word to the user while the
// download shows waiting, and the download ends once the server answers
// again; a bad checksum is tried again at once, and a file whose checksum
// fails three times in a row is given up; a refusal (403) and a file gone
// (404) end the download in their states.
TEST_F(ImAttachment, DownloadFailuresRetryOrEndByKind) {
  std::vector<uint8_t> bytes = sent_and_gone(64 * 1024 + 3);
  ASSERT_FALSE(HasFailure());
  storage_switches(R"({"status": 500})");
  EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":4})"), "null");
  ASSERT_TRUE(wait_for([&] { return get_times().size() >= 1; }, 60, "a GET"));
  int told = notification_counter();
  ASSERT_TRUE(wait_for([&] { return get_times().size() >= 4; }, 60, "four GETs"));
  std::vector<double> t = get_times();
  // Each wait at least the one before doubled (less the loop's slack).
  EXPECT_GE(t[1] - t[0], 0.9);
  EXPECT_GE(t[2] - t[1], 1.9);
  EXPECT_GE(t[3] - t[2], 3.9);
  EXPECT_EQ(notification_counter(), told) << "a failing download that shows waiting says nothing new";
  EXPECT_NE(message(4).find(R"("payload":{"state":9,)"), std::string::npos) << message(4);
  storage_switches("{}");
  ASSERT_TRUE(attachment_state_is(4, 11, 60)) << message(4);
  EXPECT_TRUE(slurp(shown_path()) == bytes);

  forget_file();
  size_t before = get_times().size();
  storage_switches(R"({"flip": true})");
  EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":4})"), "null");
  ASSERT_TRUE(wait_for([&] { return get_times().size() >= before + 3; }, 60, "three more GETs"));
  ASSERT_TRUE(attachment_state_is(4, 8, 30)) << message(4);
  t = get_times();
  // The queue's 1 s retry each time, where a back-off would wait 1 s, then 2.
  EXPECT_LT(t[before + 2] - t[before], 2.9);
  EXPECT_EQ(count_of(split_lines(out()), "Download checksum mismatch"), 3u);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(get_times().size(), before + 3);
  EXPECT_EQ(shown_path(), "");
  EXPECT_EQ(db("select count(*) from action_queue;"), "0\n");

  storage_switches("{}");
  send_file(4096, 5);
  forget_file(5);
  struct row {
    uint32_t index;
    int status, state;
    const char *line;
  } rows[] = {{4, 403, 13, "Download forbidden"}, {5, 404, 12, "Download deleted"}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    storage_switches(R"({"status": )" + std::to_string(r.status) + "}");
    EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":)" + std::to_string(r.index) + "}"),
              "null");
    EXPECT_TRUE(attachment_state_is(r.index, r.state, 30)) << message(r.index);
    EXPECT_EQ(count_of(split_lines(out()), r.line), 1u);
  }
  EXPECT_TRUE(wait_for([&] { return db("select count(*) from action_queue;") == "0\n"; }, 30, "no rows left"));
}

// A storage server that cuts the body off, sends more than the message's
// file holds, or fails outright: each try leaves no file in the store, and
// after a bounded number of tries the download ends as not downloaded,
// from where the user may ask again.
TEST_F(ImAttachment, DownloadsThatKeepFailingLeaveNoFilesAndEnd) {
  std::vector<uint8_t> bytes = sent_and_gone(60000);
  ASSERT_FALSE(HasFailure());
  auto store_files = [&] {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(data / "store"))
      if (e.is_regular_file()) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> kept = store_files();
  const char *const lying[] = {R"({"close_mid": true})", R"({"pad": 2097152})", R"({"status": 500})"};
  for (const char *switches : lying) {
    SCOPED_TRACE(switches);
    storage_switches(switches);
    size_t gets = get_times().size();
    size_t given_up = count_of(split_lines(out()), "failed 5 times");
    EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":4})"), "null");
    ASSERT_TRUE(wait_for(
        [&] {
          return message(4).find(R"("payload":{"state":8,)") != std::string::npos &&
                 db("select count(*) from action_queue;") == "0\n";
        },
        120, "the download given up"))
        << message(4) << core_lines("attachment_op");
    EXPECT_EQ(get_times().size(), gets + 5);
    EXPECT_EQ(count_of(split_lines(out()), "failed 5 times"), given_up + 1);
    EXPECT_EQ(store_files(), kept);
    EXPECT_EQ(shown_path(), "");
    EXPECT_EQ(db("select attachment_state, attachment_path is null from messages where conversation_id = 9 and "
                 "message_index = 4;"),
              "8|1\n");
  }
  storage_switches("{}");
  EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":4})"), "null");
  ASSERT_TRUE(attachment_state_is(4, 11, 60)) << message(4);
  EXPECT_TRUE(slurp(shown_path()) == bytes);
}

// A name far longer than a file name may be is kept in the store shortened,
// its extension kept, on the way out and on the way back.
TEST_F(ImAttachment, AFileNamedTooLongForTheStoreIsKeptUnderAShortenedName) {
  start_with_storage();
  open();
  const std::string name = std::string(2996, 'n') + ".pdf";
  std::vector<uint8_t> bytes = send_file(4096, 4, name);
  ASSERT_FALSE(HasFailure());
  forget_file();
  EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":4})"), "null");
  ASSERT_TRUE(attachment_state_is(4, 11, 60)) << message(4) << core_lines("attachment_op");
  std::filesystem::path kept = shown_path();
  EXPECT_EQ(kept.parent_path(), data / "store");
  std::string file = kept.filename();
  EXPECT_LE(file.size(), 255u);
  EXPECT_EQ(file.substr(0, 200), name.substr(0, 200));
  EXPECT_EQ(file.substr(file.size() - 4), ".pdf");
  EXPECT_TRUE(slurp(kept) == bytes);
  // The service was told the name as it is.
  EXPECT_NE(message(4).find(name), std::string::npos);
  EXPECT_EQ(core_lines("Failed to sanitise"), "");
}

// A slow download reports progress four times a second from the worker,
// but the user sees at most one progress notification (9002) a second.
TEST_F(ImAttachment, ProgressNotificationsComeAtMostOnceASecond) {
  std::vector<uint8_t> bytes = sent_and_gone(1024 * 1024 + 9);
  ASSERT_FALSE(HasFailure());
  auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  const std::string progress = R"("type":9002)";
  size_t notes_before = count(act(R"({"action":"notifications","count":50})"), progress);
  size_t reports_before = count_of(split_lines(out()), "Download progress");
  storage_switches(R"({"chunk_delay": 0.05})");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":4})"), "null");
  ASSERT_TRUE(attachment_state_is(4, 11, 120)) << message(4);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  size_t notes = count(act(R"({"action":"notifications","count":50})"), progress) - notes_before;
  size_t reports = count_of(split_lines(out()), "Download progress") - reports_before;
  EXPECT_GE(seconds, 3.0);
  EXPECT_GE(notes, 1u);
  EXPECT_LE(static_cast<double>(notes), seconds + 1) << seconds;
  EXPECT_GT(reports, notes) << seconds;
  EXPECT_TRUE(slurp(shown_path()) == bytes);
}

// 120 messages of which the service pushes only the newest: the rest come
// from the history server, page by page.
const char *const LONG_CYCLE = R"({"change_sequence": 7, "type": 1, "title": "Team", "flags": 2, "permitted": 512,
  "message_count": 120, "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 120}],
  "messages": [{"index": 120, "origin": 1, "text": "newest"}]})";

TEST_F(ImAttachment, OlderMessagesComeFromTheHistoryServer) {
  start_with_storage(LONG_CYCLE);
  act(R"({"action":"im_subscribe","convid":9})");
  std::string page;
  ASSERT_TRUE(wait_for(
      [&] {
        page = window();
        return page.find("history 1") != std::string::npos;
      },
      60, "history texts"))
      << page << core_lines("SAPI") << core_lines("sapi");
  size_t before = history_requests();
  act(R"({"action":"im_messages_older","convid":9})");
  ASSERT_TRUE(wait_for([&] { return history_requests() > before; }, 60, "an older page"));
  for (const std::string &line : read_lines(s.folder / "history" / "history.jsonl")) {
    EXPECT_NE(line.find("\"problems\": []"), std::string::npos) << line;
    EXPECT_NE(line.find("qzurl ("), std::string::npos) << line;
  }
}

TEST_F(ImAttachment, StorePathsStayInsideTheStore) {
  start_with_storage();
  struct {
    std::string args;
    std::string ends;
  } cases[] = {{R"("filename":"a:b?.txt")", "/store/a_b_.txt\""},
               {R"("filename":"../x")", "/store/.._x\""},
               {R"("filename":"..")", "/store/_\""},
               {R"("filename":"/etc/x")", "/store/_etc_x\""},
               {R"("extension":"jpg")", ".jpg\""},
               {"", "\""}};
  for (const auto &c : cases) {
    std::string reply = act(R"({"action":"im_store_reserve_path")" + (c.args.empty() ? "" : "," + c.args) + "}");
    ASSERT_GE(reply.size(), c.ends.size()) << reply;
    EXPECT_EQ(reply.substr(reply.size() - c.ends.size()), c.ends) << c.args << " " << reply;
    EXPECT_NE(reply.find("/Quorvane/store/"), std::string::npos) << reply;
  }
  std::string too_long = act(R"({"action":"im_store_reserve_path","filename":")" + std::string(256, 'n') + "\"}");
  EXPECT_NE(too_long.find("error"), std::string::npos) << too_long;
  // A NUL would leave only the name's first part: refused, nothing reserved.
  for (const char *args : {R"("filename":"nul\u0000.txt")", R"("extension":"t\u0000xt")"}) {
    std::string nul = act(std::string(R"({"action":"im_store_reserve_path",)") + args + "}");
    EXPECT_NE(nul.find("\"error_code\""), std::string::npos) << args << " " << nul;
  }
  EXPECT_FALSE(std::filesystem::exists(data / "store" / "nul"));
  EXPECT_FALSE(std::filesystem::exists(data / "store" / "nul_.txt"));
}

// What is not a regular file is refused before any work: a FIFO would hold
// the copy and its preview for ever.
TEST_F(ImAttachment, OnlyRegularFilesAreSent) {
  start_with_storage();
  open();
  const std::string fifo = (root / "pipe.pdf").string(), folder = (root / "folder.pdf").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  for (const std::string &path : {fifo, folder, std::string("/dev/zero")}) {
    for (const char *action : {"im_send_attachment", "im_copy_then_send_attachment"}) {
      SCOPED_TRACE(path + " " + action);
      std::string reply = act(std::string(R"({"action":")") + action + R"(","convid":9,"message":"x","move_file":false,"path":")" + path +
                              R"(","attachment_meta":{"mimetype":"application/pdf","filename":"f.pdf","filesize":1,"image":{"width":0,"height":0}}})");
      EXPECT_NE(reply.find(R"("error_code":8)"), std::string::npos) << reply;
      EXPECT_NE(reply.find("path is not a regular file"), std::string::npos) << reply;
    }
  }
  // No message was added for any of them.
  EXPECT_NE(act(R"({"action":"im_detail","convid":9})").find(R"("messages":{"start":0,"count":4,)"), std::string::npos);
}

// Reserved store paths that are never written are bounded: past the cap a
// reservation is refused while the unused ones are fresh, and one written
// to no longer counts.
TEST_F(ImAttachment, UnusedReservationsAreCapped) {
  start_with_storage();
  auto reserve = [&] { return act(R"({"action":"im_store_reserve_path","extension":"txt"})"); };
  std::string first;
  for (int i = 0; i < 64; i++) {
    std::string reply = reserve();
    ASSERT_EQ(reply.find("error"), std::string::npos) << i << " " << reply;
    if (i == 0) first = reply.substr(1, reply.size() - 2);
  }
  std::string refused = reserve();
  EXPECT_NE(refused.find(R"("error_code":1)"), std::string::npos) << refused;
  EXPECT_NE(out().find("Refusing a store path: 64 reserved paths are still unused"), std::string::npos);
  write_file(first, "written");
  EXPECT_EQ(reserve().find("error"), std::string::npos);
  size_t files = 0;
  for (auto &e : std::filesystem::directory_iterator(data / "store")) files += e.is_regular_file();
  EXPECT_EQ(files, 65u);
}

// Attachment ids of the service that are no storage names, in a push and in
// the history: each download fails as for an unknown attachment, with a log
// line, and the storage server never hears of them. A sound id reaches it
// percent-encoded.
TEST_F(ImAttachment, AttachmentIdsThatAreNoStorageNamesAreNeverRequested) {
  auto with_id = [](int index, const std::string &id) {
    return R"({"index": )" + std::to_string(index) + R"(, "origin": 1, "attachment": {"id": ")" + id +
           R"(", "iv": "000102030405060708090a0b0c0d0e0f", "name": "f.pdf", "size": 10, "mime": "application/pdf"}})";
  };
  const std::string cycle = R"({"change_sequence": 7, "type": 1, "title": "Team", "flags": 2, "permitted": 1049088,
    "message_count": 8, "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 8}],
    "messages": [)" + with_id(7, "../../../etc/passwd") + "," + with_id(8, "a/b") + "]}";
  const std::string history = "[" + with_id(3, "gone:one") + "," + with_id(4, "..") + "," +
                              with_id(5, "x\\u0001y") + "," + with_id(6, std::string(300, 'n')) + "]";
  start_with_storage(cycle.c_str(), history.c_str());
  act(R"({"action":"im_subscribe","convid":9})");
  ASSERT_TRUE(wait_for([&] { return message(3).find("\"payload\":{\"state\":8,") != std::string::npos; }, 60,
                       "the history's attachments"))
      << message(3);
  for (int index = 3; index <= 8; index++) {
    SCOPED_TRACE(index);
    EXPECT_EQ(act(R"({"action":"im_attachment_download","convid":9,"message_index":)" + std::to_string(index) + "}"),
              "null");
    EXPECT_TRUE(attachment_state_is(static_cast<uint32_t>(index), 12)) << message(static_cast<uint32_t>(index));
  }
  std::vector<std::string> gets = storage_requests("GET");
  ASSERT_EQ(gets.size(), 1u) << ::testing::PrintToString(gets);
  EXPECT_NE(gets[0].find("\"path\": \"/store/9/gone%3Aone\""), std::string::npos) << gets[0];
  // The SUID is the storage host's credential: it gets it, the log never.
  EXPECT_NE(gets[0].find("\"suid\": \"0123456789abcdef0123456789abcdef\""), std::string::npos) << gets[0];
  EXPECT_EQ(out().find("0123456789abcdef0123456789abcdef"), std::string::npos) << out().substr(out().find("0123456789abcdef0123456789abcdef") - 300, 400);
  EXPECT_EQ(count_of(split_lines(out()), "the service's attachment id is no storage name"), 5u)
      << core_lines("attachment id");
}

// The catch-up of the newest 50 of 120 messages against the history
// server's faults: a page that fails is asked for again until the server
// mends; an element without its index becomes a placeholder and the page
// is not asked for again.
TEST_F(ImAttachment, CatchUpOverTheHistoryServersFaults) {
  start_with_storage(LONG_CYCLE);
  history_switches(R"({"error": true})");
  act(R"({"action":"im_subscribe","convid":9})");
  ASSERT_TRUE(wait_for([&] { return history_requests() >= 3; }, 60, "three failed pages"));
  EXPECT_EQ(window().find("history "), std::string::npos) << window();
  history_switches("{}");
  std::string page;
  ASSERT_TRUE(window_holds("history 71", &page)) << page;
  EXPECT_NE(page.find("newest"), std::string::npos) << page;
  EXPECT_EQ(page.find("history 70\""), std::string::npos) << page;
}

TEST_F(ImAttachment, AnElementWithoutItsIndexEndsTheCatchUpAsAPlaceholder) {
  start_with_storage(LONG_CYCLE);
  // The first page is 71 to 119: its third element is 73.
  history_switches(R"({"hole": 2})");
  act(R"({"action":"im_subscribe","convid":9})");
  std::string page;
  ASSERT_TRUE(window_holds("history 72", &page)) << page;
  EXPECT_EQ(page.find("history 73\""), std::string::npos) << page;
  EXPECT_NE(page.find("history 74"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("type":8)"), std::string::npos) << page;
  size_t asked = history_requests();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(history_requests(), asked);
}

}  // namespace
