#pragma once
// The core's user-visible texts: 587 numbered entries in 23 languages, one
// language active for the whole process, lookups falling back to English.

#include <cstddef>
#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"

enum : uint32_t {
  DICTIONARY_ENTRY_NONE = 0,
  DICTIONARY_ENTRY_LAST = 587,
  DICTIONARY_ENTRIES = DICTIONARY_ENTRY_LAST + 1,
};

enum DICTIONARY_LANGUAGE : uint32_t {
  DICTIONARY_LANGUAGE_EN_GB, DICTIONARY_LANGUAGE_EN_US, DICTIONARY_LANGUAGE_FR_FR,
  DICTIONARY_LANGUAGE_DE_DE, DICTIONARY_LANGUAGE_ES_ES, DICTIONARY_LANGUAGE_FR_CA,
  DICTIONARY_LANGUAGE_RU_RU, DICTIONARY_LANGUAGE_JA_JP, DICTIONARY_LANGUAGE_ZH_CN,
  DICTIONARY_LANGUAGE_ZH_TW, DICTIONARY_LANGUAGE_PL_PL, DICTIONARY_LANGUAGE_ID_ID,
  DICTIONARY_LANGUAGE_IT_IT, DICTIONARY_LANGUAGE_DA_DK, DICTIONARY_LANGUAGE_SV_SE,
  DICTIONARY_LANGUAGE_PT_BR, DICTIONARY_LANGUAGE_CS_CZ, DICTIONARY_LANGUAGE_RO_RO,
  DICTIONARY_LANGUAGE_NB_NO, DICTIONARY_LANGUAGE_NL_NL, DICTIONARY_LANGUAGE_FI_FI,
  DICTIONARY_LANGUAGE_TR_TR, DICTIONARY_LANGUAGE_KO_KR,
  DICTIONARY_LANGUAGE_COUNT,
  DICTIONARY_LANGUAGE_NONE = DICTIONARY_LANGUAGE_COUNT,
};

struct dictionary_language_t {
  uint32_t language;  // equals the record's index
  uint32_t pbx_locale;  // the service's locale number
  const char *locale;
  const char *rfc5646;
  const char *name;  // English, for logs
  const qz_wchar *entries[DICTIONARY_ENTRIES];  // null: no text of its own
};

// "§": marks a service text that names a dictionary entry.
extern const qz_wchar i18n_wstring_prefix[2];

// Fills the records from the compiled tables; false when English lacks a
// text. Call once at start-up before anything else here.
bool dictionary_create();

bool dictionary_set_language(uint32_t language);
uint32_t dictionary_get_language();
const char *dictionary_get_locale();
uint32_t dictionary_get_pbx_locale();

// DICTIONARY_LANGUAGE_NONE when nothing matches.
uint32_t dictionary_locale_to_language(uint32_t pbx_locale);
uint32_t dictionary_rfc5646_to_language(const char *tag);

// The entry's text in the active language, with fallback; null for entry 0
// and above the last entry. The text is constant and lives for ever.
const qz_wchar *dictionary_lookup(uint32_t entry);
uint32_t dictionary_get_language_for_entry(uint32_t entry);

// 108 to 111 for the prefixed service names, else DICTIONARY_ENTRY_NONE.
uint32_t dictionary_convert_pbx_string_to_entry(const qz_wchar *text);

// English text of the entry as UTF-8, cut to size; null above the last entry.
char *dictionary_debug_lookup(uint32_t entry, char *buffer, size_t size);
char *dictionary_debug_language_lookup(uint32_t language, char *buffer, size_t size);
