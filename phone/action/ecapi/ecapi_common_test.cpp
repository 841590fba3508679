/*
 * Checks the shared parsers and renderers against exact results: packed bytes for user
 * identifiers, the whole JSON reply for renderers, and error codes with stored values for avatar
 * crops. Renderers run through the render helper, which supplies an action and its response
 * object, while the crop parser is given actions built from JSON arguments. Because replies are
 * compared as text, the order of the fields is tested along with their values.
 */
#include "phone/action/ecapi/ecapi_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/support/action_test_support.h"

namespace {

TEST(UserUid, TextToPackedFields) {
  qz_user_uid uid{};
  // 258 is 0x102, hence the leading 02 01. The 22 hexadecimal digits split into 16, 4 and 2, and
  // each field is stored with its low byte first.
  ASSERT_EQ(qz_user_uid_from_string(&uid, "258-0123456789abcdefbeef7f"), ERROR_SUCCESS);
  const uint8_t expected[15] = {0x02, 0x01, 0, 0, 0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01, 0xef, 0xbe, 0x7f};
  EXPECT_EQ(memcmp(uid.bytes, expected, 15), 0);
  // The first field takes up to 16 digits, so a short text leaves the others empty.
  for (const char *bad : {"", "12", "12-", "x-12ab", "99999999999-1ab", "12-zz", "-1-a1b2"}) {
    // In "-1-a1b2" the sign is accepted, but the first field takes all four digits and the second
    // finds none. "99999999999-1ab" fails earlier, on the 32-bit range.
    EXPECT_EQ(qz_user_uid_from_string(&uid, bad), ERROR_SYNTAX) << bad;
  }
}

std::string render(const std::function<error_code(arbitree_node *)> &fill) {
  test_action t("{}");
  // The renderers add fields to an object, so the response has to be made one before fill runs.
  arbitree_make_object(t.a.response);
  EXPECT_EQ(fill(t.a.response), ERROR_SUCCESS);
  return t.reply();
}

TEST(Renderers, NamesPresenceAndAvatars) {
  // The backspace characters enclose the bold part. The two halves come back without their outer
  // spaces, while the full name keeps them.
  EXPECT_EQ(render([](arbitree_node *o) { return qz_im_render_member_name(o, " Ann \bSmith\b ", false); }),
            R"({"name":" Ann Smith ","first_name":"Ann","last_name":"Smith"})");
  EXPECT_EQ(render([](arbitree_node *o) { return qz_im_render_member_name(o, "Ann\b\b", true); }),
            R"({"typing_name":"Ann","typing_first_name":"Ann","typing_last_name":""})");
  // Without the signalling connection nobody is present.
  EXPECT_EQ(render([](arbitree_node *o) { return qz_im_presence_render_user(o, PRESENCE_DND, 5, 6); }),
            R"({"im_presence":0})");
  EXPECT_EQ(render([](arbitree_node *o) { return qz_im_presence_render_room(o, PRESENCE_IDLE); }),
            R"({"im_presence":0})");
  // Neither has initials, so the pair shows that only type 0 reports an empty string for them.
  im_avatar plain{0, 7, nullptr}, typed{2, 7, nullptr};
  EXPECT_EQ(render([&](arbitree_node *o) { return qz_avatar_render(o, &plain, nullptr, nullptr); }),
            R"({"avatar":{"type":0,"colour":7,"initials":""}})");
  // The target is the avatar key's text form, as "im_avatars" lists it.
  EXPECT_EQ(render([&](arbitree_node *o) { return qz_avatar_render(o, &typed, nullptr, "291"); }),
            R"({"avatar":{"type":2,"colour":7,"target_id":"ImConvId-291"}})");
  // The first byte, 0x2a, appears as decimal 42 padded to eight digits; the other fields appear in
  // hexadecimal with the high byte first.
  qz_user_uid uid{{0x2a, 0, 0, 0, 0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01, 0x0b, 0x0a, 0x45}};
  EXPECT_EQ(render([&](arbitree_node *o) { return qz_avatar_render(o, &typed, &uid, nullptr); }),
            R"({"avatar":{"type":2,"colour":7,"target_id":"UID-00000042-0123456789abcdef0a0b45"}})");
}

TEST(Renderers, AvatarCrop) {
  im_avatar_crop crop{};
  test_action good(R"({"crop": {"x": 1, "y": 2, "w": 30, "h": 40}})");
  EXPECT_EQ(qz_im_parse_avatar_crop(&good.a, &crop), ERROR_SUCCESS);
  EXPECT_EQ(crop.w, 30);
  test_action missing(R"({"crop": {"x": 1, "y": 2, "w": 30}})");
  // The missing "h" is looked up last, so this fails after the other three fields were read.
  EXPECT_EQ(qz_im_parse_avatar_crop(&missing.a, &crop), ERROR_NOT_FOUND);
  test_action wrong(R"({"crop": {"x": "1", "y": 2, "w": 30, "h": 4}})");
  EXPECT_EQ(qz_im_parse_avatar_crop(&wrong.a, &crop), ERROR_WRONG_TYPE);
  EXPECT_EQ(wrong.a.error, 0);  // the caller decides
  // Values outside 32 bits are refused, not narrowed.
  const struct {
    const char *json;
    error_code result;
  } ranges[] = {
      {R"({"crop": {"x": 4294967297, "y": 0, "w": 30, "h": 40}})", ERROR_OVERFLOW},
      {R"({"crop": {"x": 1, "y": 0, "w": 4294967295, "h": 40}})", ERROR_OVERFLOW},
      {R"({"crop": {"x": -2147483649, "y": 0, "w": 30, "h": 40}})", ERROR_OVERFLOW},
      {R"({"crop": {"x": -1, "y": 2147483647, "w": 30, "h": 40}})", ERROR_SUCCESS},
  };
  for (const auto &r : ranges) {
    test_action a(r.json);
    EXPECT_EQ(qz_im_parse_avatar_crop(&a.a, &crop), r.result) << r.json;
  }
  // The crop is shared by all the rows, so these values come from the last one, which has to
  // remain the row that succeeds.
  EXPECT_EQ(crop.x, -1);
  EXPECT_EQ(crop.y, 2147483647);
}

}  // namespace
