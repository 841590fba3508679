/*
 * Checks how cameras are classed by name, how modes and cameras are ordered, how the selector
 * picks a mode under a bit rate, and how USB ids lead to a table entry or a guess. Most tests loop
 * over a table of inputs and expected results, with small helpers building modes, cameras and
 * selector runs. The selector tests go through the full sequence of init, setters, one update per
 * mode and done. The last test covers picking the preferred camera of a list and turning that list
 * into a device list. Log output is captured where the wording or the prefix matters.
 */
#include "codecs/io/device/camera.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// Defaults to YUYV and leaves both trailing pointers null, so rows that care about size and rate
// alone stay short and do not bring in a format name.
camera_mode_t mode(uint32_t w, uint32_t h, uint32_t fps, uint32_t format = IMAGE_FORMAT_YUYV) {
  return {w, h, fps, format, nullptr, nullptr};
}

// The rows pair near misses with hits: a blacklisted name in mid-text, a stray character after the
// hex ids, and other USB numbers in the decimal form. Each row checks the classes together, so a
// name that slips into a second class shows up.
TEST(CameraNames, ClassesByNameAndIdentifier) {
  struct row {
    const char *name, *model;
    bool blacklisted, integrated, preferred;
  } rows[] = {
      {"FaceTime HD Camera (Built-in)", "", false, true, false},
      {"Integrated Webcam", "", false, true, false},
      {"Ingebouwde camera", "", false, true, false},
      {"USB Camera (Built-in)", "", false, true, false},
      {"My Built-in iSight", "", false, true, false},
      {"Logitech C920", "", false, false, true},
      {"Microsoft LifeCam Studio(TM)", "", false, false, true},
      {"Webcam", "UVC Camera VendorID_1133 ProductID_2093", false, false, true},
      {"Webcam", "0x14200000046d082d", false, false, true},
      {"Webcam", "046d082d", false, false, true},
      {"Webcam", "046d082dX", false, false, false},
      {"CyberLink Webcam Splitter 2", "", true, false, false},
      {"screen-capture-recorder", "", true, false, false},
      {"A CyberLink Webcam Filter", "", false, false, false},
      {"USB 2.0 Camera", "UVC Camera VendorID_3141 ProductID_25771", false, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " / " + r.model);
    EXPECT_EQ(camera_is_blacklisted(r.name, r.model), r.blacklisted);
    EXPECT_EQ(camera_is_integrated(r.name, r.model), r.integrated);
    EXPECT_EQ(camera_is_preferred(r.name, r.model), r.preferred);
    EXPECT_FALSE(camera_is_excessive(r.name, r.model));
  }
}

// Filled by the callback below and not cleared by the test that reads it, which expects exactly
// one line; a second test using the callback would have to empty it first.
std::vector<std::pair<std::string, std::string>> prefixed_lines;

// Keeps the prefix apart from the message, so the test can tell a line logged without a prefix
// from one whose prefix was merely joined to the text.
void keep_prefixed(void *, int32_t, const char *prefix, int64_t, int32_t, const char *, int32_t,
                   int32_t, const char *, int, const char *, const char *message) {
  prefixed_lines.emplace_back(prefix != nullptr ? prefix : "", message);
}

TEST(CameraNames, LogLineNamesFlagsInOrderWithoutPrefix) {
  debug_set_thread_num(3);  // prefixes are kept per numbered thread
  debug_output *out = debug_output_open_external("prefixes", keep_prefixed, nullptr);
  debug_set_all(out, DEBUG_LEVEL_INFO);
  camera_device_t c{};
  strcpy(c.name, "Cam");
  // Leaves gaps between the flags that are set, so the expected line shows both the order and that
  // unset flags add nothing.
  c.caps.unusable = c.caps.in_use = c.caps.preferred = true;
  // Starts from an empty prefix and pushes one, so that camera_log_device has something to hide
  // and restore.
  debug_prefix_set("");
  debug_prefix_push("io 1");
  char before[64];
  debug_prefix_get(before, sizeof before);
  camera_log_device(3, &c);
  char after[64];
  debug_prefix_get(after, sizeof after);
  debug_prefix_pop();
  // The output is closed before the checks, so a failing ASSERT cannot leave it attached for later
  // tests.
  debug_output_close(out);
  EXPECT_STREQ(after, before);
  // Without this the comparison above would also pass if there had been no prefix at all.
  EXPECT_NE(before[0], '\0');
  ASSERT_EQ(prefixed_lines.size(), 1u);
  EXPECT_EQ(prefixed_lines[0].first, "");
  EXPECT_EQ(prefixed_lines[0].second, "video_device_capture_3: Cam (error) (in use) (preferred)");
}

TEST(CameraModes, Order) {
  struct row {
    camera_mode_t worse, better;
  } rows[] = {
      {mode(1920, 1080, 15), mode(1280, 720, 30)},
      {mode(640, 480, 30, IMAGE_FORMAT_YUYV), mode(640, 480, 30, IMAGE_FORMAT_I420)},
      {mode(640, 480, 30, IMAGE_FORMAT_JPEG), mode(640, 480, 30, IMAGE_FORMAT_YUYV)},
      {mode(640, 480, 30), mode(640, 720, 30)},
      {mode(960, 720, 30), mode(1280, 720, 30)},
      {mode(640, 480, 25), mode(640, 480, 30)},
      {mode(640, 480, 30, IMAGE_FORMAT_UNKNOWN), mode(640, 480, 30, IMAGE_FORMAT_RGB)},
  };
  // Each pair is compared both ways, which catches a comparator that answers true whichever side
  // comes first.
  for (const row &r : rows) {
    EXPECT_TRUE(camera_mode_less_than_comparator(&r.worse, &r.better));
    EXPECT_FALSE(camera_mode_less_than_comparator(&r.better, &r.worse));
  }
  const camera_mode_t a = mode(640, 480, 30), b = mode(640, 480, 30);
  // Equal modes must not rank below one another, as a strict ordering requires.
  EXPECT_FALSE(camera_mode_less_than_comparator(&a, &b));

  camera_capability_t plain{}, integrated{}, preferred{};
  plain.mode = preferred.mode = mode(320, 240, 30);
  // The integrated camera gets the larger mode, so the checks below show that the flags are
  // weighed before the modes: external 320x240 still beats built-in 1280x720.
  integrated.mode = mode(1280, 720, 30);
  integrated.integrated = true;
  preferred.preferred = true;
  EXPECT_TRUE(camera_capability_less_than_comparator(&plain, &preferred));
  EXPECT_TRUE(camera_capability_less_than_comparator(&integrated, &plain));
  EXPECT_FALSE(camera_capability_less_than_comparator(&plain, &integrated));
}

// The defaulted members come last, so a row can stop after best_index and spell out the JPEG,
// format or blacklist settings when it needs them.
struct selection {
  int kbps;
  std::vector<camera_mode_t> modes;
  int best_index;
  bool jpeg_allowed = true;
  uint32_t only = 0;
  const char *backend = "v4l2";
  const char *id = "";
};

// The setters run between init and the first update: init clears what they set, and each mode is
// judged as it arrives, so a later change would not reach modes already seen.
int select(const selection &s, camera_mode_selector_t *out) {
  camera_mode_selector_init(out, s.kbps, true, s.backend, "cam", s.id);
  camera_mode_selector_set_jpeg_allowed(out, s.jpeg_allowed);
  camera_mode_selector_set_only_allow_format(out, s.only);
  for (size_t i = 0; i < s.modes.size(); i++)
    camera_mode_selector_update(out, static_cast<int>(i), &s.modes[i]);
  camera_mode_selector_done(out);
  return out->best_index;
}

// At 1024 kbps the budget is 1024 * 576 = 589824 pixels, so index 1 wins and 1280x720 is too
// large. At 2000 kbps, 960x720 at 30 beats 1280x720 at 15 because the slower mode falls in the
// lower rate class. A best_index of -1 means that no mode was accepted.
TEST(CameraModes, SelectorBudgets) {
  const selection rows[] = {
      {1024, {mode(640, 480, 30), mode(1024, 576, 30), mode(1280, 720, 30)}, 1},
      {0, {mode(640, 480, 30), mode(1280, 720, 30)}, 0},
      {2000, {mode(640, 480, 30), mode(960, 720, 30), mode(1280, 720, 30)}, 2},
      {2000, {mode(960, 720, 30), mode(1280, 720, 15)}, 0},
      {2000, {mode(1920, 1080, 30)}, -1},
      {-5, {mode(640, 480, 30), mode(1920, 1080, 30), mode(1280, 720, 30)}, 2},
      {2000, {mode(640, 480, 30, IMAGE_FORMAT_JPEG)}, -1, false},
      {2000, {mode(640, 480, 30, IMAGE_FORMAT_JPEG), mode(320, 240, 30)}, 1, false},
      {2000, {mode(1280, 720, 30, IMAGE_FORMAT_UYVY), mode(640, 480, 30)}, 1, true,
       IMAGE_FORMAT_YUYV},
      {2000, {mode(0, 480, 30), mode(640, 480, 30, IMAGE_FORMAT_UNKNOWN),
              mode(640, 480, 30, IMAGE_FORMAT_BLANK), mode(320, 240, 30)}, 3},
      // The first mode's frame rate is not held against it.
      {2000, {mode(640, 480, 60), mode(640, 480, 30)}, 0},
      {2000, {mode(320, 240, 30), mode(640, 480, 60), mode(480, 360, 30)}, 2},
      // Of two modes over budget the smaller is kept.
      {100, {mode(1280, 720, 30), mode(640, 480, 30), mode(960, 720, 30)}, 1},
      // The 16:9 step: as wide as the 4:3 best and fast enough.
      {2000, {mode(640, 480, 30), mode(640, 360, 30)}, 1},
      {2000, {mode(640, 480, 30), mode(640, 360, 20)}, 0},
      {2000, {mode(448, 252, 29), mode(640, 360, 29)}, -1, true, 0, "webrtc_video_x",
       "\\\\?\\pci#ven_8086&dev_08d0&subsys_00000000&rev"},
      {2000, {mode(448, 252, 29), mode(640, 360, 29)}, 1, true, 0, "v4l2",
       "\\\\?\\pci#ven_8086&dev_08d0&subsys_00000000&rev"},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    SCOPED_TRACE("row " + std::to_string(i));
    camera_mode_selector_t s;
    EXPECT_EQ(select(rows[i], &s), rows[i].best_index);
    // With nothing accepted, the best mode must still be the zeroed one from init.
    if (rows[i].best_index < 0) {
      EXPECT_EQ(s.best.width, 0u);
    }
  }
}

// Each threshold is tested on its exact value, and 1087 shows the step just below 1088. A negative
// rate lifts the bit rate limit and gives the 1280 * 720 default, unlike 0.
TEST(CameraModes, BudgetByBitRateAndLog) {
  const struct {
    int kbps, pixels;
  } rows[] = {{5000, 921600}, {1088, 921600}, {1087, 589824}, {704, 589824}, {448, 331776},
              {320, 219648}, {192, 147456}, {0, 147456},   {-1, 921600}};
  for (const auto &r : rows) {
    camera_mode_selector_t s;
    camera_mode_selector_init(&s, r.kbps, false, "v4l2", "c", "i");
    EXPECT_EQ(s.max_image_size_pixels, r.pixels) << r.kbps;
    EXPECT_EQ(s.max_fps, 35u);
    EXPECT_TRUE(s.jpeg_allowed);
  }
  log_capture log(DEBUG_LEVEL_INFO);
  camera_mode_selector_t s;
  camera_mode_t named = mode(640, 480, 30);
  // A device's own format name is logged after a slash when it differs from the standard one.
  named.format_name = "yuvs";
  camera_mode_selector_init(&s, 2000, true, "v4l2", "c", "i");
  camera_mode_selector_update(&s, 0, &named);
  // Each entry takes 29 characters, so the line passes 100 at the fourth one (116) and is flushed
  // there. Forty updates run through this ten times, and the last check makes sure that no line
  // outgrew the buffer.
  for (int i = 1; i < 40; i++) camera_mode_selector_update(&s, i, &named);
  camera_mode_selector_done(&s);
  EXPECT_TRUE(log.has(" 0{ 640x480 @30 (YUYV/yuvs)} "));
  EXPECT_TRUE(log.has("Using max_image_size_pixels of 921600 due to bitrate 2000 kbps"));
  EXPECT_TRUE(log.has("Selecting capture capability  0{ 640x480 @30 (YUYV)}"));
  for (const std::string &l : log.take()) EXPECT_LT(l.size(), size_t{CAMERA_LINE_SIZE});
}

TEST(CameraTable, UsbIdsFromText) {
  const struct {
    const char *text;
    int result;
    uint32_t vid, pid;
  } rows[] = {
      {"UVC Camera VendorID_1133 ProductID_2093", 0, 1133, 2093},
      {"UVC Camera VendorID_1133 ProductID_2093 extra", 0, 1133, 2093},
      {"UVC Camera VendorID_x ProductID_2093", 1, 0, 0},
      {"UVC Camera VendorID_99999999999 ProductID_1", 1, 0, 0},
      {"0x14200000046d082d", 0, 0x046d, 0x082d},
      {"0x14200000046D082D", 1, 0, 0},
      {"0x14200000046d082", 1, 0, 0},
      {"0x14200000046d082d0", 1, 0, 0},
      {"1x14200000046d082d", 1, 0, 0},
      {"", 1, 0, 0},
  };
  for (const auto &r : rows) {
    // Starting from 7 shows that a failed parse really writes zero to both ids and does not just
    // leave them alone.
    uint32_t vid = 7, pid = 7;
    EXPECT_EQ(camera_guess_usb_vid_pid_from_string(r.text, &vid, &pid), r.result) << r.text;
    EXPECT_EQ(vid, r.vid) << r.text;
    EXPECT_EQ(pid, r.pid) << r.text;
  }
}

// The mode counts pin down the runs taken from the shared built-in list, which would change
// without notice if that list were edited. The guesses cover both paths, by bit rate alone and
// through the table.
TEST(CameraTable, EntriesAndGuesses) {
  const struct {
    uint32_t vid, pid;
    int modes;
  } rows[] = {{0x046d, 0x082d, 29}, {0x046d, 0x0821, 43}, {0x045e, 0x075d, 22},
              {0x045e, 0x0772, 22}, {0x05ac, 0x8501, 2},  {0x05ac, 0x8502, 13},
              {0x05ac, 0x8505, 5},  {0x05ac, 0x8507, 5},  {0x05ac, 0x8508, 13},
              {0x05ac, 0x8509, 8},  {0x05ac, 0x850a, 5},  {0x05ac, 0x850b, 8},
              {0x05ac, 0x8510, 9},  {0x05ac, 0x8511, 10}, {0x05ac, 0x1112, 8},
              {0x203a, 0xfff9, 4}};
  for (const auto &r : rows) {
    const camera_table_entry_t *e = nullptr;
    camera_table_get_entry_with_vid_pid(r.vid, r.pid, &e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode_count, r.modes) << std::hex << r.vid << ":" << r.pid;
  }
  // An unknown pair must leave the caller's pointer alone, and a marker address shows that better
  // than null would.
  const camera_table_entry_t marker{};
  const camera_table_entry_t *untouched = &marker;
  camera_table_get_entry_with_vid_pid(1, 2, &untouched);
  EXPECT_EQ(untouched, &marker);

  const struct {
    const char *id;
    int kbps;
    uint32_t w, h, fps;
  } guesses[] = {
      {"unknown", 500, 768, 432, 30},   {"unknown", 100, 512, 288, 15},
      {"unknown", 0, 1280, 720, 30},    {"unknown", 200, 512, 288, 30},
      {"unknown", 800, 1024, 576, 30},  {"unknown", 320, 624, 352, 30},
      {"unknown", 5000, 1280, 720, 30},
      // Known: the selector runs over the table's modes.
      {"UVC Camera VendorID_1133 ProductID_2093", 2000, 1280, 720, 30},
      {"0x00000000203afff9", 2000, 640, 480, 33},
  };
  for (const auto &g : guesses) {
    camera_mode_t m{};
    camera_mode_guess("cam", g.id, g.kbps, &m);
    EXPECT_EQ(m.width, g.w) << g.id << " " << g.kbps;
    EXPECT_EQ(m.height, g.h) << g.id << " " << g.kbps;
    EXPECT_EQ(m.fps, g.fps) << g.id << " " << g.kbps;
  }
}

// Sets the integrated flag but not the preferred one, so a row expecting a known good webcam to
// win depends on its name.
camera_device_t camera(const char *name, const char *id, camera_mode_t m, bool integrated) {
  camera_device_t c{};
  strcpy(c.name, name);
  strcpy(c.model, "model");
  strcpy(c.id, id);
  c.caps.mode = m;
  c.caps.integrated = integrated;
  return c;
}

// The rows show a larger mode winning, an external camera beating a built-in one in either
// position, 30 fps beating 25 and 15, and a camera with a 0x0 mode losing.
TEST(CameraList, PreferredAndDeviceSelection) {
  struct row {
    std::vector<camera_device_t> cameras;
    int preferred;
  } rows[] = {
      {{camera("A", "a", mode(640, 480, 30), false), camera("B", "b", mode(1280, 720, 30), false)},
       1},
      {{camera("A", "a", mode(1280, 720, 30), true), camera("B", "b", mode(320, 240, 30), false)},
       1},
      {{camera("A", "a", mode(320, 240, 30), false), camera("B", "b", mode(1280, 720, 30), true)},
       0},
      {{camera("A", "a", mode(640, 480, 15), false), camera("B", "b", mode(640, 480, 30), false),
        camera("C", "c", mode(640, 480, 25), false)},
       1},
      {{camera("A", "a", mode(640, 480, 30), false), camera("B", "b", mode(0, 0, 0), false)}, 0},
      // A known good webcam ends the choice, later ones are not looked at.
      {{camera("A", "a", mode(320, 240, 30), false),
        camera("Logitech C920", "b", mode(320, 240, 30), false),
        camera("C", "c", mode(1280, 720, 30), false)},
       1},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    camera_list_t list{};
    list.count = static_cast<int32_t>(rows[i].cameras.size());
    for (size_t k = 0; k < rows[i].cameras.size(); k++) list.cameras[k] = rows[i].cameras[k];
    // A stale value that no row expects, so the call has to overwrite it.
    list.preferred = 5;
    camera_list_set_preferred_device(&list);
    EXPECT_EQ(list.preferred, rows[i].preferred) << "row " << i;

    device_list_t out;
    // Filling the output with a non-zero pattern shows that count, current device and generation
    // are really written and not zero by chance.
    memset(&out, 0xAB, sizeof out);
    camera_list_to_device_selection(&list, &out);
    EXPECT_EQ(out.count, list.count);
    EXPECT_EQ(out.preferred_device, rows[i].preferred);
    EXPECT_EQ(out.current_device, 0);
    EXPECT_EQ(out.generation, 0u);
    EXPECT_STREQ(out.devices[0].name, "A");
    EXPECT_STREQ(out.devices[0].model, "model");
    EXPECT_STREQ(out.devices[0].id, "a");
  }
}

}  // namespace
