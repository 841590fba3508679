// Members and messages as the user interface receives them: the cases
// where what is written depends on the message's state, type or outcome.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/contacts/action_im_render.h"
#include "phone/im/im_model.h"

namespace {

// Checks the exact JSON that the member and message renderers produce. A case builds its record by
// hand, json_of renders it into a fresh tree and turns that tree into text, and the test looks at
// the text. Message cases come from a table and compare whole objects, so a field that is added,
// lost or moved fails the row. Member cases search the text for single fragments instead. A
// renderer that fails comes back as an error text, which no expected object matches.
std::string json_of(const std::function<error_code(arbitree_node *)> &render) {
  arbitree tree;
  arbitree_init_dynamic(&tree, 4096);
  error_code err = render(arbitree_get_root(&tree));
  char *text = nullptr;
  // Stays the result unless both steps succeed. A renderer failing with code 7 gives "<error 7>";
  // a good render whose conversion to text fails gives "<error 0>", since err holds the renderer's
  // result alone.
  std::string out = "<error " + std::to_string(err) + ">";
  if (err == ERROR_SUCCESS && arbitree_to_json_dynamic(arbitree_get_root(&tree), &text, 256, 0) == ERROR_SUCCESS) {
    out = text;
    // The text is a separate allocation from the tree, released once out has its own copy.
    small_free(text);
  }
  arbitree_destroy(&tree);
  return out;
}

// The index 5, state 1 and timestamp 1000 set here reappear in the expected strings, so changing
// one means editing the table too.
im_message message(uint32_t type) {
  im_message m = {};
  // Zeroing the struct does not set up the list head; it is initialised separately, as the sending
  // code does for its messages.
  dlist_init(&m.metadata.mentions);
  m.message_index = 5;
  m.type = type;
  m.timestamp = 1000;
  m.state = 1;
  return m;
}

// Expected values can differ from the fields set. The call rows show the call's start time as the
// timestamp: 900 when answered, and 0 for the missed call, whose start time stays zero although
// the message says 1000. A cancelled upload goes in as type 14 and comes out as type 8.
TEST(ImRender, MessagesByTypeStateAndOutcome) {
  // Writable arrays, because the message fields take plain char pointers. Rows refer to them, so
  // they must outlive the loop below.
  char path[] = "/data/photo.png", title[] = "Autumn plans";
  // 12 + 250 + 4 = 266 characters, more than the 256 that json_of passes to the JSON writer.
  std::string long_path = "/data/store/" + std::string(250, 'n') + ".pdf";
  struct row {
    const char *name;
    std::function<void(im_message &)> set;
    std::string want;  // the whole object
  } rows[] = {
      {"a cancelled upload is a placeholder", [](im_message &m) { m.type = 14; m.attachment_state = 2; },
       R"({"index":5,"timestamp":1000,"type":8,"state":1,"metadata":{},"origin":0,"payload":{}})"},
      {"an upload shows progress and path",
       [&](im_message &m) { m.type = 14; m.attachment_state = 1; m.attachment_progress = 40; m.attachment_path = path; },
       R"({"index":5,"timestamp":1000,"type":14,"state":1,"metadata":{},"origin":0,"payload":{"state":1,"progress":40,)"
       R"("path":"file:///data/photo.png","metadata":{"mimetype":"","filename":"","filesize":0}}})"},
      {"a download shows only progress",
       [&](im_message &m) { m.type = 14; m.attachment_state = 10; m.attachment_progress = 7; m.attachment_path = path; },
       R"({"index":5,"timestamp":1000,"type":14,"state":1,"metadata":{},"origin":0,"payload":{"state":10,"progress":7,)"
       R"("metadata":{"mimetype":"","filename":"","filesize":0}}})"},
      {"a downloaded file's path is whole, however long",
       [&](im_message &m) { m.type = 14; m.attachment_state = 11; m.attachment_path = long_path.data(); },
       R"({"index":5,"timestamp":1000,"type":14,"state":1,"metadata":{},"origin":0,"payload":{"state":11,)"
       R"("path":"file://)" + long_path + R"(","metadata":{"mimetype":"","filename":"","filesize":0}}})"},
      {"a tall image is cropped square",
       [](im_message &m) { m.type = 14; m.attachment_state = 9; m.attachment_meta.image = {{}, 100, 300}; },
       R"({"index":5,"timestamp":1000,"type":14,"state":1,"metadata":{},"origin":0,"payload":{"state":9,)"
       R"("metadata":{"mimetype":"","filename":"","filesize":0,"image":{"cropped_width":100,"cropped_height":100}}}})"},
      {"an answered call has its duration and start, at its start",
       [](im_message &m) { m.type = 7; m.interstice_call_outcome = 4; m.interstice_call_duration = 60; m.interstice_call_start_time = 900; },
       R"({"index":5,"timestamp":900,"type":7,"state":1,"metadata":{},"payload":{"subject_index":0,"outcome":4,)"
       R"("redirect_reason":0,"media_status":0,"duration":60,"start_time":900}})"},
      {"a missed call has neither",
       [](im_message &m) { m.type = 7; m.interstice_call_outcome = 2; m.interstice_call_duration = 60; },
       R"({"index":5,"timestamp":0,"type":7,"state":1,"metadata":{},"payload":{"subject_index":0,"outcome":2,)"
       R"("redirect_reason":0,"media_status":0}})"},
      {"a guest's sign-in names the other party", [](im_message &m) { m.type = 16; m.interstice_subject_index = 1; },
       R"({"index":5,"timestamp":1000,"type":16,"state":1,"metadata":{},"payload":{"subject_index":1,"object_index":0}})"},
      {"a group's making has its name when the service gave one",
       [&](im_message &m) { m.type = 9; m.interstice_conv_flags = 2; m.interstice_title = title; },
       R"({"index":5,"timestamp":1000,"type":9,"state":1,"metadata":{},"payload":{"subject_index":0,"flags":2,)"
       R"("title":"Autumn plans"}})"},
      {"and none without", [](im_message &m) { m.type = 9; },
       R"({"index":5,"timestamp":1000,"type":9,"state":1,"metadata":{},"payload":{"subject_index":0,"flags":0}})"},
      {"types past the last have no payload", [](im_message &m) { m.type = 40; },
       R"({"index":5,"timestamp":1000,"type":40,"state":1,"metadata":{},"payload":{}})"},
  };
  for (const row &r : rows) {
    // A new message for each row, so nothing set by one case leaks into the next.
    im_message m = message(0);
    r.set(m);
    // The null model shows that these types render without one. EXPECT_EQ lets the loop go on
    // after a mismatch, and the row's name tells which case failed.
    EXPECT_EQ(json_of([&](arbitree_node *o) { return im_render_message(o, nullptr, &m); }), r.want) << r.name;
  }
}

TEST(ImRender, MembersOfGroupsAndDuologues) {
  char name[] = "Ada";
  im_member self = {};
  self.member_index = 0;
  self.name = name;
  self.flags = IM_MEMBER_FLAG_SELF | IM_MEMBER_FLAG_TYPING | IM_MEMBER_FLAG_ACTIVE;
  im_conversation group = {};
  group.id = 9;
  group.type = IM_CONVERSATION_TYPE_GROUP;
  std::string s = json_of([&](arbitree_node *o) { return im_render_member(o, &group, &self, false); });
  // The comma matters: without it the pattern would also match "flags":128, the value with just
  // the typing bit. Here 140 goes in, and 140 - 128 = 12 must come out.
  EXPECT_NE(s.find(R"("flags":12,)"), std::string::npos) << s;  // typing cleared for self
  EXPECT_EQ(s.find(R"("numbers")"), std::string::npos) << s;
  // Differs from the group in its type alone, so the "numbers" field that appears must come from
  // the type.
  im_conversation duologue = group;
  duologue.type = IM_CONVERSATION_TYPE_DUOLOGUE;
  s = json_of([&](arbitree_node *o) { return im_render_member(o, &duologue, &self, false); });
  EXPECT_NE(s.find(R"("numbers":null)"), std::string::npos) << s;
  im_member other = self;
  // Without the self flag the typing bit has to survive, which shows that the clearing above
  // depends on whose member it is.
  other.flags = IM_MEMBER_FLAG_TYPING;
  s = json_of([&](arbitree_node *o) { return im_render_member(o, &group, &other, false); });
  EXPECT_NE(s.find(R"("flags":128,)"), std::string::npos) << s;
}

}  // namespace
