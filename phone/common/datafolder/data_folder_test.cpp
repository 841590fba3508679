#include "phone/common/datafolder/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "datafolder.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_RUNTIME_DIR");
    data_folder_set_base("Quorvane");
  }
  void TearDown() override {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
  }
  static mode_t mode_of(const std::string &p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  fs::path root;
};

TEST_F(DataFolder, PathsFollowTheEnvironment) {
  struct Case {
    const char *xdg, *home, *base, *name, *want;
  } cases[] = {
      {"/d", "/h", "Quorvane", "settings.dat", "/d/Quorvane/Quorvane/settings.dat"},
      {"/d//", "/h", "Quorvane", "Logs", "/d/Quorvane/Quorvane/Logs"},
      {nullptr, "/h", "Quorvane", "boot_hint.dat", "/h/.local/share/Quorvane/Quorvane/boot_hint.dat"},
      {"relative", "/h/", "Quorvane", "", "/h/.local/share/Quorvane/Quorvane"},
      {"", "/", "Quorvane", nullptr, "/.local/share/Quorvane/Quorvane"},
      {"/d", "/h", "", "settings.dat", "/d/Quorvane/settings.dat"},
      {"/d", "/h", "", "", "/d/Quorvane"},
  };
  for (const Case &c : cases) {
    if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1); else unsetenv("XDG_DATA_HOME");
    setenv("HOME", c.home, 1);
    data_folder_set_base(c.base);
    char out[256];
    ASSERT_EQ(data_folder_path(out, sizeof out, c.name), ERROR_SUCCESS) << c.want;
    EXPECT_STREQ(out, c.want);
  }
}

TEST_F(DataFolder, FirmwareFoldersAndOverflow) {
  setenv("XDG_DATA_HOME", "/d", 1);
  char out[64];
  ASSERT_EQ(data_folder_firmware(out, sizeof out, false, 1), ERROR_SUCCESS);
  EXPECT_STREQ(out, "/d/Quorvane/Quorvane/FirmwareChunk1");
  ASSERT_EQ(data_folder_firmware(out, sizeof out, true, 0), ERROR_SUCCESS);
  EXPECT_STREQ(out, "/d/Quorvane/Quorvane/RecoveryChunk0");

  char small[20];
  EXPECT_EQ(data_folder_path(small, sizeof small, "settings.dat"), ERROR_OVERFLOW);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(data_folder_home(small, 12), ERROR_OVERFLOW);
}

TEST_F(DataFolder, MakedirsCreatesPrivateFolders) {
  std::string dir = (root / "a/b/c").string();
  ASSERT_EQ(data_folder_makedirs(dir.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(mode_of((root / "a").string()), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(data_folder_makedirs(dir.c_str()), ERROR_SUCCESS);  // again: nothing to do

  FILE *f = fopen((root / "file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(data_folder_makedirs((root / "file/sub").c_str()), ERROR_IO);
}

TEST_F(DataFolder, RuntimeFolderIsPrivateAndOurs) {
  char out[512];
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  ASSERT_EQ(data_folder_runtime(out, sizeof out), ERROR_SUCCESS);
  EXPECT_EQ(std::string(out), (root / "quorvane").string());
  EXPECT_EQ(mode_of(out), 0700u);
  ASSERT_EQ(data_folder_runtime(out, sizeof out), ERROR_SUCCESS);  // exists already

  // Without XDG_RUNTIME_DIR: a folder of our own under TMPDIR.
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", root.c_str(), 1);
  ASSERT_EQ(data_folder_runtime(out, sizeof out), ERROR_SUCCESS);
  std::string own = (root / ("quorvane-" + std::to_string(geteuid()))).string();
  EXPECT_EQ(std::string(out), own);

  // A folder others may enter, or a symbolic link planted in its place, is refused.
  chmod(own.c_str(), 0755);
  EXPECT_EQ(data_folder_runtime(out, sizeof out), ERROR_NOT_ALLOWED);
  EXPECT_STREQ(out, "");
  fs::remove(own);
  fs::create_directory(root / "elsewhere");
  chmod((root / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root / "elsewhere", own);
  EXPECT_EQ(data_folder_runtime(out, sizeof out), ERROR_NOT_ALLOWED);
}

}  // namespace
