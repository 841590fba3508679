#include "phone/hollin/desktop/app/ecapi/EcapiAction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <thread>

#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/ecapi/EcapiError.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_log_capture.h"

namespace {

TEST(RequestTag, ProcessIdAtShortestPlainSeconds) {
  EXPECT_EQ(requestTag(4711, 1547139834.854611), "4711@1547139834.854611");
  EXPECT_EQ(requestTag(4711, 1547139834.0), "4711@1547139834.0");
  EXPECT_EQ(requestTag(1, 0.5), "1@0.5");
  // Shortest text that reads back the same double: Python's repr agrees.
  for (double t : {1547139834.1, 1700000000.123456, 1.0e9 + 1.0 / 3.0}) {
    std::string tag = requestTag(7, t);
    std::string time = tag.substr(2);
    EXPECT_EQ(strtod(time.c_str(), nullptr), t);
    EXPECT_EQ(python_output("import sys; print(repr(float(sys.argv[1])))", {time}), time + "\n");
  }
  std::string a = defaultRequestTag();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string b = defaultRequestTag();
  std::string pid = std::to_string(getpid()) + "@";
  EXPECT_EQ(a.rfind(pid, 0), 0u) << a;
  EXPECT_EQ(b.rfind(pid, 0), 0u) << b;
  EXPECT_NE(a, b);
  EXPECT_NE(a.find('.'), std::string::npos);
}

JsonBuilder dict(const std::function<void(JsonObjectWriter &)> &fill) {
  JsonBuilder o;
  fill(o);
  return o;
}

TEST(ActionLogging, LinesWithholdTextsAndSecrets) {
  struct Row {
    const char *what;
    std::string action;
    const char *kind;
    JsonBuilder dictionary;
    std::string message;
  } rows[] = {
      {"pairs in order, no trailing separator", "im_subscribe", "Command",
       dict([](JsonObjectWriter &o) { o.set("action", "im_subscribe").set("convid", "42").set("request_tag", "9@1.5"); }),
       "Sending ECAPI im_subscribe Command with convid: 42, request_tag: 9@1.5"},
      {"every top-level text key withheld", "im_send_message", "Command",
       dict([](JsonObjectWriter &o) {
         o.set("action", "im_send_message").set("message", "hi").set("title", "t").set("description", "d");
         o.set("phone_number", "555").set("path", "/p").set("digits", "1234").array("emails").add("x");
       }),
       "Sending ECAPI im_send_message Command with "},
      {"keys match by exact case", "x", "Command", dict([](JsonObjectWriter &o) { o.set("action", "x").set("Message", "shown"); }),
       "Sending ECAPI x Command with Message: shown"},
      {"an action that is not text names nothing", "own", "Command",
       dict([](JsonObjectWriter &o) { o.set("action", 5).set("a", true); }), "Sending ECAPI own Command with a: true"},
      {"the dictionary's action names the line", "own", "Request",
       dict([](JsonObjectWriter &o) { o.set("action", "other"); }), "Sending ECAPI other Request with "},
      {"a string request for a setting", "settings_get", "StringRequest",
       dict([](JsonObjectWriter &o) { o.set("action", "settings_get").set("key", 1u); }),
       "Sending ECAPI settings_get StringRequest with key: 1"},
      {"numbers, arrays and empty dictionaries", "a", "Command",
       dict([](JsonObjectWriter &o) {
         o.set("i", -3).set("u", 18446744073709551615ull).set("f", 0.1);
         o.array("arr").add(1).add("x\ty").add(false);
         o.object("e");
         o.array("z");
       }),
       "Sending ECAPI a Command with i: -3, u: 18446744073709551615, f: 0.1, arr: [1, \"x\\ty\", false], e: [:], z: []"},
      {"nested texts shown, secrets withheld at every depth, URIs cut to scheme and host", "a", "Command",
       dict([](JsonObjectWriter &o) {
         JsonObjectWriter n = o.object("n");
         n.set("title", "T");
         n.array("emails").add("a@b").add("c\"d");
         n.set("password", "pw");
         n.object("inner").set("code", "123456").set("uri", "quorvane://h.example/x").set("n", 1);
       }),
       "Sending ECAPI a Command with n: [\"title\": \"T\", \"emails\": [\"a@b\", \"c\\\"d\"], \"inner\": [\"uri\": "
       "\"quorvane://h.example\", \"n\": 1]]"},
      {"a dictionary of secrets only", "a", "Command",
       dict([](JsonObjectWriter &o) { o.object("o").set("password", "pw").set("code", "1"); }),
       "Sending ECAPI a Command with o: [:]"},
      {"activation code, password and URI at the top", "pasta_activate", "Command",
       dict([](JsonObjectWriter &o) {
         o.set("action", "pasta_activate").set("code", "987654").set("password", "pw");
         o.set("uri", "hollin:2002@meet.example?pin=1").set("u2", "x");
       }),
       "Sending ECAPI pasta_activate Command with uri: hollin:, u2: x"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ecapiActionMessage(r.action, r.kind, r.dictionary.members()), r.message);
  }
  for (const auto &[uri, shown] : std::vector<std::pair<std::string, std::string>>{
           {R"("quorvane://user:pw@h.example:99/p?q#f")", "quorvane://h.example"},
           {R"("https://[::1]:8/x")", "https://[::1]"},
           {R"("hollin:2002")", "hollin:"},
           {R"("no scheme here")", "<uri>"},
           {"5", "<uri>"}}) {
    JsonDocument read;
    std::string why;
    ASSERT_TRUE(read.read(uri, true, &why)) << why;
    EXPECT_EQ(uriSummary(read.root()), shown);
  }

  UiLogCapture log;
  ActionCommand command("im_subscribe", dict([](JsonObjectWriter &o) { o.set("convid", "42"); }));
  command.logEcapiAction("Command", command.toDict());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[0].tag, "ECAPI");
  EXPECT_EQ(lines[0].function, "logEcapiAction");
  EXPECT_EQ(lines[0].message, "Sending ECAPI im_subscribe Command with convid: 42");
}

TEST(EcapiErrors, EveryKindIsThrownAndCaughtAndTheReplyShared) {
  JsonDocument reply;
  std::string why;
  ASSERT_TRUE(reply.read(R"({"error_code":8,"error_message":"invalid user_uid"})", false, &why)) << why;
  EcapiError e = EcapiError::genericError(std::move(reply));
  EcapiError copy = e;
  EXPECT_EQ(copy.dict().get(), e.dict().get());
  EXPECT_EQ(copy.dict()->root().object().find("error_code").integer(), 8);
  for (auto kind : {EcapiError::Kind::noConnection, EcapiError::Kind::invalidArgument,
                    EcapiError::Kind::invalidState, EcapiError::Kind::unknownError,
                    EcapiError::Kind::unknownResponse, EcapiError::Kind::noResponse,
                    EcapiError::Kind::invalidInput}) {
    try {
      throw EcapiError(kind);
    } catch (const std::exception &caught) {
      const auto *ecapi = dynamic_cast<const EcapiError *>(&caught);
      ASSERT_NE(ecapi, nullptr);
      EXPECT_EQ(ecapi->kind(), kind);
      EXPECT_EQ(ecapi->dict(), nullptr);
    }
  }
}

TEST(StringRequests, DictionariesSent) {
  auto text = [](const JsonBuilder &o) { return dataToJson(o).value_or("<unwritable>"); };
  EXPECT_EQ(text(StoreReservePathRequest("a.txt", "txt").toDict()),
            R"({"action":"im_store_reserve_path","filename":"a.txt"})");
  EXPECT_EQ(text(StoreReservePathRequest(std::nullopt, "png").toDict()),
            R"({"action":"im_store_reserve_path","extension":"png"})");
  EXPECT_EQ(text(StoreReservePathRequest(std::nullopt, std::nullopt).toDict()), R"({"action":"im_store_reserve_path"})");
  EXPECT_EQ(text(SettingsGet(ECAPI_SETTING_CHAT_WALLPAPER).toDict()), R"({"action":"settings_get","key":1})");
  EXPECT_EQ(text(CreateGroupRequest().toDict()), R"({"action":"im_create_group"})");
  EXPECT_EQ(text(CreateDuologueRequest("u-1").toDict()), R"({"action":"im_create_duologue","user_uid":"u-1"})");
  EXPECT_EQ(text(CreateDuologueRequest::forDetails("u-1").toDict()),
            R"({"action":"im_create_duologue","user_uid":"u-1","start_hidden":true})");
  EXPECT_EQ(text(ManageConferencesRequest().toDict()), R"({"action":"manage_conferences"})");
  EXPECT_EQ(text(ManageAccountRequest().toDict()), R"({"action":"manage_account"})");
  EXPECT_EQ(text(SettingsSet(4294967295u, true).toDict()), R"({"action":"settings_set","key":4294967295,"value":true})");
}

TEST(StringRequests, AnswersDecodedAsJson) {
  struct Row {
    std::string body;
    std::optional<std::string> text;
  } rows[] = {
      {R"("/store/a \"quoted\" name.txt")", "/store/a \"quoted\" name.txt"},
      {R"("C:\\dir\\f")", "C:\\dir\\f"},
      {R"("caf\u00e9")", "caf\xC3\xA9"},
      {"3", "3"},
      {" 18446744073709551615\n", "18446744073709551615"},
      {"-2.5", "-2.5"},
      {"true", "true"},
      {"false", "false"},
      {"null", std::nullopt},
      {"undefined", std::nullopt},
      {R"("null")", std::nullopt},
      {"", ""},
      {"not json", std::nullopt},
      {"\"unterminated", std::nullopt},
      {"\"a\xFF\"", std::nullopt},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(decodeStringAnswer(r.body), r.text);
  }
}

}  // namespace
