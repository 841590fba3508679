/*
 * Tests the option parser from registration to printed usage, through its public functions. A
 * start-up entry registers options that write to the variables below, and the tests then parse
 * argument vectors built by hand and compare results, captured output and variables. The option
 * tables, the leftover handler and the usage groups are global to the process, so tests reset the
 * variables before checking them against defaults, and those that install a handler or groups
 * remove them at the end. Cases that end the process run as death tests.
 */
#include "base/cmdline/cmdline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/qzc/os/initdata.h"

namespace {

// The registrations keep the addresses of these variables, so they must live for the whole run and
// cannot be locals of a test.
bool opt_skip = false;
bool opt_version = false;
int32_t opt_count = 3;
// Limits are inclusive: "0x0a" (10) is accepted and "11" is refused.
cmdline_int_storage count_storage = {1, 10, &opt_count};
uint32_t opt_mask = 0;
// A [0,0] range switches the range check off, so 0xffffffff gets through.
cmdline_uint_storage mask_storage = {0, 0, &opt_mask};
float opt_scale = 1.0f;
int32_t opt_size[2] = {0, 0};
const char *opt_name = nullptr;
const char *opt_addr = nullptr;
std::string callback_seen;

// Records the call before deciding the result, so a case can check that the callback ran even when
// it reports an error. A null value is written as "null" to tell it from an empty one.
error_code record_callback(const char *name, const char *value) {
  callback_seen = std::string(name) + "=" + (value ? value : "null");
  return value && std::string(value) == "bad" ? ERROR_NOT_ALLOWED : ERROR_SUCCESS;
}

std::vector<std::string> leftovers;
// Copies the strings, since the array is freed once the handler returns. Reading leftovers[0] is
// valid because the parser calls the handler only when at least one word is left.
error_code collect_leftovers(int count, char **args, void *) {
  for (int i = 0; i < count; i++) leftovers.push_back(args[i]);
  return leftovers[0] == "reject" ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
}

// An option that is absent or refused leaves its variable alone, so without this a value from one
// case would show up in the next. The values must match the initial ones above, such as 3 for
// opt_count.
void reset_values() {
  opt_skip = opt_version = false;
  opt_count = 3;
  opt_mask = 0;
  opt_scale = 1.0f;
  opt_size[0] = opt_size[1] = 0;
  opt_name = opt_addr = nullptr;
  callback_seen.clear();
  leftovers.clear();
}

}  // namespace

// Runs before main, when only the addresses of the variables are taken. The two names with "_"
// each occupy two table entries and exercise both spellings.
QZ_INITDATA(cmdline_test_register) {
  cmdline_option_register("skip_upgrade", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT, &opt_skip,
                          "Skip the upgrade check.", "no");
  cmdline_option_register("version", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT, &opt_version,
                          "Print the version.", nullptr);
  // The help text is long enough to wrap onto three lines, which the usage test compares exactly.
  cmdline_option_register("count", cmdline_int_handler, CMDLINE_REQUIRED_ARGUMENT, &count_storage,
                          "Number of attempts made before the connection is given up and the next server "
                          "in the list is tried, counted per server and reset whenever a connection succeeds.",
                          "3");
  // The first word of this help text is wider than the 72 columns of a line and covers the case
  // where wrapping cannot help.
  cmdline_option_register("mask", cmdline_uint_handler, CMDLINE_REQUIRED_ARGUMENT, &mask_storage,
                          "https://example.invalid/an/address/far/too/long/to/fit/on/one/line/of/the/listing "
                          "end",
                          nullptr);
  cmdline_option_register("scale", cmdline_float_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_scale, "", nullptr);
  cmdline_option_register("size", cmdline_dimension_handler, CMDLINE_REQUIRED_ARGUMENT, opt_size, "", nullptr);
  cmdline_option_register("name", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_name, "", nullptr);
  cmdline_option_register("pbx_ip", cmdline_ip_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_addr, "", nullptr);
  cmdline_option_register("cb", cmdline_callback_handler, CMDLINE_OPTIONAL_ARGUMENT,
                          reinterpret_cast<void *>(&record_callback), "", nullptr);
  cmdline_option_register_short('v', false, "version");
  // Takes a value, so "-n" at the end of the line is reported by getopt itself.
  cmdline_option_register_short('n', true, "name");
  // Names a long option that is never registered, to reach the parser's own "Unknown option"
  // message.
  cmdline_option_register_short('z', false, "no-such-option");
}

// One command line and what it should lead to. The arguments leave out the program name, `err`
// must equal the whole standard-error text, and `check` may be null when the variables are of no
// interest.
struct ParseCase {
  std::vector<std::string> args;
  error_code result;
  std::string err;  // expected standard-error text
  std::function<void()> check;
};

TEST(Cmdline, ParsesTableOfCommandLines) {
  const std::vector<ParseCase> cases = {
      {{}, ERROR_SUCCESS, "", [] { EXPECT_FALSE(opt_version); }},
      {{"--version"}, ERROR_SUCCESS, "", [] { EXPECT_TRUE(opt_version); }},
      {{"--version", "yes"}, ERROR_SUCCESS, "", [] { EXPECT_TRUE(opt_version); }},
      {{"--version", "1"}, ERROR_SUCCESS, "", [] { EXPECT_TRUE(opt_version); }},
      {{"--version=true"}, ERROR_SUCCESS, "", [] { EXPECT_TRUE(opt_version); }},
      // A bare boolean takes the next word when it is not an option.
      {{"--version", "no", "--skip-upgrade"}, ERROR_SUCCESS, "", [] {
         // "no" was taken as the value of --version, and the option after it was still parsed.
         EXPECT_FALSE(opt_version);
         EXPECT_TRUE(opt_skip);
       }},
      {{"--version", "--skip_upgrade", "false"}, ERROR_SUCCESS, "", [] {
         // The word after --version starts with '-', so it is not taken as a value and the bare
         // option means true.
         EXPECT_TRUE(opt_version);
         EXPECT_FALSE(opt_skip);
       }},
      {{"--version", "maybe"}, ERROR_SYNTAX, "Error parsing option 'version' with value 'maybe'.\n",
       [] { EXPECT_FALSE(opt_version); }},
      {{"--count", "7"}, ERROR_SUCCESS, "", [] { EXPECT_EQ(opt_count, 7); }},
      {{"--count=0x0a"}, ERROR_SUCCESS, "", [] { EXPECT_EQ(opt_count, 10); }},
      {{"--count", "11"}, ERROR_SYNTAX,
       "'count': value '11' out of allowed range [1,10]\nError parsing option 'count' with value '11'.\n",
       [] { EXPECT_EQ(opt_count, 3); }},
      {{"--count", "12abc"}, ERROR_SYNTAX, "Error parsing option 'count' with value '12abc'.\n",
       [] { EXPECT_EQ(opt_count, 3); }},
      {{"--count", " 5"}, ERROR_SYNTAX, "Error parsing option 'count' with value ' 5'.\n", nullptr},
      {{"--count"}, ERROR_INVALID_ARGUMENT, "quorvane-c: option '--count' requires an argument\n",
       [] { EXPECT_EQ(opt_count, 3); }},
      {{"-n"}, ERROR_INVALID_ARGUMENT, "quorvane-c: option requires an argument -- 'n'\n", nullptr},
      {{"--mask", "0xffffffff"}, ERROR_SUCCESS, "", [] { EXPECT_EQ(opt_mask, 0xffffffffu); }},
      {{"--mask", "-1"}, ERROR_SYNTAX, "Error parsing option 'mask' with value '-1'.\n",
       [] { EXPECT_EQ(opt_mask, 0u); }},
      {{"--mask", "4294967296"}, ERROR_SYNTAX, "Error parsing option 'mask' with value '4294967296'.\n", nullptr},
      {{"--scale", "2.5"}, ERROR_SUCCESS, "", [] { EXPECT_FLOAT_EQ(opt_scale, 2.5f); }},
      {{"--scale", "x"}, ERROR_SYNTAX, "Error parsing option 'scale' with value 'x'.\n", nullptr},
      {{"--size", "1280x720"}, ERROR_SUCCESS, "", [] {
         EXPECT_EQ(opt_size[0], 1280);
         EXPECT_EQ(opt_size[1], 720);
       }},
      {{"--size", "1280"}, ERROR_SYNTAX, "Error parsing option 'size' with value '1280'.\n", nullptr},
      {{"-n", "alice", "-v"}, ERROR_SUCCESS, "", [] {
         // "alice" is consumed as the value of -n, so it does not count as a leftover word and -v
         // is still seen.
         EXPECT_STREQ(opt_name, "alice");
         EXPECT_TRUE(opt_version);
       }},
      {{"--pbx-ip", "10.0.0.1"}, ERROR_SUCCESS, "", [] { EXPECT_STREQ(opt_addr, "10.0.0.1"); }},
      {{"--pbx_ip", "10.0.0.256"}, ERROR_INVALID_ARGUMENT,
       "Error parsing option 'pbx-ip' with value '10.0.0.256'.\n", [] { EXPECT_EQ(opt_addr, nullptr); }},
      {{"--pbx-ip", "10.0.0"}, ERROR_SYNTAX, "Error parsing option 'pbx-ip' with value '10.0.0'.\n", nullptr},
      // Numbers are never wrapped into an octet.
      {{"--pbx-ip", "4294967297.0.0.1"}, ERROR_INVALID_ARGUMENT,
       "Error parsing option 'pbx-ip' with value '4294967297.0.0.1'.\n", [] { EXPECT_EQ(opt_addr, nullptr); }},
      {{"--pbx-ip", "1.0.0.99999999999999999999"}, ERROR_INVALID_ARGUMENT,
       "Error parsing option 'pbx-ip' with value '1.0.0.99999999999999999999'.\n", nullptr},
      {{"--pbx-ip", "1.0.0.0255"}, ERROR_SUCCESS, "", nullptr},
      {{"--pbx-ip", "1..0.1"}, ERROR_SYNTAX, "Error parsing option 'pbx-ip' with value '1..0.1'.\n", nullptr},
      {{"--cb", "bad"}, ERROR_NOT_ALLOWED, "Error parsing option 'cb' with value 'bad'.\n",
       [] { EXPECT_EQ(callback_seen, "cb=bad"); }},
      {{"--cb"}, ERROR_SUCCESS, "", [] { EXPECT_EQ(callback_seen, "cb=null"); }},
      // Unknown options fail the parse only after every other option is handled.
      {{"--bogus", "--version", "--count", "4"}, ERROR_INVALID_ARGUMENT,
          "quorvane-c: unrecognized option '--bogus'\n", [] {
         // The error from --bogus is kept in the result while the later options take effect.
         EXPECT_TRUE(opt_version);
         EXPECT_EQ(opt_count, 4);
       }},
      {{"-q", "-v"}, ERROR_INVALID_ARGUMENT, "quorvane-c: invalid option -- 'q'\n", [] { EXPECT_TRUE(opt_version); }},
      {{"-z"}, ERROR_SYNTAX, "Unknown option 0x7a ('z')\n", nullptr},
      // Parsing never stops at a word that is not an option.
      {{"word", "--version", "--count", "4"}, ERROR_SUCCESS, "", [] {
         // No leftover handler is registered during this test, so "word" is dropped and the parse
         // succeeds.
         EXPECT_TRUE(opt_version);
         EXPECT_EQ(opt_count, 4);
       }},
  };
  for (const auto &c : cases) {
    reset_values();
    // The first string becomes argv[0], which getopt puts in front of its own messages, so the
    // expected texts above depend on it.
    std::vector<std::string> storage = {"quorvane-c"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    // Pointers are taken only after the vector has its final size, because growing it could move
    // the strings.
    for (auto &s : storage) argv.push_back(s.data());
    // Ends the array as main's argv does; the count passed to the parser leaves it out.
    argv.push_back(nullptr);
    std::string line;
    for (auto &a : c.args) line += a + " ";
    // Captures only the parser's output, so that the comparison with `err` can be exact.
    testing::internal::CaptureStderr();
    error_code r = cmdline_parse(static_cast<int>(storage.size()), argv.data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << line;
    EXPECT_EQ(err, c.err) << line;
    // An empty std::function tests false, and calling one would throw.
    if (c.check) {
      SCOPED_TRACE(line);
      c.check();
    }
  }
}

TEST(Cmdline, SpecifiedUnderEitherSpelling) {
  for (const char *given : {"--skip-upgrade", "--skip_upgrade"}) {
    // The parser takes char **, so the arguments need writable storage rather than string
    // literals.
    char prog[] = "p";
    std::string arg = given;
    char *argv[] = {prog, arg.data(), nullptr};
    ASSERT_EQ(cmdline_parse(2, argv), ERROR_SUCCESS);
    // Both names lead to the same owning entry, whichever spelling was typed.
    EXPECT_TRUE(cmdline_option_specified("skip-upgrade")) << given;
    EXPECT_TRUE(cmdline_option_specified("skip_upgrade")) << given;
    // Holds even if an earlier test gave --version, because each parse first clears the flags.
    EXPECT_FALSE(cmdline_option_specified("version"));
    EXPECT_FALSE(cmdline_option_specified("no-such-option"));
  }
}

TEST(Cmdline, LeftoverArgumentsGoToTheUnknownHandler) {
  // From here on leftover words are collected instead of dropped, until the handler is removed at
  // the end of the test.
  cmdline_unknown_arg_register(collect_leftovers, nullptr);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> left;
  } cases[] = {
      {{"file", "--count", "4", "x"}, {"file", "x"}},
      {{"reject", "--count", "4", "x"}, {"reject", "x"}},
      // After "--" nothing is an option.
      {{"--count", "4", "file", "--", "--version"}, {"file", "--version"}},
  };
  for (const Case &c : cases) {
    reset_values();
    std::vector<std::string> s = {"p"};
    s.insert(s.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (auto &a : s) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    error_code r = cmdline_parse(static_cast<int>(s.size()), argv.data());
    std::string err = testing::internal::GetCapturedStderr();
    // The collecting handler fails when the first leftover is "reject", which turns an otherwise
    // successful parse into an error.
    bool reject = c.left[0] == "reject";
    // Each case sets the count to 4, in two of them after a plain word, so a word must not end the
    // parsing.
    EXPECT_EQ(opt_count, 4);
    // The last case has --version after "--", where it is a leftover and must not set the
    // variable.
    EXPECT_FALSE(opt_version);
    EXPECT_EQ(leftovers, c.left);
    EXPECT_EQ(r, reject ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS);
    // The message gives the number of leftovers and the first of them.
    EXPECT_EQ(err, reject ? "Error parsing unknown options (2,reject...).\n" : "");
  }
  // The handler is global; left in place, it would also receive leftovers from other tests.
  cmdline_unknown_arg_register(nullptr, nullptr);
}

TEST(Cmdline, UsageListsVisibleOptionsWrappedAt72) {
  testing::internal::CaptureStdout();
  cmdline_usage();
  std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ(out.rfind("Supported command-line arguments:\n", 0), 0u);
  // Each block is looked up anywhere in the output, so the test does not depend on the order of
  // registration. Names are padded to 15 columns, which explains the spaces before the line
  // breaks. In the wrapped text the second line fills 69 columns, and "connection " no longer fits
  // in the 3 that remain.
  const char *blocks[] = {
      " --help           \n        Show this usage statement.\n",
      " --skip-upgrade   \n        Skip the upgrade check.\n        Default: no\n",
      " --count          \n"
      "        Number of attempts made before the connection is given up and the next \n"
      "        server in the list is tried, counted per server and reset whenever a \n"
      "        connection succeeds.\n"
      "        Default: 3\n",
      // A word longer than a whole line stays on the first line.
      " --mask           \n"
      "        https://example.invalid/an/address/far/too/long/to/fit/on/one/line/of/the/listing end\n",
  };
  for (const char *b : blocks) EXPECT_NE(out.find(b), std::string::npos) << b << "\nin:\n" << out;
  // The underscore spellings belong to hidden twins and must not be listed.
  EXPECT_EQ(out.find("skip_upgrade"), std::string::npos);
  EXPECT_EQ(out.find("pbx_ip"), std::string::npos);
}

// Under headings, sorted within each; a name given twice or unknown is
// listed once or not at all, and what no heading names comes last.
TEST(Cmdline, UsageGroupsSortOptionsUnderTheirHeadings) {
  static const char *const service[] = {"version", "skip_upgrade", "no_such_option", nullptr};
  static const char *const tuning[] = {"mask", "skip-upgrade", "count", nullptr};
  // The third group starts at the null that ends `service`, which makes it an empty list. The
  // arrays are static because the parser keeps the pointers.
  static const cmdline_option_group groups[] = {{"Service", service}, {"Tuning", tuning}, {"Empty", service + 3}};
  cmdline_usage_set_groups(groups, 3);
  testing::internal::CaptureStdout();
  cmdline_usage();
  std::string out = testing::internal::GetCapturedStdout();
  // Null brings back the plain listing that the other usage test expects.
  cmdline_usage_set_groups(nullptr, 0);
  std::vector<std::string> order;
  // Looks at the line after each newline, so the opening line, which also ends with ':', is not
  // mistaken for a heading.
  for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; at++) {
    std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    // Drops the leading " --" and the padding, so " --count          " becomes "count".
    if (line.rfind(" --", 0) == 0) order.push_back(line.substr(3, line.find(' ', 3) - 3));
    else if (!line.empty() && line.back() == ':') order.push_back(line);
  }
  // skip-upgrade is listed once, under the first heading that names it, although the second names
  // it too. It comes before version because of sorting, not because of its place in the list.
  const std::vector<std::string> expected = {"Service:", "skip-upgrade", "version", "Tuning:", "count", "mask",
                                             "Other:"};
  // Must stop the test on failure, since the iterators below step expected.size() elements
  // forward.
  ASSERT_GE(order.size(), expected.size()) << out;
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + expected.size()), expected) << out;
  // What follows "Other:" depends on what else the program registers, so only its order is
  // checked.
  EXPECT_TRUE(std::is_sorted(order.begin() + expected.size(), order.end())) << out;
  EXPECT_NE(std::find(order.begin(), order.end(), "help"), order.end()) << out;
  EXPECT_EQ(out.find("Empty:"), std::string::npos) << out;
  EXPECT_NE(out.find(" --count          \n        Number of attempts"), std::string::npos) << out;
}

// EXPECT_EXIT runs the parse in a child process, because the help callback ends the process. The
// empty pattern accepts any error text.
TEST(CmdlineDeathTest, HelpPrintsUsageAndExitsZero) {
  for (const char *flag : {"-h", "--help"}) {
    char prog[] = "p";
    std::string arg = flag;
    char *argv[] = {prog, arg.data(), nullptr};
    EXPECT_EXIT(cmdline_parse(2, argv), testing::ExitedWithCode(0), "") << flag;
  }
}

TEST(CmdlineDeathTest, TooManyOptionsAbort) {
  EXPECT_DEATH(
      {
        static char names[MAX_CMDLINE_OPTIONS][24];
        static bool flag;
        for (int i = 0; i < MAX_CMDLINE_OPTIONS; i++) {
          // 254 names would need 508 entries, so the limit of 254 is reached inside the loop. The
          // names are static because the hidden twin keeps the pointer it was given. All this
          // happens in the child process, so the tables of the test program itself stay as they
          // were.
          std::snprintf(names[i], sizeof names[i], "extra_%d", i);  // each takes two entries
          cmdline_option_register(names[i], cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT, &flag, "", nullptr);
        }
      },
      "Error: too many command line options registered. Increase MAX_CMDLINE_OPTIONS!");
}
