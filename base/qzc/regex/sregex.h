#pragma once
// A small backtracking regular-expression engine over byte strings, with
// the syntax of ECMAScript regular expressions less a few features:
// single-byte characters, 15 groups, 16 classes of 32 ranges, counts up to
// 254 and 1000 saved backtracking states per match.

#include <cstdint>

enum : int32_t {
  SREGEX_ICASE = 1,    // compile: ASCII letters compare in upper case
  SREGEX_NEWLINE = 2,  // compile: ^ and $ also match at newlines
  SREGEX_NOTBOL = 4,   // match: ^ does not match at the text's start
};

constexpr int SREGEX_MAX_SUB = 16;  // the whole match and 15 groups

struct sregex_prog;

struct sregex_match_result {
  int nsub;
  struct {
    const char *start;  // null when the group took no part
    const char *end;
  } sub[SREGEX_MAX_SUB];
};

// Null with *error set to a constant text when the pattern is refused;
// *error is null on success.
sregex_prog *sregex_compile(const char *pattern, int32_t flags, const char **error);
// True when the pattern matches somewhere in the text; result may be null.
bool sregex_match(const sregex_prog *program, const char *text, sregex_match_result *result, int32_t flags);
void sregex_free(sregex_prog *program);
