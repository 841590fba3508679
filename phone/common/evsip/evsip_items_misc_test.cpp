/*
 * Feeds hand-built service messages to the evsip parsers and checks what they leave in the phone
 * model, in the captured log and in recorded orders. Body assembles keys, lengths and values and
 * hands them over with parse; the contact and photo tests call their function directly. Log
 * upload, bandwidth test and media tunnel report are replaced at link time by functions that just
 * record the call. The phone model and those records live as long as the process, so a test must
 * set the fields it depends on; the fixture renews the fake contact list and the log.
 */
#include "phone/common/evsip/evsip_items.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller_mtr.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_lists.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/evsip_test_body.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

// The link wraps the log upload (see CMakeLists.txt): the tests see the order
// without starting the upload thread.
static std::string upload_orders;
// The linker's --wrap option sends calls of a symbol to __wrap_ plus its name. The name is the
// mangled one, with 17 characters and two bools (bb), so a changed signature of debug_upload_logs
// needs a new name here and in the link options.
extern "C" void __wrap__Z17debug_upload_logsbb(bool ask_device, bool keep_reason) {
  // std::to_string turns the bools into 1 and 0. The text grows and is not cleared, so a test has
  // to search it rather than compare it.
  upload_orders += "debug_upload_logs(" + std::to_string(ask_device) + ", " + std::to_string(keep_reason) + ")";
}

// The bandwidth test's order is logged instead of run: no tunnel here.
extern "C" bool __wrap__Z33controller_bandwidth_test_requestjtPK12qz_sock_addrjjjj(
    uint32_t index, uint16_t port, const qz_sock_addr *, uint32_t duration, uint32_t rate, uint32_t smallest,
    uint32_t largest) {
  // The destination is left out of the line; the six numbers are index, local port, duration, bit
  // rate and the two packet sizes.
  QZ_DEBUG(DEBUG_PHONE, "controller_bandwidth_test_request(%u, %u, %u, %u, %u, %u)", index, static_cast<uint32_t>(port),
           duration, rate, smallest, largest);
  return true;
}

// The service's report of a media tunnel's state, as the signalling request
// would carry it.
static std::string media_tunnel_reports;
// Appends each report as (index, seq, state) and drops the text argument; like the upload orders,
// the string is not cleared between tests.
extern "C" bool __wrap__Z40controller_pbx_report_media_tunnel_statejjjPKc(uint32_t index, uint32_t seq, uint32_t state,
                                                                        const char *) {
  media_tunnel_reports += "(" + std::to_string(index) + ", " + std::to_string(seq) + ", " + std::to_string(state) + ")";
  return true;
}

namespace {

// A list whose slots record what the parser asked of them.
struct fake_record {
  uint32_t index = 0, id = 0, updates = 0;
  std::vector<uint32_t> numbers;
  std::string name;
};
// One record serves as every slot: fake_find returns it for any index and notes which was asked
// for.
fake_record fake;
uint32_t fake_request_id;
uint32_t fake_current() { return fake_request_id; }
void *fake_find(uint32_t index) { return fake.index = index, &fake; }
void fake_set_id(void *, uint32_t id) { fake.id = id; }
void fake_set_name(void *, const qz_wchar *name) {
  fake.name.clear();
  for (; *name; name++) fake.name += char(*name);
}
void fake_set_number(void *, const model_phone_number_t *n) { fake.numbers.push_back(n->value); }
void fake_update(void *) { fake.updates++; }
// The table is filled by position, so a new or moved member in model_contact_list_handler shifts
// these functions. The null members must not be needed by the entries the tests send.
const model_contact_list_handler fake_list = {"GLOBAL",      fake_current, nullptr, fake_find, nullptr, nullptr,
                                              fake_set_id,   fake_set_name, fake_set_number, nullptr, nullptr,
                                              nullptr,       nullptr,      nullptr, nullptr,   nullptr, nullptr,
                                              nullptr,       fake_update};

Body number(const char *text) { return Body::value().str(0xB1A, text); }

// Gives the command's standard output, or an empty string when it cannot be started; atoll then
// makes 0 of it, which the caller's check catches.
std::string shell_output(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  char buffer[256];
  while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
  if (p) pclose(p);
  return out;
}

class OtherItems : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ploop_create(), ERROR_SUCCESS); }
  // The time zone is process-wide and the midnight test changes it, so it is put back to UTC, with
  // tzset to make it take effect, before the loop goes.
  static void TearDownTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    ploop_destroy();
  }
  // googletest builds a new fixture for each test, so the log is new too, but the fake list is a
  // global and must be reset by hand.
  void SetUp() override {
    fake = {};
    fake_request_id = 0;
  }
  log_capture log;
};

TEST_F(OtherItems, ContactEntriesNeedTheirIdentityFirstAndAreDroppedWhenStale) {
  // The name before the index is skipped; the index finds the record.
  Body v = Body::value().str(0xB09, "Early").u32_item(0xB05, 4).u32_item(0xB08, 77);
  // Seven number boxes: i from 0 to 4 gives keys 0xB15 to 0xB19, then 5 and 6 give 0xB1E and
  // 0xB1F. The keys between are skipped; 0xB1A is the text key inside number().
  for (int i = 0; i < 7; i++) v.box(0xB15 + (i < 5 ? i : 9 + i - 5), number("100"));
  // Request id 0xFFFFFFFF is taken although the list's current id is 0, whereas id 5 is dropped
  // further down.
  parse_contact(&fake_list, 0xFFFFFFFFu, v.bytes.data(), uint32_t(v.bytes.size()), true);
  EXPECT_TRUE(log.has("Key 0xB09 received before a valid GLOBAL_INDEX or GLOBAL_ID"));
  EXPECT_EQ(fake.index, 4u);
  EXPECT_EQ(fake.id, 77u);
  EXPECT_EQ(fake.name, "");
  // The first two boxes yield 0, matching the two "no strbuf" lines; the other five yield 101 to
  // 105, matching the five PHONE_ lines.
  EXPECT_EQ(fake.numbers, (std::vector<uint32_t>{0, 0, 101, 102, 103, 104, 105}));
  EXPECT_EQ(fake.updates, 1u);
  EXPECT_EQ(log.count("no strbuf for"), 2);
  EXPECT_EQ(log.count("  PHONE_"), 5);

  // Request 5 while the list waits for 6: dropped with a warning; for a
  // closed list (0) silently.
  fake = {};
  fake_request_id = 6;
  parse_contact(&fake_list, 5, v.bytes.data(), uint32_t(v.bytes.size()), true);
  EXPECT_TRUE(log.has("Contact data is stale (request_id=5, current_request_id=6)"));
  fake_request_id = 0;
  // Empties the capture; otherwise the stale line from the call before would still be found.
  log.take();
  parse_contact(&fake_list, 5, v.bytes.data(), uint32_t(v.bytes.size()), true);
  EXPECT_FALSE(log.has("stale"));
  EXPECT_EQ(fake.updates, 0u);

  // A list without find-by-index abandons an entry that starts with one;
  // one that overruns its end is not committed.
  Body starts = Body::value().u32_item(0xB05, 1).str(0xB09, "Fav");
  parse_contact(&model_contact_list_handlers[2], 0xFFFFFFFFu, starts.bytes.data(), uint32_t(starts.bytes.size()), true);
  EXPECT_TRUE(log.has("FAVOURITE does not support being sent FAVOURITE_INDEX before FAVOURITE_ID"));
  Body cut = Body::value().u32_item(0xB05, 2).head(0xB09, 40);
  // 20 bytes arrive: 12 for the index item and 8 for a header that claims 40 more. The index was
  // good, yet updates must stay 0.
  parse_contact(&fake_list, 0xFFFFFFFFu, cut.bytes.data(), uint32_t(cut.bytes.size()), true);
  EXPECT_TRUE(log.has("GLOBAL had invalid length (20, extra=40)"));
  EXPECT_EQ(fake.updates, 0u);
}

TEST_F(OtherItems, PhotoRelayoutMovesEachRowBeforeItsMargins) {
  std::vector<uint8_t> photo(MODEL_PHOTO_SIZE, 0xAA), expect(MODEL_PHOTO_SIZE, 0xAA);
  // The source is 52 header bytes and 180 rows of 282, together 50812. The value r * 7 + c differs
  // from row to row, so a misplaced row shows.
  for (uint32_t r = 0; r < 180; r++)
    for (uint32_t c = 0; c < 282; c++) photo[52 + r * 282 + c] = uint8_t(r * 7 + c);
  // Each row grows to 320: 20 zeros, source columns 0 to 279, 20 zeros. The last two source
  // columns are dropped.
  for (uint32_t r = 0; r < 180; r++)
    for (uint32_t c = 0; c < 320; c++)
      expect[52 + r * 320 + c] = c < 20 || c >= 300 ? 0 : uint8_t(r * 7 + c - 20);
  // Incomplete or of another size: untouched.
  std::vector<uint8_t> copy = photo;
  // One byte short of the 50812 expected, then a buffer one byte short of the 52 + 180 * 320 =
  // 57652 needed.
  EXPECT_FALSE(evsip_photo_relayout(copy.data(), copy.size(), 50811, 50812));
  EXPECT_FALSE(evsip_photo_relayout(copy.data(), 57651, 50812, 50812));
  EXPECT_EQ(copy, photo);
  ASSERT_TRUE(evsip_photo_relayout(photo.data(), photo.size(), 50812, 50812));
  // The rows move within one buffer. New row 0 reaches byte 371 while old row 1 starts at 334, so
  // moving from the top would overwrite rows not yet read. The bytes outside the rows must stay
  // 0xAA.
  EXPECT_EQ(photo, expect);
}

TEST_F(OtherItems, ListInfoDialResponseAndContactRemoval) {
  model_get_phone()->attached_device = 0;
  Body().box(0xB80, Body::value().u32_item(0xB83, 5).u32_item(0xB81, 7).u32_item(0xB83, 9)).parse();
  EXPECT_TRUE(log.has("  Key 0xB83 received before valid CONTACT_TYPE"));
  EXPECT_TRUE(log.has("  CONTACT_TYPE: 7"));
  EXPECT_FALSE(log.has("TOTAL_ENTRIES"));
  Body().box(0xB80, Body::value().u32_item(0xB81, 3).u32_item(0xB83, 33).item(0xB82, {1})).parse();
  EXPECT_EQ(model_history_get_size(), 33u);
  EXPECT_TRUE(log.has("Contact type does not support CONTACT_RIBBON_INDEX"));

  // A dial response names the local call it answers; a failed one ends it.
  model_reset_calls();
  model_call_t *dialled = model_new_call(0xFFFFFFFF);
  dialled->local_id = 12;
  dialled->local_state = CALL_LOCAL_STATE_REQUESTED;
  Body().box(0xA0C, Body::value()).parse();
  EXPECT_EQ(dialled->local_state, CALL_LOCAL_STATE_REQUESTED);
  // The result comes before the call id, and a one-byte id comes before the valid 12; the parser
  // has to skip the bad id and act on the result once the call is known.
  Body().box(0xA0C, Body::value().u32_item(0xB06, 2).item(0xA00, {1}).u32_item(0xA00, 12)).parse();
  EXPECT_TRUE(log.has("Failed local call (12), CONTACT_RESULT = 2"));
  EXPECT_EQ(dialled->local_state, CALL_LOCAL_STATE_ENDED_REMOTE);
  model_reset_calls();

  // Eight bytes are two big-endian numbers, type 1 and id 9; four bytes are refused.
  Body().item(0x704, {0, 0, 0, 1, 0, 0, 0, 9}).item(0x704, {0, 0, 0, 4}).parse();
  EXPECT_TRUE(log.has("REMOVE_CONTACT: type=1, id=9"));
  EXPECT_TRUE(log.has("Don't understand REMOVE_CONTACT for this type"));
  EXPECT_TRUE(log.has("Expect REMOVE_CONTACT to have length 8"));
}

TEST_F(OtherItems, SettingsVersionFixups) {
  struct Case {
    int version;  // -1: none sent
    uint32_t volume, brightness, want_volume, want_brightness;
    int pushes;
  };
  // The volume results fit subtracting 4 with a ceiling of 6: 8 gives 4, 12 gives 6, 4 gives 0.
  // Version 1 changes the volume alone, no version also lifts brightness from 50 to 70, and
  // version 3 logs fix-ups but changes neither.
  const Case cases[] = {{-1, 8, 50, 4, 70, 2}, {2, 8, 50, 8, 50, 1}, {1, 12, 50, 6, 50, 1},
                        {1, 4, 50, 0, 50, 1},  {3, 8, 50, 8, 50, 1}};
  for (const Case &c : cases) {
    model_pushed_settings_t &p = model_get_phone()->pushed;
    p.volume_companion = c.volume;
    p.brightness = c.brightness;
    Body inner = Body::value().box(6, Body::value().u32_item(4005, 3));
    if (c.version >= 0) inner.u32_item(9, uint32_t(c.version));
    log.take();
    Body().box(0xC00, Body::value().box(0xC03, inner)).parse();
    EXPECT_EQ(p.ringtone, 3u) << c.version;
    EXPECT_EQ(p.volume_companion, c.want_volume) << c.version;
    EXPECT_EQ(p.brightness, c.want_brightness) << c.version;
    EXPECT_EQ(log.has("applying fixups"), c.version != 2) << c.version;
  }
  // Brightness and the volume are capped; an unknown group is skipped and
  // fix-ups still run.
  Body().box(0xC00, Body::value().box(0xC03, Body::value().box(7, Body::value().u32_item(3001, 250))
                                                  .box(6, Body::value().u32_item(4006, 15))
                                                  .box(8, Body::value())
                                                  .u32_item(9, 2)))
      .parse();
  EXPECT_EQ(model_get_phone()->pushed.brightness, 100u);
  EXPECT_EQ(model_get_phone()->pushed.volume, 10u);
  // The log shows the 15 that was sent; the model holds the capped 10.
  EXPECT_TRUE(log.has("    HOLLIN_VOLUME: 15"));
  EXPECT_TRUE(log.has("  Unexpected settings group (Group: 0x8, Len: 0)"));
  EXPECT_EQ(evsip_settings_volume_fixup(5), 1u);
  EXPECT_EQ(evsip_settings_volume_fixup(99), 6u);
}

TEST_F(OtherItems, PasswordAndPinNeverReachTheLog) {
  model_get_phone()->local.unlock_pin[0] = 0;
  Body().box(0xC00, Body::value().str(0xC01, "ada").str(0xC02, "s3cret-pw")).str(0xC04, "4711").parse();
  Body().str(0xC04, "12").parse();
  for (const std::string &line : log.take()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("4711"), std::string::npos) << line;
    EXPECT_EQ(line.find(": 12"), std::string::npos) << line;
  }
  const model_phone_t *phone = model_get_phone();
  EXPECT_EQ(phone->pushed.contacts_password[0], qz_wchar('s'));
  EXPECT_EQ(phone->local.unlock_pin[0], 0u);  // the short one cleared it
  Body().str(0xC04, "4711").parse();
  EXPECT_EQ(phone->local.unlock_pin[3], qz_wchar('1'));
  EXPECT_TRUE(log.has("SETTINGS_PIN: set"));
  Body().str(0xC04, "").parse();
  EXPECT_TRUE(log.has("SETTINGS_PIN unset"));
  Body().str(0xC04, "12").parse();
  EXPECT_TRUE(log.has("SETTINGS_PIN too short (2)"));
}

TEST_F(OtherItems, MidnightsFollowTheTimeZoneRulesAsDateDoes) {
  struct Case {
    const char *tz;
    int hour, mday, month, year;  // month 0-11
    const char *today, *next;
  };
  // A 25-hour and a 23-hour day, and the turn of the year.
  const Case cases[] = {{"Europe/London", 0, 25, 9, 2026, "2026-10-25", "2026-10-26"},
                        {"Europe/London", 23, 25, 9, 2026, "2026-10-25", "2026-10-26"},
                        {"Europe/London", 0, 29, 2, 2026, "2026-03-29", "2026-03-30"},
                        {"America/New_York", 23, 31, 11, 2026, "2026-12-31", "2027-01-01"}};
  for (const Case &c : cases) {
    setenv("TZ", c.tz, 1);
    // libc rereads TZ on tzset; the date command gets the zone in its own command line instead.
    tzset();
    Body().item(1, time_value(1800000000, c.hour, 10, c.mday, c.month, c.year, 30)).parse();
    const model_phone_t *phone = model_get_phone();
    std::string date = std::string("TZ=") + c.tz + " date +%s -d ";
    // GNU date gives the expected local midnights as Unix seconds. For London on 2026-10-25 they
    // are 90000 s apart and on 2026-03-29 82800 s, so adding 86400 to today's midnight would fail
    // here.
    long long today = atoll(shell_output(date + c.today + "T00:00").c_str());
    long long next = atoll(shell_output(date + c.next + "T00:00").c_str());
    ASSERT_GT(today, 0);
    // The model's midnights lack local_offset; adding it gives the Unix seconds that date prints.
    EXPECT_EQ(phone->midnight_today + phone->local_offset, today) << c.tz << " " << c.today << " " << c.hour;
    EXPECT_EQ(phone->midnight_next + phone->local_offset, next) << c.tz << " " << c.today << " " << c.hour;
  }
  ploop_next();
}

TEST_F(OtherItems, RemovalsAndCameraPresets) {
  model_phone_t *phone = model_get_phone();
  media_stream_t &rx = phone->streams[MODEL_STREAM_AUDIO_RX];
  rx.id = 21;
  rx.valid = 1;
  rx.prev_valid = 0;
  // Named by the device holding it (the phone, 0), type and direction, not
  // by the phone's own stream id; a second removal finds it gone.
  Body().item(0x703, {0, 0, 0, 21, 0, 0, 0, 1, 0, 0, 0, 2}).parse();
  // The first word was 21, the stream's own id, and the tuple matched nothing; the stream stays
  // valid.
  EXPECT_TRUE(log.has("(id, type, direction) is not a valid tuple"));
  EXPECT_EQ(rx.valid, 1);
  Body().item(0x703, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}).item(0x703, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}).parse();
  EXPECT_EQ(rx.valid, 0);
  EXPECT_EQ(rx.prev_valid, 1);
  EXPECT_TRUE(log.has("Media stream wasn't valid"));
  Body().item(0x702, {0, 0, 1}).u32_item(0x708, 7).u32_item(0x706, 3).parse();
  EXPECT_TRUE(log.has("Expect REMOVE_CALL to have length 4"));
  EXPECT_TRUE(log.has("Invalid camera preset index: 7"));
  EXPECT_TRUE(log.has("REMOVE_MEDIA_TUNNEL: 3"));

  Body pos = Body::value().u32_item(0x692, 1).u32_item(0x693, uint32_t(-5)).u32_item(0x695, 9);
  Body().box(0x680, Body::value().u32_item(0x681, 2).str(0x682, "Desk").u32_item(0x684, 1).box(0x690, pos)).parse();
  const model_camera_preset_t &p2 = phone->camera_presets[2];
  EXPECT_EQ(p2.valid, 1);
  EXPECT_EQ(p2.active_index, 1u);
  EXPECT_EQ(p2.name[0], qz_wchar('D'));
  EXPECT_EQ(p2.positions[1].pan, -5);
  EXPECT_EQ(p2.positions[1].zoom, 9);
  EXPECT_FALSE(log.has("selected camera of the default preset"));
  // A bad position index abandons the container; what came before stays.
  Body().box(0x680, Body::value().u32_item(0x681, 0).box(0x690, Body::value().u32_item(0x692, 3))).parse();
  // Position 3 ends the parse before the step that picks the default preset's camera; the next
  // message, without a position, reaches it.
  EXPECT_TRUE(log.has("Invalid CAMERA_POSITION_INDEX: 3"));
  EXPECT_EQ(phone->camera_presets[0].valid, 1);
  EXPECT_FALSE(log.has("selected camera of the default preset"));
  Body().box(0x680, Body::value().u32_item(0x681, 0)).parse();
  EXPECT_TRUE(log.has("selected camera of the default preset"));
  Body().box(0x680, Body::value().str(0x682, "x")).parse();
  EXPECT_TRUE(log.has("No CAMERA_PRESET_INDEX before CAMERA_PRESET_NAME"));
}

// Values from the service that name nothing the model may hold are refused
// with a log line; none of them may end the process.
TEST_F(OtherItems, WireValuesThatNameNothingAreRefusedNotTrusted) {
  const struct {
    Body body;
    const char *refusal;
  } cases[] = {
      {Body().u32_item(0x707, 0), "REMOVE_SCHEDULED_CONF 0 is not a conference id"},
  };
  for (const auto &c : cases) {
    c.body.parse();
    EXPECT_TRUE(log.has(c.refusal)) << c.refusal;
  }
  // A clock at the ends of every field's range is taken without overflow.
  Body time = Body::value();
  // The first two words form the 64-bit time 0x8000000000000690. That is 1680 above the lowest
  // signed value, -9223372036854775808, hence the number in the expected line.
  time.u32(0x80000000u).u32(0x690).u32(0x80000000u).u32(0).u32(0).u32(1).u32(0x7FFFFFFF).u32(0x7FFFFFFF).u32(0);
  time.u32(30);
  Body().item(1, time.bytes).parse();
  EXPECT_TRUE(log.has("TIME: -9223372036854774128 ("));
  ploop_next();
}

TEST_F(OtherItems, TunnelDeviceAndMinimumBandwidth) {
  Body().box(0xD00, Body::value().u32_item(0xD03, 0)).parse();
  EXPECT_TRUE(log.has("EVSIP_TUNNEL didn't contain a EVSIP_TUNNEL_ID"));
  Body().box(0xD00, Body::value().raw({0})).parse();
  EXPECT_TRUE(log.has("EVSIP_TUNNEL had invalid length (1, extra=-1)"));

  model_phone_t *phone = model_get_phone();
  // 2920 bytes is the largest value stored; one more is refused. The length is zeroed each pass,
  // so a 0 shows the refusal and not a leftover.
  for (uint32_t size : {2920u, 2921u}) {
    phone->attached_device_settings_length = 0;
    Body v = Body::value().box(0x1020, Body::value().u32_item(0x1025, 5));
    // Pads the value to the exact size: the box takes 20 bytes and the filler's header 8, so 2920
    // needs 2892 bytes of filler.
    v.item(0x7777, std::vector<uint8_t>(size - v.bytes.size() - 8, 1));
    Body().box(0x1000, v).parse();
    EXPECT_EQ(phone->attached_device_settings_length, size == 2920 ? 2920u : 0u);
  }
  EXPECT_EQ(phone->force_phone_audio_for_video_call, 1u);
  EXPECT_TRUE(log.has("ATTACHED_DEVICE_SETTINGS size is invalid (2921, msg_length=2941)"));

  struct Case {
    Body value;
    const char *log;
  };
  // An index of 10 is out of range while 3 is accepted, and 52428801 is one more than 50 * 1024 *
  // 1024.
  Case cases[] = {
      {Body::value(), "Missing TUNNEL_MINIMUM_BANDWIDTH_RATE"},
      {Body::value().u32_item(0x1702, 5), "Missing TUNNEL_MINIMUM_BANDWIDTH_INDEX before TUNNEL_MINIMUM_BANDWIDTH_RATE>0"},
      {Body::value().u32_item(0x1701, 10), "Invalid TUNNEL_MINIMUM_BANDWIDTH_INDEX (10)"},
      {Body::value().u32_item(0x1701, 3).u32_item(0x1702, 52428801), "Too large TUNNEL_MINIMUM_BANDWIDTH_RATE 52428801"},
      {Body::value().u32_item(0x1701, 3).item(0x1702, {1}), "Failed to parse TUNNEL_MINIMUM_BANDWIDTH_RATE"},
  };
  for (Case &c : cases) {
    Body().box(0x1700, c.value).parse();
    EXPECT_TRUE(log.has(c.log)) << c.log;
  }
}

TEST_F(OtherItems, RouteTraceRunsTheProgramWithAnArgumentVectorOnly) {
  temp_dir dir;
  std::string args = dir.path + "/args", fake_mtr = dir.path + "/mtr";
  {
    // The inner block closes the stream, so the whole script is written before it is run. It puts
    // each argument on a line of its own, which shows how the arguments were split.
    std::ofstream s(fake_mtr);
    // Holds the trace open until the test lets it go (at most 5 s).
    s << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << args << "\necho 'HOST: here'\ni=0\n"
      << "while [ ! -e " << dir.path << "/go ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n";
  }
  chmod(fake_mtr.c_str(), 0755);
  // The program path outlives the test, so nullptr at the end restores the default.
  controller_mtr_set_program(fake_mtr.c_str());
  // No address: nothing runs.
  Body().box(0x980, Body::value().u32_item(0x982, 3)).parse();
  EXPECT_TRUE(log.has("Route trace failed: no address"));
  // Bounds: 100000 cycles become 100, a 10 ms interval 1 s.
  Body().box(0x980, Body::value().item(0x981, {127, 0, 0, 1}).u32_item(0x982, 100000).u32_item(0x983, 10).u32_item(0x984, 64).u32_item(0x985, 1)).parse();
  EXPECT_TRUE(log.has("MISC_PERFORM_MTR: ip=127.0.0.1 cycles=100000 interval=10 packet_size=64 udp=true"));
  EXPECT_TRUE(log.has("event_info: mtr --report --no-dns --report-cycles 100 -i 1.00 -s 64 -u 127.0.0.1"));
  EXPECT_TRUE(wait_until([&] { return log.has("[mtr] HOST: here"); }, std::chrono::seconds(5),
                         std::chrono::milliseconds(10)));
  // A second order while the first runs starts nothing.
  ASSERT_TRUE(controller_mtr_running());
  Body().box(0x980, Body::value().item(0x981, {127, 0, 0, 2})).parse();
  EXPECT_TRUE(log.has("MTR process already running"));
  // Creating this file lets the script's loop end.
  std::ofstream(dir.path + "/go").put('\n');
  wait_until([] { return !controller_mtr_running(); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
  ASSERT_FALSE(controller_mtr_running());
  std::ifstream in(args);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One argument per line, with the address as a single last argument: no shell has joined or
  // split them.
  EXPECT_EQ(all, "--report\n--no-dns\n--report-cycles\n100\n-i\n1.00\n-s\n64\n-u\n127.0.0.1\n");
  EXPECT_TRUE(log.has("Route trace to 127.0.0.1 finished"));
  // Without the program the trace reports failure.
  controller_mtr_set_program((dir.path + "/none").c_str());
  Body().box(0x980, Body::value().item(0x981, {127, 0, 0, 1})).parse();
  // 2 is ENOENT on Linux: there is no file at that path.
  EXPECT_TRUE(log.has("Failed to start mtr (err=2)"));
  EXPECT_FALSE(controller_mtr_running());
  controller_mtr_set_program(nullptr);
}

TEST_F(OtherItems, RouteTraceWithTheInstalledMtrOverLoopback) {
  ASSERT_EQ(access("/usr/bin/mtr", X_OK), 0) << "mtr-tiny is a test dependency";
  controller_mtr_set_program(nullptr);
  Body().box(0x980, Body::value().item(0x981, {127, 0, 0, 1}).u32_item(0x982, 1)).parse();
  wait_until([] { return !controller_mtr_running(); }, std::chrono::seconds(30), std::chrono::milliseconds(10));
  ASSERT_FALSE(controller_mtr_running());
  // The two spaces before the address are where -u would stand. Interval and packet size were not
  // sent and come out as 1.00 and 0.
  EXPECT_TRUE(log.has("event_info: mtr --report --no-dns --report-cycles 1 -i 1.00 -s 0  127.0.0.1"));
  EXPECT_TRUE(log.has("[mtr]   1.|-- 127.0.0.1"));
  EXPECT_TRUE(log.has("Route trace to 127.0.0.1 finished"));
}

TEST_F(OtherItems, LogUploadFallsBackToLocalWhenTheDeviceLinkRefuses) {
  model_phone_t *phone = model_get_phone();
  phone->attached_device = 1;
  Body().item(0x904, {}).parse();
  // Kind 1 makes the code try the link, and the send fails here, so the local upload must follow.
  EXPECT_TRUE(log.has("Failed to request adjunct log upload (err="));
  EXPECT_NE(upload_orders.find("debug_upload_logs(1, 0)"), std::string::npos);
  log.take();
  phone->attached_device = 3;
  Body().item(0x904, {1, 2}).parse();
  EXPECT_FALSE(log.has("adjunct"));
  EXPECT_TRUE(log.has("Start local log upload"));
  // The model outlives the test; 0 leaves no attached device for the tests after it.
  phone->attached_device = 0;
}

TEST_F(OtherItems, MiscOrders) {
  model_phone_t *phone = model_get_phone();
  // One message carries all the orders. The four-byte 0x905 is refused and the eight-byte one
  // behind it still counts.
  Body().u32_item(0x900, 5).u32_item(0x906, 2).item(0x905, {0, 0, 0, 1}).item(0x905, {0, 0, 0, 5, 0, 0, 0, 30})
      .u32_item(0x90A, 1).str(0x909, "Cast").u32_item(0x908, 4).u32_item(0x901, 1).parse();
  EXPECT_TRUE(log.has("MISC_REBOOT (delay for 5 seconds)"));
  // With no cached sign-in to drop, both restarts are armed at once.
  EXPECT_TRUE(log.has("Restarting networking in 5 s"));
  EXPECT_TRUE(log.has("Restarting networking in 2 s"));
  EXPECT_TRUE(log.has("Expect MISC_MEDIA_STATS_INTERVAL to have length 8"));
  EXPECT_EQ(phone->media_stats_first_interval, 5u);
  EXPECT_EQ(phone->media_stats_interval, 30u);
  EXPECT_TRUE(log.has("Ignoring MISC_FETCH_FIRMWARE (1) - config flag not set"));
  EXPECT_EQ(phone->wifi_content_label[3], qz_wchar('t'));
  EXPECT_EQ(phone->wifi_content_icon, 4);
  EXPECT_EQ(phone->media_stats_disable, 1u);
}

TEST_F(OtherItems, MediaTunnelsStatisticsAndBandwidthTests) {
  Body().box(0x590, Body::value().u32_item(0x591, 2).u32_item(0x592, 8)).parse();
  EXPECT_TRUE(log.has("Invalid media tunnel peer address"));
  // An exact comparison works while this is the first report in the process, so it has to stay
  // ahead of the next order.
  EXPECT_EQ(media_tunnel_reports, "(2, 8, 3)") << "the failed start is reported to the service";
  std::string forty(40, 'p');
  // 0x13 0x88 is 5000. The 40-character peer id is longer than the 33 places the parser has.
  Body().box(0x590, Body::value().u32_item(0x591, 0).item(0x594, {0x13, 0x88}).str(0x598, forty)).parse();
  EXPECT_TRUE(log.has("Invalid media tunnel index (0)"));
  EXPECT_TRUE(log.has("MEDIA_TUNNEL: index=0 port=5000"));
  Body().box(0x5A0, Body::value().u32_item(0x5A1, 2)).parse();
  EXPECT_TRUE(log.has("New tunnel stats request (index=2, id=0, buckets=0->20 "));
  Body().box(0x5F0, Body::value().u32_item(0x5F1, 1).u32_item(0x5F5, 5).u32_item(0x5F6, 100)).parse();
  EXPECT_TRUE(log.has("BANDWIDTH_TEST did not contain BANDWIDTH_TEST_IP/PORT"));
  // Port 9 without an IP counts as a valid destination. Local port and packet sizes were not sent
  // and arrive as 0.
  Body().box(0x5F0, Body::value().u32_item(0x5F1, 1).item(0x5F4, {0, 9}).u32_item(0x5F5, 5).u32_item(0x5F6, 100)).parse();
  EXPECT_TRUE(log.has("controller_bandwidth_test_request(1, 0, 5, 100, 0, 0)"));
}

TEST_F(OtherItems, VideoInputsAndPresentationHelp) {
  model_phone_t *phone = model_get_phone();
  Body().box(0x1C0, Body::value().u32_item(0x1C1, 5).u32_item(0x1C2, 1)).parse();
  EXPECT_TRUE(log.has("VIDEO_INPUT_INDEX 5 out of range"));
  EXPECT_TRUE(log.has("Key 0x1C2 received before valid VIDEO_INPUT_INDEX"));
  // The second index is ignored: the mode and label go to input 2, not 3.
  Body().box(0x1C0, Body::value().u32_item(0x1C1, 2).u32_item(0x1C1, 3).u32_item(0x1C2, 6).str(0x1C4, "HDMI")).parse();
  EXPECT_TRUE(log.has("Multiple VIDEO_INPUT_INDEX received within VIDEO_INPUT"));
  EXPECT_EQ(phone->video_inputs[2].mode, 6u);
  EXPECT_EQ(phone->video_inputs[2].label[0], qz_wchar('H'));
  Body help = Body::value().u32_item(0x1D1, 7).str(0x1D2, "Share");
  // Six items for four places: a to d fill 0 to 3, e and f are reported as 4 and 5.
  for (int i = 0; i < 6; i++) help.str(0x1D3, std::string(1, char('a' + i)));
  Body().box(0x1D0, help).parse();
  EXPECT_EQ(phone->presentation_help.enabled, 1u);
  EXPECT_EQ(phone->presentation_help.items[3][0], qz_wchar('d'));
  EXPECT_TRUE(log.has("PRESENTATION_HELP_ITEM overflow (4)"));
  EXPECT_TRUE(log.has("PRESENTATION_HELP_ITEM overflow (5)"));
}

TEST_F(OtherItems, VoicemailArrivesThroughItsTunnelOnly) {
  ASSERT_TRUE(model_messages_open() || model_messages_get_tunnel_id() >= 0);
  uint32_t tunnel = uint32_t(model_messages_get_tunnel_id());
  // The index 1 comes before the message id and is skipped; the 3 after id 500 counts, so the
  // message is found at 3.
  Body message = Body::value().u32_item(0xF82, 1).u32_item(0xF81, 500).str(0xF83, "Bo").u32_item(0xF82, 3);
  message.box(0xF86, Body::value().str(0xB1A, "555")).u32_item(0xF8A, 42).str(0xF8B, "https://vm/1").u32_item(0xF8C, 1);
  Body(EVSIP_MESSAGE_TUNNELED, tunnel).u32_item(0xF00, 1).box(0xF80, message).parse();
  EXPECT_TRUE(log.has("Key 0xF82 received before valid VVM_MESSAGE_ID"));
  EXPECT_TRUE(log.has("VVM_TOTAL_MESSAGES: 1"));
  model_message_t *m = model_messages_get_by_index(3);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, 500u);
  EXPECT_EQ(m->duration, 42u);
  EXPECT_EQ(m->read, 1u);
  EXPECT_STREQ(m->uri, "https://vm/1");
  EXPECT_EQ(m->number.value, 101u);
  // Without an index a new message has no place.
  Body(EVSIP_MESSAGE_TUNNELED, tunnel).box(0xF80, Body::value().u32_item(0xF81, 501)).parse();
  EXPECT_TRUE(log.has("Message has no index"));
  // Another tunnel's removal removes nothing.
  Body(EVSIP_MESSAGE_TUNNELED, tunnel + 1).u32_item(0xFF0, 500).parse();
  EXPECT_NE(model_messages_get_by_index(3), nullptr);
  // One message with the right tunnel: a valid removal, a total of two bytes that is refused, and
  // a tunnel box without a result. An error in one item does not stop the next.
  Body(EVSIP_MESSAGE_TUNNELED, tunnel).u32_item(0xFF0, 500).item(0xF00, {0, 1}).box(0xD00, Body::value().u32_item(0xD01, 1)).parse();
  EXPECT_TRUE(log.has("EVSIP_TUNNEL (from tunneled component):"));
  EXPECT_TRUE(log.has("EVSIP_TUNNEL didn't contain a EVSIP_TUNNEL_RESULT"));
  EXPECT_TRUE(log.has("VVM_REMOVE_MESSAGE: 500"));
  EXPECT_TRUE(log.has("Key 0xF00 had invalid length (2), expecting 4"));
  model_messages_close();
}

}  // namespace
