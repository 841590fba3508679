// The one-line previews of conversations, by message type, with the
// application's own English tables.
#include "phone/hollin/desktop/app/chatpage/MessagePreview.h"

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"

namespace {

using Preview = SearchResults::Conversation::MessagePreview;
// Only 0 changes the result: groups and channels both put the sender's first name in front.
constexpr uint32_t duologue = 0, group = 1, channel = 2;

// Events are parsed from JSON as the application does it, while texts and attachments are filled
// in directly.
std::shared_ptr<const IMMessagePayload> payload(const std::string &json, uint32_t type) {
  JsonDocument d;
  std::string why;
  EXPECT_TRUE(d.read(json, false, &why)) << json;
  return IMMessagePayload::parse(d.root().object(), type);
}

// The rows below fill this by position: type, text, file, event, self. Changing the order of the
// fields changes what each row means.
struct Message {
  std::optional<uint32_t> type;
  std::optional<Preview::StringPayload> text;
  std::optional<AttachmentNames> file;
  std::shared_ptr<const IMMessagePayload> event;
  std::optional<int64_t> self;
};

// Members are always 3 (Ann) and 5 (Bo), so a sender of 9 is unknown. Full and first names differ,
// which shows which of them a preview used.
SearchResults::Conversation conversation(uint32_t kind, const Message &m) {
  SearchResults::Conversation c;
  c.type = kind;
  Preview p;
  p.type = m.type;
  p.stringPayload = m.text;
  p.attachmentPayload = m.file;
  p.interstitialPayload = m.event;
  p.selfIndex = m.self;
  p.members[3] = {"Ann Lee", "Ann", "Lee", 0};
  p.members[5] = {"Bo Brown", "Bo", "Brown", 0};
  c.preview = p;
  return c;
}

// The expected lines are English, so the tables are loaded before each test.
class MessagePreviews : public ::testing::Test {
 protected:
  void SetUp() override { l10n::useTables(StringTables::fromResources({"en-US"})); }
};

// Runs each row through the whole of render, so cleaning, the choice of phrase and the sender are
// checked together.
TEST_F(MessagePreviews, EachKindOfLastMessage) {
  const Preview::StringPayload hiFromAnn{3, "\nHi\n"};
  struct Case {
    const char *what;
    uint32_t kind;
    Message message;
    std::string expected;
  };
  // A text without its payload has no sender either, which gives "You: " even in a duologue. The
  // break rows tell apart "\n", which turns into a space, and "\r" or U+2028, which vanish. An
  // empty caption leaves the file name in place, while " Look\n" is trimmed and replaces it. In
  // the event rows the user's index is 3, so Ann becomes "You" and Bo keeps his full name. The
  // last row has no type and still reaches the event text.
  const Case cases[] = {
      {"group text from a known member", group, {0, hiFromAnn, {}, {}, {}}, "Ann: Hi"},
      {"channel text from a known member", channel, {0, hiFromAnn, {}, {}, {}}, "Ann: Hi"},
      {"duologue text", duologue, {0, hiFromAnn, {}, {}, {}}, "Hi"},
      {"sender not among the members", group, {0, Preview::StringPayload{9, "Hi"}, {}, {}, {}}, "You: Hi"},
      {"carriage return removed", duologue, {0, Preview::StringPayload{3, "a\rb"}, {}, {}, {}}, "ab"},
      {"line feed becomes a space", duologue, {0, Preview::StringPayload{3, "a\nb"}, {}, {}, {}}, "a b"},
      {"line separator removed", duologue, {0, Preview::StringPayload{3, "a\u2028b"}, {}, {}, {}}, "ab"},
      {"text without its payload", duologue, {0, {}, {}, {}, {}}, "You: "},
      {"picture from a group member", group,
       {14, Preview::StringPayload{3, ""}, AttachmentNames{"image/png", "photo.png"}, {}, {}}, "Ann: Picture: photo.png"},
      {"pdf", duologue, {14, Preview::StringPayload{3, ""}, AttachmentNames{"application/pdf", "a.pdf"}, {}, {}},
       "File: a.pdf"},
      {"not quite an image type", duologue,
       {14, Preview::StringPayload{3, ""}, AttachmentNames{"imagex/png", "a.png"}, {}, {}}, "File: a.png"},
      {"empty type", duologue, {14, Preview::StringPayload{3, ""}, AttachmentNames{"", "a.bin"}, {}, {}}, "File: a.bin"},
      {"caption replaces the name", duologue,
       {14, Preview::StringPayload{3, " Look\n"}, AttachmentNames{"image/jpeg", "a.jpg"}, {}, {}}, "Picture: Look"},
      {"attachment without payloads", group, {14, {}, {}, {}, {}}, "You: File: "},
      {"group created, short form", group, {5, {}, {}, payload(R"({"subject_index":5})", 5), 3}, "Bo Brown created a group"},
      {"member added, short form", group, {1, {}, {}, payload(R"({"subject_index":3,"object_index":5})", 1), 3},
       "You added Bo Brown"},
      {"no type at all", group, {std::nullopt, {}, {}, payload(R"({})", 3), std::nullopt}, "You joined"},
  };
  for (const Case &c : cases) {
    // Names the failing row by its description, since many rows expect similar texts.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MessagePreview::render(conversation(c.kind, c.message)).toStdString(), c.expected);
  }
  // A conversation with no preview set gives an empty line, without any "You: " in front.
  SearchResults::Conversation none;
  EXPECT_EQ(MessagePreview::render(none), "");
}

}  // namespace
