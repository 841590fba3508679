// libstdc++ 12 <regex> trips a false maybe-uninitialized warning at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "base/qzc/regex/sregex.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

struct compiled {
  sregex_prog *prog = nullptr;
  const char *error = nullptr;
  compiled(const std::string &pattern, int32_t flags = 0) : prog(sregex_compile(pattern.c_str(), flags, &error)) {}
  // This also runs after a refused pattern, when prog is null, so it relies on sregex_free
  // accepting null.
  ~compiled() { sregex_free(prog); }
};

// Group texts, "<none>" for a group that took no part; empty when no match.
std::vector<std::string> groups(const sregex_prog *prog, const char *text, int32_t flags = 0) {
  // r is read only after a successful match, so it needs no initial values.
  sregex_match_result r;
  if (!sregex_match(prog, text, &r, flags)) return {};
  std::vector<std::string> out;
  for (int i = 0; i < r.nsub; i++)
    out.push_back(r.sub[i].start ? std::string(r.sub[i].start, r.sub[i].end) : "<none>");
  return out;
}

}  // namespace

TEST(Sregex, MatchTable) {
  using V = std::vector<std::string>;
  const std::string ipv4 = R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)";
  const std::string url = "(http|https)://([^/]+)((?:/.*)?)";
  // An empty want means that no match is expected. Matching rows list the whole match first and
  // then the groups, so they hold at least one string. The pair a{2,3} and a{2,3}? on "aaaa" shows
  // the greedy form taking three characters and the lazy one stopping at two.
  struct {
    std::string pattern;
    int32_t compile_flags, match_flags;
    std::string text;
    V want;
  } cases[] = {
      {ipv4, 0, 0, "10.0.0.1", {"10.0.0.1", "10", "0", "0", "1"}},
      {ipv4, 0, 0, "1.2.3.4.5", {}},
      {ipv4, 0, 0, "1234.1.1.1", {}},
      {url, 0, 0, "https://h/a/b", {"https://h/a/b", "https", "h", "/a/b"}},
      {url, 0, 0, "http://host", {"http://host", "http", "host", ""}},
      {"a{2,3}", 0, 0, "aaaa", {"aaa"}},
      {"a{2,3}?", 0, 0, "aaaa", {"aa"}},
      {"(a)\\1", 0, 0, "xaa", {"aa", "a"}},
      {"[\\S]+", 0, 0, " \tab c", {"ab"}},
      {"[\\s]", 0, 0, "a\xa0", {"\xa0"}},
      {"abc", SREGEX_ICASE, 0, "xABC", {"ABC"}},
      {"[a-c]+", SREGEX_ICASE, 0, "xAbCd", {"AbC"}},
      {"(a)\\1", SREGEX_ICASE, 0, "aA", {"aA", "a"}},
      {"^b", SREGEX_NEWLINE, 0, "a\nb", {"b"}},
      {"^b", 0, 0, "a\nb", {}},
      {"a$", SREGEX_NEWLINE, 0, "a\nb", {"a"}},
      {"^a", 0, SREGEX_NOTBOL, "a", {}},
      {"^a", SREGEX_NEWLINE, SREGEX_NOTBOL, "b\ra", {"a"}},
      {".", 0, 0, "\n\rx", {"x"}},
      {"\\x41\\u0042\\cA\\t", 0, 0, "_AB\x01\t", {"AB\x01\t"}},
      {"\\u0100", 0, 0, "\x01\x00", {}},
      {"a\\-\\/\\:", 0, 0, "a-/:", {"a-/:"}},
      {"[\\b]", 0, 0, "a\bb", {"\b"}},
      {"[^]", 0, 0, "q", {"q"}},
      {"[]", 0, 0, "q", {}},
      {"a]}", 0, 0, "a]}", {"a]}"}},
      {"(?=(ab))a", 0, 0, "ab", {"a", "ab"}},
      {"(a)|b", 0, 0, "b", {"b", "<none>"}},
      {"\\1?", 0, 0, "", {}},  // refused at compile time: no group before it
  };
  for (const auto &c : cases) {
    compiled re(c.pattern, c.compile_flags);
    // This row is told apart by its pattern text, because an empty want alone would mean a pattern
    // that compiles and finds nothing. With no program to run, the matching checks below are
    // skipped.
    if (c.pattern == "\\1?") {
      EXPECT_EQ(re.prog, nullptr);
      continue;
    }
    // The fatal form of the check leaves the test here, so a null program never reaches the
    // matcher.
    ASSERT_NE(re.prog, nullptr) << c.pattern << ": " << re.error;
    EXPECT_EQ(re.error, nullptr);
    EXPECT_EQ(groups(re.prog, c.text.c_str(), c.match_flags), c.want) << c.pattern << " on " << c.text;
    // The second run passes a null result, which shows that the verdict does not depend on the
    // caller asking for group positions.
    EXPECT_EQ(sregex_match(re.prog, c.text.c_str(), nullptr, c.match_flags), !c.want.empty());
  }
}

TEST(Sregex, CompileErrorTexts) {
  std::string classes;
  // Seventeen classes are one more than a program can hold. They are identical, so the expected
  // error also shows that equal classes are not shared.
  for (int i = 0; i < 17; i++) classes += "[a]";
  std::string ranges = "[";
  // Neighbouring characters still count as a range each. Were 0 to 9 and a to w merged, this class
  // would need two ranges and compile.
  ranges += "0123456789abcdefghijklmnopqrstuvw";  // 33 single-byte ranges
  ranges += "]";
  // Each row expects one exact text. The two back-reference rows differ in timing: in \1(a) the
  // group has not been opened yet, and in (a\1) it is open but not closed. The two loop rows
  // repeat a body that can match the empty string.
  struct {
    std::string pattern, error;
  } cases[] = {
      {"a)", "unmatched ')'"},
      {"*a", "syntax error"},
      {"^*", "syntax error"},
      {"a\\", "unterminated escape sequence"},
      {"\\q", "invalid escape character"},
      {"\\_", "invalid escape character"},
      {"\\xZZ", "invalid escape sequence"},
      {classes, "too many character classes"},
      {"[z-a]", "invalid character class range"},
      {ranges, "too many character class ranges"},
      {"a{300}", "numeric overflow"},
      {"a{3,2}", "invalid quantifier"},
      {"a{", "invalid quantifier"},
      {"a{x}", "invalid quantifier"},
      {"[a", "unterminated character class"},
      {"\\1(a)", "invalid back-reference"},
      {"(a\\1)", "invalid back-reference"},
      {std::string(16, '(') + "a" + std::string(16, ')'), "too many captures"},
      {"(a", "unmatched '('"},
      {"(?:a", "unmatched '('"},
      {"(a*)*", "infinite loop matching the empty string"},
      {"(?:a|)+", "infinite loop matching the empty string"},
      // Nested counts would make a program of billions of instructions.
      {"(?:(?:(?:a{200}){200}){200})", "numeric overflow"},
  };
  for (const auto &c : cases) {
    // The starting value differs from every expected text, so a compile that leaves the pointer
    // untouched fails the comparison.
    const char *error = "unset";
    sregex_prog *p = sregex_compile(c.pattern.c_str(), 0, &error);
    EXPECT_EQ(p, nullptr) << c.pattern;
    EXPECT_STREQ(error, c.error.c_str()) << c.pattern;
  }
  // Fifteen groups and a count of 254 are the largest accepted values. Together with the refused
  // sixteen groups above they pin the group limit from both sides.
  compiled ok(std::string(15, '(') + "a" + std::string(15, ')'));
  EXPECT_NE(ok.prog, nullptr);
  compiled max("a{254}");
  EXPECT_NE(max.prog, nullptr);
  sregex_free(nullptr);
}

TEST(Sregex, BacktrackOverflowFailsTheMatch) {
  compiled re("(?:a|b)*c");
  ASSERT_NE(re.prog, nullptr);
  // The greedy loop saves at least one state for each 'a' it takes, so 2000 of them run past the
  // limit of 1000 before the missing c is even looked for.
  std::string text(2000, 'a');
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sregex_match(re.prog, text.c_str(), nullptr, 0));
  // The whole captured output is compared, so the message must appear exactly once: the search has
  // to give up rather than overflow again from the next start position.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "regexec: backtrack overflow!\n");
}

// std::regex with ECMAScript grammar as the reference over the supported subset.
TEST(Sregex, AgreesWithStdRegex) {
  const struct {
    const char *pattern;
    bool icase;
  } patterns[] = {
      {"a", false},
      {"ab|cd", false},
      {"(a|ab)(c|bcd)(d*)", false},
      {"a*?b", false},
      {"(a+)(b+)?", false},
      {R"(^(\d{1,3})\.(\d{1,3})$)", false},
      {"(x|a)://([^/]+)((?:/.*)?)", false},
      {"\\bab\\b", false},
      {"\\Bb", false},
      {"(a)\\1", false},
      {"([ab])\\1+", false},
      {"a{2,3}", false},
      {"a{2,3}?b", false},
      {"a{2,}b", false},
      {"[^ab]+", false},
      {"[a-c\\d]+", false},
      {"\\w+\\s\\w+", false},
      {"\\W\\D", false},
      {"(?=a)(ab)", false},
      {"(?!ab)a.", false},
      {"x?y?z?", false},
      {"(a|b)*c", false},
      {"[-a]+", false},
      {"[a-]+", false},
      {"\\x61\\u0062", false},
      {"\\.|:", false},
      {"a.c", false},
      {"(?:ab)+", false},
      {"(a(b(c)))", false},
      {"^$", false},
      {"b$", false},
      {"(.*)(\\d+)", false},
      {"(.*?)(\\d+)", false},
      {"[a-c]+", true},
      {"(a)\\1", true},
      {"AB|c", true},
  };
  // A fixed seed gives the same texts on each run, so a reported disagreement can be reproduced.
  std::mt19937 rng(11);
  // There is no zero byte here, which matters because both engines receive the text as a C string.
  const std::string alphabet = "abcABd1./: _-\n";
  std::vector<std::string> texts = {"", "ab", "abcd", "aab", "aaab", "10.0", "x://h/p", "ab ab", "1a1"};
  for (int i = 0; i < 300; i++) {
    // Lengths run from 0 to 13, so empty texts can occur here too.
    std::string t(rng() % 14, ' ');
    for (auto &ch : t) ch = alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (const auto &p : patterns) {
    compiled re(p.pattern, p.icase ? SREGEX_ICASE : 0);
    ASSERT_NE(re.prog, nullptr) << p.pattern << ": " << re.error;
    // The ECMAScript flag in the other branch only fills the conditional; combining it with itself
    // changes nothing.
    auto flags = std::regex::ECMAScript | (p.icase ? std::regex::icase : std::regex::ECMAScript);
    std::regex reference(p.pattern, flags);
    for (const auto &t : texts) {
      std::cmatch m;
      bool want = std::regex_search(t.c_str(), m, reference);
      sregex_match_result r;
      bool got = sregex_match(re.prog, t.c_str(), &r, 0);
      ASSERT_EQ(got, want) << p.pattern << " on [" << t << "]";
      // Both engines found nothing, so there are no positions to compare.
      if (!got) continue;
      ASSERT_EQ(static_cast<size_t>(r.nsub), m.size()) << p.pattern;
      for (size_t g = 0; g < m.size(); g++) {
        // For an unmatched group the reference still returns a position and a length, but they
        // describe no real match, so only the null start is checked.
        if (!m[g].matched) {
          EXPECT_EQ(r.sub[g].start, nullptr) << p.pattern << " on [" << t << "] group " << g;
          continue;
        }
        // Offsets are compared instead of texts, so picking the second "ab" of "ab ab" would count
        // as an error although the characters are equal.
        EXPECT_EQ(r.sub[g].start - t.c_str(), m.position(g)) << p.pattern << " on [" << t << "] group " << g;
        EXPECT_EQ(r.sub[g].end - r.sub[g].start, m.length(g)) << p.pattern << " on [" << t << "] group " << g;
      }
    }
  }
}
