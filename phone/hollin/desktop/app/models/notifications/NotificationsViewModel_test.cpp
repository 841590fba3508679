// The notifications model's newness rule and the view model's texts: the
// announced sequence, chat messages with the sender's name in groups,
// attachments by kind, meetings by state, upload errors, the batch cut
// short where the core's record is one this version does not show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/chats/SubscriptionsModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/notifications/NotificationsViewModel.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Im = EcapiNotifications::ImNotification;

// Builds one chat message notification in conversation 17, "Team", whose only listed member is
// number 1, Ada Lovelace. The tests below use conversation type 1 for a group and 0 for a chat
// without sender names; message type 0 is text, 1 an event and 14 an attachment.
Im chat(uint32_t conversationType, uint32_t messageType, std::optional<std::string> text, int64_t origin = 1) {
  Im n;
  n.conversation.id = "17";
  n.conversation.type = conversationType;
  n.conversation.title = "Team";
  n.memberList = {{1, "Ada Lovelace"}};
  n.message.index = 5;
  n.message.type = messageType;
  // Without a text there is no string payload at all, which differs from an empty text; the event
  // messages below rely on that.
  if (text) n.message.stringPayload = Im::Message::StringPayload{origin, *text};
  return n;
}

// Writes each broadcast down as one line of text, so that a test can compare kind, title, message
// and order in a single expectation. GoogleTest makes a new fixture for each test, so the log, the
// models and the heard lines start fresh.
class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    uiTestCoreApplication();
    NotificationCenter &centre = NotificationCenter::defaultCenter();
    tokens.push_back(centre.addObserver(Broadcasts::imNotification(), nullptr, [this](const ChatNotice &n) {
      heard.push_back("imNotification | " + n.title + " | " + n.message);
    }));
    tokens.push_back(centre.addObserver(Broadcasts::conferenceNotification(), nullptr, [this](const MeetingNotice &n) {
      heard.push_back("conferenceNotification | " + n.title + " | " + n.message);
    }));
    tokens.push_back(centre.addObserver(Broadcasts::couldRetrieveNotification(), nullptr,
                                        [this](const NotificationFetch &f) {
                                          heard.push_back("couldRetrieveNotification " + std::to_string(f.changeSeq));
                                        }));
  }
  QString text(const char *key) { return l10n::localized(key); }
  // Expected texts go through the same lookup and formatting helpers, so these expectations do not
  // depend on the wording of the strings.
  std::string format(const char *key, const L10nArgs &args) { return l10n::format(text(key), args).toStdString(); }

  UiLogCapture log;
  std::shared_ptr<NotificationsModel> model = std::make_shared<NotificationsModel>(std::make_shared<SubscriptionsModel>());
  std::shared_ptr<NotificationsViewModel> vm = std::make_shared<NotificationsViewModel>(model);
  std::vector<ObserverToken> tokens;
  std::vector<std::string> heard;
};

TEST_F(Notifications, ANewCounterWithAGrownSequenceIsAnnouncedFromTheLastOne) {
  // Only this test connects the model to the view model; the others hand their batches straight to
  // showNotifications or showAlerts.
  model->propertyChanged.addHandler(vm, &NotificationsViewModel::modelChanged);
  // A row is announced only if its counter is new and its sequence has grown. {1, 9} repeats
  // counter 1, so its 9 is ignored; {2, 3} has a new counter but the sequence is still 3; {3, 8}
  // passes both.
  struct row {
    int64_t counter, changeSeq;
    bool announced;
  } rows[] = {{0, 3, false}, {1, 3, true}, {1, 9, false}, {2, 3, false}, {3, 8, true}};
  for (const row &r : rows) {
    // Cleared for each row, so after the loop only the broadcast of the last row is left.
    heard.clear();
    model->consumeState(State::Notifications{r.counter, r.changeSeq});
    EXPECT_EQ(!heard.empty(), r.announced) << r.counter;
  }
  EXPECT_EQ(vm->changeSeqToFetch, 8);
  // The broadcast carries the sequence before the growth, 3, as the point to fetch from, while
  // changeSeqToFetch already holds the new 8.
  EXPECT_EQ(heard, std::vector<std::string>{"couldRetrieveNotification 3"});
  EXPECT_THAT(log.text(), HasSubstr("New Notifications state: 2"));
  // With the counter back at 0 the same document {3, 8} counts as new again; left at 3 it would be
  // ignored.
  model->counter = 0;  // as after sign-out
  model->consumeState(State::Notifications{3, 8});
  EXPECT_EQ(model->counter, 3);
}

TEST_F(Notifications, ChatMessagesAttachmentsAndMeetingsBecomeTexts) {
  // Origin 9 is not in the member list. The empty text makes the file name the message, and the
  // image type makes it a picture.
  Im image = chat(1, 14, "", 9);
  image.message.attachmentPayload = AttachmentNames{"image/png", "cat.png"};
  // Here the text wins over the file name: " caption\n" is trimmed and shown as "File: caption",
  // notes.txt does not appear, and the empty type counts as a plain file.
  Im file = chat(0, 14, " caption\n");
  file.message.attachmentPayload = AttachmentNames{"", "notes.txt"};
  EcapiNotifications::ConferenceNotification soon;
  soon.label = "Standup";
  soon.state = 2;
  EcapiNotifications::AttachmentNotification tooLarge;
  // An upload error comes out as an imNotification too, with a localized title in place of the
  // conversation's.
  tooLarge.conversation.id = "17";
  tooLarge.message.state = 6;
  tooLarge.message.metadata.fileSize = 2048;
  EcapiNotifications::ConferenceNotification unknown = soon;
  unknown.state = 4;
  // Events read as the chat list's short sentences, names from the
  // notification's members, the user as "You".
  Im added = chat(1, 1, std::nullopt);
  added.memberList[2] = "Bea Smith";
  added.message.intersticePayload = std::make_shared<MessageInterstitial>(1, 2, 1, std::nullopt);
  // Shares its event payload with the message above and differs only in selfIndex: member 1 is now
  // the user, so "Ada Lovelace added" becomes "You added".
  Im youAdded = added;
  youAdded.selfIndex = 1;
  Im bare = chat(1, 1, std::nullopt);
  // The order matters: the meeting with state 4 stands just before the last message, which must
  // not be heard because the unknown state ends the batch. The message from member 7, who is not
  // listed, gets no name prefix, and the blank one keeps its prefix with nothing after it.
  vm->showNotifications({chat(1, 0, "hello\nthere "), chat(0, 0, "hi"), chat(1, 0, " \n "), chat(1, 0, "x", 7), image,
                         file, added, youAdded, bare, soon, tooLarge, unknown, chat(0, 0, "never shown")});
  // ElementsAre also fixes the number of lines, so one more broadcast from the end of the batch
  // would fail here.
  EXPECT_THAT(heard, ElementsAre("imNotification | Team | Ada Lovelace: hello there", "imNotification | Team | hi",
                                 "imNotification | Team | Ada Lovelace: ", "imNotification | Team | x",
                                 "imNotification | Team | Picture: cat.png", "imNotification | Team | File: caption",
                                 "imNotification | Team | Ada Lovelace added Bea Smith",
                                 "imNotification | Team | You added Bea Smith",
                                 "imNotification | Team | Unsupported message",
                                 HasSubstr("conferenceNotification | Standup | Starts at "),
                                 "imNotification | " + text("attachments_fileTooLarge_title").toStdString() + " | " +
                                     format("attachments_fileTooLarge_text",
                                            {l10n::fileSize(2048), l10n::fileSize(std::nullopt)})));
  EXPECT_THAT(log.text(), HasSubstr("No payload given for message."));
  EXPECT_THAT(log.text(), HasSubstr("We do not display this conference state (4"));
}

TEST_F(Notifications, UploadErrorsWhileLookingAreAlertsAndCancelSendsNothing) {
  std::vector<UploadErrorAlert> shown;
  // Stands in for the modal dialog: it keeps a copy of the alert and answers 1002, as a click on
  // the third button would.
  vm->runAlert = [&](const UploadErrorAlert &a) {
    shown.push_back(a);
    return int(UploadErrorAlert::cancel);
  };
  EcapiNotifications::AttachmentNotification noRoom;
  noRoom.conversation.id = "17";
  noRoom.message.state = 4;
  EcapiNotifications::AttachmentNotification notAnError = noRoom;
  notAnError.message.state = 2;
  // The chat message is passed over and the batch goes on, but state 2 ends it, so the second
  // noRoom is never shown.
  vm->showAlerts({chat(0, 0, "skipped"), noRoom, notAnError, noRoom});
  // An assertion rather than an expectation, because the lines below index shown[0].
  ASSERT_EQ(shown.size(), 1u) << "a state that is no error ends the batch";
  EXPECT_EQ(shown[0].title, text("attachments_notEnoughCloudStorage_title"));
  EXPECT_EQ(shown[0].buttons[0], text("dialog_retry"));
  EXPECT_EQ(shown[0].buttons[1], text("dialog_delete_button"));
  EXPECT_EQ(shown[0].buttons[2], text("dialog_cancel"));
  EXPECT_THAT(log.text(), HasSubstr("Showing attachment error for state: 4"));
  EXPECT_EQ(log.text().find("User attempting"), std::string::npos);
}

}  // namespace
