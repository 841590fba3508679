/*
 * Takes the JSON messages the chat page posts and turns each into work for the core or for the
 * host. read() parses a posted value into a PageMessage that owns its document, and handle() then
 * picks the branch by the message's type. Types in the promise table go through promiseMessage,
 * where a worker reads its keys with PageKeys and yields an Outcome that is handed to host.answer
 * under the page's promise id. The other types send a command or call the host, and in most of
 * them a missing or ill-typed key means the message is dropped without a word. waitsForTheCore
 * sorts types by whether handling them may block. The state kept here is constant tables;
 * everything else travels in the arguments.
 */
#include "phone/hollin/desktop/app/chatpage/ChatBridge.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <map>
#include <set>

#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"
#include "phone/hollin/desktop/app/chatpage/InterstitialRenderer.h"
#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/replies/Requests.h"

namespace {

// Why a request could not be answered, in the words the page receives. info names the key or the
// thing that failed, so {missing, "convid"} reads "Missing parameter convid".
struct JSError {
  enum class ErrorType { missing, parsing, decoding };
  ErrorType type;
  QString info;
  QString text() const {
    // Indexed by the enum's value, so these texts must keep the order of ErrorType; a new
    // enumerator needs its text at the same place.
    static const char *const raw[] = {"Missing parameter", "Couldn't parse", "Couldn't decode"};
    return QString(raw[static_cast<int>(type)]) + " " + info;
  }
};

// Fixed texts for one promise type. label goes in front of an error's text, as in "IMMessages -
// Missing parameter convid"; both texts are also passed to the host with the answer.
struct Promise {
  const char *label;
  const char *failure;
};

// Being in this table is what makes handle() treat a type as a promise. A new entry also needs a
// worker or a branch in promiseMessage, since a type with neither ends up in formatMessage.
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

// The limit counts UTF-16 units after conversion, not bytes of the JSON, and an overlong string is
// refused rather than cut, so a caller can't act on half an id or path.
std::optional<QString> text(JsonObjectView body, const char *key, qsizetype max = 64 * 1024) {
  std::optional<std::string_view> v = body.find(key).string();
  if (!v) return std::nullopt;
  QString s = QString::fromUtf8(v->data(), static_cast<qsizetype>(v->size()));
  if (s.size() > max) return std::nullopt;
  return s;
}
std::optional<int64_t> integer(JsonObjectView body, const char *key) {
  std::optional<int64_t> v = jsonInt64(body.find(key));
  // Both ends of the range are allowed: 9007199254740992 passes and 9007199254740993 counts as
  // absent, as does the same pair below zero.
  if (!v || *v > maxPageInteger || *v < -maxPageInteger) return std::nullopt;
  return v;
}
// Needs no check against maxPageInteger, because any 32-bit value lies far below it.
std::optional<uint32_t> messageIndex(JsonObjectView body, const char *key) { return jsonUInt32(body.find(key)); }
std::optional<uint64_t> readIndex(JsonObjectView body, const char *key) {
  std::optional<uint64_t> v = jsonUInt64(body.find(key));
  // The cast is needed because maxPageInteger is signed while the index is not; there is no lower
  // bound to test on an unsigned value.
  if (!v || *v > uint64_t(maxPageInteger)) return std::nullopt;
  return v;
}

// A promise's answer: the result (JSON text), or what the page is told.
struct Outcome {
  // Each Outcome built here fills one of the two fields and leaves the other empty; promiseMessage
  // relies on that when it copies them into the answer.
  std::optional<QString> result;
  std::optional<JSError> error;
};

// Outcome with an error and no result. A worker that returns this still gets an answer sent,
// unlike one that returns no Outcome at all.
Outcome failed(JSError::ErrorType type, const char *info) { return {std::nullopt, JSError{type, info}}; }

// The required keys of one request, read in order; the first that is
// missing or of another kind is the one the page is told of.
class PageKeys {
 public:
  explicit PageKeys(JsonObjectView body) : body_(body) {}
  // info is the name the page is told, which may differ from the key that is read: "convId" is
  // reported as "convid".
  QString text(const char *key, const char *info, qsizetype max = 64 * 1024) {
    return need(::text(body_, key, max), info);
  }
  int64_t integer(const char *key, const char *info) { return need(::integer(body_, key), info); }
  // Does not record an error when the id is absent, as promiseMessage has already refused a
  // message without a readable one before a worker runs.
  std::string promiseId() const { return jsonText(body_.find("promise_id")).value_or(""); }
  const std::optional<JSError> &error() const { return error_; }

 private:
  template <class T>
  T need(std::optional<T> value, const char *info) {
    // Only the first failure is kept. With both start and count missing, the page hears of start,
    // so the order in which a worker reads its keys decides the message.
    if (!value && !error_) error_ = JSError{JSError::ErrorType::missing, info};
    // A placeholder (0 or an empty string) lets the worker go on reading without a test after each
    // key. The value must not be used until error() has been checked, which coreReply does for the
    // core requests.
    return value.value_or(T{});
  }
  JsonObjectView body_;
  std::optional<JSError> error_;
};

using Work = std::function<Outcome(JsonObjectView)>;

// The core's reply as the page takes it, once every key was read.
Outcome coreReply(const PageKeys &keys, const std::function<std::optional<std::string>()> &request) {
  // The request is run only after this test, so the core never sees the placeholder values that
  // PageKeys returns for missing keys.
  if (keys.error()) return {std::nullopt, keys.error()};
  std::optional<std::string> reply = request();
  // No reply from the core becomes an error the page is told of, "Couldn't parse into string", so
  // its promise is still settled.
  if (!reply) return failed(JSError::ErrorType::parsing, "into string");
  return {QString::fromStdString(*reply), std::nullopt};
}

Outcome imMessages(JsonObjectView b) {
  PageKeys k(b);
  const std::string conv = k.text("convId", "convid").toStdString();
  const int64_t start = k.integer("start", "start");
  const int64_t count = k.integer("count", "count");
  return coreReply(k, [&] {
    return IMMessagesRequest(conv, start, count, k.promiseId()).getRawResponseString();
  });
}
Outcome imMessagesDirty(JsonObjectView b) {
  PageKeys k(b);
  const std::string conv = k.text("convId", "convid").toStdString();
  // Read between convId and start, which fixes its place in the order of reported errors.
  const int64_t sequence = k.integer("sequence", "sequence");
  const int64_t start = k.integer("start", "start");
  const int64_t count = k.integer("count", "count");
  return coreReply(k, [&] {
    return IMMessagesDirtyRequest(conv, sequence, start, count, k.promiseId()).getRawResponseString();
  });
}
// The entry's avatar (given, as the service sent it) with the colour and
// initials the widgets draw for it, so that the page shows no black disc
// where the service gave none.
void setShownAvatar(JsonObjectWriter &entry, JsonView given, const Avatar &shown) {
  JsonBuilder avatar;
  // The service's own fields are copied first and the three shown ones set after them, so the code
  // depends on a later set of a key taking the place of the earlier one. Swapping the steps would
  // let the service's values win.
  for (JsonMember m : given.object()) avatar.set(m.key, m.value);
  avatar.set("type", shown.type());
  avatar.set("colour", shown.colour());
  avatar.set("initials", shown.initials());
  entry.set("avatar", avatar);
}

// The reply with its avatars as shown; a reply that does not read as an
// object (the reader takes nothing else) is left to the page as it came,
// which reports it. fill reads the reply in place and sets the avatars in
// the copy that is written out.
std::optional<std::string> withShownAvatars(std::optional<std::string> reply,
                                            const std::function<void(JsonObjectView, JsonBuilder &)> &fill) {
  // The views used below point into this document, so it has to stay alive until the copy has been
  // written out. With no reply there is nothing to read, and the empty value goes back to
  // coreReply, which reports it.
  std::optional<JsonDocument> read = reply ? jsonDataToDocument(*reply, "page avatars") : std::nullopt;
  if (!read) return reply;
  JsonObjectView given = read->root().object();
  JsonBuilder body;
  // Copies every field, known or not, so the page still gets those this code has no use for; fill
  // then only has to replace the avatars.
  for (JsonMember m : given) body.set(m.key, m.value);
  fill(given, body);
  std::optional<std::string> out = dataToJson(body);
  // If the copy can't be written as JSON, the page gets the core's reply as it came instead of an
  // error.
  return out ? out : reply;
}

Outcome imDetail(JsonObjectView b) {
  PageKeys k(b);
  const std::string conv = k.text("convId", "convid").toStdString();
  return coreReply(k, [&] {
    return withShownAvatars(ImDetailRequest(conv, k.promiseId()).getRawResponseString(),
                            [&](JsonObjectView reply, JsonBuilder &body) {
                              std::string why;
                              std::optional<IMDetail> detail = IMDetail::decode(reply, &why);
                              // A detail that does not decode leaves the avatar already copied
                              // into body as it was; the page then still gets the whole reply.
                              if (detail) setShownAvatar(body, reply.find("avatar"), *shownAvatar(conv, detail));
                            });
  });
}
Outcome imMembers(JsonObjectView b) {
  PageKeys k(b);
  const std::string conv = k.text("convId", "convid").toStdString();
  // Read second but passed to the request last; the order of reading follows the errors, the order
  // of arguments follows ImMembersRequest.
  const int64_t changeSeq = k.integer("changeSeq", "changeSeq");
  const int64_t start = k.integer("start", "start");
  const int64_t count = k.integer("count", "count");
  return coreReply(k, [&] {
    return withShownAvatars(
        ImMembersRequest(conv, start, count, changeSeq, k.promiseId()).getRawResponseString(),
        [](JsonObjectView reply, JsonBuilder &body) {
          JsonArrayView rows = reply.find("results").array();
          // Leaves before body.array is called, so a "results" of another kind stays as copied
          // rather than becoming an empty list.
          if (!rows) return;
          JsonArrayWriter shown = body.array("results");
          std::string why;
          for (JsonView row : rows) {
            std::optional<IMMembers::IMMember> m =
                row.object() ? IMMembers::IMMember::decode(row.object(), &why) : std::nullopt;
            if (!m) {
              // A row that does not decode is passed on unchanged, which keeps the number and
              // order of rows equal to the core's reply.
              shown.add(row);
              continue;
            }
            JsonObjectWriter written = shown.addObject();
            for (JsonMember field : row.object()) written.set(field.key, field.value);
            // Uid and name go along with the member's avatar so that orIdentity has something to
            // build one from when the service gave none.
            setShownAvatar(written, row.object().find("avatar"), *Avatar::orIdentity(m->avatar, m->userUid, m->name));
          }
        });
  });
}
Outcome imAvatars(JsonObjectView b) {
  PageKeys k(b);
  // The page sends this key as "change_seq" here, while IMMembers uses "changeSeq"; the error
  // names it "changeSeq" in both.
  const int64_t changeSeq = k.integer("change_seq", "changeSeq");
  const int64_t start = k.integer("start", "start");
  const int64_t count = k.integer("count", "count");
  return coreReply(
      k, [&] { return ImAvatarsRequest(changeSeq, start, count, k.promiseId()).getRawResponseString(); });
}

// A JSON text the page reads as one string.
QString jsonString(const QString &s) {
  // Qt's document takes an array or an object at the top, so the string is wrapped in an array and
  // the brackets are cut off again: Hi becomes ["Hi"], then "Hi" with its quotes and escapes kept.
  return QString::fromUtf8(QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// Reads one entry of the page's member list for formatMessage. Index, name and flags are required;
// a missing email becomes empty.
std::optional<IMMembers::IMMember> memberOf(JsonView v) {
  JsonObjectView o = v.object();
  if (!o) return std::nullopt;
  std::optional<int64_t> index = jsonInt64(o.find("index"));
  std::optional<std::string> name = jsonText(o.find("name"));
  std::optional<uint32_t> flags = jsonUInt32(o.find("flags"));
  if (!index || !name || !flags) return std::nullopt;
  IMMembers::IMMember m;
  m.index = *index;
  m.name = *name;
  m.email = jsonText(o.find("email")).value_or("");
  m.flags = *flags;
  // The page's entry is not searched for an avatar, so the member gets a blank one to fill the
  // field.
  m.avatar = blankAvatar();
  return m;
}

}  // namespace

// Gives nothing when the value is not an object, does not parse, or has no string type of at most
// 64 characters; only the parse failure is logged. A type unknown to handle() still comes through.
std::optional<ChatBridge::PageMessage> ChatBridge::read(const QJsonValue &posted, ChatBridgeHost &host) {
  if (!posted.isObject()) return std::nullopt;
  // The Qt value is written back to text so that the same JSON reader serves both the page's
  // messages and the core's replies.
  const QByteArray written = QJsonDocument(posted.toObject()).toJson(QJsonDocument::Compact);
  // Shared so that the PageMessage carries the document with it; the object views handed to the
  // workers point into it.
  auto document = std::make_shared<JsonDocument>();
  std::string why;
  if (!document->read(std::string_view(written.constData(), static_cast<size_t>(written.size())), false, &why)) {
    host.log(Logger::Status::error, "handleWKMessage(for:body:)", "Couldn't read the page's message: " + why);
    return std::nullopt;
  }
  std::optional<QString> type = text(document->root().object(), "type", 64);
  if (!type) return std::nullopt;
  return PageMessage{*type, std::move(document)};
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
  // The cut is measured on the input, before escaping, so the result can be longer than
  // maxLogText: each escaped character takes six.
  if (text.size() > maxLogText) out += "…";
  return out.toStdString();
}

// Accepts only ASCII Base64 with its padding. "SGk=" decodes to Hi, while "SGk" is refused because
// its length is not a multiple of four. Empty text decodes to empty bytes.
std::optional<QByteArray> ChatBridge::strictBase64(const QString &text) {
  QByteArray::FromBase64Result r =
      QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // Checked on the original text, since toLatin1 has already replaced characters it can't hold by
  // the time the decoder sees them.
  for (QChar c : text)
    if (c.unicode() > 0x7F) return std::nullopt;
  if (!r || text.size() % 4 != 0) return std::nullopt;
  return *r;
}

namespace {

// The sentence of an interstice from the page's Base64 member list and
// message; none (logged) when the page sent JSON that does not read.
std::optional<Outcome> formatMessage(JsonObjectView b, ChatBridgeHost &host) {
  PageKeys k(b);
  const QString members = k.text("members", "members", ChatBridge::maxText);
  const QString message = k.text("message", "message", ChatBridge::maxText);
  if (k.error()) return Outcome{std::nullopt, k.error()};
  std::optional<QByteArray> membersData = ChatBridge::strictBase64(members);
  if (!membersData) return failed(JSError::ErrorType::decoding, "members");
  std::optional<QByteArray> messageData = ChatBridge::strictBase64(message);
  if (!messageData) return failed(JSError::ErrorType::decoding, "message");
  auto bytes = [](const QByteArray &data) { return std::string_view(data.constData(), static_cast<size_t>(data.size())); };
  JsonDocument membersJson, messageJson;
  std::string why;
  if (!membersJson.read(bytes(*membersData), false, &why) || !messageJson.read(bytes(*messageData), false, &why)) {
    host.log(Logger::Status::error, "handleWKMessage(for:body:)", "Couldn't serialise members/message data. " + why);
    // No Outcome means promiseMessage sends no answer, whereas the failed(...) returns around it
    // do reach the page.
    return std::nullopt;
  }
  if (!messageJson.root().object()) return std::nullopt;
  std::vector<IMMembers::IMMember> list;
  if (!membersJson.root().array()) return failed(JSError::ErrorType::decoding, "members");
  for (JsonView m : membersJson.root().array()) {
    std::optional<IMMembers::IMMember> member = memberOf(m);
    // One unreadable member fails the whole request; no sentence is made from a partial list.
    if (!member) return failed(JSError::ErrorType::decoding, "members");
    list.push_back(std::move(*member));
  }
  std::optional<IMMessages::IMMessage> decoded = IMMessages::IMMessage::decode(messageJson.root().object(), &why);
  if (!decoded) return failed(JSError::ErrorType::decoding, "message");
  const QString sentence = InterstitialRenderer::render(decoded->intersticePayload.get(), list);
  // The brackets stay on here, so the page receives a one-element array such as ["text"], unlike
  // l10nLookup, which answers with the bare string.
  return Outcome{QString::fromUtf8(QJsonDocument(QJsonArray{sentence}).toJson(QJsonDocument::Compact)), std::nullopt};
}

void promiseMessage(const QString &type, const Promise &p, JsonObjectView b, ChatBridgeHost &host) {
  std::optional<QString> id = text(b, "promise_id", 256);
  // Without an id there is no promise to answer, so no work is done either.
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
    // The promise stays unanswered in this case; only the log tells of it.
    return;
  }
  if (!outcome) return;
  a.resultJson = std::move(outcome->result);
  // Set only on failure, with the label in front; otherwise the answer carries just the result.
  if (outcome->error) a.error = QString(p.label) + outcome->error->text();
  host.answer(std::move(a));
}

template <class Command>
void transfer(const QString &type, JsonObjectView b, ChatBridgeHost &host) {
  // Shared by the attachment messages that name a message by index and conversation and differ
  // only in the command sent. Both keys must be present before anything is logged or sent.
  std::optional<uint32_t> index = messageIndex(b, "message_index");
  std::optional<QString> conv = text(b, "convId", 256);
  if (!index || !conv) return;
  host.log(Logger::Status::info, "handleWKMessage(for:body:)",
           "Got " + type.toStdString() + " with message: " + std::to_string(*index) + "@" + conv->toStdString());
  Command(conv->toStdString(), *index).send();
}

void attachmentOpen(JsonObjectView b, ChatBridgeHost &host) {
  std::optional<QString> sent = text(b, "path", 8192);
  std::optional<uint32_t> index = messageIndex(b, "message_index");
  std::optional<QString> conv = text(b, "convId", 256);
  // All three keys are needed even though only the path names the file: the index and conversation
  // go to the core if it is missing and to the host's check if it is there.
  if (!sent || !index || !conv) return;
  QString path = *sent;
  path.remove("file://");
  if (!QFileInfo::exists(path)) {
    host.log(Logger::Status::error, "handleWKMessage(for:body:)",
             "File does not exist at path: " + ChatBridge::pageLogText(*sent));
    // Tells the core which message's attachment is gone. This is tested before the host's check so
    // that a missing file is reported as missing and not as refused.
    AttachmentFileNotFoundCommand(conv->toStdString(), *index).send();
    return;
  }
  QString why;
  // The host decides whether this path may be opened for this message. What gets opened afterwards
  // is the path it returns, not the one the page sent.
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

// A byte count as the page gives it: any number not below zero, its
// fraction dropped.
std::optional<uint64_t> pageByteCount(JsonView v) {
  // Tried first because a large whole number would lose digits on its way through a double.
  if (std::optional<uint64_t> whole = jsonUInt64(v)) return whole;
  std::optional<double> d = v.floating();
  // The upper bound is 2^64, beyond which the cast would be undefined; the negated form also turns
  // away NaN. So 1536.7 gives 1536 and -1 gives nothing.
  if (!d || !(*d >= 0 && *d < 18446744073709551616.0)) return std::nullopt;
  return static_cast<uint64_t>(*d);
}

AttachmentErrorPayload attachmentErrorOf(JsonObjectView payload) {
  // Each field is read on its own, so a payload without, say, a file size still shows an error
  // with the rest.
  return {jsonUInt32(payload.find("state")), pageByteCount(payload.find("metadata").object().find("filesize")),
          pageByteCount(payload.find("max_file_size"))};
}

}  // namespace

void ChatBridge::handle(const PageMessage &message, ChatBridgeHost &host) {
  const QString &type = message.type;
  const JsonObjectView b = message.body();
  // Promise types leave here, so the chain below handles only messages that expect no answer. A
  // type that matches nothing falls through it and is ignored.
  if (auto p = promises().find(type); p != promises().end()) return promiseMessage(type, p->second, b, host);
  const char *fn = "handleWKMessage(for:body:)";
  if (type == "IMMessagesOlder") {
    std::optional<QString> conv = text(b, "convId", 256);
    // Sent asynchronously, as is avatarNotFound; this is what allows waitsForTheCore to list both
    // as not waiting.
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
    JsonObjectView payload = b.find("payload").object();
    std::optional<uint32_t> index = messageIndex(b, "message_index");
    std::optional<QString> conv = text(b, "convId", 256);
    if (!payload || !index || !conv) return;
    host.log(Logger::Status::info, fn, "Got showAttachmentError");
    host.showAttachmentError(attachmentErrorOf(payload), *index, *conv);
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
    // A missing reason does not stop the request; a fixed text stands in its place.
    const std::string why = "JS: " + (reason ? pageLogText(*reason) : std::string("Couldn't read reason supplied"));
#ifndef NDEBUG
    host.log(Logger::Status::error, fn, why);
    // qFatal ends the process, so the log is flushed first or the reason could be lost.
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
      // Both keys must be there to count as a failed answer, and then the page is not reloaded.
      // With only one of them, or neither, it is an ordinary reload request.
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
  // Unlisted types, unknown ones included, count as waiting, so a new message type is treated as
  // blocking until it is added. List a type only if its branch in handle() makes no blocking
  // request or send().
  return atOnce.count(type) == 0;
}
