#pragma once
// The detail sidebars' tests on the real core signed in to the stand-in
// service's IM role: conversations opened as the subscriptions open them,
// the service's updates taken as the chat models take them, and the IM
// requests the service received, in order.

#include <QCoreApplication>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/chats/ConversationQueue.h"
#include "phone/hollin/desktop/app/models/chatviews/ChatViewModel.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/ui_pump.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/wait.h"

namespace {

using Member = GroupDetailSidebarViewModel::Member;

template <class Condition>
bool turn(Condition done, int seconds = 30) {
  return ui_pump(done, std::chrono::seconds(seconds));
}

inline std::vector<std::string> names(const std::vector<Member> &members) {
  std::vector<std::string> out;
  for (const Member &m : members) out.push_back(m.name);
  return out;
}

inline const Member *byIndex(const std::vector<Member> &members, int64_t index) {
  for (const Member &m : members)
    if (m.index == index) return &m;
  return nullptr;
}

template <class Base>
class SidebarsOnCore : public Base {
 protected:
  using Base::command;
  using Base::post;
  using Base::record_values;
  using Base::root;
  using Base::s;
  using Base::wait_for;
  void TearDown() override {
    DetailSidebarViewModel::commandQueue().drain();
    conversationQueue().drain();
    Base::TearDown();
  }
  // The core signed in with conversation 9's and (when given) 10's cycle;
  // more options start more of the service's roles.
  void startCore(const std::string &nine, const std::string &ten = "", const std::vector<std::string> &more = {}) {
    std::string path = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); c=f['conversations']\n"
        "c[0]['cycle']=json.loads(sys.argv[2])\n"
        "if sys.argv[3]: c[1]['cycle']=json.loads(sys.argv[3])\n"
        "json.dump(f, open(sys.argv[4], 'w'))",
        {im_fixture, nine, ten, path});
    this->start_all(path, source_dir + "/tools/service/contacts.json", more);
    ASSERT_FALSE(this->HasFatalFailure());
    EcapiHttpHandler::shared().setPort(this->port);
  }
  // Subscribes and waits until the core holds the detail and a message.
  void subscribe(const std::string &id) {
    post("/action", R"({"action":"im_subscribe","convid":)" + id + "}");
    ASSERT_TRUE(waitDetail(id, [](const IMDetail &d) { return d.changeSeq > 0 && d.messageRange && d.messageRange->end >= 2; }))
        << "conversation " << id;
  }
  // Waits until the core's detail holds; its change sequence then.
  std::optional<int64_t> waitDetail(const std::string &id, const std::function<bool(const IMDetail &)> &holds) {
    int64_t seq = 0;
    bool held = wait_for(
        [&] {
          std::optional<IMDetail> d = ImDetailRequest(id).send();
          if (!d || !d->memberFlags || !holds(*d)) return false;
          seq = d->changeSeq;
          return true;
        },
        60, "conversation " + id);
    if (!held) return std::nullopt;
    return seq;
  }
  // The conversation opened as the subscriptions open it: the chat view
  // model builds the sidebar's view model once the first fetch is in, its
  // calls going to `calls`.
  std::shared_ptr<ChatViewModel> open(const std::string &id, ChatCallStarters calls = {}) {
    std::shared_ptr<ChatModel> model = ChatModel::create(id);
    auto vm = std::make_shared<ChatViewModel>(model, std::shared_ptr<SubscriptionsViewModel>(), std::move(calls));
    model->propertyChanged.addHandler(vm, &ChatViewModel::modelChanged);
    std::optional<int64_t> seq = waitDetail(id, [](const IMDetail &d) { return d.changeSeq > 0; });
    EXPECT_TRUE(seq) << "conversation " << id;
    model->consumeState({id, seq.value_or(1)});
    EXPECT_TRUE(turn([&] { return vm->initialised; })) << "conversation " << id << ": members "
                                                       << model->membersModel->members.size() << ", seq "
                                                       << model->changeSeq;
    return vm;
  }
  // Has the service push the update, waits until the core shows it and
  // lets the chat model take it.
  void update(const std::shared_ptr<ChatViewModel> &vm, const char *cycle, int conversation,
              const std::function<bool(const IMDetail &)> &holds) {
    // One command a line.
    std::string compact = cycle;
    std::replace(compact.begin(), compact.end(), '\n', ' ');
    command(std::string(R"({"conversation": )") + std::to_string(conversation) + R"(, "cycle": )" + compact + "}");
    take(vm, holds);
  }
  // Waits until the core shows the service's next update and lets the
  // chat model take it.
  void take(const std::shared_ptr<ChatViewModel> &vm, const std::function<bool(const IMDetail &)> &holds) {
    // The core numbers its changes a moment after it takes them.
    const int64_t before = vm->model->changeSeq;
    std::optional<int64_t> got =
        waitDetail(vm->convid, [&](const IMDetail &d) { return d.changeSeq > before && holds(d); });
    ASSERT_TRUE(got) << "conversation " << vm->convid;
    const int64_t seq = *got;
    ASSERT_GT(seq, vm->model->changeSeq) << "conversation " << vm->convid;
    vm->model->consumeState({vm->convid, seq});
    ASSERT_TRUE(turn([&] { return vm->model->detail && vm->model->detail->changeSeq >= seq; }));
    ASSERT_TRUE(ui_queue_settled(conversationQueue()));
  }
  // The IM requests the service received, by action name, in order, once
  // it has received n of them.
  std::vector<std::string> imRequests(size_t n) {
    DetailSidebarViewModel::commandQueue().drain();
    std::vector<std::string> out;
    wait_for(
        [&] {
          out = record_values(s, "r['event'] == 'im_request' and r['action'] not in (3072, 3073, 3080, 3095)",
                              "r['name']");
          return out.size() >= n;
        },
        30, std::to_string(n) + " IM requests");
    for (std::string &name : out)
      if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    return out;
  }
  // A directory user's id as the core writes it, found by name.
  std::string directoryUid(const std::string &name) {
    std::optional<SearchResults> found = ContactableSearchRequest(name).send();
    if (found)
      for (const SearchResults::Result &r : found->results)
        if (const auto *g = std::get_if<SearchResults::Global>(&r); g && g->userUid) return *g->userUid;
    return "";
  }
  std::vector<std::string> imLines(int action) {
    return record_values(s, "r['event'] == 'im_request' and r['action'] == " + std::to_string(action), "r['line']");
  }
};


}  // namespace
