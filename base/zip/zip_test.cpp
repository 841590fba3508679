/*
 * Checks the zip interface against independent programs: archives it writes go through unzip,
 * zipinfo and Python's zipfile, and archives made by zip, by Python or byte by byte are read back
 * through it. A handle is opened, an entry on it becomes current, calls act on that entry, and
 * zip_close finishes the work, so the order of calls matters throughout. Damaged, understated and
 * unsafe entries must fail rather than give wrong bytes. The builders near the end make a deflate
 * stream with exact piece sizes and wrap it by hand for the last test. The programs zip, unzip,
 * zipinfo and python3 have to be runnable.
 */
#include "base/zip/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/qzc/os/alloc.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

// Binary mode keeps bytes unchanged. A file that can't be opened gives an empty string, not a
// failure, so comparing two missing files would pass.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file. The stream is flushed and closed on return, so a program started next
// sees the whole content.
void spill(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Gives exactly n bytes of repeatable text that compresses well without being one repeated line:
// the numbers run 0, 919, 838 and so on. The resize cuts the last line short when it runs past n.
std::string text_of(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += "line " + std::to_string(i * 7919 % 1000) + " of the log\n";
  s.resize(n);
  return s;
}

// Reads the current entry whole.
std::string entry_data(zip_handle *zip) {
  // The buffer has the size the entry states, so an entry holding more can't be read whole into
  // it. Failure comes back as a marker string, which lets tests compare the result directly.
  std::string out(zip_entry_size(zip), '\0');
  if (zip_entry_noallocread(zip, out.data(), out.size()) != 0) return "<failed>";
  return out;
}

// Writes the same three entries stored and deflated, has other tools judge both archives, then
// reads the deflated one back from memory.
TEST(Zip, WrittenArchivePassesUnzipZipinfoAndPython) {
  temp_dir dir;
  std::string stored = dir.path + "/stored.zip", deflated = dir.path + "/deflated.zip";
  std::string big = text_of(300000), file = dir.path + "/log.txt";
  spill(file, big);
  for (int level : {0, 6}) {
    zip_handle *zip = zip_open((level ? deflated : stored).c_str(), level, 'w');
    ASSERT_NE(zip, nullptr);
    // The backslash is turned into a slash on opening, so the stored name is logs/first.txt.
    ASSERT_EQ(zip_entry_open(zip, "logs\\first.txt"), 0);
    EXPECT_STREQ(zip_entry_name(zip), "logs/first.txt");
    // Successive writes extend the same entry: 6 and 5 bytes give the 11 that Python reports
    // below.
    ASSERT_EQ(zip_entry_write(zip, "hello ", 6), 0);
    ASSERT_EQ(zip_entry_write(zip, "world", 5), 0);
    // Null data is accepted and adds nothing, even with a length of 3; the entry still ends up 11
    // bytes long.
    EXPECT_EQ(zip_entry_write(zip, nullptr, 3), 0);
    // Opening the next entry commits this one.
    ASSERT_EQ(zip_entry_open(zip, "log.txt"), 0);
    ASSERT_EQ(zip_entry_fwrite(zip, file.c_str()), 0);
    // The mode goes into the upper 16 bits of the external attributes: 0100755 is 0x81ED, so
    // Python shows 0x81ed0000 and zipinfo shows 81ED00. It is set while the entry is still open,
    // before the close commits it.
    ASSERT_EQ(zip_entry_set_unix_mode(zip, 0100755), 0);
    ASSERT_EQ(zip_entry_close(zip), 0);
    EXPECT_EQ(zip_entry_close(zip), -1);  // nothing open
    // Left open without data, so zip_close has to commit a zero-length entry by itself.
    ASSERT_EQ(zip_entry_open(zip, "empty"), 0);
    zip_close(zip);
  }
  std::string out;
  for (const auto &a : {stored, deflated}) {
    EXPECT_TRUE(test_run({"unzip", "-t", a}, &out)) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
    EXPECT_TRUE(test_run({"zipinfo", "-v", a}, &out)) << out;
    // This is the CRC-32 of "hello world", so it also proves that the two writes were summed as
    // one run of bytes.
    EXPECT_NE(out.find("32-bit CRC value (hex):                         0d4a1185"), std::string::npos) << out;
    EXPECT_NE(out.find("version of encoding software:                   0.0"), std::string::npos);
    EXPECT_NE(out.find("non-MSDOS external file attributes:             81ED00 hex"), std::string::npos);
    // zipinfo says yes here when sizes follow the data in a descriptor, which written archives
    // must not use.
    EXPECT_EQ(out.find("extended local header:                          yes"), std::string::npos);
  }
  // After the loop, out still holds the zipinfo text of the deflated archive, the last in the
  // list. Reversing that list would break these two checks.
  EXPECT_NE(out.find("compression method:                             deflated"), std::string::npos) << out;
  EXPECT_NE(out.find("minimum software version required to extract:   2.0"), std::string::npos) << out;
  std::string report = python_output(R"(
import sys, zipfile, zlib
for a in sys.argv[1:3]:
    z = zipfile.ZipFile(a)
    assert z.testzip() is None
    for i in z.infolist():
        d = z.read(i)
        print(i.filename, i.compress_type, i.extract_version, i.create_version, hex(i.external_attr),
              i.flag_bits, len(i.extra), len(d), zlib.crc32(d) == i.CRC, d == open(sys.argv[3], 'rb').read())
)",
                                     {stored, deflated, file});
  // The default mode 0644 is 0x1A4, shown as 0x1a40000 with no file type bits. Method 8 needs
  // extract version 20, while stored entries state 0. The last column compares with the log file,
  // so it is True for log.txt alone. The empty entry is marked deflated too.
  EXPECT_EQ(report,
            "logs/first.txt 0 0 0 0x1a40000 0 0 11 True False\n"
            "log.txt 0 0 0 0x81ed0000 0 0 300000 True True\n"
            "empty 0 0 0 0x1a40000 0 0 0 True False\n"
            "logs/first.txt 8 20 0 0x1a40000 0 0 11 True False\n"
            "log.txt 8 20 0 0x81ed0000 0 0 300000 True True\n"
            "empty 8 20 0 0x1a40000 0 0 0 True False\n");
  EXPECT_LT(std::filesystem::file_size(deflated), std::filesystem::file_size(stored) / 4);

  // Ours reads its own, in a file and in memory.
  std::string bytes = slurp(deflated);
  // The handle reads straight from the string's memory, so bytes must stay alive and unchanged
  // until zip_close.
  zip_handle *zip = zip_open_mem_read(bytes.data(), bytes.size());
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_total_entries(zip), 3);
  ASSERT_EQ(zip_entry_open(zip, "LOG.TXT"), 0);  // names match regardless of case
  EXPECT_EQ(zip_entry_index(zip), 1);
  EXPECT_EQ(zip_entry_unix_mode(zip), 0100755u);
  EXPECT_EQ(entry_data(zip), big);
  EXPECT_EQ(zip_entry_close(zip), 0);
  EXPECT_EQ(zip_entry_open(zip, "missing"), -1);
  ASSERT_EQ(zip_entry_openbyindex(zip, 0), 0);
  EXPECT_EQ(zip_entry_unix_mode(zip), 0644u);
  void *buffer = nullptr;
  size_t size = 0;
  ASSERT_EQ(zip_entry_read(zip, &buffer, &size), 0);
  EXPECT_EQ(std::string((char *)buffer, size), "hello world");
  small_free(buffer);
  zip_close(zip);
}

TEST(Zip, ReadsArchivesMadeByZip) {
  temp_dir dir;
  std::string src = dir.path + "/src";
  std::filesystem::create_directories(src + "/sub/deeper");
  spill(src + "/sub/script.sh", "#!/bin/sh\necho hi\n");
  // A mode unlike the usual defaults, so that finding 0100750 later shows it came from the
  // archive.
  chmod((src + "/sub/script.sh").c_str(), 0750);
  spill(src + "/sub/deeper/data.txt", text_of(100000));
  for (const char *method : {"-0", "-6"}) {
    std::string archive = dir.path + "/made" + method + ".zip", out;
    // Running zip inside src makes the names start with sub/, which lets the loop find the source
    // file as src + "/" + name.
    ASSERT_TRUE(test_run({"env", "-C", src, "zip", "-r", "-X", method, archive, "sub"}, &out)) << out;
    zip_handle *zip = zip_open(archive.c_str(), 0, 'r');
    ASSERT_NE(zip, nullptr) << method;
    int files = 0, dirs = 0;
    // The tree gives four entries: sub/, sub/deeper/ and the two files. They are opened one after
    // another without closing in between.
    for (int i = 0; i < zip_total_entries(zip); i++) {
      ASSERT_EQ(zip_entry_openbyindex(zip, i), 0);
      EXPECT_TRUE(zip_entry_is_safe(zip));
      std::string name = zip_entry_name(zip);
      if (zip_entry_isdir(zip) == 1) {
        dirs++;
        EXPECT_TRUE(S_ISDIR(zip_entry_unix_mode(zip))) << name;
        continue;
      }
      files++;
      EXPECT_EQ(entry_data(zip), slurp(src + "/" + name)) << name;
      if (name == "sub/script.sh") {
        EXPECT_EQ(zip_entry_unix_mode(zip), 0100750u);
      }
    }
    EXPECT_EQ(files, 2);
    EXPECT_EQ(dirs, 2);
    zip_close(zip);

    temp_dir into;
    int seen = 0;
    // The lambda captures nothing so that it can become a plain function pointer; the counter
    // travels through the argument instead.
    ASSERT_EQ(zip_extract(
                  archive.c_str(), into.path.c_str(),
                  [](const char *, void *count) {
                    ++*(int *)count;
                    return 0;
                  },
                  &seen),
              0);
    // Two calls for four entries: directories are not reported to the callback.
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(slurp(into.path + "/sub/deeper/data.txt"), slurp(src + "/sub/deeper/data.txt"));
  }
}

TEST(Zip, RefusesZip64TraversalLinksAndDamage) {
  temp_dir dir;
  std::string zip64 = dir.path + "/64.zip", evil = dir.path + "/evil.zip", bad = dir.path + "/bad.zip";
  ASSERT_EQ(python_output(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    with z.open('big', 'w', force_zip64=True) as f: f.write(b'x' * 10)
    z.writestr('more', b'y')
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    z.writestr('fine.txt', b'ok')
    link = zipfile.ZipInfo('link'); link.external_attr = 0o120777 << 16; z.writestr(link, '/etc/passwd')
    dev = zipfile.ZipInfo('dev'); dev.external_attr = 0o020644 << 16; z.writestr(dev, '')
    for n in ['../up', 'a/../../up', '/abs', 'a\\b', 'ok/..']: z.writestr(n, b'bad')
with zipfile.ZipFile(sys.argv[3], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('data', b'z' * 5000)
print('ok')
)",
                          {zip64, evil, bad}),
            "ok\n");
  // Python may write zip64 only as an extra field: either the open or the read must refuse it.
  zip_handle *zip = zip_open(zip64.c_str(), 0, 'r');
  if (zip) {
    ASSERT_EQ(zip_entry_open(zip, "big"), 0);
    std::string data(zip_entry_size(zip), '\0');
    // Passes when the read returns 0 and the data equals the ten bytes written, since the whole
    // condition is compared with false by EXPECT_NE.
    EXPECT_NE(zip_entry_noallocread(zip, data.data(), data.size()) == 0 && data == std::string(10, 'x'), false);
    zip_close(zip);
  }

  zip = zip_open(evil.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  std::string verdicts;
  for (int i = 0; i < zip_total_entries(zip); i++) {
    ASSERT_EQ(zip_entry_openbyindex(zip, i), 0);
    verdicts += zip_entry_is_safe(zip) ? "y" : "n";
  }
  // One letter per entry in archive order: fine.txt is accepted, then the symbolic link, the
  // character device and the five bad names are refused.
  EXPECT_EQ(verdicts, "ynnnnnnn");
  zip_close(zip);
  temp_dir into;
  // fine.txt comes first and is acceptable by itself, so an extractor that checked entries while
  // unpacking would already have written it.
  EXPECT_EQ(zip_extract(evil.c_str(), into.path.c_str(), nullptr, nullptr), -1);
  EXPECT_TRUE(std::filesystem::is_empty(into.path));  // nothing written before refusing
  // Python cuts names at NUL, so that case is checked on the name itself.
  EXPECT_FALSE(zip_name_is_safe("a\0b", 3));
  // Two dots are refused as a whole path component, not as the start of a longer one such as
  // "..b".
  EXPECT_TRUE(zip_name_is_safe("a/..b/c.", 8));
  // Set-user-id and set-group-id (06000) and the file type are dropped, leaving 0777.
  EXPECT_EQ(zip_safe_permissions(0106777), 0777u);
  EXPECT_EQ(zip_safe_permissions(0100640), 0640u);

  // A flipped data byte fails the read instead of handing back wrong bytes.
  std::string bytes = slurp(bad);
  // The first "data" in the file is the name in the local header. Skipping its 4 bytes, and 10
  // more, lands inside the deflated data that follows it.
  size_t at = bytes.find("data") + 4 + 10;
  bytes[at] = (char)(bytes[at] ^ 0x55);
  zip = zip_open_mem_read(bytes.data(), bytes.size());
  // Opening still succeeds because the directory is untouched; the damage shows when the data is
  // read.
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_open(zip, "data"), 0);
  EXPECT_EQ(entry_data(zip), "<failed>");
  zip_close(zip);
  // A cut archive is not an archive.
  EXPECT_EQ(zip_open_mem_read(bytes.data(), bytes.size() - 3), nullptr);
  EXPECT_EQ(zip_open_mem_read("PK\5\6", 4), nullptr);
}

// An entry whose headers state fewer bytes than its data holds: every reader stops at the stated size and fails, stored or
// deflated, and no more than the stated bytes reach a caller.
TEST(Zip, AnEntryThatUnpacksToMoreThanItStatesFails) {
  temp_dir dir;
  for (const char *method : {"ZIP_STORED", "ZIP_DEFLATED"}) {
    SCOPED_TRACE(method);
    const std::string path = dir.path + "/" + method + ".zip";
    ASSERT_EQ(python_output(std::string("import sys, zipfile\n"
                                        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.") +
                                method + ") as z: z.writestr('zeros', bytes(1 << 20))\nprint('ok')",
                            {path}),
              "ok\n");
    // Afterwards the entry states 1000 bytes while its data still unpacks to 1 MiB.
    ASSERT_TRUE(test_run({"python3", QZ_SOURCE_DIR "/tests/support/understate_zip.py", path, "zeros", "1000"}));
    // unzip writes it all, warning of a stored one only.
    std::string listed;
    // The exit status is left unchecked. What matters is the output size, which proves that the
    // data really holds the full 1 MiB.
    test_run({"unzip", "-p", path}, &listed);
    EXPECT_GE(listed.size(), size_t(1) << 20);
    zip_handle *zip = zip_open(path.c_str(), 0, 'r');
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zip_entry_open(zip, "zeros"), 0);
    EXPECT_EQ(zip_entry_size(zip), 1000u);
    EXPECT_EQ(entry_data(zip), "<failed>");
    void *buffer = nullptr;
    size_t size = 0;
    EXPECT_EQ(zip_entry_read(zip, &buffer, &size), -1);
    // A failed read leaves the pointer null, so the caller has nothing to free.
    EXPECT_EQ(buffer, nullptr);
    uint64_t given = 0;
    // The callback accepts whatever it is given by returning the full length, so the failure must
    // come from the reader. Some data may arrive before that, but no more than the stated 1000
    // bytes.
    EXPECT_EQ(zip_entry_extract(
                  zip,
                  [](void *argument, uint64_t, const void *, size_t length) {
                    *static_cast<uint64_t *>(argument) += length;
                    return length;
                  },
                  &given),
              -1);
    EXPECT_LE(given, 1000u);
    temp_dir into;
    EXPECT_EQ(zip_extract(path.c_str(), into.path.c_str(), nullptr, nullptr), -1);
    std::error_code ignored;
    // For a missing file this overload returns the largest value, so the check passes when
    // extraction left a file of at most 1000 bytes behind.
    EXPECT_LE(std::filesystem::file_size(into.path + "/zeros", ignored), 1000u);
    zip_close(zip);
  }
}

// More than 65,535 entries need the zip64 end record (Python's zipfile
// writes one): every entry is listed and read. Control characters in a name
// are refused, each refusal with its reason.
TEST(Zip, ReadsZip64DirectoriesAndRefusesControlCharacters) {
  temp_dir dir;
  std::string many = dir.path + "/many.zip", named = dir.path + "/named.zip";
  // The printed pair confirms that the first archive really contains the zip64 end record and its
  // locator; without them the test would not exercise that path.
  ASSERT_EQ(python_output(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(70000): z.writestr('f/%05d' % i, b'%d' % i)
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    for n in ['fine', 'new\nline', 'tab\there', 'bell\x07', 'del\x7f', '../up', 'a\\b']: z.writestr(n, b'x')
l = open(sys.argv[1], 'rb').read()
print(l.find(b'PK\x06\x06') > 0, l.find(b'PK\x06\x07') > 0)
)",
                          {many, named}),
            "True True\n");
  zip_handle *zip = zip_open(many.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_total_entries(zip), 70000);
  // These indexes lie at both ends and around the 16-bit limit. An index cut to 16 bits would turn
  // 65536 into 0, and the name and data checks would notice.
  for (int i : {0, 65535, 65536, 69999}) {
    ASSERT_EQ(zip_entry_openbyindex(zip, i), 0) << i;
    char name[16];
    snprintf(name, sizeof name, "f/%05d", i);
    EXPECT_STREQ(zip_entry_name(zip), name);
    EXPECT_EQ(entry_data(zip), std::to_string(i));
  }
  zip_close(zip);

  zip = zip_open(named.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  std::string reasons;
  for (int i = 0; i < zip_total_entries(zip); i++) {
    ASSERT_EQ(zip_entry_openbyindex(zip, i), 0);
    const char *why = zip_entry_refusal(zip);
    reasons += std::string(why ? why : "safe") + ";";
  }
  // Newline, tab, bell and DEL (0x7f) give the same reason, so the control character rule covers
  // DEL as well as codes below the space.
  EXPECT_EQ(reasons,
            "safe;control character in the name;control character in the name;control character in the name;"
            "control character in the name;\"..\" in the name;backslash in the name;");
  zip_close(zip);
}

TEST(Zip, ArgumentChecksAndLimits) {
  temp_dir dir;
  std::string path = dir.path + "/a.zip";
  // 10 is the highest level, so 11 is the first one refused.
  EXPECT_EQ(zip_open(path.c_str(), 11, 'w'), nullptr);
  EXPECT_EQ(zip_open(path.c_str(), 6, 'x'), nullptr);
  EXPECT_EQ(zip_open("", 6, 'w'), nullptr);
  EXPECT_EQ(zip_open(nullptr, 6, 'w'), nullptr);
  zip_close(nullptr);
  EXPECT_EQ(zip_total_entries(nullptr), -1);
  EXPECT_EQ(zip_entry_open(nullptr, "x"), -1);
  EXPECT_EQ(zip_entry_openbyindex(nullptr, 0), -1);
  EXPECT_EQ(zip_entry_close(nullptr), -1);
  EXPECT_EQ(zip_entry_write(nullptr, "x", 1), -1);
  EXPECT_EQ(zip_entry_fwrite(nullptr, path.c_str()), -1);
  EXPECT_EQ(zip_entry_isdir(nullptr), -1);
  EXPECT_EQ(zip_entry_index(nullptr), -1);
  EXPECT_EQ(zip_entry_noallocread(nullptr, nullptr, 0), -1);
  EXPECT_EQ(zip_entry_name(nullptr), nullptr);

  // Level -1 deflates like 6; the entry limit holds.
  zip_handle *zip = zip_open(path.c_str(), -1, 'w');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_entry_open(zip, ""), -1);
  EXPECT_EQ(zip_entry_fwrite(zip, (dir.path + "/missing").c_str()), -1);
  // Each open commits the entry before it. 65,535 is the largest count a plain zip's 16-bit field
  // can hold. The earlier failed calls must have left the handle usable for this loop to work.
  for (int i = 0; i < 65535; i++) {
    std::string name = std::to_string(i);
    ASSERT_EQ(zip_entry_open(zip, name.c_str()), 0) << i;
    if (i == 0) {
      ASSERT_EQ(zip_entry_write(zip, "aaaaaaaaaaaaaaaaaaaa", 20), 0);
    }
  }
  // Commits the last entry, so the refusal that follows comes from the count and not from an entry
  // still open.
  ASSERT_EQ(zip_entry_close(zip), 0);
  EXPECT_EQ(zip_entry_open(zip, "one too many"), -1);
  zip_close(zip);
  std::string out;
  EXPECT_TRUE(test_run({"unzip", "-tq", path}, &out)) << out;

  // Appending keeps the old entries.
  zip = zip_open(path.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  // 65,535 is also the value that marks a count kept in a zip64 record. With no such record
  // present, the reader has to take it as the true count.
  EXPECT_EQ(zip_total_entries(zip), 65535);
  ASSERT_EQ(zip_entry_open(zip, "0"), 0);
  EXPECT_EQ(entry_data(zip), "aaaaaaaaaaaaaaaaaaaa");
  zip_close(zip);

  std::string small = dir.path + "/small.zip";
  const char *names[] = {path.c_str()};
  // The entry is named a.zip, the last component of the path, as the checks below confirm.
  ASSERT_EQ(zip_create(small.c_str(), names, 1), 0);
  zip = zip_open(small.c_str(), 0, 'a');
  ASSERT_NE(zip, nullptr);
  // The trailing slash is what makes this a directory entry. It is appended after a.zip and so
  // gets index 1.
  ASSERT_EQ(zip_entry_open(zip, "dir/"), 0);
  ASSERT_EQ(zip_entry_close(zip), 0);
  zip_close(zip);
  EXPECT_TRUE(test_run({"unzip", "-tq", small}, &out)) << out;
  zip = zip_open(small.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_entry_isdir(zip), -1);  // no current entry
  ASSERT_EQ(zip_entry_openbyindex(zip, 0), 0);
  EXPECT_STREQ(zip_entry_name(zip), "a.zip");
  EXPECT_EQ(zip_entry_isdir(zip), 0);
  // The entry written before the append must come back byte for byte.
  EXPECT_EQ(entry_data(zip), slurp(path));
  ASSERT_EQ(zip_entry_openbyindex(zip, 1), 0);
  EXPECT_EQ(zip_entry_isdir(zip), 1);
  EXPECT_EQ(zip_entry_openbyindex(zip, 2), -1);
  zip_close(zip);
}

}  // namespace

namespace {

// A raw deflate stream whose first 64 KiB of input decode to exactly two
// 64 KiB pieces of output and end on a block boundary: zeros deflated and
// flushed, then a stored block that fills the rest of the input piece, then
// a stored block of text and the final empty block.
std::string deflate_ending_pieces_together(std::string *plain) {
  constexpr size_t piece = 65536;
  // Window bits of -15 give raw deflate without a zlib header, as zip entries need. Z_SYNC_FLUSH
  // ends on a byte boundary without marking a final block, so stored blocks can be joined on
  // directly. Zeros shrink, so the spare 1024 bytes let one call finish.
  auto zeros_deflated = [](size_t count) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string in(count, '\0'), out(count + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  // A byte-aligned stored block has a 5-byte header: the final flag, then the length and its
  // complement, low byte first. For 1000 bytes (0x03E8) the last four are E8 03 17 FC. The data
  // must be under 65,536 bytes for the length to fit.
  auto stored = [](const std::string &data, bool last) {
    const uint16_t n = static_cast<uint16_t>(data.size());
    std::string block{static_cast<char>(last ? 1 : 0), static_cast<char>(n & 0xff), static_cast<char>(n >> 8),
                      static_cast<char>(~n & 0xff), static_cast<char>((~n >> 8) & 0xff)};
    return block + data;
  };
  // The zeros' deflated size moves a little with their count: settle it.
  size_t fill = piece - 400;
  std::string head;
  for (int round = 0; round < 20; round++) {
    head = zeros_deflated(2 * piece - fill);
    const size_t next = piece - head.size() - 5;
    // Stopping before fill is changed keeps it matched to the head just made. Should the rounds
    // run out first, the check after the loop reports the mismatch.
    if (next == fill) break;
    fill = next;
  }
  EXPECT_EQ(head.size() + 5 + fill, piece);
  const std::string middle = text_of(fill), tail = text_of(1000);
  *plain = std::string(2 * piece - fill, '\0') + middle + tail;
  // The tail carries the final flag and lies wholly beyond the first input piece, so a reader that
  // stops at the shared boundary loses 1000 bytes.
  return head + stored(middle, false) + stored(tail, true);
}

// Appends the low 16 bits, low byte first as zip requires; higher bits are dropped.
void put16(std::string *s, uint32_t v) {
  for (int i = 0; i < 2; i++) s->push_back(static_cast<char>(v >> (8 * i)));
}
void put32(std::string *s, uint32_t v) {
  for (int i = 0; i < 4; i++) s->push_back(static_cast<char>(v >> (8 * i)));
}

// One deflated entry around a stream made by hand.
std::string zip_of_one_entry(const std::string &name, const std::string &deflated, const std::string &plain) {
  // The checksum covers the unpacked bytes, not the deflated stream.
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(plain.data()), static_cast<uInt>(plain.size())));
  std::string z;
  put32(&z, 0x04034b50);
  // Version 2.0, no flags, method 8 for deflate, time 0, and date 0x21, which is 1 January 1980,
  // since month and day count from 1. The central record must repeat these values.
  for (uint32_t v : {20u, 0u, 8u, 0u, 0x21u}) put16(&z, v);
  for (uint32_t v : {crc, static_cast<uint32_t>(deflated.size()), static_cast<uint32_t>(plain.size())}) put32(&z, v);
  put16(&z, static_cast<uint32_t>(name.size()));
  put16(&z, 0);
  z += name + deflated;
  // Taken before the central record is added, because the end record needs this offset.
  const uint32_t central = static_cast<uint32_t>(z.size());
  put32(&z, 0x02014b50);
  // The high byte 3 of the first field marks a Unix origin, which gives the mode in the external
  // attributes its meaning.
  for (uint32_t v : {0x031eu, 20u, 0u, 8u, 0u, 0x21u}) put16(&z, v);
  for (uint32_t v : {crc, static_cast<uint32_t>(deflated.size()), static_cast<uint32_t>(plain.size())}) put32(&z, v);
  for (uint32_t v : {static_cast<uint32_t>(name.size()), 0u, 0u, 0u, 0u}) put16(&z, v);
  put32(&z, 0100644u << 16);
  // The local header offset is 0 because the archive starts with this entry.
  put32(&z, 0);
  z += name;
  // Measured before the end record is appended, so that it counts the central record and its name
  // alone.
  const uint32_t central_size = static_cast<uint32_t>(z.size()) - central;
  put32(&z, 0x06054b50);
  for (uint32_t v : {0u, 0u, 1u, 1u}) put16(&z, v);
  put32(&z, central_size);
  put32(&z, central);
  put16(&z, 0);
  return z;
}

}  // namespace

// When a piece of input is used up just as a piece of output fills, zlib has
// nothing to do on the next call and says so; the archive is whole and must
// read back, as unzip agrees.
TEST(Zip, InputAndOutputPiecesEndingTogetherReadBack) {
  // The entry unpacks to 131072 + 1000 = 132072 bytes. The stream has to be built first, since
  // that call also fills plain.
  std::string plain;
  const std::string deflated = deflate_ending_pieces_together(&plain);
  temp_dir dir{"qz_zip_pieces_"};
  const std::string path = dir.path + "/pieces.zip";
  spill(path, zip_of_one_entry("bin/program", deflated, plain));
  std::string out;
  EXPECT_TRUE(test_run({"unzip", "-tq", path}, &out)) << out;
  zip_handle *zip = zip_open(path.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_openbyindex(zip, 0), 0);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
  EXPECT_TRUE(entry_data(zip) == plain) << "the entry did not read back whole";
  zip_close(zip);
}
