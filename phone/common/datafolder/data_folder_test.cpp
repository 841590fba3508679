#include "phone/common/datafolder/data_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string text_of(const path &p) {
  char buffer[4096];
  return path_cstr(&p, buffer, sizeof buffer);
}

TEST(DataFolder, HomeFollowsTheEnvironment) {
  struct Case {
    const char *xdg, *home, *want;
  } cases[] = {
      {"/d", "/h", "/d/Quorvane/"},
      {"/d//", "/h", "/d/Quorvane/"},
      {nullptr, "/h", "/h/.local/share/Quorvane/"},
      {"relative", "/h/", "/h/.local/share/Quorvane/"},
      {"", "/", "/.local/share/Quorvane/"},
      {"/", "/h", "/Quorvane/"},
  };
  for (const Case &c : cases) {
    if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1); else unsetenv("XDG_DATA_HOME");
    setenv("HOME", c.home, 1);
    char out[256];
    ASSERT_EQ(data_folder_home_text(out, sizeof out), ERROR_SUCCESS) << c.want;
    EXPECT_STREQ(out, c.want);
  }
  char small[8];
  EXPECT_EQ(data_folder_home_text(small, sizeof small), ERROR_OVERFLOW);
  EXPECT_STREQ(small, "");
}

TEST(DataFolder, FixedNamesInsideTheDataFolder) {
  setenv("XDG_DATA_HOME", "/d", 1);
  path p;
  // Before the base name is set, paths lack its element.
  ASSERT_TRUE(path_init_settings(&p));
  EXPECT_EQ(text_of(p), "/d/Quorvane/settings.dat");

  path base;
  path_init_cstr(&base, "Quorvane");
  path_set_base_dir(&base);
  // The home folder is kept from the first use on.
  setenv("XDG_DATA_HOME", "/elsewhere", 1);
  struct Case {
    bool (*init)(path *);
    const char *want;
  } cases[] = {
      {path_init_base_dir, "/d/Quorvane/Quorvane"},
      {path_init_crash_dumps, "/d/Quorvane/Quorvane"},
      {path_init_logs, "/d/Quorvane/Quorvane/Logs"},
      {path_init_settings, "/d/Quorvane/Quorvane/settings.dat"},
      {path_init_boot_hint, "/d/Quorvane/Quorvane/boot_hint.dat"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(c.init(&p));
    EXPECT_EQ(text_of(p), c.want);
  }
  ASSERT_TRUE(path_init_firmware(&p, false, 1));
  EXPECT_EQ(text_of(p), "/d/Quorvane/Quorvane/FirmwareChunk1");
  ASSERT_TRUE(path_init_firmware(&p, true, 0));
  EXPECT_EQ(text_of(p), "/d/Quorvane/Quorvane/RecoveryChunk0");
  os_get_home_dir(&p);
  EXPECT_EQ(text_of(p), "/d/Quorvane/");
}

}  // namespace
