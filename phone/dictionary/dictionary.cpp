/*
 * Finds the phone's display texts by entry number in the active language, with fallback to another
 * language where a text is missing. Creation must succeed before lookups: it points each record's
 * entries into the constant language tables and checks that English is complete. Changing the
 * language only swaps one atomic pointer to a record, so lookups on other threads need no lock.
 * The remaining functions translate PBX locale numbers, language tags and prefixed PBX strings
 * into the numbers used here, and produce texts for debugging.
 */
#include "phone/dictionary/dictionary.h"

#include <atomic>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/dictionary/dictionary_tables.h"

// Log lines print wide texts with "%ls".
static_assert(sizeof(wchar_t) == sizeof(qz_wchar));

const qz_wchar i18n_wstring_prefix[2] = {0xA7, 0};

namespace {

// A record's position must equal its first number, because the language serves as the index;
// creation asserts this. The second number is the PBX's and often differs: PBX locale 22 is
// English (Int) at index 0, while Korean at index 22 has PBX locale 23.
dictionary_language_t dict[DICTIONARY_LANGUAGE_COUNT] = {
    {0, 22, "en_GB", "en-GB", "English (Int)", {}},
    {1, 1, "en_US", "en", "English (US)", {}},
    {2, 2, "fr_FR", "fr", "French", {}},
    {3, 7, "de_DE", "de", "German", {}},
    {4, 4, "es_ES", "es", "Spanish", {}},
    {5, 3, "fr_CA", "fr-CA", "Quebecois", {}},
    {6, 6, "ru_RU", "ru", "Russian", {}},
    {7, 5, "ja_JP", "ja", "Japanese", {}},
    {8, 8, "zh_CN", "zh-Hans", "Simplified Chinese", {}},
    {9, 9, "zh_TW", "zh-Hant", "Traditional Chinese", {}},
    {10, 10, "pl_PL", "pl", "Polish", {}},
    {11, 11, "id_ID", "id", "Indonesian", {}},
    {12, 12, "it_IT", "it", "Italian", {}},
    {13, 13, "da_DK", "da", "Danish", {}},
    {14, 14, "sv_SE", "sv", "Swedish", {}},
    {15, 15, "pt_BR", "pt-Br", "Brazilian Portuguese", {}},
    {16, 16, "cs_CZ", "cs", "Czech", {}},
    {17, 17, "ro_RO", "ro", "Romanian", {}},
    {18, 18, "nb_NO", "nb", "Norwegian", {}},
    {19, 19, "nl_NL", "nl", "Dutch", {}},
    {20, 20, "fi_FI", "fi", "Finnish", {}},
    {21, 21, "tr_TR", "tr", "Turkish", {}},
    {22, 23, "ko_KR", "ko", "Korean", {}},
};

// Written by whoever changes the language, read by every lookup on any
// thread; the records it points to never change after creation.
std::atomic<const dictionary_language_t *> active_dict{&dict[DICTIONARY_LANGUAGE_EN_GB]};

struct pbx_name {
  const char *name;
  uint32_t entry;
};
constexpr pbx_name pbx_names[] = {
    {"UNKNOWN", 108}, {"WITHHELD", 109}, {"VVM", 110}, {"SCHEDULED_CONF", 111}};

// The prefixed service names are ASCII, so comparing code points with the
// narrow name's bytes is exact.
bool wide_equals_ascii(const qz_wchar *wide, const char *ascii) {
  // A shorter wide text ends the loop safely, as its zero differs from the name's next character.
  // The check after the loop refuses a longer one, such as "VVMX" against "VVM".
  for (; *ascii; ++wide, ++ascii)
    if (*wide != static_cast<unsigned char>(*ascii)) return false;
  return *wide == 0;
}

// Tries the active language, then French if Quebecois is active, then English. The active pointer
// is loaded once, so a language change meanwhile cannot mix two records. The callers must have
// checked the entry's range.
const dictionary_language_t *record_for_entry(uint32_t entry) {
  const dictionary_language_t *active = active_dict.load(std::memory_order_acquire);
  if (active->entries[entry]) return active;
  if (active->language == DICTIONARY_LANGUAGE_FR_CA && dict[DICTIONARY_LANGUAGE_FR_FR].entries[entry])
    return &dict[DICTIONARY_LANGUAGE_FR_FR];
  return &dict[DICTIONARY_LANGUAGE_EN_GB];
}

}  // namespace

static_assert(DICTIONARY_TABLE_COUNT == DICTIONARY_LANGUAGE_COUNT, "a table for every language");

bool dictionary_create() {
  for (uint32_t i = 0; i < DICTIONARY_LANGUAGE_COUNT; ++i) {
    QZ_ASSERT(i == dict[i].language);
    const dictionary_table *table = dictionary_tables[i];
    const qz_wchar *text = table->texts;
    for (uint32_t n = 0; n < table->count; ++n) {
      // The texts lie end to end, each closed by a zero, in the order of the entry numbers. With
      // entries 3 and 8 and the texts "ab" and "c", entry 3 gets the start, then the pointer
      // passes "ab" and its zero and entry 8 gets "c".
      dict[i].entries[table->entries[n]] = text;
      while (*text) ++text;
      ++text;
    }
  }
  const dictionary_language_t &english = dict[DICTIONARY_LANGUAGE_EN_GB];
  // English is the last fallback, so a gap there would leave a lookup with nothing to return.
  // Entry 0 is not required to have a text.
  for (uint32_t entry = 1; entry <= DICTIONARY_ENTRY_LAST; ++entry) {
    if (!english.entries[entry]) {
      QZ_ERROR(DEBUG_PHONE, "Dictionary entry %i has no fallback text (previous=%ls)", entry,
               reinterpret_cast<const wchar_t *>(english.entries[entry - 1]));
      return false;
    }
  }
  return true;
}

// An unknown language is refused and the active one stays as it was.
bool dictionary_set_language(uint32_t language) {
  if (language >= DICTIONARY_LANGUAGE_COUNT) {
    QZ_WARN(DEBUG_PHONE, "Unknown dictionary language (%i)", language);
    return false;
  }
  active_dict.store(&dict[language], std::memory_order_release);
  return true;
}

uint32_t dictionary_get_language() { return active_dict.load(std::memory_order_acquire)->language; }

const char *dictionary_get_locale() { return active_dict.load(std::memory_order_acquire)->locale; }

uint32_t dictionary_get_pbx_locale() {
  return active_dict.load(std::memory_order_acquire)->pbx_locale;
}

uint32_t dictionary_locale_to_language(uint32_t pbx_locale) {
  for (const dictionary_language_t &record : dict)
    if (record.pbx_locale == pbx_locale) return record.language;
  return DICTIONARY_LANGUAGE_NONE;
}

// Only an exact match counts: "fr-CA" finds Quebecois, but "de-AT" is not shortened to "de" and
// gives no language.
uint32_t dictionary_rfc5646_to_language(const char *tag) {
  if (!tag) return DICTIONARY_LANGUAGE_NONE;
  for (const dictionary_language_t &record : dict)
    if (std::strcmp(record.rfc5646, tag) == 0) return record.language;
  return DICTIONARY_LANGUAGE_NONE;
}

const qz_wchar *dictionary_lookup(uint32_t entry) {
  if (entry > DICTIONARY_ENTRY_LAST) return nullptr;
  return record_for_entry(entry)->entries[entry];
}

// Names the language that actually supplies the text: with Quebecois active and a text present
// only in French and English, this is French.
uint32_t dictionary_get_language_for_entry(uint32_t entry) {
  if (entry > DICTIONARY_ENTRY_LAST) return DICTIONARY_LANGUAGE_NONE;
  return record_for_entry(entry)->language;
}

// The first character must be the prefix and the rest a known name in full, so 0xA7 followed by
// "VVM" gives 110.
uint32_t dictionary_convert_pbx_string_to_entry(const qz_wchar *text) {
  if (!text || text[0] != i18n_wstring_prefix[0]) return DICTIONARY_ENTRY_NONE;
  for (const pbx_name &name : pbx_names)
    if (wide_equals_ascii(text + 1, name.name)) return name.entry;
  return DICTIONARY_ENTRY_NONE;
}

// Reads the English record whatever language is active. An entry out of range returns null and
// leaves the buffer untouched, while a missing text is written as an empty string.
char *dictionary_debug_lookup(uint32_t entry, char *buffer, size_t size) {
  if (entry > DICTIONARY_ENTRY_LAST) return nullptr;
  const qz_wchar *text = dict[DICTIONARY_LANGUAGE_EN_GB].entries[entry];
  static const qz_wchar empty[1] = {0};
  qz_sprintf(buffer, size, "%ls", text ? text : empty);
  return buffer;
}

char *dictionary_debug_language_lookup(uint32_t language, char *buffer, size_t size) {
  if (language >= DICTIONARY_LANGUAGE_COUNT)
    qz_sprintf(buffer, size, "Unknown (lang=%u)", language);
  else
    qz_sprintf(buffer, size, "%s", dict[language].name);
  return buffer;
}
