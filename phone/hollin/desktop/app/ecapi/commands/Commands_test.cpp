// Every command record's dictionary as Python's json reads it (key set,
// numbers as numbers, booleans as booleans), the call command's choice of
// target, what never reaches the log, and the small rules beside the
// records: do-not-disturb dates, the typing indicator, crop rounding and
// layout names.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/DeviceCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/MeetingCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/VideoLayoutName.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_log_capture.h"

namespace {

// The fallback text is deliberately not JSON, so a dictionary that can't be written is rejected by
// json.loads and cannot pass for an expected one.
std::string json(const JsonBuilder &o) { return dataToJson(o).value_or("<unwritable>"); }

// For each pair (ours, expected): "same" when Python reads both as the
// same value with the same types (1 and 1.0, true and 1 differ).
const char *const pythonSame = R"(
import json, sys
def canon(text):
    return json.dumps(json.loads(text), sort_keys=True)
a = sys.argv[1:]
for i in range(0, len(a), 2):
    x, y = canon(a[i]), canon(a[i + 1])
    print('same' if x == y else 'ours %s expected %s' % (x, y))
)";

// One line of a dictionary table. The record is held by its base type so that one table can mix
// every kind of command. The action stands apart from the dictionary because the two can differ: a
// generic record answers "GENERIC" while its dictionary says "keypad".
struct Row {
  std::shared_ptr<EcapiCommand> record;
  const char *action;    // the record's own action
  // Key order and spacing are free here, since Python sorts the keys before comparing. Number and
  // boolean types are not: 1, 1.0 and true all count as different.
  std::string expected;  // the dictionary, as JSON
};

// Builds a record of type T but returns it as the base pointer, which lets rows of different types
// share one initializer list. Arguments are forwarded through deduced types, and a bare braced
// list can't be deduced, so callers spell out std::vector<std::string>{...} or CropRect{...}, and
// write 3u or int64_t{2} to fix an integer's type.
template <class T, class... A>
std::shared_ptr<EcapiCommand> make(A &&...a) {
  return std::make_shared<T>(std::forward<A>(a)...);
}

// args: pairs of (ours, expected); names: one for each pair.
void expectSame(const std::vector<std::string> &args, const std::vector<std::string> &names) {
  // One Python run covers the whole table and prints one line per pair: three rows make six
  // arguments and three lines, and line i belongs to names[i].
  std::vector<std::string> got = split_lines(python_output(pythonSame, args));
  // This has to stop before the loop, because got is indexed by the size of names; a script that
  // broke off early would leave got shorter. The ASSERT leaves only this helper, and the calling
  // test carries on.
  ASSERT_EQ(got.size(), names.size());
  // On a mismatch got[i] holds both canonical texts, so the failure shows the difference as well
  // as the row's name.
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(got[i], "same") << names[i];
}

// Checks a table in two stages: action and clone are compared here row by row, while the
// dictionaries are collected and handed to Python together at the end, which saves starting an
// interpreter for each row.
void checkRows(const std::vector<Row> &rows) {
  std::vector<std::string> args, names;
  for (const Row &r : rows) {
    // The expected dictionary is printed on failure because several rows share one action, such as
    // the four "im_set_properties" records.
    EXPECT_EQ(r.record->action(), r.action) << r.expected;
    // The copy sendAsync sends is the same record.
    EXPECT_EQ(json(r.record->clone()->toDict()), json(r.record->toDict()));
    // The order of these pushes matters: row i must put our text at args[2i] and the expected one
    // at args[2i + 1], with its name at names[i].
    args.push_back(json(r.record->toDict()));
    args.push_back(r.expected);
    names.push_back(r.action);
  }
  expectSame(args, names);
}

// Besides the key names, the rows pin some value rules. Call id 4000000000 is above the signed
// 32-bit limit of 2147483647, so it would turn negative if written as signed. Share handles are
// lower-case hex text, 4660 becoming "0x1234". A set-mute record names its direction by key, so
// false gives "off":true and not "on":false. HangupCommand without an id leaves "callid" out
// altogether.
TEST(CommandRecords, CallAndInCallDictionaries) {
  // Built by hand to show that a generic record sends its dictionary unchanged; the row after it
  // expects keypadCommand to produce the same thing.
  JsonBuilder digits;
  digits.set("action", "keypad");
  digits.set("digits", "5#");
  checkRows({
      {make<DialMemberCommand>("42", 3u, false), "dial_member",
       R"({"action":"dial_member","convid":"42","member_index":3,"call_type":0})"},
      {make<DialMemberCommand>("42", 3u, true), "dial_member",
       R"({"action":"dial_member","convid":"42","member_index":3,"call_type":1})"},
      {make<DialURICommand>("quorvane:2002"), "dial_uri", R"({"action":"dial_uri","uri":"quorvane:2002"})"},
      {make<CallVoicemailCommand>(), "dial_vvm", R"({"action":"dial_vvm"})"},
      {make<AnswerCallCommand>(4000000000u), "answer", R"({"action":"answer","callid":4000000000})"},
      {make<IgnoreCallCommand>(7u), "ignore", R"({"action":"ignore","callid":7})"},
      {make<RejectCallCommand>(7u), "reject", R"({"action":"reject","callid":7})"},
      {make<ResumeCallCommand>(7u), "resume", R"({"action":"resume","callid":7})"},
      {make<HoldCallCommand>(7u), "hold", R"({"action":"hold","callid":7})"},
      {make<HangupCommand>(), "hangup", R"({"action":"hangup"})"},
      {make<HangupCommand>(9u), "hangup", R"({"action":"hangup","callid":9})"},
      {make<HangupAndAnswerCommand>(1u, 2u), "hangup_and_answer",
       R"({"action":"hangup_and_answer","answer":2,"hangup":1})"},
      {make<HangupAndAnswerCommand>(1u, 2u, 1u), "hangup_and_answer",
       R"({"action":"hangup_and_answer","answer":2,"hangup":1,"call_type":1})"},
      {make<RecordVoicemailGreetingCommand>(), "change_mailbox_greeting", R"({"action":"change_mailbox_greeting"})"},
      {make<ToggleAudioMuteCommand>(), "audio_mute", R"({"action":"audio_mute","toggle":true})"},
      {make<ToggleVideoMuteCommand>(), "video_mute", R"({"action":"video_mute","toggle":true})"},
      {make<SetAudioMuteCommand>(false), "audio_mute", R"({"action":"audio_mute","off":true})"},
      {make<SetAudioMuteCommand>(true), "audio_mute", R"({"action":"audio_mute","on":true})"},
      {make<SetVideoMuteCommand>(false), "video_mute", R"({"action":"video_mute","off":true})"},
      {make<SetVideoMuteCommand>(true), "video_mute", R"({"action":"video_mute","on":true})"},
      {make<SystemMicMuteCommand>(false), "system_mic_mute", R"({"action":"system_mic_mute","muted":false})"},
      {make<SystemSpeakerMuteCommand>(true), "system_speaker_mute",
       R"({"action":"system_speaker_mute","muted":true})"},
      {make<EcapiCommandGeneric>(digits), "GENERIC", R"({"action":"keypad","digits":"5#"})"},
      {std::make_shared<EcapiCommandGeneric>(keypadCommand("5#")), "GENERIC", R"({"action":"keypad","digits":"5#"})"},
      {make<ShareScreenCommand>(0u), "share_pc", R"({"action":"share_pc","monitor_handle":"0x0","on":true})"},
      {make<ShareWindowCommand>(4660u), "share_pc", R"({"action":"share_pc","window_handle":"0x1234","on":true})"},
      {make<ShareWindowCommand>(0xABCDEF01u), "share_pc", R"({"action":"share_pc","window_handle":"0xabcdef01","on":true})"},
      {make<CancelSharingCommand>(int64_t{12}), "share_pc", R"({"action":"share_pc","off":true})"},
      {make<ChangeLayoutCommand>(2u), "change_layout", R"({"action":"change_layout","layout":2})"},
      {make<StartRecordingCommand>(5u), "start_recording", R"({"action":"start_recording","callid":5})"},
      {make<StopRecordingCommand>(5u), "stop_recording", R"({"action":"stop_recording","callid":5})"},
      {make<StartTransferCommand>(5u), "start_transfer", R"({"action":"start_transfer","callid":5})"},
      {make<CompleteTransferCommand>(6u), "complete_transfer", R"({"action":"complete_transfer","callid":6})"},
      {make<CreateConferenceCommand>(5u), "create_conference", R"({"action":"create_conference","callid":5})"},
      {make<AddToConferenceCommand>(6u), "add_to_conference", R"({"action":"add_to_conference","callid":6})"},
      {make<AddParticipantCommand>(5u), "add_participant", R"({"action":"add_participant","callid":5})"},
      {make<LockConferenceCommand>(), "lock_conference", R"({"action":"lock_conference"})"},
      {make<UnlockConferenceCommand>(), "unlock_conference", R"({"action":"unlock_conference"})"},
      {make<EndConferenceCommand>(), "end_conference", R"({"action":"end_conference"})"},
      {make<MuteParticipantCommand>(5u, 8u), "mute_participant",
       R"({"action":"mute_participant","callid":5,"partid":8})"},
      {make<UnmuteParticipantCommand>(5u, 8u), "unmute_participant",
       R"({"action":"unmute_participant","callid":5,"partid":8})"},
      {make<KickParticipantCommand>(5u, 8u), "kick_participant",
       R"({"action":"kick_participant","callid":5,"partid":8})"},
      {make<MakePresenter>(4000000000u, 8u), "make_presenter",
       R"({"action":"make_presenter","callid":4000000000,"partid":8})"},
      {make<UnmakePresenter>(5u, 4294967295u), "unmake_presenter",
       R"({"action":"unmake_presenter","callid":5,"partid":4294967295})"},
  });
}

// Points to keep when editing these rows: read index 5000000000 does not fit in 32 bits, a typing
// record without a conversation omits "convid" instead of sending null, and SettingsSet keeps the
// type of its value, true for one key and 3 for another. The avatar crop goes out in whole
// numbers, so 10.4, 20.5, 99.5 and 100.49 become 10, 21, 100 and 100.
TEST(CommandRecords, DeviceMessagingAttachmentDictionaries) {
  JsonBuilder meta;
  meta.set("mimetype", "image/png");
  meta.set("filename", "a.png");
  meta.set("filesize", 1234);
  // object() gives access to the nested dictionary, so both chained set calls land inside "image"
  // and not beside "filesize".
  meta.object("image").set("height", 10).set("width", 20);
  checkRows({
      {make<SelectMicrophoneCommand>("mic-1"), "ds_microphone_select",
       R"({"action":"ds_microphone_select","id":"mic-1"})"},
      {make<SelectSpeakerCommand>("spk"), "ds_speaker_select", R"({"action":"ds_speaker_select","id":"spk"})"},
      {make<SelectCameraCommand>("cam"), "ds_camera_select", R"({"action":"ds_camera_select","id":"cam"})"},
      {make<ForceAudioCommand>(true), "ds_force_audio_open", R"({"action":"ds_force_audio_open","open":true})"},
      {make<SetMicGainCommand>(int64_t{-3}), "ds_set_mic_gain", R"({"action":"ds_set_mic_gain","gain":-3})"},
      {make<SetStatusCommand>(PHONE_STATUS_INACTIVE), "set_status", R"({"action":"set_status","status":1})"},
      {make<DNDTimed>(uint64_t{1900000000}), "dnd_timed", R"({"action":"dnd_timed","end":1900000000})"},
      {make<DNDOff>(), "dnd_off", R"({"action":"dnd_off"})"},
      {make<UploadLogsCommand>(), "debug_upload", R"({"action":"debug_upload"})"},
      {make<SettingsSet>(0u, true), "settings_set", R"({"action":"settings_set","key":0,"value":true})"},
      {make<SettingsSet>(2u, 3), "settings_set", R"({"action":"settings_set","key":2,"value":3})"},
      {make<SubscribeCommand>("42"), "im_subscribe", R"({"action":"im_subscribe","convid":"42"})"},
      {make<UnsubscribeCommand>("42"), "im_unsubscribe", R"({"action":"im_unsubscribe","convid":"42"})"},
      {make<FetchOlderMessagesCommand>("42"), "im_messages_older", R"({"action":"im_messages_older","convid":"42"})"},
      {make<MakeChatPrivateCommand>("42"), "im_make_private", R"({"action":"im_make_private","convid":"42"})"},
      {make<MakeChatPublicCommand>("42"), "im_make_public", R"({"action":"im_make_public","convid":"42"})"},
      {make<CommitConversationCommand>("42"), "im_commit_conversation",
       R"({"action":"im_commit_conversation","convid":"42"})"},
      {make<JoinGroupCommand>("42"), "im_join_conversation", R"({"action":"im_join_conversation","convid":"42"})"},
      {make<LeaveGroupCommand>("42"), "im_leave_conversation",
       R"({"action":"im_leave_conversation","convid":"42"})"},
      {make<AddFavouriteCommand>("42"), "im_add_favourite", R"({"action":"im_add_favourite","convid":"42"})"},
      {make<RemoveFavouriteCommand>("42"), "im_remove_favourite", R"({"action":"im_remove_favourite","convid":"42"})"},
      {make<UnhideConversationCommand>("42"), "im_unhide_conversation",
       R"({"action":"im_unhide_conversation","convid":"42"})"},
      {make<HideConversationCommand>("42"), "im_hide_conversation",
       R"({"action":"im_hide_conversation","convid":"42"})"},
      {make<MeetNowCommand>("42"), "im_meet_now", R"({"action":"im_meet_now","convid":"42"})"},
      {make<SendMessageCommand>("42", "hi"), "im_send_message",
       R"({"action":"im_send_message","convid":"42","message":"hi"})"},
      {make<SetChatTitleCommand>("42", "T"), "im_set_properties",
       R"({"action":"im_set_properties","convid":"42","title":"T"})"},
      {make<SetChatDescriptionCommand>("42", "D"), "im_set_properties",
       R"({"action":"im_set_properties","convid":"42","description":"D"})"},
      {make<SetMuteStatusCommand>("42", true), "im_set_properties",
       R"({"action":"im_set_properties","convid":"42","mute":true})"},
      {make<SetReadIndexCommand>("42", uint64_t{5000000000}), "im_set_properties",
       R"({"action":"im_set_properties","convid":"42","read_index":5000000000})"},
      {make<AddMemberCommand>("42", "-5-ab"), "im_add_member",
       R"({"action":"im_add_member","convid":"42","user_uid":"-5-ab"})"},
      {make<RemoveMemberCommand>("42", int64_t{2}), "im_remove_member",
       R"({"action":"im_remove_member","convid":"42","member":2})"},
      {make<PromoteMemberCommand>("42", int64_t{2}), "im_promote_member",
       R"({"action":"im_promote_member","convid":"42","member":2})"},
      {make<DemoteMemberCommand>("42", int64_t{2}), "im_demote_member",
       R"({"action":"im_demote_member","convid":"42","member":2})"},
      {make<SetTypingCommand>(true, std::optional<std::string>("42")), "im_set_typing",
       R"({"action":"im_set_typing","typing":true,"convid":"42"})"},
      {make<SetTypingCommand>(false, std::nullopt), "im_set_typing", R"({"action":"im_set_typing","typing":false})"},
      {make<ClearCallsCountCommand>(), "im_search_clear_calls_count", R"({"action":"im_search_clear_calls_count"})"},
      {make<AttachmentSendCommand>("42", "/tmp/a.png", meta, "look"), "im_send_attachment",
       R"({"action":"im_send_attachment","convid":"42","path":"/tmp/a.png","message":"look",
           "attachment_meta":{"mimetype":"image/png","filename":"a.png","filesize":1234,
                              "image":{"height":10,"width":20}}})"},
      {make<AttachmentDownloadCommand>("42", 4000000000u), "im_attachment_download",
       R"({"action":"im_attachment_download","convid":"42","message_index":4000000000})"},
      {make<AttachmentDownloadCancelCommand>("42", 1u), "im_attachment_download_cancel",
       R"({"action":"im_attachment_download_cancel","convid":"42","message_index":1})"},
      {make<AttachmentUploadCancelCommand>("42", 1u), "im_attachment_upload_cancel",
       R"({"action":"im_attachment_upload_cancel","convid":"42","message_index":1})"},
      {make<AttachmentUploadRetryCommand>("42", 1u), "im_attachment_upload_retry",
       R"({"action":"im_attachment_upload_retry","convid":"42","message_index":1})"},
      {make<AttachmentFileNotFoundCommand>("42", 1u), "im_attachment_file_not_found",
       R"({"action":"im_attachment_file_not_found","convid":"42","message_index":1})"},
      {make<AccountSetAvatarCommand>("/tmp/me.jpg", CropRect{10.4, 20.5, 99.5, 100.49}), "account_set_avatar",
       R"({"action":"account_set_avatar","path":"/tmp/me.jpg","crop":{"x":10,"y":21,"w":100,"h":100}})"},
      {make<AccountUnsetAvatarCommand>(), "account_unset_avatar", R"({"action":"account_unset_avatar"})"},
      {make<AvatarNotFoundCommand>("ImConvId-17"), "im_avatar_file_not_found",
       R"({"action":"im_avatar_file_not_found","target":"ImConvId-17"})"},
  });
}

// Covers records whose dictionary depends on more than their own arguments. The expected locale is
// read from the running system, as a fixed one would fail on other machines. A conference cancel
// keeps one action() but writes "conference_cancel_series" with an empty "occur_id" when no
// occurrence is given, and "conference_cancel_occurrence" with the number when one is.
TEST(CommandRecords, SignInAndMeetingDictionaries) {
  // Description, permanent and participants are left at their defaults, which shows that a full
  // settings dictionary still writes them, as "", false and [].
  ConferenceSettings bare;
  bare.title = "Stand-up";
  bare.timezone = "UTC";
  // Differs from bare in the title alone, so an override made from the two must send
  // {"title":"Retro"} and nothing else. An override of bare with itself sends empty settings.
  ConferenceSettings edited = bare;
  edited.title = "Retro";
  // Shared by the create and update-series rows, which both send the complete settings, unlike the
  // occurrence update, which sends only what changed.
  const std::string bareJson =
      R"({"title":"Stand-up","description":"","timezone":"UTC","permanent":false,"participants":[]})";
  checkRows({
      {make<PastaEmailCommand>("a@b.c"), "pasta_email",
       R"({"action":"pasta_email","email":"a@b.c","locale":")" + currentLocaleIdentifier() + "\"}"},
      {make<PastaActivateCommand>("123456"), "pasta_activate", R"({"action":"pasta_activate","code":"123456"})"},
      {make<PastaResendEmailCommand>(), "pasta_resend_email", R"({"action":"pasta_resend_email"})"},
      {make<PastaNewUserCommand>("Ann", "Lee", "Europe/London", "en_GB"), "pasta_new_user",
       R"({"action":"pasta_new_user","firstname":"Ann","secondname":"Lee","timezone":"Europe/London",
           "locale":"en_GB"})"},
      {make<PastaNewOrgCommand>(""), "pasta_new_org", R"({"action":"pasta_new_org","org_name":""})"},
      {make<PastaNextPageCommand>(PROVISIONING_PASTA_PAGE_EMAIL), "pasta_next_page",
       R"({"action":"pasta_next_page","old_page":2})"},
      {std::make_shared<PastaNextPageCommand>(permissionsDecided()), "pasta_next_page",
       R"({"action":"pasta_next_page","old_page":14})"},
      {make<PastaPreviousPageCommand>(5u), "pasta_back", R"({"action":"pasta_back","old_page":5})"},
      {make<PastaClearErrorCommand>(3u, 4u, false), "pasta_clear_error",
       R"({"action":"pasta_clear_error","old_page":3,"old_user_error":4,"ok":false})"},
      {make<PastaSignOutCommand>(), "signout", R"({"action":"signout"})"},
      {make<PastaInviteCommand>(std::vector<std::string>{}), "pasta_invite", R"({"action":"pasta_invite","emails":[]})"},
      {make<PastaInviteCommand>(std::vector<std::string>{"a@b.c", "d@e.f"}), "pasta_invite",
       R"({"action":"pasta_invite","emails":["a@b.c","d@e.f"]})"},
      {make<PastaSetPhoneCommand>("+44 20"), "pasta_set_phone",
       R"({"action":"pasta_set_phone","phone_number":"+44 20"})"},
      {make<InviteCommand>("a@b.c"), "invite", R"({"action":"invite","email":"a@b.c"})"},
      {make<SignInCommand>("ann", ""), "signin", R"({"action":"signin","username":"ann","password":""})"},
      {make<ConferenceCreate>(bare), "conference_create",
       R"({"action":"conference_create","conference":{"settings":)" + bareJson + "}}"},
      {make<ConferenceUpdateSeries>("abc", bare), "conference_update_series",
       R"({"action":"conference_update_series","uid":"abc","conference":{"settings":)" + bareJson + "}}"},
      {make<ConferenceUpdateOccurrence>("abc", ConferenceOverride(bare, edited), 7u), "conference_update_occurrence",
       R"({"action":"conference_update_occurrence","uid":"abc","occur_id":7,
           "occurrence":{"settings":{"title":"Retro"}}})"},
      {make<ConferenceUpdateOccurrence>("abc", ConferenceOverride(bare, bare), 7u), "conference_update_occurrence",
       R"({"action":"conference_update_occurrence","uid":"abc","occur_id":7,"occurrence":{"settings":{}}})"},
      {make<ConferenceCancel>("abc", std::nullopt), "conference_cancel",
       R"({"action":"conference_cancel_series","uid":"abc","occur_id":""})"},
      {make<ConferenceCancel>("abc", 7u), "conference_cancel",
       R"({"action":"conference_cancel_occurrence","uid":"abc","occur_id":7})"},
      {make<ConferenceRetry>(4000000000u), "conference_retry",
       R"({"action":"conference_retry","retry_id":4000000000})"},
  });
  // The user-details page takes this system's zone and locale.
  PastaNewUserCommand user = PastaNewUserCommand::withSystemZone("Ann", "Lee");
  // The expected values come from the same system calls at run time, so the test holds in whatever
  // zone and locale it runs.
  EXPECT_EQ(user.timeZone, currentTimeZoneIdentifier());
  EXPECT_EQ(user.locale, currentLocaleIdentifier());
  // The comparison above would also pass if both sides were empty, so this makes sure that a zone
  // was really found.
  EXPECT_FALSE(user.timeZone.empty());
}

// Parses a phone number from JSON so that the result carries the object it came from as well as
// the parsed fields. The document v ends with this function, while the number is used long after
// it.
UserNumber numberWithObject() {
  JsonDocument v;
  std::string error;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so can't be
  // used in a function that returns one.
  EXPECT_TRUE(v.read(R"({"type":1,"number":"2001","label":"","display_number":"2001","evsip_type":3,)"
                     R"("contact_type":1,"contact_id":7})",
                     true, &error));
  // The result is dereferenced directly, so the text above must remain one that parse accepts.
  return *UserNumber::parse(v.root());
}

// Each case fills in one or more targets, then checks which one reaches the dictionary and what is
// logged on the way. The rows fix this precedence: a user uid beats a dial string, a number beats
// both a meeting id and a dial string, and a meeting id beats a dial string.
TEST(CommandRecords, CallCommandPicksOneTarget) {
  UserNumber withObject = numberWithObject();
  UserNumber parsedOnly = withObject;
  // Drops only the JSON object from this copy. The parsed fields stay, which separates "no number"
  // from "a number that can't be sent back".
  parsedOnly.json.reset();
  using Fill = std::function<void(CallCommand &)>;
  struct Case {
    const char *name;
    // Takes the command by reference, so a case can either set single fields, to create a
    // conflict, or replace the whole command with the result of a factory such as toUser.
    Fill fill;
    std::string expected;
    // The exact lines toDict() must log, in order. An empty list is a check too: that case must
    // log nothing.
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"user uid wins over a dial string",
       [](CallCommand &c) {
         c.userUid = "-5-ab";
         c.dialString = "123";
       },
       R"({"action":"dial","user_uid":"-5-ab"})", {}},
      {"the number object is sent back whole", [&](CallCommand &c) { c = CallCommand::toNumber(withObject, true); },
       R"({"action":"dial","call_type":1,"number":{"type":1,"number":"2001","label":"","display_number":"2001",
           "evsip_type":3,"contact_type":1,"contact_id":7}})",
       {}},
      {"a number without its object sends no target",
       [&](CallCommand &c) {
         // All three targets are set, yet the dictionary must hold only the action. A number that
         // lost its object does not fall back to meeting 5 or to "123", which could call someone
         // other than the person picked.
         c.number = parsedOnly;
         c.dialString = "123";
         c.conferenceId = 5;
       },
       R"({"action":"dial"})",
       {"2 ECAPI toDict() | CallCommand: Given a UserNumber object but JSON is undefined!"}},
      {"a meeting id is an integer", [](CallCommand &c) { c = CallCommand::toConference(4000000000u, false); },
       R"({"action":"dial","scheduled_conference":4000000000})", {}},
      {"the meeting id wins over a dial string",
       [](CallCommand &c) {
         // Set before the dial string, but the order of assignment plays no part; toDict() decides
         // by which fields are filled.
         c.conferenceId = 5;
         c.dialString = "123";
       },
       R"({"action":"dial","scheduled_conference":5})", {}},
      {"a dial string", [](CallCommand &c) { c = CallCommand::toDialString("123", false); },
       R"({"action":"dial","number":"123"})", {}},
      {"audio only", [](CallCommand &c) { c = CallCommand::toUser("-5-ab", true); },
       R"({"action":"dial","call_type":1,"user_uid":"-5-ab"})", {}},
      {"nothing to call", [](CallCommand &c) { c.audioOnly = true; }, R"({"action":"dial","call_type":1})",
       {"2 MODEL toDict() | CallCommand: No arguments given"}},
  };
  std::vector<std::string> args, names;
  for (const Case &c : cases) {
    names.push_back(c.name);
    // A fresh command for each case, so that no target is carried over from the case before.
    CallCommand command;
    c.fill(command);
    // Capturing starts after fill, so the lines compared below come from toDict() and not from the
    // factories.
    UiLogCapture log;
    // toDict() is called once per case, because a second call inside the capture could log its
    // warning again and break the exact comparison of lines.
    args.push_back(json(command.toDict()));
    args.push_back(c.expected);
    EXPECT_EQ(log.after_sending(), c.log) << c.name;
    EXPECT_EQ(command.action(), "dial");
  }
  expectSame(args, names);
}

// Plants the marker 917263 wherever a user's secret or text can sit: sign-in code, keypad digits,
// message, email address, phone number, file path and password. Logging all the records and
// searching for one string then covers them together. A new record that carries such a value
// belongs in this list.
TEST(CommandRecords, SecretsAndTextsNeverReachTheLog) {
  JsonBuilder nested;
  nested.set("action", "signin");
  // Uses a different marker, one level down, to show that hiding also works inside nested objects
  // and in a generic record, whose keys are not fixed by a class.
  nested.object("credentials").set("password", "hunter2").set("user", "ann");
  std::vector<std::shared_ptr<EcapiCommand>> records = {
      make<PastaActivateCommand>("917263"), std::make_shared<EcapiCommandGeneric>(keypadCommand("917263")),
      make<EcapiCommandGeneric>(nested), make<SendMessageCommand>("42", "917263"),
      make<PastaInviteCommand>(std::vector<std::string>{"917263@b.c"}), make<PastaSetPhoneCommand>("917263"),
      make<AttachmentSendCommand>("42", "/tmp/917263", JsonBuilder(), ""), make<SignInCommand>("ann", "917263")};
  UiLogCapture log;
  for (const auto &r : records) r->logEcapiAction("Command", r->toDict());
  std::string text = log.text();
  // The whole log is searched as one text, so a leak from one record fails the test whichever line
  // it is on.
  EXPECT_EQ(text.find("917263"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("user"), std::string::npos) << text;  // the rest of a nested object shows
  // The searches for absent text would also pass on an empty log. One line for each record proves
  // that they were all really written.
  EXPECT_EQ(log.lines().size(), records.size()) << text;
}

// The current time is passed in, so the results don't depend on the real clock.
TEST(CommandRecords, DoNotDisturbOnlyUntilALaterDate) {
  using namespace std::chrono;
  system_clock::time_point now = system_clock::time_point(seconds(1900000000));
  // A date equal to now is refused as well, since do-not-disturb would be over as soon as it
  // began.
  EXPECT_FALSE(DNDTimed::until(now, now));
  EXPECT_FALSE(DNDTimed::until(now - seconds(1), now));
  std::optional<DNDTimed> later = DNDTimed::until(now + milliseconds(3999), now);
  // Must stop the test here if there is no record, because the next line dereferences it.
  ASSERT_TRUE(later);
  EXPECT_EQ(later->end, 1900000003u);  // the fraction is cut off
  // A clock before 1970: a date before 1970 is refused, not wrapped.
  system_clock::time_point early = system_clock::time_point(seconds(-100));
  // This date is 50 seconds before 1970, yet later than the clock's -100, so the comparison with
  // now lets it through and only the check for a negative time refuses it. Cast to unsigned, -50
  // would become 18446744073709551566.
  EXPECT_FALSE(DNDTimed::until(early + seconds(50), early));
  // -100 + 150 is 50 seconds after 1970, so a clock before 1970 does not by itself rule a date
  // out.
  EXPECT_EQ(DNDTimed::until(early + seconds(150), early)->end, 50u);
}

// Steps a hand-driven clock across the five-second limit. The limit runs from the last record
// sent, not from the last keystroke: the suppressed keystrokes at 1 s and 4.999 s don't postpone
// the one that is sent at 5 s.
TEST(CommandRecords, TypingIsSentAtMostEveryFiveSecondsAndClearedAtOnce) {
  using namespace std::chrono;
  system_clock::time_point now = system_clock::time_point(seconds(1900000000));
  std::vector<std::string> sent;
  // The clock callback reads now by reference, so each "now +=" below moves the indicator's time
  // without any waiting.
  TypingIndicator typing([&](const SetTypingCommand &c) { sent.push_back(json(c.toDict())); }, [&] { return now; });
  typing.textChanged("42", false);
  now += seconds(1);
  typing.textChanged("42", false);
  now += milliseconds(3999);
  typing.textChanged("42", false);
  // Compares the whole list, so it proves both that the first keystroke was sent and that the two
  // at 1 s and 4.999 s were not.
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"im_set_typing","typing":true,"convid":"42"})"});
  // Brings the total to exactly 5.000 s, which shows that the limit itself already counts as long
  // enough.
  now += milliseconds(1);
  typing.textChanged("42", false);
  EXPECT_EQ(sent.size(), 2u);
  // No time has passed since the last send, so clearing is not held back by the interval. The
  // record carries no "convid", although the conversation was passed in.
  typing.textChanged("42", true);
  EXPECT_EQ(sent.back(), R"({"action":"im_set_typing","typing":false})");
  typing.textChanged("42", false);  // the next keystroke sends again at once
  // Two typing records, one clear and this one make four.
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.back(), R"({"action":"im_set_typing","typing":true,"convid":"42"})");
}

// Compares the written text directly, without Python, so here the key order x, y, w, h and the
// absence of spaces count as well.
TEST(CommandRecords, CropRoundsHalvesAwayFromZero) {
  // The second row holds the largest double below 0.5: adding 0.5 and rounding down would give 1,
  // while correct rounding gives 0. The third has values far outside the 64-bit range, which must
  // stop at its two ends, 9223372036854775807 and -9223372036854775808, because a plain cast of
  // such a double is undefined in C++.
  struct {
    CropRect crop;
    const char *expected;
  } rows[] = {
      {{10.5, 20.4, 99.5, 100.49}, R"({"x":11,"y":20,"w":100,"h":100})"},
      {{2.5, -2.5, -0.5, 0.49999999999999994}, R"({"x":3,"y":-3,"w":-1,"h":0})"},
      {{-1.5, 1e300, -1e300, 0}, R"({"x":-2,"y":9223372036854775807,"w":-9223372036854775808,"h":0})"},
  };
  for (const auto &r : rows) EXPECT_EQ(json(r.crop.toDict()), r.expected);
}

// The toggle sends the opposite of the present role: a presenter is unmade, an attendee is made
// one.
TEST(CommandRecords, PresenterToggleFollowsTheRole) {
  EXPECT_EQ(json(presenterToggle(5, 8, CALL_ROLE_PRESENTER)->toDict()),
            R"({"action":"unmake_presenter","callid":5,"partid":8})");
  EXPECT_EQ(json(presenterToggle(5, 8, CALL_ROLE_ATTENDEE)->toDict()),
            R"({"action":"make_presenter","callid":5,"partid":8})");
  // Role 1 is neither of the two, so there is nothing to toggle and the caller gets a null pointer
  // in place of a command.
  EXPECT_EQ(presenterToggle(5, 8, 1), nullptr);
}

// Layouts 1 to 4 have names; other numbers come back as their decimal digits. The largest value
// checks that they are printed unsigned, as 4294967295 and not -1.
TEST(CommandRecords, VideoLayoutNames) {
  std::vector<std::string> names;
  for (uint32_t l : {0u, 1u, 2u, 3u, 4u, 5u, 4294967295u}) names.push_back(videoLayoutDescription(l));
  EXPECT_EQ(names, (std::vector<std::string>{"0", "self", "video", "local", "shared", "5", "4294967295"}));
}

// Checks both reading the id and the decision to retry that rests on it.
TEST(CommandRecords, RetryIdIsAnUnsigned32BitInteger) {
  auto reply = [](const char *text) { return jsonDataToDocument(text, "TEST"); };
  // The largest value that fits, 2^32 - 1; the refused list below holds the next one up,
  // 4294967296.
  EXPECT_EQ(retryIdOf(reply(R"({"retry_id":4294967295})")), 4294967295u);
  // Zero is a valid id, so callers must test whether a value is present and not whether it is
  // nonzero.
  EXPECT_EQ(retryIdOf(reply(R"({"retry_id":0})")), 0u);
  // In turn: negative, one too large, a number in quotes, a fraction, and a reply without the key.
  // None is converted or cut to fit; each gives no id.
  for (const char *refused : {R"({"retry_id":-1})", R"({"retry_id":4294967296})", R"({"retry_id":"5"})",
                              R"({"retry_id":1.5})", R"({"error_code":3})"})
    EXPECT_EQ(retryIdOf(reply(refused)), std::nullopt) << refused;
  // No reply at all is treated like a reply without an id.
  EXPECT_EQ(retryIdOf(std::nullopt), std::nullopt);
  int asked = 0;
  // The comma operator counts the question and then answers no, so the result stays 0 after a
  // single question.
  EXPECT_EQ(retryWhileAsked(reply(R"({"retry_id":5})"), [&] { return asked++, false; }), 0);
  EXPECT_EQ(asked, 1);
  // Without a retry id the question is never put, even though this callback would say yes, so
  // asked stays at 1.
  EXPECT_EQ(retryWhileAsked(reply("{}"), [&] { return asked++, true; }), 0);
  EXPECT_EQ(asked, 1);
}

}  // namespace
