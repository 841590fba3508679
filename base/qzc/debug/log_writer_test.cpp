/*
 * Runs the log writers against real descriptors, a FIFO and files in a temporary directory,
 * checking both the returned counts and what reaches the other end. The state structs are
 * inspected directly, since fd and size show whether a writer is closed and when it will rotate.
 * The states have no close call, so the tests close s.fd themselves before they reuse a state. The
 * last test goes through the debug output layer as well: a forked child fills a tiny file system,
 * and the parent judges the log it leaves behind.
 */
#include "base/qzc/debug/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    dir = tmp.path;
  }
  std::string path(const char *name) const { return dir + "/" + name; }
  // Gives "<missing>" for a file that cannot be opened, so that an absent file is told apart from
  // an empty one.
  static std::string read_file(const std::string &p) {
    std::ifstream f(p);
    if (!f) return "<missing>";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  temp_dir tmp{"qz_log_writer_"};
  std::string dir;
};

TEST(LogWriter, DescriptorWriter) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(debug_fd_writer(debug_fd_writer_data(fds[1]), "abc", 3), 3);
  char buf[4] = {};
  EXPECT_EQ(read(fds[0], buf, 3), 3);
  EXPECT_STREQ(buf, "abc");
  close(fds[0]);
  close(fds[1]);
  // The write error on a closed descriptor comes back as a negative count.
  EXPECT_LT(debug_fd_writer(debug_fd_writer_data(fds[1]), "abc", 3), 0);
}

TEST(LogWriter, RotatingFileNames) {
  // The rows cover the limits of the suffix split: the last dot counts, the match is
  // case-sensitive, a dot in a directory name is ignored, and a bare ".txt" leaves an empty base.
  const struct {
    const char *path, *base, *extension;
  } cases[] = {
      {"/x/phone_log.txt", "/x/phone_log", ".txt"},
      {"a.log", "a", ".log"},
      {"/x/a.b.txt", "/x/a.b", ".txt"},
      {"/x/trace.gz", "/x/trace.gz", ""},
      {"/x/name.TXT", "/x/name.TXT", ""},
      {"/x.txt/name", "/x.txt/name", ""},
      {"plain", "plain", ""},
      {".txt", "", ".txt"},
  };
  for (const auto &c : cases) {
    debug_rotating_file_writer_state s;
    debug_rotating_file_writer_init(&s, c.path, 100, 3);
    EXPECT_STREQ(s.base_path, c.base) << c.path;
    EXPECT_STREQ(s.extension, c.extension) << c.path;
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(s.size, 0);
  }
}

TEST_F(LogFiles, RotationKeepsTheNewestFiles) {
  debug_rotating_file_writer_state s;
  debug_rotating_file_writer_init(&s, path("phone_log.txt").c_str(), 100, 3);
  // 60-byte blocks: every third block finds the file at 120 bytes and rotates.
  for (char c = 'A'; c <= 'I'; c++) {
    std::string block(60, c);
    ASSERT_EQ(debug_rotating_file_writer(&s, block.data(), block.size()), 60) << c;
  }
  auto blocks = [](const char *letters) {
    std::string s;
    for (const char *l = letters; *l; l++) s += std::string(60, *l);
    return s;
  };
  EXPECT_EQ(read_file(path("phone_log.txt")), blocks("I"));
  EXPECT_EQ(read_file(path("phone_log.1.txt")), blocks("GH"));
  EXPECT_EQ(read_file(path("phone_log.2.txt")), blocks("EF"));
  EXPECT_EQ(read_file(path("phone_log.3.txt")), blocks("CD"));
  EXPECT_EQ(read_file(path("phone_log.4.txt")), "<missing>");
  // The mode is checked on renamed files too, as a rename keeps the mode the file was created
  // with.
  for (const char *n : {"phone_log.txt", "phone_log.1.txt", "phone_log.3.txt"}) {
    struct stat st;
    ASSERT_EQ(stat(path(n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
  }
  EXPECT_TRUE(fcntl(s.fd, F_GETFD) & FD_CLOEXEC);
  debug_rotating_file_writer_flush(&s);
  close(s.fd);

  // A new writer continues at the end of the existing file.
  debug_rotating_file_writer_init(&s, path("phone_log.txt").c_str(), 100, 3);
  EXPECT_EQ(debug_rotating_file_writer(&s, "tail", 4), 4);
  EXPECT_EQ(s.size, 64);
  EXPECT_EQ(read_file(path("phone_log.txt")), blocks("I") + "tail");
  EXPECT_TRUE(fcntl(s.fd, F_GETFD) & FD_CLOEXEC);
  close(s.fd);
}

TEST_F(LogFiles, OtherSuffixesAndNoOldFiles) {
  debug_rotating_file_writer_state s;
  // Two-byte blocks with a limit of 2 fill the file exactly, and reaching the limit is enough, so
  // the second and third blocks each rotate first.
  debug_rotating_file_writer_init(&s, path("trace.gz").c_str(), 2, 2);
  for (const char *b : {"aa", "bb", "cc"}) EXPECT_EQ(debug_rotating_file_writer(&s, b, 2), 2);
  EXPECT_EQ(read_file(path("trace.gz")), "cc");
  EXPECT_EQ(read_file(path("trace.gz.1")), "bb");
  EXPECT_EQ(read_file(path("trace.gz.2")), "aa");
  close(s.fd);

  // With no old files kept, rotation only truncates: "bb" replaces "aa" and no numbered file
  // appears.
  debug_rotating_file_writer_init(&s, path("phone_log.txt").c_str(), 2, 0);
  for (const char *b : {"aa", "bb"}) EXPECT_EQ(debug_rotating_file_writer(&s, b, 2), 2);
  EXPECT_EQ(read_file(path("phone_log.txt")), "bb");
  EXPECT_EQ(read_file(path("phone_log.1.txt")), "<missing>");
  close(s.fd);
}

TEST_F(LogFiles, UnopenableFileLosesTheBlockAndRetries) {
  debug_rotating_file_writer_state s;
  // The directory "sub" does not exist yet, and O_CREAT makes files but not directories, so the
  // open fails. The fd stays -1, which is why the same state works once the directory is there.
  debug_rotating_file_writer_init(&s, path("sub/a.log").c_str(), 100, 1);
  EXPECT_EQ(debug_rotating_file_writer(&s, "lost", 4), -1);
  EXPECT_EQ(s.size, 0);
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  EXPECT_EQ(debug_rotating_file_writer(&s, "kept", 4), 4);
  EXPECT_EQ(read_file(path("sub/a.log")), "kept");
  close(s.fd);
}

TEST_F(LogFiles, PipeWriterSurvivesItsReader) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  debug_pipe_writer_state s;
  ASSERT_EQ(debug_pipe_writer_init(&s, path("fifo").c_str()), ERROR_SUCCESS);
  // Nobody reads: the block counts as written and goes nowhere.
  EXPECT_EQ(debug_pipe_writer(&s, "drop", 4), 4);
  EXPECT_EQ(s.fd, -1);

  // A non-blocking open for reading succeeds at once even with no writer, so one thread can hold
  // both ends.
  int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(debug_pipe_writer(&s, "one", 3), 3);
  EXPECT_TRUE(fcntl(s.fd, F_GETFD) & FD_CLOEXEC);
  // The flag was needed just for the open; a later write should wait for room in the pipe.
  EXPECT_FALSE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);
  char buf[16] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "one");
  close(reader);

  // The reader went away: this block fails (no SIGPIPE kills us), the next
  // finds no reader and is dropped, and a new reader gets what follows.
  EXPECT_EQ(debug_pipe_writer(&s, "gone", 4), -1);
  EXPECT_EQ(s.fd, -1);
  EXPECT_EQ(debug_pipe_writer(&s, "drop", 4), 4);
  // The fd is -1 after the dropped block, so with a reader back the next write opens the pipe
  // anew.
  reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(debug_pipe_writer(&s, "two", 3), 3);
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "two");
  close(reader);
  close(s.fd);

  // The path field holds 512 bytes including the terminator, so 600 characters are refused.
  std::string too_long(600, 'p');
  EXPECT_EQ(debug_pipe_writer_init(&s, too_long.c_str()), ERROR_INVALID_ARGUMENT);
}

// A full disk: the lines the file refuses are counted, and the first line
// it takes again comes after one line, on a line of its own, saying how many
// were lost. The disk is a small private tmpfs in a child; the child leaves
// the log beside it for the test to read.
TEST_F(LogFiles, AFullDiskCountsTheLostLinesAndSaysSoOnceWhenWritingResumes) {
  const std::string disk = path("disk"), copy = path("log-copy.txt");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  constexpr int kRefused = 100;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, as a failed gtest assertion in it would not reach
  // the parent. 2 means the log file did not open and 3 that the output did not.
  if (child == 0) {
    if (!mount_small_tmpfs(disk, "64k")) _exit(SMALL_TMPFS_SKIP);
    debug_rotating_file_writer_state s;
    // The limit of 1 MiB is far above the 64k disk, so rotation cannot interfere.
    debug_rotating_file_writer_init(&s, (disk + "/log.txt").c_str(), 1 << 20, 1);
    if (debug_rotating_file_writer_open(&s) != ERROR_SUCCESS) _exit(2);
    debug_output *out = debug_output_open_text("full disk", debug_rotating_file_writer, &s);
    if (!out) _exit(3);
    debug_set_all(out, DEBUG_LEVEL_INFO);
    QZ_LOG_TO(out, DEBUG_TEST, DEBUG_LEVEL_INFO, "before the disk filled");
    int filler = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string block(4096, 'f');
    while (filler >= 0 && write(filler, block.data(), block.size()) > 0) {
    }
    // What still fits in the log's last page goes in; the rest is refused.
    for (int i = 0; i < kRefused; i++) QZ_LOG_TO(out, DEBUG_TEST, DEBUG_LEVEL_INFO, "line %03d while full", i);
    // Both steps are needed to free the space: an unlinked file keeps its blocks while a
    // descriptor is open.
    close(filler);
    unlink((disk + "/filler").c_str());
    QZ_LOG_TO(out, DEBUG_TEST, DEBUG_LEVEL_INFO, "after space came back");
    QZ_LOG_TO(out, DEBUG_TEST, DEBUG_LEVEL_INFO, "and once more");
    debug_output_close(out);
    std::ifstream in(disk + "/log.txt");
    // The temporary stream is destroyed at the end of this statement, which flushes the copy. That
    // matters because _exit runs no destructors.
    std::ofstream(copy) << in.rdbuf();
    _exit(0);
  }
  int status = wait_child(child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == SMALL_TMPFS_SKIP) GTEST_SKIP() << "no private mounts here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream log(read_file(copy));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  int whole = 0, notices = 0;
  size_t notice_at = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    // The suffix " while full" is 11 characters long. Testing the end of the line leaves out one
    // that was cut short when the disk filled, so it counts as lost.
    if (lines[i].find("while full") != std::string::npos && lines[i].size() > 11 &&
        lines[i].compare(lines[i].size() - 11, 11, " while full") == 0)
      whole++;
    if (lines[i].find("Lost ") != std::string::npos) notices++, notice_at = i;
  }
  ASSERT_LT(whole, kRefused) << "the disk never filled";
  ASSERT_EQ(notices, 1) << read_file(copy);
  // The notice starts its own line, counts every line not wholly written,
  // and comes just before the first line written again.
  EXPECT_NE(lines[notice_at].find(" Lost " + std::to_string(kRefused - whole) + " log lines that could not be written"),
            std::string::npos)
      << lines[notice_at];
  EXPECT_EQ(lines[notice_at].find("while full"), std::string::npos) << lines[notice_at];
  // The notice and the two lines after it must be the last three. With 30 whole lines, for
  // example, the notice has to say 70.
  ASSERT_EQ(notice_at + 3, lines.size()) << read_file(copy);
  EXPECT_NE(lines[notice_at + 1].find("after space came back"), std::string::npos);
  EXPECT_NE(lines[notice_at + 2].find("and once more"), std::string::npos);
}

}  // namespace
