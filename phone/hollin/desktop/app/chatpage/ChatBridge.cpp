#include "phone/hollin/desktop/app/chatpage/ChatBridge.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"
#include "phone/hollin/desktop/app/chatpage/InterstitialRenderer.h"
#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/replies/Requests.h"

namespace {

struct JSError {
  enum class ErrorType { missing, parsing, decoding };
  ErrorType type;
  QString info;
  QString text() const {
    static const char *const raw[] = {"Missing parameter", "Couldn't parse", "Couldn't decode"};
    return QString(raw[static_cast<int>(type)]) + " " + info;
  }
};

struct Promise {
  const char *label;
  const char *failure;
};

const std::map<QString, Promise> &promises() {
  static const std::map<QString, Promise> p = {
      {"IMMessages", {"IMMessages - ", "ERROR im_messages: "}},
      {"IMMessagesDirty", {"IMMessagesDirty - ", "ERROR im_messages_dirty: "}},
      {"IMDetail", {"IMDetail - ", "ERROR im_detail: "}},
      {"IMMembers", {"IMMembers- ", "ERROR im_members: "}},
      {"IMAvatars", {"IMAvatars - ", "ERROR im_avatars: "}},
      {"l10nLookup", {"l10nLookup - ", "ERROR l10nLookup: "}},
      {"l10nFormatMessage", {"l10nFormatMessage - ", "ERROR l10nFormatMessage: "}},
  };
  return p;
}

// Page values by kind; a value of another kind, or too large, is absent.
std::optional<QString> text(const QJsonObject &body, const char *key, qsizetype max = 64 * 1024) {
  const QJsonValue v = body.value(QLatin1String(key));
  if (!v.isString()) return std::nullopt;
  QString s = v.toString();
  if (s.size() > max) return std::nullopt;
  return s;
}

// Integral numbers exactly representable in a double's mantissa.
std::optional<double> integral(const QJsonObject &body, const char *key) {
  const QJsonValue v = body.value(QLatin1String(key));
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0) return std::nullopt;
  return d;
}
std::optional<int64_t> integer(const QJsonObject &body, const char *key) {
  std::optional<double> d = integral(body, key);
  return d ? std::optional<int64_t>(static_cast<int64_t>(*d)) : std::nullopt;
}
std::optional<uint32_t> messageIndex(const QJsonObject &body, const char *key) {
  std::optional<double> d = integral(body, key);
  if (!d || *d < 0 || *d > 4294967295.0) return std::nullopt;
  return static_cast<uint32_t>(*d);
}
std::optional<uint64_t> readIndex(const QJsonObject &body, const char *key) {
  std::optional<double> d = integral(body, key);
  if (!d || *d < 0) return std::nullopt;
  return static_cast<uint64_t>(*d);
}

class Failure {
 public:
  explicit Failure(JSError e) : error(std::move(e)) {}
  JSError error;
};

template <class T>
T need(std::optional<T> value, const char *info) {
  if (!value) throw Failure({JSError::ErrorType::missing, info});
  return *value;
}

using Work = std::function<QString(const QJsonObject &)>;

QString coreReply(const std::optional<std::string> &reply) {
  if (!reply) throw Failure({JSError::ErrorType::parsing, "into string"});
  return QString::fromStdString(*reply);
}

QString imMessages(const QJsonObject &b) {
  QString conv = need(text(b, "convId"), "convid");
  int64_t start = need(integer(b, "start"), "start");
  int64_t count = need(integer(b, "count"), "count");
  return coreReply(IMMessagesRequest(conv.toStdString(), start, count, b.value("promise_id").toString().toStdString())
                       .getRawResponseString());
}
QString imMessagesDirty(const QJsonObject &b) {
  QString conv = need(text(b, "convId"), "convid");
  int64_t sequence = need(integer(b, "sequence"), "sequence");
  int64_t start = need(integer(b, "start"), "start");
  int64_t count = need(integer(b, "count"), "count");
  return coreReply(IMMessagesDirtyRequest(conv.toStdString(), sequence, start, count,
                                          b.value("promise_id").toString().toStdString())
                       .getRawResponseString());
}
QString imDetail(const QJsonObject &b) {
  QString conv = need(text(b, "convId"), "convid");
  return coreReply(
      ImDetailRequest(conv.toStdString(), b.value("promise_id").toString().toStdString()).getRawResponseString());
}
QString imMembers(const QJsonObject &b) {
  QString conv = need(text(b, "convId"), "convid");
  int64_t changeSeq = need(integer(b, "changeSeq"), "changeSeq");
  int64_t start = need(integer(b, "start"), "start");
  int64_t count = need(integer(b, "count"), "count");
  return coreReply(ImMembersRequest(conv.toStdString(), start, count, changeSeq,
                                    b.value("promise_id").toString().toStdString())
                       .getRawResponseString());
}
QString imAvatars(const QJsonObject &b) {
  int64_t changeSeq = need(integer(b, "change_seq"), "changeSeq");
  int64_t start = need(integer(b, "start"), "start");
  int64_t count = need(integer(b, "count"), "count");
  return coreReply(
      ImAvatarsRequest(changeSeq, start, count, b.value("promise_id").toString().toStdString()).getRawResponseString());
}

// A JSON text the page reads as one string.
QString jsonString(const QString &s) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

std::optional<IMMembers::IMMember> memberOf(const JsonValue &v) {
  const JsonObject *o = v.object();
  if (!o) return std::nullopt;
  std::optional<int64_t> index = jsonInt64(o->find("index"));
  std::optional<std::string> name = jsonText(o->find("name"));
  std::optional<uint32_t> flags = jsonUInt32(o->find("flags"));
  if (!index || !name || !flags) return std::nullopt;
  IMMembers::IMMember m;
  m.index = *index;
  m.name = *name;
  m.email = jsonText(o->find("email")).value_or("");
  m.flags = *flags;
  m.avatar = blankAvatar();
  return m;
}

}  // namespace

std::optional<QString> ChatBridge::typeOf(const QJsonValue &body) {
  if (!body.isObject()) return std::nullopt;
  const QJsonValue type = body.toObject().value("type");
  if (!type.isString() || type.toString().size() > 64) return std::nullopt;
  return type.toString();
}

std::string ChatBridge::pageLogText(const QString &text) {
  QString out;
  for (QChar c : text.left(maxLogText)) {
    const ushort u = c.unicode();
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == 0x2028 || u == 0x2029 || u == 0x202E ||
        u == 0x202D || u == 0x202A || u == 0x202B || u == 0x202C)
      out += QString("\\u%1").arg(u, 4, 16, QChar('0'));
    else
      out += c;
  }
  if (text.size() > maxLogText) out += "…";
  return out.toStdString();
}

std::optional<QByteArray> ChatBridge::strictBase64(const QString &text) {
  QByteArray::FromBase64Result r =
      QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  for (QChar c : text)
    if (c.unicode() > 0x7F) return std::nullopt;
  if (!r || text.size() % 4 != 0) return std::nullopt;
  return *r;
}

namespace {

void promiseMessage(const QString &type, const Promise &p, const QJsonObject &b, ChatBridgeHost &host) {
  std::optional<QString> id = text(b, "promise_id", 256);
  if (!id) return;
  BridgeAnswer a{*id, p.label, p.failure, std::nullopt, {}};
  static const std::map<QString, Work> work = {{"IMMessages", imMessages}, {"IMMessagesDirty", imMessagesDirty},
                                               {"IMDetail", imDetail},     {"IMMembers", imMembers},
                                               {"IMAvatars", imAvatars}};
  try {
    if (auto w = work.find(type); w != work.end()) {
      a.resultJson = w->second(b);
    } else if (type == "l10nLookup") {
      QString key = need(text(b, "key"), "key");
      a.resultJson = jsonString(l10n::localized(key));
    } else {  // l10nFormatMessage
      QString members = need(text(b, "members", ChatBridge::maxText), "members");
      QString message = need(text(b, "message", ChatBridge::maxText), "message");
      std::optional<QByteArray> membersData = ChatBridge::strictBase64(members);
      if (!membersData) throw Failure({JSError::ErrorType::decoding, "members"});
      std::optional<QByteArray> messageData = ChatBridge::strictBase64(message);
      if (!messageData) throw Failure({JSError::ErrorType::decoding, "message"});
      JsonValue membersJson, messageJson;
      std::string why;
      if (!parseJson(membersData->toStdString(), false, &membersJson, &why) ||
          !parseJson(messageData->toStdString(), false, &messageJson, &why)) {
        host.log(Logger::Status::error, "handleWKMessage(for:body:)", "Couldn't serialise members/message data. " + why);
        return;
      }
      if (!messageJson.object()) return;
      std::vector<IMMembers::IMMember> list;
      if (!membersJson.array()) throw Failure({JSError::ErrorType::decoding, "members"});
      for (const JsonValue &m : *membersJson.array()) {
        std::optional<IMMembers::IMMember> member = memberOf(m);
        if (!member) throw Failure({JSError::ErrorType::decoding, "members"});
        list.push_back(std::move(*member));
      }
      std::optional<IMMessages::IMMessage> decoded = IMMessages::IMMessage::decode(*messageJson.object(), &why);
      if (!decoded) throw Failure({JSError::ErrorType::decoding, "message"});
      const QString sentence = InterstitialRenderer::render(decoded->intersticePayload.get(), list);
      a.resultJson = QString::fromUtf8(QJsonDocument(QJsonArray{sentence}).toJson(QJsonDocument::Compact));
    }
  } catch (const Failure &f) {
    a.error = QString(p.label) + f.error.text();
  } catch (const std::exception &) {
    host.log(Logger::Status::error, "handleWKMessage(for:body:)", "Unknown error caught when handling WKMessages");
    return;
  }
  host.answer(std::move(a));
}

template <class Command>
void transfer(const QString &type, const QJsonObject &b, ChatBridgeHost &host) {
  std::optional<uint32_t> index = messageIndex(b, "message_index");
  std::optional<QString> conv = text(b, "convId", 256);
  if (!index || !conv) return;
  host.log(Logger::Status::info, "handleWKMessage(for:body:)",
           "Got " + type.toStdString() + " with message: " + std::to_string(*index) + "@" + conv->toStdString());
  Command(conv->toStdString(), *index).send();
}

void attachmentOpen(const QJsonObject &b, ChatBridgeHost &host) {
  std::optional<QString> sent = text(b, "path", 8192);
  std::optional<uint32_t> index = messageIndex(b, "message_index");
  std::optional<QString> conv = text(b, "convId", 256);
  if (!sent || !index || !conv) return;
  QString path = *sent;
  path.remove("file://");
  if (!QFileInfo::exists(path)) {
    host.log(Logger::Status::error, "handleWKMessage(for:body:)",
             "File does not exist at path: " + ChatBridge::pageLogText(*sent));
    AttachmentFileNotFoundCommand(conv->toStdString(), *index).send();
    return;
  }
  QString why;
  std::optional<QString> file = ChatFiles::openableAttachment(path, *conv, *index, &why);
  if (!file) {
    host.log(Logger::Status::error, "handleWKMessage(for:body:)",
             "Refused to open " + ChatBridge::pageLogText(*sent) + ": " + why.toStdString());
    return;
  }
  if (!UrlOpener::openCheckedFile(*file))
    host.log(Logger::Status::error, "handleWKMessage(for:body:)",
             "Failed to open file at path: " + ChatBridge::pageLogText(*sent));
}

}  // namespace

void ChatBridge::handle(const QString &type, const QJsonObject &b, ChatBridgeHost &host) {
  if (auto p = promises().find(type); p != promises().end()) return promiseMessage(type, p->second, b, host);
  const char *fn = "handleWKMessage(for:body:)";
  if (type == "IMMessagesOlder") {
    std::optional<QString> conv = text(b, "convId", 256);
    if (conv) FetchOlderMessagesCommand(conv->toStdString()).sendAsync(DispatchQos::userInitiated);
  } else if (type == "avatarNotFound") {
    if (std::optional<QString> target = text(b, "target_id", 1024))
      AvatarNotFoundCommand(target->toStdString()).sendAsync(DispatchQos::userInitiated);
  } else if (type == "dialVoicemail") {
    host.log(Logger::Status::info, fn, "Got dialVoicemail");
    host.callVoicemail();
  } else if (type == "attachmentDownload") {
    transfer<AttachmentDownloadCommand>(type, b, host);
  } else if (type == "attachmentDownloadCancel") {
    transfer<AttachmentDownloadCancelCommand>(type, b, host);
  } else if (type == "attachmentUploadCancel") {
    transfer<AttachmentUploadCancelCommand>(type, b, host);
  } else if (type == "attachmentUploadRetry") {
    transfer<AttachmentUploadRetryCommand>(type, b, host);
  } else if (type == "attachmentFileNotFound") {
    transfer<AttachmentFileNotFoundCommand>(type, b, host);
  } else if (type == "attachmentOpen") {
    attachmentOpen(b, host);
  } else if (type == "showAttachmentError") {
    const QJsonValue payload = b.value("payload");
    std::optional<uint32_t> index = messageIndex(b, "message_index");
    std::optional<QString> conv = text(b, "convId", 256);
    if (!payload.isObject() || !index || !conv) return;
    host.log(Logger::Status::info, fn, "Got showAttachmentError");
    host.showAttachmentError(payload.toObject(), *index, *conv);
  } else if (type == "setReadIndex") {
    std::optional<QString> conv = text(b, "convId", 256);
    std::optional<uint64_t> index = readIndex(b, "index");
    if (conv && index) SetReadIndexCommand(conv->toStdString(), *index).send();
  } else if (type == "contextMenuContext") {
    std::optional<QString> menu = text(b, "menu_type", 64);
    std::optional<QString> path = text(b, "path", 8192);
    if (menu && path) host.addContextMenuContext(*menu, QString(*path).remove("file://"));
  } else if (type == "log") {
    if (std::optional<QString> m = text(b, "message", maxText)) host.log(Logger::Status::info, fn, "(JS) " + pageLogText(*m));
  } else if (type == "ocr") {
    std::optional<QString> reason = text(b, "reason");
    const std::string why = "JS: " + (reason ? pageLogText(*reason) : std::string("Couldn't read reason supplied"));
#ifndef NDEBUG
    host.log(Logger::Status::error, fn, why);
    Logger::shared().flush();
    qFatal("%s", why.c_str());
#else
    host.log(Logger::Status::error, fn, "Ignored a crash request: " + why);
#endif
  } else if (type == "reload") {
    // The page's own report that it could not take an answer comes this way.
    std::optional<QString> failed = text(b, "promise_id", 256);
    std::optional<QString> error = text(b, "error", 4096);
    if (failed && error) {
      host.answerFailed(*failed, pageLogText(*error));
      return;
    }
    host.log(Logger::Status::info, fn, "Got asked to reload script");
    host.reloadPage();
  }
}

bool ChatBridge::waitsForTheCore(const QString &type) {
  static const std::set<QString> atOnce = {"l10nLookup",     "l10nFormatMessage",  "IMMessagesOlder",
                                           "avatarNotFound", "contextMenuContext", "showAttachmentError",
                                           "dialVoicemail",  "log"};
  return atOnce.count(type) == 0;
}
