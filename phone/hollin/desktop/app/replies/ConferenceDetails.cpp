/*
 * Reads a scheduled meeting from JSON into records and writes its settings back as JSON. Reading
 * goes down from the details to the settings to each participant; every level has its own reader,
 * ends in finishRecord and reports a nested problem to the level above with failNested. Writing
 * goes through one template, codedFields, for full settings and overrides alike, so the two share
 * their keys and key order. An override is made by comparing two settings field by field, and a
 * field left unset is not written.
 */
#include "phone/hollin/desktop/app/replies/ConferenceDetails.h"

#include "phone/hollin/desktop/app/replies/ReplyDecode.h"

// Only the address is required. An optional value that is missing or of the wrong type counts as
// absent, so a reply given as a number reads as "none".
std::optional<ConferenceParticipant> ConferenceParticipant::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  ConferenceParticipant p;
  p.email = r.text("email");
  p.firstName = r.optionalText("firstname");
  p.lastName = r.optionalText("lastname");
  p.reply = r.optionalText("reply").value_or("none");
  p.isMeetingRoom = r.optionalTruth("meeting_room");
  return finishRecord(r, std::move(p), why);
}

void ConferenceParticipant::writeTo(JsonObjectWriter o) const { o.set("email", email); }

std::optional<ConferenceSettings> ConferenceSettings::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  ConferenceSettings s;
  s.title = r.text("title");
  s.description = r.optionalText("description").value_or("");
  s.timezone = r.text("timezone");
  s.permanent = r.truth("permanent");
  s.start = r.optionalText("start");
  s.end = r.optionalText("end");
  JsonArrayView participants = r.array("participants");
  size_t i = 0;
  // Stops at the first participant that does not read, as r.ok() is false from then on. The index
  // is counted only to name that element in the message.
  for (auto it = participants.begin(); it != participants.end() && r.ok(); ++it, i++) {
    JsonObjectView p = (*it).object();
    // An element that is not an object gets its problem here, because decode is not run for it.
    std::string problem = p ? "" : jsonTypeWithArticle(*it) + ", not a dictionary";
    std::optional<ConferenceParticipant> one = p ? ConferenceParticipant::decode(p, &problem) : std::nullopt;
    if (one) s.participants.push_back(std::move(*one));
    else r.failNested("participants\": \"" + std::to_string(i), problem);
  }
  // A repetition that is not an object, such as an array, leaves the field empty and does not
  // refuse the settings.
  s.repetition = ConferenceRepetition::fromJson(r.optionalObject("repetition"));
  s.externallyManaged = r.optionalTruth("externally_managed");
  s.recording = r.optionalTruth("recording");
  s.requireOwner = r.optionalTruth("require_owner");
  s.sendEmails = r.optionalTruth("send_emails");
  s.hideDirEntry = r.optionalTruth("hide_dir_entry");
  s.dummy = r.optionalTruth("dummy");
  s.layout = r.optionalText("layout");
  s.isPrivate = r.optionalTruth("private");
  return finishRecord(r, std::move(s), why);
}

namespace {

// These two overloads let codedFields treat plain and optional fields alike: a plain value is
// always present, an empty optional gives null and its key is skipped.
template <class T>
const T *present(const T &value) { return &value; }
template <class T>
const T *present(const std::optional<T> &value) { return value ? &*value : nullptr; }

// One overload for each type a field can hold. Pass a std::string, not a literal: a char pointer
// would convert to bool and pick the next overload.
void code(JsonObjectWriter &o, const char *key, const std::string &v) { o.set(key, v); }
void code(JsonObjectWriter &o, const char *key, bool v) { o.set(key, v); }
void code(JsonObjectWriter &o, const char *key, const ConferenceRepetition &v) { v.writeTo(o.object(key)); }
void code(JsonObjectWriter &o, const char *key, const std::vector<ConferenceParticipant> &v) {
  // The array is opened before the loop, so an empty list still writes its key, with an empty
  // array.
  JsonArrayWriter list = o.array(key);
  for (const ConferenceParticipant &p : v) p.writeTo(list.addObject());
}

// The coded form, in the order of the fields; absent ones left out.
template <class Fields>
void codedFields(const Fields &f, JsonObjectWriter o) {
  auto put = [&o](const char *key, const auto &field) {
    if (const auto *v = present(field)) code(o, key, *v);
  };
  put("title", f.title);
  put("description", f.description);
  put("timezone", f.timezone);
  put("permanent", f.permanent);
  put("start", f.start);
  put("end", f.end);
  put("participants", f.participants);
  put("repetition", f.repetition);
  put("externally_managed", f.externallyManaged);
  put("recording", f.recording);
  put("require_owner", f.requireOwner);
  put("send_emails", f.sendEmails);
  put("hide_dir_entry", f.hideDirEntry);
  put("dummy", f.dummy);
  put("layout", f.layout);
  put("private", f.isPrivate);
}

template <class Fields>
JsonBuilder codedDict(const Fields &f) {
  JsonBuilder o;
  codedFields(f, o);
  return o;
}

template <class T>
std::optional<T> changed(const T &before, const T &after) {
  return before == after ? std::nullopt : std::optional<T>(after);
}
// For fields that are optional already. A value that was removed returns the empty after, which
// looks the same as no change; a value that was added, absent before and false after, returns
// false.
template <class T>
std::optional<T> changed(const std::optional<T> &before, const std::optional<T> &after) {
  return before == after ? std::nullopt : after;
}

}  // namespace

JsonBuilder ConferenceSettings::toDict() const { return codedDict(*this); }
JsonBuilder ConferenceOverride::toDict() const { return codedDict(*this); }
void ConferenceSettings::writeTo(JsonObjectWriter o) const { codedFields(*this, o); }
void ConferenceOverride::writeTo(JsonObjectWriter o) const { codedFields(*this, o); }

ConferenceOverride::ConferenceOverride(const ConferenceSettings &original, const ConferenceSettings &edited) {
  title = changed(original.title, edited.title);
  description = changed(original.description, edited.description);
  timezone = changed(original.timezone, edited.timezone);
  permanent = changed(original.permanent, edited.permanent);
  start = changed(original.start, edited.start);
  end = changed(original.end, edited.end);
  // Compared and carried as a whole: when only the day mask goes from 5 to 6, frequency and
  // interval are sent along with it.
  repetition = changed(original.repetition, edited.repetition);
  externallyManaged = changed(original.externallyManaged, edited.externallyManaged);
  recording = changed(original.recording, edited.recording);
  requireOwner = changed(original.requireOwner, edited.requireOwner);
  sendEmails = changed(original.sendEmails, edited.sendEmails);
  hideDirEntry = changed(original.hideDirEntry, edited.hideDirEntry);
  dummy = changed(original.dummy, edited.dummy);
  layout = changed(original.layout, edited.layout);
  isPrivate = changed(original.isPrivate, edited.isPrivate);
}

std::optional<ConferenceDetails> ConferenceDetails::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  ConferenceDetails d;
  // Holds when the owner is missing or not an object. An owner that does read replaces the whole
  // record, and its flag may then be unset.
  d.owner.isMeetingRoom = false;
  if (JsonObjectView owner = r.optionalObject("owner")) {
    std::string problem;
    // An owner that is present has to read: one without an address refuses the whole meeting.
    if (std::optional<ConferenceParticipant> o = ConferenceParticipant::decode(owner, &problem)) d.owner = std::move(*o);
    else r.failNested("owner", problem);
  }
  JsonObjectView settings = r.object("settings");
  // Without settings, or after an owner that failed, there is nothing further to read.
  if (!r.ok()) return finishRecord(r, std::move(d), why);
  std::string problem;
  std::optional<ConferenceSettings> s = ConferenceSettings::decode(settings, &problem);
  if (s) d.settings = std::move(*s);
  else r.failNested("settings", problem);
  return finishRecord(r, std::move(d), why);
}
