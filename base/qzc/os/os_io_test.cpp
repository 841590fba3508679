/*
 * Runs the file, executable-path, event-descriptor, socket and pipe calls against the real system,
 * with no fakes. The file tests share a fixture that makes a fresh folder for each test and clears
 * it with os_remove_recursive, so cleanup relies on a call that is itself under test. Socket and
 * pipe calls go through the os_ pointers, so whatever implementation the table holds is what gets
 * tested. Each test runs on one thread, so every blocking call must already have its data or
 * connection waiting when it is made.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/os/os_file.h"
#include "base/qzc/os/os_socket.h"
#include "base/qzc/wc/qz_wcs.h"

namespace {

// UTF-8 never decodes to more characters than it has bytes, so one slot per byte plus the
// terminator is enough. Inline uses such as wide("w").data() work because the temporary lives
// until the end of the full expression.
std::vector<qz_wchar> wide(const std::string &s) {
  std::vector<qz_wchar> w(s.size() + 1);
  EXPECT_GE(qz_mbstowcs(w.data(), s.c_str(), w.size()), 0);
  return w;
}

// Needs an open descriptor: fcntl returns -1 for a bad one, and that value has the FD_CLOEXEC bit
// set too. The callers therefore assert that the descriptor is valid first.
bool cloexec(int fd) { return fcntl(fd, F_GETFD) & FD_CLOEXEC; }

class OsFiles : public testing::Test {
 protected:
  void SetUp() override {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qz_osio_XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable string, and the final name is
    // known only after it succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { os_remove_recursive(wide(dir).data()); }
  std::string dir;
};

// The user pointer carries the caller's int counter; returning true lets the listing go on.
bool count_entries(const qz_wchar *, void *user) {
  ++*static_cast<int *>(user);
  return true;
}
bool stop_at_first(const qz_wchar *, void *user) {
  ++*static_cast<int *>(user);
  return false;
}

}  // namespace

TEST_F(OsFiles, FilesAndFolders) {
  const auto sub = wide(dir + "/sub"), file = wide(dir + "/sub/f.txt"), moved = wide(dir + "/sub/g.txt");
  ASSERT_EQ(os_mkdir(sub.data()), 0);
  // Cleared so that the EEXIST below can only come from the second mkdir.
  errno = 0;
  EXPECT_EQ(os_mkdir(sub.data()), -1);
  EXPECT_EQ(errno, EEXIST);

  FILE *f = os_fopen(file.data(), wide("w").data());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(cloexec(fileno(f)));
  EXPECT_EQ(os_fwrite("hello", 1, 5, f), 5u);
  // A space and "42" make 3 characters; with the 5 of "hello" the file holds the 8 bytes that
  // os_stat reports below.
  EXPECT_EQ(os_fprintf(f, " %d", 42), 3);
  EXPECT_EQ(os_fflush(f), 0);
  EXPECT_EQ(os_ferror(f), 0);
  EXPECT_EQ(os_fclose(f), 0);

  ASSERT_EQ(os_rename(file.data(), moved.data()), 0);
  struct stat st;
  EXPECT_EQ(os_stat(file.data(), &st), -1);
  ASSERT_EQ(os_stat(moved.data(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
  ASSERT_EQ(os_chmod(moved.data(), 0600), 0);
  ASSERT_EQ(os_stat(moved.data(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  f = os_fopen(moved.data(), wide("r").data());
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  // Offset 6 skips "hello ", leaving 2 bytes, so a request for 16 gives a short count. The zeroed
  // buffer supplies the terminator for the string comparison.
  EXPECT_EQ(os_fseek(f, 6, SEEK_SET), 0);
  EXPECT_EQ(os_fread(buf, 1, sizeof buf, f), 2u);
  EXPECT_STREQ(buf, "42");
  os_fclose(f);

  int entries = 0;
  EXPECT_EQ(qz_listdir(sub.data(), count_entries, &entries), 0);
  EXPECT_EQ(entries, 3);  // ".", ".." and g.txt
  entries = 0;
  // Stopping early from the callback still counts as success, so the result is 0 and not an error.
  EXPECT_EQ(qz_listdir(sub.data(), stop_at_first, &entries), 0);
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(qz_listdir(wide(dir + "/missing").data(), count_entries, &entries), -1);

  EXPECT_EQ(os_unlink(moved.data()), 0);
  EXPECT_EQ(os_unlink(moved.data()), -1);
}

TEST_F(OsFiles, RecursiveRemoveKeepsWhatLinksPointTo) {
  // The link inside the tree leads to a sibling folder. A walk that followed it would delete
  // "keep", while a correct one removes just the link.
  const std::string outside = dir + "/outside", tree = dir + "/tree";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0700), 0);
  close(open((outside + "/keep").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  close(open((tree + "/a/x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  EXPECT_EQ(os_remove_recursive(wide(tree).data()), 0);
  EXPECT_NE(access(tree.c_str(), F_OK), 0);
  EXPECT_EQ(access((outside + "/keep").c_str(), F_OK), 0);
}

// A path longer than 1024 bytes fails as a whole; its first 1024 bytes name
// another file that must stay untouched.
TEST_F(OsFiles, OverlongPathsFailInsteadOfBeingCut) {
  std::string victim = dir;
  // Grows the path by nested folders of at most 200 characters, below the usual 255-byte limit on
  // one name. From a 19-byte start the sizes run 220, 421, 622, 823, and the last name is trimmed
  // to 199 characters so that the total is 1023.
  while (victim.size() < 1023) {
    victim += "/" + std::string(std::min<size_t>(200, 1023 - victim.size() - 1), 'n');
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0) << victim.size();
  }
  ASSERT_EQ(victim.size(), 1023u);
  // Cut to 1023 bytes plus a terminator, this path would name the existing victim folder, so a
  // call that truncated would act on it.
  const auto longer = wide(victim + "xyz/child"), target = wide(dir + "/t");
  // The calls run in order while the array is being initialised; the loop afterwards only compares
  // the stored results.
  struct {
    const char *what;
    int result;
  } calls[] = {
      {"unlink", os_unlink(longer.data())},
      {"rename", os_rename(longer.data(), target.data())},
      {"rename to", os_rename(target.data(), longer.data())},
      {"mkdir", os_mkdir(longer.data())},
      {"chmod", os_chmod(longer.data(), 0777)},
      {"remove_recursive", os_remove_recursive(wide(victim + "x").data())},
  };
  for (const auto &c : calls) EXPECT_EQ(c.result, -1) << c.what;
  errno = 0;
  EXPECT_EQ(os_fopen(longer.data(), wide("w").data()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(access(victim.c_str(), F_OK), 0);
  // Multi-byte characters count as their UTF-8 length.
  std::vector<qz_wchar> accented(400, 0xE9);
  accented.push_back(0);
  EXPECT_EQ(os_mkdir(accented.data()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(OsIo, ExecutablePath) {
  qz_wchar path[1024];
  os_get_exe_filepath(path, 1024);
  char text[4096];
  ASSERT_GT(qz_wcstombs(text, path, sizeof text), 0);
  // Holds only when the test program is built under the name qzc_test.
  EXPECT_EQ(std::string(text).substr(std::string(text).rfind('/')), "/qzc_test");
  // Filled with nonzero values so that a 0 in the first slot proves the call wrote it. Four
  // characters cannot hold the path, and the result is empty rather than cut.
  qz_wchar tiny[4] = {1, 1, 1, 1};
  os_get_exe_filepath(tiny, 4);
  EXPECT_EQ(tiny[0], 0u);
}

TEST(OsIo, EventDescriptors) {
  // A nonzero initial value is queued at creation, so the first read returns 5 without any write.
  int fd = os_eventfd(5, QZ_EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(cloexec(fd));
  uint64_t v = 0;
  EXPECT_EQ(os_eventfd_read(fd, &v), 0);
  EXPECT_EQ(v, 5u);
  // Values queue one each; zeros are skipped.
  EXPECT_EQ(os_eventfd_write(fd, 1), 0);
  EXPECT_EQ(os_eventfd_write(fd, 0), 0);
  EXPECT_EQ(os_eventfd_write(fd, 1), 0);
  for (int i = 0; i < 2; i++) {
    v = 0;
    EXPECT_EQ(os_eventfd_read(fd, &v), 0);
    EXPECT_EQ(v, 1u);
  }
  // Both ones have been read and the zero was never delivered, so the queue is empty and a
  // non-blocking read must fail.
  errno = 0;
  EXPECT_EQ(os_eventfd_read(fd, &v), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Two descriptors never see each other's values.
  int other = os_eventfd(0, QZ_EFD_NONBLOCK);
  ASSERT_GE(other, 0);
  EXPECT_EQ(os_eventfd_write(other, 9), 0);
  EXPECT_EQ(os_eventfd_read(fd, &v), -1);
  EXPECT_EQ(os_eventfd_read(other, &v), 0);
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(os_close_eventfd(other), 0);
  EXPECT_EQ(os_close_eventfd(fd), 0);
  errno = 0;
  EXPECT_EQ(os_eventfd(0, QZ_EFD_SEMAPHORE), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(OsIo, SocketsAndPipesThroughTheTable) {
  int listener = os_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(cloexec(listener));
  EXPECT_EQ(os_socket_get_native_fd(listener), listener);
  qz_sock_addr addr;
  // Port 0 lets the kernel pick a free port. os_getsockname then writes the chosen port into the
  // same address, which the client connects to.
  qz_sock_addr_construct_addr4_port(&addr, htonl(INADDR_LOOPBACK), 0);
  ASSERT_EQ(os_bind(listener, qz_sock_addr_get_sockaddr(&addr), qz_sock_addr_get_sockaddr_size(&addr)), 0);
  ASSERT_EQ(os_listen(listener, 4), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(os_getsockname(listener, qz_sock_addr_get_sockaddr_mutable(&addr), &length), 0);
  EXPECT_NE(qz_sock_addr_get_port(&addr), 0);

  int client = os_socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen backlog, so this returns before os_accept
  // is called on the same thread.
  ASSERT_EQ(os_connect(client, qz_sock_addr_get_sockaddr(&addr), qz_sock_addr_get_sockaddr_size(&addr)), 0);
  qz_sock_addr peer;
  length = sizeof peer;
  int server = os_accept(listener, qz_sock_addr_get_sockaddr_mutable(&peer), &length);
  ASSERT_GE(server, 0);
  EXPECT_TRUE(cloexec(server));
  EXPECT_EQ(os_send(client, "ping", 4, 0), 4);
  char buf[8] = {};
  EXPECT_EQ(os_recv(server, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(os_shutdown(server, SHUT_RDWR), 0);
  os_close_socket(server);
  // Writing to a closed peer reports an error instead of killing the process.
  for (int i = 0; i < 100 && os_send(client, "x", 1, 0) == 1; i++) {
  }
  // Sends in the loop may succeed until the peer's reset arrives. After that, a further send would
  // raise SIGPIPE if the signal were not suppressed.
  EXPECT_EQ(os_send(client, "x", 1, 0), -1);
  os_close_socket(client);
  os_close_socket(listener);

  int fds[2];
  ASSERT_EQ(os_pipe(fds), 0);
  EXPECT_TRUE(cloexec(fds[0]) && cloexec(fds[1]));
  // Without this the read from the empty pipe below would block forever, since the same thread
  // does the writing.
  ASSERT_EQ(os_pipe_set_blocking(fds[0], false), 0);
  EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(os_pipe_read(fds[0], buf, 1), -1);
  EXPECT_EQ(os_pipe_write(fds[1], "z", 1), 1);

  // A ready descriptor returns at once and leaves time; an idle wait uses it up.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fds[0], &set);
  timeval tv = {5, 0};
  EXPECT_EQ(os_select(fds[0] + 1, &set, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(tv.tv_sec > 0 && tv.tv_sec <= 5);
  ASSERT_EQ(os_pipe_read(fds[0], buf, 1), 1);
  // select overwrites the set with its result, so it is filled again before each call. The pipe is
  // empty now, so the 20 ms run out.
  FD_SET(fds[0], &set);
  tv = {0, 20000};
  EXPECT_EQ(os_select(fds[0] + 1, &set, nullptr, nullptr, &tv), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  os_close_pipe(fds[0]);
  os_close_pipe(fds[1]);
}

TEST(OsIo, Ipv4ToIpv6WithoutSynthesisFindsNothing) {
  qz_sock_addr in, out;
  qz_sock_addr_construct_addr4_port(&in, htonl(INADDR_LOOPBACK), 80);
  // Starts out empty so that the last check shows that a failed lookup leaves the result alone.
  qz_sock_addr_clear(&out);
  EXPECT_FALSE(ios_ipv4_to_ipv6(&in, &out));
  EXPECT_TRUE(qz_sock_addr_is_empty(&out));
}
