// Which device the media session chooses from a list and a saved selection.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "phone/media/phone_media_session.h"
#include "phone/common/model/model.h"
#include "phone/media/phone_media.h"

namespace {

device_list_t list_of(std::initializer_list<std::pair<const char *, const char *>> entries, int32_t preferred,
                      int32_t current = -1) {
  device_list_t l{};
  for (const auto &e : entries) {
    snprintf(l.devices[l.count].model, IO_DEVICE_TEXT_SIZE, "%s", e.first);
    snprintf(l.devices[l.count].id, IO_DEVICE_TEXT_SIZE, "%s", e.second);
    l.count++;
  }
  l.preferred_device = preferred;
  l.current_device = current;
  return l;
}

device_id_t saved(const char *model, const char *id) {
  device_id_t d{};
  snprintf(d.model, sizeof d.model, "%s", model);
  snprintf(d.id, sizeof d.id, "%s", id);
  return d;
}

TEST(MediaDevices, UniqueIdWinsThenModelIdThenThePreferredDevice) {
  struct row {
    const char *what;
    device_list_t list;
    device_id_t saved;
    int32_t chosen;
  } rows[] = {
      {"unique id after an earlier model match",
       list_of({{"usb", "usb-1"}, {"usb", "usb-2"}, {"jack", "jack-1"}}, 2), saved("usb", "usb-2"), 1},
      {"model id only", list_of({{"jack", "jack-1"}, {"usb", "usb-9"}}, 0), saved("usb", "usb-2"), 1},
      {"nothing saved matches", list_of({{"jack", "jack-1"}, {"usb", "usb-9"}}, 0), saved("hdmi", "h"), 0},
      {"nothing saved", list_of({{"jack", "jack-1"}, {"usb", "usb-9"}}, 1), saved("", ""), 1},
      {"empty list", list_of({}, 0), saved("usb", "usb-2"), -1},
  };
  for (const row &r : rows) EXPECT_EQ(phone_media_decide_device(&r.list, &r.saved, "MIC"), r.chosen) << r.what;
}

// A list that does not hold together (the camera list is built from the
// attached device's report) chooses nothing, and the core goes on.
TEST(MediaDevices, InconsistentListsChooseNothing) {
  device_list_t too_long = list_of({{"a", "1"}}, 0);
  too_long.count = IO_MAX_DEVICES + 1;
  struct row {
    const char *what;
    device_list_t list;
  } rows[] = {
      {"preferred past the end", list_of({{"a", "1"}}, 1)},
      {"preferred negative", list_of({{"a", "1"}, {"b", "2"}}, -1)},
      {"empty with a current device", list_of({}, 0, 0)},
      {"more devices than a list holds", too_long},
  };
  const device_id_t matching = saved("a", "1");
  for (const row &r : rows) EXPECT_EQ(phone_media_decide_device(&r.list, &matching, "SPK"), -1) << r.what;
}

// The state document shows the model's list: its change counter must move
// with every new list the audio layer or the video engine hands over, and
// an empty list has no device in use.
TEST(MediaDevices, TheModelsListCarriesCounterCurrentAndPreferred) {
  model_device_list_t model{};
  device_list_t two = list_of({{"usb", "usb-1"}, {"jack", "jack-1"}}, 1, 0);
  snprintf(two.devices[1].name, IO_DEVICE_TEXT_SIZE, "%s", "Jack");
  two.generation = 3;
  phone_media_copy_list_to_model(&two, &model);
  EXPECT_EQ(model.counter, 3);
  EXPECT_EQ(model.count, 2u);
  EXPECT_EQ(model.chosen, 0u);
  EXPECT_EQ(model.preferred, 1);
  EXPECT_STREQ(model.entries[1].name, "Jack");
  EXPECT_STREQ(model.entries[1].model_id, "jack");
  EXPECT_STREQ(model.entries[1].unique_id, "jack-1");
  device_list_t none = list_of({}, 0);
  none.generation = 4;
  phone_media_copy_list_to_model(&none, &model);
  EXPECT_EQ(model.counter, 4);
  EXPECT_EQ(model.count, 0u);
  EXPECT_EQ(static_cast<int32_t>(model.chosen), -1);
}

// The attached device may report its cameras before the session is made:
// its first, empty list chooses no camera, and a list of one then chooses it.
TEST(MediaDevices, CameraReportsBeforeTheSessionChooseSafely) {
  phone_media_camera_list list{};
  phone_media_update_cameras(&list);
  EXPECT_EQ(static_cast<int32_t>(model_get_phone()->cameras.chosen), -1);
  list.sequence = 1;
  list.count = 1;
  memcpy(list.descriptors[0] + IO_DEVICE_TEXT_SIZE, "usb", 4);
  phone_media_update_cameras(&list);
  EXPECT_EQ(model_get_phone()->cameras.chosen, 0u);
  EXPECT_EQ(model_get_phone()->cameras.count, 1u);
}

}  // namespace
