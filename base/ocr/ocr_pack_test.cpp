/*
 * Exercises the packing of crash reports in throwaway folders: which files enter a dump archive,
 * which are deleted afterwards and what remains when packing fails. The tests write small input
 * files, call the packing code, then judge it by what the folder holds and by reading archives
 * back with Python's zipfile, a reader independent of the packer. Lower-level pieces, the file
 * list and the name patterns, are also called directly. The full-disk case works in a forked child
 * that reports through its exit status.
 */
#include "base/ocr/ocr_pack.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/ocr/hollin_ocr.h"
#include "base/ocr/ocr_files.h"
#include "base/qzc/os/path.h"
#include "tests/support/python_oracle.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the data is written out before the
// next line runs. An existing file is overwritten.
void spill(const std::string &path, const std::string &data) { std::ofstream(path, std::ios::binary) << data; }

std::vector<std::string> archives_in(const std::string &folder) {
  std::vector<std::string> found;
  // Directory order is unspecified, so callers use the first element only after checking that
  // there is exactly one.
  for (const auto &e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("dump-", 0) == 0) found.push_back(e.path().string());
  return found;
}

// Entry names, one a line, then the metadata's keys, then its platform.
std::string entries_of(const std::string &archive) {
  // Only the middle names are sorted, so the order in which the logs were added does not matter,
  // while the first entry and the last two are compared in their real places.
  return python_output(R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
print(' '.join(names[:1] + sorted(names[1:-2]) + names[-2:]))
lines = z.read('metadata.txt').decode().splitlines()
print(' '.join(l.split(':')[0] for l in lines))
print(dict(l.split(': ', 1) for l in lines)['platform'])
)",
                       {archive});
}

TEST(OcrPack, PacksTriggersWithLogsAndDeletesOnlyTriggers) {
  temp_dir dir;
  EXPECT_FALSE(ocr_pack_reports(dir.path.c_str(), nullptr));  // nothing to report
  EXPECT_TRUE(archives_in(dir.path).empty());

  fs::create_directories(dir.path + "/Logs");
  spill(dir.path + "/ocr_reason.txt", "UI crash\n");
  spill(dir.path + "/Logs/phone_log.txt", "current\n");
  spill(dir.path + "/Logs/phone_log.1", "rotated\n");
  spill(dir.path + "/Logs/other.txt", "not ours\n");
  spill(dir.path + "/launcher.dat", "launcher");
  // Lies right beside launcher.dat, yet must be missing from the exact entry list compared below.
  spill(dir.path + "/settings.dat", "token and pin");
  // Echo-control dumps hold voices: never packed, wherever they lie.
  fs::create_directories(dir.path + "/EchoDumps");
  for (const char *dump : {"/EchoDumps/econ-webrtc-mic.wav", "/econ-webrtc-spk.wav", "/Logs/econ-webrtc-out.wav"})
    spill(dir.path + dump, "RIFF");
  path folder;
  ASSERT_EQ(path_init_cstr(&folder, dir.path.c_str()), ERROR_SUCCESS);
  hollin_ocr_set_folder(&folder);
  EXPECT_TRUE(hollin_ocr_zip_dump_files());
  auto archives = archives_in(dir.path);
  ASSERT_EQ(archives.size(), 1u);
  // Logs and memory: the user's alone.
  EXPECT_EQ(fs::status(archives[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries_of(archives[0]),
            "ocr_reason.txt phone_log.1 phone_log.txt launcher.dat metadata.txt\n"
            "operating_system system_user fqdn product platform\nLinux\n");
  EXPECT_FALSE(fs::exists(dir.path + "/ocr_reason.txt"));
  EXPECT_TRUE(fs::exists(dir.path + "/Logs/phone_log.txt"));
  EXPECT_TRUE(fs::exists(dir.path + "/launcher.dat"));

  // A second report in the same second gets its own name.
  hollin_startup_failure();
  std::ifstream reason(dir.path + "/ocr_reason.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reason), {}), "Startup failure.\n");
  char first[1100], second[1100];
  ASSERT_TRUE(ocr_archive_path(dir.path.c_str(), first, sizeof first));
  // The empty file occupies the first name, so the next call has to come up with another.
  spill(first, "");
  ASSERT_TRUE(ocr_archive_path(dir.path.c_str(), second, sizeof second));
  EXPECT_NE(std::string(first), std::string(second));
  EXPECT_TRUE(ocr_pack_reports(dir.path.c_str(), nullptr));
  // At least three: the archive of the first packing, the empty file made above and the archive
  // just packed.
  EXPECT_GE(archives_in(dir.path).size(), 3u);
}

TEST(OcrPack, ListLimitsAndFailedPacking) {
  temp_dir dir;
  for (int i = 0; i < 200; i++) spill(dir.path + "/crash" + std::to_string(i) + ".dmp", "MDMP");
  spill(dir.path + "/crash.dmp.txt", "not a dump");
  EXPECT_TRUE(ocr_pack_reports(dir.path.c_str(), nullptr));
  int left = 0;
  // The extension is only the last suffix, so crash.dmp.txt counts as .txt and stays out of the
  // sum.
  for (const auto &e : fs::directory_iterator(dir.path)) left += e.path().extension() == ".dmp";
  EXPECT_EQ(left, 73);  // 127 packed and deleted, the rest wait
  EXPECT_TRUE(fs::exists(dir.path + "/crash.dmp.txt"));

  ocr_file_list list;
  ocr_file_list_init(&list);
  // A path of 383 characters is the longest accepted; one more is refused with an error instead of
  // being cut short.
  EXPECT_EQ(ocr_file_list_add_entry(&list, std::string(384, 'a').c_str(), true), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ocr_file_list_add_entry(&list, std::string(383, 'a').c_str(), true), ERROR_SUCCESS);
  // Packing into a folder that is not there fails, leaves no archive, and deletes nothing.
  std::string dump = dir.path + "/crash0.dmp";
  spill(dump, "MDMP");
  // Starting the list again drops the 383-character name, so the real dump is its only entry.
  ocr_file_list_init(&list);
  ASSERT_EQ(ocr_file_list_add_entry(&list, dump.c_str(), true), ERROR_SUCCESS);
  EXPECT_EQ(ocr_zip_files((dir.path + "/missing/dump-x.zip").c_str(), &list, "m"), 1);
  EXPECT_TRUE(fs::exists(dump));

  // A pattern has to cover the whole name, and a star may stand for nothing: "*.dmp" takes ".dmp"
  // but not "a.dmp.txt", and a leading "x" defeats "phone_log.*".
  struct {
    const char *pattern, *name;
    bool match;
  } cases[] = {{"*.dmp", "a.dmp", true},          {"*.dmp", "a.dmp.txt", false},
               {"phone_log.*", "phone_log.txt", true}, {"phone_log.*", "phone_log.3", true},
               {"phone_log.*", "xphone_log.1", false}, {"maps.txt", "maps.txt", true},
               {"maps.txt", "maps.txt.1", false},     {"*.dmp", ".dmp", true}};
  for (const auto &c : cases) EXPECT_EQ(ocr_pattern_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace

namespace {

// A full disk while packing: whatever fails, no archive is left to be
// uploaded as if whole, and the dump stays for the next time. Sizes from a
// dump that fills the disk to one whose archive only just misses.
TEST(OcrPack, AFullDiskLeavesNoArchiveAndKeepsTheDump) {
  for (size_t kib : {44, 56, 60}) {
    SCOPED_TRACE(kib);
    temp_dir dir;
    // The small disk is mounted in the child, so the folder has to be inspected there too, before
    // the child ends.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!mount_small_tmpfs(dir.path, "64k")) _exit(SMALL_TMPFS_SKIP);
      std::string bytes(kib * 512, '\0');
      // Random bytes hardly compress, so the archive needs about as much room as the dump. The
      // fixed seed repeats the same bytes on each run.
      std::mt19937 random(7);
      for (auto &c : bytes) c = static_cast<char>(random());
      spill(dir.path + "/crash.dmp", bytes);
      // True is expected even when no archive could be written: the answer tells that there was
      // something to report, not that it was packed.
      bool packed = ocr_pack_reports(dir.path.c_str(), nullptr);
      bool dump_kept = fs::exists(dir.path + "/crash.dmp");
      auto archives = archives_in(dir.path);
      // Either a whole archive (the dump then gone) or none (the dump kept).
      bool whole = archives.size() == 1 && !dump_kept &&
                   python_output("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).testzip())", {archives[0]}) ==
                       "None\n";
      bool none = archives.empty() && dump_kept;
      // _exit runs no destructors, so removing the folder is left to the parent's temp_dir. A
      // failed EXPECT here would be lost to the parent, hence the exit code.
      _exit(packed && (whole || none) ? 0 : 1);
    }
    int status = wait_child(child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == SMALL_TMPFS_SKIP) GTEST_SKIP() << "no private mounts here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
