#pragma once
// The chat page's messages to the application and their answers, apart from
// the web engine: the envelope, the key checks, the core requests and the
// promise answers. Every value from the page is checked for kind and size;
// answers leave as JSON data, never as script text.

#include <QJsonValue>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

// One answer to a page promise: a result (JSON text) or an error text.
struct BridgeAnswer {
  QString promiseId;
  QString label;    // the request's error-text label
  QString failure;  // the log prefix when the page cannot take the answer
  std::optional<QString> resultJson;
  QString error;  // label and error text, for a rejection
};

// What the attachment error dialog takes from the page's payload.
struct AttachmentErrorPayload {
  std::optional<uint32_t> state;  // none: not a whole number of 32 bits
  // The metadata's "filesize" and the payload's "max_file_size", in bytes.
  std::optional<uint64_t> fileSize, maxFileSize;
};

// What the bridge needs of the page's owner. Called on the request queue,
// or on the GUI thread for a message that does not wait for the core.
class ChatBridgeHost {
 public:
  virtual ~ChatBridgeHost() = default;
  virtual void answer(BridgeAnswer answer) = 0;
  virtual void reloadPage() = 0;
  // The page failed on the answer to that promise: log and reload.
  virtual void answerFailed(const QString &promiseId, const std::string &error) = 0;
  virtual void addContextMenuContext(const QString &type, const QString &path) = 0;
  virtual void showAttachmentError(const AttachmentErrorPayload &payload, uint32_t index, const QString &convId) = 0;
  // The user asked for voicemail: the call goes the way every call goes.
  virtual void callVoicemail() = 0;
  // One line of the owner's log, with its name in front.
  virtual void log(Logger::Status level, std::string_view function, const std::string &message) = 0;
  // Where the page's files open.
  virtual const UrlOpener &links() const = 0;
  // Which files the page may reach.
  virtual const ChatFiles &files() const = 0;
};

namespace ChatBridge {
// The longest text a page value may be (Base64 member lists included).
constexpr qsizetype maxText = 4 * 1024 * 1024;
constexpr qsizetype maxLogText = 1024;

// One message of the page, read in place. The tree is shared: a message
// that waits for the core is handled on the request queue.
struct PageMessage {
  QString type;
  std::shared_ptr<const JsonDocument> document;
  JsonObjectView body() const { return document->root().object(); }
};
// The body as the web channel gave it, written out and read by the reader
// every reply of the core goes through; none for a body that is not an
// object with a text type, and for one that does not read (logged).
std::optional<PageMessage> read(const QJsonValue &posted, ChatBridgeHost &host);
// Handles one message other than "init" (on the request queue where it
// waits for the core).
void handle(const PageMessage &message, ChatBridgeHost &host);
// Whether handling the message waits for the core's answer. The others
// are answered from the application's own texts, or hand their command to
// a queue of its own, and need no hop to a worker.
bool waitsForTheCore(const QString &type);
// The log form of a page's text: control characters escaped, cut at 1 KiB.
std::string pageLogText(const QString &text);
// Base64 that refuses any character outside the alphabet and bad padding.
std::optional<QByteArray> strictBase64(const QString &text);
}  // namespace ChatBridge
