#pragma once
// The compiled texts of every language: per language, the entries it has a
// text of its own for and those texts, in entry order, one after another in a
// single zero-separated pool. Generated from data/ by tools/gen_tables.py.

#include <cstddef>
#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"

struct dictionary_table {
  const uint16_t *entries;  // increasing entry numbers
  uint32_t count;
  const qz_wchar *texts;  // count zero-terminated texts, in the order of entries
};

// Turns a char32_t literal into qz_wchar storage at compile time, so the
// tables stay readable text and need no conversion at run time.
template <size_t N>
struct dictionary_pool {
  qz_wchar text[N];
  consteval dictionary_pool(const char32_t (&source)[N]) : text{} {
    for (size_t i = 0; i < N; ++i) text[i] = source[i];
  }
};

extern const dictionary_table dictionary_table_en_GB, dictionary_table_en_US,
    dictionary_table_fr_FR, dictionary_table_de_DE, dictionary_table_es_ES,
    dictionary_table_fr_CA, dictionary_table_ru_RU, dictionary_table_ja_JP,
    dictionary_table_zh_CN, dictionary_table_zh_TW, dictionary_table_pl_PL,
    dictionary_table_id_ID, dictionary_table_it_IT, dictionary_table_da_DK,
    dictionary_table_sv_SE, dictionary_table_pt_BR, dictionary_table_cs_CZ,
    dictionary_table_ro_RO, dictionary_table_nb_NO, dictionary_table_nl_NL,
    dictionary_table_fi_FI, dictionary_table_tr_TR, dictionary_table_ko_KR;

// Indexed by language number.
extern const dictionary_table *const dictionary_tables[23];
