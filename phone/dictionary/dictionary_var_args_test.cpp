#include "phone/dictionary/dictionary_var_args.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "phone/dictionary/dictionary.h"

namespace {

std::u32string text_of(const qz_wchar *text) {
  std::u32string out;
  for (; text && *text; ++text) out.push_back(static_cast<char32_t>(*text));
  return out;
}

std::vector<qz_wchar> wide(const char32_t *text) {
  std::vector<qz_wchar> out;
  for (; *text; ++text) out.push_back(*text);
  out.push_back(0);
  return out;
}

class DictionaryFormat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(dictionary_create()); }
  void TearDown() override { dictionary_set_language(DICTIONARY_LANGUAGE_EN_GB); }
};

TEST_F(DictionaryFormat, EntriesWithValues) {
  const std::vector<qz_wchar> withheld = wide(U"§WITHHELD"), alice = wide(U"Alice"), a = wide(U"a"),
                              b = wide(U"b"), hdmi = wide(U"HDMI"), pc = wide(U"PC");
  struct row {
    uint32_t language;
    std::function<void(qz_wchar *, size_t)> format;
    const char32_t *expected;
  };
  const row rows[] = {
      {DICTIONARY_LANGUAGE_EN_GB, [](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 65, 5); },
       U"starts in 5m"},
      {DICTIONARY_LANGUAGE_EN_GB, [](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 365, "42"); },
       U"Downloading firmware: 42%"},
      {DICTIONARY_LANGUAGE_DE_DE, [](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 365, "7"); },
       U"Firmware wird heruntergeladen: 7%"},
      {DICTIONARY_LANGUAGE_EN_GB,
       [&](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 135, withheld.data()); },
       U"calling withheld"},
      {DICTIONARY_LANGUAGE_FR_FR,
       [&](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 135, withheld.data()); },
       U"appel de masqué"},
      {DICTIONARY_LANGUAGE_EN_GB, [&](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 135, alice.data()); },
       U"calling Alice"},
      {DICTIONARY_LANGUAGE_EN_GB,
       [&](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 163, a.data(), b.data()); }, U"ab"},
      {DICTIONARY_LANGUAGE_EN_GB, [](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 271, 30u); },
       U"30 fps"},
      {DICTIONARY_LANGUAGE_EN_GB, [](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 262, -5); },
       U"-5 kbps"},
      {DICTIONARY_LANGUAGE_EN_GB, [](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 532, "Zoë"); },
       U"Incoming call from Zoë"},
      {DICTIONARY_LANGUAGE_PL_PL, [&](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 133, hdmi.data()); },
       U"nie wykryto sygnału z HDMI"},
      // No conversion in this language: the value is not taken.
      {DICTIONARY_LANGUAGE_JA_JP, [&](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 132, pc.data()); },
       U"PCがスリープ状態です"},
      {DICTIONARY_LANGUAGE_EN_GB, [](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 1); }, U""},
      {DICTIONARY_LANGUAGE_EN_GB, [](qz_wchar *o, size_t n) { dictionary_entry_to_string(o, n, 588); }, U""},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row &r = rows[i];
    SCOPED_TRACE(::testing::Message() << "row " << i);
    ASSERT_TRUE(dictionary_set_language(r.language));
    qz_wchar output[256];
    r.format(output, 256);
    EXPECT_EQ(text_of(output), r.expected);
  }
}

TEST_F(DictionaryFormat, LongValuesAreCut) {
  std::u32string long_wide(200, U'é');
  std::vector<qz_wchar> value = wide(long_wide.c_str());
  qz_wchar output[512];
  dictionary_entry_to_string(output, 512, 135, value.data());
  EXPECT_EQ(text_of(output), U"calling " + long_wide.substr(0, 127));

  // 511 bytes would end inside a two-byte character.
  std::string long_narrow;
  for (int i = 0; i < 300; ++i) long_narrow += "é";
  dictionary_entry_to_string(output, 512, 534, long_narrow.c_str());
  EXPECT_EQ(text_of(output), U"Open " + std::u32string(255, U'é'));
}

TEST_F(DictionaryFormat, OutputIsCutToItsLength) {
  qz_wchar output[8] = {'u', 'n', 't', 'o', 'u', 'c', 'h', 0};
  dictionary_entry_to_string(output, 0, 65, 5);
  EXPECT_EQ(text_of(output), U"untouch");
  dictionary_entry_to_string(output, 6, 65, 5);
  EXPECT_EQ(text_of(output), U"start");
  dictionary_entry_to_string(output, 8, 365, "123456789");
  EXPECT_EQ(text_of(output), U"Downloa");
  dictionary_entry_to_string(output, 1, 65, 5);
  EXPECT_EQ(text_of(output), U"");
}

// The English templates against the C library's own rendering of the same
// instants, over a spread of hours, weekdays, months and years.
TEST_F(DictionaryFormat, DateTemplatesMatchStrftime) {
  struct row {
    uint32_t language, entry;
    const char *strftime_format;
  };
  const row rows[] = {
      {DICTIONARY_LANGUAGE_EN_GB, 58, "%H:%M"},
      {DICTIONARY_LANGUAGE_EN_GB, 59, "%d/%m/%y"},
      {DICTIONARY_LANGUAGE_EN_GB, 60, "%A %d %B"},
      {DICTIONARY_LANGUAGE_EN_GB, 61, "%A %d %B    %H:%M"},
      {DICTIONARY_LANGUAGE_EN_GB, 584, "%H:%M"},
      {DICTIONARY_LANGUAGE_EN_US, 58, "%-I:%M %p"},
      {DICTIONARY_LANGUAGE_EN_US, 61, "%A %d %B    %-I:%M %p"},
      {DICTIONARY_LANGUAGE_EN_US, 584, "%-I %p"},
      {DICTIONARY_LANGUAGE_EN_US, 59, "%d/%m/%y"},
  };
  for (const row &r : rows) {
    ASSERT_TRUE(dictionary_set_language(r.language));
    for (time_t t = 946684800; t < 946684800 + 3 * 366 * 86400; t += 7 * 3600 + 13 * 60 + 1) {
      std::tm time;
      gmtime_r(&t, &time);
      char expected[128];
      ASSERT_GT(strftime(expected, sizeof expected, r.strftime_format, &time), 0u);
      qz_wchar output[128];
      dictionary_entry_to_string(output, 128, r.entry, &time);
      ASSERT_EQ(text_of(output), std::u32string(expected, expected + std::strlen(expected)))
          << "language " << r.language << " entry " << r.entry << " time " << t;
    }
  }
}

TEST_F(DictionaryFormat, DateTemplatesOfOtherLanguages) {
  std::tm monday{};  // Monday 5 January 2026, 14:30
  monday.tm_year = 126, monday.tm_mon = 0, monday.tm_mday = 5, monday.tm_wday = 1;
  monday.tm_hour = 14, monday.tm_min = 30;
  std::tm midnight = monday;
  midnight.tm_hour = 0, midnight.tm_min = 5;
  struct row {
    uint32_t language, entry;
    const std::tm *time;
    const char32_t *expected;
  };
  const row rows[] = {
      {DICTIONARY_LANGUAGE_EN_GB, 61, &monday, U"Monday 05 January    14:30"},
      {DICTIONARY_LANGUAGE_EN_US, 58, &monday, U"2:30 PM"},
      {DICTIONARY_LANGUAGE_EN_US, 58, &midnight, U"12:05 AM"},
      {DICTIONARY_LANGUAGE_EN_US, 584, &midnight, U"12 AM"},
      {DICTIONARY_LANGUAGE_DE_DE, 60, &monday, U"Montag, 05. Januar"},
      {DICTIONARY_LANGUAGE_DE_DE, 61, &monday, U"Montag, 05. Januar    14:30"},
      {DICTIONARY_LANGUAGE_FI_FI, 60, &monday, U"maanantai 05. tammikuuta"},
      {DICTIONARY_LANGUAGE_FI_FI, 59, &monday, U"05.01.26"},
      {DICTIONARY_LANGUAGE_JA_JP, 59, &monday, U"26/01/05"},
      {DICTIONARY_LANGUAGE_ZH_CN, 60, &monday, U"一月05日 星期一"},
      {DICTIONARY_LANGUAGE_PT_BR, 60, &monday, U"segunda-feira, 05 de janeiro"},
      {DICTIONARY_LANGUAGE_KO_KR, 58, &midnight, U"00 :05"},
      // Languages without their own template use the English one with their own names.
      {DICTIONARY_LANGUAGE_RU_RU, 60, &monday, U"понедельник 05 январь"},
      {DICTIONARY_LANGUAGE_FR_CA, 60, &monday, U"lundi 05 janvier"},
  };
  for (const row &r : rows) {
    ASSERT_TRUE(dictionary_set_language(r.language));
    qz_wchar output[128];
    dictionary_entry_to_string(output, 128, r.entry, r.time);
    EXPECT_EQ(text_of(output), r.expected) << "language " << r.language << " entry " << r.entry;
  }
}

TEST_F(DictionaryFormat, ChainsCanBeFormattedAgainAndCloned) {
  const std::vector<qz_wchar> name = wide(U"§VVM");
  dictionary_var_args arguments = nullptr;
  dictionary_var_args_create(242, &arguments, name.data());
  ASSERT_NE(arguments, nullptr);
  dictionary_var_args copy = nullptr;
  dictionary_var_args_clone(&copy, arguments);
  qz_wchar first[64], second[64], cloned[64];
  dictionary_var_args_to_string(first, 64, 242, arguments);
  dictionary_var_args_to_string(second, 64, 242, arguments);
  dictionary_var_args_to_string(cloned, 64, 242, copy);
  EXPECT_EQ(text_of(first), U"forwarded from Voice & Video Mail");
  EXPECT_EQ(text_of(second), text_of(first));
  EXPECT_EQ(text_of(cloned), text_of(first));
  // The caller's chain keeps the value it was given.
  EXPECT_EQ(text_of(reinterpret_cast<const qz_wchar *>(arguments->value)), U"§VVM");
  dictionary_var_args_destroy(&arguments);
  dictionary_var_args_destroy(&copy);
  EXPECT_EQ(arguments, nullptr);

  ASSERT_TRUE(dictionary_set_language(DICTIONARY_LANGUAGE_JA_JP));
  dictionary_var_args_create(132, &arguments, name.data());
  EXPECT_EQ(arguments, nullptr);
}

TEST_F(DictionaryFormat, EveryRecordReturnsToThePool) {
  std::tm time{};
  qz_wchar output[64];
  for (uint32_t i = 0; i < 2 * DICTIONARY_VAR_ARGS_POOL_ITEMS; ++i) {
    dictionary_entry_to_string(output, 64, 61, &time);
    dictionary_entry_to_string(output, 64, 163, output, output);
  }
  std::vector<dictionary_var_args> chains(DICTIONARY_VAR_ARGS_POOL_ITEMS);
  for (dictionary_var_args &chain : chains) {
    dictionary_var_args_create(65, &chain, 1);
    ASSERT_NE(chain, nullptr);
  }
  for (dictionary_var_args &chain : chains) dictionary_var_args_destroy(&chain);
}

TEST_F(DictionaryFormat, ThreadsFormatWhileTheLanguageChanges) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&wrong] {
      for (int n = 0; n < 500; ++n) {
        qz_wchar output[64];
        dictionary_entry_to_string(output, 64, 65, 5);
        std::u32string text = text_of(output);
        if (text != U"starts in 5m" && text != U"commence dans 5 min") ++wrong;
      }
    });
  }
  for (int n = 0; n < 500; ++n)
    dictionary_set_language(n % 2 ? DICTIONARY_LANGUAGE_FR_FR : DICTIONARY_LANGUAGE_EN_GB);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(DictionaryFormat, ProgrammingErrorsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(dictionary_entry_to_string(nullptr, 0, DICTIONARY_ENTRY_NONE),
               "Assert failed: entry != DICTIONARY_ENTRY_NONE: ");
  EXPECT_DEATH(
      {
        dictionary_var_args chain = nullptr;
        for (uint32_t i = 0; i <= DICTIONARY_VAR_ARGS_POOL_ITEMS; ++i) dictionary_var_args_create(65, &chain, 1);
      },
      "Assert failed: va: var_arg_buffer exhausted");
}

}  // namespace
