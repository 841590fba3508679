/*
 * Checks the version and os-release parsers against fixed texts, and the live queries against the
 * machine the test runs on. For the live part Python reports the same facts, and its answers are
 * compared line by line with the C++ results. The expected values are therefore not constants, and
 * the test needs a working Python with freedesktop_os_release. Truncation is checked with
 * four-byte buffers, which hold three characters and the terminator.
 */
#include "base/qzc/os/platform_info.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/python_oracle.h"

TEST(PlatformInfo, VersionTexts) {
  // The cases cover missing parts, a leading zero, text without digits and a surplus fourth part.
  struct {
    const char *text;
    qz_os_version v;
  } cases[] = {
      {"12", {12, 0, 0}}, {"10.14", {10, 14, 0}}, {"10.14.2", {10, 14, 2}}, {"22.04", {22, 4, 0}},
      {"", {0, 0, 0}},    {"abc", {0, 0, 0}},     {"3.1.4.1", {3, 1, 4}},
  };
  for (const auto &c : cases) {
    qz_os_version v = qz_os_version_parse(c.text);
    EXPECT_EQ(v.major, c.v.major) << c.text;
    EXPECT_EQ(v.minor, c.v.minor) << c.text;
    EXPECT_EQ(v.patch, c.v.patch) << c.text;
  }
}

TEST(PlatformInfo, OsReleaseValues) {
  const char *text =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Debian'\nVERSION_ID=\"12\"\nID=debian\n"
      "QUOTED=\"say \\\"hi\\\"\"\nVERSION_CODENAME=bookworm";
  struct {
    const char *key, *value;
  } cases[] = {{"NAME", "Debian"},         {"VERSION_ID", "12"},  {"ID", "debian"},
               {"QUOTED", "say \"hi\""}, {"VERSION_CODENAME", "bookworm"}};
  for (const auto &c : cases) {
    char out[64];
    ASSERT_TRUE(qz_os_release_value(text, c.key, out, sizeof out)) << c.key;
    EXPECT_STREQ(out, c.value);
  }
  char small[4];
  ASSERT_TRUE(qz_os_release_value(text, "PRETTY_NAME", small, sizeof small));
  EXPECT_STREQ(small, "Deb");
  // "VERSION" begins two of the keys in the text but is not a key itself, so a bare prefix match
  // would fail here.
  EXPECT_FALSE(qz_os_release_value(text, "VERSION", small, sizeof small));
}

// Python's platform module reads the same sources.
TEST(PlatformInfo, AgreesWithPython) {
  auto lines = split_lines(python_output(
      "import platform, os\n"
      "r = platform.freedesktop_os_release()\n"
      "print(r.get('NAME', ''))\nprint(r.get('VERSION_ID', ''))\nprint(platform.machine())\n"
      "print(os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES'))\n"));
  // Fatal on purpose, because the checks below index into lines.
  ASSERT_EQ(lines.size(), 4u);
  char name[128], model[128], cpu[256], text[512];
  qz_mac_os_get_product_name(name, sizeof name);
  EXPECT_EQ(name, lines[0]);
  qz_os_version v;
  qz_mac_os_get_version(&v);
  // Python's text goes through the same parser, so this checks which value was read, not how it is
  // split.
  qz_os_version want = qz_os_version_parse(lines[1].c_str());
  EXPECT_EQ(v.major, want.major);
  EXPECT_EQ(v.minor, want.minor);
  EXPECT_TRUE(qz_mac_os_version_is_at_least(v.major, v.minor, v.patch));
  // The 99s show that a higher major number wins whatever the lower parts are.
  EXPECT_TRUE(qz_mac_os_version_is_at_least(v.major - 1, 99, 99));
  EXPECT_FALSE(qz_mac_os_version_is_at_least(v.major, v.minor, v.patch + 1));
  EXPECT_FALSE(qz_mac_os_version_is_at_least(v.major + 1, 0, 0));
  EXPECT_EQ(std::to_string(qz_mac_os_get_mem_size()), lines[3]);
  qz_mac_os_get_model(model, sizeof model);
  // The text depends on the hardware, so only its presence can be checked.
  EXPECT_NE(model[0], 0);
  qz_mac_os_get_cpu_name(cpu, sizeof cpu);
  EXPECT_NE(cpu[0], 0);
  os_version_string(text, sizeof text);
  EXPECT_EQ(std::string(text), std::string(name) + " " + std::to_string(v.major) + "." + std::to_string(v.minor) +
                                   "." + std::to_string(v.patch) + " (" + model + ")");
}

TEST(PlatformInfo, CanonicalNameOfLocalhost) {
  char out[256];
  localhost_fqdn_of("localhost", out, sizeof out);
  EXPECT_STREQ(out, "localhost");
  char tiny[4];
  localhost_fqdn_of("localhost", tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "loc");
}
