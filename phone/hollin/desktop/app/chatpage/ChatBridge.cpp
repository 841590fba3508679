#include "phone/hollin/desktop/app/chatpage/ChatBridge.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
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

// Page values by kind, read by the interface's one typed reading; a value
// of another kind, or too large, is absent. Integers are the page's safe
// ones, which a double holds exactly.
constexpr int64_t maxPageInteger = int64_t{1} << 53;

std::optional<QString> text(const JsonObject &body, const char *key, qsizetype max = 64 * 1024) {
  std::optional<std::string> v = jsonText(body.find(key));
  if (!v) return std::nullopt;
  QString s = QString::fromStdString(*v);
  if (s.size() > max) return std::nullopt;
  return s;
}
std::optional<int64_t> integer(const JsonObject &body, const char *key) {
  std::optional<int64_t> v = jsonInt64(body.find(key));
  if (!v || *v > maxPageInteger || *v < -maxPageInteger) return std::nullopt;
  return v;
}
std::optional<uint32_t> messageIndex(const JsonObject &body, const char *key) { return jsonUInt32(body.find(key)); }
std::optional<uint64_t> readIndex(const JsonObject &body, const char *key) {
  std::optional<uint64_t> v = jsonUInt64(body.find(key));
  if (!v || *v > uint64_t(maxPageInteger)) return std::nullopt;
  return v;
}

// A promise's answer: the result (JSON text), or what the page is told.
struct Outcome {
  std::optional<QString> result;
  std::optional<JSError> error;
};

Outcome failed(JSError::ErrorType type, const char *info) { return {std::nullopt, JSError{type, info}}; }

// The required keys of one request, read in order; the first that is
// missing or of another kind is the one the page is told of.
class PageKeys {
 public:
  explicit PageKeys(const JsonObject &body) : body_(body) {}
  QString text(const char *key, const char *info, qsizetype max = 64 * 1024) {
    return need(::text(body_, key, max), info);
  }
  int64_t integer(const char *key, const char *info) { return need(::integer(body_, key), info); }
  std::string promiseId() const { return jsonText(body_.find("promise_id")).value_or(""); }
  const std::optional<JSError> &error() const { return error_; }

 private:
  template <class T>
  T need(std::optional<T> value, const char *info) {
    if (!value && !error_) error_ = JSError{JSError::ErrorType::missing, info};
    return value.value_or(T{});
  }
  const JsonObject &body_;
  std::optional<JSError> error_;
};

using Work = std::function<Outcome(const JsonObject &)>;

// The core's reply as the page takes it, once every key was read.
Outcome coreReply(const PageKeys &keys, const std::function<std::optional<std::string>()> &request) {
  if (keys.error()) return {std::nullopt, keys.error()};
  std::optional<std::string> reply = request();
  if (!reply) return failed(JSError::ErrorType::parsing, "into string");
  return {QString::fromStdString(*reply), std::nullopt};
}

Outcome imMessages(const JsonObject &b) {
  PageKeys k(b);
  const std::string conv = k.text("convId", "convid").toStdString();
  const int64_t start = k.integer("start", "start");
  const int64_t count = k.integer("count", "count");
  return coreReply(k, [&] {
    return IMMessagesRequest(conv, start, count, k.promiseId()).getRawResponseString();
  });
}
Outcome imMessagesDirty(const JsonObject &b) {
  PageKeys k(b);
  const std::string conv = k.text("convId", "convid").toStdString();
  const int64_t sequence = k.integer("sequence", "sequence");
  const int64_t start = k.integer("start", "start");
  const int64_t count = k.integer("count", "count");
  return coreReply(k, [&] {
    return IMMessagesDirtyRequest(conv, sequence, start, count, k.promiseId()).getRawResponseString();
  });
}
// The entry's avatar with the colour and initials the widgets draw for it,
// so that the page shows no black disc where the service gave none.
void setShownAvatar(JsonObject &entry, const Avatar &shown) {
  const JsonValue *given = entry.find("avatar");
  JsonObject avatar = given && given->object() ? *given->object() : JsonObject();
  avatar.set("type", shown.type());
  avatar.set("colour", shown.colour());
  avatar.set("initials", shown.initials());
  entry.set("avatar", std::move(avatar));
}

// The reply with its avatars as shown; a reply that does not read is left
// to the page, which reports it.
std::optional<std::string> withShownAvatars(std::optional<std::string> reply,
                                            const std::function<void(JsonObject &)> &fill) {
  std::optional<JsonObject> body = reply ? jsonDataToDictionary(*reply, "page avatars") : std::nullopt;
  if (!body) return reply;
  fill(*body);
  std::optional<std::string> out = dataToJson(*body);
  return out ? out : reply;
}

Outcome imDetail(const JsonObject &b) {
  PageKeys k(b);
  const std::string conv = k.text("convId", "convid").toStdString();
  return coreReply(k, [&] {
    return withShownAvatars(ImDetailRequest(conv, k.promiseId()).getRawResponseString(), [&](JsonObject &body) {
      std::string why;
      std::optional<IMDetail> detail = IMDetail::decode(body, &why);
      if (detail) setShownAvatar(body, *shownAvatar(conv, detail));
    });
  });
}
Outcome imMembers(const JsonObject &b) {
  PageKeys k(b);
  const std::string conv = k.text("convId", "convid").toStdString();
  const int64_t changeSeq = k.integer("changeSeq", "changeSeq");
  const int64_t start = k.integer("start", "start");
  const int64_t count = k.integer("count", "count");
  return coreReply(k, [&] {
    return withShownAvatars(
        ImMembersRequest(conv, start, count, changeSeq, k.promiseId()).getRawResponseString(), [](JsonObject &body) {
          const JsonValue *results = body.find("results");
          if (!results || !results->array()) return;
          JsonArray rows = *results->array();
          std::string why;
          for (JsonValue &row : rows) {
            if (!row.object()) continue;
            std::optional<IMMembers::IMMember> m = IMMembers::IMMember::decode(*row.object(), &why);
            if (!m) continue;
            JsonObject entry = row.takeObject();
            setShownAvatar(entry, *Avatar::orIdentity(m->avatar, m->userUid, m->name));
            row = JsonValue(std::move(entry));
          }
          body.set("results", std::move(rows));
        });
  });
}
Outcome imAvatars(const JsonObject &b) {
  PageKeys k(b);
  const int64_t changeSeq = k.integer("change_seq", "changeSeq");
  const int64_t start = k.integer("start", "start");
  const int64_t count = k.integer("count", "count");
  return coreReply(
      k, [&] { return ImAvatarsRequest(changeSeq, start, count, k.promiseId()).getRawResponseString(); });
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

// The sentence of an interstice from the page's Base64 member list and
// message; none (logged) when the page sent JSON that does not read.
std::optional<Outcome> formatMessage(const JsonObject &b, ChatBridgeHost &host) {
  PageKeys k(b);
  const QString members = k.text("members", "members", ChatBridge::maxText);
  const QString message = k.text("message", "message", ChatBridge::maxText);
  if (k.error()) return Outcome{std::nullopt, k.error()};
  std::optional<QByteArray> membersData = ChatBridge::strictBase64(members);
  if (!membersData) return failed(JSError::ErrorType::decoding, "members");
  std::optional<QByteArray> messageData = ChatBridge::strictBase64(message);
  if (!messageData) return failed(JSError::ErrorType::decoding, "message");
  JsonValue membersJson, messageJson;
  std::string why;
  if (!parseJson(membersData->toStdString(), false, &membersJson, &why) ||
      !parseJson(messageData->toStdString(), false, &messageJson, &why)) {
    host.log(Logger::Status::error, "handleWKMessage(for:body:)", "Couldn't serialise members/message data. " + why);
    return std::nullopt;
  }
  if (!messageJson.object()) return std::nullopt;
  std::vector<IMMembers::IMMember> list;
  if (!membersJson.array()) return failed(JSError::ErrorType::decoding, "members");
  for (const JsonValue &m : *membersJson.array()) {
    std::optional<IMMembers::IMMember> member = memberOf(m);
    if (!member) return failed(JSError::ErrorType::decoding, "members");
    list.push_back(std::move(*member));
  }
  std::optional<IMMessages::IMMessage> decoded = IMMessages::IMMessage::decode(*messageJson.object(), &why);
  if (!decoded) return failed(JSError::ErrorType::decoding, "message");
  const QString sentence = InterstitialRenderer::render(decoded->intersticePayload.get(), list);
  return Outcome{QString::fromUtf8(QJsonDocument(QJsonArray{sentence}).toJson(QJsonDocument::Compact)), std::nullopt};
}

void promiseMessage(const QString &type, const Promise &p, const JsonObject &b, ChatBridgeHost &host) {
  std::optional<QString> id = text(b, "promise_id", 256);
  if (!id) return;
  BridgeAnswer a{*id, p.label, p.failure, std::nullopt, {}};
  static const std::map<QString, Work> work = {{"IMMessages", imMessages}, {"IMMessagesDirty", imMessagesDirty},
                                               {"IMDetail", imDetail},     {"IMMembers", imMembers},
                                               {"IMAvatars", imAvatars}};
  std::optional<Outcome> outcome;
  // Nothing here raises on the page's values; this only keeps an
  // unforeseen failure (memory) from ending the request queue.
  try {
    if (auto w = work.find(type); w != work.end()) {
      outcome = w->second(b);
    } else if (type == "l10nLookup") {
      PageKeys k(b);
      const QString key = k.text("key", "key");
      outcome = k.error() ? Outcome{std::nullopt, k.error()} : Outcome{jsonString(l10n::localized(key)), std::nullopt};
    } else {  // l10nFormatMessage
      outcome = formatMessage(b, host);
    }
  } catch (const std::exception &) {
    host.log(Logger::Status::error, "handleWKMessage(for:body:)", "Unknown error caught when handling WKMessages");
    return;
  }
  if (!outcome) return;
  a.resultJson = std::move(outcome->result);
  if (outcome->error) a.error = QString(p.label) + outcome->error->text();
  host.answer(std::move(a));
}

template <class Command>
void transfer(const QString &type, const JsonObject &b, ChatBridgeHost &host) {
  std::optional<uint32_t> index = messageIndex(b, "message_index");
  std::optional<QString> conv = text(b, "convId", 256);
  if (!index || !conv) return;
  host.log(Logger::Status::info, "handleWKMessage(for:body:)",
           "Got " + type.toStdString() + " with message: " + std::to_string(*index) + "@" + conv->toStdString());
  Command(conv->toStdString(), *index).send();
}

void attachmentOpen(const JsonObject &b, ChatBridgeHost &host) {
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
  std::optional<QString> file = host.files().openableAttachment(path, *conv, *index, &why);
  if (!file) {
    host.log(Logger::Status::error, "handleWKMessage(for:body:)",
             "Refused to open " + ChatBridge::pageLogText(*sent) + ": " + why.toStdString());
    return;
  }
  if (!host.links().openCheckedFile(*file))
    host.log(Logger::Status::error, "handleWKMessage(for:body:)",
             "Failed to open file at path: " + ChatBridge::pageLogText(*sent));
}

}  // namespace

namespace {

// The body as the web channel gave it, written out and read again by the
// reader every reply of the core goes through.
JsonObject pageBody(const QJsonObject &given, ChatBridgeHost &host) {
  JsonValue body;
  std::string why;
  if (!parseJson(QJsonDocument(given).toJson(QJsonDocument::Compact).toStdString(), false, &body, &why)) {
    host.log(Logger::Status::error, "handleWKMessage(for:body:)", "Couldn't read the page's message: " + why);
    return {};
  }
  return body.takeObject();
}

}  // namespace

void ChatBridge::handle(const QString &type, const QJsonObject &given, ChatBridgeHost &host) {
  const JsonObject b = pageBody(given, host);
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
    const QJsonValue payload = given.value("payload");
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
