#pragma once
// The compiled texts of every language: per language, the entries it has a
// text of its own for and those texts, in entry order, one after another in a
// single zero-separated pool. The tables and their list, dictionary_tables.h,
// are generated from data/ by tools/gen_tables.py when the library is built.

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
