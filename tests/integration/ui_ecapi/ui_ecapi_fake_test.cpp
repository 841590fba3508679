// The user interface's send path against the recording fake of the core's
// local API: every transport fault and reply shape, what goes on the wire,
// and the check of the listener's owner. Proxy variables in the
// environment change nothing.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/free_port.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_reply_text.h"

namespace {

using namespace std::chrono_literals;

// Wraps the fields as a list of one reply: the field "status": 413 becomes [{"status": 413}], the
// form the script holds for each action.
std::string answer(const std::string &fields) { return "[{" + fields + "}]"; }

// One script for every row: each row sends its own action.
const std::string script = R"({"actions": {)"
                           R"("error_body": )" + answer(R"("status": 400, "body": "{\"error_code\": 8, \"error_message\": \"invalid user_uid\"}")") +
                           R"(, "no_message": )" + answer(R"("status": 500, "body": "{\"error_code\": 1}")") +
                           R"(, "empty_200": )" + answer(R"("status": 200, "body": "")") +
                           R"(, "bodyless_413": )" + answer(R"("status": 413)") +
                           R"(, "refused": )" + answer(R"("close": true)") +
                           R"(, "reset": )" + answer(R"("body": "{\"a\": \"0123456789\"}", "reset_after": 5)") +
                           R"(, "byte_ff": )" + answer(R"("body_hex": "7b2261223a2278ff79227d")") +
                           R"(, "nul": )" + answer(R"("body_hex": "7b2261223a22780079227d")") +
                           R"(, "string_ok": )" + answer(R"("body": "\"ok\"")") +
                           R"(, "null": )" + answer(R"("body": "null")") +
                           R"(, "array": )" + answer(R"("body": "[1, 2]")") +
                           R"(, "number": )" + answer(R"("body": "5")") +
                           R"(, "huge": )" + answer(R"("size": 16777300)") +
                           R"(, "held": )" + answer(R"("delay": 40, "body": "{}")") +
                           R"(, "slow": )" + answer(R"("delay": 1, "body": "{}")") +
                           R"(, "quoted": )" + answer(R"("body": "\"/store/a \\\"b\\\" \\\\c.txt\"")") +
                           R"(}, "get": )" + answer(R"("delay": 35, "body": "{\"counter\": 7}")") + "}";

// One fake serves all tests of the suite, which works because its script is keyed by action. The
// handler's port is set again before each test, since the handler is shared by the process and
// other tests point it elsewhere.
class FakeApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy the transport must never use: nothing listens on the discard port.
    for (const char *v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) setenv(v, "http://127.0.0.1:9", 1);
    // An inherited exemption for the local address would let the requests bypass the proxy and
    // hide that the transport had read the proxy variables.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    fake = new FakeLocalApi(script);
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test sends to port 0.
    ASSERT_NE(fake->port(), 0) << "the fake did not start";
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  // Static because gtest makes a new fixture object for each test, while the suite's set-up runs
  // once and without an object.
  static FakeLocalApi *fake;
};
FakeLocalApi *FakeApi::fake;

const std::string fn = "HTTP jsonDataToDictionary(_:action:) | ";
// Captured lines read as level, category, function, a bar and the message. The leading 0 is the
// level here, and 2 in the next constant.
const std::string cleaning = "0 " + fn + "Got invalid UTF8 in JSON. Attempting to clean.";
const std::string unreadable = "2 " + fn + "Couldn't deserialise JSON: ";

// Sends one command per row and compares both the returned document and the log. An error status
// with a JSON body still gives a document, while transport faults and replies that aren't an
// object give none. The huge row asks for 16777300 bytes, 84 more than 16 MiB (16777216), so it
// just crosses the limit its log line names.
TEST_F(FakeApi, CommandSendForEveryReplyAndFault) {
  struct Row {
    const char *action;
    std::optional<std::string> reply;  // compact JSON of the dictionary
    std::vector<std::string> lines;    // each a prefix of its line
  } rows[] = {
      {"error_body", R"({"error_code":8,"error_message":"invalid user_uid"})",
       {"0 HTTP send() | error_body: error 8 (invalid user_uid)"}},
      {"no_message", R"({"error_code":1})", {"0 HTTP send() | no_message: error 1 ()"}},
      {"empty_200", std::nullopt, {cleaning, unreadable}},
      {"bodyless_413", std::nullopt, {cleaning, unreadable}},
      {"refused", std::nullopt, {"2 HTTP actionCommand(action:body:) | refused: error ("}},
      {"reset", std::nullopt, {"2 HTTP actionCommand(action:body:) | reset: error ("}},
      {"byte_ff", R"({"a":"xy"})", {cleaning, "0 " + fn + "Successfully deserialised JSON with invalid UTF8"}},
      {"nul", std::nullopt, {cleaning, unreadable}},
      {"string_ok", std::nullopt, {"0 " + fn + "string_ok: Unexpected string response (ok)"}},
      {"null", std::nullopt, {}},
      {"array", std::nullopt, {"2 " + fn + "array: Unexpected response type array!!"}},
      {"number", std::nullopt, {"2 " + fn + "number: Unexpected response type number!!"}},
      {"huge", std::nullopt, {"2 HTTP actionCommand(action:body:) | huge: error (reply larger than 16 MiB)"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.action);
    UiLogCapture log;
    JsonBuilder args;
    args.set("convid", "42");
    std::optional<JsonDocument> reply = ActionCommand(r.action, args).send();
    // Fatal, because the row's reply is dereferenced below on the strength of the actual reply
    // having a value.
    ASSERT_EQ(reply.has_value(), r.reply.has_value());
    if (reply) {
      EXPECT_EQ(replyText(reply), *r.reply);
    }
    std::vector<std::string> lines = log.after_sending();
    // The counts must match exactly, which catches extra lines and keeps the index into the row's
    // lines in range. The text is then compared by prefix, as the tail of an error may vary.
    ASSERT_EQ(lines.size(), r.lines.size()) << log.text();
    for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].rfind(r.lines[i], 0), 0u) << lines[i];
  }
  // Each went out as the fake saw it: a POST of a JSON object to /action
  // with its tag, our content type, no Origin and no proxy form.
  std::vector<std::string> seen = fake->recorded(
      "[r['method'], r['path'], r['headers'].get('Content-Type'), 'Origin' in r['headers'], "
      "sorted(r['json'].keys()), r['json']['convid'], r['json']['request_tag'].split('@')[0]] "
      "if r['method'] == 'POST' and r['json']['action'] == 'error_body' else None");
  // The request tag starts with the sender's process id, followed by an @. The expression cuts the
  // tag there, so the varying rest doesn't matter.
  std::string pid = std::to_string(getpid());
  // Searched rather than compared as a whole, since the expression yields None for the other rows'
  // requests.
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "[\"POST\", \"/action\", \"application/json; charset=utf-8\", false, [\"action\", \"convid\", "
                      "\"request_tag\"], \"42\", \"" + pid + "\"]"),
            seen.end())
      << ::testing::PrintToString(seen);
}

// Runs the same replies through the two other ways of sending. They treat some differently from
// the plain send: byte_ff, which that one cleans and returns, here throws unknownResponse or gives
// no text.
TEST_F(FakeApi, ThrowingSendAndStringRequests) {
  struct Throw {
    const char *action;
    // Empty means the send must return normally, as it does for an empty body, a number and null.
    std::optional<EcapiError::Kind> thrown;
  } throws[] = {
      {"error_body", EcapiError::Kind::genericError}, {"empty_200", std::nullopt},
      {"number", std::nullopt},                       {"null", std::nullopt},
      {"byte_ff", EcapiError::Kind::unknownResponse}, {"refused", EcapiError::Kind::noResponse},
  };
  for (const Throw &t : throws) {
    SCOPED_TRACE(t.action);
    UiLogCapture log;
    std::optional<EcapiError::Kind> got;
    try {
      ActionCommand(t.action).thowingSend();
    } catch (const EcapiError &e) {
      got = e.kind();
      // The dictionary is read for this kind alone. Should another kind arrive, these checks are
      // passed over, but the comparison after the catch fails.
      if (e.kind() == EcapiError::Kind::genericError) {
        EXPECT_EQ(e.dict()->root().object().find("error_code").integer(), 8);
        std::vector<std::string> lines = log.after_sending();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "0 HTTP thowingSend() | error_body: error 8 (invalid user_uid)");
      }
    }
    EXPECT_EQ(got, t.thrown);
  }
  struct Ask {
    const char *action;
    // An empty string and no value are different results: empty_200 gives "", while null gives
    // nothing.
    std::optional<std::string> text;
    std::vector<std::string> lines;
  } asks[] = {
      {"quoted", "/store/a \"b\" \\c.txt", {}},
      {"number", "5", {}},
      {"null", std::nullopt, {}},
      {"empty_200", "", {}},
      {"error_body", std::nullopt,
       {"2 ECAPI send() | Error in error_body request. Error: {\"error_code\":8,\"error_message\":\"invalid user_uid\"}"}},
      {"array", std::nullopt, {"2 ECAPI send() | Error in array request. Error: nil"}},
      {"refused", std::nullopt, {"2 ECAPI send() | Error in refused request. Error: "}},
      {"byte_ff", std::nullopt, {}},
  };
  for (const Ask &a : asks) {
    SCOPED_TRACE(a.action);
    UiLogCapture log;
    // The constructor takes the action's name, so this one request type can stand for every row.
    EXPECT_EQ(CreateGroupRequest(a.action).send(), a.text);
    std::vector<std::string> lines = log.after_sending();
    ASSERT_EQ(lines.size(), a.lines.size()) << log.text();
    for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].rfind(a.lines[i], 0), 0u) << lines[i];
  }
}

// A hung core no longer freezes a sender: the POST ends as no reply after
// 30 s, while the long-poll GET waits as long as the core holds it.
TEST_F(FakeApi, PostsEndAfterThirtySecondsButTheLongPollWaits) {
  auto began = std::chrono::steady_clock::now();
  // Runs on its own thread because the GET blocks. The script holds its reply for 35 s, longer
  // than a POST may take, so the two limits are told apart in one run.
  auto poll = std::async(std::launch::async, [] { return EcapiHttpHandler::shared().get("state?filter=all&counter=0"); });
  UiLogCapture log;
  std::optional<EcapiError::Kind> got;
  try {
    // The reply is held for 40 s, so a send that ends near 30 s was ended by the limit and not by
    // an answer.
    ActionCommand("held").thowingSend();
  } catch (const EcapiError &e) {
    got = e.kind();
  }
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(got, EcapiError::Kind::noResponse);
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 34s);
  std::vector<std::string> lines = log.after_sending();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("2 HTTP actionCommand(action:body:) | held: error (Timeout was reached", 0), 0u) << lines[0];
  // The poll has about 5 s left by now. The bounded wait makes a GET that never ends fail here
  // instead of blocking in get().
  ASSERT_EQ(poll.wait_for(60s), std::future_status::ready);
  HttpResult r = poll.get();
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data, std::optional<std::string>("{\"counter\": 7}"));
  // Counted from before both requests. Past 34 s the GET has outlived the POST's limit, so that
  // limit wasn't applied to it.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 34s);
}

// First shows that sendAsync doesn't wait for the reply, then that a blocking send on the
// application's main thread logs a warning.
TEST_F(FakeApi, AsyncSendReturnsAtOnceAndTheMainThreadIsWarned) {
  auto began = std::chrono::steady_clock::now();
  ActionCommand("slow").sendAsync(DispatchQos::utility);
  // The reply takes 1 s, so a send that waited for it could not return within 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
  EXPECT_TRUE(wait_until(
      [&] {
        // Tests r['json'] first, as a recorded request without a JSON body has no action to look
        // up.
        auto seen = fake->recorded("r['json'] and r['json']['action'] == 'slow'");
        return std::find(seen.begin(), seen.end(), "true") != seen.end();
      },
      30s, 50ms));

  int argc = 1;
  char name[] = "test";
  char *argv[] = {name, nullptr};
  // The earlier tests send from this same thread without a warning: the null row expects no lines
  // at all. It is expected once an application object exists. Qt keeps references to argc and
  // argv, so they must outlive it.
  QCoreApplication app(argc, argv);
  UiLogCapture log;
  EXPECT_FALSE(ActionCommand("null").send());
  std::vector<std::string> lines = log.after_sending();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].rfind("1 HTTP actionCommand(action:body:) | null: sent on the main thread", 0), 0u) << lines[0];
}

// The number of connections waiting in the accept queue of the listener on the port.
int pending_connections(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string row;
  while (std::getline(f, row)) {
    unsigned local_port = 0, state = 0, rx = 0;
    // The starred fields are parsed but not stored, leaving local port, state and receive queue.
    // The port is in hex, so 8080 appears as 1F90. The heading row fails to match and is passed
    // over. State 0A is a listening socket, for which the kernel gives the accept queue's length
    // as the receive queue.
    if (sscanf(row.c_str(), " %*d: %*8X:%4X %*8X:%*4X %2X %*8X:%8X", &local_port, &state, &rx) == 3 &&
        static_cast<int>(local_port) == port && state == 0x0A)
      return static_cast<int>(rx);
  }
  // No listener on the port, kept apart from 0, which means a listener with nobody waiting.
  return -1;
}

// Uses no fixture, since the fake must not be listening. The first half sends to a port where
// nothing listens, the second to one held by another user's process. Both must end with nothing
// sent.
TEST(CoreListenerCheck, NothingIsSentUnlessTheListenerIsOurs) {
  int port = free_tcp_port();
  EcapiHttpHandler::shared().setPort(port);
  {
    UiLogCapture log;
    EXPECT_FALSE(ActionCommand("dial").send());
    // Takes the unfiltered lines, so the refusal is the second of two.
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[1].level, 2);
    EXPECT_EQ(lines[1].message, "dial: core unavailable: nothing listens on 127.0.0.1:" + std::to_string(port) +
                                    ", nothing sent");
  }
  // Comes after the first half, so that part still runs for an ordinary user.
  if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root to make";
  // The child writes a byte once it is listening, so the parent doesn't send before the port is
  // taken.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // The kernel names the user that made the socket.
    if (setresuid(65534, 65534, 65534) != 0) _exit(1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The parent found this port free a moment ago but never held it, so bind can fail. The child
    // then exits without writing its byte.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
      _exit(1);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // The child never accepts, so a connection made to it would stay in the queue to be counted.
    // The sleep also ends the child if the parent stops early.
    sleep(60);
    _exit(0);
  }
  // With the parent's write end closed, a child that exits early gives end of file: read returns 0
  // and the assertion fails instead of hanging.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  UiLogCapture log;
  EXPECT_FALSE(ActionCommand("dial").send());
  EXPECT_FALSE(CreateGroupRequest().send());
  std::vector<std::string> messages;
  // Leaves out the lines that announce a send, and keeps the function name to show which path
  // refused.
  for (const UiLogLine &l : log.lines())
    if (l.message.rfind("Sending", 0) != 0) messages.push_back(l.function + " | " + l.message);
  std::string refused = "core unavailable: another user's program listens on 127.0.0.1:" + std::to_string(port);
  // The command logs its refusal once, the string request twice: where it posts, and again in
  // send() as the request's error.
  EXPECT_EQ(messages, (std::vector<std::string>{"actionCommand(action:body:) | dial: " + refused + ", nothing sent",
                                                "post(body:) | im_create_group: " + refused + ", nothing sent",
                                                "send() | Error in im_create_group request. Error: " + refused}));
  // Zero shows that the listener is still there and that no connection reached it, so the refusal
  // came before connecting.
  EXPECT_EQ(pending_connections(port), 0);
  kill(child, SIGKILL);
  // Reaps the killed child so that it doesn't stay as a zombie while later tests run.
  waitpid(child, nullptr, 0);
}

}  // namespace
