/*
 * Checks the JSON that the contact renderers write, as whole documents against golden files and as
 * fragments for the edge cases. Small builders fill a zeroed contact record for each type, and a
 * helper renders it through a test action and returns either the reply text or the error code as
 * text. The golden test runs the sampled types through two user levels and two sort orders. The
 * edge case test reuses one record while changing single fields, and calls the preview, phone
 * number and presence functions directly where a whole contact would not reach them.
 */
#include "phone/action/contacts/action_contacts_render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "phone/action/action_auth.h"
#include "phone/common/evsip/controller_message.h"
#include "tests/support/action_test_support.h"

namespace {

// Sets the bold bit on each character but not on the terminator, which must stay 0 to end the
// text. There is no length check, so the text must fit the field.
void set_text(qz_wchar *out, const char32_t *text, bool bold = false) {
  size_t i = 0;
  for (; text[i]; i++) out[i] = static_cast<qz_wchar>(text[i]) | (bold ? EVSIP_BOLD_BIT : 0);
  out[i] = 0;
}

// "Smith" in bold, a space and "Anna", the way the service shows a name.
void smith_anna(action_contact *c) {
  set_text(c->name, U"Smith", true);
  // Offset 5 is the length of "Smith", so this overwrites the first text's terminator and joins
  // the two. The space is not bold, which makes it a leading space of the plain part that the
  // renderer has to skip.
  set_text(c->name + 5, U" Anna");
}

// Leaves display_number empty, so a full rendering has to fall back to the number itself.
void number(action_contact *c, size_t slot, uint32_t key, const char32_t *text, const char32_t *label = U"") {
  c->numbers[slot].used = true;
  c->numbers[slot].key = key;
  set_text(c->numbers[slot].number, text);
  set_text(c->numbers[slot].label, label);
}

// One contact of each type the renderer knows.
void sample(uint32_t type, action_contact *c) {
  // Must come first: it clears the flags and pointers left by an earlier sample, so whatever a
  // case does not set counts as absent.
  memset(c, 0, sizeof *c);
  c->type = type;
  c->index = 3;
  c->id = 41;
  c->type_id = 41;
  switch (type) {
    case CONTACT_GLOBAL:
    case CONTACT_PERSONAL:
      smith_anna(c);
      number(c, 0, 2837, U"+44 20 7946 0001", U"work");
      // Slot 1 stays unused on purpose, so the output shows that a gap does not end the list or
      // leave an empty entry.
      number(c, 2, 2839, U"07700 900002");
      c->has_presence = true;
      c->presence = 0x41;
      c->last_active = 1700000000;
      c->has_user_uid = true;
      for (int i = 0; i < 15; i++) c->user_uid[i] = static_cast<uint8_t>(i + 1);
      c->has_avatar = true;
      c->avatar.colour = 3;
      c->avatar.entity_type = 1;
      break;
    case CONTACT_RECENT:
      smith_anna(c);
      number(c, 0, 2847, U"07700 900003");
      c->call_count = 2;
      c->call_time = 1760000000;
      c->call_outcome = 1;
      c->call_duration = 95;
      c->media_status = 2;
      break;
    case CONTACT_FAVOURITE:
      set_text(c->name, U"Zoë Ångström");
      number(c, 0, 2841, U"1234");
      c->call_duration = 0x8;  // the favourite's presence word
      break;
    case CONTACT_RECENT_EMAIL:
      // The address sits in the number text, where the renderer looks for it with this type.
      number(c, 0, 2849, U"anna@example.org");
      break;
    case CONTACT_IM_CONVERSATION:
      // Larger than 32 bits can hold, so a narrowed id would show up in the output.
      c->conversation_id = 880000000001;
      // A duologue with no preview set, so its golden file includes the start message the renderer
      // makes up.
      c->conversation_type = 0;
      set_text(c->name, U"Café");
      c->unread = 2;
      c->last_activity = 1760000000123;
      c->member_flags = 1;
      break;
    case CONTACT_DIALSTRING:
      // This key is not among the mapped ones, so the number's type comes out as 0.
      number(c, 0, 2854, U"sip:room@example.org");
      set_text(c->name, U"Room");
      break;
  }
}

// The response is made an object first because the contact renderer only adds members. A failure
// is returned as text such as "error 2", which lets a test compare results and errors in the same
// way.
std::string render(const action_contact &c, uint32_t sort, uint64_t features, uint32_t field_mask = 0) {
  test_action t("{}");
  t.a.features = features;
  arbitree_make_object(t.a.response);
  error_code err = action_contacts_render_contact(&t.a, t.a.response, &c, sort, field_mask);
  if (err != ERROR_SUCCESS) return "error " + std::to_string(err);
  return t.reply();
}

uint64_t features_of(int32_t level) { return ecapi_user_to_feature_mask(level); }

const std::string golden_dir = std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/contacts/";

// Equal as JSON documents.
bool same_json(const std::string &a, const std::string &b) {
  // Compares parsed trees, so differences in spacing do not matter. Text that fails to parse on
  // either side counts as not equal, and both trees are destroyed in every case since both were
  // set up before parsing.
  arbitree x{}, y{};
  arbitree_init_dynamic(&x, 4096);
  arbitree_init_dynamic(&y, 4096);
  bool same = arbitree_from_json(&x, a.c_str()) == ERROR_SUCCESS && arbitree_from_json(&y, b.c_str()) == ERROR_SUCCESS &&
              arbitree_equal(&x, &y);
  arbitree_destroy(&x);
  arbitree_destroy(&y);
  return same;
}

// Golden files the user interface's decoder tests read too; QZ_UPDATE_GOLDEN=1 rewrites them.
TEST(ContactRendering, GoldenFixturesPerResultType) {
  // Only the variable's presence is tested, so setting it to 0 also rewrites the files.
  bool update = getenv("QZ_UPDATE_GOLDEN") != nullptr;
  for (uint32_t type : {1u, 2u, 3u, 4u, 6u, 7u, 15u}) {
    action_contact c;
    sample(type, &c);
    std::string doc = "{";
    const char *sep = "";
    // Empty before the first entry and a comma afterwards, which keeps the four renderings one
    // valid JSON object with keys such as level4_first_last.
    for (int32_t level : {4, 1}) {
      for (uint32_t sort : {1u, 2u}) {
        doc += sep;
        doc += "\"level" + std::to_string(level) + (sort == 1 ? "_first_last" : "_last_first") + "\":" +
               render(c, sort, features_of(level));
        sep = ",";
      }
    }
    doc += "}\n";
    std::string path = golden_dir + "type" + std::to_string(type) + ".json";
    // The stream is a temporary that closes at the end of this statement, so the read below sees
    // the complete file. In an update run the comparison is therefore with what was just written.
    if (update) std::ofstream(path) << doc;
    std::ifstream in(path);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_TRUE(same_json(doc, want.str())) << path << "\n got: " << doc << "\nwant: " << want.str();
  }
}

TEST(ContactRendering, EdgeCases) {
  // All bits set turns on the full and raw features together; zero gives the reduced form.
  uint64_t full = ~0ull, none = 0;
  action_contact c;
  sample(CONTACT_GLOBAL, &c);
  struct {
    uint32_t sort;
    uint64_t features;
    const char *want;
  } names[] = {
      {2, none, R"("first_name":"Anna","last_name":"Smith")"},
      {1, none, R"("first_name":"Smith","last_name":"Anna")"},
      {4, none, R"("first_name":"Anna","last_name":"Smith")"},
      // Without the full client's bit a number has its type and text only.
      {2, none, R"("numbers":[{"type":1,"number":"+44 20 7946 0001"},{"type":4,"number":"07700 900002"}])"},
      {2, full, R"({"type":1,"number":"+44 20 7946 0001","contact_type":1,"evsip_type":2837,"label":"work",)"
                R"("display_number":"+44 20 7946 0001","contact_id":41})"},
  };
  for (const auto &n : names) {
    std::string got = render(c, n.sort, n.features);
    EXPECT_NE(got.find(n.want), std::string::npos) << got;
  }
  // A duologue without preview still shows its start; a group without one
  // has none.
  sample(CONTACT_IM_CONVERSATION, &c);
  EXPECT_NE(render(c, 3, none).find(R"("message_preview":{"member_list":[],"message":{"type":13,"payload":{}}})"),
            std::string::npos);
  // The same record turned into a group, with still no preview.
  c.conversation_type = 1;
  EXPECT_EQ(render(c, 3, none).find("message_preview"), std::string::npos);
  // Conversation ids are written exactly, the top half of 64 bits too.
  for (uint64_t id : {uint64_t{0}, uint64_t{INT64_MAX}, uint64_t{INT64_MAX} + 1, ~uint64_t{0}}) {
    c.conversation_id = id;
    const std::string want = R"("id":)" + std::to_string(id) + R"(,"conversation_id":")" + std::to_string(id) + '"';
    EXPECT_NE(render(c, 3, none).find(want), std::string::npos) << render(c, 3, none);
  }
  // A call that did not connect has no duration; an IM member's number names its conversation.
  im_message call = {};
  call.type = IM_MESSAGE_CALL;
  call.interstice_call_outcome = 3;
  call.interstice_call_duration = 50;
  char subject_number[] = "123";
  im_interstice_contact subject = {};
  subject.number = subject_number;
  call.interstice_subject = &subject;
  // No members and a count of 0, so only the message is rendered beside an empty list.
  im_message_preview preview = {nullptr, 0, &call};
  test_action t("{}");
  arbitree_make_object(t.a.response);
  ASSERT_EQ(action_contacts_render_message_preview(t.a.response, &preview), ERROR_SUCCESS);
  std::string text = t.reply();
  // The stored duration of 50 must not appear, because the outcome is 3 and not 4.
  EXPECT_EQ(text.find("duration"), std::string::npos) << text;
  // The null display number appears as "", and the closing brace right after it shows that the
  // null name and label were left out.
  EXPECT_NE(text.find(R"("subject":{"subject_number":"123","subject_display_number":""})"), std::string::npos) << text;
  // An attachment names its file's kind and name, with or without a caption.
  im_message file = {};
  file.type = IM_MESSAGE_ATTACHMENT;
  file.origin = 2;
  char file_name[] = "notes.pdf", mime[] = "application/pdf";
  file.attachment_meta.filename = file_name;
  file.attachment_meta.mimetype = mime;
  file.attachment_meta.filesize = 12;
  im_message_preview file_preview = {nullptr, 0, &file};
  test_action f("{}");
  arbitree_make_object(f.a.response);
  ASSERT_EQ(action_contacts_render_message_preview(f.a.response, &file_preview), ERROR_SUCCESS);
  text = f.reply();
  // metadata directly follows the opening of the payload, which shows that a missing caption adds
  // no "string" member.
  EXPECT_NE(text.find(R"("type":14,"origin":2,"payload":{"metadata":{)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("filename":"notes.pdf")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("mimetype":"application/pdf")"), std::string::npos) << text;
  file.attachment_meta = {};
  action_contact member = {};
  member.type = CONTACT_IM_MEMBER;
  member.member_conversation_id = 77;
  member.member_index = 4;
  number(&member, 0, 2837, U"9");
  test_action m("{}");
  arbitree_make_object(m.a.response);
  ASSERT_EQ(action_contacts_render_phone_number(&member, &member.numbers[0], true, m.a.response), ERROR_SUCCESS);
  // The closing brace after member_index proves that no contact_id follows for a conversation
  // member.
  EXPECT_NE(m.reply().find(R"("convid":"77","member_index":4})"), std::string::npos) << m.reply();
  // Omni and member contacts have no rendering of their own.
  member.type = CONTACT_OMNI;
  EXPECT_EQ(render(member, 2, full), "error 2");
  // Favourite presence, first match wins.
  struct {
    uint32_t word;
    int32_t presence;
  } presences[] = {{0x30, 5}, {0x20, 6}, {0x6, 4}, {0xA, 3}, {0x9, 2}, {0x1, 1}, {0x0, 0}};
  for (const auto &p : presences) EXPECT_EQ(action_contacts_favourite_presence(p.word), p.presence) << p.word;
}

}  // namespace
