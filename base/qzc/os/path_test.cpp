/*
 * Checks path editing on plain values first, then the folder functions on a real temporary
 * directory. Helpers convert between UTF-8 and paths so that expected results can be written as
 * ordinary strings. Length cases sit right at the 1024-character limit, terminator included. The
 * folder tests go on to cover the temporary and private folder lookups, which are driven by
 * environment variables.
 */
#include "base/qzc/os/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/qzc/os/os_tmpdir.h"
#include "base/qzc/wc/qz_wcs.h"
#include "tests/support/temp_dir.h"

namespace {

std::string str(const path &p) {
  char buf[4096];
  return path_cstr(&p, buf, sizeof buf);
}

// Only for text that is valid and fits; anything else fails the calling test.
path make(const char *utf8) {
  path p;
  EXPECT_EQ(path_init_cstr(&p, utf8), ERROR_SUCCESS);
  return p;
}

// Widens byte by byte, so it is right for ASCII only.
std::u32string wide(const char *ascii) { return std::u32string(ascii, ascii + strlen(ascii)); }

// Each row gives a start path, a name to append, and the expected results of append, strip and
// basename, each run on its own fresh copy of the start. Rows with trailing separators check that
// "a//" acts like "a", and rooted rows check that strip returns false on reaching the root.
TEST(Path, AppendStripBasename) {
  struct {
    const char *start, *name, *appended, *stripped;
    bool strip_result;
    const char *basename;
  } cases[] = {
      {"a/", "b", "a/b", "", true, "a"},
      {"/", "b", "/b", "", false, ""},
      {"", "b", "b", "", false, ""},
      {"a/b/", "c", "a/b/c", "a", true, "b"},
      {"a//", "c", "a/c", "", true, "a"},
      {"/a", "x", "/a/x", "", false, "a"},
      {"a/bc/", "d", "a/bc/d", "a", true, "bc"},
      {"/abc", "é", "/abc/é", "", false, "abc"},
      {"abc", "d", "abc/d", "", true, "abc"},
      {"/x/y", "z", "/x/y/z", "/x", true, "y"},
  };
  for (const auto &c : cases) {
    path p = make(c.start);
    EXPECT_EQ(path_append_c(&p, c.name), ERROR_SUCCESS);
    EXPECT_EQ(str(p), c.appended) << c.start;
    path s = make(c.start);
    EXPECT_EQ(path_strip(&s), c.strip_result) << c.start;
    EXPECT_EQ(str(s), c.stripped) << c.start;
    qz_wchar base[8];
    path b = make(c.start);
    path_basename(&b, base, 8);
    char mb[32];
    qz_wcstombs(mb, base, sizeof mb);
    EXPECT_STREQ(mb, c.basename) << c.start;
  }
  path p = make("/long/name");
  qz_wchar out[3] = {7, 7, 7};
  // "name" has four characters and the output three slots, so "nam" fills it completely.
  path_basename(&p, out, 3);
  EXPECT_EQ(out[2], (qz_wchar)'m');  // no room for the terminator
  EXPECT_TRUE(path_is_abs(&p));
  EXPECT_FALSE(path_empty(&p));
  path q;
  path_init_clone(&q, &p);
  EXPECT_TRUE(paths_equal(&p, &q));
  // These two bytes are an overlong encoding of '/', which UTF-8 forbids. Accepting them would
  // slip in a separator, so the append must fail and leave the path as it was.
  EXPECT_EQ(path_append_c(&p, "\xC0\xAF"), ERROR_SYNTAX);
  EXPECT_TRUE(paths_equal(&p, &q));
}

TEST(Path, LengthLimit) {
  // 1020 characters, a separator and "ab" make 1023, which with the terminator fills the array
  // exactly.
  std::u32string text(1020, U'x');
  path p;
  ASSERT_EQ(path_init(&p, (const qz_wchar *)text.c_str()), ERROR_SUCCESS);
  auto name = wide("ab");
  EXPECT_EQ(path_append(&p, (const qz_wchar *)name.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(qz_wcslen(path_get(&p)), 1023u);

  // One character more brings the joined length to 1024, leaving no room for the terminator.
  text.push_back(U'x');
  ASSERT_EQ(path_init(&p, (const qz_wchar *)text.c_str()), ERROR_SUCCESS);
  path before;
  path_init_clone(&before, &p);
  EXPECT_EQ(path_append(&p, (const qz_wchar *)name.c_str()), ERROR_OUT_OF_MEMORY);
  EXPECT_TRUE(paths_equal(&p, &before));
  // Without a separator the same name still fits, 1021 + 2 = 1023; the second raw append would
  // need 1025 characters.
  EXPECT_EQ(path_append_raw(&p, (const qz_wchar *)name.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(path_append_raw(&p, (const qz_wchar *)name.c_str()), ERROR_OUT_OF_MEMORY);

  std::string long_text(2000, 'y');
  // Unlike append, initialising keeps the part that fits and reports the cut.
  EXPECT_EQ(path_init_cstr(&p, long_text.c_str()), ERROR_TRUNCATED);
  EXPECT_EQ(qz_wcslen(path_get(&p)), 1023u);
}

class PathFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
  }
  temp_dir tmp_{"qz_path_"};
  std::string dir_;
};

TEST_F(PathFiles, MakedirsCreatesPrivateFolders) {
  path p = make(dir_.c_str());
  EXPECT_TRUE(path_dir_exists(&p));
  EXPECT_EQ(path_makedirs(&p), ERROR_ALREADY_EXISTS);
  // Three missing levels and a trailing separator, so the recursion has to create each parent
  // before its child.
  ASSERT_EQ(path_append_c(&p, "a/b/c/"), ERROR_SUCCESS);
  EXPECT_FALSE(path_exists(&p));
  EXPECT_EQ(path_makedirs(&p), ERROR_SUCCESS);
  EXPECT_TRUE(path_dir_exists(&p));
  for (const char *sub : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ + sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  path f = make((dir_ + "/f").c_str());
  EXPECT_EQ(path_chmod(&f, 0600), ERROR_NOT_FOUND);
  FILE *file = fopen((dir_ + "/f").c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);
  EXPECT_EQ(path_chmod(&f, 0600), ERROR_SUCCESS);
  EXPECT_TRUE(path_exists(&f));
  EXPECT_FALSE(path_dir_exists(&f));
  // The parent exists but is a regular file, so mkdir fails with ENOTDIR, which has no error code
  // of its own.
  path under_file = make((dir_ + "/f/x").c_str());
  EXPECT_EQ(path_makedirs(&under_file), ERROR_UNKNOWN);
}

TEST_F(PathFiles, TemporaryAndPrivateFolders) {
  setenv("TMPDIR", dir_.c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  qz_wchar w[1024];
  os_get_tmp_dirpath(w, 1024);
  char mb[4096];
  qz_wcstombs(mb, w, sizeof mb);
  EXPECT_EQ(std::string(mb), dir_);

  // The runtime folder has to exist beforehand, because the lookup creates just the last level.
  ASSERT_EQ(mkdir((dir_ + "/q").c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", (dir_ + "/q").c_str(), 1);
  ASSERT_EQ(os_get_private_dirpath(w, 1024), ERROR_SUCCESS);
  qz_wcstombs(mb, w, sizeof mb);
  EXPECT_EQ(std::string(mb), dir_ + "/q/quorvane");
  struct stat st;
  ASSERT_EQ(stat(mb, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(mb, 0755);  // a folder others can enter is refused
  EXPECT_EQ(os_get_private_dirpath(w, 1024), ERROR_NOT_ALLOWED);
  // Removed so that the link can take the same name. It leads to a real folder, so only a check
  // that does not follow links can refuse it.
  rmdir(mb);
  ASSERT_EQ(symlink(dir_.c_str(), mb), 0);  // and so is a link planted in its place
  EXPECT_EQ(os_get_private_dirpath(w, 1024), ERROR_NOT_ALLOWED);
  unlink(mb);

  // Without the runtime variable the folder falls under TMPDIR, with the user id in its name to
  // keep users apart.
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_EQ(os_get_private_dirpath(w, 1024), ERROR_SUCCESS);
  qz_wcstombs(mb, w, sizeof mb);
  EXPECT_EQ(std::string(mb), dir_ + "/quorvane-" + std::to_string(getuid()));
  rmdir(mb);
}

TEST(Path, ExecutablePath) {
  path p;
  path_init_exe_filepath(&p);
  EXPECT_TRUE(path_is_abs(&p));
  // Looking the path up on disk shows that it was neither cut nor garbled in conversion.
  EXPECT_TRUE(path_exists(&p));
}

}  // namespace
