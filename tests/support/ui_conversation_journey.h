#pragma once
// A conversation as a person opens it in the real programs: the supervisor
// in front of the core and quorvane-u on the test's desktop session, with
// the widget probe loaded, against the stand-in's IM role. The chat page is
// read through the web engine's remote debugging port.

#include <stdlib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/ui_session.h"
#include "tests/support/web_engine_environment.h"
#include "tests/support/widget_probe.h"

// In the fixture's unnamed namespace, as it is one per test program.
namespace {

class UiConversationJourney : public ImApiFixture {
 protected:
  void SetUp() override {
    ImApiFixture::SetUp();
    web_engine_test_environment();
    for (const char *program : {"quorvane", "quorvane-u"}) install(program);
    probe = std::make_unique<WidgetProbe>(root);
  }
  // The programs run on the session's display and bus, with the probe and
  // a debugging port of the page's engine; the runtime folder stays the
  // test's own. `passed` names more of the test's variables they get.
  void run_on(const UiSession &session, const std::vector<const char *> &passed = {}) {
    debugging = free_tcp_port("127.0.0.1");
    extra_environment.clear();
    for (const std::string &e : session.environment())
      if (e.rfind("XDG_RUNTIME_DIR=", 0) != 0) extra_environment.push_back(e);
    for (const std::string &e : probe->environment()) extra_environment.push_back(e);
    std::vector<const char *> names = {"XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"};
    names.insert(names.end(), passed.begin(), passed.end());
    for (const char *name : names)
      if (getenv(name)) extra_environment.push_back(std::string(name) + "=" + getenv(name));
    extra_environment.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(debugging));
  }
  // The IM fixture with conversation 9's cycle, the service's next message
  // index after it `first_cloud_index`.
  std::string conversation_nine(const QJsonObject &cycle, size_t first_cloud_index) {
    const std::string path = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2]); "
        "f['first_cloud_index']=int(sys.argv[4]); json.dump(f, open(sys.argv[3], 'w'))",
        {im_fixture, QJsonDocument(cycle).toJson(QJsonDocument::Compact).toStdString(), path,
         std::to_string(first_cloud_index)});
    return path;
  }
  // The contacts fixture whose conversation list starts with conversation 9.
  std::string contacts_listing_nine(const std::string &title, int unread) {
    const std::string path = (root / "contacts.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'].insert(0, {'id': 9, 'type': 1, "
        "'title': sys.argv[3], 'unread': int(sys.argv[4]), 'last_activity': 1760000100, 'flags': 2, "
        "'member_flags': 13, 'description': '', 'joinable': False}); json.dump(f, open(sys.argv[2], 'w'))",
        {source_dir + "/tools/service/contacts.json", path, title, std::to_string(unread)});
    return path;
  }
  // What the script gives back in the chat page, as JSON; "null" while
  // there is no such page.
  std::string page(const std::string &script) {
    std::string out;
    test_run({"python3", QZ_SOURCE_DIR "/tests/support/devtools_eval.py", std::to_string(debugging), "qzchat",
              script},
             &out);
    return out;
  }
  std::string ui_log() const { return read_file(data / "Logs/ui_log.txt"); }
  std::string ui_log_end() const {
    const std::string log = ui_log();
    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  // The chats tab shown, and the row of its list that shows `title`; an
  // empty object when none does within the wait.
  QJsonObject chats_row(const QString &title) {
    EXPECT_TRUE(probe->wait_shown("/chatButton")) << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(probe->shown("/chatButton")));
    QJsonObject rows, row;
    const bool found = probe->wait_shown(
        "/ChatsTabController/mainSplitView/listColumn/ChatListController/table",
        [&](const QJsonObject &w) {
          for (const QJsonValue r : w["rows"].toArray())
            if (r["text"].toString().contains(title)) row = r.toObject();
          return !row.isEmpty();
        },
        &rows);
    EXPECT_TRUE(found) << QJsonDocument(rows).toJson().toStdString() << ui_log_end();
    return row;
  }
  std::unique_ptr<WidgetProbe> probe;
  int debugging = 0;
};

}  // namespace
