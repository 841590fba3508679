#include "phone/hollin/desktop/app/shell/InstanceSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <QDateTime>
#include <QTimer>
#include <cstring>

#include "phone/hollin/desktop/app/ecapi/EcapiAction.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

constexpr int clientDeadlineMs = 2000;

long long nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace

std::optional<ActivateRequest> parseActivateLine(const std::string &line) {
  if (line.size() + 1 > maxActivateLine || line.find('\0') != std::string::npos) return std::nullopt;
  if (line == "activate") return ActivateRequest{};
  static const std::string prefix = "activate\t";
  if (line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size())
    return ActivateRequest{line.substr(prefix.size())};
  return std::nullopt;
}

InstanceServer::InstanceServer(Handler handler) : handler_(std::move(handler)) {}

InstanceServer::~InstanceServer() {
  for (auto &[fd, client] : clients_) {
    client.notifier.reset();
    close(fd);
  }
  notifier_.reset();
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
}

bool InstanceServer::listen(const std::string &socketPath) {
  sockaddr_un address;
  if (!instanceSocketAddress(socketPath, &address)) return false;
  int probe = -1;
  int error = connectInstanceSocket(socketPath, &probe);
  if (error == 0) {
    close(probe);
    logError("APP", "listen", "Another user interface answers on " + socketPath);
    return false;
  }
  // Only a socket nobody answers on is left over; anything else is not ours to remove.
  struct stat st;
  if (error == ECONNREFUSED && lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socketPath.c_str());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  mode_t old = umask(077);
  int bound = bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
  umask(old);
  if (bound != 0 || ::listen(fd_, 8) != 0) {
    logError("APP", "listen", "Cannot listen on " + socketPath + ": " + strerror(errno));
    close(fd_);
    fd_ = -1;
    return false;
  }
  path_ = socketPath;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { accept(); });
  logInfo("APP", "listen", "Listening for activations on " + socketPath);
  return true;
}

void InstanceServer::accept() {
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
    logWarning("APP", "accept", "Refused an activation from uid " + std::to_string(peer.uid));
    close(fd);
    return;
  }
  Client &client = clients_[fd];
  client.fd = fd;
  client.started = nowMs();
  client.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(client.notifier.get(), &QSocketNotifier::activated, this, [this, fd] { read(fd); });
  // A caller that never finishes its line is dropped.
  QTimer::singleShot(clientDeadlineMs, this, [this, fd, started = client.started] {
    auto it = clients_.find(fd);
    if (it != clients_.end() && it->second.started == started) finish(fd, nullptr);
  });
}

void InstanceServer::read(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  Client &client = it->second;
  char buffer[1024];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    finish(fd, nullptr);
    return;
  }
  client.line.append(buffer, static_cast<size_t>(n));
  size_t end = client.line.find('\n');
  if (end == std::string::npos) {
    if (client.line.size() >= maxActivateLine) {
      logWarning("APP", "read", "Refused an activation line longer than 4 KiB");
      finish(fd, "error\n");
    }
    return;
  }
  std::optional<ActivateRequest> request =
      end + 1 == client.line.size() ? parseActivateLine(client.line.substr(0, end)) : std::nullopt;
  if (!request) {
    logWarning("APP", "read", "Refused an activation request that is not one line of \"activate\"");
    finish(fd, "error\n");
    return;
  }
  finish(fd, "ok\n");
  logInfo("APP", "read",
          request->uri ? "Activation with " + uriSummary(*request->uri) : std::string("Activation"));
  handler_(*request);
}

void InstanceServer::finish(int fd, const char *answer) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  if (answer) (void)!send(fd, answer, strlen(answer), MSG_NOSIGNAL);
  it->second.notifier.reset();
  close(fd);
  clients_.erase(it);
}
