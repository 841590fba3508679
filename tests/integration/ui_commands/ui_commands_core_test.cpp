// The command records against the real core signed in to the stand-in
// service: each record's body, as Python reads what the send path posted,
// is the one the core's handler reads, and the core answers it by acting or
// with its own state or argument error, never with an unknown action,
// missing argument or wrong type; messaging answers "not built" until it
// is; the meeting records reach no handler. Dials in each of their ways
// reach the service as its requests.

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/DeviceCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/MeetingCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_reply_text.h"

namespace {

// The build has to supply QZ_SOURCE_DIR, as nothing here defines it; it must expand to something a
// std::string can be built from, with no trailing slash needed, since serviceArgs appends a path
// that starts with one.
const std::string source_dir = QZ_SOURCE_DIR;

// Each test gets its own fake, placed where the send path expects the core: the fake is given the
// fixture's port, and the shared handler is pointed at the fake's port instead. Every exchange
// then leaves a record with both the body posted and the answer returned, which the tests read
// back after sending.
class CommandsToTheCore : public UiCoreFixture {
 protected:
  // The dialling test cannot begin until a search returns a contact with a number, so the service
  // is started with a contacts file. Dropping the argument would leave that test waiting on
  // whatever the service offers without one.
  std::vector<std::string> serviceArgs() const override {
    return {"--contacts", source_dir + "/tools/service/contacts.json"};
  }
  void SetUp() override {
    UiCoreFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, not from this one, so
    // the check is needed to keep from building on a core that did not come up.
    if (HasFatalFailure()) return;
    // The HELLO record shows that the core has reached the service. Commands sent before then
    // could be answered from a state the rows do not describe.
    ASSERT_TRUE(wait_records(service, HELLO, 1, 60));
    fake = std::make_unique<FakeLocalApi>("{}", port);
    // No client can connect to port zero, so the setup stops here before such a value is handed to
    // the handler.
    ASSERT_NE(fake->port(), 0);
    // The handler is a shared object that outlives the fixture, so each test must point it at its
    // own fake before the first send; otherwise it would still hold the port of an earlier one.
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  // Null until SetUp builds it, because its constructor needs the fixture's port. As a member of
  // the derived class it is destroyed before the members of the base fixture.
  std::unique_ptr<FakeLocalApi> fake;
};

// How the core may answer a row.
enum class Answer {
  acts,       // no error
  refuses,    // its own state or argument error: 7, 8 or 9
  notBuilt,   // messaging not built yet: error 1, or acts once it is
  unknown,    // no handler: error 3
};

// One command with what is expected of it. Rows are matched to recorded answers by position alone,
// so a row must cause exactly one post.
struct Row {
  // Held through the base type so that different commands fit in one vector. The pointer has to be
  // copyable, because a vector built from a braced list copies its elements; a unique_ptr would
  // not compile.
  std::shared_ptr<EcapiCommand> record;
  // Compared as parsed JSON with sorted keys, so key order and spacing do not matter but value
  // types do: "0x1" for a monitor handle is a string, while a callid of 7 must be a number.
  std::string body;  // what the core is sent, request tag aside
  Answer answer;
};

// T is named by the caller and the argument types are deduced. A bare braced list cannot be
// deduced, which is why the rows spell out types such as CropRect{...} and
// std::vector<std::string>{...}, and why integer arguments carry a suffix or a cast to give the
// constructor the type it takes.
template <class T, class... A>
std::shared_ptr<EcapiCommand> make(A &&...a) {
  return std::make_shared<T>(std::forward<A>(a)...);
}

// For each answer recorded and each expected body: "same" or the
// difference, then the core's error code (0 when it has none).
const char *const pythonAnswers = R"(
import json, sys
answers = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]
expected = sys.argv[2:]
if len(answers) != len(expected):
    print('answers %d, rows %d' % (len(answers), len(expected)))
for a, e in zip(answers, expected):
    body = json.loads(a['body'])
    tag = body.pop('request_tag', None)
    same = json.dumps(body, sort_keys=True) == json.dumps(json.loads(e), sort_keys=True)
    reply = None
    try:
        reply = json.loads(a['answer'])
    except ValueError:
        pass
    code = reply.get('error_code', 0) if isinstance(reply, dict) else 0
    message = reply.get('error_message', '') if isinstance(reply, dict) else ''
    print('%s|%s|%d|%s' % ('same' if same and isinstance(tag, str) else 'body ' + json.dumps(body, sort_keys=True),
                           body.get('action'), code, message))
)";

// Zero is also what the script prints when a reply has no error_code or is not a JSON object, so
// "acts" means that no error was reported. For example, code 8 fits a row marked refuses, while
// code 3, the unknown action, fits only a row marked unknown.
bool fits(Answer expected, int code) {
  switch (expected) {
    case Answer::acts: return code == 0;
    case Answer::refuses: return code == 7 || code == 8 || code == 9;
    case Answer::notBuilt: return code == 0 || code == 1;
    case Answer::unknown: return code == 3;
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets a compiler
  // that warns about unhandled enumerators point here when Answer grows.
  return false;
}

// Sends every row in order, then has Python compare the recorded bodies and answers with the table
// in a single run. The core keeps its state from row to row, so an earlier command can change the
// answer to a later one.
TEST_F(CommandsToTheCore, EveryRecordIsReadByTheCore) {
  ConferenceSettings bare;
  bare.title = "Stand-up";
  bare.timezone = "UTC";
  // Differs from bare in the title alone, so the occurrence update is expected to carry just
  // {"title":"Retro"} and not the description, timezone or other unchanged settings.
  ConferenceSettings edited = bare;
  edited.title = "Retro";
  JsonBuilder meta;
  meta.set("mimetype", "text/plain");
  meta.set("filename", "a.txt");
  meta.set("filesize", 3);
  // Only title and timezone were set on bare, yet the body also spells out the defaults for
  // description, permanent and participants. The text ends after the settings object's wrapper,
  // and each row that splices it in adds the last brace of the whole body.
  const std::string settings = R"({"settings":{"title":"Stand-up","description":"","timezone":"UTC",)"
                               R"("permanent":false,"participants":[]}})";
  // Some values are picked for their edges. 4000000000 is above the signed 32-bit limit of
  // 2147483647 and would turn into -294967296 if narrowed; a read index of 5000000000 does not fit
  // 32 bits at all. Window handle 4660 is written in hex as "0x1234". Crop edges go to the nearest
  // whole number with halves upward: 10.4 gives 10, 20.5 gives 21, 99.5 gives 100 and 100.49 gives
  // 100. Rows that switch state put it back: the mutes end off, forced audio ends closed and the
  // status ends active.
  std::vector<Row> rows = {
      // No call is up: each call action names one the core does not have.
      {make<AnswerCallCommand>(4000000000u), R"({"action":"answer","callid":4000000000})", Answer::refuses},
      {make<IgnoreCallCommand>(7u), R"({"action":"ignore","callid":7})", Answer::refuses},
      {make<RejectCallCommand>(7u), R"({"action":"reject","callid":7})", Answer::refuses},
      {make<ResumeCallCommand>(7u), R"({"action":"resume","callid":7})", Answer::refuses},
      {make<HoldCallCommand>(7u), R"({"action":"hold","callid":7})", Answer::refuses},
      {make<HangupCommand>(), R"({"action":"hangup"})", Answer::refuses},
      {make<HangupCommand>(7u), R"({"action":"hangup","callid":7})", Answer::refuses},
      {make<HangupAndAnswerCommand>(7u, 8u), R"({"action":"hangup_and_answer","hangup":7,"answer":8})",
       Answer::refuses},
      {make<HangupAndAnswerCommand>(7u, 8u, 1u),
       R"({"action":"hangup_and_answer","hangup":7,"answer":8,"call_type":1})", Answer::refuses},
      {make<ToggleAudioMuteCommand>(), R"({"action":"audio_mute","toggle":true})", Answer::acts},
      {make<SetAudioMuteCommand>(true), R"({"action":"audio_mute","on":true})", Answer::acts},
      {make<SetAudioMuteCommand>(false), R"({"action":"audio_mute","off":true})", Answer::acts},
      {make<ToggleVideoMuteCommand>(), R"({"action":"video_mute","toggle":true})", Answer::acts},
      {make<SetVideoMuteCommand>(true), R"({"action":"video_mute","on":true})", Answer::acts},
      {make<SetVideoMuteCommand>(false), R"({"action":"video_mute","off":true})", Answer::acts},
      {make<SystemMicMuteCommand>(false), R"({"action":"system_mic_mute","muted":false})", Answer::acts},
      {make<SystemSpeakerMuteCommand>(false), R"({"action":"system_speaker_mute","muted":false})", Answer::acts},
      {std::make_shared<EcapiCommandGeneric>(keypadCommand("5")), R"({"action":"keypad","digits":"5"})",
       Answer::acts},
      {make<ShareScreenCommand>(1u), R"({"action":"share_pc","monitor_handle":"0x1","on":true})", Answer::refuses},
      {make<ShareWindowCommand>(4660u), R"({"action":"share_pc","window_handle":"0x1234","on":true})", Answer::refuses},
      {make<CancelSharingCommand>(int64_t{7}), R"({"action":"share_pc","off":true})", Answer::refuses},
      {make<ChangeLayoutCommand>(1u), R"({"action":"change_layout","layout":1})", Answer::refuses},
      {make<StartRecordingCommand>(7u), R"({"action":"start_recording","callid":7})", Answer::refuses},
      {make<StopRecordingCommand>(7u), R"({"action":"stop_recording","callid":7})", Answer::refuses},
      {make<StartTransferCommand>(7u), R"({"action":"start_transfer","callid":7})", Answer::refuses},
      {make<CompleteTransferCommand>(7u), R"({"action":"complete_transfer","callid":7})", Answer::refuses},
      {make<CreateConferenceCommand>(7u), R"({"action":"create_conference","callid":7})", Answer::refuses},
      {make<AddToConferenceCommand>(7u), R"({"action":"add_to_conference","callid":7})", Answer::refuses},
      {make<AddParticipantCommand>(7u), R"({"action":"add_participant","callid":7})", Answer::refuses},
      {make<LockConferenceCommand>(), R"({"action":"lock_conference"})", Answer::refuses},
      {make<UnlockConferenceCommand>(), R"({"action":"unlock_conference"})", Answer::refuses},
      {make<EndConferenceCommand>(), R"({"action":"end_conference"})", Answer::refuses},
      {make<MuteParticipantCommand>(7u, 1u), R"({"action":"mute_participant","callid":7,"partid":1})", Answer::refuses},
      {make<UnmuteParticipantCommand>(7u, 1u), R"({"action":"unmute_participant","callid":7,"partid":1})",
       Answer::refuses},
      {make<KickParticipantCommand>(7u, 1u), R"({"action":"kick_participant","callid":7,"partid":1})", Answer::refuses},
      {make<MakePresenter>(4000000000u, 1u), R"({"action":"make_presenter","callid":4000000000,"partid":1})",
       Answer::refuses},
      {make<UnmakePresenter>(7u, 1u), R"({"action":"unmake_presenter","callid":7,"partid":1})", Answer::refuses},
      // Devices, presence, do-not-disturb and settings.
      {make<SelectMicrophoneCommand>("no-such-device"), R"({"action":"ds_microphone_select","id":"no-such-device"})",
       Answer::refuses},
      {make<SelectSpeakerCommand>("no-such-device"), R"({"action":"ds_speaker_select","id":"no-such-device"})",
       Answer::refuses},
      {make<SelectCameraCommand>("no-such-device"), R"({"action":"ds_camera_select","id":"no-such-device"})",
       Answer::refuses},
      {make<ForceAudioCommand>(true), R"({"action":"ds_force_audio_open","open":true})", Answer::acts},
      {make<ForceAudioCommand>(false), R"({"action":"ds_force_audio_open","open":false})", Answer::acts},
      {make<SetMicGainCommand>(int64_t{50}), R"({"action":"ds_set_mic_gain","gain":50})", Answer::acts},
      {make<SetStatusCommand>(PHONE_STATUS_INACTIVE), R"({"action":"set_status","status":1})", Answer::acts},
      {make<SetStatusCommand>(PHONE_STATUS_ACTIVE), R"({"action":"set_status","status":3})", Answer::acts},
      // The service has told the core no version that takes a timed do-not-disturb.
      {make<DNDTimed>(uint64_t{4000000000}), R"({"action":"dnd_timed","end":4000000000})", Answer::refuses},
      {make<DNDOff>(), R"({"action":"dnd_off"})", Answer::acts},
      // No video device is attached: the core uploads its own logs.
      {make<UploadLogsCommand>(), R"({"action":"debug_upload"})", Answer::acts},
      {make<SettingsSet>(0u, true), R"({"action":"settings_set","key":0,"value":true})", Answer::acts},
      {make<SettingsSet>(1u, 2), R"({"action":"settings_set","key":1,"value":2})", Answer::acts},
      {make<SettingsSet>(2u, 1), R"({"action":"settings_set","key":2,"value":1})", Answer::acts},
      // Messaging, attachments and avatars.
      {make<SubscribeCommand>("17"), R"({"action":"im_subscribe","convid":"17"})", Answer::notBuilt},
      {make<UnsubscribeCommand>("17"), R"({"action":"im_unsubscribe","convid":"17"})", Answer::notBuilt},
      {make<SendMessageCommand>("17", "hi"), R"({"action":"im_send_message","convid":"17","message":"hi"})",
       Answer::refuses},
      // Built: the core knows no conversation 17.
      {make<FetchOlderMessagesCommand>("17"), R"({"action":"im_messages_older","convid":"17"})", Answer::refuses},
      {make<SetChatTitleCommand>("17", "T"), R"({"action":"im_set_properties","convid":"17","title":"T"})",
       Answer::refuses},
      {make<SetChatDescriptionCommand>("17", "D"),
       R"({"action":"im_set_properties","convid":"17","description":"D"})", Answer::refuses},
      {make<SetMuteStatusCommand>("17", true), R"({"action":"im_set_properties","convid":"17","mute":true})",
       Answer::refuses},
      {make<SetReadIndexCommand>("17", uint64_t{5000000000}),
       R"({"action":"im_set_properties","convid":"17","read_index":5000000000})", Answer::refuses},
      {make<MakeChatPrivateCommand>("17"), R"({"action":"im_make_private","convid":"17"})", Answer::refuses},
      {make<MakeChatPublicCommand>("17"), R"({"action":"im_make_public","convid":"17"})", Answer::refuses},
      {make<AddMemberCommand>("17", "-5-00000000000000ab00ff01"),
       R"({"action":"im_add_member","convid":"17","user_uid":"-5-00000000000000ab00ff01"})", Answer::refuses},
      {make<RemoveMemberCommand>("17", int64_t{1}), R"({"action":"im_remove_member","convid":"17","member":1})",
       Answer::refuses},
      {make<PromoteMemberCommand>("17", int64_t{1}), R"({"action":"im_promote_member","convid":"17","member":1})",
       Answer::refuses},
      {make<DemoteMemberCommand>("17", int64_t{1}), R"({"action":"im_demote_member","convid":"17","member":1})",
       Answer::refuses},
      {make<CommitConversationCommand>("17"), R"({"action":"im_commit_conversation","convid":"17"})",
       Answer::refuses},
      {make<JoinGroupCommand>("17"), R"({"action":"im_join_conversation","convid":"17"})", Answer::refuses},
      {make<LeaveGroupCommand>("17"), R"({"action":"im_leave_conversation","convid":"17"})", Answer::refuses},
      {make<AddFavouriteCommand>("17"), R"({"action":"im_add_favourite","convid":"17"})", Answer::refuses},
      {make<RemoveFavouriteCommand>("17"), R"({"action":"im_remove_favourite","convid":"17"})", Answer::refuses},
      {make<HideConversationCommand>("17"), R"({"action":"im_hide_conversation","convid":"17"})", Answer::refuses},
      {make<UnhideConversationCommand>("17"), R"({"action":"im_unhide_conversation","convid":"17"})",
       Answer::refuses},
      {make<MeetNowCommand>("17"), R"({"action":"im_meet_now","convid":"17"})", Answer::refuses},
      {make<SetTypingCommand>(true, std::optional<std::string>("17")),
       R"({"action":"im_set_typing","typing":true,"convid":"17"})", Answer::refuses},
      {make<SetTypingCommand>(false, std::nullopt), R"({"action":"im_set_typing","typing":false})", Answer::acts},
      {make<AttachmentSendCommand>("17", "/nonexistent/a.txt", meta, "x"),
       R"({"action":"im_send_attachment","convid":"17","path":"/nonexistent/a.txt","message":"x",)"
       R"("attachment_meta":{"mimetype":"text/plain","filename":"a.txt","filesize":3}})",
       Answer::refuses},
      {make<AttachmentDownloadCommand>("17", 1u),
       R"({"action":"im_attachment_download","convid":"17","message_index":1})", Answer::refuses},
      {make<AttachmentDownloadCancelCommand>("17", 1u),
       R"({"action":"im_attachment_download_cancel","convid":"17","message_index":1})", Answer::refuses},
      {make<AttachmentUploadCancelCommand>("17", 1u),
       R"({"action":"im_attachment_upload_cancel","convid":"17","message_index":1})", Answer::refuses},
      {make<AttachmentUploadRetryCommand>("17", 1u),
       R"({"action":"im_attachment_upload_retry","convid":"17","message_index":1})", Answer::refuses},
      {make<AttachmentFileNotFoundCommand>("17", 1u),
       R"({"action":"im_attachment_file_not_found","convid":"17","message_index":1})", Answer::refuses},
      {make<AvatarNotFoundCommand>("ImConvId-17"), R"({"action":"im_avatar_file_not_found","target":"ImConvId-17"})",
       Answer::acts},
      {make<AccountSetAvatarCommand>("/nonexistent/me.jpg", CropRect{10.4, 20.5, 99.5, 100.49}),
       R"({"action":"account_set_avatar","path":"/nonexistent/me.jpg","crop":{"x":10,"y":21,"w":100,"h":100}})",
       Answer::acts},
      // Signed in already: every sign-in page is past.
      {make<PastaEmailCommand>("ann@example.org"),
       R"({"action":"pasta_email","email":"ann@example.org","locale":")" + currentLocaleIdentifier() + "\"}",
       Answer::refuses},
      {make<PastaActivateCommand>("123456"), R"({"action":"pasta_activate","code":"123456"})", Answer::refuses},
      {make<PastaResendEmailCommand>(), R"({"action":"pasta_resend_email"})", Answer::refuses},
      {make<PastaNewUserCommand>("Ann", "Lee", "Europe/London", "en_GB"),
       R"({"action":"pasta_new_user","firstname":"Ann","secondname":"Lee","timezone":"Europe/London","locale":"en_GB"})",
       Answer::refuses},
      {make<PastaNewOrgCommand>("Acme"), R"({"action":"pasta_new_org","org_name":"Acme"})", Answer::refuses},
      {make<PastaSetPhoneCommand>("+441234"), R"({"action":"pasta_set_phone","phone_number":"+441234"})",
       Answer::refuses},
      {make<PastaInviteCommand>(std::vector<std::string>{"bo@example.org"}),
       R"({"action":"pasta_invite","emails":["bo@example.org"]})", Answer::refuses},
      {make<PastaNextPageCommand>(PROVISIONING_PASTA_PAGE_PERMISSIONS), R"({"action":"pasta_next_page","old_page":14})",
       Answer::refuses},
      {make<PastaPreviousPageCommand>(PROVISIONING_PASTA_PAGE_EMAIL), R"({"action":"pasta_back","old_page":2})",
       Answer::refuses},
      {make<PastaClearErrorCommand>(2u, 1u, false),
       R"({"action":"pasta_clear_error","old_page":2,"old_user_error":1,"ok":false})", Answer::refuses},
      {make<InviteCommand>("bo@example.org"), R"({"action":"invite","email":"bo@example.org"})", Answer::acts},
      // This provisioning kind takes no user name and password.
      {make<SignInCommand>("ann@example.org", "pw-5150"),
       R"({"action":"signin","username":"ann@example.org","password":"pw-5150"})", Answer::refuses},
      // Meetings have no handler in the core.
      {make<ConferenceCreate>(bare), R"({"action":"conference_create","conference":)" + settings + "}",
       Answer::unknown},
      {make<ConferenceUpdateSeries>("abc", bare),
       R"({"action":"conference_update_series","uid":"abc","conference":)" + settings + "}", Answer::unknown},
      {make<ConferenceUpdateOccurrence>("abc", ConferenceOverride(bare, edited), 7u),
       R"({"action":"conference_update_occurrence","uid":"abc","occur_id":7,"occurrence":{"settings":{"title":"Retro"}}})",
       Answer::unknown},
      {make<ConferenceCancel>("abc", std::nullopt), R"({"action":"conference_cancel_series","uid":"abc","occur_id":""})",
       Answer::unknown},
      {make<ConferenceCancel>("abc", 7u), R"({"action":"conference_cancel_occurrence","uid":"abc","occur_id":7})",
       Answer::unknown},
      {make<ConferenceRetry>(5u), R"({"action":"conference_retry","retry_id":5})", Answer::unknown},
      // Last, since the service may take it for a call.
      {make<DialMemberCommand>("17", 0u, true), R"({"action":"dial_member","convid":"17","member_index":0,"call_type":1})",
       Answer::acts},
  };
  // Has to exist before the first send, since the checks at the end look for lines written while
  // the rows go out.
  UiLogCapture log;
  // The script takes the answers file as its first argument and the expected bodies as the rest,
  // so this entry must stay in front.
  std::vector<std::string> args = {fake->record() + ".answers"};
  for (const Row &r : rows) {
    (void)r.record->send();
    // Added in the same loop as the send, which keeps the expected bodies in the order in which
    // the answers were recorded. The result of send is dropped because the verdict comes from the
    // fake's record.
    args.push_back(r.body);
  }
  // Each pair gives one line of four fields, such as "same|hangup|8|" followed by the error
  // message. The first field holds the differing body instead of "same" when the bodies differ or
  // when request_tag is not a string.
  std::vector<std::string> lines = split_lines(python_output(pythonAnswers, args));
  // When the counts differ, the script prints them on a line of their own first, and that line
  // becomes the failure message. Fatal, because the loop below indexes lines by row.
  ASSERT_EQ(lines.size(), rows.size()) << (lines.empty() ? "" : lines[0]);
  for (size_t i = 0; i < rows.size(); i++) {
    const std::string &l = lines[i];
    // For "same|hangup|8|text" the bars are at 4, 11 and 13, giving the action as six characters
    // from 5 and the code as one from 12. The message is whatever follows the third bar, so it may
    // contain bars itself.
    size_t a = l.find('|'), b = l.find('|', a + 1), c = l.find('|', b + 1);
    // Also catches one answer too few: three answers for four rows give the count line plus three
    // pairs, four lines in all, which passes the size check. The count line has no bars; a is then
    // npos, a + 1 wraps to 0, and the later searches find nothing either.
    ASSERT_NE(c, std::string::npos) << l;
    EXPECT_EQ(l.substr(0, a), "same") << rows[i].body;
    int code = std::stoi(l.substr(b + 1, c - b - 1));
    EXPECT_TRUE(fits(rows[i].answer, code)) << l;
    // The code alone would not show which action the core rejected, so the message must name the
    // one that was sent, as in "Unknown action conference_retry."
    if (rows[i].answer == Answer::unknown) {
      EXPECT_EQ(l.substr(c + 1), "Unknown action " + l.substr(a + 1, b - a - 1) + ".") << l;
    }
  }
  // Secrets never reach the log.
  std::string text = log.text();
  // This is the activation code from its row, and pw-5150 is the sign-in password. No other row
  // carries either text; the phone number +441234 stops short of the full code. A new row that
  // reused one of them outside a secret field could fail these checks for the wrong reason.
  EXPECT_EQ(text.find("123456"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-5150"), std::string::npos) << text;
  EXPECT_EQ(out().find("pw-5150"), std::string::npos);  // nor the core's
  // Shows that the capture did see the sends. Without a line known to be there, the searches for
  // secrets above would also pass on an empty log.
  EXPECT_NE(text.find("Sending ECAPI keypad Command with request_tag: "), std::string::npos) << text;
  // A refused command must leave its action, error code and message in the log. The action here is
  // the series one, which ConferenceCancel chooses when it is given no occurrence.
  EXPECT_NE(text.find("0 HTTP send() | conference_cancel_series: error 3 (Unknown action conference_cancel_series.)"),
            std::string::npos)
      << text;
}

// Cancelling a meeting goes out from a global queue and is only logged.
TEST_F(CommandsToTheCore, AMeetingCancelledInTheBackgroundIsLogged) {
  // The capture must be in place before the command is queued, as the log is the only place where
  // this test can see the outcome.
  UiLogCapture log;
  // The command is a temporary that is gone when this statement ends, so work still waiting in the
  // queue must not depend on it.
  ConferenceCancel("abc", std::nullopt).sendAsync(DispatchQos::userInitiated);
  // No reply comes back to wait on, so the log is read afresh on each try until the error line
  // turns up.
  EXPECT_TRUE(wait_until([&] {
    return log.text().find("0 HTTP send() | conference_cancel_series: error 3 (Unknown action "
                           "conference_cancel_series.)") != std::string::npos;
  })) << log.text();
}

TEST_F(CommandsToTheCore, EachWayOfDiallingReachesTheService) {
  // A number object exactly as a search gave it.
  std::optional<SearchResults> found;
  std::optional<UserNumber> number;
  // Repeats the search until a contact with a number turns up, since an early search may come back
  // with no results or none that fit.
  wait_for([&] {
    // An empty query, so the test does not depend on any name in the contacts file. A search that
    // yields no value counts as not ready and is tried again.
    found = OmnisearchRequest("").send();
    if (!found) return false;
    // Only Global results are considered, and only when their first number still has its JSON,
    // which the comparison at the end dereferences. The loop does not stop at a match, so the last
    // one found is used.
    for (const auto &r : found->results)
      if (const auto *g = std::get_if<SearchResults::Global>(&r))
        if (!g->numbers.empty() && g->numbers[0].json) number = g->numbers[0];
    return number.has_value();
  }, 60, "a contact with a number");
  // Fatal, because the table below dereferences number while it is being built.
  ASSERT_TRUE(number);
  // The user id shows how the service's text is derived: -5 becomes the little-endian bytes
  // fbffffff, 00000000000000ab becomes ab00000000000000, 00ff becomes ff00, and 01 stays as it is.
  // In the dial string row, 49 is the character code of "1", the first digit of 123. The two dials
  // made with true are also the two whose expected text contains 791:u32=1.
  struct Dial {
    CallCommand command;
    const char *request;  // what the service records
  } dials[] = {
      {CallCommand::toUser("-5-00000000000000ab00ff01", true), "790 DIAL_BY_UID 791:u32=1 2852:bytes=fbffffffab00000000000000ff0001"},
      {CallCommand::toNumber(*number, false), "DIAL_CONTACT"},
      {CallCommand::toConference(4660, false), "JOIN_SCHEDULED_CONF"},
      {CallCommand::toDialString("123", true), "515 DIGIT 791:u32=1 1536:u32=49"},
  };
  UiLogCapture log;
  // Each dial is sent and seen at the service before the next one starts. The order of the table
  // matters later, when the number dial is looked up by its place.
  for (const Dial &d : dials) {
    // A dial that made a call record is answered with its id alone, the
    // others with an empty success: neither is an error.
    std::optional<JsonDocument> reply = d.command.send();
    EXPECT_TRUE(!reply || !reply->root().object().contains("error_code")) << replyText(reply) << " " << d.request;
    // An absent reply passes the check above, so this is what proves that the dial went out. It
    // waits because the request may reach the service after the reply has come back.
    EXPECT_TRUE(wait_records(service, d.request, 1, 30)) << d.request;
  }
  // A bare id and an empty success are different shapes of reply, and the send path must take both
  // without logging a complaint about the type.
  EXPECT_EQ(log.text().find("Unexpected response type"), std::string::npos) << log.text();
  // The number object went back whole: the fake saw it as the search gave it.
  std::vector<std::string> sent = fake->recorded("r['json'].get('number')");
  // If the conversion fails, the empty string is not valid JSON, so the script prints nothing that
  // could match and the comparison fails.
  std::string ours = dataToJson(*number->json).value_or("");
  // Our copy goes through Python's sorted dump so that key order cannot cause a mismatch. The
  // added newline is the one that print writes after its output.
  EXPECT_EQ(python_output("import json,sys; print(json.dumps(json.loads(sys.argv[1]), sort_keys=True))", {ours}),
            sent.at(sent.size() - 3) + "\n");
}

}  // namespace
