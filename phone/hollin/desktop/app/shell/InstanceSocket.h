#pragma once
// One user interface per user: the running one listens on "ui.sock" in the
// private run-time folder, and `quorvane-u --activate [URI]` (a second
// start, handed over by the supervisor) asks it to come to the front. The
// protocol is one line of at most 4 KiB, "activate" or "activate<TAB><uri>",
// answered "ok"; anything else, or a caller of another uid, is refused.

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// "<private run-time folder>/ui.sock"; empty when there is no such folder.
std::string instanceSocketPath();

// The client: connects (retrying for up to 5 s), sends the line and waits
// for "ok". The program's exit status: 0 on "ok", else 1.
int runActivateClient(const std::string &socketPath, const std::optional<std::string> &uri);

// What a request line asks for: nothing when it is refused.
struct ActivateRequest {
  std::optional<std::string> uri;
};
// The line without its newline; the limit counts the newline too.
std::optional<ActivateRequest> parseActivateLine(const std::string &line);
constexpr size_t maxActivateLine = 4096;

class InstanceServer : public QObject {
 public:
  using Handler = std::function<void(const ActivateRequest &)>;
  explicit InstanceServer(Handler handler);
  ~InstanceServer() override;
  // Binds the path; a socket file left there is removed only when nothing
  // answers on it. False when another instance listens or binding fails.
  bool listen(const std::string &socketPath);

 private:
  struct Client {
    int fd;
    std::string line;
    std::unique_ptr<QSocketNotifier> notifier;
    qint64 started;
  };
  void accept();
  void read(int fd);
  void finish(int fd, const char *answer);
  Handler handler_;
  int fd_ = -1;
  std::string path_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::map<int, Client> clients_;
};
