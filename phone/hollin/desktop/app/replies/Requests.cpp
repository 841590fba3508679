/*
 * Builds the dictionaries in which the app's requests go to the core. A constructor stores the
 * arguments, and toDict later writes the action name followed by the parameters under the core's
 * keys. The tag is kept in givenTag and is not among the keys that toDict writes here.
 */
#include "phone/hollin/desktop/app/replies/Requests.h"

namespace {

// Starts each dictionary in this file, so that no request can leave out its action.
JsonBuilder withAction(const std::string &action) {
  JsonBuilder dict;
  dict.set("action", action);
  return dict;
}

}  // namespace

// An argument left as nullopt is not sent at all.
ImMembersRequest::ImMembersRequest(std::string convid, std::optional<int64_t> start, std::optional<int64_t> count,
                                   std::optional<int64_t> changeSeq, std::optional<std::string> tag)
    : convid(std::move(convid)), start(start), count(count), changeSeq(changeSeq) {
  givenTag = std::move(tag);
}

JsonBuilder ImMembersRequest::toDict() const {
  JsonBuilder dict = withAction(actionName);
  dict.set("convid", convid);
  // These test for presence, not for value: a start or change number of 0 is still sent.
  if (start) dict.set("start", *start);
  if (count) dict.set("count", *count);
  if (changeSeq) dict.set("change_seq", *changeSeq);
  return dict;
}

ImDetailRequest::ImDetailRequest(std::string convid, std::optional<std::string> tag) : convid(std::move(convid)) {
  givenTag = std::move(tag);
}

JsonBuilder ImDetailRequest::toDict() const {
  JsonBuilder dict = withAction(actionName);
  dict.set("convid", convid);
  return dict;
}

// The caller names the action, so one class serves several searches that take the same parameters.
ContactSearchRequest::ContactSearchRequest(std::string action, std::string search, int64_t start,
                                           std::optional<std::string> tag)
    : actionName(std::move(action)), search(std::move(search)), start(start) {
  givenTag = std::move(tag);
}

JsonBuilder ContactSearchRequest::toDict() const {
  JsonBuilder dict = withAction(actionName);
  dict.set("search", search);
  dict.set("start", start);
  // The count is not a constructor argument; the member's own value is sent.
  dict.set("count", count);
  return dict;
}

ImSearchRequest::ImSearchRequest(std::string type, int64_t start, std::optional<std::string> tag)
    : type(std::move(type)), start(start) {
  givenTag = std::move(tag);
}

JsonBuilder ImSearchRequest::toDict() const {
  JsonBuilder dict = withAction(actionName);
  dict.set("type", type);
  dict.set("start", start);
  dict.set("count", count);
  return dict;
}

// The change number comes first here but last in the dictionary. All three are int64_t, so swapped
// arguments would compile unnoticed.
ImAvatarsRequest::ImAvatarsRequest(int64_t changeSeq, int64_t start, int64_t count, std::optional<std::string> tag)
    : start(start), count(count), changeSeq(changeSeq) {
  givenTag = std::move(tag);
}

JsonBuilder ImAvatarsRequest::toDict() const {
  JsonBuilder dict = withAction(actionName);
  dict.set("start", start);
  dict.set("count", count);
  // The key is "change_sequence" here, while the member and notification requests use
  // "change_seq".
  dict.set("change_sequence", changeSeq);
  return dict;
}

GetConferenceDetails::GetConferenceDetails(std::string id, std::optional<uint32_t> occurId,
                                           std::optional<std::string> tag)
    : id(std::move(id)), occurId(occurId) {
  givenTag = std::move(tag);
}

JsonBuilder GetConferenceDetails::toDict() const {
  // The suffix picks between one meeting of a series and the series itself. An occurId of 0 counts
  // as given and still asks for "_occurrence".
  JsonBuilder dict = withAction(actionName + (occurId ? "_occurrence" : "_series"));
  dict.set("uid", id);
  // The key is sent in both cases, as a number for an occurrence and as empty text for a series.
  if (occurId) dict.set("occur_id", *occurId);
  else dict.set("occur_id", "");
  return dict;
}

IMMessagesRequest::IMMessagesRequest(std::string convid, int64_t start, int64_t count, std::optional<std::string> tag)
    : convid(std::move(convid)), start(start), count(count) {
  givenTag = std::move(tag);
}

JsonBuilder IMMessagesRequest::toDict() const {
  JsonBuilder dict = withAction(actionName);
  dict.set("convid", convid);
  dict.set("start", start);
  dict.set("count", count);
  return dict;
}

// Three int64_t arguments follow each other, with the dirty sequence before start and count; keep
// that order in calls.
IMMessagesDirtyRequest::IMMessagesDirtyRequest(std::string convid, int64_t dirtySequence, int64_t start,
                                               int64_t count, std::optional<std::string> tag)
    : convid(std::move(convid)), dirtySequence(dirtySequence), start(start), count(count) {
  givenTag = std::move(tag);
}

JsonBuilder IMMessagesDirtyRequest::toDict() const {
  JsonBuilder dict = withAction(actionName);
  dict.set("convid", convid);
  dict.set("dirty_sequence", dirtySequence);
  dict.set("start", start);
  dict.set("count", count);
  return dict;
}

NotificationsRequest::NotificationsRequest(int64_t changeSeq, std::optional<std::string> tag) : changeSeq(changeSeq) {
  givenTag = std::move(tag);
}

JsonBuilder NotificationsRequest::toDict() const {
  JsonBuilder dict = withAction(actionName);
  dict.set("change_seq", changeSeq);
  dict.set("count", count);
  return dict;
}

// Sends the action alone, without parameters.
JsonBuilder SendFeedbackRequest::toDict() const { return withAction(actionName); }
