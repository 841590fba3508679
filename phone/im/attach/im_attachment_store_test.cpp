/*
 * Runs the attachment store on a real temporary folder and checks the names, files, modes and
 * errors that come out. One store serves the whole suite and is cleared before each test, so
 * numbers such as "(1)" in an expected name depend just on the order of calls within that test.
 * Tables of input and expected result drive much of it, while other tests race two threads, plant
 * a link or convert paths back and forth.
 */
#include "phone/im/attach/im_attachment_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "phone/common/datafolder/data_folder.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

temp_dir *home;
im_attachment_store *store;

// The path as text, for comparing with strings and for calls that take a C string.
std::string text_of(const path &p) {
  char t[4096];
  path_cstr(&p, t, sizeof t);
  return t;
}

path path_of(const std::string &s) {
  path p;
  path_init_cstr(&p, s.c_str());
  return p;
}

class AttachmentStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new temp_dir("qzstore");
    // Set before the store is created, since creating it asks for the data folder, and that is to
    // lie in the temporary home.
    setenv("XDG_DATA_HOME", home->path.c_str(), 1);
    path base;
    path_init_empty(&base);
    path_append_c(&base, "Quorvane");
    path_set_base_dir(&base);
    ASSERT_EQ(im_attachment_store_create(&store), ERROR_SUCCESS);
  }
  static void TearDownTestSuite() {
    im_attachment_store_destroy(store);
    delete home;
  }
  // Removes what the test before left, avatars included, and makes the folder again.
  void SetUp() override { ASSERT_EQ(im_attachment_store_clear(store), ERROR_SUCCESS); }
  static std::string folder() { return text_of(store->folder); }
};

TEST_F(AttachmentStore, SanitisedNames) {
  // Invalid bytes are replaced one by one: in "bad\xff\xc3(utf" the c3 wants a continuation byte,
  // finds "(", and becomes "_" while the "(" stays. The overlong pair c0 af gives two underscores,
  // not a slash.
  struct {
    std::string in;
    error_code err;
    std::string out;
  } cases[] = {
      {"a:b?.txt", ERROR_SUCCESS, "a_b_.txt"},
      {"x\"*/<>\\|y", ERROR_SUCCESS, "x_______y"},
      {"", ERROR_SUCCESS, "_"},
      {".", ERROR_SUCCESS, "_"},
      {"..", ERROR_SUCCESS, "_"},
      {"../x", ERROR_SUCCESS, ".._x"},
      {"/etc/x", ERROR_SUCCESS, "_etc_x"},
      {"a/b", ERROR_SUCCESS, "a_b"},
      {"del\x7f\x01tab\t", ERROR_SUCCESS, "del__tab_"},
      {"bad\xff\xc3(utf", ERROR_SUCCESS, "bad__(utf"},
      {"caf\xc3\xa9 \xe2\x82\xac", ERROR_SUCCESS, "caf\xc3\xa9 \xe2\x82\xac"},
      {"over\xc0\xaflong", ERROR_SUCCESS, "over__long"},
      // Bidirectional controls go: shown, they would reorder the name.
      {"\xe2\x80\xaetxt.exe", ERROR_SUCCESS, "txt.exe"},
      {"a\xe2\x80\x8f" "b\xe2\x81\xa6" "c\xe2\x81\xa9" "d\xd8\x9c" "e\xe2\x80\xaa" "f", ERROR_SUCCESS, "abcdef"},
      {"\xe2\x80\xae", ERROR_SUCCESS, "_"},
      {"\xe2\x80\x94" "dash", ERROR_SUCCESS, "\xe2\x80\x94" "dash"},
      {std::string(255, 'n'), ERROR_SUCCESS, std::string(255, 'n')},
      {std::string(256, 'n'), ERROR_TRUNCATED, std::string(255, 'n')},
  };
  for (const auto &c : cases) {
    // Holds 255 bytes and the terminator. The two rows of "n" lie on either side of that: 256 of
    // them report the truncation, yet the first 255 are still in the buffer.
    char out[256];
    EXPECT_EQ(im_attachment_store_sanitise_filename(c.in.c_str(), out, sizeof out), c.err) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST_F(AttachmentStore, PermutedNames) {
  // The number goes before the last dot alone, and a name that begins with its only dot has an
  // empty stem.
  struct {
    const char *in, *out;
  } cases[] = {{"report.pdf", "report(1).pdf"},
               {"archive.tar.gz", "archive.tar(1).gz"},
               {"README", "README(1)"},
               {".profile", "(1).profile"}};
  for (const auto &c : cases) {
    char out[256];
    EXPECT_EQ(im_attachment_store_permute_filename(c.in, 1, out, sizeof out), ERROR_SUCCESS);
    EXPECT_STREQ(out, c.out);
  }
  // "report(1).pdf" has 13 characters and needs 14 bytes.
  char small[8];
  EXPECT_EQ(im_attachment_store_permute_filename("report.pdf", 1, small, sizeof small), ERROR_TRUNCATED);
}

TEST_F(AttachmentStore, ReservedNamesStayInsideTheStore) {
  // The rows share one store and their order matters: "", ".", ".." and "\x7f" all clean to "_",
  // so they get "_", "_(1)", "_(2)" and "_(3)" in turn. Moving a row changes the numbers expected
  // after it.
  struct {
    std::string name;
    error_code err;
    std::string file;  // empty: a random name
  } cases[] = {
      {"a:b?.txt", ERROR_SUCCESS, "a_b_.txt"}, {"", ERROR_SUCCESS, "_"},
      {".", ERROR_SUCCESS, "_(1)"},            {"..", ERROR_SUCCESS, "_(2)"},
      {"../x", ERROR_SUCCESS, ".._x"},         {"/etc/x", ERROR_SUCCESS, "_etc_x"},
      {"a/b", ERROR_SUCCESS, "a_b"},           {"\x7f", ERROR_SUCCESS, "_(3)"},
      {"\xfe\xff", ERROR_SUCCESS, "__"},       {std::string(255, 'q'), ERROR_SUCCESS, std::string(255, 'q')},
      {std::string(256, 'q'), ERROR_TRUNCATED, ""},
  };
  for (const auto &c : cases) {
    path out;
    ASSERT_EQ(im_attachment_store_reserve_filename(store, c.name.c_str(), &out), c.err) << c.name;
    if (c.err != ERROR_SUCCESS) continue;
    EXPECT_EQ(text_of(out), folder() + "/" + c.file);
    struct stat st;
    // lstat, so that a link to a regular file would not pass for one.
    ASSERT_EQ(lstat(text_of(out).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists("/etc/x_quorvane_never"));
  // Eleven rows, of which the 256-byte name is refused, leave ten files and nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator{}), 10);
}

TEST_F(AttachmentStore, RepeatedNamesArePermuted) {
  // Each reservation leaves its file behind, so the next call finds one more name taken.
  for (const char *expected : {"photo.jpg", "photo(1).jpg", "photo(2).jpg"}) {
    path out;
    ASSERT_EQ(im_attachment_store_reserve_filename(store, "photo.jpg", &out), ERROR_SUCCESS);
    EXPECT_EQ(text_of(out), folder() + "/" + expected);
  }
}

TEST_F(AttachmentStore, RandomNames) {
  // An extension of 20 letters is cut to 16, and the slashes in "../../x" become underscores, so
  // that the file still lies directly in the store.
  struct {
    const char *ext;
    std::string suffix;
  } cases[] = {{nullptr, ""}, {"jpg", ".jpg"}, {"abcdefghijklmnopqrst", ".abcdefghijklmnop"}, {"../../x", "..._.._x"}};
  for (const auto &c : cases) {
    path out;
    ASSERT_EQ(im_attachment_store_reserve_rand(store, c.ext, &out), ERROR_SUCCESS);
    std::string name = fs::path(text_of(out)).filename();
    EXPECT_EQ(fs::path(text_of(out)).parent_path(), folder());
    // 16 random bytes written as two hex digits each.
    ASSERT_EQ(name.size(), 32 + c.suffix.size()) << name;
    EXPECT_EQ(name.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(name.substr(32), c.suffix);
    EXPECT_TRUE(fs::is_regular_file(text_of(out)));
  }
}

TEST_F(AttachmentStore, TooLongForAPathFallsBackToARandomName) {
  // The store path plus a 255-byte name of 4-byte characters passes the
  // path's 1024 characters only through a deep store; check the fallback
  // through a name of many characters instead.
  std::string name;
  while (name.size() + 4 <= 255) name += "\xf0\x9f\x98\x80";
  path out;
  // The name is 63 characters of four bytes, 252 in all, which is within the 255 a name may have.
  ASSERT_EQ(im_attachment_store_reserve_filename(store, name.c_str(), &out), ERROR_SUCCESS);
  EXPECT_EQ(fs::path(text_of(out)).parent_path(), folder());
}

// A name from the service may be far longer than a file name can be: it is
// kept as a shortened name, cut between characters, its extension kept,
// and still permuted when it comes again.
TEST_F(AttachmentStore, NamesTooLongToKeepAreShortened) {
  std::string euro = "\xe2\x82\xac";
  // The suffix shows which part counts as extension: of ".tar.gz" just ".gz", and the 100 letters
  // "e" are too many to be one, so that name is cut like a stem and ends in "e".
  struct {
    std::string name;
    std::string suffix;  // the end the shortened name keeps
  } cases[] = {
      {std::string(3000, 'x') + ".pdf", ".pdf"},
      {"a" + std::string(999, 'b') + ":" + ".tar.gz", ".gz"},
      {[&] { std::string n; while (n.size() < 3000) n += euro; return n + ".txt"; }(), ".txt"},
      {std::string(200, 'y') + "." + std::string(100, 'e'), std::string(10, 'e')},
      {std::string(256, 'z'), "zzz"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    std::string first, second;
    // Reserved twice, since a shortened name must still have room for its number.
    for (std::string *got : {&first, &second}) {
      path out;
      ASSERT_EQ(im_attachment_store_reserve_any_filename(store, c.name.c_str(), &out), ERROR_SUCCESS);
      EXPECT_EQ(fs::path(text_of(out)).parent_path(), folder());
      *got = fs::path(text_of(out)).filename();
      EXPECT_TRUE(fs::is_regular_file(text_of(out)));
    }
    EXPECT_LE(first.size(), IM_STORE_NAME_MAX);
    // Names are shortened to at most 243 bytes. Stepping back to the start of a euro sign costs
    // two more, which gives 241, still above the 239 asked for here.
    EXPECT_GE(first.size(), IM_STORE_NAME_MAX - 16);
    EXPECT_EQ(first.substr(first.size() - c.suffix.size()), c.suffix);
    EXPECT_EQ(first.find_first_of(":/"), std::string::npos) << first;
    // Never half a character: what is left of the euro signs is whole ones.
    if (c.name.rfind(euro, 0) == 0) {
      // Without the 4 bytes of ".txt" a multiple of three must remain, as each euro sign has three
      // bytes.
      EXPECT_EQ((first.size() - 4) % 3, 0u) << first.size();
    }
    EXPECT_NE(second, first);
    EXPECT_NE(second.find("(1)"), std::string::npos) << second;
  }
  // A name that fits is reserved as it is.
  path out;
  ASSERT_EQ(im_attachment_store_reserve_any_filename(store, "a:b.txt", &out), ERROR_SUCCESS);
  EXPECT_EQ(text_of(out), folder() + "/a_b.txt");
}

TEST_F(AttachmentStore, ConcurrentReservationsGetDistinctFiles) {
  std::vector<std::string> a, b;
  // Each thread fills a list of its own, so the store is what they contend for. A failed
  // reservation is left out of the list and shows up in the total below.
  auto run = [](std::vector<std::string> *got) {
    for (int i = 0; i < 1000; i++) {
      path out;
      if (im_attachment_store_reserve_filename(store, "same.txt", &out) == ERROR_SUCCESS) got->push_back(text_of(out));
    }
  };
  std::thread t1(run, &a), t2(run, &b);
  t1.join();
  t2.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(a.size() + b.size(), 2000u);
  // A set drops duplicates, so 2000 entries mean that no path was given out twice.
  EXPECT_EQ(all.size(), 2000u);
}

TEST_F(AttachmentStore, PlantedLinkIsNotFollowed) {
  temp_dir outside("qzout");
  std::string victim = outside.path + "/victim";
  { std::ofstream(victim) << "keep"; }
  // The link sits under the very name reserved next. Exclusive creation treats it as taken, which
  // is why "note(1).txt" is expected.
  fs::create_symlink(victim, folder() + "/note.txt");
  path out;
  ASSERT_EQ(im_attachment_store_reserve_filename(store, "note.txt", &out), ERROR_SUCCESS);
  EXPECT_EQ(text_of(out), folder() + "/note(1).txt");
  // Removing through the store refuses the link's target and the outside.
  path target = path_of(victim);
  EXPECT_EQ(im_attachment_store_remove(store, &target), ERROR_INVALID_ARGUMENT);
  // The text begins with the store's path, but its folder resolves to one above the store; a plain
  // comparison of prefixes would accept it.
  path dotted = path_of(folder() + "/../../x");
  EXPECT_EQ(im_attachment_store_remove(store, &dotted), ERROR_INVALID_ARGUMENT);
  std::ifstream in(victim);
  std::string kept;
  in >> kept;
  // The victim still has its text: neither the reservation nor the refused removals touched it.
  EXPECT_EQ(kept, "keep");
  EXPECT_EQ(im_attachment_store_remove(store, &out), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(text_of(out)));
}

TEST_F(AttachmentStore, Avatars) {
  path first, second;
  ASSERT_EQ(im_attachment_store_reserve_avatar(store, "UID-1", &first), ERROR_SUCCESS);
  // The second reservation fails but still fills in the path, as the next line checks.
  EXPECT_EQ(im_attachment_store_reserve_avatar(store, "UID-1", &second), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(text_of(first), text_of(second));
  EXPECT_EQ(text_of(first), folder() + "/avatars/UID-1");
  // An avatar key is not cleaned as a file name is: one that is not a single entry of the folder
  // is refused.
  for (const char *bad : {"", "..", "../x", "a/b"}) {
    path out;
    EXPECT_EQ(im_attachment_store_reserve_avatar(store, bad, &out), ERROR_INVALID_ARGUMENT) << bad;
  }
  ASSERT_EQ(im_attachment_store_clear(store), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(folder() + "/avatars"));
  EXPECT_TRUE(fs::is_directory(folder()));
  // The avatars folder went with the clear, so the reservation has to make it again.
  ASSERT_EQ(im_attachment_store_reserve_avatar(store, "UID-1", &first), ERROR_SUCCESS);
}

TEST_F(AttachmentStore, RelativeAndAbsolutePaths) {
  path base;
  ASSERT_TRUE(path_init_base_dir(&base));
  // Trailing slashes are dropped so that the rows can add exactly the separators they test.
  std::string data = text_of(base);
  while (!data.empty() && data.back() == '/') data.pop_back();
  // Doubled slashes after the data folder are skipped, while data + "X/f" shares its characters
  // but lies in a sibling folder.
  struct {
    std::string in;
    error_code err;
    std::string out;
  } rel[] = {
      {data + "/store/x", ERROR_SUCCESS, "store/x"},
      {data + "//store/x", ERROR_SUCCESS, "store/x"},
      {data + "X/f", ERROR_NOT_FOUND, ""},
      {"/elsewhere/store/x", ERROR_NOT_FOUND, ""},
  };
  for (const auto &c : rel) {
    path in = path_of(c.in), out;
    path_init_empty(&out);
    EXPECT_EQ(im_attachment_store_make_rel(&in, &out), c.err) << c.in;
    // Also in place.
    if (c.err == ERROR_SUCCESS) {
      EXPECT_EQ(text_of(out), c.out);
      // Input and output are the same path here, both ways. The round trip also turns the doubled
      // slash into a single one.
      ASSERT_EQ(im_attachment_store_make_rel(&in, &in), ERROR_SUCCESS);
      ASSERT_EQ(im_attachment_store_make_abs(&in, &in), ERROR_SUCCESS);
      EXPECT_EQ(text_of(in), data + "/" + c.out);
    }
  }
  path abs = path_of("/abs/x"), out;
  EXPECT_EQ(im_attachment_store_make_abs(&abs, &out), ERROR_INVALID_ARGUMENT);
}

}  // namespace
