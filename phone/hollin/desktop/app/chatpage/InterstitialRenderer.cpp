/*
 * Turns call payloads and membership payloads into one localized sentence, by building a string
 * table key piece by piece and filling in names, titles or a duration. The full form looks at the
 * payload's class and hands over to a membership or a call helper, which find people by index in
 * the member list and know the user by a flag. The short form gets a map of names and the user's
 * own index instead, so the two forms decide who is "you" in different ways. Nothing is kept
 * between calls, but the texts come from the tables l10n holds at that moment.
 */
#include "phone/hollin/desktop/app/chatpage/InterstitialRenderer.h"

#include "phone/hollin/desktop/app/chats/CallOutcomes.h"
#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

// Bit 3, value 8: marks the member who is the user, which turns a name into "you" and a call into
// an outgoing one.
constexpr uint32_t selfFlag = 1u << 3;
// Bit 5, value 32: only members with it are counted and named in the group-created sentence.
constexpr uint32_t activeAtCommitFlag = 1u << 5;
constexpr const char *fullFunction = "render(message:members:)";

QString text(const std::optional<std::string> &s) { return s ? QString::fromStdString(*s) : QString(); }

// Compares the member's own index, not its place in the vector: with members 2, 5 and 6, index 5
// finds the second element. An absent or unknown index gives null, which callers must test. The
// pointer leads into the caller's vector and lasts only as long as that vector is unchanged.
const IMMembers::IMMember *memberAt(const std::vector<IMMembers::IMMember> &members, std::optional<int64_t> index) {
  if (!index) return nullptr;
  for (const IMMembers::IMMember &m : members)
    if (m.index == *index) return &m;
  return nullptr;
}

// Without arguments the table's text is returned as it stands and never goes through l10n::format.
QString formatted(const QString &key, const L10nArgs &args) {
  const QString table = l10n::localized(key);
  return args.empty() ? table : l10n::format(table, args);
}

// The shared way out for a type, a payload class or a call outcome that has no sentence: one log
// line, then an empty string.
QString unknownType(uint32_t type) {
  logWarning("VIEWMODEL", fullFunction, "Unknown message type " + std::to_string(type));
  return {};
}

// Picks the key's ending from how many committed members there are and whether the user is one of
// them. When M1 creates T with Me, M1 and M2, n is 3 and left is 2, so the key ends in
// "_added_you_2" and the arguments are M1, T, M1, M2. The creator is not taken out of the names
// unless it is the user.
QString groupCreated(const MessageInterstitial &m, const std::vector<IMMembers::IMMember> &members, bool subjectIsUser,
                     const QString &subject, const QString &title) {
  std::vector<const IMMembers::IMMember *> committed;
  for (const IMMembers::IMMember &x : members)
    if (x.flags & activeAtCommitFlag) committed.push_back(&x);
  // Counted before the user is taken out, so n includes the user and left below does not: six
  // others and the user give n = 7, left = 6.
  const int64_t n = static_cast<int64_t>(committed.size());
  bool userWasIn = false;
  // Erasing invalidates the iterator, so the loop has to end right there. Only the pointer is
  // dropped; the member itself stays in the caller's list.
  for (auto it = committed.begin(); it != committed.end(); ++it) {
    if ((*it)->flags & selfFlag) {
      committed.erase(it);
      userWasIn = true;
      break;
    }
  }
  const int64_t left = static_cast<int64_t>(committed.size());
  auto addNames = [&](L10nArgs &args) {
    for (const IMMembers::IMMember *x : committed) args.emplace_back(QString::fromStdString(x->name));
  };
  QString key;
  L10nArgs args;
  if (subjectIsUser) {
    key = "messages_interst_groupCreated_you";
    args = {title};
    // The user is the creator here and already named by "you", so the count without the user
    // decides: six others are listed by name, seven become a number. With none left the plain key
    // stays.
    if (left >= 1 && left <= 6) {
      key += "_added_" + QString::number(left);
      addNames(args);
    } else if (left >= 7) {
      key += "_added_n";
      args.emplace_back(left);
    }
  } else {
    key = "messages_interst_groupCreated";
    args = {subject, title};
    // Must come before the test for the user: from seven members on only the number is shown, the
    // user included. It also means that left is at most 5 in the next branch.
    if (n >= 7) {
      key += "_added_n";
      args.emplace_back(n);
    } else if (userWasIn) {
      key += "_added_you";
      if (left >= 1 && left <= 5) {
        key += "_" + QString::number(left);
        addNames(args);
      }
    } else if (n >= 1) {
      // The user is not among the committed here and n is 1 to 6, so each name gets its own
      // argument after subject and title. With n = 0 the key stays without an ending.
      key += "_added_" + QString::number(n);
      addNames(args);
    }
  }
  (void)m;
  return formatted(key, args);
}

// Resolves both people once, then chooses a sentence by type. A person who is not found leaves an
// empty name and the sentence is still made, as in " added Bo".
QString membership(const MessageInterstitial &m, const std::vector<IMMembers::IMMember> &members) {
  const IMMembers::IMMember *subject = memberAt(members, m.subject);
  const IMMembers::IMMember *object = memberAt(members, m.object);
  const QString S = subject ? QString::fromStdString(subject->name) : QString();
  const QString O = object ? QString::fromStdString(object->name) : QString();
  const QString T = text(m.title);
  const QString E = object ? text(object->email) : QString();
  const bool subjectIsUser = subject && (subject->flags & selfFlag);
  const bool objectIsUser = object && (object->flags & selfFlag);
  // Both argument lists are built by the caller, but only the chosen key is looked up and
  // formatted.
  auto pick = [&](const char *you, const L10nArgs &youArgs, const char *other, const L10nArgs &otherArgs) {
    return subjectIsUser ? formatted(you, youArgs) : formatted(other, otherArgs);
  };
  switch (m.type) {
    case 1:
      // The subject is tested before the object, so a payload with the user in both places reads
      // "You added Me".
      if (subjectIsUser) return formatted("messages_interst_you_added", {O});
      if (objectIsUser) return formatted("messages_interst_added_you", {S});
      return formatted("messages_interst_added", {S, O});
    case 2:
      if (subjectIsUser) return formatted("messages_interst_you_removed", {O});
      if (objectIsUser) return formatted("messages_interst_removed_you", {S});
      return formatted("messages_interst_removed", {S, O});
    case 3: return pick("messages_interst_joined_you", {}, "messages_interst_joined", {S});
    case 4: return pick("messages_interst_left_you", {}, "messages_interst_left", {S});
    case 5:
    case 9: return groupCreated(m, members, subjectIsUser, S, T);
    case 6: return pick("messages_interst_meet_you", {}, "messages_interst_meet", {S});
    case 10: return pick("messages_interst_groupRenamed_you", {T}, "messages_interst_groupRenamed", {S, T});
    case 11: return pick("messages_interst_madePublic_you", {}, "messages_interst_madePublic", {S});
    case 12: return pick("messages_interst_madePrivate_you", {}, "messages_interst_madePrivate", {S});
    // Names the object alone; the subject plays no part, so there is no "you" form.
    case 13: return formatted("messages_interst_duologue_start", {O});
    // The user as subject sees the object's name, anyone else sees the subject's. A missing
    // subject counts as not the user.
    case 16: return pick("messages_interst_inviteeJoined", {O}, "messages_interst_invited_you", {S});
    case 17:
      return pick("messages_interst_inviteeExists", {E, O}, "messages_interst_invitationForExistingInvitee", {S});
    default: return unknownType(m.type);
  }
}

// Null means that the outcome has no sentence, and callers must test it before joining strings. An
// unlisted value leaves the switch and ends there too.
const char *outcomePart(IMCallOutcome outcome) {
  switch (outcome) {
    case IMCallOutcome::notConnected: return "Call_notConnected";
    case IMCallOutcome::busy: return "Call_busy";
    case IMCallOutcome::rejected: return "Call_rejected";
    case IMCallOutcome::unanswered: return "Call_unanswered";
    case IMCallOutcome::answered: return "Call_answered";
    case IMCallOutcome::vvmMsg: return "Call_vvmMsg";
    case IMCallOutcome::unknown: break;
  }
  return nullptr;
}

// Here an empty string is a valid result: the key then has no media ending and the sentence is the
// plain "call".
const char *mediaPart(RecentCallMediaStatus media) {
  switch (media) {
    case RecentCallMediaStatus::audioOnly: return "_voice";
    case RecentCallMediaStatus::video: return "_video";
    case RecentCallMediaStatus::unknown: break;
  }
  return "";
}

// Joins direction, outcome and media into a key: outcome 1 with media 1 and no known caller gives
// "messages_interst_outgoingCall_busy_video".
QString call(const CallInterstitial &c, const std::vector<IMMembers::IMMember> &members) {
  const IMCallOutcome outcome = imCallOutcome(c.outcome);
  const char *part = outcomePart(outcome);
  if (!part) return unknownType(c.type);
  const QString media = mediaPart(recentCallMediaStatus(c.mediaUsed));
  const IMMembers::IMMember *caller = memberAt(members, c.subjectIndex);
  // A caller who is not in the member list counts as the user, so the call reads as outgoing.
  const bool outgoing = !caller || (caller->flags & selfFlag);
  // The number shown is the other side's: the object's for an outgoing call, the subject's for an
  // incoming one.
  const std::optional<std::string> &number = outgoing ? c.objectNumber : c.subjectNumber;
  const QString numberPart = number ? " (" + QString::fromStdString(*number) + ")" : QString();
  QString redirectPart;
  // Redirection is told only for incoming calls. A reason other than 1, 2 or 3 has no text and
  // adds nothing.
  if (std::optional<CallRedirect> r = redirectOf(c); r && !outgoing) {
    const char *key = r->reason == 3   ? "messages_interst_hunt"
                      : r->reason == 2 ? "messages_interst_forwarded"
                      : r->reason == 1 ? "messages_interst_transferred"
                                       : nullptr;
    if (key) redirectPart = formatted(key, {r->originalTarget});
  }
  // Starting with a QString makes each + join strings; two bare literals cannot be added.
  const QString key = QString("messages_interst_") + (outgoing ? "outgoing" : "incoming") + part + media;
  // An answered call without its length shows the sentence with an empty length.
  const QString main = outcome == IMCallOutcome::answered
                           ? formatted(key, {c.duration ? DateHelper::durationString(*c.duration) : QString()})
                           : l10n::localized(key);
  return main + numberPart + redirectPart;
}

}  // namespace

// No redirection without a reason, with reason 0, or without a target. A display name that is
// present wins over the number even when it is empty; with neither, the target is empty and the
// sentence ends in "transferred from ".
std::optional<CallRedirect> redirectOf(const CallInterstitial &call) {
  const CallInterstitial::RedirectInfo &r = call.redirectInfo;
  if (!r.reason || *r.reason == 0 || !r.targetGiven) return std::nullopt;
  return CallRedirect{*r.reason, r.displayName ? text(r.displayName) : text(r.displayNumber)};
}

// The payload's class decides the path here, and its type is read only further down. A payload of
// any other class is logged by its type and gives an empty text.
QString InterstitialRenderer::render(const IMMessagePayload *message, const std::vector<IMMembers::IMMember> &members) {
  if (!message) {
    logError("VIEWMODEL", fullFunction, "Received nil interstice payload");
    return {};
  }
  if (const auto *m = dynamic_cast<const MessageInterstitial *>(message)) return membership(*m, members);
  if (const auto *c = dynamic_cast<const CallInterstitial *>(message)) return call(*c, members);
  return unknownType(message->type);
}

QString InterstitialRenderer::renderShort(const IMMessagePayload *message,
                                               const std::map<int64_t, std::pair<QString, QString>> &members,
                                               std::optional<int64_t> selfIndex) {
  if (!message) {
    logError("VIEWMODEL", "renderShort(message:members:selfIndex:)", "Received nil interstice payload");
    return l10n::localized("messages_interst_unsupportedMessage");
  }
  if (const auto *c = dynamic_cast<const CallInterstitial *>(message)) {
    // Without a self index the call counts as incoming, whoever made it.
    const bool outgoing = selfIndex && *selfIndex == c->subjectIndex;
    switch (imCallOutcome(c->outcome)) {
      case IMCallOutcome::notConnected:
      case IMCallOutcome::busy:
      case IMCallOutcome::unanswered:
        // An outgoing call leaves out the media; the incoming text keeps it, so media 1 gives the
        // ending "_busy_video_short".
        if (outgoing) return l10n::localized("messages_interst_outgoingCall_busy_short");
        return l10n::localized(QString("messages_interst_incomingCall_busy") +
                               mediaPart(recentCallMediaStatus(c->mediaUsed)) + "_short");
      case IMCallOutcome::rejected:
        return l10n::localized(outgoing ? "messages_interst_outgoingCall_rejected_short"
                                        : "messages_interst_incomingCall_rejected_short");
      case IMCallOutcome::answered:
        return l10n::localized(outgoing ? "messages_interst_outgoingCall_answered_short"
                                        : "messages_interst_incomingCall_answered_short");
      case IMCallOutcome::vvmMsg:
        return l10n::localized(outgoing ? "messages_interst_outgoingCall_vvmMsg_short"
                                        : "messages_interst_incomingCall_vvmMsg_short");
      // Empty like the full form, but nothing is logged.
      case IMCallOutcome::unknown: return {};
    }
    return {};
  }
  const auto *m = dynamic_cast<const MessageInterstitial *>(message);
  if (!m) return {};
  auto nameOf = [&](std::optional<int64_t> index) {
    if (!index) return QString();
    auto it = members.find(*index);
    return it == members.end() ? QString() : it->second.first;
  };
  const QString S = nameOf(m->subject), O = nameOf(m->object);
  // Two optionals are compared, so an absent subject and an absent self index are equal: an empty
  // payload of type 3 then reads "You joined".
  const bool subjectIsUser = m->subject == selfIndex;
  const bool objectIsUser = m->object == selfIndex;
  auto pick = [&](const char *you, const L10nArgs &youArgs, const char *other, const L10nArgs &otherArgs) {
    return subjectIsUser ? formatted(you, youArgs) : formatted(other, otherArgs);
  };
  switch (m->type) {
    case 1:
      if (subjectIsUser) return formatted("messages_interst_you_added_short", {O});
      if (objectIsUser) return formatted("messages_interst_added_you_short", {S});
      return formatted("messages_interst_added_short", {S, O});
    case 2:
      if (subjectIsUser) return formatted("messages_interst_you_removed_short", {O});
      if (objectIsUser) return formatted("messages_interst_removed_you_short", {S});
      return formatted("messages_interst_removed_short", {S, O});
    case 3: return pick("messages_interst_joined_you_short", {}, "messages_interst_joined_short", {S});
    case 4: return pick("messages_interst_left_you_short", {}, "messages_interst_left_short", {S});
    case 5:
    case 9: return pick("messages_interst_groupCreated_you_short", {}, "messages_interst_groupCreated_short", {S});
    // Type 6 uses the same keys as the full form.
    case 6: return pick("messages_interst_meet_you", {}, "messages_interst_meet", {S});
    case 10: return pick("messages_interst_groupRenamed_you_short", {}, "messages_interst_groupRenamed_short", {S});
    case 11: return l10n::localized("messages_interst_madePublic_short");
    case 12: return l10n::localized("messages_interst_madePrivate_short");
    case 13: return l10n::localized("messages_interst_duologue_start_short");
    case 16:
      return l10n::localized(subjectIsUser ? "messages_interst_inviteeJoined_short"
                                           : "messages_interst_invited_you_short");
    case 17:
      return l10n::localized(subjectIsUser ? "messages_interst_inviteeExists_short"
                                           : "messages_interst_invitationForExistingInvitee_short");
    // An unknown type of event shows a text here, where the full form is empty.
    default: return l10n::localized("messages_interst_unsupportedMessage");
  }
}
