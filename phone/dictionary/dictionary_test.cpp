/*
 * Compares the dictionary's answers with expectations written out by hand: which language supplies
 * a text, whether translations keep the English conversions, and what bad input returns. The tests
 * share one fixture that fills the records once, then work through the process-wide active
 * language, so a test sets the language before it looks anything up and the fixture puts British
 * English back afterwards. The coverage rows are expanded into sets of entry numbers, while texts
 * are turned into std::u32string so that they can be searched and compared with U"" literals.
 */
#include "phone/dictionary/dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// A null text and an empty text both come out as an empty string, so a test that must tell them
// apart has to check the pointer itself.
std::u32string text_of(const qz_wchar *text) {
  std::u32string out;
  for (; text && *text; ++text) out.push_back(static_cast<char32_t>(*text));
  return out;
}

class Dictionary : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since dictionary_create() has to come before any
  // other dictionary call.
  static void SetUpTestSuite() { ASSERT_TRUE(dictionary_create()); }
  // The active language belongs to the whole process; without this reset a test would start in the
  // language the previous one left, and some tests read English texts without setting a language
  // first.
  void TearDown() override { dictionary_set_language(DICTIONARY_LANGUAGE_EN_GB); }
};

// Which entries each language has a text of its own for: "all but X" lists
// the own entries, anything else lists the entries without one.
struct coverage_row {
  uint32_t language;
  // Number of entries the language has itself. It is checked against the size of the expanded
  // ranges, so a slip in the long lists shows up: "1-16, 187" names 17 missing entries, and 587 -
  // 17 = 570.
  size_t own;
  // Comma-separated entry numbers and ranges, both ends included.
  const char *ranges;
};
// A new language needs a row here, as the number of rows is compared with
// DICTIONARY_LANGUAGE_COUNT. The rows name their language, so their order does not matter to the
// test.
const coverage_row coverage[] = {
    {DICTIONARY_LANGUAGE_EN_GB, 587, ""},
    {DICTIONARY_LANGUAGE_EN_US, 8, "all but 17, 18, 58, 61, 148, 283, 285, 584"},
    {DICTIONARY_LANGUAGE_FR_FR, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_DE_DE, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_ES_ES, 558, "1-16, 187, 555-565, 587"},
    {DICTIONARY_LANGUAGE_FR_CA, 7, "all but 78, 85, 147, 185, 426, 441, 457"},
    {DICTIONARY_LANGUAGE_RU_RU, 353,
     "all but 19-59, 61, 69, 71-72, 76-78, 84-89, 93-97, 101-103, 106-109, "
     "114-117, 135-142, 145-148, 150-152, 158-162, 164-178, 180-186, "
     "188-190, 192-199, 203-212, 215, 217-222, 224-228, 239-299, 312-314, "
     "316-340, 342-354, 356, 358, 360, 362, 364-365, 367-386, 389-394, "
     "397-406, 409-411, 416-417, 419-424, 426-430, 436-473, 481-482, "
     "485-490, 493, 542"},
    {DICTIONARY_LANGUAGE_JA_JP, 546, "1-16, 149, 187, 191, 223, 555-565, 570, 572, 580-587"},
    {DICTIONARY_LANGUAGE_ZH_CN, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_ZH_TW, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_PL_PL, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_ID_ID, 355,
     "all but 17-59, 61, 69, 71-72, 76-78, 84-89, 93-97, 101-103, 106-109, "
     "114-117, 135-142, 145-148, 150-152, 158-162, 164-178, 180-186, "
     "188-190, 192-199, 203-212, 215, 217-222, 224-228, 239-299, 312-314, "
     "316-340, 342-354, 356, 358, 360, 362, 364-365, 367-386, 389-394, "
     "397-406, 409-411, 416-417, 419-424, 426-430, 436-473, 481-482, "
     "485-490, 493, 542"},
    {DICTIONARY_LANGUAGE_IT_IT, 558, "1-16, 187, 555-565, 587"},
    {DICTIONARY_LANGUAGE_DA_DK, 571, "2-16, 187"},
    {DICTIONARY_LANGUAGE_SV_SE, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_PT_BR, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_CS_CZ, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_RO_RO, 427,
     "all but 17-59, 61, 69, 71-73, 75-82, 84-89, 93-97, 101-109, 114-117, "
     "135-142, 145-148, 150-152, 158-162, 164-186, 188-190, 192-199, "
     "203-212, 215, 217-222, 224-228, 239-406, 409-413, 416-417, 419-430, "
     "436-478, 481-482, 485-498, 500-501, 510-521, 523-525, 527-530, 542, "
     "550-552"},
    {DICTIONARY_LANGUAGE_NB_NO, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_NL_NL, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_FI_FI, 570, "1-16, 187"},
    {DICTIONARY_LANGUAGE_TR_TR, 449,
     "all but 17-62, 64-67, 69, 71-73, 75-82, 84-89, 93-97, 101-111, "
     "114-117, 135-142, 145-148, 150-152, 158-162, 164-186, 188-190, "
     "192-199, 203-212, 215, 217-222, 224-228, 239-406, 409-414, 416-417, "
     "419-434, 436-478, 481-483, 485-501, 510-521, 523-525, 527-530, "
     "532-536, 542, 550-554"},
    {DICTIONARY_LANGUAGE_KO_KR, 542, "1, 128-134, 149, 187, 191, 223, 555-587"},
};

// Expands a list such as "1-16, 187" into the set of its numbers, here 17 of them. An empty list
// gives an empty set.
std::set<uint32_t> parse_ranges(const std::string &text) {
  std::set<uint32_t> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    size_t dash = part.find('-');
    // std::stoul skips the blank after a comma and stops at the first character that is no digit,
    // so "1-16" gives 1 here and the part behind the dash gives 16.
    uint32_t first = std::stoul(part);
    uint32_t last = dash == std::string::npos ? first : std::stoul(part.substr(dash + 1));
    for (uint32_t e = first; e <= last; ++e) out.insert(e);
    // Steps over the comma. After the last part, end is text.size(), so pos passes the end and the
    // loop stops.
    pos = end + 1;
  }
  return out;
}

// Brings both notations to the same form, the set of entries the language has itself, so that the
// test need not know which one a row uses.
std::set<uint32_t> own_entries(const coverage_row &row) {
  std::string ranges = row.ranges;
  const std::string all_but = "all but ";
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  if (ranges.rfind(all_but, 0) == 0) return parse_ranges(ranges.substr(all_but.size()));
  std::set<uint32_t> missing = parse_ranges(ranges);
  std::set<uint32_t> own;
  // Counting starts at 1 because entry 0 stands for no entry.
  for (uint32_t e = 1; e <= DICTIONARY_ENTRY_LAST; ++e)
    if (!missing.count(e)) own.insert(e);
  return own;
}

// Comparing whole sets catches both kinds of error: a text that is missing from a table and a text
// that should have come from a fallback language.
TEST_F(Dictionary, EveryListedCellExistsAndNoOther) {
  ASSERT_EQ(std::size(coverage), size_t{DICTIONARY_LANGUAGE_COUNT});
  for (const coverage_row &row : coverage) {
    SCOPED_TRACE(row.language);
    std::set<uint32_t> expected = own_entries(row);
    ASSERT_EQ(expected.size(), row.own);
    ASSERT_TRUE(dictionary_set_language(row.language));
    std::set<uint32_t> actual;
    // An entry counts as the language's own when the lookup reports the active language itself as
    // its source.
    for (uint32_t e = 1; e <= DICTIONARY_ENTRY_LAST; ++e)
      if (dictionary_get_language_for_entry(e) == row.language) actual.insert(e);
    EXPECT_EQ(actual, expected);
  }
}

// The conversions of a text, plus its count of "%%" and of line breaks:
// translations must keep all three as the English text has them.
struct shape {
  // In text order, because arguments are taken by position: swapping "%u" and "%ls" in a
  // translation must fail the comparison.
  std::vector<std::u32string> conversions;
  int percents = 0;
  int lines = 0;
  bool operator==(const shape &) const = default;
};

// Collects what the formatter would see. For "100%% of %u\n" the result is one percent, the
// conversion "%u" and one line break.
shape shape_of(const std::u32string &text) {
  static const char32_t *const accepted[] = {U"%ls", U"%s",   U"%u",   U"%i", U"%d",
                                             U"%c",  U"%llu", U"%lli", U"%f", U"%Lf"};
  shape out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\n') ++out.lines;
    if (text[i] != U'%') continue;
    // Has to be tested before the conversions, and skips the second '%' so that it is not taken
    // for the start of one.
    if (text.compare(i, 2, U"%%") == 0) {
      ++out.percents;
      ++i;
      continue;
    }
    std::u32string found = U"?";  // a "%" that no formatter would accept
    for (const char32_t *conversion : accepted) {
      std::u32string c = conversion;
      if (text.compare(i, c.size(), c) == 0) {
        found = c;
        break;
      }
    }
    out.conversions.push_back(found);
    // The loop adds the last step itself. For an unknown conversion found is "?", one character
    // long, so just the '%' is passed and the scan goes on behind it.
    i += found.size() - 1;
  }
  return out;
}

// Date and time tokens, in any order: languages may arrange them.
std::multiset<std::u32string> tokens_of(const std::u32string &text) {
  // A multiset, so a token that is used twice must appear twice in the translation as well.
  std::multiset<std::u32string> out;
  for (size_t i = text.find(U'<'); i != std::u32string::npos; i = text.find(U'<', i + 1)) {
    size_t end = text.find(U'>', i);
    // A '<' without a closing '>' is plain text and adds no token.
    if (end != std::u32string::npos) out.insert(text.substr(i, end - i + 1));
  }
  return out;
}

bool is_date_entry(uint32_t e) { return (e >= 58 && e <= 61) || e == 584; }

// The English texts are read before any language is set, so British English must be active when
// the test starts. After that each language is compared with this copy.
TEST_F(Dictionary, TranslationsKeepTheEnglishConversions) {
  struct exception {
    uint32_t language, entry;
  };
  // The Japanese texts name the device instead of taking its name.
  const exception exceptions[] = {{DICTIONARY_LANGUAGE_JA_JP, 132}, {DICTIONARY_LANGUAGE_JA_JP, 133}};
  std::vector<std::u32string> english(DICTIONARY_ENTRIES);
  for (uint32_t e = 1; e <= DICTIONARY_ENTRY_LAST; ++e) english[e] = text_of(dictionary_lookup(e));
  for (uint32_t language = 1; language < DICTIONARY_LANGUAGE_COUNT; ++language) {
    ASSERT_TRUE(dictionary_set_language(language));
    for (uint32_t e = 1; e <= DICTIONARY_ENTRY_LAST; ++e) {
      // A text that fell back belongs to another language and says nothing about this one.
      if (dictionary_get_language_for_entry(e) != language) continue;
      std::u32string text = text_of(dictionary_lookup(e));
      SCOPED_TRACE(::testing::Message() << "language " << language << " entry " << e);
      bool excepted = std::any_of(std::begin(exceptions), std::end(exceptions),
                                  [&](const exception &x) { return x.language == language && x.entry == e; });
      shape expected = shape_of(english[e]);
      // The excepted texts must have no conversion at all, yet their percent signs and line breaks
      // are still compared with the English ones.
      if (excepted) expected.conversions.clear();
      EXPECT_TRUE(shape_of(text) == expected);
      // American English is left out, so its date texts may use other tokens than the British
      // ones.
      if (is_date_entry(e) && language != DICTIONARY_LANGUAGE_EN_US) {
        EXPECT_EQ(tokens_of(text), tokens_of(english[e]));
      }
    }
  }
}

// English is where the fallback ends, so a gap there would leave a lookup without a text.
TEST_F(Dictionary, EnglishIsCompleteAndEntryOneIsEmpty) {
  for (uint32_t e = 1; e <= DICTIONARY_ENTRY_LAST; ++e) {
    ASSERT_NE(dictionary_lookup(e), nullptr) << e;
    EXPECT_EQ(dictionary_get_language_for_entry(e), DICTIONARY_LANGUAGE_EN_GB);
  }
  // Entries 1 and 187 read the same in every language, whether by fallback or, as for entry 1 in
  // Danish, through a text of the language's own.
  for (uint32_t language = 0; language < DICTIONARY_LANGUAGE_COUNT; ++language) {
    ASSERT_TRUE(dictionary_set_language(language));
    EXPECT_EQ(text_of(dictionary_lookup(1)), U"") << language;
    EXPECT_EQ(text_of(dictionary_lookup(187)), U"tap search\nto start") << language;
    // Korean has its own text for entry 2, which LookupFallsBackByLanguage checks.
    if (language != DICTIONARY_LANGUAGE_KO_KR) {
      EXPECT_EQ(text_of(dictionary_lookup(2)), U"english") << language;
    }
  }
}

// Checks text and source together. Canadian French shows the longer path: entry 85 is its own,
// entry 57 comes from French, and entry 2, which French lacks too, comes from British English.
TEST_F(Dictionary, LookupFallsBackByLanguage) {
  struct row {
    uint32_t language, entry;
    const char32_t *text;
    uint32_t from;
  };
  const row rows[] = {
      {DICTIONARY_LANGUAGE_EN_US, 148, U"favorites", DICTIONARY_LANGUAGE_EN_US},
      {DICTIONARY_LANGUAGE_EN_US, 149, U"meetings", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_EN_US, 17, U"AM", DICTIONARY_LANGUAGE_EN_US},
      {DICTIONARY_LANGUAGE_EN_US, 2, U"english", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_FR_CA, 85, U"renvoyer a la boite vocale", DICTIONARY_LANGUAGE_FR_CA},
      {DICTIONARY_LANGUAGE_FR_CA, 2, U"english", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_FR_CA, 57, U"hier", DICTIONARY_LANGUAGE_FR_FR},
      {DICTIONARY_LANGUAGE_FR_FR, 85, U"renvoyer vers la messagerie vocale", DICTIONARY_LANGUAGE_FR_FR},
      {DICTIONARY_LANGUAGE_DE_DE, 57, U"gestern", DICTIONARY_LANGUAGE_DE_DE},
      {DICTIONARY_LANGUAGE_DE_DE, 60, U"<ww>, <d>. <mmm>", DICTIONARY_LANGUAGE_DE_DE},
      {DICTIONARY_LANGUAGE_DE_DE, 2, U"english", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_ES_ES, 555, U"Hollin is no longer supported", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_IT_IT, 587, U"microphone is muted", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_PL_PL, 133, U"nie wykryto sygnału z %ls", DICTIONARY_LANGUAGE_PL_PL},
      {DICTIONARY_LANGUAGE_RU_RU, 60, U"<ww> <d> <mmm>", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_ID_ID, 17, U"AM", DICTIONARY_LANGUAGE_ID_ID},
      {DICTIONARY_LANGUAGE_RU_RU, 17, U"am", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_JA_JP, 57, U"昨日", DICTIONARY_LANGUAGE_JA_JP},
      {DICTIONARY_LANGUAGE_JA_JP, 59, U"<y>/<m>/<d>", DICTIONARY_LANGUAGE_JA_JP},
      {DICTIONARY_LANGUAGE_JA_JP, 132, U"PCがスリープ状態です", DICTIONARY_LANGUAGE_JA_JP},
      {DICTIONARY_LANGUAGE_JA_JP, 149, U"meetings", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_ZH_CN, 60, U"<mmm><d>日 <ww>", DICTIONARY_LANGUAGE_ZH_CN},
      {DICTIONARY_LANGUAGE_ZH_TW, 60, U"<mmm><d>日 <ww>", DICTIONARY_LANGUAGE_ZH_TW},
      {DICTIONARY_LANGUAGE_KO_KR, 57, U"어제", DICTIONARY_LANGUAGE_KO_KR},
      {DICTIONARY_LANGUAGE_KO_KR, 58, U"<24H> :<M>", DICTIONARY_LANGUAGE_KO_KR},
      {DICTIONARY_LANGUAGE_KO_KR, 2, U"영어", DICTIONARY_LANGUAGE_KO_KR},
      {DICTIONARY_LANGUAGE_KO_KR, 555, U"Hollin is no longer supported", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_KO_KR, 587, U"microphone is muted", DICTIONARY_LANGUAGE_EN_GB},
      {DICTIONARY_LANGUAGE_DA_DK, 1, U"", DICTIONARY_LANGUAGE_DA_DK},
      {DICTIONARY_LANGUAGE_FI_FI, 59, U"<d>.<m>.<y>", DICTIONARY_LANGUAGE_FI_FI},
      {DICTIONARY_LANGUAGE_FI_FI, 60, U"<ww> <d>. <mmm>ta", DICTIONARY_LANGUAGE_FI_FI},
      {DICTIONARY_LANGUAGE_PT_BR, 60, U"<ww>, <d> de <mmm>", DICTIONARY_LANGUAGE_PT_BR},
      {DICTIONARY_LANGUAGE_EN_GB, 4, U"Deutsch", DICTIONARY_LANGUAGE_EN_GB},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(::testing::Message() << "language " << r.language << " entry " << r.entry);
    ASSERT_TRUE(dictionary_set_language(r.language));
    EXPECT_EQ(text_of(dictionary_lookup(r.entry)), r.text);
    EXPECT_EQ(dictionary_get_language_for_entry(r.entry), r.from);
  }
}

// Entry 0 and the numbers from 588 up have no text. UINT32_MAX stands for the far end of the
// range.
TEST_F(Dictionary, EntriesOutsideTheTable) {
  EXPECT_EQ(dictionary_lookup(DICTIONARY_ENTRY_NONE), nullptr);
  EXPECT_EQ(dictionary_lookup(588), nullptr);
  EXPECT_EQ(dictionary_lookup(UINT32_MAX), nullptr);
  EXPECT_EQ(dictionary_get_language_for_entry(588), DICTIONARY_LANGUAGE_NONE);
  char buffer[16] = "untouched";
  EXPECT_EQ(dictionary_debug_lookup(588, buffer, sizeof buffer), nullptr);
  // A refused lookup must leave the caller's buffer as it was, not just return null.
  EXPECT_STREQ(buffer, "untouched");
}

// A rejected number must not disturb the active language, so Japanese and its locale values are
// expected to remain.
TEST_F(Dictionary, SetLanguageRejectsUnknownNumbers) {
  ASSERT_TRUE(dictionary_set_language(DICTIONARY_LANGUAGE_JA_JP));
  EXPECT_FALSE(dictionary_set_language(DICTIONARY_LANGUAGE_NONE));
  EXPECT_FALSE(dictionary_set_language(UINT32_MAX));
  EXPECT_EQ(dictionary_get_language(), DICTIONARY_LANGUAGE_JA_JP);
  EXPECT_STREQ(dictionary_get_locale(), "ja_JP");
  EXPECT_EQ(dictionary_get_pbx_locale(), 5u);
}

// Tags are compared exactly, letter case included: "pt-Br" is the spelling that matches and
// "pt-BR" is not. Locale numbers 0 and 24 match no language.
TEST_F(Dictionary, ServiceLocalesAndTagsMapToLanguages) {
  const std::pair<uint32_t, uint32_t> locales[] = {
      {22, DICTIONARY_LANGUAGE_EN_GB}, {1, DICTIONARY_LANGUAGE_EN_US}, {3, DICTIONARY_LANGUAGE_FR_CA},
      {5, DICTIONARY_LANGUAGE_JA_JP},  {7, DICTIONARY_LANGUAGE_DE_DE}, {23, DICTIONARY_LANGUAGE_KO_KR},
      {0, DICTIONARY_LANGUAGE_NONE},   {24, DICTIONARY_LANGUAGE_NONE}};
  for (auto [pbx, language] : locales) EXPECT_EQ(dictionary_locale_to_language(pbx), language) << pbx;
  const std::pair<const char *, uint32_t> tags[] = {
      {"pt-Br", DICTIONARY_LANGUAGE_PT_BR}, {"pt-BR", DICTIONARY_LANGUAGE_NONE},
      {"en-GB", DICTIONARY_LANGUAGE_EN_GB}, {"en", DICTIONARY_LANGUAGE_EN_US},
      {"zh-Hant", DICTIONARY_LANGUAGE_ZH_TW}, {"fr-ca", DICTIONARY_LANGUAGE_NONE},
      {"", DICTIONARY_LANGUAGE_NONE},       {nullptr, DICTIONARY_LANGUAGE_NONE}};
  for (auto [tag, language] : tags) EXPECT_EQ(dictionary_rfc5646_to_language(tag), language) << (tag ? tag : "null");
}

// The whole text must match, prefix and case included; a character too many or too few on either
// side gives entry 0.
TEST_F(Dictionary, PrefixedServiceNamesNameEntries) {
  const std::pair<const char32_t *, uint32_t> rows[] = {
      {U"§UNKNOWN", 108},   {U"§WITHHELD", 109},  {U"§VVM", 110},       {U"§SCHEDULED_CONF", 111},
      {U"WITHHELD", 0},     {U"x§WITHHELD", 0},   {U"§WITHHELDx", 0},   {U"§WITHHEL", 0},
      {U"§withheld", 0},    {U"§", 0},            {U"", 0},             {U"§§VVM", 0}};
  for (auto [text, entry] : rows) {
    // Copies the literal into qz_wchar storage; the + 1 takes the terminator along, which the
    // function needs to find the end.
    std::vector<qz_wchar> wide(text, text + std::char_traits<char32_t>::length(text) + 1);
    EXPECT_EQ(dictionary_convert_pbx_string_to_entry(wide.data()), entry);
  }
  EXPECT_EQ(dictionary_convert_pbx_string_to_entry(nullptr), 0u);
}

// American English is active on purpose: its own text for entry 148 is "favorites", so
// "favourites" shows that the debug lookup ignores the active language.
TEST_F(Dictionary, DebugLookupsGiveEnglish) {
  ASSERT_TRUE(dictionary_set_language(DICTIONARY_LANGUAGE_EN_US));
  char buffer[64];
  EXPECT_STREQ(dictionary_debug_lookup(148, buffer, sizeof buffer), "favourites");
  // A size of 6 leaves room for five characters and the terminator.
  EXPECT_STREQ(dictionary_debug_lookup(342, buffer, 6), "Start");
  EXPECT_STREQ(dictionary_debug_lookup(1, buffer, sizeof buffer), "");
  EXPECT_STREQ(dictionary_debug_lookup(3, buffer, sizeof buffer), "français");
  EXPECT_STREQ(dictionary_debug_language_lookup(DICTIONARY_LANGUAGE_PT_BR, buffer, sizeof buffer),
               "Brazilian Portuguese");
  // 23 equals DICTIONARY_LANGUAGE_COUNT, the first number without a record; the answer is a
  // readable text, not null.
  EXPECT_STREQ(dictionary_debug_language_lookup(23, buffer, sizeof buffer), "Unknown (lang=23)");
}

}  // namespace
