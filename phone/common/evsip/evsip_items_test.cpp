// The items that describe the endpoint, its calls, participants, lines,
// media streams and scheduled conferences, parsed from whole messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/os/qz_sock_addr.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/dictionary/dictionary.h"
#include "tests/support/evsip_test_body.h"
#include "tests/support/log_capture.h"

namespace {

// What the parser handed to other modules, in order.
std::vector<std::string> events;
void note(const std::string &e) { events.push_back(e); }

}  // namespace

// The link wraps these (see CMakeLists.txt) so that the tests see them.
extern "C" {
// The linker's wrap option sends calls of a symbol to __wrap_ plus its name, here the mangled C++
// name, and extern "C" keeps that name from being mangled again. The mangled part encodes the
// parameter types, so a changed signature of the real function needs a new name here as well.
void __wrap__Z25state_update_push_by_typei(int type) { note("push " + std::to_string(type)); }
// Only the key is recorded, in decimal: 0x118 appears as "im 280" and 0x133 as "im 307".
void __wrap__Z20state_update_push_imjPKhj(uint32_t key, const uint8_t *, uint32_t) { note("im " + std::to_string(key)); }
void __wrap__Z26state_update_im_invalidatem(uint64_t id) { note("invalidate " + std::to_string(id)); }
void __wrap__Z26controller_conference_pushPK28model_scheduled_conference_t(const model_scheduled_conference_t *c) {
  note("conference " + std::to_string(c->id));
}
void __wrap__Z36im_evsip_parse_contact_avatar_customPKhmjj(const uint8_t *, uint64_t, uint32_t type, uint32_t seq) {
  note("avatar " + std::to_string(type) + " " + std::to_string(seq));
}
void __wrap__Z31controller_camera_forward_to_vmPKjjjj(const uint32_t *, uint32_t count, uint32_t start, uint32_t d) {
  note("camera " + std::to_string(count) + " " + std::to_string(start) + " " + std::to_string(d));
}
void __wrap__Z30tunnel_set_wan_pacing_bit_ratel(int64_t rate) { note("pacing " + std::to_string(rate)); }
bool __wrap__Z34controller_pbx_update_video_devicev() { return note("video device"), true; }
// Reports success without calling the real save, so no test writes the settings to storage.
bool __wrap__Z26model_settings_save_to_mmcv() { return note("save"), true; }
}

namespace {

std::vector<std::string> posted;
// The text is copied into a std::string while the message is being handled, so the check does not
// depend on how long the message's own memory lives.
void on_url(qzloop_message *m, void *) { posted.push_back(reinterpret_cast<const char *>(m->word1)); }
void on_owner(qzloop_message *m, void *) { posted.push_back("owner " + std::to_string(m->word1)); }

std::vector<uint8_t> bytes(size_t n, uint8_t v = 0x11) { return std::vector<uint8_t>(n, v); }

int pushes(int type) {
  int n = 0;
  for (const std::string &e : events) n += e == "push " + std::to_string(type);
  return n;
}

// One capture for the whole suite: the runtime has a fixed number of log
// outputs and does not give a closed one back.
log_capture *capture;

class Items : public ::testing::Test {
 protected:
  // The capture comes first, so that it also sees what the loop logs on creation, and the
  // listeners are added once the loop exists.
  static void SetUpTestSuite() {
    capture = new log_capture();
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    ploop_message_listen_simple(PMSG_URL_RECEIVED, on_url, nullptr);
    ploop_message_listen_simple(PMSG_EVSIP_OWNER_RECEIVED, on_owner, nullptr);
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup: the loop goes while the capture is still there.
    ploop_destroy();
    delete capture;
  }
  // The model outlives each test, so the pools and fields that the tests count on are emptied
  // here. SetUp itself does not put back others, such as media_tone or the saved language. The two
  // event lists are cleared last, so that nothing a reset may report counts for the test.
  void SetUp() override {
    log.take();
    model_reset_calls();
    model_reset_shared_lines();
    model_reset_scheduled_conferences();
    model_phone_t *phone = model_get_phone();
    phone->own_line = nullptr;
    phone->active_call = nullptr;
    phone->owner = {};
    phone->smart_layout_feature = 0;
    for (media_stream_t &s : phone->streams) model_reset_media_stream(&s);
    events.clear();
    posted.clear();
  }
  // Runs the loop's posted messages.
  void deliver() {
    for (int i = 0; i < 4; i++) ploop_next();
  }
  // Starts with the call id because items that come before it are refused. Body::items() holds
  // bare items to be put into a container, while Body() builds the message that is parsed.
  static Body call(uint32_t id) { return Body::items().u32_item(0x301, id); }
  // Bound when the fixture object is built, which GoogleTest does after SetUpTestSuite has created
  // the capture.
  log_capture &log = *capture;
};

// Shows that values are stored in different ways: a DND of 7 becomes 1, while the forwarding state
// 9 is kept as received although the log calls it invalid. The pushes are expected in the order of
// the items.
TEST_F(Items, PhoneItemsStoreTheirValuesAndPushTheirStates) {
  model_phone_t *phone = model_get_phone();
  Body().u32_item(0x101, 7).u32_item(0x11C, 1).u32_item(0x105, 9).u32_item(0x10A, 2).u32_item(0x112, 640).parse();
  EXPECT_EQ(phone->dnd, 1u);
  EXPECT_TRUE(log.has("PHONE_DND: true"));
  EXPECT_EQ(phone->cpu_indicator, 2u);
  EXPECT_EQ(phone->forwarding_state, 9u);
  EXPECT_TRUE(log.has("PHONE_FORWARDING_STATE: Invalid state (9)"));
  EXPECT_TRUE(log.has("PHONE_OFFHOOK_STATE: HANDSET"));
  EXPECT_EQ(phone->send_bandwidth, 640u);
  EXPECT_EQ(events, (std::vector<std::string>{"push 1", "push 17", "push 1", "push 1", "push 19"}));

  // Skin 5 falls back to 1 in the log, yet ui_skin stays 0 because changing the skin is not
  // supported. The three-byte DND item is refused and leaves the earlier value in place.
  Body().u32_item(0x11C, 3).u32_item(0x12C, 5).item(0x101, bytes(3)).parse();
  EXPECT_EQ(phone->cpu_indicator, 3u);
  EXPECT_TRUE(log.has("Unknown PHONE_UI_SKIN, using 1."));
  EXPECT_TRUE(log.has("Phone re-skin not supported."));
  EXPECT_EQ(phone->ui_skin, 0u);
  EXPECT_TRUE(log.has("Key 0x101 had invalid length (3), expecting 4"));
  EXPECT_EQ(phone->dnd, 1u);

  // The active call: 0 clears it quietly, an unknown id with a warning.
  model_call_t *c = model_new_call(5);
  Body().u32_item(0x102, 5).parse();
  EXPECT_EQ(phone->active_call, c);
  Body().u32_item(0x102, 0).parse();
  EXPECT_EQ(phone->active_call, nullptr);
  // Has to be checked before the next message, whose unknown id 6 logs exactly this warning.
  EXPECT_FALSE(log.has("Invalid active call"));
  Body().u32_item(0x102, 6).parse();
  EXPECT_TRUE(log.has("Invalid active call (call with id 6 does not exist)"));
}

TEST_F(Items, CapabilitiesSendTheVideoDeviceReportOnlyWhenSmartLayoutsChange) {
  // Bit 0x8000 ends up in smart_layout_feature instead of the stored mask, and 0x2000 is dropped
  // from the mask too, which leaves 0x10004.
  Body().u32_item(0x118, 0x8000 | 0x4 | 0x2000 | 0x10000).parse();
  model_phone_t *phone = model_get_phone();
  EXPECT_EQ(phone->capability_mask_1, 0x10004u);
  EXPECT_TRUE(phone->capabilities_received);
  EXPECT_EQ(phone->smart_layout_feature, 1u);
  EXPECT_EQ(events, (std::vector<std::string>{"video device", "push 1", "push 17", "push 13", "push 20", "im 280"}));
  events.clear();
  // The bit 0x8000 is still set, so the feature stays 1 and no report goes out even though the
  // other bits have changed.
  Body().u32_item(0x118, 0x8000).parse();
  EXPECT_EQ(std::count(events.begin(), events.end(), "video device"), 0);
  Body().u32_item(0x118, 0).parse();
  // The events were not cleared in between, so this count of one covers both messages and belongs
  // to the second, which turned the feature off.
  EXPECT_EQ(std::count(events.begin(), events.end(), "video device"), 1);
  EXPECT_EQ(phone->smart_layout_feature, 0u);
}

TEST_F(Items, PacingOfZeroIsIgnoredAndAllBitsSetTurnsItOff) {
  Body().u32_item(0x119, 0).u32_item(0x119, 0xFFFFFFFF).u32_item(0x119, 2000000).parse();
  EXPECT_TRUE(log.has("PHONE_SEND_PACING of 0 ignored"));
  // The item is 32 bits wide and the setter takes 64, so all bits set has to arrive as -1 and not
  // as 4294967295.
  EXPECT_EQ(events, (std::vector<std::string>{"pacing -1", "pacing 2000000"}));
}

TEST_F(Items, LocaleSwitchesTheLanguageAndSavesTheHintOnlyWhenItDiffers) {
  model_phone_t *phone = model_get_phone();
  uint32_t active = dictionary_get_language();
  // Searches for a locale that maps to the language already in use, so the test does not depend on
  // the dictionary's numbering or on the current language.
  uint32_t locale = 0;
  while (locale < 200 && dictionary_locale_to_language(locale) != active) locale++;
  ASSERT_LT(locale, 200u);
  // Makes the saved hint differ while the active language already fits the locale, so exactly one
  // save and no language change is expected.
  phone->local.language = active + 1;
  Body().u32_item(0x111, locale).parse();
  EXPECT_EQ(dictionary_get_language(), active);
  EXPECT_FALSE(log.has("Change language"));
  EXPECT_TRUE(log.has("Save language hint to MMC"));
  EXPECT_EQ(phone->local.language, active);
  EXPECT_EQ(events, (std::vector<std::string>{"save"}));
  events.clear();
  // Language and hint now both match, so the first item saves nothing; the unknown locale 0xFFFFFF
  // is only logged.
  Body().u32_item(0x111, locale).u32_item(0x111, 0xFFFFFF).parse();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(log.has("Unknown locale (16777215)"));
}

TEST_F(Items, OnlyWebUrlsArePostedToBeOpened) {
  // The range runs one past size() so that the terminating zero is part of the item.
  auto url = [](const std::string &s) { return std::vector<uint8_t>(s.c_str(), s.c_str() + s.size() + 1); };
  Body().item(0x120, url("https://meet.example/x")).item(0x122, url("file:///etc/passwd")).item(0x122,
      url("HTTP://help.example/")).item(0x122, url("javascript:alert(1)")).parse();
  deliver();
  // The scheme is matched without regard to case, and the URL is posted with its spelling
  // unchanged. The file and javascript URLs are the two refusals counted below.
  EXPECT_EQ(posted, (std::vector<std::string>{"https://meet.example/x", "HTTP://help.example/"}));
  EXPECT_EQ(log.count("is not an http or https URL: not opened"), 2);
}

TEST_F(Items, OwnerCompletesDespiteAShortUidButNotWithBytesLeftOver) {
  model_owner_t *owner = &model_get_phone()->owner;
  Body owner_items = Body::items().item(0xB24, bytes(14)).text(0xB27, "AB").u32_item(0xB28, 0xFF8800);
  // The raw item is written out by hand: key 0xB31, length 8, then the number 1 and the text "hi!"
  // with its terminator. The text lands in text1.
  owner_items.item(0xB2F, bytes(2)).raw({0, 0, 0xB, 0x31, 0, 0, 0, 8, 0, 0, 0, 1, 'h', 'i', '!', 0});
  Body().container(0x133, owner_items).parse();
  deliver();
  EXPECT_TRUE(log.has("CONTACT_ENTITY_UID size is invalid (14, msg_length="));
  // A uid needs 15 bytes, so the 14 sent are refused, but the rest of the container is still read
  // and the owner is announced.
  EXPECT_FALSE(owner->uid_valid);
  EXPECT_TRUE(owner->avatar_data_present);
  EXPECT_EQ(owner->initials[0], uint32_t('A'));
  EXPECT_EQ(owner->colour, 0xFF8800u);
  EXPECT_STREQ(owner->text1, "hi!");
  EXPECT_TRUE(log.has("OWNER: initials=AB colour=16746496"));
  EXPECT_TRUE(log.has("Ignoring CONTACT_ENTITY_TYPE (Key: 0xB2F, Len: 2)"));
  EXPECT_EQ(events, (std::vector<std::string>{"push 1", "push 2", "push 17", "im 307"}));
  EXPECT_EQ(posted, (std::vector<std::string>{"owner 1"}));

  events.clear(), posted.clear();
  Body uid = Body::items().item(0xB24, bytes(15, 0x42));
  // One stray byte after the 8 + 15 bytes of the uid item makes 24 in all and leaves an extra of
  // -1.
  uid.raw({0});
  Body().container(0x133, uid).parse();
  deliver();
  EXPECT_TRUE(owner->uid_valid);
  EXPECT_TRUE(log.has("OWNER had invalid length (24, extra=-1)"));
  // The uid has been stored by now, but the bad length holds back the state pushes and the owner
  // message. Only the im push of the whole item remains.
  EXPECT_EQ(events, (std::vector<std::string>{"im 307"}));
  EXPECT_TRUE(posted.empty());
}

TEST_F(Items, CallIsCreatedAfterEndedCallsAreCleanedAndStoresItsItems) {
  // Three calls fill the pool, so call 9 finds room only because call 2 has ended and is cleaned
  // away first.
  for (uint32_t id : {1, 2, 3}) ASSERT_NE(model_new_call(id), nullptr);
  model_find_call(2)->local_state = CALL_LOCAL_STATE_ENDED_REMOTE;
  Body c = call(9).u32_item(0x306, 4).u32_item(0x307, 7).text(0x304, "Ann \bSmith\b").u32_item(0x312, 4);
  c.u32_item(0x313, 9).u32_item(0x322, 1).u64_item(0x323, 77).u32_item(0x326, 2).u32_item(0x30E, 1);
  Body().container(0x300, c).parse();
  model_call_t *call9 = model_find_call(9);
  ASSERT_NE(call9, nullptr);
  EXPECT_EQ(model_find_call(2), nullptr);
  EXPECT_EQ(call9->evsip_state, 4u);
  EXPECT_EQ(call9->conf_state, 7u);
  // The \b characters switch bold on and off and are not stored themselves. A bold character
  // carries the top bit, so index 4 is the marked S, while the log shows the plain text.
  EXPECT_EQ(call9->label[4], uint32_t('S') | 0x80000000u);
  // The invalid record value 4 is not stored, unlike the conference state 7 above, which is kept
  // although the log marks it as invalid.
  EXPECT_EQ(call9->recording_state, 0u);
  EXPECT_EQ(call9->conference_control, 0u);
  EXPECT_EQ(call9->video_layout, 4u);
  EXPECT_EQ(call9->requested_video_layout, 4u);
  EXPECT_TRUE(call9->has_conversation);
  EXPECT_EQ(call9->local_state, uint32_t(CALL_LOCAL_STATE_NORMAL));
  EXPECT_NE(call9->local_id, 0u);
  EXPECT_TRUE(log.has("CALL: id=9 (NEW) state=INCALL cstate=Invalid(7) label=\"Ann Smith\" has_record=0 "
                      "conference_control_set=0 conversation_id=77 call_role=CALL_ROLE_PRESENTER mode=H323_IP"));
  EXPECT_TRUE(log.has("Invalid CALL_HAS_RECORD=4"));
  // The calls controller pushes its move to NORMAL, the parser the call.
  EXPECT_EQ(events, (std::vector<std::string>{"push 3", "push 3"}));
}

TEST_F(Items, CallItemsBeforeTheIdAndInvalidValues) {
  // The state comes before the id and is refused, so it stays 0. The second id is refused as well:
  // the container goes on describing call 4 and no call 5 appears.
  Body().container(0x300, Body::items().u32_item(0x306, 4).u32_item(0x301, 4).u32_item(0x301, 5)).parse();
  EXPECT_TRUE(log.has("Key 0x306 received before valid CALL_ID"));
  EXPECT_TRUE(log.has("Multiple CALL_ID received within CALL"));
  model_call_t *c = model_find_call(4);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->evsip_state, 0u);
  EXPECT_EQ(model_find_call(5), nullptr);
  events.clear();
  Body().container(0x300, call(4).u32_item(0x306, 15).u32_item(0x321, 1).u32_item(0x321, 1).u32_item(0x321, 2)
                              .u32_item(0x322, 3)).parse();
  EXPECT_EQ(c->evsip_state, 15u);
  EXPECT_TRUE(log.has("CALL_STATE: Invalid state (15)"));
  EXPECT_EQ(c->selfview, 1u);
  EXPECT_TRUE(log.has("Invalid CALL_SELFVIEW_ON=2"));
  EXPECT_TRUE(log.has("CALL_LAYOUT=3"));
  EXPECT_TRUE(log.has("Invalid CALL_LAYOUT=3"));
  // Three selfview items give a single push 7: the first changes the value, the second repeats it
  // and the third is invalid.
  EXPECT_EQ(events, (std::vector<std::string>{"push 7", "push 3"}));
}

TEST_F(Items, ConferenceButtons) {
  // Each state item applies to the button id sent before it. For button 3 the state 2 is stored
  // and the invalid 3 is refused; for button 4 the unknown state 7 is stored all the same.
  Body buttons = Body::items().u32_item(0x315, 3).u32_item(0x316, 2).u32_item(0x316, 3).u32_item(0x315, 4);
  buttons.u32_item(0x316, 7).u32_item(0x315, 0).u32_item(0x315, 9).u32_item(0x316, 1).item(0x315, bytes(2));
  Body().container(0x300, call(3).container(0x314, buttons)).parse();
  model_call_t *c = model_find_call(3);
  EXPECT_EQ(c->conference_buttons[CONFERENCE_BUTTON_MUTE_ALL], 2u);
  EXPECT_EQ(c->conference_buttons[CONFERENCE_BUTTON_LAYOUT], 7u);
  EXPECT_EQ(c->conference_buttons[CONFERENCE_BUTTON_LOCK], 0u);
  EXPECT_TRUE(log.has("Invalid CALL_CONFERENCE_BUTTON_STATE[CONFERENCE_BUTTON_MUTE_ALL] (3)"));
  EXPECT_TRUE(log.has("Unknown CALL_CONFERENCE_BUTTON_STATE[CONFERENCE_BUTTON_LAYOUT] (7)"));
  EXPECT_TRUE(log.has("Invalid CALL_CONFERENCE_BUTTON_ID: 9)"));
  // The invalid id 9 also cancels the id before it, so the state 1 that follows has no button and
  // changes nothing.
  EXPECT_TRUE(log.has("No CALL_CONFERENCE_BUTTON_ID before CALL_CONFERENCE_BUTTON_STATE"));
  EXPECT_TRUE(log.has("Bad CALL_CONFERENCE_BUTTON_ID (Len: 2)"));
  // One push for each of the two stored states, 2 and 7; the refused items push nothing.
  EXPECT_EQ(pushes(7), 2);
  // Bad items inside the button container do not upset the walk of the call around it.
  EXPECT_FALSE(log.has("CALL had invalid length"));
}

TEST_F(Items, RequestIdReplacesTheLocalPlaceholderButNeverTheCallItself) {
  // Stands for a call placed locally: it has the local id 70 but, in place of an id from the
  // service, all bits set.
  model_call_t *placeholder = model_new_call(0xFFFFFFFF);
  placeholder->local_id = 70;
  Body().container(0x300, call(8).u32_item(0xA00, 70)).parse();
  model_call_t *c = model_find_call(8);
  ASSERT_NE(c, nullptr);
  // The request id 70 matches the placeholder's local id, so the placeholder is removed and call 8
  // takes over that local id.
  EXPECT_EQ(model_find_call(0xFFFFFFFF), nullptr);
  EXPECT_EQ(c->local_id, 70u);
  EXPECT_EQ(c->local_state, uint32_t(CALL_LOCAL_STATE_NORMAL));
  // The same id again, for the call that already carries it: the call and
  // the items after the id stay.
  Body().container(0x300, call(8).u32_item(0xA00, 70).text(0x304, "still here")).parse();
  ASSERT_EQ(model_find_call(8), c);
  // The repeated request id moves the local state from NORMAL to REQUESTED, and the label after it
  // is still stored.
  EXPECT_EQ(c->local_state, uint32_t(CALL_LOCAL_STATE_REQUESTED));
  EXPECT_EQ(c->label[0], uint32_t('s'));
  EXPECT_EQ(model_get_call_count(), 1u);
}

TEST_F(Items, FullCallPoolAndOverrunningCallContainers) {
  for (uint32_t id : {1, 2, 3}) ASSERT_NE(model_new_call(id), nullptr);
  Body().container(0x300, call(4).u32_item(0x306, 4)).parse();
  EXPECT_TRUE(log.has("CALL: id=4: Failed to create a new call"));
  // The push for calls goes out even though the fourth call found no free slot.
  EXPECT_EQ(events, (std::vector<std::string>{"push 3"}));
  events.clear();
  // The last item claims 4 bytes more than the container holds.
  Body c = call(1).u32_item(0x306, 4).head(0x304, 8).raw({'a', 0, 0, 0});
  Body().container(0x300, c).parse();
  EXPECT_TRUE(log.has("CALL had invalid length (" + std::to_string(c.bytes.size()) + ", extra=4)"));
  // Items read before the overrun stay, the overrunning label is not stored, and the call is still
  // pushed. The extra of 4 is 8 + 8 bytes announced less the 12 present.
  EXPECT_EQ(model_find_call(1)->evsip_state, 4u);
  EXPECT_EQ(model_find_call(1)->label[0], 0u);
  EXPECT_EQ(events, (std::vector<std::string>{"push 3"}));
  // A participant head that announces 40 bytes with only 8 behind it gets a message of its own,
  // with the length of the whole call container.
  Body p = call(1).head(0x400, 40).raw(bytes(8));
  Body().container(0x300, p).parse();
  EXPECT_TRUE(log.has("CALL_PARTITICIPANT size is invalid (40, msg_length=" + std::to_string(p.bytes.size()) + ")"));
}

TEST_F(Items, ParticipantsOfACall) {
  // The first name comes before the participant id and is refused. The uid is sent twice, with 16
  // bytes and then with the 15 it needs, and only the second is taken.
  Body p1 = Body::items().text(0x404, "early").u32_item(0x401, 1).u32_item(0x402, 4).text(0x404, "Bo \bBold\b");
  p1.u32_item(0x402, 15).u32_item(0xB0C, 3).item(0x40E, bytes(16)).item(0x40E, bytes(15, 7)).u32_item(0xB37, 2);
  p1.u32_item(0xB38, 5).text(0xB27, "BB").u32_item(0x40F, 9);
  Body p2 = Body::items().u32_item(0x401, 2).u32_item(0xB37, 1).u32_item(0xB38, 1);
  Body().container(0x300, call(6).container(0x400, p1).container(0x400, p2)).parse();
  model_call_t *c = model_find_call(6);
  model_participant_t *a = model_find_participant(c, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(log.has("Key 0x404 received before valid CALL_P_ID"));
  EXPECT_EQ(a->name[3], uint32_t('B') | 0x80000000u);
  // The last state sent, 15, is stored although it is invalid, while the summary line below still
  // shows INCALL from the valid 4 before it.
  EXPECT_EQ(a->state, 15u);
  EXPECT_TRUE(log.has("CALL_P_STATE: Invalid state 15"));
  EXPECT_TRUE(log.has("CALL_P_ROLL: Invalid state 9"));
  EXPECT_TRUE(a->has_photo);
  EXPECT_TRUE(log.has("Key 0x40e has invalid length 16, expecting 15."));
  EXPECT_TRUE(a->has_user_uid);
  EXPECT_STREQ(a->avatar.initials, "BB");
  EXPECT_NE(a->checksum, 0u);
  EXPECT_TRUE(log.has("CALL_PARTICIPANT: id=1 (NEW) state=INCALL name=\"Bo Bold\" hasphoto=3"));
  ASSERT_NE(model_find_participant(c, 2), nullptr);
  // Only the participant with a uid asks for its custom avatar.
  EXPECT_EQ(events, (std::vector<std::string>{"avatar 2 5", "push 3", "push 3"}));
}

TEST_F(Items, AHundredthParticipantIsRefusedAndTheCallGoesOn) {
  Body c = call(2);
  // One participant more than a call can hold, each in its own container.
  for (uint32_t i = 1; i <= 100; i++) c.container(0x400, Body::items().u32_item(0x401, i).u32_item(0x408, 1));
  c.u32_item(0x306, 5);
  Body().container(0x300, c).parse();
  model_call_t *call2 = model_find_call(2);
  EXPECT_EQ(model_get_participant_count(call2), 99u);
  EXPECT_TRUE(log.has("CALL_PARTICIPANT: id=100: Failed to create a new participant"));
  // This item follows the refused participant, so it shows that the walk of the call container
  // carries on.
  EXPECT_EQ(call2->evsip_state, 5u);
}

TEST_F(Items, LinesFollowTheirOrderRulesAndThePrimaryReference) {
  // A line is identified by its id and then its appearance. The appearance sent first is refused
  // for want of an id; the label and the second id are refused because the appearance is still to
  // come.
  Body l = Body::items().u32_item(0x207, 1).u32_item(0x201, 10).text(0x202, "no").u32_item(0x201, 11);
  l.u32_item(0x207, 1).text(0x202, "Main").u32_item(0x206, 1).u64_item(0x20B, 99);
  Body().container(0x200, l).parse();
  model_shared_line_t *main = model_find_shared_line(10, 1);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(log.has("Key 0x207 received before valid LINE_ID"));
  EXPECT_TRUE(log.has("Key 0x202 received before valid LINE_KEY_APPEARANCE"));
  EXPECT_TRUE(log.has("Key 0x201 received before valid LINE_KEY_APPEARANCE"));
  EXPECT_TRUE(log.has("LINE: id=10 appearance=1 (NEW) label=\"Main\" primary=true start_time=99"));
  EXPECT_EQ(model_get_phone()->own_line, main);
  EXPECT_EQ(main->start_time, 99);
  Body().container(0x200, Body::items().u32_item(0x201, 12).u32_item(0x207, 1).u32_item(0x206, 0)).parse();
  EXPECT_EQ(model_get_phone()->own_line, main);
  // Only the line that own_line refers to can clear it, by sending the primary flag as 0.
  Body().container(0x200, Body::items().u32_item(0x201, 10).u32_item(0x207, 1).u32_item(0x206, 0)).parse();
  EXPECT_EQ(model_get_phone()->own_line, nullptr);
  for (uint32_t i = 0; i < 13; i++)
    Body().container(0x200, Body::items().u32_item(0x201, 100 + i).u32_item(0x207, 2)).parse();
  events.clear();
  Body().container(0x200, Body::items().u32_item(0x201, 500).u32_item(0x207, 2).text(0x202, "x")).parse();
  EXPECT_TRUE(log.has("LINE: id=500 appearance=2: Failed to create a new line"));
  // As with calls, the push goes out although no line could be created.
  EXPECT_EQ(events, (std::vector<std::string>{"push 2"}));
}

TEST_F(Items, MeetMeStoresItsFieldsAndPushesNothing) {
  Body().container(0x280, Body::items().u32_item(0x281, 5).u32_item(0x285, 3).text(0x282, "Room")).parse();
  model_meet_me_t *room = &model_get_phone()->meet_me;
  EXPECT_EQ(room->participants, 3u);
  EXPECT_EQ(room->label[0], uint32_t('R'));
  EXPECT_TRUE(log.has("MEET_ME: id=5 participants=3 label=\"Room\""));
  EXPECT_TRUE(events.empty());
}

// Gives the three items that identify a stream in the order the parser demands: device, type,
// direction. Other items may follow only after them.
Body media(uint32_t device, uint32_t type, uint32_t direction) {
  return Body::items().u32_item(0x501, device).u32_item(0x502, type).u32_item(0x503, direction);
}

TEST_F(Items, MediaStreamsAreBuiltOnTheModelRecordAndStored) {
  // Ports are two bytes with the high byte first: 0x1388 is the peer port 5000 and 0x2710 the
  // local port 10000.
  Body m = media(0, 2, 2).item(0x504, {10, 0, 0, 7}).item(0x505, {0x13, 0x88}).item(0x506, {0x27, 0x10});
  m.u32_item(0x507, 96).item(0x508, bytes(20)).item(0x509, bytes(16, 0xAB)).item(0x50E, bytes(4));
  Body().container(0x500, m).parse();
  media_stream_t *s = model_find_media_stream(0, 2, 2);
  EXPECT_TRUE(s->valid);
  EXPECT_NE(s->id, 0u);
  EXPECT_EQ(s->codec, 96u);
  EXPECT_EQ(s->port, 10000u);
  EXPECT_EQ(qz_sock_addr_get_port(&s->peer), 5000u);
  EXPECT_EQ(s->config_length, 20u);
  // Despite its name, this is the length of the four-byte item 0x50E; the 16-byte AES key is
  // checked through value16.
  EXPECT_EQ(s->key_length, 4u);
  EXPECT_TRUE(s->value16_present);
  EXPECT_TRUE(log.has("MEDIA: device=0 type=2 dir=2 peer_ip=10.0.0.7 peer_port=5000 local_port=10000 codec=96 "
                      "config(20 bytes) aes_key dtmf_config(4 bytes)"));
  // The key consists of 0xAB bytes, so a key written to the log in hex would show up as "abab".
  // take() also empties the capture for the checks that follow.
  for (const std::string &l : log.take()) EXPECT_EQ(l.find("abab"), std::string::npos) << l;
  uint32_t id = s->id;
  // Only the identifying items: the stream stays as it is.
  Body().container(0x500, media(0, 2, 2)).parse();
  EXPECT_EQ(s->id, id);
  EXPECT_TRUE(log.has("Video stream didn't change"));
  // A new peer port restarts the stream with another id.
  Body().container(0x500, media(0, 2, 2).item(0x505, {0x13, 0x89}).item(0x509, bytes(8))).parse();
  // Port 0x1389 is 5001, one more than before, and that alone gives the stream a new id. The
  // eight-byte key in the same message is refused, so the old key stays in place.
  EXPECT_NE(s->id, id);
  EXPECT_TRUE(log.has("MEDIA_AES_KEY has invalid length (8)"));
  EXPECT_EQ(s->value16[0], 0xABu);
}

TEST_F(Items, MediaContainersThatCannotReachAStreamAreDropped) {
  Body().container(0x500, media(1, 1, 1).u32_item(0x507, 0)).parse();
  // Checked right after its message, since containers sent later may log a MEDIA line of their
  // own.
  EXPECT_FALSE(log.has("MEDIA:"));
  Body().container(0x500, media(0, 3, 1)).parse();
  EXPECT_TRUE(log.has("Unknown media type (3)"));
  // The type comes before the device and is refused, and so the direction is refused too, as it
  // needs a valid type.
  Body().container(0x500, Body::items().u32_item(0x502, 1).u32_item(0x501, 0).u32_item(0x503, 1)).parse();
  EXPECT_TRUE(log.has("Key 0x502 received before valid MEDIA_DEVICE_ID"));
  EXPECT_TRUE(log.has("Key 0x503 received before valid MEDIA_TYPE"));
  // An audio stream without a peer is refused by the media session.
  Body().container(0x500, media(0, 1, 1).u32_item(0x507, 8).u32_item(0x501, 0)).parse();
  EXPECT_TRUE(log.has("Multiple MEDIA_DEVICE_ID received within MEDIA"));
  EXPECT_TRUE(log.has("Media stream has no ip address"));
  EXPECT_TRUE(log.has("MEDIA was not updated"));
  EXPECT_FALSE(model_find_media_stream(0, 1, 1)->valid);
  // The last item announces 9 bytes and has 4, so extra is 8 + 9 - 12 = 5.
  Body over = media(0, 1, 1).head(0x507, 9).raw(bytes(4));
  Body().container(0x500, over).parse();
  EXPECT_TRUE(log.has("MEDIA had invalid length (" + std::to_string(over.bytes.size()) + ", extra=5)"));
}

TEST_F(Items, ToneAndCameraControl) {
  Body().u32_item(0x580, 4).parse();
  EXPECT_EQ(model_get_phone()->media_tone, 4u);
  EXPECT_TRUE(log.has("MEDIA_TONE: RINGING"));
  Body().u32_item(0x580, 12).parse();
  // The unknown tone is stored as received and only the log marks it as invalid.
  EXPECT_EQ(model_get_phone()->media_tone, 12u);
  EXPECT_TRUE(log.has("MEDIA_TONE: Invalid tone (12)"));
  Body cc = Body::items();
  // Five parameters are sent and four are kept, as the single camera event shows; the start time
  // and the last value are still forwarded.
  for (uint32_t i = 0; i < 5; i++) cc.u32_item(0x541, i);
  Body().container(0x540, cc.u32_item(0x542, 0xFFFFFFFF).u32_item(0x543, 3)).parse();
  EXPECT_TRUE(log.has("MAX_CAMERA_CONTROL_PARAMS exceeded"));
  // Without a start time nothing is forwarded, so the event list below holds only the first
  // container.
  Body().container(0x540, Body::items().u32_item(0x541, 1).u32_item(0x543, 3)).parse();
  EXPECT_TRUE(log.has("MEDIA_CAMERA_CONTROL didn't contain MEDIA_CAMERA_CONTROL_START_TIME"));
  EXPECT_EQ(events, (std::vector<std::string>{"camera 4 4294967295 3"}));
}

// Builds a conference that counts as complete; leaving out item 0x2C3 is enough to make it
// incomplete.
Body conference(uint32_t id) {
  return Body::items().u32_item(0x2C1, id).text(0x2C2, "Weekly").u32_item(0x2C3, 1000).u32_item(0x2C4, 2000);
}

TEST_F(Items, ScheduledConferencesAreKeptOnlyWhenComplete) {
  Body().container(0x2C0, conference(7)).parse();
  model_scheduled_conference_t *c = model_find_scheduled_conference(7);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->state, 2u);
  // The item pushes the part, then the offline snapshot, whose meetings changed, pushes it again.
  EXPECT_EQ(events, (std::vector<std::string>{"conference 7", "push 5", "push 5"}));
  events.clear();
  Body().container(0x2C0, conference(8).u64_item(0x2D0, 55).item(0x2D2, bytes(15, 1))).parse();
  // The id 55 is invalidated before the conference is pushed, so the order of this list matters.
  EXPECT_EQ(events, (std::vector<std::string>{"invalidate 55", "conference 8", "push 5", "push 5"}));
  EXPECT_EQ(model_find_scheduled_conference(8)->uid[14], 1u);
  events.clear();
  // Item 0x2C3 is left out, so the conference is not kept. The single push 5 comes from the item
  // itself, as no meeting changed.
  Body().container(0x2C0, Body::items().u32_item(0x2C1, 9).text(0x2C2, "No start").u32_item(0x2C4, 5)).parse();
  EXPECT_EQ(model_find_scheduled_conference(9), nullptr);
  EXPECT_TRUE(log.has("Incomplete SCHEDULED_CONF"));
  EXPECT_EQ(events, (std::vector<std::string>{"push 5"}));
  // A known conference left with an empty label goes too.
  Body().container(0x2C0, Body::items().u32_item(0x2C1, 7).item(0x2C2, {0xFF, 0})).parse();
  EXPECT_EQ(model_find_scheduled_conference(7), nullptr);
}

TEST_F(Items, ScheduledConferenceIdZeroFullSlotsAndLengthMismatch) {
  // Id 0 does not count as an id at all, so the label after it is refused as if no id had been
  // sent.
  Body().container(0x2C0, Body::items().u32_item(0x2C1, 0).text(0x2C2, "zero")).parse();
  EXPECT_TRUE(log.has("SCHEDULED_CONF_ID 0 is not a conference id"));
  EXPECT_TRUE(log.has("Key 0x2C2 received before valid SCHEDULED_CONF_ID"));
  // Ten conferences fill the slots; the eleventh is not stored but still causes a push.
  for (uint32_t id = 1; id <= 10; id++) Body().container(0x2C0, conference(id)).parse();
  events.clear();
  Body().container(0x2C0, conference(11)).parse();
  EXPECT_EQ(model_find_scheduled_conference(11), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"push 5"}));
  // Frees the slots, otherwise conference 12 would be refused before its length could matter.
  model_reset_scheduled_conferences();
  Body short_one = Body::items().u32_item(0x2C1, 12).head(0x2C3, 4).raw({0, 0});
  Body().container(0x2C0, short_one).parse();
  // After a length mismatch the conference stays in the model although it has neither label nor
  // start, unlike the incomplete ones above, whose containers were well formed.
  EXPECT_NE(model_find_scheduled_conference(12), nullptr);
  EXPECT_TRUE(log.has("SCHEDULED_CONF had invalid length"));
}

}  // namespace
