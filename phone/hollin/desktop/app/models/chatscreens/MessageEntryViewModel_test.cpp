// The message strip's view model: which child the strip shows for each
// membership and permission, the broadcasts the container follows, the
// typing rule on a fake clock, and texts leaving in order on one queue,
// dropped only when their conversation has gone. Against the recording
// fake of the local API.
#include "phone/hollin/desktop/app/models/chatscreens/MessageEntryViewModel.h"

#include <gtest/gtest.h>

#include <future>

#include "phone/hollin/desktop/app/attachments/MessageSendQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_entry_detail.h"
#include "tests/support/ui_log_capture.h"

namespace {

using Vm = MessageEntryViewModel;

// Builds a model with the detail put in directly; nullopt stands for a conversation whose detail
// has not arrived.
std::shared_ptr<ChatModel> chat(const std::string &convid, std::optional<IMDetail> detail) {
  std::shared_ptr<ChatModel> m = ChatModel::create(convid);
  m->detail = std::move(detail);
  return m;
}

// Each test gets a fresh fake and points the shared HTTP handler at it, while the send queue is
// shared by the whole process.
class MessageEntryViewModels : public ::testing::Test {
 protected:
  void SetUp() override {
    uiTestCoreApplication();
    fake = std::make_unique<FakeLocalApi>();
    // A fatal failure in SetUp keeps the test body from running, so no command is sent to port 0.
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  // Drains the queue first, since a request still waiting there would be missing from the record.
  // The argument is an expression over one recorded request r; the added condition keeps a request
  // without JSON from being indexed.
  std::vector<std::string> sent(const std::string &what) {
    messageSendQueue().drain();
    return fake->recorded("(" + what + ") if r['json'] else None");
  }
  std::unique_ptr<FakeLocalApi> fake;
};

// The rows overlap conditions on purpose to pin their order: both rows for a group that was left
// also have messaging switched off, yet expect the left state. The attachments column follows the
// upload bit alone, even for someone who has left.
TEST_F(MessageEntryViewModels, TheStateFollowsMembershipAndPermissions) {
  const uint32_t active = Vm::memberActive, pub = Vm::flagPublic, off = Vm::flagMessagingDisabled;
  const uint32_t send = Vm::mayMessage, upload = Vm::mayUpload;
  struct Case {
    const char *what;
    std::optional<IMDetail> detail;
    MessageEntryState state;
    bool attachments;
  } cases[] = {
      {"no detail yet", std::nullopt, MessageEntryState::hidden, false},
      {"may write and upload", entryDetail(0, active, send | upload), MessageEntryState::visible, true},
      {"may write only", entryDetail(0, active, send), MessageEntryState::visible, false},
      {"may not write", entryDetail(0, active, upload), MessageEntryState::hidden, true},
      {"messaging off beats permissions", entryDetail(off, active, send | upload), MessageEntryState::disabled, true},
      {"left a public group", entryDetail(pub | off, 0, send), MessageEntryState::leftPublicGroup, false},
      {"left a private group", entryDetail(off, 0, send | upload), MessageEntryState::leftPrivateGroup, true},
      {"no membership at all", entryDetail(0, std::nullopt, send), MessageEntryState::leftPrivateGroup, false},
  };
  for (const Case &c : cases) {
    // Names the failing row in the output, since all rows share the same expectations.
    SCOPED_TRACE(c.what);
    auto vm = std::make_shared<Vm>(chat("9", c.detail));
    EXPECT_EQ(vm->state, c.state);
    EXPECT_EQ(vm->attachmentsEnabled, c.attachments);
    EXPECT_EQ(vm->stateFromDetail(), c.state);
  }
}

// The observers are registered for one sender, so the test checks the sender as well as the name
// and the conversation id.
TEST_F(MessageEntryViewModels, ChangesAreBroadcastFromTheViewModel) {
  std::shared_ptr<ChatModel> m = chat("9", entryDetail(0, Vm::memberActive, Vm::mayMessage));
  auto vm = std::make_shared<Vm>(m);
  // A second view model whose broadcast must stay unheard by observers of the first.
  auto other = std::make_shared<Vm>(chat("10", std::nullopt));
  std::vector<std::string> heard;
  auto listen = [&](const TypedNotificationName<ChatChange> &name) {
    return NotificationCenter::defaultCenter().addObserver(name, vm.get(), [&heard, &name](const ChatChange &c) {
      heard.push_back(name.name().text() + " " + c.convid);
    });
  };
  ObserverToken a = listen(Broadcasts::attachmentOpened()), b = listen(Broadcasts::shouldShowMessageEntryChanged()),
                c = listen(Broadcasts::showHideAttachments());
  // Only permissions (or the first detail) work the state out again.
  m->detail->flags = Vm::flagMessagingDisabled;
  vm->modelChanged(ChatModel::ChatProperties::Flags);
  // stateFromDetail would already give disabled here; the stored state waits for a property that
  // modelChanged acts on.
  EXPECT_EQ(vm->state, MessageEntryState::visible);
  m->detail->permittedActions |= Vm::mayUpload;
  vm->modelChanged(ChatModel::ChatProperties::PermittedActions);
  // The permission change reads the whole detail again, so the flag set earlier takes effect now.
  EXPECT_EQ(vm->state, MessageEntryState::disabled);
  EXPECT_TRUE(vm->attachmentsEnabled);
  // Setting and clearing a file both tell; another conversation's does not
  // reach this sender's observers.
  vm->setAttachment(std::make_shared<Attachment>());
  vm->setAttachment(nullptr);
  other->setAttachment(nullptr);
  // Comparing the full list also proves that the Flags change told nothing and fixes the order:
  // the state first, then the attachments.
  EXPECT_EQ(heard, (std::vector<std::string>{"shouldShowMessageEntryChanged 9", "showHideAttachments 9",
                                             "attachmentOpened 9", "attachmentOpened 9"}));
}

// The clock lambda holds now by reference, so assigning to now moves the view model's time without
// any waiting.
TEST_F(MessageEntryViewModels, TypingIsToldAtMostOnceInFiveSecondsAndStoppedForTheUser) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto now = start;
  auto vm = std::make_shared<Vm>(chat("9", entryDetail(0, Vm::memberActive, Vm::mayMessage)), [&] { return now; });
  // At 0 s the first notice goes out; at 2 s it is too soon for another; at 6 s more than five
  // seconds have passed since the first, so a second goes out.
  for (auto [seconds, text] : std::vector<std::pair<int, std::string>>{{0, "a"}, {2, "ab"}, {6, "abc"}}) {
    now = start + std::chrono::seconds(seconds);
    vm->setSavedMessage(text);
  }
  // The clock still stands at 6 s: emptying the text sends a stop regardless of the interval.
  vm->setSavedMessage("");
  vm->setSavedMessage("x");  // at once again after a stop
  vm->setSavedMessage("");
  // Seven text changes give five notices. A stop carries no conversation id, which the expression
  // shows as null.
  EXPECT_EQ(sent("r['json']['typing'], r['json'].get('convid')"),
            (std::vector<std::string>{R"([true, "9"])", R"([true, "9"])", R"([false, null])", R"([true, "9"])",
                                      R"([false, null])"}));
}

// Holding the queue lets every text pile up, so the order and the drop are decided by the queue
// rather than by timing.
TEST_F(MessageEntryViewModels, TextsLeaveInOrderAndAreDroppedWhenTheirConversationHasGone) {
  auto nine = std::make_shared<Vm>(chat("9", entryDetail(0, Vm::memberActive, Vm::mayMessage)));
  auto ten = std::make_shared<Vm>(chat("10", entryDetail(0, Vm::memberActive, Vm::mayMessage)));
  // The queue is held while the texts are given, as a slow core would.
  std::promise<void> go;
  // Shared because the job captures the gate by copy, which a plain future does not allow.
  std::shared_future<void> gate = go.get_future().share();
  messageSendQueue().async([gate] { gate.wait(); });
  std::vector<std::string> expected;
  for (int i = 0; i < 40; i++) {
    // Texts 0 to 19 belong to one conversation and 20 to 39 to the other, so the order is checked
    // across the switch as well.
    std::shared_ptr<Vm> &vm = i < 20 ? nine : ten;
    vm->sendText("text " + std::to_string(i));
    expected.push_back("[\"" + vm->convid + "\", \"text " + std::to_string(i) + "\"]");
  }
  auto gone = std::make_shared<Vm>(chat("11", entryDetail(0, Vm::memberActive, Vm::mayMessage)));
  gone->sendText("never");
  // Releases the only owner while the job still waits behind the gate, so its weak pointer has
  // expired by the time it runs.
  gone.reset();
  // Capturing starts before the gate opens; otherwise the warning could be written before anyone
  // listens.
  UiLogCapture log;
  go.set_value();
  // sent drains the queue, so the dropped job has run too before the log is read; its text must
  // not appear in this list.
  EXPECT_EQ(sent("r['json']['convid'], r['json']['message']"), expected);
  Logger::shared().flush();
  EXPECT_NE(log.text().find("Dropped a message for 11: its conversation has gone"), std::string::npos) << log.text();
}

}  // namespace
