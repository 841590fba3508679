// The page's messages as the bridge takes them: the rejection texts of
// missing and wrong-kind keys, the core requests the five data requests
// make (through the recording fake of the local API), strict Base64, the
// log form of page text, and which attachment files may be opened.
#include "phone/hollin/desktop/app/chatpage/ChatBridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>

#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_log_capture.h"

namespace {

// Stands in for the page's owner and keeps what the bridge tells it in a form a test can compare:
// answers whole, the other calls as a short text or a counter. opener and store are public so that
// a test can put its own in place before it posts; links() and files() return references to them,
// so the change counts from the next message on.
class RecordingHost : public ChatBridgeHost {
 public:
  void answer(BridgeAnswer a) override { answers.push_back(std::move(a)); }
  void reloadPage() override { reloads++; }
  // Promise id and error are joined by one space, as in "p9 TypeError: boom".
  void answerFailed(const QString &id, const std::string &error) override {
    failures.push_back(id.toStdString() + " " + error);
  }
  void addContextMenuContext(const QString &type, const QString &path) override {
    contexts.push_back(type.toStdString() + " " + path.toStdString());
  }
  // An empty optional is written as "-", so a value the bridge refused can't be mistaken for a
  // real 0. State 6 with both sizes refused would read "3@c 6 - -".
  void showAttachmentError(const AttachmentErrorPayload &p, uint32_t index, const QString &convId) override {
    auto shown = [](auto v) { return v ? std::to_string(*v) : std::string("-"); };
    errors.push_back(std::to_string(index) + "@" + convId.toStdString() + " " + shown(p.state) + " " +
                     shown(p.fileSize) + " " + shown(p.maxFileSize));
  }
  void callVoicemail() override { voicemailCalls++; }
  // The level goes in front as its enumerator's number and the function name is left out, so one
  // expected string pins both level and text.
  void log(Logger::Status level, std::string_view, const std::string &message) override {
    lines.push_back(std::to_string(static_cast<int>(level)) + " " + message);
  }
  const UrlOpener &links() const override { return opener; }
  const ChatFiles &files() const override { return store; }
  // Opens nothing unless a test records.
  UrlOpener opener{[](const QUrl &) { return false; }};
  ChatFiles store;
  std::vector<BridgeAnswer> answers;
  std::vector<std::string> failures, contexts, errors, lines;
  int reloads = 0, voicemailCalls = 0;
};

// Text that doesn't parse gives an empty object, not a failure. A slip in a test's JSON therefore
// looks like a message without a type, which is dropped silently, and a test that expects a drop
// would still pass.
QJsonObject body(const std::string &json) { return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object(); }

// A text as one JSON string.
std::string jsonQuoted(const std::string &text) {
  // QJsonDocument takes only an array or object at the top level, so the text travels in an array
  // of one and the brackets are cut off again: ["a\"b"] becomes "a\"b", quotes and escapes kept.
  return QJsonDocument(QJsonArray{QString::fromStdString(text)}).toJson(QJsonDocument::Compact).mid(1).chopped(1).toStdString();
}

// As the page's owner takes a message: read, then handled.
void post(RecordingHost &host, const std::string &json) {
  // Both steps run on the calling thread, so tests check the host right after this returns,
  // without waiting. A message that read() refuses doesn't reach handle().
  if (std::optional<ChatBridge::PageMessage> m = ChatBridge::read(body(json), host)) ChatBridge::handle(*m, host);
}

// Separates the two ways a message can come to nothing: read() refuses the envelope, or the
// envelope is good and handle() doesn't know the type.
TEST(ChatBridgeMessages, EnvelopesThatAreNotObjectsWithATextTypeAreDropped) {
  RecordingHost host;
  // Gives no value for a refused envelope, which keeps a refusal apart from a message whose type
  // was read.
  auto typeOf = [&](const QJsonValue &v) {
    std::optional<ChatBridge::PageMessage> m = ChatBridge::read(v, host);
    return m ? std::optional<QString>(m->type) : std::nullopt;
  };
  EXPECT_FALSE(typeOf(QJsonValue(QJsonArray{1})));
  EXPECT_FALSE(typeOf(body(R"({"type":5})")));
  EXPECT_FALSE(typeOf(body(R"({"kind":"init"})")));
  // 65 characters are too many for a type, even though the value is a text.
  EXPECT_FALSE(typeOf(body(R"({"type":")" + std::string(65, 't') + R"("})")));
  EXPECT_EQ(typeOf(body(R"({"type":"IMDetail"})")).value_or(""), "IMDetail");
  // Deeper than the reader goes: one line, and nothing handled.
  EXPECT_FALSE(typeOf(body(R"({"type":"reload","x":)" + std::string(600, '[') + std::string(600, ']') + "}")));
  // Exactly one line also shows that the four refusals above logged nothing; only the body that
  // failed in the reader is worth a line.
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0], "2 Couldn't read the page's message: Nesting deeper than 512 levels");
  // Types are matched with their case: this one reads well, but handle() does nothing with it, so
  // the reload count stays 0 until the exact spelling arrives.
  post(host, R"({"type":"Reload"})");
  EXPECT_EQ(host.reloads, 0);
  post(host, R"({"type":"reload"})");
  EXPECT_EQ(host.reloads, 1);
}

// Pins the exact rejection text for each bad key, then the messages that must vanish without an
// answer or a log line. The texts are compared letter by letter, including the spacing after the
// label and "convid" for the page's key convId.
TEST(ChatBridgeMessages, MissingAndWrongKindKeysRejectWithTheRequestsTexts) {
  struct Case {
    std::string message, error;
  };
  // A start of 0 counts as present: the first case names count, not start. 9007199254740994 is
  // 2^53 + 2, which a double can hold exactly, so it is refused for its range and not because it
  // fails to parse as a whole number.
  const std::vector<Case> cases = {
      {R"({"type":"IMMessages","promise_id":"a","convId":"c","start":0})", "IMMessages - Missing parameter count"},
      {R"({"type":"IMMessages","promise_id":"a","convId":"c","start":"0","count":5})", "IMMessages - Missing parameter start"},
      {R"({"type":"IMMessages","promise_id":"a","convId":"c","start":0.5,"count":5})", "IMMessages - Missing parameter start"},
      // Past the integers a page's number holds exactly.
      {R"({"type":"IMMessages","promise_id":"a","convId":"c","start":9007199254740994,"count":5})",
       "IMMessages - Missing parameter start"},
      {R"({"type":"IMMessages","promise_id":"a","convId":"c","start":1e300,"count":5})", "IMMessages - Missing parameter start"},
      {R"({"type":"IMMessages","promise_id":"a","convId":7,"start":0,"count":5})", "IMMessages - Missing parameter convid"},
      {R"({"type":"IMMessagesDirty","promise_id":"a","convId":"c","sequence":"1","start":0,"count":5})",
       "IMMessagesDirty - Missing parameter sequence"},
      {R"({"type":"IMDetail","promise_id":"a"})", "IMDetail - Missing parameter convid"},
      {R"({"type":"IMMembers","promise_id":"a"})", "IMMembers- Missing parameter convid"},
      {R"({"type":"IMMembers","promise_id":"a","convId":"c","start":0,"count":1})", "IMMembers- Missing parameter changeSeq"},
      {R"({"type":"IMAvatars","promise_id":"a","start":0,"count":1})", "IMAvatars - Missing parameter changeSeq"},
      {R"({"type":"IMAvatars","promise_id":"a","change_seq":1,"count":1})", "IMAvatars - Missing parameter start"},
      {R"({"type":"l10nLookup","promise_id":"a"})", "l10nLookup - Missing parameter key"},
      {R"({"type":"l10nFormatMessage","promise_id":"a","message":"e30="})", "l10nFormatMessage - Missing parameter members"},
      {R"({"type":"l10nFormatMessage","promise_id":"a","members":"W10="})", "l10nFormatMessage - Missing parameter message"},
      // Invalid members are named first even when the message is invalid too.
      {R"({"type":"l10nFormatMessage","promise_id":"a","members":"W10*","message":"e30*"})",
       "l10nFormatMessage - Couldn't decode members"},
      {R"({"type":"l10nFormatMessage","promise_id":"a","members":"W10=","message":"e3\n0="})",
       "l10nFormatMessage - Couldn't decode message"},
      {R"({"type":"l10nFormatMessage","promise_id":"a","members":"WzFd","message":"e30="})",
       "l10nFormatMessage - Couldn't decode members"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // A new host for each case, so that the answer count below belongs to this message alone.
    RecordingHost host;
    post(host, c.message);
    // Guards the indexing below. A failed ASSERT leaves the whole test, so the remaining cases are
    // not run after it.
    ASSERT_EQ(host.answers.size(), 1u);
    EXPECT_EQ(host.answers[0].promiseId, "a");
    // An empty resultJson is what marks the answer as a rejection.
    EXPECT_FALSE(host.answers[0].resultJson);
    EXPECT_EQ(host.answers[0].error.toStdString(), c.error);
  }
  // Without a promise id there is nobody to answer; a message type without
  // a promise and a key missing is dropped silently.
  for (const char *dropped :
       {R"({"type":"IMMessages","convId":"c","start":0,"count":5})", R"({"type":"IMDetail","promise_id":3,"convId":"c"})",
        R"({"type":"attachmentUploadRetry","message_index":-1,"convId":"c"})",
        R"({"type":"attachmentDownload","message_index":4294967296,"convId":"c"})",
        R"({"type":"setReadIndex","convId":"c","index":-1})", R"({"type":"setReadIndex","convId":"c","index":1e17})",
        R"({"type":"contextMenuContext","menu_type":"image"})",
        R"({"type":"log"})", R"({"type":"avatarNotFound"})", R"({"type":"IMMessagesOlder"})",
        R"({"type":"showAttachmentError","payload":3,"message_index":1,"convId":"c"})",
        R"({"type":"attachmentOpen","message_index":1,"convId":"c"})"}) {
    // The numbers sit outside what their keys take: -1 is below zero, 4294967296 is 2^32, one more
    // than a uint32_t holds, and 1e17 is far above 2^53. A promise id of the wrong kind counts the
    // same as none.
    SCOPED_TRACE(dropped);
    RecordingHost host;
    post(host, dropped);
    EXPECT_TRUE(host.answers.empty());
    EXPECT_TRUE(host.lines.empty());
    EXPECT_TRUE(host.contexts.empty());
    EXPECT_TRUE(host.errors.empty());
  }
}

// Follows texts from the string tables and from the page back out as JSON, with quotes,
// backslashes, line breaks and markup in them that must not break the answer.
TEST(ChatBridgeMessages, LookupsAndSentencesAnswerAsJsonData) {
  // The expected "Open" and "added you" are the en-US texts, so these tables must be set before
  // the first message.
  l10n::useTables(StringTables::fromResources({"en-US"}));
  RecordingHost host;
  // A key without an entry is answered with the key itself, which lets the test send characters
  // that need escaping through the lookup.
  post(host, R"({"type":"l10nLookup","promise_id":"k","key":"no such key \" \\ \n"})");
  post(host, R"({"type":"l10nLookup","promise_id":"m","key":"menu_open"})");
  // The message's subject_index and object_index pick members by their index: 1 gives Bo by name,
  // 2 gives the second member, who appears as "you" instead of "Me". The quote and the closing tag
  // in Bo's name check the escaping.
  const QByteArray members = QByteArray(R"([{"index":1,"name":"Bo \"</script>","flags":0},{"index":2,"name":"Me","flags":8}])").toBase64();
  const QByteArray message =
      QByteArray(R"({"index":4,"origin":1,"timestamp":1,"type":1,"sequence_number":1,"payload":{"subject_index":1,"object_index":2}})")
          .toBase64();
  // Base64 has no quote or backslash, so both parts can be put into the JSON text as they are.
  post(host, R"({"type":"l10nFormatMessage","promise_id":"f","members":")" + members.toStdString() + R"(","message":")" +
                 message.toStdString() + R"("})");
  // A message that is not an object: no answer and no line.
  post(host, R"({"type":"l10nFormatMessage","promise_id":"g","members":"W10=","message":"WzFd"})");
  // Three answers for four messages: "g" got none.
  ASSERT_EQ(host.answers.size(), 3u);
  // The result is a bare JSON string, so it is put in an array for QJsonDocument to read.
  // Comparing the decoded text accepts any valid way of escaping it.
  EXPECT_EQ(QJsonDocument::fromJson(("[" + *host.answers[0].resultJson + "]").toUtf8()).array()[0].toString(),
            "no such key \" \\ \n");
  EXPECT_EQ(*host.answers[1].resultJson, "\"Open\"");
  EXPECT_EQ(host.answers[2].promiseId, "f");
  // A sentence is answered as an array with one text, even for a single message. The quote is
  // escaped and the tag stays as it is, since the answer is data and not script.
  EXPECT_EQ(*host.answers[2].resultJson, R"(["Bo \"</script> added you"])");
  EXPECT_EQ(host.answers[2].failure, "ERROR l10nFormatMessage: ");
  EXPECT_TRUE(host.lines.empty());
  // Unreadable JSON inside valid Base64: the error line, no answer.
  post(host, R"({"type":"l10nFormatMessage","promise_id":"h","members":"Ww==","message":"e30="})");
  // Still the three from before: this failure goes to the log and leaves the promise without an
  // answer.
  EXPECT_EQ(host.answers.size(), 3u);
  ASSERT_EQ(host.lines.size(), 1u);
  // rfind with position 0 is a prefix check; the reader's own reason after it is left open.
  EXPECT_EQ(host.lines[0].rfind("2 Couldn't serialise members/message data. ", 0), 0u) << host.lines[0];
}

// Sends one request of each kind to a fake core and checks both directions: the JSON the core
// receives and the reply the page gets.
TEST(ChatBridgeMessages, TheFiveDataRequestsCarryThePromiseIdAndPassTheReplyThrough) {
  // The three escaped bytes are U+2028, the Unicode line separator, in UTF-8.
  const std::string reply = "{\"results\":[{\"string\":\"line\xe2\x80\xa8sep\"}]}";
  std::string script = R"({"actions": {)";
  // The comma goes before every entry but the first. Each body is a JSON text inside a JSON
  // string, so the reply has to be quoted once more.
  for (const char *a : {"im_messages", "im_messages_dirty", "im_detail", "im_members", "im_avatars"})
    script += std::string(a == std::string("im_messages") ? "" : ",") + "\"" + a + "\": [{\"body\": " +
              jsonQuoted(reply) + "}]";
  script += "}}";
  FakeLocalApi fake(script);
  ASSERT_NE(fake.port(), 0);
  // The handler is shared by the whole process, so the port stays set for later requests until
  // someone changes it.
  EcapiHttpHandler::shared().setPort(fake.port());
  RecordingHost host;
  post(host, R"({"type":"IMMessages","promise_id":"p1","convId":"c","start":0,"count":50})");
  post(host, R"({"type":"IMMessagesDirty","promise_id":"p2","convId":"c","sequence":7,"start":1,"count":2})");
  post(host, R"({"type":"IMDetail","promise_id":"p3","convId":"c"})");
  post(host, R"({"type":"IMMembers","promise_id":"p4","convId":"c","changeSeq":3,"start":0,"count":20})");
  // This request has no use for a conversation: the recorded JSON below has no convid, although
  // the page sent one.
  post(host, R"({"type":"IMAvatars","promise_id":"p5","change_seq":9,"start":0,"count":20,"convId":"ignored"})");
  ASSERT_EQ(host.answers.size(), 5u);
  for (const BridgeAnswer &a : host.answers) {
    SCOPED_TRACE(a.promiseId.toStdString());
    ASSERT_TRUE(a.resultJson);
    // The separator reaches the page as a line break inside the string.
    EXPECT_EQ(a.resultJson->toStdString(), "{\"results\":[{\"string\":\"line\\nsep\"}]}");
  }
  // Keys change names on the way: promise_id becomes request_tag, sequence becomes dirty_sequence,
  // and the change number is change_seq for members but change_sequence for avatars. The recorded
  // objects list their keys in alphabetical order, whatever order the bridge wrote them in.
  EXPECT_EQ(fake.recorded("r['json']"),
            (std::vector<std::string>{
                R"({"action": "im_messages", "convid": "c", "count": 50, "request_tag": "p1", "start": 0})",
                R"({"action": "im_messages_dirty", "convid": "c", "count": 2, "dirty_sequence": 7, "request_tag": "p2", "start": 1})",
                R"({"action": "im_detail", "convid": "c", "request_tag": "p3"})",
                R"({"action": "im_members", "change_seq": 3, "convid": "c", "count": 20, "request_tag": "p4", "start": 0})",
                R"({"action": "im_avatars", "change_sequence": 9, "count": 20, "request_tag": "p5", "start": 0})"}));
  // Without a core every request is rejected as unreadable.
  EcapiHttpHandler::shared().setPort(1);
  post(host, R"({"type":"IMDetail","promise_id":"p6","convId":"c"})");
  ASSERT_EQ(host.answers.size(), 6u);
  EXPECT_EQ(host.answers[5].error, "IMDetail - Couldn't parse into string");
}

// A detail or member reply that is not an object gets no avatars and no
// new shape: the page takes it as the core sent it and reports it.
TEST(ChatBridgeMessages, RepliesThatAreNotObjectsReachThePageAsTheyCame) {
  // The last one has an avatar object inside an array, to show that only a reply that is itself an
  // object is worked on.
  const std::vector<std::string> replies = {"[1,2]", "\"detail\"", "null", "42", "[{\"avatar\":{}}]"};
  // The fake answers each action's requests in this order.
  std::string answers;
  // Both actions get the same list, so in each round of the loop below the detail and the member
  // request receive the same reply.
  for (const std::string &r : replies) answers += (answers.empty() ? "" : ",") + std::string(R"({"body": )") + jsonQuoted(r) + "}";
  FakeLocalApi fake(R"({"actions": {"im_detail": [)" + answers + R"(], "im_members": [)" + answers + "]}}");
  ASSERT_NE(fake.port(), 0);
  EcapiHttpHandler::shared().setPort(fake.port());
  RecordingHost host;
  for (const std::string &reply : replies) {
    SCOPED_TRACE(reply);
    // Without this the count of 2 would hold only in the first round.
    host.answers.clear();
    post(host, R"({"type":"IMDetail","promise_id":"d","convId":"c"})");
    post(host, R"({"type":"IMMembers","promise_id":"m","convId":"c","changeSeq":3,"start":0,"count":20})");
    ASSERT_EQ(host.answers.size(), 2u);
    for (const BridgeAnswer &a : host.answers) {
      ASSERT_TRUE(a.resultJson) << a.promiseId.toStdString();
      EXPECT_EQ(a.resultJson->toStdString(), reply) << a.promiseId.toStdString();
    }
  }
}

// Checks the two text helpers directly, then the log message that uses the second one.
TEST(ChatBridgeMessages, StrictBase64AndThePagesLogText) {
  EXPECT_EQ(ChatBridge::strictBase64("aGk=").value_or("x"), "hi");
  // In order: padding left out, a space, a line break, a character after the padding, padding in
  // the middle, and a letter outside ASCII.
  for (const char *bad : {"aGk", "a Gk=", "aG\nk=", "aGk=!", "aGk=aGk=", "é"}) EXPECT_FALSE(ChatBridge::strictBase64(bad)) << bad;
  // U+202E, which reverses the direction of the text after it, is escaped like the control
  // characters; the printable rest of the colour code stays.
  EXPECT_EQ(ChatBridge::pageLogText(QString::fromUtf8("a\nb\x1b[31m\u202e")), "a\\u000ab\\u001b[31m\\u202e");
  const std::string cut = ChatBridge::pageLogText(QString(5000, 'x'));
  // The limit covers the page's text only. The ellipsis comes on top and takes three bytes in
  // UTF-8, so 5000 characters end as 1027 bytes.
  EXPECT_EQ(cut.size(), 1024u + std::string("…").size());
  RecordingHost host;
  // The page's line break is escaped, so its text can't start a line of its own in the log.
  post(host, R"({"type":"log","message":"line\nforged 2 WEBVIEW"})");
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0], "0 (JS) line\\u000aforged 2 WEBVIEW");
}

// Takes attachmentOpen through all its checks: inside the store, the file that message holds, and
// nothing a desktop would run. The last part repeats it with the core naming the file instead of
// the lookup.
TEST(ChatBridgeMessages, OnlyTheStoresOwnSafeFileOfTheMessageIsOpened) {
  namespace fs = std::filesystem;
  temp_dir dir{"chatfiles_"};
  const fs::path store = fs::path(dir.path) / "store";
  // The folder has to exist, because a path through "sub/.." is resolved on the real file system.
  fs::create_directories(store / "sub");
  auto write = [](const fs::path &p, const std::string &text) { std::ofstream(p) << text; };
  write(store / "report.pdf", "%PDF-1.4");
  write(store / "run.desktop", "[Desktop Entry]\nExec=xterm\n");
  write(store / "notes.txt", "#!/bin/sh\nrm -rf ~\n");
  write(store / "tool.dat", "data");
  // Neither the suffix nor the content of this file is refused, so the execute bit alone must be
  // enough.
  fs::permissions(store / "tool.dat", fs::perms::owner_exec, fs::perm_options::add);
  // The link's name lies in the store but its target doesn't, and the target decides.
  fs::create_symlink("/etc/hostname", store / "link.png");
  write(fs::path(dir.path) / "outside.pdf", "%PDF");
  // Message 6 really holds /etc/passwd, so a match with the message can't be what stops it: the
  // store check has to.
  std::map<uint32_t, std::string> held = {{1, (store / "report.pdf").string()}, {2, (store / "run.desktop").string()},
                                          {3, (store / "notes.txt").string()},  {4, (store / "tool.dat").string()},
                                          {5, (store / "link.png").string()},   {6, "/etc/passwd"}};
  const ChatFiles files({QString::fromStdString(store.string())},
                        [&](const QString &conv, uint32_t index) -> std::optional<QString> {
                          // Only conversation "9" has files. The count check comes first because
                          // operator[] would add an empty entry for an unknown index.
                          if (conv != "9" || !held.count(index)) return std::nullopt;
                          return QString::fromStdString(held[index]);
                        });
  std::vector<std::string> opened;
  // Captures opened by reference and reports success, so an accepted file leaves no line in the
  // log.
  const UrlOpener recording([&](const QUrl &u) {
    opened.push_back(u.toLocalFile().toStdString());
    return true;
  });
  struct Case {
    std::string path;
    uint32_t index;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"file://" + (store / "report.pdf").string(), 1, true},
      {(store / "sub" / ".." / "report.pdf").string(), 1, true},
      {(store / "report.pdf").string(), 2, false},  // another message's file
      {"/etc/passwd", 6, false},
      {(store / ".." / ".." / ".." / ".." / ".." / ".." / "etc" / "passwd").string(), 6, false},
      {(store / "link.png").string(), 5, false},
      {(store / "run.desktop").string(), 2, false},
      {(store / "notes.txt").string(), 3, false},
      {(store / "tool.dat").string(), 4, false},
      {(fs::path(dir.path) / "outside.pdf").string(), 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    opened.clear();
    RecordingHost host;
    host.opener = recording;
    host.store = files;
    // Built as an object so that the path gets escaped. The index is cast to double because
    // QJsonValue has no constructor for an unsigned 32-bit number.
    post(host, QJsonDocument(QJsonObject{{"type", "attachmentOpen"},
                                         {"path", QString::fromStdString(c.path)},
                                         {"message_index", static_cast<double>(c.index)},
                                         {"convId", "9"}})
                   .toJson()
                   .toStdString());
    if (c.opens) {
      EXPECT_EQ(opened, std::vector<std::string>{(fs::canonical(store) / "report.pdf").string()});
      EXPECT_TRUE(host.lines.empty());
    } else {
      EXPECT_TRUE(opened.empty());
      ASSERT_EQ(host.lines.size(), 1u);
      // Only the start is compared, since the reason differs from case to case.
      EXPECT_EQ(host.lines[0].rfind("2 Refused to open ", 0), 0u) << host.lines[0];
    }
  }
  // A store file that is gone: the page's path in the line.
  RecordingHost host;
  host.store = files;
  EcapiHttpHandler::shared().setPort(1);
  post(host, R"({"type":"attachmentOpen","path":"file:///nowhere/x.pdf","message_index":1,"convId":"9"})");
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0], "2 File does not exist at path: file:///nowhere/x.pdf");
  // Without the seam the core names the message's file: only an attachment
  // message (type 14) of that index counts.
  host.store = ChatFiles({QString::fromStdString(store.string())}, {});
  const std::string report = (store / "report.pdf").string();
  // Both messages name the same report, so only index and type can make the difference. The 7
  // between them is not an object and must be skipped without ending the search.
  const std::string messages = R"({"results":[{"index":2,"type":1,"payload":{"path":")" + report +
                               R"("}},7,{"index":1,"type":14,"payload":{"path":"file://)" + report + R"("}}]})";
  FakeLocalApi fake(R"({"actions":{"im_messages":[{"body":)" + jsonQuoted(messages) + "}]}}");
  ASSERT_NE(fake.port(), 0);
  EcapiHttpHandler::shared().setPort(fake.port());
  for (uint32_t index : {1u, 2u}) {
    opened.clear();
    host.opener = recording;
    post(host, R"({"type":"attachmentOpen","path":")" + report + R"(","message_index":)" + std::to_string(index) +
                   R"(,"convId":"9"})");
    EXPECT_EQ(opened.size(), index == 1 ? 1u : 0u) << index;
  }
  // Other tests share the handler, so it must not keep the port of a fake that ends with this
  // test.
  EcapiHttpHandler::shared().setPort(1);
}

// Covers the messages that are handed to the owner without an answer to the page.
TEST(ChatBridgeMessages, ContextsAttachmentErrorsAndVoicemailGoToTheOwner) {
  RecordingHost host;
  post(host, R"({"type":"dialVoicemail"})");
  EXPECT_EQ(host.voicemailCalls, 1);
  post(host, R"({"type":"contextMenuContext","menu_type":"image","path":"file:///a/b.png"})");
  // An unknown menu type and an empty path are passed on as they are; only a missing key drops the
  // message.
  post(host, R"({"type":"contextMenuContext","menu_type":"odd","path":""})");
  // The payload's numbers as the dialog takes them: whole 32 bits for the
  // state, any count not below zero for the sizes.
  for (const char *payload : {R"({"state":6,"metadata":{"filesize":3145728},"max_file_size":2097152.5})",
                              R"({"state":6.5,"metadata":{"filesize":-1},"max_file_size":"2"})",
                              R"({"state":4294967296,"metadata":3,"max_file_size":1e19})",
                              R"({"state":true})"})
    post(host, std::string(R"({"type":"showAttachmentError","message_index":3,"convId":"c","payload":)") + payload + "}");
  EXPECT_EQ(host.contexts, (std::vector<std::string>{"image /a/b.png", "odd "}));
  // A bad value empties its own field and the dialog is still shown. 2097152.5 loses its fraction
  // as a size, while 6.5 is refused as a state; 4294967296 is one too many for 32 bits, and 1e19
  // still fits in 64 unsigned bits.
  EXPECT_EQ(host.errors, (std::vector<std::string>{"3@c 6 3145728 2097152", "3@c - - -",
                                                   "3@c - - 10000000000000000000", "3@c - - -"}));
  post(host, R"({"type":"reload","promise_id":"p9","error":"TypeError: boom"})");
  EXPECT_EQ(host.failures, std::vector<std::string>{"p9 TypeError: boom"});
  // A reload that carries a promise id and an error goes to answerFailed alone, which does the
  // reloading itself; calling reloadPage too would reload twice.
  EXPECT_EQ(host.reloads, 0);
}

}  // namespace
