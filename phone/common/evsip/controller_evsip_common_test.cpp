/*
 * Checks the splitting and stripping of bold markers and the item-by-item filling of an avatar
 * record. The first test is driven by a table of texts; the second reuses one reader and one
 * record, so its steps depend on their order.
 */
#include "phone/common/evsip/controller_evsip_common.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BoldMarkers, SplitAndTrim) {
  // The columns run plain then bold, while the splitting function takes its bold output before the
  // plain one.
  struct row {
    const char *text, *plain, *bold, *stripped;
  } rows[] = {
      {"Ann \bSmith\b", "Ann", "Smith", "Ann Smith"},
      {"Ann \bSmith", "Ann", "Smith", "Ann Smith"},  // odd markers: the rest is bold
      {"  Ann  \b\b ", "Ann", "", "  Ann   "},      // empty bold part
      {"plain only", "plain only", "", "plain only"},
      {"", "", "", ""},
  };
  for (const row &r : rows) {
    std::string text = r.text;
    // The buffers start full of 'x', so a missing terminator would show up as a mismatch.
    std::string bold(text.size() + 1, 'x'), plain(text.size() + 1, 'x'), out(text.size() + 1, 'x');
    EXPECT_EQ(controller_parse_bold_delimited_string(r.text, bold.data(), plain.data()), ERROR_SUCCESS);
    EXPECT_STREQ(plain.c_str(), r.plain) << text;
    EXPECT_STREQ(bold.c_str(), r.bold) << text;
    // Stripping only removes the markers: the third row keeps its outer spaces here, though the
    // split trims them.
    controller_strip_bold_markers(r.text, out.data());
    EXPECT_STREQ(out.c_str(), r.stripped) << text;
  }
}

TEST(Avatar, ItemsFillTheRecordAndInitialsAreReplaced) {
  controller_avatar avatar{};
  uint8_t first[] = {'A', 'B'}, second[] = {'C'}, colour[] = {0, 0, 1, 2}, seq[] = {0, 0, 0, 7};
  bytebuf bb;
  bytebuf_init(&bb, first, sizeof first, BYTEBUF_BIG_ENDIAN);
  ASSERT_EQ(controller_parse_avatar(&avatar, CONTACT_AVATAR_INITIALS, &bb), ERROR_SUCCESS);
  bytebuf_init(&bb, second, sizeof second, BYTEBUF_BIG_ENDIAN);
  ASSERT_EQ(controller_parse_avatar(&avatar, CONTACT_AVATAR_INITIALS, &bb), ERROR_SUCCESS);
  EXPECT_STREQ(avatar.initials, "C");  // the first text was freed (ASan would report a leak)
  bytebuf_init(&bb, colour, sizeof colour, BYTEBUF_BIG_ENDIAN);
  controller_parse_avatar(&avatar, CONTACT_AVATAR_COLOUR, &bb);
  EXPECT_EQ(avatar.colour, 0x102u);
  EXPECT_FALSE(avatar.uploaded);
  bytebuf_init(&bb, seq, sizeof seq, BYTEBUF_BIG_ENDIAN);
  controller_parse_avatar(&avatar, CONTACT_AVATAR_SEQ, &bb);
  // No item sets this flag directly; it turns true once a sequence number has been parsed.
  EXPECT_TRUE(avatar.uploaded);
  EXPECT_EQ(avatar.sequence, 7u);
  bytebuf_init(&bb, seq, 2, BYTEBUF_BIG_ENDIAN);  // short value: no read past it
  EXPECT_EQ(controller_parse_avatar(&avatar, CONTACT_AVATAR_TYPE, &bb), ERROR_SUCCESS);
  EXPECT_EQ(avatar.type, 0u);
  controller_avatar_clear(&avatar);
}

}  // namespace
