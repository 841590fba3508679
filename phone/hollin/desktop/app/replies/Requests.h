#pragma once
// The requests of the models and screens, each a value made of its action,
// its arguments and an optional tag. Fixed pages are properties of the
// record types: the searches ask for 50 entries, which is also the most
// the core gives.

#include <cstdint>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/replies/ConferenceDetails.h"
#include "phone/hollin/desktop/app/replies/EcapiNotifications.h"
#include "phone/hollin/desktop/app/replies/EcapiRequest.h"
#include "phone/hollin/desktop/app/replies/IMDetail.h"
#include "phone/hollin/desktop/app/replies/IMMessages.h"
#include "phone/hollin/desktop/app/replies/SearchResults.h"

constexpr int64_t searchPageCount = 50;

class ImMembersRequest : public EcapiRequest<IMMembers> {
 public:
  // Absent numbers are left out of the body; the core then takes start 0,
  // 20 members and change sequence 0.
  ImMembersRequest(std::string convid, std::optional<int64_t> start, std::optional<int64_t> count,
                   std::optional<int64_t> changeSeq, std::optional<std::string> tag = std::nullopt);
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  using EcapiRequestBase::getRawResponseString;
  std::string actionName = "im_members";
  std::string convid;
  std::optional<int64_t> start, count, changeSeq;
};

class ImDetailRequest : public EcapiRequest<IMDetail> {
 public:
  explicit ImDetailRequest(std::string convid, std::optional<std::string> tag = std::nullopt);
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  using EcapiRequestBase::getRawResponseString;
  std::string actionName = "im_detail";
  std::string convid;
};

// A contact search: "search", "start", "count".
class ContactSearchRequest : public EcapiRequest<SearchResults> {
 public:
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string search;
  int64_t start = 0;
  int64_t count = searchPageCount;

 protected:
  ContactSearchRequest(std::string action, std::string search, int64_t start, std::optional<std::string> tag);
};

// The searches of one fixed first page.
class OmnisearchRequest : public ContactSearchRequest {
 public:
  explicit OmnisearchRequest(std::string search, std::optional<std::string> tag = std::nullopt)
      : ContactSearchRequest("search_omni", std::move(search), 0, std::move(tag)) {}
};
class SearchMeetingRoomRequest : public ContactSearchRequest {
 public:
  explicit SearchMeetingRoomRequest(std::string search, std::optional<std::string> tag = std::nullopt)
      : ContactSearchRequest("search_meeting_rooms", std::move(search), 0, std::move(tag)) {}
};
class ContactableSearchRequest : public ContactSearchRequest {
 public:
  explicit ContactableSearchRequest(std::string search, std::optional<std::string> tag = std::nullopt)
      : ContactSearchRequest("search_imable_contacts", std::move(search), 0, std::move(tag)) {}
};
class CallableSearchRequest : public ContactSearchRequest {
 public:
  explicit CallableSearchRequest(std::string search, std::optional<std::string> tag = std::nullopt)
      : ContactSearchRequest("search_callable", std::move(search), 0, std::move(tag)) {}
};
class SearchConferenceInvitableRequest : public ContactSearchRequest {
 public:
  explicit SearchConferenceInvitableRequest(std::string search, std::optional<std::string> tag = std::nullopt)
      : ContactSearchRequest("search_conference_invitable", std::move(search), 0, std::move(tag)) {}
};
// Public groups, page by page: the caller chooses the start.
class SearchGroupRequest : public ContactSearchRequest {
 public:
  SearchGroupRequest(std::string search, int64_t start, std::optional<std::string> tag = std::nullopt)
      : ContactSearchRequest("search_groups", std::move(search), start, std::move(tag)) {}
};

// A page of a chat or call list: "all", "favourites" or "calls".
class ImSearchRequest : public EcapiRequest<ImSearchResults> {
 public:
  ImSearchRequest(std::string type, int64_t start, std::optional<std::string> tag = std::nullopt);
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName = "im_search";
  std::string type;
  int64_t start = 0;
  int64_t count = searchPageCount;
};

class ImAvatarsRequest : public EcapiRequest<IMAvatars> {
 public:
  ImAvatarsRequest(int64_t changeSeq, int64_t start, int64_t count, std::optional<std::string> tag = std::nullopt);
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  using EcapiRequestBase::getRawResponseString;
  std::string actionName = "im_avatars";
  int64_t start = 0, count = 0, changeSeq = 0;
};

// Sent as "conference_detail_series", or "_occurrence" with an occurrence.
class GetConferenceDetails : public EcapiRequest<ConferenceDetails> {
 public:
  GetConferenceDetails(std::string id, std::optional<uint32_t> occurId, std::optional<std::string> tag = std::nullopt);
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName = "conference_detail";
  std::string id;
  std::optional<uint32_t> occurId;
};

// The replies of the next two go to the message page as text only.
class IMMessagesRequest : public EcapiRequestBase {
 public:
  IMMessagesRequest(std::string convid, int64_t start, int64_t count, std::optional<std::string> tag = std::nullopt);
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  using EcapiRequestBase::getRawResponseString;
  std::string actionName = "im_messages";
  std::string convid;
  int64_t start = 0, count = 0;
};

class IMMessagesDirtyRequest : public EcapiRequestBase {
 public:
  IMMessagesDirtyRequest(std::string convid, int64_t dirtySequence, int64_t start, int64_t count,
                         std::optional<std::string> tag = std::nullopt);
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  using EcapiRequestBase::getRawResponseString;
  std::string actionName = "im_messages_dirty";
  std::string convid;
  int64_t dirtySequence = 0, start = 0, count = 0;
};

class NotificationsRequest : public EcapiRequest<EcapiNotifications> {
 public:
  // Asks for up to this many: the core's default of ten would lose the
  // older ones of a burst.
  static constexpr int64_t count = 50;
  explicit NotificationsRequest(int64_t changeSeq, std::optional<std::string> tag = std::nullopt);
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName = "notifications";
  int64_t changeSeq = 0;
};

class SendFeedbackRequest : public EcapiRequest<SendFeedbackResponse> {
 public:
  explicit SendFeedbackRequest(std::optional<std::string> tag = std::nullopt) { givenTag = std::move(tag); }
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName = "send_feedback";
};
