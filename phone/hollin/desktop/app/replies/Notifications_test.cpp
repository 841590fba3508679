// The notification, message, avatar and feedback records against replies
// in the form the core's writers give them.
#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/replies/EcapiNotifications.h"
#include "phone/hollin/desktop/app/replies/IMMessages.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_reply_mutation.h"

namespace {

// Kinds the core sends, in its order: a chat message, a chat notification
// without one, a generic notice, a meeting, an attachment, a call.
const char *const notifications = R"({"change_seq": 31, "missed_calls": 0, "message_count": 1, "unread_im": 1,
  "results": [
  {"type": 60, "change_seq": 25, "im": {
    "conversation": {"conversation_id": "880000000001", "type": 1, "title": "Team", "avatar": {"type": 3, "colour": 2},
      "unread_messages": 1, "flags": 0},
    "member_list": [{"index": 0, "flags": 8, "user_uid": "u1", "name": "Me"}, 5,
      {"index": 2, "flags": 0, "user_uid": "u3", "name": "Cy"}],
    "message": {"index": 17, "type": 0, "timestamp": 1760000001, "origin": 2, "payload": {"string": "hello"}}}},
  {"type": 60, "change_seq": 26, "im": {
    "conversation": {"conversation_id": "880000000001", "type": 1, "title": "Team", "unread_messages": 1, "flags": 0}}},
  {"type": 1, "change_seq": 27, "generic": {"title": "t", "body": "b"}},
  {"type": 90, "change_seq": 28, "conference": {"id": 5, "label": "Weekly", "start_time": 1760000100,
    "end_time": 1760003700, "state": 3, "conversation_id": "880000000001"}},
  {"type": 9003, "change_seq": 29, "attachment": {
    "conversation": {"conversation_id": "880000000002", "type": 0, "title": "Bo", "unread_messages": 0, "flags": 0},
    "message": {"index": 4, "state": 6, "max_file_size": 104857600,
      "metadata": {"mimetype": "video/mp4", "image": false, "filesize": 209715200, "filename": "a.mp4"}}}},
  {"type": 30, "change_seq": 30, "call": {"start_time": 1, "participant": {"call_id": 1, "name": "n", "label": "",
    "number": "1", "user_uid": ""}}},
  {"type": 61, "change_seq": 31}]})";

// Flattens a decoded reply into one line, so that a row of the tests can compare the whole record
// with a single string. The reply's own change number comes first, then each kept notification
// after " | ", led by its type. A kind without a branch below would show as its bare type.
std::string view(const EcapiNotifications &n) {
  std::string s = std::to_string(n.changeSeq);
  for (const auto &one : n.results) {
    s += " | " + std::to_string(notificationType(one));
    if (const auto *im = std::get_if<EcapiNotifications::ImNotification>(&one)) {
      s += " " + im->conversation.id + " " + im->conversation.title + " m" + std::to_string(im->message.index) + " t" +
           std::to_string(im->message.type);
      // Prints the origin with the text, as in "2:hello" for a message whose origin is member 2.
      if (im->message.stringPayload)
        s += " " + std::to_string(im->message.stringPayload->origin) + ":" + im->message.stringPayload->content;
      // With both names empty this still prints "att /", which tells an empty attachment payload
      // from an absent one.
      if (im->message.attachmentPayload)
        s += " att " + im->message.attachmentPayload->mimeType + "/" + im->message.attachmentPayload->fileName;
      if (im->message.intersticePayload) s += " interstitial";
      s += " members";
      // The number before each name is the entry's own index, not its place in the list: the
      // fixture's bare 5 between two members is skipped, which leaves "0=Me 2=Cy".
      for (const auto &[i, name] : im->memberList) s += " " + std::to_string(i) + "=" + name;
      // The self index follows the entry whose flags are 8. When a row gives member 2 those flags
      // as well, the later entry wins and "self 2" is expected.
      s += " self " + shown(im->selfIndex);
    } else if (const auto *c = std::get_if<EcapiNotifications::ConferenceNotification>(&one)) {
      // Shows the length instead of both times: 1760003700 - 1760000100 gives 3600.
      s += " " + std::to_string(c->id) + " " + c->label + " " + std::to_string(c->endTime - c->startTime) + " s" +
           std::to_string(c->state);
    } else if (const auto *a = std::get_if<EcapiNotifications::AttachmentNotification>(&one)) {
      s += " " + a->conversation.id + " m" + std::to_string(a->message.index) + " s" + std::to_string(a->message.state) +
           " max " + shown(a->message.maxFileSize) + " progress " + shown(a->message.progress) + " size " +
           shown(a->message.metadata.fileSize);
    }
  }
  return s;
}

// Seven notifications go in and three come out: the chat message, the meeting and the attachment.
// The rows then damage one place at a time to show how far each failure reaches: the whole reply,
// one notification, or a single field.
TEST(NotificationReplies, TheKindsShownAndTheirChanges) {
  InPlaceReply reply = parsedReply(notifications);
  // Also the expected text for the rows that leave the chat notification untouched; the rows that
  // change it spell out their own.
  const std::string im = "60 880000000001 Team m17 t0 2:hello members 0=Me 2=Cy self 0";
  const std::string meeting = "90 5 Weekly 3600 s3";
  // The file size is above the maximum, and both pass through as sent; decoding does not compare
  // them. Progress is none because the fixture has no such key.
  const std::string attachment = "9003 880000000002 m4 s6 max 104857600 progress none size 209715200";
  std::string all = "31 | " + im + " | " + meeting + " | " + attachment;
  UiLogCapture log;
  std::string why;
  std::optional<EcapiNotifications> n = EcapiNotifications::decode(reply, &why);
  ASSERT_TRUE(n) << why;
  EXPECT_EQ(view(*n), all);
  // Leaving out the four other notifications is normal, so it must not show up here.
  EXPECT_TRUE(log.after_sending().empty()) << log.text();

  // Wraps a replacement value for a row. Its counterpart `none` leaves the path without a value,
  // which is how a missing key is tested.
  auto v = [](ReplyValue x) { return std::optional<ReplyValue>(std::move(x)); };
  auto none = std::optional<ReplyValue>();
  // Path to the first notification's message, the only chat message in the fixture.
  const std::vector<std::string> msg = {"results", "0", "im", "message"};
  // Takes the path by value, so that adding the key leaves `msg` as it was for the next row.
  auto in = [&](std::vector<std::string> path, std::string key) {
    path.push_back(std::move(key));
    return path;
  };
  // Each row holds a path, the value put there and the expected view, and starts from the
  // unchanged reply. A missing change number, or results that are not an array of objects, refuses
  // everything. Inside a notification, a missing origin or metadata drops that notification, while
  // a missing maximum or member name only leaves its field empty. The type 4294967296 is one more
  // than a uint32_t holds; cut down to 32 bits it would become 0 and pass for a text message, so
  // it has to fail instead.
  std::vector<ReplyMutation> rows = {
      {{"results"}, v(jsonText("[]")), "31"},
      {{"change_seq"}, none, "refused"},
      {{"results"}, v(jsonText("{}")), "refused"},
      {{"results", "2"}, v(7), "refused"},
      // A shown kind that does not read goes alone; a kind not shown is
      // never looked into.
      {{"results", "3", "conference"}, none, "31 | " + im + " | " + attachment},
      {{"results", "3", "conference", "label"}, v(5), "31 | " + im + " | " + attachment},
      {{"results", "5", "call"}, v("x"), all},
      {{"results", "0", "im", "member_list", "2", "flags"}, v(8), "31 | 60 880000000001 Team m17 t0 2:hello members 0=Me 2=Cy self 2 | " + meeting + " | " + attachment},
      {{"results", "0", "im", "member_list", "2", "name"}, none, "31 | 60 880000000001 Team m17 t0 2:hello members 0=Me 2= self 0 | " + meeting + " | " + attachment},
      {{"results", "0", "im", "member_list"}, v("x"), "31 | 60 880000000001 Team m17 t0 2:hello members self none | " + meeting + " | " + attachment},
      {{"results", "0", "im", "member_list", "0", "flags"}, none, "31 | " + meeting + " | " + attachment},
      {in(msg, "origin"), none, "31 | " + meeting + " | " + attachment},
      {in(msg, "type"), v(9), "31 | 60 880000000001 Team m17 t9 interstitial members 0=Me 2=Cy self 0 | " + meeting + " | " + attachment},
      {in(msg, "type"), v(4294967296LL), "31 | " + meeting + " | " + attachment},
      {in(msg, "payload"), v(jsonText(R"({})")), "31 | " + meeting + " | " + attachment},
      {in(msg, "type"), v(14), "31 | 60 880000000001 Team m17 t14 2:hello att / members 0=Me 2=Cy self 0 | " + meeting + " | " + attachment},
      {{"results", "0", "im", "conversation", "title"}, v("\xc2\xa7VVM"), "31 | 60 880000000001 \xc2\xa7VVM m17 t0 2:hello members 0=Me 2=Cy self 0 | " + meeting + " | " + attachment},
      {{"results", "4", "attachment", "message", "max_file_size"}, none, "31 | " + im + " | " + meeting + " | 9003 880000000002 m4 s6 max none progress none size 209715200"},
      {{"results", "4", "attachment", "message", "progress"}, v(50), "31 | " + im + " | " + meeting + " | 9003 880000000002 m4 s6 max 104857600 progress 50 size 209715200"},
      {{"results", "4", "attachment", "message", "metadata"}, none, "31 | " + im + " | " + meeting},
      {{"results", "4", "attachment", "message", "metadata", "filesize"}, v("big"), "31 | " + im + " | " + meeting + " | 9003 880000000002 m4 s6 max 104857600 progress none size none"},
  };
  // The view is compared when the reply decodes; the word "refused" stands for a decode that gives
  // no record.
  checkMutations(reply, rows, EcapiNotifications::decode, view);
}

// Checks the decoder against a stored reply as well as the handwritten one above, so that the two
// sides agree on the form. Only the chat message and the meeting remain in the view.
TEST(NotificationReplies, TheCoresGoldenReplyKeepsTheShownKinds) {
  // Written by the core for the service's generic, call, chat, meeting
  // and unknown notifications.
  UiLogCapture log;
  std::string why;
  std::optional<EcapiNotifications> n = EcapiNotifications::decode(goldenReply("im/notifications.json"), &why);
  ASSERT_TRUE(n) << why;
  // "self none" means that no member entry gave a self index, which does not cost the
  // notification.
  EXPECT_EQ(view(*n), "5 | 60 9 Team m4 t0 1:See you at ten members 1=Bob self none | 90 3 Weekly 3600 s1");
  // Compared with an empty list rather than through empty(), so that a failure prints the lines
  // that were logged.
  EXPECT_EQ(log.after_sending(), std::vector<std::string>{});
}

// An attachment message keeps both of its payloads even when the reply gives neither metadata nor
// text. This differs from type 0, where an empty payload drops the notification.
TEST(NotificationReplies, AnAttachmentMessageWithoutMetadataOrText) {
  // Swaps the whole message, because the type and the payload have to change together.
  InPlaceReply reply = changedReply(parsedReply(notifications), {"results", "0", "im", "message"},
                                    jsonText(R"({"index": 3, "type": 14, "timestamp": 0, "origin": 1, "payload": {}})"));
  std::string why;
  auto n = EcapiNotifications::decode(reply, &why);
  ASSERT_TRUE(n) << why;
  // The changed message must still be the first result: at() throws if nothing was kept, and
  // std::get throws if another kind comes first.
  const auto &im = std::get<EcapiNotifications::ImNotification>(n->results.at(0));
  ASSERT_TRUE(im.message.attachmentPayload);
  // Joining the two names lets one comparison check that both are empty.
  EXPECT_EQ(im.message.attachmentPayload->mimeType + im.message.attachmentPayload->fileName, "");
  ASSERT_TRUE(im.message.stringPayload);
  EXPECT_EQ(im.message.stringPayload->content, "");
  // Type 14 fills the two payloads above and not this one. IMMessages::IMMessage differs: there
  // the text of a type 14 message arrives through intersticePayload.
  EXPECT_FALSE(im.message.intersticePayload);
}

// One line for a message of the message page, with "none" for each optional field that is absent
// and quotes around text, so that an empty string and a missing one look different.
std::string messageView(const IMMessages::IMMessage &m) {
  std::string s = std::to_string(m.index) + " o" + shown(m.origin) + " @" + std::to_string(m.timestamp) + " t" +
                  std::to_string(m.type) + " seq " + shown(m.sequenceNumber) + " string " + shown(m.stringPayload);
  // A text message has no intersticePayload; dynamic_cast of a null pointer gives null, so none of
  // the three branches prints.
  if (auto *p = dynamic_cast<const StringPayload *>(m.intersticePayload.get())) s += " text " + shown(p->string);
  if (auto *c = dynamic_cast<const CallInterstitial *>(m.intersticePayload.get()))
    s += " call " + std::to_string(c->outcome) + "/" + shown(c->objectNumber) + "/" + shown(c->redirectInfo.displayName);
  if (auto *i = dynamic_cast<const MessageInterstitial *>(m.intersticePayload.get()))
    s += " event " + shown(i->subject) + "/" + shown(i->object) + "/" + shown(i->title);
  return s;
}

// Covers the three decoders of IMMessages.cpp in turn, each with a small reply and rows that
// change one value of it.
TEST(MessageReplies, MessagesAvatarsAndFeedback) {
  // Has neither origin nor sequence number, so that the plain view shows both as none and rows can
  // add them.
  InPlaceReply message = parsedReply(R"({"index": 3, "timestamp": 0, "type": 0, "payload": {"string": "hi"}})");
  auto v = [](ReplyValue x) { return std::optional<ReplyValue>(std::move(x)); };
  auto none = std::optional<ReplyValue>();
  // A sequence number sent as text reads as none, but a timestamp sent as text refuses the
  // message, because only the first is optional. A call's payload under type 0 is refused for want
  // of "string". Under type 5 the text payload has none of the fields looked for, so the event
  // shows three times none and the message still reads.
  std::vector<ReplyMutation> rows = {
      {{"type"}, v(0), "3 onone @0 t0 seq none string \"hi\""},
      {{"origin"}, v(2), "3 o2 @0 t0 seq none string \"hi\""},
      {{"sequence_number"}, v("5"), "3 onone @0 t0 seq none string \"hi\""},
      {{"sequence_number"}, v(5), "3 onone @0 t0 seq 5 string \"hi\""},
      {{"payload", "string"}, none, "refused"},
      {{"payload"}, none, "refused"},
      {{"type"}, v(4294967296LL), "refused"},
      {{"timestamp"}, v("0"), "refused"},
      {{"type"}, v(14), "3 onone @0 t14 seq none string none text \"hi\""},
      {{"payload"}, v(jsonText(R"({"outcome": 2, "subject_index": 0, "media_status": 1,
           "object": {"display_number": "2002"}, "original_target": {"display_name": "Desk"}})")),
       "refused"},
      {{"type"}, v(5), "3 onone @0 t5 seq none string none event none/none/none"},
  };
  checkMutations(message, rows, IMMessages::IMMessage::decode, messageView);
  // A call needs a new type and a new payload at once, which a row with its single path cannot
  // express, so two changes are nested here.
  InPlaceReply call = changedReply(changedReply(message, {"type"}, 7), {"payload"},
                                   jsonText(R"({"outcome": 2, "subject_index": 0, "media_status": 1,
                                     "object": {"display_number": "2002"}, "original_target": {"display_name": "Desk"}})"));
  std::string why;
  auto m = IMMessages::IMMessage::decode(call, &why);
  ASSERT_TRUE(m) << why;
  // "Desk" is sent under "original_target" and comes out as redirectInfo.displayName.
  EXPECT_EQ(messageView(*m), "3 onone @0 t7 seq none string none call 2/\"2002\"/\"Desk\"");

  // Starts with "rows" so that an empty page, which is valid, has a view of its own.
  auto avatars = [](const IMAvatars &a) {
    std::string s = "rows";
    for (const auto &r : a.results) s += " " + r.target + "/" + std::to_string(r.type) + "/" + shown(r.path);
    return s;
  };
  // The second avatar has no path, as a default picture needs none.
  InPlaceReply avatarReply = parsedReply(R"({"results": [{"target": "UID-u2", "type": 1, "path": "/store/a.png"},
      {"target": "ImConvId-880000000001", "type": 0}]})");
  // One bad row refuses the whole page, unlike the notifications above, where a bad entry goes
  // alone. Only the path may be wrong without that effect: it then reads as none. Type -1 is
  // refused because the field is unsigned.
  std::vector<ReplyMutation> avatarRows = {
      {{"results"}, v(jsonText("[]")), "rows"},
      {{"results"}, none, "refused"},
      {{"results", "1"}, v(3), "refused"},
      {{"results", "1", "target"}, none, "refused"},
      {{"results", "0", "path"}, v(3), "rows UID-u2/1/none ImConvId-880000000001/0/none"},
      {{"results", "0", "type"}, v(-1), "refused"},
  };
  checkMutations(avatarReply, avatarRows, IMAvatars::decode, avatars);
  auto feedback = [](const SendFeedbackResponse &f) { return "id " + f.ocrID; };
  // An unknown key changes nothing, and an id that is a number or missing gives an empty one
  // instead of a refusal.
  checkMutations(parsedReply(R"({"ocr_id": "1a2b3c4d-00010002"})"),
                 {{{"x"}, v(1), "id 1a2b3c4d-00010002"}, {{"ocr_id"}, v(7), "id "}, {{"ocr_id"}, none, "id "}},
                 SendFeedbackResponse::decode, feedback);
}

}  // namespace
