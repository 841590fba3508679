#pragma once
// The running interface's side of the one interface per user: it listens
// on "ui.sock" and refuses anything but one line of "activate", and callers
// of another uid.

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/activate/ActivateClient.h"

// What a request line asks for: nothing when it is refused.
struct ActivateRequest {
  std::optional<std::string> uri;
};
// The line without its newline; the limit counts the newline too.
std::optional<ActivateRequest> parseActivateLine(const std::string &line);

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
