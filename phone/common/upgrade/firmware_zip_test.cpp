// The build store against images made by an independent maker (Python's
// zipfile, struct, zlib and hashlib, signed with the openssl tool) and
// archives made by zip, unpacked beside unzip.
#include "phone/common/upgrade/firmware_zip.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "phone/common/datafolder/data_folder.h"
#include "phone/common/upgrade/firmware_image.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// One data folder for the program: the home folder is read once per process.
struct data_home : ::testing::Environment {
  temp_dir dir{"qz_upgrade_"};
  // The variables are set in the constructor, not in SetUp, because this object is built during
  // static initialisation: both are in place before main runs and before a test first asks for the
  // data folder. The member dir is created before the body, so its path is ready here.
  data_home() {
    setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    setenv("TMPDIR", dir.path.c_str(), 1);
  }
};
// Google Test takes ownership of the environment and deletes it, so nothing here frees it. The
// variable exists to make the registration run at load time.
[[maybe_unused]] data_home *home = static_cast<data_home *>(::testing::AddGlobalTestEnvironment(new data_home));

// Packed from the top: 3 bits holding 7, 6 bits of major (2), 7 bits of minor (20), 8 bits of
// patch (46) and a low byte of zero, which gives 0xE1142E00. HeaderTable expects the same word to
// read back as "2.20.46".
constexpr uint32_t build_version = 7u << 29 | 2u << 23 | 20u << 16 | 46u << 8;
constexpr uint32_t build_revision = 136900;

// A file that does not exist reads as an empty string, not as an error. The crash fallback test
// relies on this to see that the boot hint is gone.
std::string read_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Asks the data folder code for its own path instead of rebuilding it from the temporary
// directory, so the tests look exactly where the store writes.
fs::path data_folder() {
  char text[4096];
  data_folder_home_text(text, sizeof text);
  return fs::path(text);
}

// The image maker is the packing tool, a program independent of this code.
std::string pack(const std::string &python_args) {
  // The arguments are pasted into the script as Python source, so a caller can pass whole
  // expressions, such as one that opens a zip file. The image goes through a file because it is
  // binary, and it is read back before the temporary folder goes away. If the script writes
  // nothing the result is empty, which is why several tests assert on that first.
  temp_dir out("qz_image_");
  std::string file = out.path + "/image";
  std::string script = "import sys\nsys.path.insert(0, '" QZ_SOURCE_DIR
                       "/tools/upgrade')\nimport pack_build\n"
                       "open(sys.argv[1], 'wb').write(pack_build.pack(" +
                       python_args + "))\n";
  python_output(script, {file});
  return read_file(file);
}

// Two unrelated Ed25519 key pairs. The public half is exported for the first one alone, so an
// image signed with other_priv is well formed but cannot match the key the checks are given.
struct keys {
  temp_dir dir{"qz_keys_"};
  std::string priv, pub, other_priv;
  keys() {
    priv = dir.path + "/key.pem";
    pub = dir.path + "/key.pub";
    other_priv = dir.path + "/other.pem";
    test_run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", priv});
    test_run({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub});
    test_run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", other_priv});
  }
};

keys &test_keys() {
  // Made on first use and then shared, so openssl runs three times for the whole program and not
  // once per image. The paths stay valid until exit, which expect() needs because it hands out a
  // bare pointer to one of them.
  static keys k;
  return k;
}

// A zip of (name, content, Unix mode) entries made by Python's zipfile.
std::string python_archive(const std::string &entries) { return "pack_build.zip_entries(" + entries + ")"; }

// The extra text continues the packer's positional arguments after the key path, so it has to
// start with a comma: ", 6" signs an image of type 6.
std::string signed_image(const std::string &archive_expr, uint32_t version = build_version,
                         uint32_t revision = build_revision, const std::string &extra = "") {
  return pack(archive_expr + ", " + std::to_string(version) + ", " + std::to_string(revision) + ", '" +
              test_keys().priv + "'" + extra);
}

// The smallest build the store accepts: the three programs it insists on and one data file.
// bin/quorvane is deliberately stored as 0600, without an execute bit, and must still be accepted.
// Unpacked it makes six entries, the four files plus the folders bin and lib, a number the kill
// test counts on.
const char simple_files[] =
    "[('bin/quorvane', b'#!/bin/sh\\n', 0o100600), ('bin/quorvane-c', b'c', 0o100755), "
    "('bin/quorvane-u', b'u', 0o100755), ('lib/data.txt', b'data', 0o100644)]";

firmware_image_expect expect() { return {7, build_version, build_revision, test_keys().pub.c_str()}; }

bool check(const std::string &image) {
  firmware_image_expect e = expect();
  return firmware_image_check(reinterpret_cast<const uint8_t *>(image.data()), image.size(), &e);
}

// Errors are dropped on purpose: a folder that does not exist yet gives an empty iteration, which
// is as good as a cleared one.
void clear_data_folder() {
  std::error_code ignored;
  for (auto &e : fs::directory_iterator(data_folder(), ignored)) fs::remove_all(e.path(), ignored);
}

class Firmware : public ::testing::Test {
 protected:
  // The tests share one data folder, so each starts by emptying it; otherwise chunks, hints or
  // crash records of an earlier test would change the outcome. The folder is created first because
  // some tests write into it directly.
  void SetUp() override {
    fs::create_directories(data_folder());
    clear_data_folder();
  }
};

TEST_F(Firmware, HeaderTable) {
  const std::string archive = python_archive(simple_files);
  // The args continue the packer's list after the key, which is None here as parsing does not look
  // at signatures. Parsing and being empty are separate answers: another magic parses as an empty
  // chunk, an unknown header version fails without being empty, and a header cut to 20 bytes fails
  // and is empty.
  struct row {
    const char *name;
    std::string args;
    bool parses, empty;
    uint16_t type;
    uint32_t revision, build_time;
  } rows[] = {
      {"valid", ", 7", true, false, 7, build_revision, 0},
      {"other magic", ", 7, 1, b'QUORVANX'", true, true, 0, 0, 0},
      {"header version 2", ", 7, 2", false, false, 0, 0, 0},
      {"type 6", ", 6", true, false, 6, build_revision, 0},
      {"20 bytes", ", 7, 1, b'QUORVANE', 0, 20", false, true, 0, 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string image = pack(archive + ", " + std::to_string(build_version) + ", " + std::to_string(build_revision) +
                             ", None" + r.args);
    ASSERT_FALSE(image.empty());
    firmware_chunk_record record;
    // At most the 512 header bytes are offered, and fewer when the image is shorter, so the
    // 20-byte row tests the length check and does not read past the string.
    EXPECT_EQ(firmware_chunk_parse_header(image.data(), image.size() < 512 ? image.size() : 512, &record), r.parses);
    EXPECT_EQ(record.empty, r.empty);
    // The remaining fields mean something only when a build was found, so the rows that fail or
    // are empty stop at the two flags.
    if (r.parses && !r.empty) {
      EXPECT_EQ(record.type, r.type);
      EXPECT_EQ(record.version, build_version);
      EXPECT_EQ(record.revision, r.revision);
      EXPECT_STREQ(record.version_text, "2.20.46");
      if (r.type == 7) {
        EXPECT_EQ(record.layout[4], 512u);
      }
    }
  }
  // A development build: revision word 0x80000000 + build time.
  std::string dev = pack(archive + ", " + std::to_string(build_version) + ", 0x80000000 + 1700000000");
  // The top bit of the revision word marks a build time in the other 31 bits. 1700000000 is below
  // 2147483648, so it fits without touching the mark, and the revision itself must then read as 0.
  firmware_chunk_record record;
  ASSERT_TRUE(firmware_chunk_parse_header(dev.data(), 512, &record));
  EXPECT_EQ(record.revision, 0u);
  EXPECT_EQ(record.build_time, 1700000000u);
}

TEST_F(Firmware, OnlyTheSignedBuildAskedForPasses) {
  const std::string archive = python_archive(simple_files);
  // The unchanged image has to pass first; without that, each refusal below could have some
  // unrelated cause.
  std::string good = signed_image(archive);
  // The highest fixed offset flipped below is 520, just past the 512-byte header, so a shorter
  // image would be indexed out of bounds.
  ASSERT_GT(good.size(), 600u);
  EXPECT_TRUE(check(good));
  // One flipped byte anywhere: header, signature, CRC word, archive.
  for (size_t at : {size_t{9}, size_t{21}, size_t{30}, size_t{70}, size_t{200}, size_t{520}, good.size() - 3}) {
    SCOPED_TRACE(at);
    std::string bad = good;
    // Exclusive or with a non-zero mask changes the byte whatever its value was, so no round can
    // pass by leaving the image as it was.
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    EXPECT_FALSE(check(bad));
  }
  // The same with a CRC that matches again: the signature still refuses it.
  std::string resealed = pack(archive + ", " + std::to_string(build_version) + ", " + std::to_string(build_revision));
  EXPECT_FALSE(check(resealed)) << "unsigned";
  EXPECT_FALSE(check(pack(archive + ", " + std::to_string(build_version) + ", " + std::to_string(build_revision) +
                          ", '" + test_keys().other_priv + "'")))
      << "another key";
  // This one and the next two carry a good signature from the right key, so what refuses them is
  // the comparison with the expected type, version and revision.
  EXPECT_FALSE(check(signed_image(archive, build_version, build_revision, ", 6"))) << "type 6";
  EXPECT_FALSE(check(signed_image(archive, build_version, build_revision + 1))) << "another revision";
  EXPECT_FALSE(check(signed_image(archive, 7u << 29 | 1u << 23, build_revision))) << "major version 1";
  // No key file, or one that is not Ed25519.
  firmware_image_expect e = expect();
  // The image stays the good one from here on; only the key file changes, so a refusal can come
  // from nothing but loading the key.
  e.public_key_file = "/nonexistent/key.pem";
  EXPECT_FALSE(firmware_image_check(reinterpret_cast<const uint8_t *>(good.data()), good.size(), &e));
  e.public_key_file = test_keys().priv.c_str();  // a private key file is not a public key
  EXPECT_FALSE(firmware_image_check(reinterpret_cast<const uint8_t *>(good.data()), good.size(), &e));
}

struct unpacked_entry {
  std::string content;
  unsigned mode;
};

// Maps each path relative to the root to its content and its mode. Folders are listed too, with
// empty content, so that counting entries also catches an extra or lost folder.
std::map<std::string, unpacked_entry> tree_of(const fs::path &root) {
  std::map<std::string, unpacked_entry> out;
  for (auto &e : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(e.path(), root).string();
    // The store adds this file itself, next to the unpacked tree, so it has no counterpart in an
    // archive. The name is relative, so just the one at the top is skipped.
    if (name == "header.dat") continue;
    struct stat st;
    // lstat describes a link itself and not its target, so a link that slipped into the tree would
    // show up in the mode.
    lstat(e.path().c_str(), &st);
    out[name] = {e.is_regular_file() ? read_file(e.path()) : "", static_cast<unsigned>(st.st_mode)};
  }
  return out;
}

TEST_F(Firmware, UnpackEqualsUnzip) {
  temp_dir work("qz_zip_");
  fs::path src = fs::path(work.path) / "src";
  fs::create_directories(src / "bin");
  fs::create_directories(src / "share/deep/er");
  std::ofstream(src / "bin/quorvane") << "#!/bin/sh\necho hi\n";
  std::ofstream(src / "bin/tool") << "tool";
  std::ofstream(src / "bin/quorvane-c") << "core";
  std::ofstream(src / "bin/quorvane-u") << "ui";
  chmod((src / "bin/quorvane-c").c_str(), 0755);
  chmod((src / "bin/quorvane-u").c_str(), 0755);
  std::ofstream(src / "share/readme.txt") << "read me";
  std::ofstream(src / "share/deep/er/private") << std::string(100000, 'x');
  // Four different modes are set so that a store which gave every file the same default would be
  // noticed. For bin/quorvane 0700 is chosen because the store must widen it to 0755.
  chmod((src / "bin/quorvane").c_str(), 0700);
  chmod((src / "bin/tool").c_str(), 0750);
  chmod((src / "share/readme.txt").c_str(), 0644);
  chmod((src / "share/deep/er/private").c_str(), 0600);
  std::string zip_file = work.path + "/build.zip";
  ASSERT_TRUE(test_run({"sh", "-c", "cd '" + src.string() + "' && zip -qr '" + zip_file + "' ."}));
  // The image wraps the very file that unzip reads below, so both sides start from the same bytes.
  std::string image = signed_image("open('" + zip_file + "', 'rb').read()");
  ASSERT_EQ(firmware_chunk_write(false, 1, image.data(), image.size()), ERROR_SUCCESS);
  fs::path chunk = data_folder() / "FirmwareChunk1";
  fs::path reference = fs::path(work.path) / "unzipped";
  ASSERT_TRUE(test_run({"unzip", "-q", zip_file, "-d", reference.string()}));
  std::string diff;
  // diff compares names and contents but not modes, hence the second pass over both trees
  // afterwards. header.dat is left out because unzip does not produce it.
  EXPECT_TRUE(test_run({"diff", "-r", "-x", "header.dat", reference.string(), chunk.string()}, &diff)) << diff;
  auto ours = tree_of(chunk), theirs = tree_of(reference);
  // Equal sizes are required before the loop, because ours[name] would quietly insert an empty
  // entry for a name that is absent.
  ASSERT_EQ(ours.size(), theirs.size());
  for (auto &[name, e] : theirs) {
    SCOPED_TRACE(name);
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    unsigned expected = e.mode & 07777;
    if (name == "bin/quorvane") expected = 0755;  // the programs always run
    if (S_ISDIR(e.mode)) continue;  // folders are ours, 0700
    EXPECT_EQ(ours[name].mode & 07777, expected);
  }
  // The first 512 bytes of the image are kept word for word as the chunk's header file; the
  // archive behind them is stored as the unpacked tree.
  EXPECT_EQ(read_file(chunk / "header.dat"), image.substr(0, 512));
  size_t size = 512;
  char header[512];
  ASSERT_TRUE(firmware_chunk_read_header(false, 1, header, &size));
  EXPECT_EQ(size, 512u);
}

TEST_F(Firmware, HostileArchivesAreRefusedAndTheOldChunkStays) {
  // A good build goes in first, so each refusal can be checked for leaving it untouched and not
  // merely for returning an error.
  std::string old_image = signed_image(python_archive(simple_files));
  ASSERT_EQ(firmware_chunk_write(false, 1, old_image.data(), old_image.size()), ERROR_SUCCESS);
  fs::path chunk = data_folder() / "FirmwareChunk1";
  auto before = tree_of(chunk);
  // An absolute name aims at a folder of this test's own.
  temp_dir outside("qz_abs_");
  const std::string absolute = outside.path + "/abs";
  // Each archive holds one kind of bad entry. The parent and repeated name rows put an acceptable
  // entry first, so the refusal must also leave no trace of what came before it. In the symlink
  // row the second entry would be written through the link into /etc if links were honoured.
  struct row {
    const char *name;
    std::string entries;
  } rows[] = {
      {"parent", "[('ok.txt', b'1', 0o100644), ('../x', b'x', 0o100644)]"},
      {"deeper parent", "[('a/../../x', b'x', 0o100644)]"},
      {"absolute", "[('" + absolute + "', b'x', 0o100644)]"},
      {"backslash", "[('a\\\\..\\\\b', b'x', 0o100644)]"},
      {"symlink", "[('link', b'/etc', 0o120777), ('link/passwd', b'x', 0o100644)]"},
      {"device", "[('dev', b'', 0o020644)]"},
      {"repeated name", "[('same', b'1', 0o100644), ('same', b'2', 0o100644)]"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string image = signed_image(python_archive(r.entries));
    ASSERT_FALSE(image.empty());
    EXPECT_NE(firmware_chunk_write(false, 1, image.data(), image.size()), ERROR_SUCCESS);
    // Size and contents are compared together: the size finds added files, the loop finds changed
    // or lost ones.
    auto after = tree_of(chunk);
    EXPECT_EQ(after.size(), before.size());
    for (auto &[name, e] : before) EXPECT_EQ(after[name].content, e.content) << name;
    // Nothing beside the chunk: no staging folder left, nothing outside.
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(data_folder())) names.push_back(e.path().filename().string());
    // Listing the whole data folder also covers the parent rows, since '../x' taken from a folder
    // beside the chunk would land right here as x.
    EXPECT_EQ(names, std::vector<std::string>{"FirmwareChunk1"});
    EXPECT_FALSE(fs::exists(data_folder().parent_path() / "x"));
    EXPECT_FALSE(fs::exists(absolute));
  }
  // Set-id and sticky bits never land; the file does.
  std::string setuid = signed_image(python_archive(
      "[('bin/helper', b'x', 0o104755), ('s', b'y', 0o101777), ('bin/quorvane', b'q', 0o100755), "
      "('bin/quorvane-c', b'c', 0o100755), ('bin/quorvane-u', b'u', 0o100755)]"));
  // This archive is acceptable as a whole, so the odd mode bits are to be stripped and not treated
  // as a reason to refuse.
  ASSERT_EQ(firmware_chunk_write(false, 1, setuid.data(), setuid.size()), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat((chunk / "bin/helper").c_str(), &st), 0);
  // 04755 loses its set-user-id bit and becomes 0755; below, 01777 loses the sticky bit and
  // becomes 0777. The ordinary permission bits come through unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((chunk / "s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_FALSE(fs::exists(chunk / "lib/data.txt")) << "the old build is gone once the new one is in";
}

// Archives that pass the signature yet are no build: each is refused as the
// build's fault (not a disk error), with a line that names the entry and
// the reason; the old chunk stays and nothing is left beside it.
TEST_F(Firmware, ABuildThatCannotRunIsRefusedWithItsReason) {
  std::string old_image = signed_image(python_archive(simple_files));
  ASSERT_EQ(firmware_chunk_write(false, 1, old_image.data(), old_image.size()), ERROR_SUCCESS);
  fs::path chunk = data_folder() / "FirmwareChunk1";
  auto before = tree_of(chunk);
  // One entry of a byte past the limit, written in pieces by zipfile.
  temp_dir work("qz_big_");
  std::string big = work.path + "/big.zip";
  // 1024 pieces of 1 MiB make exactly 1073741824 bytes, the limit named in the expected message,
  // and the final 'x' takes it one byte over. Zeros compress so well that the archive itself stays
  // small.
  python_output("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                "    with z.open('big', 'w', force_zip64=True) as f:\n"
                "        for _ in range(1024): f.write(bytes(1 << 20))\n        f.write(b'x')\n",
                {big});
  // The programs, and 64 MiB of zeros whose headers say 1000 bytes.
  std::string understated = work.path + "/understated.zip";
  // The Unix mode sits in the upper 16 bits of external_attr, hence the shift. The three programs
  // are included so that the archive has nothing wrong except its last entry, which is number 3
  // because entries count from 0.
  python_output("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                "    for n in ('bin/quorvane', 'bin/quorvane-c', 'bin/quorvane-u'):\n"
                "        i = zipfile.ZipInfo(n); i.external_attr = 0o100755 << 16\n"
                "        z.writestr(i, b'x', zipfile.ZIP_DEFLATED)\n"
                "    z.writestr('lib/zeros', bytes(64 << 20))\n",
                {understated});
  // Rewrites the stated size of lib/zeros to 1000 after the archive is complete, since zipfile
  // itself would record the true 67108864.
  ASSERT_TRUE(
      test_run({"python3", QZ_SOURCE_DIR "/tests/support/understate_zip.py", understated, "lib/zeros", "1000"}));
  struct row {
    const char *name;
    std::string archive;
    // The text the log must contain. Control characters appear escaped, so a newline in an entry
    // name comes out as \x0A and cannot split the message in two.
    std::string line;
  } rows[] = {
      {"no programs", python_archive("[('lib/data.txt', b'data', 0o100644)]"),
       "Refusing the build: it has no runnable bin/quorvane"},
      {"no interface", python_archive("[('bin/quorvane', b'q', 0o100755), ('bin/quorvane-c', b'c', 0o100755)]"),
       "Refusing the build: it has no runnable bin/quorvane-u"},
      {"a folder for the core",
       python_archive("[('bin/quorvane', b'q', 0o100755), ('bin/quorvane-c/x', b'c', 0o100755), "
                      "('bin/quorvane-u', b'u', 0o100755)]"),
       "Refusing the build: it has no runnable bin/quorvane-c"},
      {"newline in a name", python_archive("[('ok', b'1', 0o100644), ('a\\nb', b'x', 0o100644)]"),
       "Refusing the build: zip entry 1 'a\\x0Ab': control character in the name"},
      {"parent", python_archive("[('../x', b'x', 0o100644)]"), "Refusing the build: zip entry 0 '../x': \"..\" in the name"},
      {"more than a build may take", "open('" + big + "', 'rb').read()",
       "Refusing the build: it unpacks to more than the 1073741824 bytes a build may take"},
      {"more than it states", "open('" + understated + "', 'rb').read()",
       "Refusing the build: zip entry 3 'lib/zeros' does not unpack (damaged data)"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string image = signed_image(r.archive);
    ASSERT_FALSE(image.empty());
    // Opened after the image is made and anew for each row, so a line logged for an earlier
    // archive cannot satisfy this one.
    log_capture log(DEBUG_LEVEL_ERROR);
    // The exact code matters here: a caller has to tell a bad build from a write that failed for
    // reasons of the disk.
    EXPECT_EQ(firmware_chunk_write(false, 1, image.data(), image.size()), FIRMWARE_REFUSED);
    EXPECT_TRUE(log.has(r.line)) << ::testing::PrintToString(log.take());
    auto after = tree_of(chunk);
    EXPECT_EQ(after.size(), before.size());
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(data_folder())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"FirmwareChunk1"});
  }
}

TEST_F(Firmware, DeletingAChunkNeverFollowsLinks) {
  temp_dir outside("qz_outside_");
  std::ofstream(outside.path + "/keep") << "keep";
  fs::path chunk = data_folder() / "FirmwareChunk2";
  // One link leads to a folder and one to a file, at different depths. Deleting must remove the
  // links themselves; following the first would empty the outside folder, and keep would be lost.
  fs::create_directories(chunk / "sub");
  fs::create_directory_symlink(outside.path, chunk / "sub/link");
  fs::create_symlink(outside.path + "/keep", chunk / "file_link");
  EXPECT_TRUE(firmware_chunk_delete(false, 2));
  EXPECT_FALSE(fs::exists(chunk));
  EXPECT_EQ(read_file(outside.path + "/keep"), "keep");
}

// Killed anywhere in a write, a chunk is the old build or the new one whole,
// and the hint is valid or absent.
TEST_F(Firmware, AKilledWriteLeavesOldOrNew) {
  std::string old_image = signed_image(python_archive(simple_files));
  std::string big_files =
      "[('bin/quorvane', b'new', 0o100755), ('bin/quorvane-c', b'c', 0o100755), ('bin/quorvane-u', b'u', 0o100755)] + "
      "[('f%d' % i, bytes(20000), 0o100644) for i in range(60)]";
  std::string new_image = signed_image(python_archive(big_files));
  fs::path chunk = data_folder() / "FirmwareChunk1";
  fs::path hint = data_folder() / "boot_hint.dat";
  auto started = std::chrono::steady_clock::now();
  // This write is timed to scale the delays below to the machine, so that the kills fall inside a
  // write on fast and slow ones alike.
  ASSERT_EQ(firmware_chunk_write(false, 1, new_image.data(), new_image.size()), ERROR_SUCCESS);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  // A sixteenth of the measured time per step, so the 20 basic delays reach a little beyond one
  // full write. With 16000 microseconds the step is 1001 and the last basic delay 19019. The added
  // 1 keeps the step above zero, without which the loop would not advance.
  int step = static_cast<int>(took.count() / 16) + 1;
  int saw_old = 0, saw_new = 0;
  // A loaded machine can slow the child past the measured write: the sweep
  // goes on, with longer delays, until a write has been seen to finish.
  for (int delay_us = 0; delay_us < step * 20 || (saw_new == 0 && delay_us < step * 400);
       delay_us += delay_us < step * 20 ? step : step * 20) {
    // Each round starts from the old build with no hint, so what is found after the kill can come
    // only from this round's child.
    clear_data_folder();
    ASSERT_EQ(firmware_chunk_write(false, 1, old_image.data(), old_image.size()), ERROR_SUCCESS);
    pid_t child = fork();
    if (child == 0) {
      firmware_chunk_write(false, 1, new_image.data(), new_image.size());
      firmware_write_boot_hint(1);
      // _exit skips the exit handlers and static destructors. Were the child to run them, it could
      // delete the temporary folders that the parent is still using.
      _exit(0);
    }
    usleep(static_cast<useconds_t>(delay_us));
    // The child may have finished already. Its process number stays reserved until it is waited
    // for, so the signal cannot reach another process.
    kill(child, SIGKILL);
    wait_child(child);
    auto tree = tree_of(chunk);
    std::string program = read_file(chunk / "bin/quorvane");
    // The content of this one program tells which build is in place, and the entry count then
    // shows that the tree is that build in full and not a mixture.
    if (program == "new") {
      saw_new++;
      EXPECT_EQ(tree.size(), 64u);  // bin, its three programs and 60 files
    } else {
      saw_old++;
      EXPECT_EQ(program, "#!/bin/sh\n");
      // bin, lib and the four files of simple_files.
      EXPECT_EQ(tree.size(), 6u);
    }
    EXPECT_EQ(read_file(chunk / "header.dat").size(), 512u);
    if (fs::exists(hint)) {
      // The length is given because the expected bytes contain zeros, at which a plain C string
      // would end.
      EXPECT_EQ(read_file(hint), std::string("\x01\0\0\0\xfe\xff\xff\xff", 8));
    }
    // The next write clears what the killed one left.
    ASSERT_EQ(firmware_chunk_write(false, 1, new_image.data(), new_image.size()), ERROR_SUCCESS);
    EXPECT_EQ(read_file(chunk / "bin/quorvane"), "new");
  }
  // Both outcomes must have occurred. If the kills all came too early or all too late, the sweep
  // would have passed without interrupting anything of interest.
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

TEST_F(Firmware, BootHintBytes) {
  ASSERT_TRUE(firmware_write_boot_hint(2));
  // A 32-bit little-endian chunk number followed by its bitwise complement: 2 is 02 00 00 00 and
  // its complement fd ff ff ff. A torn or zeroed file does not satisfy that relation.
  EXPECT_EQ(read_file(data_folder() / "boot_hint.dat"), std::string("\x02\0\0\0\xfd\xff\xff\xff", 8));
  ASSERT_TRUE(firmware_write_boot_hint(1));
  EXPECT_EQ(read_file(data_folder() / "boot_hint.dat"), std::string("\x01\0\0\0\xfe\xff\xff\xff", 8));
  EXPECT_TRUE(firmware_remove_boot_hint());
  EXPECT_FALSE(fs::exists(data_folder() / "boot_hint.dat"));
}

TEST_F(Firmware, CrashFallbackTable) {
  std::string image = signed_image(python_archive(simple_files));
  // running is the chunk in use, with 0 for the installed program. The fifth crash moves to a
  // valid chunk other than the running one, and chunk 1 is preferred when both qualify. With no
  // such chunk, a running chunk gives way to the installed program, while the installed program
  // has nowhere to go and the result is none.
  struct row {
    uint32_t running;
    bool valid1, valid2;
    firmware_fallback result;
    uint32_t chunk;
  } rows[] = {
      {0, false, false, FIRMWARE_FALLBACK_NONE, 0},      {0, true, false, FIRMWARE_FALLBACK_CHUNK, 1},
      {0, false, true, FIRMWARE_FALLBACK_CHUNK, 2},      {0, true, true, FIRMWARE_FALLBACK_CHUNK, 1},
      {1, false, false, FIRMWARE_FALLBACK_INSTALLED, 0}, {1, true, false, FIRMWARE_FALLBACK_INSTALLED, 0},
      {1, true, true, FIRMWARE_FALLBACK_CHUNK, 2},       {2, false, true, FIRMWARE_FALLBACK_INSTALLED, 0},
      {2, true, true, FIRMWARE_FALLBACK_CHUNK, 1},       {2, true, false, FIRMWARE_FALLBACK_CHUNK, 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "running " << r.running << " valid " << r.valid1 << r.valid2);
    clear_data_folder();
    if (r.valid1) {
      ASSERT_EQ(firmware_chunk_write(false, 1, image.data(), image.size()), ERROR_SUCCESS);
    }
    if (r.valid2) {
      ASSERT_EQ(firmware_chunk_write(false, 2, image.data(), image.size()), ERROR_SUCCESS);
    }
    if (r.running) {
      // A hint is put in place for rows that run from a chunk, so that falling back to the
      // installed program can be seen to remove it.
      ASSERT_TRUE(firmware_write_boot_hint(r.running));
    }
    // 99 is no chunk number, so a row that expects 0 also shows that the call filled the variable
    // in.
    uint32_t chunk = 99;
    // Four crashes are recorded without consequence; the fifth call, after the history is read, is
    // the one that decides.
    for (int i = 0; i < 4; i++) EXPECT_EQ(firmware_boot_history_append(r.running, &chunk), FIRMWARE_FALLBACK_NONE);
    uint32_t history[32], count = 0;
    ASSERT_TRUE(firmware_boot_history_read(history, 32, &count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(history[3], r.running);
    EXPECT_EQ(firmware_boot_history_append(r.running, &chunk), r.result);
    EXPECT_EQ(chunk, r.chunk);
    ASSERT_TRUE(firmware_boot_history_read(history, 32, &count));
    EXPECT_EQ(count, 0u) << "the history starts over";
    std::string hint = read_file(data_folder() / "boot_hint.dat");
    if (r.result == FIRMWARE_FALLBACK_CHUNK) {
      // The low byte of the number comes first in the hint, so comparing one character is enough
      // to see which chunk starts next.
      EXPECT_EQ(hint.substr(0, 1), std::string(1, static_cast<char>(r.chunk)));
    } else if (r.result == FIRMWARE_FALLBACK_INSTALLED) {
      EXPECT_TRUE(hint.empty());
    }
  }
  // A chunk folder with a header of another magic is no alternate.
  clear_data_folder();
  fs::create_directories(data_folder() / "FirmwareChunk2");
  // The length is right and the magic is not, so the file's mere presence must not make chunk 2
  // count. Running from chunk 1, the fifth crash therefore leads to the installed program.
  std::ofstream(data_folder() / "FirmwareChunk2/header.dat") << std::string(512, 'Z');
  uint32_t chunk;
  for (int i = 0; i < 4; i++) firmware_boot_history_append(1, &chunk);
  EXPECT_EQ(firmware_boot_history_append(1, &chunk), FIRMWARE_FALLBACK_INSTALLED);
}

// The build left after its fifth crash in a row is remembered as refused
// (as the service names it, from its header), so the installed build does not
// fetch it straight back; four crashes remember nothing.
TEST_F(Firmware, TheBuildLeftForCrashingIsRemembered) {
  std::string image = signed_image(python_archive(simple_files));
  ASSERT_EQ(firmware_chunk_write(false, 1, image.data(), image.size()), ERROR_SUCCESS);
  ASSERT_TRUE(firmware_write_boot_hint(1));
  log_capture log(DEBUG_LEVEL_WARNING);
  // firmware_crash_counted reports true once the running chunk is given up, so the first four
  // calls must return false and leave no refusal record on disk.
  for (int i = 0; i < 4; i++) EXPECT_FALSE(firmware_crash_counted(1));
  EXPECT_FALSE(firmware_refused_is(build_version, build_revision));
  EXPECT_FALSE(fs::exists(data_folder() / "refused_build.dat"));
  EXPECT_TRUE(firmware_crash_counted(1));
  EXPECT_FALSE(fs::exists(data_folder() / "boot_hint.dat"));
  EXPECT_TRUE(firmware_refused_is(build_version, build_revision));
  // The refusal is tied to the exact version and revision, so a later revision can still be
  // fetched.
  EXPECT_FALSE(firmware_refused_is(build_version, build_revision + 1));
  EXPECT_TRUE(log.has("(it crashed at every start): it is not fetched again while the service asks for it"));
  // The record is the service's two words, little-endian.
  std::string words = read_file(data_folder() / "refused_build.dat");
  ASSERT_EQ(words.size(), 8u);
  uint32_t version = 0, revision = 0;
  // The version comes first and the revision at offset 4. memcpy is used because the string's
  // bytes need not be aligned for a 32-bit read.
  memcpy(&version, words.data(), 4);
  memcpy(&revision, words.data() + 4, 4);
  EXPECT_EQ(version, build_version);
  EXPECT_EQ(revision, build_revision);
}

TEST_F(Firmware, RunningChunkAndChoice) {
  std::string base = data_folder().string();
  // The folder text may end in a slash; it is removed so the paths below have single separators
  // and the last row can extend the folder's own name.
  if (!base.empty() && base.back() == '/') base.pop_back();
  // The only shape that names a chunk is the data folder, FirmwareChunk1 or 2, bin and then the
  // program. The rows break one part at a time: an unknown number, no bin, an extra level, a
  // letter for the number. The last adds an x to the data folder, which a bare prefix comparison
  // would let through.
  struct row {
    std::string exe;
    uint32_t chunk;
  } rows[] = {
      {base + "/FirmwareChunk1/bin/quorvane-c", 1},
      {base + "/FirmwareChunk2/bin/quorvane-c", 2},
      {base + "/FirmwareChunk3/bin/quorvane-c", 0},
      {base + "/FirmwareChunk1/quorvane-c", 0},
      {base + "/FirmwareChunk1/bin/sub/quorvane-c", 0},
      {base + "/FirmwareChunkX/bin/quorvane-c", 0},
      {"/usr/lib/quorvane/bin/quorvane-c", 0},
      {base + "x/FirmwareChunk1/bin/quorvane-c", 0},
  };
  for (const auto &r : rows) EXPECT_EQ(firmware_chunk_of_executable(r.exe.c_str()), r.chunk) << r.exe;

  firmware_chunk_record records[2] = {};
  records[0].empty = records[1].empty = true;
  // The arguments are the records, how many there are, and the running chunk. Numbers are 1-based
  // and 0 means no choice. Among empty chunks the first that is not running wins, so running from
  // 1 gives 2.
  EXPECT_EQ(firmware_chunk_choose(records, 2, 0), 1u);
  EXPECT_EQ(firmware_chunk_choose(records, 2, 1), 2u);
  records[0].empty = records[1].empty = false;
  records[0].build_time = 20;
  records[1].build_time = 10;
  // With both filled, the smaller build time loses its place: 10 is older than 20, so chunk 2 is
  // overwritten unless it is the one running.
  EXPECT_EQ(firmware_chunk_choose(records, 2, 0), 2u) << "the oldest";
  EXPECT_EQ(firmware_chunk_choose(records, 2, 2), 1u) << "never the running one";
  EXPECT_EQ(firmware_chunk_choose(records, 1, 1), 0u) << "only the running one";
}

}  // namespace
