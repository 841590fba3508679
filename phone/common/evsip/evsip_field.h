#pragma once
// Plain items: a value stored in one field of a record, nothing more. A
// reader lists them in a table of rows (a key, how its value is read, where
// in the record it goes, how a log line shows it) and handles by hand only
// the items that do more. A row is built from a pointer to the member, so
// that a field of the wrong type does not compile.

#include <cstdint>
#include <type_traits>

#include "base/qzc/wc/qz_wchar.h"
#include "phone/common/model/model_types.h"

enum evsip_field_kind : uint8_t {
  EVSIP_FIELD_U32,     // uint32_t, shown by one %u
  EVSIP_FIELD_I64,     // int64_t, %lli
  EVSIP_FIELD_U64,     // uint64_t, %llu
  EVSIP_FIELD_TEXT,    // qz_wchar[MODEL_TEXT_LEN], %ls
  EVSIP_FIELD_FLAG32,  // a boolean item in a uint32_t, %s of "true" or "false"
  EVSIP_FIELD_FLAG8,   // the same in a uint8_t
};

struct evsip_field {
  uint32_t key;
  evsip_field_kind kind;
  void *(*address)(void *record);  // of the field in a record
  const char *format;              // the log line's text for the value, if any
};

namespace evsip_field_detail {
template <typename>
struct member;
template <typename R, typename T>
struct member<T R::*> {
  using record = R;
  using type = T;
};
template <auto field>
void *address(void *record) {
  return &(static_cast<typename member<decltype(field)>::record *>(record)->*field);
}
template <typename T>
constexpr evsip_field_kind kind_of() {
  if constexpr (std::is_same_v<T, uint32_t>) return EVSIP_FIELD_U32;
  else if constexpr (std::is_same_v<T, int64_t>) return EVSIP_FIELD_I64;
  else if constexpr (std::is_same_v<T, uint64_t>) return EVSIP_FIELD_U64;
  else {
    static_assert(std::is_same_v<T, qz_wchar[MODEL_TEXT_LEN]>, "no plain item is read into a field of this type");
    return EVSIP_FIELD_TEXT;
  }
}
}  // namespace evsip_field_detail

// The row of a field whose type says how its item is read.
template <auto field>
constexpr evsip_field evsip_field_of(uint32_t key, const char *format = nullptr) {
  using type = typename evsip_field_detail::member<decltype(field)>::type;
  return {key, evsip_field_detail::kind_of<type>(), evsip_field_detail::address<field>, format};
}

// The row of a boolean item kept in an integer field.
template <auto field>
constexpr evsip_field evsip_flag_of(uint32_t key, const char *format) {
  using type = typename evsip_field_detail::member<decltype(field)>::type;
  static_assert(std::is_same_v<type, uint32_t> || std::is_same_v<type, uint8_t>, "a flag is kept in an integer");
  return {key, std::is_same_v<type, uint32_t> ? EVSIP_FIELD_FLAG32 : EVSIP_FIELD_FLAG8,
          evsip_field_detail::address<field>, format};
}
