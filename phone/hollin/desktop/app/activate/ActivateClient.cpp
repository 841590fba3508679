/*
 * Asks the running interface over a Unix socket to come forward and turns its answer into an exit
 * status. runActivateClient checks the line, retries connectInstanceSocket until it succeeds or
 * time runs out, sends the line and collects the reply. The same deadline limits the connection
 * attempts and the wait for the answer.
 */
#include "phone/hollin/desktop/app/activate/ActivateClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "base/qzc/os/os_tmpdir.h"
#include "base/qzc/os/path.h"

namespace {

// The monotonic clock keeps the deadline unaffected by changes to the system time.
long long nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace

bool instanceSocketAddress(const std::string &socketPath, sockaddr_un *address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so a length equal to the array's size is already
  // too long.
  if (socketPath.empty() || socketPath.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, socketPath.c_str(), socketPath.size() + 1);
  return true;
}

int connectInstanceSocket(const std::string &socketPath, int *fd) {
  sockaddr_un address;
  if (!instanceSocketAddress(socketPath, &address)) return ENAMETOOLONG;
  *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) return errno;
  if (connect(*fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return 0;
  int error = errno;
  close(*fd);
  *fd = -1;
  return error;
}

std::string instanceSocketPath() {
  path p;
  if (os_get_private_dirpath(p.chars, PATH_CHARS) != ERROR_SUCCESS || path_append_c(&p, "ui.sock") != ERROR_SUCCESS)
    return "";
  char text[PATH_CHARS * 4];
  if (!path_cstr(&p, text, sizeof text)) return "";
  return text;
}

int runActivateClient(const std::string &socketPath, const std::optional<std::string> &uri) {
  std::string line = "activate";
  if (uri) line += "\t" + *uri;
  line += "\n";
  // The first newline must be the last character, so a URI containing one cannot add a second line
  // to the request.
  if (line.size() > maxActivateLine || line.find('\n') != line.size() - 1 || line.find('\0') != std::string::npos)
    return 1;
  const long long deadline = nowMs() + 5000;
  int fd = -1;
  while (connectInstanceSocket(socketPath, &fd) != 0) {
    if (nowMs() >= deadline) return 1;
    usleep(50 * 1000);
  }
  size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the process.
    ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return 1;
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[64];
  while (answer.find('\n') == std::string::npos && answer.size() < 64) {
    // Recomputed on each pass, so a reply arriving in pieces does not extend the wait.
    long long left = deadline - nowMs();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer == "ok\n" ? 0 : 1;
}
