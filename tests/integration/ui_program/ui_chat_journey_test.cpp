// A conversation of hostile messages as a person opens it in the real
// programs: the supervisor in front of the core and quorvane-u on a private
// display, against the stand-in's IM role. Markup, scripts, javascript:
// links and control characters show as their text; no script runs (each
// would set a mark in the page and knock at a port the test listens on); a
// javascript: link clicked does nothing, and a web link clicked leaves only
// through the desktop's opener. The page is read through the web engine's
// remote debugging port; screenshots go to build/test/screens/UiChatJourney/.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>

#include "tests/support/ui_conversation_journey.h"
#include "tests/support/url_recorder.h"
#include "tests/support/wait.h"
#include "tests/support/x11_screenshot.h"

namespace fs = std::filesystem;

namespace {

// A listener that counts who knocks: a script that ran would.
struct Knocks {
  int fd = -1;
  int port = 0;
  Knocks() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~Knocks() {
    if (fd >= 0) close(fd);
  }
  int count() {
    for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      close(c);
      taken++;
    }
    return taken;
  }
  int taken = 0;
};

class UiChatJourney : public UiConversationJourney {
 protected:
  // The conversation's texts, each of which would knock if it ran.
  std::vector<QString> texts(int port) const {
    // Split, so that the page does not show the address as a link.
    const QString knock = QString("new Image().src='http:'+'//127.0.0.1:%1/").arg(port);
    return {
        R"(<img src=x onerror="window.canary=1;)" + knock + R"(1'">)",
        R"(</script><script>window.canary=2;)" + knock + R"(2'</script>)",
        R"(<a href="javascript:window.canary=3;)" + knock + R"(3'">javascript:window.canary=3</a>)",
        "javascript:window.canary=4;" + knock + "4'",
        R"('); Quorvane.x=1; (')",
        QString::fromUtf8("bell\x07 escape\x1b[31m back\x08space del\x7f left \u202Eright"),
        "see http://example.org/plain?a=1 here",
    };
  }
  std::string hostile_conversation(int port) {
    QJsonArray messages;
    const std::vector<QString> t = texts(port);
    for (size_t i = 0; i < t.size(); i++)
      messages.append(QJsonObject{{"index", int(i) + 1}, {"origin", int(i) % 2}, {"text", t[i]}});
    const QJsonObject cycle{{"change_sequence", 7}, {"type", 1}, {"title", "Hostile texts"}, {"flags", 2},
                            {"members", QJsonArray{QJsonObject{{"index", 0}, {"name", "Ada"}, {"flags", 12}},
                                                   QJsonObject{{"index", 1}, {"name", "Eve"}, {"flags", 4}}}},
                            {"messages", messages}};
    return conversation_nine(cycle, t.size() + 1);
  }
  void screenshot(const std::string &name) { x11_screenshot(UiSession::screens("UiChatJourney") / (name + ".png")); }
};

TEST_F(UiChatJourney, HostileMessagesShowAsTextAndOnlyAWebLinkLeavesThroughTheOpener) {
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  Knocks knocks;
  ASSERT_GT(knocks.port, 0);
  UrlRecorder opener({"http", "https", "mailto", "javascript"});
  run_on(session, {"BROWSER"});
  ASSERT_NO_FATAL_FAILURE(
      start_all(hostile_conversation(knocks.port), contacts_listing_nine("Hostile texts", 7), {}, "quorvane"));
  ASSERT_TRUE(wait_until([&] { return ui_log().find("Main view ready") != std::string::npos; },
                         std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << read_file(root / "out.txt") << ui_log();

  // The conversation, chosen in the chats tab's list.
  const QJsonObject row = chats_row("Hostile texts");
  ASSERT_FALSE(row.isEmpty());
  // The row leads with the conversation's last text, as the service lists it.
  EXPECT_TRUE(row["toolTip"].toString().contains("see http://example.org/plain?a=1 here"))
      << row["toolTip"].toString().toStdString();
  EXPECT_TRUE(WidgetProbe::click(row));
  ASSERT_TRUE(probe->wait_shown("/TopbarController/chatTitle",
                                [](const QJsonObject &w) { return w["text"].toString() == "Hostile texts"; }))
      << probe->dump();
  const std::vector<QString> sent = texts(knocks.port);
  QJsonArray shown;
  const std::string read_texts = "Array.from(document.querySelectorAll('#messages .text')).map(e => e.textContent)";
  ASSERT_TRUE(wait_until(
      [&] {
        shown = QJsonDocument::fromJson(QByteArray::fromStdString(page(read_texts))).array();
        return shown.size() == int(sent.size());
      },
      std::chrono::seconds(60), std::chrono::milliseconds(300)))
      << page("document.body ? document.body.innerText.slice(0, 500) : 'no body'") << probe->dump();
  screenshot("01-hostile-conversation");
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(shown[int(i)].toString(), sent[i]) << i;
  // No markup of a message made an element; the only link is the web one,
  // and the only other element the page's own mark of the override.
  EXPECT_EQ(page("Array.from(document.querySelectorAll('#messages .text .bidi'), e => e.dataset.code)"),
            "[\"U+202E\"]\n");
  EXPECT_EQ(page("document.querySelectorAll('#messages .text *:not(a):not(.bidi), img:not(.picture):not([data-file]), "
                 "script:not([src]), iframe').length"),
            "0\n");
  EXPECT_EQ(page("Array.from(document.querySelectorAll('#messages a')).map(a => a.href)"),
            "[\"http://example.org/plain?a=1\"]\n");

  // The javascript: link as text and as a bare address, clicked where
  // they show, run nothing and reach no opener.
  const QJsonObject view = probe->shown("/MessageWebView");
  ASSERT_FALSE(view.isEmpty()) << probe->dump();
  // A click, through the X server, in the middle of the element the
  // expression names (near the start of a long text).
  auto click = [&](const std::string &element, const std::string &what) {
    const QJsonArray at = QJsonDocument::fromJson(QByteArray::fromStdString(page(
                                                      "(() => { const e = " + element +
                                                      "; e.scrollIntoView(); const r = e.getBoundingClientRect(); "
                                                      "return [Math.round(r.left + Math.min(r.width / 2, 40)), "
                                                      "Math.round(r.top + r.height / 2)]; })()")))
                              .array();
    ASSERT_EQ(at.size(), 2) << what;
    std::string said;
    EXPECT_TRUE(test_run({"xdotool", "mousemove", "--sync", std::to_string(view["x"].toInt() + at[0].toInt()),
                          std::to_string(view["y"].toInt() + at[1].toInt()), "click", "1"},
                         &said))
        << said;
  };
  const std::string text = "document.querySelectorAll('#messages .text')";
  click(text + "[2]", "the javascript: link in markup");
  click(text + "[3]", "the bare javascript: address");
  screenshot("02-javascript-links-clicked");
  // The web link leaves through the opener, and only it.
  click("document.querySelector('#messages a')", "the web link");
  EXPECT_TRUE(opener.wait_for(1)) << ui_log();
  screenshot("03-web-link-clicked");
  EXPECT_EQ(opener.urls(), std::vector<std::string>{"http://example.org/plain?a=1"});
  EXPECT_EQ(page("[window.canary === undefined, typeof Quorvane === 'undefined' || Quorvane.x === undefined]"),
            "[true, true]\n");
  EXPECT_EQ(knocks.count(), 0);
  EXPECT_EQ(page("location.href.startsWith('qzchat:')"), "true\n");
}

}  // namespace
